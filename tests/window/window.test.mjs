// The real window: start, page, commands, quit protocol, what persists.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, artifactsDir, freshHome, waitFor } from './harness.mjs';

function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 1, 4), 'PNG');
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

test('the program starts, loads its page, answers commands and draws the window', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  const r = await p.eval(`
    const t = window.__TARNEL__;
    const out = { label: t.label, href: location.href };
    out.home = await t.invoke('home_dir');
    out.print = await t.invoke('print_take');
    try { await t.invoke('no_such_command', {}); } catch (e) { out.unknown = e; }
    try { await t.invoke('read_bytes', { path: out.home + '/none' }); } catch (e) { out.errType = typeof e; }
    return out;`);
  assert.equal(r.label, 'main');
  assert.equal(r.href, 'tarnel://app/index.html');
  assert.equal(r.home, path.join(p.home, 'home'));
  assert.equal(r.print, null);
  assert.equal(r.unknown, 'Commande inconnue : no_such_command');
  assert.equal(r.errType, 'string');

  // Raw bytes arrive as an ArrayBuffer.
  const file = path.join(p.home, 'home', 'octets.bin');
  const data = Buffer.from([0, 1, 2, 250, 255, 10, 13, 0]);
  fs.writeFileSync(file, data);
  const bytes = await p.eval(`
    const b = await window.__TARNEL__.invoke('read_bytes', { path: ${JSON.stringify(file)} });
    return { isBuffer: b instanceof ArrayBuffer, bytes: [...new Uint8Array(b)] };`);
  assert.deepEqual(bytes, { isBuffer: true, bytes: [...data] });

  // The page's main world has no message handler of its own.
  assert.equal(await p.eval('return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnel)'),
               'undefined');

  const shot = path.join(artifactsDir, 'window-main.png');
  fs.rmSync(shot, { force: true });
  await p.screenshot(shot);
  const size = pngSize(shot);
  assert.equal(size.width, 1400);
  assert.ok(size.height > 800 && size.height <= 900, `height ${size.height}`);
});

test('the window stays on the app page', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  for (const target of ['https://example.org/', 'file:///etc/hosts', 'tarnel://other/index.html']) {
    await p.eval(`location.href = ${JSON.stringify(target)};`);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await p.eval('return location.href'), 'tarnel://app/index.html', target);
  }
  assert.equal(await p.eval('return typeof window.__TARNEL__'), 'object');
});

test('closing main sends "quitter" and keeps the window; app_quit ends with 0', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  // Hold back the page's own answer to "quitter" (its app_quit), to see the
  // window stay while the page decides.
  await p.eval(`
    window.quitters = 0; window.heldQuits = 0;
    const send = EventTarget.prototype.dispatchEvent;
    EventTarget.prototype.dispatchEvent = function (e) {
      const m = e.type === 'tarnel-request' ? JSON.parse(e.detail) : null;
      if (m && m.name === 'app_quit' && !window.letQuit) { window.heldQuits++; return true; }
      return send.call(this, e);
    };
    await window.__TARNEL__.listen('quitter', (e) => { if (e.payload === null) window.quitters++; });`);
  await p.close('main');
  await p.close('main');
  await waitFor(() => p.eval('return window.quitters === 2'));
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(await p.windows(), ['main']);
  assert.equal(await p.eval('return window.quitters'), 2);
  assert.equal(p.proc.exitCode, null);
  p.eval(`window.letQuit = true; window.__TARNEL__.invoke('app_quit');`).catch(() => {});
  assert.deepEqual(await p.exited, { code: 0, signal: null });
});

test('local storage survives a restart', async () => {
  const home = freshHome();
  const first = new Program({ home });
  await first.ready;
  await first.eval(`localStorage.setItem('langue', 'de'); localStorage.setItem('recent', '["/x"]');`);
  first.eval(`window.__TARNEL__.invoke('app_quit');`).catch(() => {});
  assert.equal((await first.exited).code, 0);
  const second = new Program({ home });
  try {
    await second.ready;
    assert.deepEqual(await second.eval(`return [localStorage.getItem('langue'), localStorage.getItem('recent')]`),
                     ['de', '["/x"]']);
  } finally {
    await second.kill();
  }
  assert.ok(fs.existsSync(path.join(home, 'home/.config/ch.vorkant.tarnel')) ||
            fs.readdirSync(path.join(home, 'home')).length > 0);
});
