// Editor tabs against the real core and real files: open, edit, save, the
// conflict and disk-change banners, big-file extracts, binary files, the
// Markdown preview and the symbol outline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir } from '../host/harness.mjs';
import {
  project, shellOn, openTab, active, sel, until, untilFile, watched, outside, typeAtEnd, save, status,
} from './editor-helpers.mjs';
import { WATCH_PLACES, assertPlacesWaitForPause } from './status-place.mjs';

test('opens, edits and saves a file; CR LF becomes LF; Latin-1 stays Latin-1', async () => {
  const dir = await project({
    'a.txt': 'un\r\ndeux\r\n',
    'l1.txt': Buffer.from('caf\xe9\n', 'latin1'),
  });
  const env = await shellOn(dir);
  const { page, host } = env;
  try {
    assert.equal(await openTab(page, `${dir}/a.txt`), 'a.txt');
    let a = await active(page);
    assert.deepEqual([a.kind, a.text, a.dirty, a.status.lang, a.status.enc, a.status.where.text], ['editor', 'un\ndeux\n', false, 'Texte', 'UTF-8', 'Local']);
    await typeAtEnd(page, 'trois');
    a = await until(page, (s) => s.headerDirty, 'dirty mark');
    assert.equal(a.status.pos, 'Ligne 3, col 6');
    await save(host);
    await untilFile(`${dir}/a.txt`, 'un\ndeux\ntrois');
    a = await until(page, (s) => !s.headerDirty, 'clean after save');
    assert.equal(await status(page), 'Enregistré · a.txt');

    // Latin-1 round trip, then a character outside Latin-1 refuses the save.
    await openTab(page, `${dir}/l1.txt`);
    a = await active(page);
    assert.deepEqual([a.text, a.status.enc], ['café\n', 'Latin-1']);
    await typeAtEnd(page, 'ü');
    await save(host);
    await until(page, (s) => !s.headerDirty, 'latin-1 saved');
    assert.deepEqual(fs.readFileSync(`${dir}/l1.txt`), Buffer.from('caf\xe9\n\xfc', 'latin1'));
    await typeAtEnd(page, '€');
    await save(host);
    await page.waitForFunction(() => document.getElementById('st-msg').textContent.startsWith('Enregistrement impossible : '));
    a = await active(page);
    assert.equal(a.dirty, true);
    assert.deepEqual(fs.readFileSync(`${dir}/l1.txt`), Buffer.from('caf\xe9\n\xfc', 'latin1'));
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('outside changes: silent reload when clean, banners when dirty, conflict overwrite and reload', async () => {
  const dir = await project({ 'a.txt': 'un\n' });
  const file = `${dir}/a.txt`;
  const env = await shellOn(dir);
  const { page, host } = env;
  try {
    await openTab(page, file);
    await watched(env, dir);

    // A clean tab follows the disk without a message.
    outside(file, 'deux\n', 10);
    await until(page, (s) => s.text === 'deux\n', 'silent reload');
    assert.equal((await active(page)).banner, null);

    // Dirty: the disk banner, then saving meets the conflict; overwrite wins.
    await typeAtEnd(page, 'mien');
    outside(file, 'autre\n', 20);
    let a = await until(page, (s) => s.banner && s.banner.includes('a été modifié sur le disque.'), 'disk banner');
    assert.deepEqual(a.buttons, ['Recharger (perdre mes modifications)', 'Garder ma version']);
    assert.equal(a.text, 'deux\nmien');
    await save(host);
    a = await until(page, (s) => s.banner && s.banner.startsWith('« a.txt » a été modifié ailleurs depuis son ouverture.'), 'conflict banner');
    assert.deepEqual(a.buttons, ['Écraser avec ma version', 'Recharger']);
    assert.equal(fs.readFileSync(file, 'utf8'), 'autre\n');
    await page.locator(`${sel} .banner button`, { hasText: 'Écraser avec ma version' }).click();
    await untilFile(file, 'deux\nmien');
    await until(page, (s) => !s.banner && !s.headerDirty, 'overwritten');

    // Dirty again, changed outside, the conflict's reload takes the disk's text.
    await typeAtEnd(page, '!');
    outside(file, 'troisième\n', 30);
    await until(page, (s) => s.banner && s.banner.includes('modifié sur le disque'), 'second disk banner');
    await save(host);
    await until(page, (s) => s.banner && s.banner.includes('modifié ailleurs'), 'second conflict');
    await page.locator(`${sel} .banner button`, { hasText: /^Recharger$/ }).click();
    a = await until(page, (s) => s.text === 'troisième\n' && !s.banner, 'reloaded');
    assert.equal(a.headerDirty, false);
    assert.equal(fs.readFileSync(file, 'utf8'), 'troisième\n');
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('a 25 MiB log opens read-only at its end; a binary file opens a viewer', async () => {
  const line = 'ligne de journal 0123456789 abcdefghijklmnopqrstuvwxyz\n';
  const size = 25 * 1024 * 1024;
  const dir = await project({});
  fs.writeFileSync(`${dir}/server.log`, Buffer.alloc(size, line));
  fs.writeFileSync(`${dir}/prog.txt`, Buffer.from([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1, 0, 0, 0, 0x41, 0x42]));
  const env = await shellOn(dir);
  const { page, host } = env;
  try {
    assert.equal(await openTab(page, `${dir}/server.log`), 'server.log (extrait)');
    let a = await until(page, (s) => s.head === s.length, 'cursor at the end');
    assert.equal(a.banner, "Fichier trop gros pour l'éditeur (25 Mo) : la fin seulement, en lecture seule.Voir le débutRecharger");
    assert.equal(a.readOnly, true);
    // The last MiB without its first partial line.
    const tail = fs.readFileSync(`${dir}/server.log`).subarray(size - 1024 * 1024).toString('utf8');
    assert.equal(a.text, tail.slice(tail.indexOf('\n') + 1));
    assert.ok(a.text.startsWith(line));
    assert.equal(a.status.enc, 'UTF-8 · extrait en lecture seule');
    // The last line comes on screen (the editor scrolls on its next frame).
    await page.waitForFunction((q) => {
      const lines = document.querySelectorAll(`${q} .cm-line`);
      const last = lines[lines.length - 1].getBoundingClientRect();
      const box = document.querySelector(`${q} .cm-scroller`).getBoundingClientRect();
      return last.height > 0 && last.bottom <= box.bottom + 1 && last.top >= box.top;
    }, sel, { timeout: 15000 });
    await page.keyboard.type('x');
    assert.equal((await active(page)).dirty, false);
    await save(host);
    await page.waitForFunction(() => document.getElementById('st-msg').textContent === 'Extrait en lecture seule : il ne peut pas être enregistré.');
    await page.locator(`${sel} .banner button`, { hasText: 'Voir le début' }).click();
    a = await until(page, (s) => s.banner && s.banner.includes('le début seulement'), 'head extract');
    assert.deepEqual(a.buttons, ['Voir la fin', 'Recharger']);
    assert.equal(a.label, 'server.log (extrait)');

    await openTab(page, `${dir}/prog.txt`);
    a = await active(page);
    assert.deepEqual([a.kind, a.viewKind, a.label], ['viewer', 'apercu', 'prog.txt']);
    assert.equal(await page.locator(`${sel} .cm-editor`).count(), 0);

    // An image opens in a viewer from its bytes and prints as an embedded image.
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
    fs.writeFileSync(`${dir}/point.png`, png);
    await openTab(page, `${dir}/point.png`);
    a = await active(page);
    assert.deepEqual([a.kind, a.viewKind], ['viewer', 'image']);
    await page.locator(`${sel}.viewer.image img`).waitFor();
    const from = (await env.log()).length;
    await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().print().catch(() => {}));
    const printed = (await env.log(from)).filter(([n]) => n === 'print_open').map(([, x]) => x);
    assert.equal(printed.length, 1);
    assert.equal(printed[0].title, 'point.png');
    assert.ok(printed[0].html.includes(`src="data:image/png;base64,${png.toString('base64')}"`));
  } finally {
    await env.close();
  }
});

test('the status line shows the active tab and follows its cursor; it empties with the last tab', async () => {
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
  const dir = await project({ 'a.js': 'let a = 1;\n', 'l1.txt': Buffer.from('caf\xe9\n', 'latin1'), 'point.png': png });
  const env = await shellOn(dir);
  const { page } = env;
  // The line as drawn: the place's dot and text, language, encoding, position.
  const bar = () => page.evaluate(() => {
    const where = document.getElementById('st-where');
    return [where.firstElementChild?.className ?? null, where.textContent,
      ...['st-lang', 'st-enc', 'st-pos'].map((id) => document.getElementById(id).textContent)];
  });
  try {
    await openTab(page, `${dir}/a.js`);
    assert.deepEqual(await bar(), ['dot local', 'Local', 'JavaScript', 'UTF-8', 'Ligne 1, col 1']);
    // Keys in a row (less than 250 ms apart) leave the place as it stands
    // until they pause.
    await page.evaluate(WATCH_PLACES);
    await typeAtEnd(page, 'xyzw');
    await until(page, (s) => s.status.pos === 'Ligne 2, col 5', 'typed');
    await page.waitForFunction(() => document.getElementById('st-pos').textContent === 'Ligne 2, col 5');
    assert.deepEqual(await bar(), ['dot local', 'Local', 'JavaScript', 'UTF-8', 'Ligne 2, col 5']);
    assertPlacesWaitForPause(await page.evaluate(() => window.__places));
    // A key after a pause shows its place at once.
    await new Promise((r) => setTimeout(r, 300));
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await bar(), ['dot local', 'Local', 'JavaScript', 'UTF-8', 'Ligne 1, col 5']);

    await save(env.host);
    await until(page, (s) => !s.headerDirty, 'saved');

    await openTab(page, `${dir}/l1.txt`);
    assert.deepEqual(await bar(), ['dot local', 'Local', 'Texte', 'Latin-1', 'Ligne 1, col 1']);
    await openTab(page, `${dir}/point.png`);
    const viewer = (await active(page)).status;
    assert.deepEqual(await bar(), ['dot local', 'Local', viewer.lang, '', '']);

    // A place of the same text on a server: the dot changes all the same.
    await page.evaluate(() => window.__tarnelPage.workspaces.showTabStatus({
      status: () => ({ where: { remote: true, text: 'Local' }, lang: '', enc: '', pos: '' }),
    }));
    assert.deepEqual(await bar(), ['dot remote', 'Local', '', '', '']);

    await page.evaluate(async () => {
      for (const t of window.__tarnelPage.workspaces.allTabs()) await t.host.requestClose(t);
    });
    assert.deepEqual(await page.evaluate(() => window.__tarnelPage.workspaces.allTabs().length), 0);
    assert.deepEqual(await bar(), [null, '', '', '', '']);
  } finally {
    await env.close();
  }
});

test("while keys wait for the page, the editor's measure waits for them, a few frames at most; a read of the layout never waits", async () => {
  const dir = await project({ 'a.js': 'let a = 1;\n' });
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await openTab(page, `${dir}/a.js`);
    const got = await page.evaluate(async () => {
      const view = window.__tarnelPage.workspaces.activeTab().view;
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      // A keydown the page takes `late` ms after it was made (its time
      // stamp), as a key the window held while the page was busy.
      const key = (late) => {
        const e = new KeyboardEvent('keydown', { key: 'Shift', bubbles: true });
        const until = performance.now() + late;
        while (performance.now() < until) { /* the page busy */ }
        window.dispatchEvent(e);
      };
      // The frames until a measure asked for now has run, `before` run
      // before each.
      const framesToMeasure = async (before) => {
        let ran = false;
        view.requestMeasure({ read() { ran = true; } });
        for (let n = 1; n <= 30; n++) {
          before();
          await frame();
          if (ran) return n;
        }
        return null;
      };
      await frame();
      const out = {};
      out.prompt = await framesToMeasure(() => key(0));
      // Keys that waited, one before each frame: the measure waits as long
      // as they come, six frames at most.
      out.waiting = await framesToMeasure(() => key(60));
      // Typed text while keys wait: in the document at once, the drawn
      // caret where the selection is once they stop.
      key(60);
      view.dispatch({ changes: { from: 0, insert: 'xyz' }, selection: { anchor: 3 } });
      out.text = view.state.doc.toString();
      await new Promise((r) => setTimeout(r, 60));
      out.after = await framesToMeasure(() => {});
      await frame();
      const cursor = view.dom.querySelector('.cm-cursor')?.getBoundingClientRect();
      const head = view.coordsAtPos(view.state.selection.main.head);
      out.caretAt = cursor && head ? Math.abs(cursor.left - head.left) < 3 : null;
      // A read of the layout while keys wait measures at once.
      let read = false;
      key(60);
      view.requestMeasure({ read() { read = true; } });
      view.coordsAtPos(0);
      out.read = read;
      return out;
    });
    assert.deepEqual(got, { prompt: 1, waiting: 7, text: 'xyzlet a = 1;\n', after: 1, caretAt: true, read: true });
  } finally {
    await env.close();
  }
});

test('Markdown preview: sanitised, mapped to lines, links opened by the system; screenshot beside the editor', async () => {
  const md = [
    '', '', '# Titre', '', 'Un [lien](https://example.com/page) et une [ancre](#suite).', '',
    '<script>window.parent.__ran = 1</script>', '',
    '<img src="nulle-part.png" onerror="window.parent.__ran = 2">', '',
    '## Suite', '', '```js', 'const x = 1;', '```', '',
  ].join('\n');
  const dir = await project({ 'lisezmoi.md': md });
  const env = await shellOn(dir);
  const { page, host } = env;
  try {
    await openTab(page, `${dir}/lisezmoi.md`);
    const frame = page.frameLocator(`${sel} iframe.preview`);
    await frame.locator('h2').waitFor();
    const r = await page.evaluate(() => {
      const t = window.__tarnelPage.workspaces.activeTab();
      const doc = t.frame.contentDocument;
      return {
        title: t.frame.title, sandbox: t.frame.getAttribute('sandbox'),
        blocks: Array.from(doc.querySelectorAll('.blk'), (b) => [b.dataset.line, b.firstElementChild ? b.firstElementChild.tagName : '']),
        scripts: doc.querySelectorAll('script').length,
        handlers: doc.querySelectorAll('[onerror]').length,
        ran: window.__ran ?? null,
      };
    });
    assert.equal(r.title, 'Aperçu du Markdown');
    assert.equal(r.sandbox, 'allow-same-origin');
    assert.deepEqual(r.blocks.filter(([, tag]) => tag.startsWith('H')), [['3', 'H1'], ['11', 'H2']]);
    assert.equal(r.scripts, 0);
    assert.equal(r.handlers, 0);
    assert.equal(r.ran, null);

    const before = (await host.calls()).length;
    await frame.locator('a', { hasText: 'lien' }).click();
    const end = Date.now() + 15000;
    let calls;
    do {
      calls = (await host.calls()).slice(before);
      if (calls.some((c) => c.name.endsWith('open_url'))) break;
      await new Promise((res) => setTimeout(res, 50));
    } while (Date.now() < end);
    assert.deepEqual(calls.filter((c) => c.name.endsWith('open_url')).map((c) => c.args.url), ['https://example.com/page']);

    const shots = process.env.TARNEL_ARTIFACTS_DIR ?? path.join(buildDir, 'artifacts');
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'editor-markdown-preview.png') });

    // The split bar keeps the preview between 200 px and the tab's width less 200 px.
    const tabW = (await page.locator(sel).boundingBox()).width;
    const frameW = async () => (await page.locator(`${sel} iframe.preview`).boundingBox()).width;
    for (const [x, want] of [[0, tabW - 200], [1390, 200]]) {
      const split = await page.locator(`${sel} .md-split`).boundingBox();
      await page.mouse.move(split.x + 2, split.y + 50);
      await page.mouse.down();
      await page.mouse.move(x, split.y + 50, { steps: 4 });
      await page.mouse.up();
      assert.ok(Math.abs((await frameW()) - want) < 1.5, `${await frameW()} vs ${want}`);
    }
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('Markdown preview: the editor that follows it does not pull it back, however late its scroll event comes', async () => {
  const filler = Array.from({ length: 300 }, (_, i) => [`Paragraphe ${i + 1} : du texte pour remplir la page.`, '']).flat();
  const dir = await project({ 'long.md': ['# Long', '', ...filler].join('\n') });
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await openTab(page, `${dir}/long.md`);
    await page.frameLocator(`${sel} iframe.preview`).locator('.blk[data-line="601"]').waitFor();
    const seen = await page.evaluate(async () => {
      const t = window.__tarnelPage.workspaces.activeTab();
      const s = t.preview.scroller, e = t.view.scrollDOM;
      const frames = (n) => new Promise((r) => { const f = () => (n-- > 0 ? requestAnimationFrame(f) : r()); f(); });
      // The preview scrolled by the user, as its watch sees it (past the
      // moment its render placed it): the editor follows.
      await new Promise((r) => setTimeout(r, 400));
      s.scrollTop = 2000;
      t.preview.scrolled();
      const followed = e.scrollTop;
      // The preview glides on, and the editor's own scroll event comes long after.
      await new Promise((r) => setTimeout(r, 400));
      s.scrollTop = 2600;
      e.dispatchEvent(new Event('scroll'));
      await frames(3);
      const gliding = s.scrollTop;
      // The user's own scroll of the editor still moves the preview.
      await new Promise((r) => setTimeout(r, 400));
      e.scrollTop = followed + 3000;
      await frames(3);
      return { followed, gliding, after: s.scrollTop };
    });
    assert.ok(seen.followed > 0, JSON.stringify(seen));
    assert.equal(seen.gliding, 2600, JSON.stringify(seen));
    assert.ok(seen.after > 3500, JSON.stringify(seen));
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('symbol outline of a PHP file and of a Markdown file', async () => {
  const php = [
    '<div id="main">', '<?php', 'class Panier {', '  public function total($x) { return calc($x); }', '}',
    'function calc($v) {', '  $w = $v * 2;', '  return $w;', '}', '?>', '</div>', '',
  ].join('\n');
  const dir = await project({ 'panier.php': php, 'notes.md': '# Un\n\ntexte\n\n## Deux\n\n### Trois\n' });
  const env = await shellOn(dir);
  const { page } = env;
  const menuRows = () => page.locator('.sym-menu .sym-row').evaluateAll((rows) => rows.map((r) => [
    r.querySelector('.sym-badge').textContent, r.querySelector('.sym-label').textContent, r.style.paddingLeft,
  ]));
  try {
    await openTab(page, `${dir}/panier.php`);
    await page.locator(`${sel} .sym-bar`).dispatchEvent('mousedown');
    assert.deepEqual(await menuRows(), [
      ['‹›', '<div#main>', '8px'],
      ['‹›', 'PHP', '22px'],
      ['C', 'Panier', '36px'],
      ['m', 'total()', '50px'],
      ['ƒ', 'calc()', '36px'],
    ]);
    await page.keyboard.type('tot');
    assert.deepEqual(await menuRows(), [['m', 'Panier › total()', '8px']]);
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.sym-menu').count(), 0);
    const s = await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().selection());
    assert.equal(s, 'total');
    await page.waitForFunction((q) => document.querySelector(q + ' .sym-bar').textContent.includes('Panier › total()'), sel);

    // The symbols are searched once the tab has been drawn: until then the
    // bar says they are being found.
    const pending = await page.evaluate(async (f) => {
      const P = window.__tarnelPage;
      const t = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, f);
      return t.outline.bar.textContent;
    }, `${dir}/notes.md`);
    assert.equal(pending, 'Recherche des fonctions…⌄');
    await page.waitForFunction((q) => document.querySelector(q + ' .sym-bar').textContent === 'Début du fichier⌄', sel);
    await page.locator(`${sel} .sym-bar`).dispatchEvent('mousedown');
    assert.deepEqual(await menuRows(), [['#', 'Un', '8px'], ['#', 'Deux', '8px'], ['#', 'Trois', '8px']]);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.sym-menu').count(), 0);
  } finally {
    await env.close();
  }
});

test('a page that draws no frame (a window not shown) still opens a file; its symbols wait for the first frame', async () => {
  const dir = await project({ 'calc.js': 'function calc(v) {\n  return v * 2;\n}\n' });
  const env = await shellOn(dir);
  try {
    const r = await env.page.evaluate(async (f) => {
      const P = window.__tarnelPage;
      // No frame comes until the file is open: the callbacks asked for are
      // held, then given to the page's frames.
      const raf = window.requestAnimationFrame;
      const held = [];
      window.requestAnimationFrame = (fn) => held.push(fn);
      let tab;
      try {
        tab = await Promise.race([
          P.open.openFile(P.workspaces.state.current, P.core.localBackend, f),
          new Promise((_, fail) => setTimeout(() => fail(new Error('the open waits for a frame')), 20000)),
        ]);
      } finally {
        window.requestAnimationFrame = raf;
      }
      const out = {
        active: P.workspaces.activeTab() === tab, line: tab.view.state.doc.line(1).text,
        readOnly: tab.view.state.readOnly, bar: tab.outline.bar.textContent,
      };
      for (const fn of held) raf(fn);
      await tab.painted;
      return out;
    }, path.join(dir, 'calc.js'));
    assert.deepEqual(r, { active: true, line: 'function calc(v) {', readOnly: false, bar: 'Recherche des fonctions…⌄' });
    await env.page.waitForFunction((q) => document.querySelector(q + ' .sym-bar').textContent === 'ƒcalc()⌄', sel);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('SVG preview outlines the element at the cursor and picks tags; Ctrl+click goes to a definition; printing', async () => {
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="120">\n' +
    '  <rect x="10" y="10" width="60" height="40" fill="#c33"/>\n' +
    '  <circle cx="140" cy="60" r="30" fill="#36c"/>\n</svg>\n';
  const js = 'function cible(a) {\n  return a + 1;\n}\n\nconst v = cible(2);\nailleurs(v);\n';
  const dir = await project({ 'dessin.svg': svg, 'app.js': js, 'note.md': '# Note\n\ntexte\n' });
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await openTab(page, `${dir}/dessin.svg`);
    const frame = page.frameLocator(`${sel} iframe.preview`);
    await frame.locator('circle').waitFor();
    const box = () => page.evaluate(() => {
      const t = window.__tarnelPage.workspaces.activeTab();
      const b = t.frame.contentDocument.getElementById('box');
      return b.style.display === 'block' ? [b.offsetWidth, b.offsetHeight] : null;
    });
    const at = (pos) => page.evaluate((p) => window.__tarnelPage.workspaces.activeTab().view.dispatch({ selection: { anchor: p } }), pos);
    await at(svg.indexOf('<rect') + 3);
    await page.waitForFunction(() => {
      const t = window.__tarnelPage.workspaces.activeTab();
      return t.frame.contentDocument.getElementById('box').style.display === 'block';
    });
    const [w, h] = await box();
    assert.ok(Math.abs(w - 64) <= 2 && Math.abs(h - 44) <= 2, `${w}x${h}`);
    await at(3);
    await page.waitForFunction(() => window.__tarnelPage.workspaces.activeTab().frame.contentDocument.getElementById('box').style.display === 'none');
    await frame.locator('circle').click();
    const picked = await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().selection());
    assert.equal(picked, '<circle cx="140" cy="60" r="30" fill="#36c"/>');
    // Invalid text keeps the last drawing and shows the error line.
    await page.evaluate(() => {
      const t = window.__tarnelPage.workspaces.activeTab();
      t.view.dispatch({ changes: { from: 0, to: 4, insert: '<svg <' } });
    });
    await frame.locator('#err').filter({ hasText: 'SVG invalide : ' }).waitFor();
    assert.equal(await frame.locator('circle').count(), 1);

    // Ctrl+click on a call jumps to the function defined in the file.
    await openTab(page, `${dir}/app.js`);
    const call = page.locator(`${sel} .cm-line`).nth(4).getByText('cible');
    await call.click({ modifiers: ['Control'] });
    assert.equal(await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().selection()), 'cible');
    assert.equal(await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().view.state.selection.main.from), 9);
    // A name defined elsewhere opens the search panel.
    await page.locator(`${sel} .cm-line`).nth(5).getByText('ailleurs').click({ modifiers: ['Control'] });
    await page.locator('#panel-search:not(.hidden)').waitFor();

    // Printing: code under the path, Markdown rendered under the name without ".md".
    const from = (await env.log()).length;
    // (print_open may fail where no print window can open; the call is what counts.)
    await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().print().catch(() => {}));
    await openTab(page, `${dir}/note.md`);
    await page.locator('.workspace:not(.hidden) .tools-slot button[aria-label="Exporter en PDF"]').click();
    const end = Date.now() + 15000;
    let prints;
    do {
      prints = (await env.log(from)).filter(([n]) => n === 'print_open').map(([, a]) => a);
      if (prints.length === 2) break;
      await new Promise((r) => setTimeout(r, 50));
    } while (Date.now() < end);
    assert.deepEqual(prints.map((p) => p.title), ['app.js', 'note']);
    assert.ok(prints[0].html.includes(`<h1>${dir}/app.js</h1>`));
    assert.ok(prints[0].html.includes('<span class="tok-keyword">function</span>'));
    assert.ok(prints[1].html.includes('<h1>Note</h1>'));
  } finally {
    await env.close();
  }
});

test('function sheet of a JavaScript function; an assistant change reloads a clean tab and warns a dirty one', async () => {
  const js = 'function somme(a, b) {\n  const c = a + b;\n  log(c);\n  return c;\n}\n\nfunction go() {\n  somme(1, 2);\n}\n';
  const dir = await project({ 'calc.js': js });
  const file = `${dir}/calc.js`;
  const env = await shellOn(dir);
  const { page, host } = env;
  try {
    await openTab(page, file);
    await page.evaluate((pos) => {
      const t = window.__tarnelPage.workspaces.activeTab();
      t.view.dispatch({ selection: { anchor: pos } });
      t.toggleOutline();
    }, js.indexOf('return'));
    const side = page.locator(`${sel} .sym-side`);
    await side.locator('.sym-title').waitFor();
    const sections = await side.locator('.sym-sec').evaluateAll((secs) => secs.map((s) => [
      s.querySelector('.sym-sec-label').textContent,
      Array.from(s.querySelectorAll('button'), (b) => b.textContent).join(' | ') || s.querySelector('.sym-note').textContent,
    ]));
    assert.deepEqual(sections, [
      ['Paramètres', 'a | b'],
      ['Variables', 'a ×2 | b ×2 | c ×3'],
      ['Appelle', 'log()'],
      ['Appelée dans ce fichier', 'go()ligne 8'],
    ]);
    assert.equal(await side.locator('.sym-title').textContent(), 'ƒsomme()');
    // The variable chip selects every occurrence at once.
    await side.locator('.sym-chip', { hasText: 'c ×3' }).click();
    const ranges = await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().view.state.selection.ranges.length);
    assert.equal(ranges, 3);

    // "qvl-changed" for this file: a clean tab reloads silently, a dirty one shows the banner.
    fs.writeFileSync(file, js + '// ajout\n');
    await host.sendEvent('qvl-changed', { backend: 'local', path: file });
    await until(page, (s) => s.text.endsWith('// ajout\n') && !s.banner, 'assistant reload');
    await typeAtEnd(page, 'x');
    fs.writeFileSync(file, 'autre\n');
    await host.sendEvent('qvl-changed', { backend: 'local', path: file });
    // The folder watcher may see the write first and show its own banner;
    // the assistant's takes its place when its event comes.
    const a = await until(page, (s) => !!s.banner && s.banner.includes('par Claude'), 'assistant banner');
    assert.equal(a.banner, "« calc.js » vient d'être modifié par Claude.Recharger (perdre mes modifications)Garder ma version");
    await page.locator(`${sel} .banner button`, { hasText: 'Garder ma version' }).click();
    assert.ok((await active(page)).text.endsWith('x'));
  } finally {
    await env.close();
  }
});
