// Viewer tabs in the real program: an EPUB book's reading page served by the
// "qlpreview" scheme, the PDF viewer drawing its first page, and the scripts
// of a book, which reach neither the bridge nor the core.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, artifactsDir, readPng, sourceDir, waitFor, xdo } from './harness.mjs';
import { makePdf } from '../page/pdf-fixture.mjs';
import { offlineChapter, startListener } from '../page/offline-book.mjs';

const container = '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
  + '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>';

const chapter = (h1, script = '') => '<?xml version="1.0" encoding="UTF-8"?>'
  + `<html xmlns="http://www.w3.org/1999/xhtml"><head><title>${h1}</title></head>`
  + `<body><h1>${h1}</h1><p>Texte.</p>${script ? `<script>//<![CDATA[\n${script}\n//]]></script>` : ''}</body></html>`;

/** An EPUB book at `file` whose chapters are [file name, text] pairs, with
 *  `extra` members (objects of make_epub.py) beside them. */
function makeEpub(file, title, chapters, extra = []) {
  const items = chapters.map(([name], i) => `<item id="c${i}" href="${name}" media-type="application/xhtml+xml"/>`).join('');
  const spine = chapters.map((_, i) => `<itemref idref="c${i}"/>`).join('');
  const members = [
    { name: 'mimetype', text: 'application/epub+zip', stored: true },
    { name: 'META-INF/container.xml', text: container },
    { name: 'OEBPS/content.opf', text: '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" '
      + `xmlns:dc="http://purl.org/dc/elements/1.1/" version="3.0"><metadata><dc:title>${title}</dc:title></metadata>`
      + `<manifest>${items}</manifest><spine>${spine}</spine></package>` },
    ...chapters.map(([name, text]) => ({ name: `OEBPS/${name}`, text })),
    ...extra,
  ];
  fs.writeFileSync(`${file}.json`, JSON.stringify(members));
  execFileSync('/usr/bin/python3', [path.join(sourceDir, 'tests/preview/make_epub.py'), file, `${file}.json`]);
}

/** Starts the program and waits for its page. */
async function started(t) {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'));
  return p;
}

// Collects in the page the reports of the preview frames (test hook).
const collectReports = `
  window.__frameReports = [];
  window.addEventListener('message', (e) => { if (e.data && e.data.frameReport) window.__frameReports.push(e.data.frameReport); });`;

const reports = (p) => p.eval('return window.__frameReports;');

test('an EPUB book: the reading page shows "1 / N"; ArrowLeft on chapter 1 changes nothing', async (t) => {
  const p = await started(t);
  const book = path.join(p.home, 'home', 'Livre.EPUB');
  makeEpub(book, 'Trois &amp; un', [['un.xhtml', chapter('Un')], ['Chap 2.xhtml', chapter('Deux')], ['trois.xhtml', chapter('Trois')]]);
  await p.eval(collectReports);
  const frame = await p.eval(`
    const P = window.__tarnelPage;
    const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(book)});
    const end = Date.now() + 15000;
    let f;
    while (!(f = tab.content.querySelector('iframe'))) {
      if (Date.now() > end) throw new Error('no frame: ' + tab.content.textContent);
      await new Promise((r) => setTimeout(r, 50));
    }
    return { kind: tab.viewKind, classes: tab.content.className, src: f.getAttribute('src'), sandbox: f.getAttribute('sandbox') };`);
  assert.equal(frame.kind, 'apercu');
  assert.match(frame.classes, /\bviewer\b/);
  assert.match(frame.classes, /\bapercu\b/);
  assert.match(frame.src, /^qlpreview:\/\/localhost\/\d+\/Lecture\.html$/);
  assert.equal(frame.sandbox, 'allow-scripts');
  const page = frame.src;
  const chapterUrl = (name) => page.replace('Lecture.html', `livre/OEBPS/${name}`);
  // The reading page is on chapter 1, shown in its frame.
  await waitFor(async () => {
    const r = await reports(p);
    return r.some((x) => x.url === page && x.n === '1 / 3' && x.on === 'Un')
      && r.some((x) => x.url === chapterUrl('un.xhtml') && x.h1 === 'Un');
  });
  const top = (await reports(p)).find((x) => x.url === page);
  assert.equal(top.h1, 'Trois &amp; un'.replace('&amp;', '&'));
  await p.screenshot(path.join(artifactsDir, 'window-epub-reading-page.png'));

  // The keys go to the reading page: focus it, then press ArrowLeft and
  // ArrowRight. The first change the page reports must be chapter 2.
  await p.eval(`window.__tarnelPage.workspaces.activeTab().content.querySelector('iframe').focus();`);
  const geo = xdo('search', '--onlyvisible', '--name', '^Tarnel$', 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  xdo('mousemove', wx + 700, wy + 400);
  const before = (await reports(p)).length;
  xdo('key', 'Left');
  xdo('key', 'Right');
  await waitFor(async () => (await reports(p)).slice(before).some((x) => x.url === chapterUrl('Chap%202.xhtml')));
  const after = (await reports(p)).slice(before).filter((x) => x.url === page);
  assert.ok(after.length > 0);
  for (const r of after) assert.notEqual(r.n, '3 / 3', 'ArrowLeft went somewhere from chapter 1');
  assert.equal(after[after.length - 1].n, '2 / 3');
  assert.equal(after[after.length - 1].on, 'Deux');
  assert.ok(!(await reports(p)).slice(before).some((x) => x.url === chapterUrl('trois.xhtml')));
});

test('a PDF: the viewer draws page 1', async (t) => {
  const p = await started(t);
  const file = path.join(p.home, 'home', 'doc.pdf');
  fs.writeFileSync(file, makePdf([[842, 595], [595, 842], [595, 842]]));
  await p.eval(`
    const P = window.__tarnelPage;
    window.pdfTab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});`);
  // Where page 1's blue band and its white below are, once the band is on
  // its canvas. The pages after it are drawn later and may move or redraw
  // it (a scroll bar comes): the screen is read again until it shows the
  // page as its canvas holds it, or the time is out.
  const where = () => p.eval(`
    const tab = window.pdfTab;
    const end = Date.now() + 15000;
    let c;
    for (;;) {
      c = tab.content.querySelector('.pdf-page canvas');
      // The drawing is done when the blue band is on the canvas.
      if (c && c.width && c.getContext('2d').getImageData(c.width >> 1, Math.round(c.height * 70 / 595), 1, 1).data[2] >= 200) break;
      if (Date.now() > end) throw new Error(c ? 'page 1 not drawn' : 'no page drawn: ' + tab.content.innerHTML.slice(0, 300));
      await new Promise((r) => setTimeout(r, 50));
    }
    const b = c.getBoundingClientRect();
    return { pages: tab.content.querySelectorAll('.pdf-page').length, x: b.left + b.width / 2, band: b.top + b.height * 70 / 595,
             below: b.top + b.height * 300 / 595, ratio: devicePixelRatio };`);
  const shot = path.join(artifactsDir, 'window-pdf-viewer.png');
  const end = Date.now() + 15000;
  let seen;
  for (;;) {
    const at = await where();
    assert.equal(at.pages, 3);
    await p.screenshot(shot);
    const png = readPng(shot);
    const px = (x, y) => png.at(Math.round(x * at.ratio), Math.round(y * at.ratio));
    seen = { band: px(at.x, at.band), page: px(at.x, at.below) };
    const [r, g, b] = seen.band;
    const [r2, g2, b2] = seen.page;
    if (b > 200 && r < 60 && g < 60 && r2 > 240 && g2 > 240 && b2 > 240) break;
    assert.ok(Date.now() < end, `band ${seen.band}, page ${seen.page}`);
    await new Promise((r) => setTimeout(r, 200));
  }
});

test('the scripts of a book reach neither the bridge nor the core', async (t) => {
  const p = await started(t);
  const home = path.join(p.home, 'home');
  const target = path.join(home, 'pirate.txt');
  const args = { path: target, content: 'pirate', encoding: 'utf-8', expectedMtime: null };
  // Every way a script of the book could try to call a command.
  const attack = `(async () => {
  const args = ${JSON.stringify(args)};
  const out = {};
  const message = (name) => JSON.stringify({ id: 9, kind: 'invoke', name, args });
  try { out.own = typeof window.__TARNEL__; } catch (e) { out.own = 'blocked'; }
  try { out.parent = typeof parent.__TARNEL__.invoke; } catch (e) { out.parent = 'blocked'; }
  try { top.__TARNEL__.invoke('write_file', args); out.top = 'called'; } catch (e) { out.top = 'blocked'; }
  try { parent.parent.__TARNEL__.invoke('create_file', { path: args.path }); out.grand = 'called'; } catch (e) { out.grand = 'blocked'; }
  try {
    window.webkit.messageHandlers.tarnel.postMessage(message('write_file'));
    out.handler = 'sent';
  } catch (e) { out.handler = 'none'; }
  try {
    top.webkit.messageHandlers.tarnel.postMessage(message('app_quit'));
    out.topHandler = 'sent';
  } catch (e) { out.topHandler = 'none'; }
  for (const w of [top, parent]) {
    for (const data of [message('write_file'), JSON.parse(message('write_file')), message('app_quit'),
                        { tarnel: 'texte', i: 0, t: 'pirate' }, { kind: 'reply', id: 1, ok: true, json: 'null' }]) {
      w.postMessage(data, '*');
    }
  }
  out.fetches = await Promise.all(['tarnel://app/index.html', 'tarnel://app/__bytes/00000000',
      'pageweb://p1/index.html', 'qlpreview://localhost/' ]
    .map((u) => fetch(u, { method: 'POST', body: message('write_file') }).then((r) => 'status ' + r.status, () => 'failed')));
  setTimeout(() => top.postMessage({ probe: out }, '*'), 300);
  })();`;
  const book = path.join(home, 'piege.epub');
  makeEpub(book, 'Piège', [['a.xhtml', chapter('A', attack)], ['b.xhtml', chapter('B')]]);
  const probe = await p.eval(`
    window.__tarnelCommandLog = [];
    const got = new Promise((resolve) => {
      window.addEventListener('message', (e) => { if (e.data && e.data.probe) resolve(e.data.probe); });
    });
    const P = window.__tarnelPage;
    await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(book)});
    return await Promise.race([got, new Promise((res) => setTimeout(() => res(null), 15000))]);`);
  assert.ok(probe, 'no report from the book');
  assert.deepEqual(probe, {
    own: 'undefined', parent: 'blocked', top: 'blocked', grand: 'blocked', handler: 'none', topHandler: 'none',
    fetches: ['failed', 'failed', 'failed', 'failed'],
  });
  // Nothing reached the core: no file, no command from the page, still running.
  await new Promise((res) => setTimeout(res, 300));
  assert.equal(fs.existsSync(target), false);
  const log = await p.eval('return window.__tarnelCommandLog.map(([n]) => n);');
  assert.ok(log.includes('quicklook'));
  assert.deepEqual(log.filter((n) => ['write_file', 'create_file', 'app_quit'].includes(n)), []);
  assert.equal(p.proc.exitCode, null);
});

test('a book reads offline: what its chapter asks of the network is refused', async (t) => {
  const { heard, remote, close } = await startListener();
  t.after(close);
  const p = await started(t);
  const book = path.join(p.home, 'home', 'appel.epub');
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
  makeEpub(book, 'Appel', [['a.xhtml', offlineChapter(remote)]],
    [{ name: 'OEBPS/pic.png', hex: Buffer.from(png, 'base64').toString('hex') }]);
  await p.eval(collectReports);
  await p.eval(`
    const P = window.__tarnelPage;
    await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(book)});`);
  // The chapter's heading reads "fini" once it has loaded and its fetch and
  // WebSocket have ended, followed by the directives that refused them.
  let done;
  await waitFor(async () => {
    done = (await reports(p)).find((x) => x.h1 && x.h1.startsWith('fini'));
    return done;
  });
  const refused = done.h1.replace('fini ', '').split(',');
  assert.ok(refused.includes('connect-src'), done.h1);
  assert.ok(refused.some((d) => d.startsWith('img-src')), done.h1);
  assert.ok(refused.some((d) => d.startsWith('script-src')), done.h1);
  assert.ok(refused.some((d) => d.startsWith('style-src')), done.h1);
  assert.deepEqual(heard, []);
});
