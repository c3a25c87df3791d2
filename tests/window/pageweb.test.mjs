// The HTML preview in the real window: the page and its style sheet come
// through the "pageweb" scheme of the web view, root-absolute links stay
// under the preview, and the previewed page's scripts cannot reach the bridge.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, artifactsDir, bridgeProbe, waitFor } from './harness.mjs';

// Runs in the previewed page; reports what it sees to the app page.
const probe = bridgeProbe(`{
  url: location.href,
  h1: getComputedStyle(document.querySelector('h1')).color,
  p: getComputedStyle(document.querySelector('p')).color,
  img: document.querySelector('img').naturalWidth,
}`);

// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

test('the window previews an HTML file with its site\'s style sheet and image; its scripts get no bridge', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  const home = path.join(p.home, 'home');
  fs.mkdirSync(path.join(home, 'site', 'css'), { recursive: true });
  fs.mkdirSync(path.join(home, 'site', 'img'), { recursive: true });
  const page = path.join(home, 'site', 'index.html');
  fs.writeFileSync(page, [
    '<!doctype html><html><head>',
    '<link rel="stylesheet" href="/site/css/site.css">',
    '<link rel="stylesheet" href="css/relative.css">',
    '</head><body><h1>Bonjour</h1><p>Texte</p><img src="img/point.png">',
    '<script>window.addEventListener("load", () => {' + probe + '});</script>',
    '</body></html>',
  ].join('\n'));
  fs.writeFileSync(path.join(home, 'site', 'css', 'site.css'), 'h1 { color: rgb(1, 2, 3); } body { background: rgb(250, 240, 200); }');
  fs.writeFileSync(path.join(home, 'site', 'css', 'relative.css'), 'p { color: rgb(4, 5, 6); }');
  fs.writeFileSync(path.join(home, 'site', 'img', 'point.png'), PNG);
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'));

  const r = await p.eval(`
    const P = window.__tarnelPage;
    const got = new Promise((resolve) => {
      window.addEventListener('message', (e) => { if (e.data && e.data.probe) resolve(e.data.probe); });
    });
    const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(page)});
    tab.togglePreview();
    const probe = await Promise.race([got, new Promise((res) => setTimeout(() => res(null), 10000))]);
    return { probe, root: P.workspaces.racineDe(P.core.localBackend, ${JSON.stringify(page)}), src: tab.frame.getAttribute('src') };`);
  assert.ok(r.probe, 'no report from the previewed page');
  assert.match(r.src, /^pageweb:\/\/p1\/site\/index\.html$/);
  assert.equal(r.root, home);
  assert.deepEqual(r.probe, {
    url: r.src, h1: 'rgb(1, 2, 3)', p: 'rgb(4, 5, 6)', img: 1,
    own: 'undefined', handler: 'none', parent: 'blocked', top: 'blocked', sent: 'unreachable',
  });
  await p.screenshot(path.join(artifactsDir, 'window-page-preview.png'));
  // The program is still running: nothing from the frame reached the core.
  await new Promise((res) => setTimeout(res, 300));
  assert.equal(p.proc.exitCode, null);
});
