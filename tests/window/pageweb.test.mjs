// The HTML preview in the real window: the page and its style sheet come
// through the "pageweb" scheme of the web view, root-absolute links stay
// under the preview, and the previewed page's scripts cannot reach the bridge.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, artifactsDir, bridgeProbe, openInTextesMode, readPng, waitFor } from './harness.mjs';

const xdo = (...args) => execFileSync('xdotool', args.map(String)).toString();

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

test('Textes mode in the window: real typing in the preview changes the source', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  const spot = await openInTextesMode(p);
  assert.ok(spot, 'no report from the previewed page');
  assert.equal(spot.textes, true);
  assert.equal(spot.rects.length, 2);
  const [x, y, w, h] = spot.rects[1];
  const geo = xdo('search', '--onlyvisible', '--name', '^Tarnel$', 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  xdo('mousemove', Math.round(wx + spot.fx + x + w / 2), Math.round(wy + spot.chrome + spot.fy + y + h / 2));
  xdo('click', 1);
  const source = () => p.eval('return window.__tarnelPage.workspaces.activeTab().text()');
  // Focusing the text selects it in the editor.
  await waitFor(() => p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    const s = t.view.state.selection.main;
    return t.view.state.sliceDoc(s.from, s.to) === 'Un mot';`), 10000);
  xdo('key', '--clearmodifiers', 'ctrl+a');
  xdo('type', '--delay', 30, 'a & b <c>');
  await waitFor(() => source().then((s) => s.includes('<p>a &amp; b &lt;c&gt;</p>')), 20000);
  xdo('key', '--clearmodifiers', 'End');
  xdo('key', '--clearmodifiers', 'Return');
  xdo('type', '--delay', 30, 'x');
  await waitFor(() => source().then((s) => s.includes('<p>a &amp; b &lt;c&gt;<br>x</p>')), 20000);
  const after = await p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    return { timer: t.previewTimer, dirty: t.dirty(), h1: t.text().includes('<h1>Titre</h1>') };`);
  assert.deepEqual(after, { timer: null, dirty: true, h1: true });
  await p.screenshot(path.join(artifactsDir, 'window-page-textes.png'));
});


test('a page without a style of its own is previewed dark on white', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  const page = path.join(p.home, 'home', 'nue.html');
  fs.writeFileSync(page, '<!doctype html><html><body><p>Texte <a href="#x">lien</a></p>'
    + '<script>addEventListener("load", () => parent.postMessage({ bare: getComputedStyle(document.body).color }, "*"));'
    + '</script></body></html>');
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'));
  const r = await p.eval(`
    const P = window.__tarnelPage;
    const got = new Promise((resolve) => {
      window.addEventListener('message', (e) => { if (e.data && e.data.bare) resolve(e.data.bare); });
    });
    const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(page)});
    tab.togglePreview();
    const color = await Promise.race([got, new Promise((res) => setTimeout(() => res(null), 10000))]);
    await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    const f = tab.frame.getBoundingClientRect();
    return { color, frame: [f.x, f.y, f.width, f.height] };`);
  assert.equal(r.color, 'rgb(0, 0, 0)');
  const shot = path.join(artifactsDir, 'window-page-bare.png');
  await p.screenshot(shot);
  const png = readPng(shot);
  const [fx, fy, fw, fh] = r.frame;
  // Below the text, inside the frame: the page's own canvas.
  for (const [x, y] of [[fx + fw / 2, fy + fh - 20], [fx + fw - 20, fy + fh / 2]]) {
    assert.deepEqual(png.at(Math.round(x), Math.round(y)), [255, 255, 255], `at ${x},${y}`);
  }
});
