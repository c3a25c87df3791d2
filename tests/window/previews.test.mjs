// The Markdown and SVG previews as users meet them in the real window: their
// frames run no script, and the engine runs none of the page's listeners on
// them either. Real pointer input through XTest: links open outside, in-page
// links jump within the preview, scrolling the preview moves the editor, a
// click in a drawing selects its tag; no frame ever shows the program's own
// page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, installHandler, openInEditor, readPng, artifactsDir, waitFor, xdo } from './harness.mjs';

const FRENCH = { LANGUAGE: 'fr_FR', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' };

let prog = null;
let opened = null;
async function started() {
  if (!prog) {
    prog = new Program({ env: FRENCH });
    opened = installHandler(prog.home);
    await prog.ready;
    await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'), 60000);
  }
  return prog;
}
test.after(() => prog?.kill());

// The pointer to a place of the page (CSS pixels of the top page), where it
// rests a moment as a user's would before a click.
async function pointTo(p, x, y) {
  const chrome = await p.eval('return outerHeight - innerHeight');
  const geo = xdo('search', '--onlyvisible', '--name', '^Tarnel$', 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  xdo('mousemove', Math.round(wx + x), Math.round(wy + chrome + y));
  await new Promise((r) => setTimeout(r, 300));
}

// The page's place of the middle of the element `selector` in the active
// tab's preview frame, scrolled into view first.
function inPreview(p, selector) {
  return p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    const el = t.frame.contentDocument.querySelector(${JSON.stringify(selector)});
    if (!el) return null;
    const f = t.frame.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return { x: f.x + t.frame.clientLeft + r.x + Math.min(r.width / 2, 20), y: f.y + t.frame.clientTop + r.y + r.height / 2 };`);
}

// Waits until the active tab's preview shows its text whole, `selector` in it.
async function rendered(p, selector) {
  await waitFor(() => p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    const pv = t.preview || t.svg;
    return !!(pv && pv.ready && !pv.rendering && t.frame.contentDocument.querySelector(${JSON.stringify(selector)}));`), 20000);
}

// Clicks the element once it stays where the pointer rests (the page's
// layout may still move while the first file's tab settles); answers where.
async function clickInPreview(p, selector) {
  let at = await inPreview(p, selector);
  assert.ok(at, `nothing matches ${selector} in the preview`);
  for (let tries = 0; ; tries++) {
    await pointTo(p, at.x, at.y);
    const now = await inPreview(p, selector);
    assert.ok(now, `${selector} left the preview`);
    if (Math.abs(now.x - at.x) < 1 && Math.abs(now.y - at.y) < 1) break;
    assert.ok(tries < 20, `${selector} keeps moving: ${JSON.stringify([at, now])}`);
    at = now;
  }
  xdo('click', 1);
  return at;
}

// What lies at a place of the page, down into the preview's frame.
const under = (p, at) => p.eval(`
  const el = document.elementFromPoint(${at.x}, ${at.y});
  if (!el || !el.contentDocument) return el ? el.tagName + '.' + el.className : null;
  const r = el.getBoundingClientRect();
  const inner = el.contentDocument.elementFromPoint(${at.x} - r.left - el.clientLeft, ${at.y} - r.top - el.clientTop);
  return 'frame > ' + (inner ? inner.outerHTML.slice(0, 80) : null);`);

// What the Markdown preview's frame shows: its own document (the scroller)
// and where it is scrolled, or the address of whatever replaced it.
const previewState = (p) => p.eval(`
  const t = window.__tarnelPage.workspaces.activeTab();
  const doc = t.frame.contentDocument;
  const s = doc && doc.getElementById('defile');
  return { own: !!s, top: s ? s.scrollTop : -1, href: t.frame.contentWindow.location.href,
           editorTop: t.view.scrollDOM.scrollTop };`);

// Paragraphs of one line each, a blank line after each.
const filler = (n, from = 1) => Array.from({ length: n }, (_, i) => [`Paragraphe ${from + i} : du texte pour remplir la page.`, '']).flat();

// A document with links of each kind at its top and a target far below.
async function openLinks(p) {
  const file = path.join(p.home, 'home', 'liens.md');
  if (!fs.existsSync(file)) {
    fs.writeFileSync(file, [
      '# Liens', '',
      '- [sécurisé](https://example.org/a?b=1)', '- [simple](http://example.org/simple)',
      '- [courrier](mailto:dev@example.org)', '- [voisin](notes.md)', '- [plus bas](#suite)', '',
      ...filler(80), '<h2 id="suite">Suite</h2>', '', ...filler(80, 81),
    ].join('\n'));
  }
  await openInEditor(p, file);
  await rendered(p, 'h2#suite');
  await p.eval(`window.__tarnelPage.workspaces.activeTab().preview.scroller.scrollTop = 0; return true;`);
}

test('Markdown preview: web and mail links open outside, other links do nothing', async () => {
  const p = await started();
  await openLinks(p);
  const cases = [
    { link: 'a[href^="https:"]', url: 'https://example.org/a?b=1' },
    { link: 'a[href^="http:"]', url: 'http://example.org/simple' },
    { link: 'a[href^="mailto:"]', url: 'mailto:dev@example.org' },
  ];
  for (const c of cases) {
    const before = opened().length;
    const at = await clickInPreview(p, c.link);
    await waitFor(() => opened().length > before, 15000).catch(() => {});
    assert.deepEqual(opened().slice(before), [c.url], `${c.link} at ${JSON.stringify(at)}, under it ${await under(p, at)}: ` +
      `${JSON.stringify(await p.request({ inputOrder: true }))} ${p.stderr.slice(-500)}`);
  }
  // A relative link goes nowhere: nothing opens, the preview stays.
  const before = opened().length;
  await clickInPreview(p, 'a[href="notes.md"]');
  await new Promise((r) => setTimeout(r, 1500));
  assert.deepEqual(opened().slice(before), []);
  assert.equal((await previewState(p)).own, true);
});

test('Markdown preview: an in-page link scrolls it to its target, in its own document', async () => {
  const p = await started();
  await openLinks(p);
  await clickInPreview(p, 'a[href="#suite"]');
  const jumped = await waitFor(async () => {
    const s = await previewState(p);
    return (!s.own || s.top > 0) && s;
  }, 10000).catch(() => previewState(p));
  assert.equal(jumped.own, true, `the preview was replaced by ${jumped.href}`);
  assert.ok(jumped.top > 0, `not scrolled: ${JSON.stringify(jumped)}`);
  const target = await inPreview(p, 'h2#suite');
  const frame = await p.eval(`const r = window.__tarnelPage.workspaces.activeTab().frame.getBoundingClientRect(); return { top: r.top, bottom: r.bottom };`);
  assert.ok(target.y >= frame.top && target.y <= frame.bottom, `target out of sight: ${JSON.stringify({ target, frame })}`);
});

test('Markdown preview: scrolling it with the wheel or the keyboard moves the editor', async () => {
  const p = await started();
  const file = path.join(p.home, 'home', 'long.md');
  fs.writeFileSync(file, ['# Long', '', ...filler(300)].join('\n'));
  await openInEditor(p, file);
  await rendered(p, '.blk[data-line="601"]');
  const start = await previewState(p);
  assert.equal(start.editorTop, 0);
  const at = await inPreview(p, 'h1');
  await pointTo(p, at.x, at.y + 100);
  for (let i = 0; i < 10; i++) xdo('click', 5);
  const moved = await waitFor(async () => {
    const s = await previewState(p);
    return s.top > 0 && s.editorTop > 0 && s;
  }, 10000).catch(() => previewState(p));
  assert.ok(moved.top > 0, `the preview did not scroll: ${JSON.stringify(moved)}`);
  assert.ok(moved.editorTop > 0, `the editor stayed: ${JSON.stringify(moved)}`);
  // The editor shows the line the preview shows at its top.
  const lines = await p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    const v = t.view;
    const top = v.lineBlockAtHeight(v.scrollDOM.scrollTop - (v.documentTop - v.scrollDOM.getBoundingClientRect().top + v.scrollDOM.scrollTop));
    return { editor: v.state.doc.lineAt(top.from).number, preview: t.preview.lineAt(t.preview.scroller.scrollTop) };`);
  assert.ok(Math.abs(lines.editor - lines.preview) <= 3, JSON.stringify(lines));

  // With the keyboard, the pointer gone over the editor: a click in the
  // preview, then End.
  const frame = await p.eval(`const r = window.__tarnelPage.workspaces.activeTab().frame.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2, left: r.x };`);
  await pointTo(p, frame.x, frame.y);
  xdo('click', 1);
  await pointTo(p, frame.left - 200, frame.y);
  await new Promise((r) => setTimeout(r, 1500));
  xdo('key', 'End');
  const ended = await waitFor(() => p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    const s = t.preview.scroller, e = t.view.scrollDOM;
    const at = (el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
    return at(s) && at(e) && { preview: s.scrollTop, editor: e.scrollTop };`), 10000)
    .catch(() => previewState(p));
  assert.ok(ended.preview > moved.top && ended.editor > moved.editorTop, JSON.stringify({ moved, ended }));
});

test('SVG preview: a click on an element selects its opening tag', async () => {
  const p = await started();
  const file = path.join(p.home, 'home', 'dessin.svg');
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="300" height="200">\n' +
    '  <rect x="10" y="10" width="100" height="80" fill="#c33"/>\n' +
    '  <g><circle cx="200" cy="100" r="50" fill="#36c"/></g>\n</svg>\n';
  fs.writeFileSync(file, svg);
  await openInEditor(p, file);
  await rendered(p, 'circle');
  for (const [selector, tag] of [['circle', '<circle cx="200" cy="100" r="50" fill="#36c"/>'],
    ['rect', '<rect x="10" y="10" width="100" height="80" fill="#c33"/>']]) {
    await clickInPreview(p, selector);
    const picked = await waitFor(() => p.eval(`
      const t = window.__tarnelPage.workspaces.activeTab();
      return t.selection() === ${JSON.stringify(tag)} && t.view.hasFocus && t.selection();`), 10000)
      .catch(() => p.eval('return window.__tarnelPage.workspaces.activeTab().selection()'));
    assert.equal(picked, tag);
  }
});

// Frames that try to show the program's page: a frame of the page's origin
// resolving an anchor against the page's address, and a previewed HTML file
// whose script sets its location so. Only the top frame shows the program.
test('no frame shows the program\'s own page', async () => {
  const p = await started();
  const page = await p.eval('return location.href.split("#")[0]');
  const before = p.stderr.length;
  const kept = await p.eval(`
    const el = document.createElement('iframe');
    el.setAttribute('sandbox', 'allow-scripts allow-same-origin');
    el.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px;z-index:9999';
    const loaded = new Promise((r) => el.addEventListener('load', r, { once: true }));
    el.srcdoc = '<p id="propre">cadre</p><script>setTimeout(() => { location.href = ${JSON.stringify(page)} + "#ailleurs"; }, 50)<' + '/script>';
    document.body.append(el);
    await loaded;
    await new Promise((r) => setTimeout(r, 3000));
    const r = { href: el.contentWindow.location.href, own: !!el.contentDocument.getElementById('propre'),
                app: !!el.contentDocument.getElementById('app') };
    el.remove();
    return r;`);
  assert.deepEqual(kept, { href: 'about:srcdoc', own: true, app: false });
  assert.ok(p.stderr.slice(before).includes(`navigation refusée : ${page}#ailleurs`), p.stderr.slice(before));

  // The HTML preview: a page drawn green that sends itself to the program's
  // address; the frame keeps drawing it.
  const file = path.join(p.home, 'home', 'fuite.html');
  fs.writeFileSync(file, '<!doctype html><html><body style="margin:0;background:#00ff00;height:100vh">' +
    `<script>setTimeout(() => { location.href = ${JSON.stringify(page + '#fuite')}; }, 300)</script></body></html>`);
  const mark = p.stderr.length;
  await openInEditor(p, file);
  await p.eval(`window.__tarnelPage.workspaces.activeTab().togglePreview(); return true;`);
  await waitFor(() => p.stderr.slice(mark).includes(`navigation refusée : ${page}#fuite`), 15000)
    .catch(() => assert.fail(`not refused: ${p.stderr.slice(mark)}`));
  await new Promise((r) => setTimeout(r, 1000));
  const f = await p.eval(`const r = window.__tarnelPage.workspaces.activeTab().frame.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2, chrome: 0 };`);
  const shot = path.join(artifactsDir, 'preview-stays.png');
  await p.screenshot(shot);
  const png = readPng(shot);
  const [r, g, b] = png.at(Math.round(f.x), Math.round(f.y));
  assert.ok(g > 200 && r < 60 && b < 60, `the preview shows ${[r, g, b]}, not its green page`);
});
