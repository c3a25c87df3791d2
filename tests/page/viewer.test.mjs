// Viewer tabs against the real core: which files open in a viewer and which
// in the editor, the PDF viewer's placeholders and lazy pages, titles after a
// rename, status and printing per kind, and the preview of documents.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openShell } from './helpers.mjs';
import { sourceDir } from '../host/harness.mjs';
import { project, openTab, active, sel, until, status } from './editor-helpers.mjs';
import { makePdf, threePages } from './pdf-fixture.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');

const shell = (dir, viewport) => openShell({ storage: { langue: 'fr', root: dir }, viewport });

/** Placement of the PDF pages in the active viewer. */
const pdfPages = (page) => page.evaluate(() => {
  const content = window.__tarnelPage.workspaces.activeTab().content;
  return {
    classes: content.className,
    top: content.scrollTop,
    height: content.clientHeight,
    pages: [...content.querySelectorAll('.pdf-page')].map((p) => ({
      top: p.offsetTop - content.offsetTop, width: p.offsetWidth, height: p.offsetHeight,
      canvas: p.querySelector('canvas') ? [p.querySelector('canvas').width, p.querySelector('canvas').height] : null,
    })),
  };
});

test('a PDF: three placeholders in page 1\'s ratio, far pages drawn once within 800 px', async () => {
  const dir = await project({ 'doc.pdf': threePages() });
  const env = await shell(dir, { width: 1400, height: 600 });
  const { page } = env;
  try {
    await openTab(page, `${dir}/doc.pdf`);
    let s;
    const end = Date.now() + 10000;
    do {
      s = await pdfPages(page);
      if (Date.now() > end) assert.fail(JSON.stringify(s));
      await new Promise((r) => setTimeout(r, 50));
    } while (!(s.pages.length === 3 && s.pages[0].canvas && s.pages[1].canvas));
    assert.match(s.classes, /\bviewer\b.*\bpdf\b|\bpdf\b.*\bviewer\b/);
    const width = s.pages[0].width;
    assert.ok(width > 800 && width <= 1100, `page width ${width}`);
    for (const p of s.pages) {
      assert.equal(p.width, width);
      assert.ok(Math.abs(p.height - (width * 595) / 842) <= 1, `height ${p.height} for width ${width}`);
    }
    // Canvases at the device's pixels for the page's own size (page 2 is
    // portrait: its canvas is taller than its placeholder's ratio).
    assert.deepEqual(s.pages[0].canvas, [Math.floor(width), Math.floor((width * 595) / 842)]);
    assert.deepEqual(s.pages[1].canvas, [Math.floor(width), Math.floor((width * 842) / 595)]);
    // Page 3 lies more than 800 px below the visible part: not drawn yet.
    assert.ok(s.pages[2].top - (s.top + s.height) > 800, JSON.stringify(s));
    assert.equal(s.pages[2].canvas, null);
    // Scrolled to within 800 px (still out of sight): drawn.
    await page.evaluate((y) => { window.__tarnelPage.workspaces.activeTab().content.scrollTop = y; },
      s.pages[2].top - s.height - 700);
    await page.waitForFunction(() => !!window.__tarnelPage.workspaces.activeTab().content.querySelector('.pdf-page:nth-of-type(3) canvas'),
      null, { polling: 50, timeout: 10000 });
    s = await pdfPages(page);
    assert.ok(s.pages[2].top > s.top + s.height, 'page 3 came into sight');
    assert.deepEqual((await active(page)).status, { where: { remote: false, text: 'Local' }, lang: 'PDF', enc: '', pos: '' });
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('kinds: photo.JPG in a viewer, dessin.svg and notes.txt in the editor; a PDF that does not parse', async () => {
  const dir = await project({
    'photo.JPG': PNG, 'dessin.svg': '<svg xmlns="http://www.w3.org/2000/svg"/>', 'notes.txt': 'des notes',
    'casse.pdf': '%PDF-1.4 pas vraiment', 'rapport.docx': 'PK', 'Sans Titre.epub': 'pas un zip',
  });
  const env = await shell(dir);
  const { page } = env;
  try {
    await openTab(page, `${dir}/photo.JPG`);
    let a = await active(page);
    assert.deepEqual([a.kind, a.viewKind, a.label, a.title], ['viewer', 'image', 'photo.JPG', `${dir}/photo.JPG`]);
    const img = page.locator(`${sel}.viewer.image img`);
    await img.waitFor();
    assert.equal(await img.getAttribute('alt'), 'photo.JPG');
    assert.match(await img.getAttribute('src'), /^blob:/);
    assert.equal(await img.evaluate((i) => i.decode().then(() => i.naturalWidth)), 1);
    assert.equal(a.status.lang, 'Image');

    for (const name of ['dessin.svg', 'notes.txt']) {
      await openTab(page, `${dir}/${name}`);
      a = await active(page);
      assert.deepEqual([a.kind, a.label], ['editor', name]);
    }

    // Failures stay in the tab and show in the status line.
    const cases = [
      ['casse.pdf', /^Pas d'aperçu : .+/],
      // The core's refusal, shown in the words of this system.
      ['rapport.docx', /^Pas d'aperçu : L'aperçu de ce type de fichier n'est pas disponible sur cet ordinateur\.$/],
      ['Sans Titre.epub', /^Pas d'aperçu : Epub illisible : .+/],
    ];
    for (const [name, text] of cases) {
      await openTab(page, `${dir}/${name}`);
      const empty = page.locator(`${sel}.viewer .viewer-empty`);
      await empty.waitFor();
      assert.match(await empty.textContent(), text, name);
      assert.equal(await status(page), (await empty.textContent()).replace("Pas d'aperçu : ", 'Affichage impossible : '));
    }
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('a renamed folder retitles its open viewer; printing per kind', async () => {
  const dir = await project({ 'img/photo.png': PNG, 'doc.pdf': makePdf([[595, 842]]), 'a.zip': 'PK' });
  const env = await shell(dir);
  const { page } = env;
  try {
    await openTab(page, `${dir}/img/photo.png`);
    fs.renameSync(`${dir}/img`, `${dir}/images`);
    const retitled = await page.evaluate(([from, to]) => {
      const P = window.__tarnelPage;
      P.open.treeHooks(P.workspaces.state.current).renamed(P.core.localBackend, from, to);
      const t = P.workspaces.activeTab();
      return [t.path, t.labelEl.textContent, t.header.title];
    }, [`${dir}/img`, `${dir}/images`]);
    assert.deepEqual(retitled, [`${dir}/images/photo.png`, 'photo.png', `${dir}/images/photo.png`]);
    // A folder whose name only begins the same is not it.
    const kept = await page.evaluate(([from, to]) => {
      const t = window.__tarnelPage.workspaces.activeTab();
      t.renamed(from, to);
      return t.path;
    }, [`${dir}/imag`, `${dir}/x`]);
    assert.equal(kept, `${dir}/images/photo.png`);

    // An image prints as an embedded picture.
    const from = (await env.log()).length;
    await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().print());
    const printed = (await env.log(from)).filter(([n]) => n === 'print_open').map(([, x]) => x);
    assert.equal(printed.length, 1);
    assert.equal(printed[0].title, 'photo.png');
    assert.ok(printed[0].html.includes(`<img src="data:image/png;base64,${PNG.toString('base64')}"`));

    // A PDF is handed to its application.
    await openTab(page, `${dir}/doc.pdf`);
    const pdfFrom = (await env.log()).length;
    const printedPdf = await page.evaluate(() => {
      const t = window.__tarnelPage.workspaces.activeTab();
      return t.print().then(() => ['ok', t.canPrint()], (e) => [String(e.message || e), t.canPrint()]);
    });
    assert.equal(printedPdf[1], true);
    const sent = (await env.log(pdfFrom)).filter(([n]) => n === 'open_external').map(([, x]) => x);
    assert.deepEqual(sent, [{ protocol: 'local', conn: null, label: 'local', path: `${dir}/doc.pdf`, appPath: null }]);

    // An archive tab cannot be printed.
    await openTab(page, `${dir}/a.zip`);
    const arc = await page.evaluate(() => {
      const t = window.__tarnelPage.workspaces.activeTab();
      return [t.viewKind, t.canPrint()];
    });
    assert.deepEqual(arc, ['archive', false]);
  } finally {
    await env.close();
  }
});

test('an EPUB book in a sandboxed frame: its reading page on chapter 1, ArrowLeft going nowhere', async () => {
  const dir = await project({});
  const book = path.join(dir, 'Livre.EPUB');
  const xhtml = (h1) => `<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><body><h1>${h1}</h1></body></html>`;
  fs.writeFileSync(`${book}.json`, JSON.stringify([
    { name: 'META-INF/container.xml', text: '<container><rootfiles><rootfile full-path="content.opf"/></rootfiles></container>' },
    { name: 'content.opf', text: '<package><metadata><title>Livre</title></metadata><manifest>'
      + '<item id="a" href="a.xhtml"/><item id="b" href="b.xhtml"/><item id="c" href="c.xhtml"/></manifest>'
      + '<spine><itemref idref="a"/><itemref idref="b"/><itemref idref="c"/></spine></package>' },
    { name: 'a.xhtml', text: xhtml('Premier') }, { name: 'b.xhtml', text: xhtml('Second') },
    { name: 'c.xhtml', text: xhtml('Dernier') },
  ]));
  execFileSync('/usr/bin/python3', [path.join(sourceDir, 'tests/preview/make_epub.py'), book, `${book}.json`]);
  const env = await shell(dir);
  const { page } = env;
  try {
    await openTab(page, book);
    const frame = page.locator(`${sel}.viewer.apercu iframe`);
    await frame.waitFor();
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts');
    const src = await frame.getAttribute('src');
    assert.match(src, /^http:\/\/qlpreview\.localhost:\d+\/\d+\/Lecture\.html$/);
    const reading = page.frameLocator(`${sel}.viewer.apercu iframe`);
    await reading.locator('#n', { hasText: '1 / 3' }).waitFor();
    assert.equal(await reading.locator('a.on').textContent(), 'Premier');
    await reading.locator('nav h1').click();
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowRight');
    // Had ArrowLeft gone to the last chapter, ArrowRight would stay there.
    await reading.locator('#n', { hasText: '2 / 3' }).waitFor();
    assert.equal(await reading.locator('a.on').textContent(), 'Second');
    await reading.frameLocator('iframe[name="ch"]').locator('h1', { hasText: 'Second' }).waitFor();
    // The buttons and a click on a link go the same ways.
    await reading.locator('#s').click();
    await reading.locator('#n', { hasText: '3 / 3' }).waitFor();
    await reading.locator('#s').click();
    await reading.locator('#p').click();
    await reading.locator('#n', { hasText: '2 / 3' }).waitFor();
    await reading.locator('nav a', { hasText: 'Premier' }).click();
    await reading.locator('#n', { hasText: '1 / 3' }).waitFor();
    await reading.frameLocator('iframe[name="ch"]').locator('h1', { hasText: 'Premier' }).waitFor();
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});
