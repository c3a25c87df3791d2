// Scripts in frames of the page never reach the bridge: neither
// window.__TARNEL__ nor the host's message handler.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Program, bridgeProbe, waitFor } from './harness.mjs';

// Runs inside each frame and reports what it could reach to the top page.
const probe = bridgeProbe();

test('a script inside an iframe of the page cannot reach invoke', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  const results = await p.eval(`
    const html = '<script>' + ${JSON.stringify(probe)} + '<' + '/script>';
    const frames = [
      { sandbox: 'allow-scripts', srcdoc: html },
      { sandbox: 'allow-scripts allow-forms allow-popups', srcdoc: html },
      { src: 'data:text/html,' + encodeURIComponent(html) },
    ];
    const got = [];
    const done = new Promise((resolve) => {
      window.addEventListener('message', (e) => {
        if (e.data && e.data.probe) { got.push(e.data.probe); if (got.length === frames.length) resolve(); }
      });
    });
    for (const f of frames) {
      const el = document.createElement('iframe');
      if (f.sandbox) el.setAttribute('sandbox', f.sandbox);
      if (f.srcdoc) el.srcdoc = f.srcdoc;
      if (f.src) el.src = f.src;
      document.body.appendChild(el);
    }
    await Promise.race([done, new Promise((r) => setTimeout(r, 5000))]);
    return got;`);
  assert.equal(results.length, 3);
  for (const r of results) {
    assert.equal(r.own, 'undefined');
    assert.equal(r.handler, 'none');
    assert.equal(r.parent, 'blocked');
    assert.equal(r.top, 'blocked');
    assert.equal(r.sent, 'unreachable');
  }
  // The program is still running: no request from the frames got through.
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(p.proc.exitCode, null);
});

test('a frame of the app itself is refused and gets no bridge', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  const before = p.stderr.length;
  await p.eval(`
    const el = document.createElement('iframe');
    el.id = 'app-frame';
    el.src = 'tarnel://app/print.html';
    document.body.appendChild(el);
    return true;`);
  // Only the window's own loads show the app's pages.
  await waitFor(() => p.stderr.slice(before).includes('navigation refusée : tarnel://app/print.html'), 10000);
  const r = await p.eval(`
    const w = document.getElementById('app-frame').contentWindow;
    let handler;
    try { handler = typeof w.webkit.messageHandlers.tarnel; } catch (e) { handler = 'none'; }
    return { own: typeof w.__TARNEL__, handler, href: w.location.href };`);
  assert.deepEqual(r, { own: 'undefined', handler: 'none', href: 'about:blank' });
});
