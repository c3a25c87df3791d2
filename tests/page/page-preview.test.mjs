// The HTML page preview of an editor tab against the real core: the page
// served through the preview host with its style sheet from the site, renders
// after edits, the "Textes" mode writing edits back into the source, and the
// segmentation of the source into editable texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { buildDir } from '../host/harness.mjs';
import { project, shellOn, openTab, active, sel, until, status } from './editor-helpers.mjs';

const SITE = {
  'index.html': [
    '<!doctype html>',
    '<html><head><title>Mon site</title>',
    '<link rel="stylesheet" href="/css/site.css">',
    '<link rel="stylesheet" href="css/relative.css">',
    '</head><body>',
    '<h1>Bonjour</h1>',
    '<p> Un mot </p>',
    '<p><a href="https://example.com/">Un lien</a></p>',
    '<svg><text>dessin</text></svg>',
    '<script>window.__scriptRan = true;</script>',
    '</body></html>',
  ].join('\n'),
  'css/site.css': 'h1 { color: rgb(1, 2, 3); }',
  'css/relative.css': 'p { color: rgb(4, 5, 6); }',
};

/** The previewed page's frame, once its document holds `selector` and has
 *  loaded its style sheets and scripts. */
async function previewFrame(page, selector = 'h1') {
  const end = Date.now() + 10000;
  for (;;) {
    const f = page.frames().find((fr) => fr.url().includes('.pageweb.localhost'));
    const ready = (s) => !!document.querySelector(s) && document.readyState === 'complete';
    if (f && (await f.evaluate(ready, selector).catch(() => false))) return f;
    if (Date.now() > end) assert.fail(`preview frame without ${selector}: ${page.frames().map((fr) => fr.url())} ${f && await f.content().catch((e) => String(e))}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** A GET of a preview address through the test host, as the browser sends it. */
function get(url) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: u.port, path: u.pathname + u.search, headers: { Host: u.host } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], cache: res.headers['cache-control'], body }));
    }).on('error', reject);
  });
}

const tools = (page) => page.locator('.tools-slot .tab-tools');
const tabState = (page) => page.evaluate(() => {
  const t = window.__tarnelPage.workspaces.activeTab();
  return {
    previewOn: t.previewOn, textesOn: t.textesOn, hidden: t.frame.classList.contains('hidden'),
    sandbox: t.frame.getAttribute('sandbox'), classes: t.frame.className, title: t.frame.title,
    src: t.frame.getAttribute('src'), timer: t.previewTimer, segments: t.segments.length,
    selection: t.view.state.sliceDoc(t.view.state.selection.main.from, t.view.state.selection.main.to),
  };
});

test('HTML preview: hidden at first, shown with the site\'s style sheets, rendered again after an edit', async () => {
  const dir = await project(SITE);
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await openTab(page, `${dir}/index.html`);
    let s = await tabState(page);
    assert.deepEqual([s.previewOn, s.hidden, s.sandbox, s.title], [false, true, 'allow-scripts allow-forms', 'Aperçu de la page']);
    assert.ok(s.classes.includes('page-web'));

    await tools(page).locator('.ib.eye').click();
    const f = await previewFrame(page);
    s = await tabState(page);
    assert.equal(s.previewOn, true);
    assert.match(s.src, /^http:\/\/p\d+\.pageweb\.localhost:\d+\/index\.html$/);
    const look = await f.evaluate(() => ({
      h1: getComputedStyle(document.querySelector('h1')).color,
      p: getComputedStyle(document.querySelector('p')).color,
      ran: window.__scriptRan === true,
      bridge: typeof window.__TARNEL__,
      top: (() => { try { return typeof top.__TARNEL__; } catch { return 'blocked'; } })(),
    }));
    assert.deepEqual(look, { h1: 'rgb(1, 2, 3)', p: 'rgb(4, 5, 6)', ran: true, bridge: 'undefined', top: 'blocked' });
    const css = await get(s.src.replace('index.html', 'css/site.css'));
    assert.deepEqual([css.status, css.type, css.cache, css.body], [200, 'text/css', 'no-store', SITE['css/site.css']]);

    // An edit in the editor reaches the preview after the pause; the same
    // address is loaded again with a "?v=" parameter.
    await page.evaluate(() => {
      const t = window.__tarnelPage.workspaces.activeTab();
      const at = t.text().indexOf('Bonjour');
      t.view.dispatch({ changes: { from: at, to: at + 7, insert: 'Salut' }, userEvent: 'input.type' });
    });
    const f2 = await previewFrame(page, 'h1');
    const end = Date.now() + 10000;
    while ((await f2.evaluate(() => document.querySelector('h1')?.textContent).catch(() => null)) !== 'Salut') {
      if (Date.now() > end) assert.fail('preview not rendered again');
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.match((await tabState(page)).src, /\/index\.html\?v=\d+$/);
    const shots = process.env.TARNEL_ARTIFACTS_DIR ?? path.join(buildDir, 'artifacts');
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'page-preview.png') });

    // Hiding closes the preview in the core: its address answers 404.
    const url = s.src;
    await tools(page).locator('.ib.eye').click();
    s = await tabState(page);
    assert.deepEqual([s.previewOn, s.hidden, s.src], [false, true, 'data:text/html,']);
    let answer;
    for (let i = 0; i < 100 && (!answer || answer.status !== 404); i++) {
      answer = await get(url);
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual([answer.status, answer.type, answer.cache, answer.body], [404, 'text/plain', 'no-store', '']);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('Textes mode: an edit in the preview is written back, escaped, into the source', async () => {
  const dir = await project(SITE);
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await openTab(page, `${dir}/index.html`);
    // The pencil shows the hidden preview and turns the mode on.
    await tools(page).locator('.ib.crayon').click();
    assert.equal(await status(page), 'Mode Textes : cliquez un texte de l\'aperçu pour le modifier');
    // The texts exist as soon as they are parsed; the script at the end of
    // the body that makes them editable waits for the site's style sheets.
    const f = await previewFrame(page, 'tarnel-t[contenteditable]');
    let s = await tabState(page);
    assert.deepEqual([s.previewOn, s.textesOn], [true, true]);
    const marked = await f.evaluate(() => Array.from(document.querySelectorAll('tarnel-t'), (e) => [e.dataset.i, e.textContent, e.isContentEditable]));
    assert.deepEqual(marked, [['0', 'Bonjour', true], ['1', 'Un mot', true], ['2', 'Un lien', true]]);

    // Focusing a text selects it in the editor.
    await f.locator('tarnel-t[data-i="1"]').click();
    await until(page, () => true, 'focus');
    s = await tabState(page);
    assert.equal(s.selection, 'Un mot');
    assert.equal(f.url(), (await tabState(page)).src);

    // Typing replaces the text; "&", "<" and ">" are escaped in the source.
    await f.locator('tarnel-t[data-i="1"]').press('Control+A');
    await f.locator('tarnel-t[data-i="1"]').pressSequentially('a & b <c>');
    let a = await until(page, (x) => x.text.includes('<p> a &amp; b &lt;c&gt; </p>'), 'escaped text in the source');
    s = await tabState(page);
    assert.equal(s.selection, 'a &amp; b &lt;c&gt;');
    assert.equal(s.timer, null);  // the change schedules no render
    assert.equal(a.headerDirty, true);

    // Enter writes a line break; a later segment still maps to its text.
    await f.locator('tarnel-t[data-i="1"]').press('End');
    await f.locator('tarnel-t[data-i="1"]').press('Enter');
    await f.locator('tarnel-t[data-i="1"]').pressSequentially('x');
    a = await until(page, (x) => x.text.includes('<p> a &amp; b &lt;c&gt;<br>x </p>'), 'line break in the source');
    await f.locator('tarnel-t[data-i="2"]').click();
    await f.locator('tarnel-t[data-i="2"]').press('Control+A');
    await f.locator('tarnel-t[data-i="2"]').pressSequentially('Autre');
    a = await until(page, (x) => x.text.includes('<a href="https://example.com/">Autre</a>'), 'second segment');
    assert.equal(f.url(), (await tabState(page)).src);  // the link was not followed

    // Messages from another window, or with a non-integer number, change nothing.
    const before = a.text;
    await page.evaluate(() => window.postMessage({ tarnel: 'texte', i: 0, t: 'top' }, '*'));
    await f.evaluate(() => parent.postMessage({ tarnel: 'texte', i: '0', t: 'chaine' }, '*'));
    await f.evaluate(() => parent.postMessage({ tarnel: 'texte', i: 0.5, t: 'demi' }, '*'));
    await f.evaluate(() => parent.postMessage({ tarnel: 'texte', i: 0, t: 'Dernier' }, '*'));
    a = await until(page, (x) => x.text.includes('<h1>Dernier</h1>'), 'a valid message applies');
    assert.equal(a.text, before.replace('<h1>Bonjour</h1>', '<h1>Dernier</h1>'));

    // Turning the mode off shows the source unchanged.
    await tools(page).locator('.ib.crayon').click();
    assert.equal(await status(page), 'Mode Textes terminé');
    const f2 = await previewFrame(page, 'h1');
    const end = Date.now() + 10000;
    while ((await f2.evaluate(() => document.querySelectorAll('tarnel-t').length + ':' + document.querySelector('h1')?.textContent).catch(() => '')) !== '0:Dernier') {
      if (Date.now() > end) assert.fail('unmarked preview not shown');
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal((await tabState(page)).segments, 0);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('a renamed site folder: the preview is registered again and reads the site where it is now', async () => {
  const dir = await project({
    'site/index.html': '<link rel="stylesheet" href="css/a.css"><h1>Titre</h1>',
    'site/css/a.css': 'h1 { color: rgb(1, 1, 1); }',
  });
  const env = await shellOn(dir);
  const { page } = env;
  const h1Color = async () => {
    const f = await previewFrame(page);
    return f.evaluate(() => getComputedStyle(document.querySelector('h1')).color).catch(() => null);
  };
  try {
    await openTab(page, `${dir}/site/index.html`);
    await tools(page).locator('.ib.eye').click();
    const end = Date.now() + 10000;
    while ((await h1Color()) !== 'rgb(1, 1, 1)') {
      if (Date.now() > end) assert.fail('first style sheet');
      await new Promise((r) => setTimeout(r, 50));
    }
    const before = (await tabState(page)).src;
    fs.renameSync(`${dir}/site`, `${dir}/web`);
    fs.writeFileSync(`${dir}/web/css/a.css`, 'h1 { color: rgb(2, 2, 2); }');
    await page.evaluate(([from, to]) => {
      const P = window.__tarnelPage;
      P.open.treeHooks(P.workspaces.state.current).renamed(P.core.localBackend, from, to);
    }, [`${dir}/site`, `${dir}/web`]);
    while ((await h1Color()) !== 'rgb(2, 2, 2)') {
      if (Date.now() > end + 10000) assert.fail('style sheet of the renamed folder');
      await new Promise((r) => setTimeout(r, 50));
    }
    const s = await tabState(page);
    assert.equal(before.replace('/site/', '/web/'), s.src);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('a page opened and previewed at once shows in its frame, and again after hiding and showing it', async () => {
  // Each page tells its parent it has loaded; the frame is another site's.
  const page_ = (n) => `<h1>Page ${n}</h1><script>parent.postMessage({ ici: location.href }, "*")</script>`;
  const files = Object.fromEntries([1, 2, 3].map((n) => [`p${n}.html`, page_(n)]));
  const dir = await project(files);
  const env = await shellOn(dir);
  const { page } = env;
  const loaded = (what) => page.waitForFunction(() => window.__ici.length > 0, null, { polling: 50, timeout: 15000 })
    .catch(async () => assert.fail(`${what}: page not shown, frame at ${(await tabState(page)).src}`));
  const shown = async () => {
    const [href] = await page.evaluate(() => window.__ici);
    const s = await tabState(page);
    assert.deepEqual([s.previewOn, href], [true, s.src]);
    return href;
  };
  try {
    await page.evaluate(() => {
      window.__ici = [];
      window.addEventListener('message', (e) => {
        const t = window.__tarnelPage.workspaces.activeTab();
        if (e.source === t.frame.contentWindow && typeof e.data?.ici === 'string') window.__ici.push(e.data.ici);
      });
    });
    // A tab's frame is set up hidden; showing it in the same turn as the
    // tab opens must load the page, whatever the frame did when set up.
    for (const name of Object.keys(files)) {
      await page.evaluate(async (p) => {
        window.__ici = [];
        const P = window.__tarnelPage;
        const ws = P.workspaces.state.current;
        const tab = await P.open.openFile(ws, P.core.localBackend, p);
        tab.togglePreview();
      }, `${dir}/${name}`);
      await loaded(name);
      assert.match(await shown(), new RegExp(`^http://p\\d+\\.pageweb\\.localhost:\\d+/${name}$`));
    }
    // Hidden (the frame emptied) and shown again in the same turn.
    for (let round = 0; round < 3; round++) {
      await page.evaluate(() => {
        window.__ici = [];
        const t = window.__tarnelPage.workspaces.activeTab();
        t.togglePreview();
        t.togglePreview();
      });
      await loaded(`round ${round}`);
      assert.match(await shown(), /\/p3\.html$/);
    }
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('segmentation of the source into editable texts', async () => {
  const dir = await project({ 'a.txt': '' });
  const env = await shellOn(dir);
  const { page } = env;
  try {
    const cases = [
      ['<p> mot </p>', ['mot']],
      ['<title>T</title><script>var a = "<b>x</b>";</script><style>p{}</style><p>vu</p>', ['vu']],
      ['<SCRIPT>x</script>après<textarea>t</TEXTAREA>fin', ['après', 'fin']],
      ['<svg><text>s</text><g/></svg>hors<math><mi>x</mi></math>', ['hors']],
      ['<svg/>après', ['après']],
      ['<head><meta charset="utf-8"></head><body>corps</body>', ['corps']],
      ['<!-- <p>non</p> -->oui<?php echo 1 ?>deux<!DOCTYPE html>trois', ['oui', 'deux', 'trois']],
      ['<a title="a > b" href=\'x>y\'>lien</a>', ['lien']],
      ['a < b et 3<4', ['a < b et 3<4']],
      ['<p>un<br>deux</p>', ['un', 'deux']],
      ['<select><option>o</option></select><video>v</video>x', ['x']],
      ['</svg></svg>après', ['après']],
      ['<p>non fermé <!-- fin', ['non fermé']],
      ['<div>\n  \n</div>', []],
      ['<script>jamais fermé', []],
    ];
    const got = await page.evaluate((cases) => {
      const { findTextSegments } = window.__tarnelPage.pagePreview;
      return cases.map(([src]) => findTextSegments(src).map((s) => src.slice(s.from, s.to)));
    }, cases);
    assert.deepEqual(got, cases.map(([, want]) => want));

    const r = await page.evaluate(() => {
      const { findTextSegments, markTextSegments, textToHtml } = window.__tarnelPage.pagePreview;
      const src = '<html><body><p>a</p><p>b</p></BODY></html>';
      const marked = markTextSegments(src, findTextSegments(src));
      const noBody = markTextSegments('<p>x</p>', findTextSegments('<p>x</p>'));
      return {
        head: marked.slice(0, marked.indexOf('<style>')),
        tail: marked.slice(marked.lastIndexOf('</script>')),
        scriptBeforeBody: marked.indexOf('<script>') < marked.indexOf('</BODY>'),
        noBodyStart: noBody.slice(0, noBody.indexOf('<style>')),
        noBodyEndsWithScript: noBody.endsWith('</script>'),
        escaped: textToHtml('a & b <c>\u2028d'),
      };
    });
    assert.deepEqual(r, {
      head: '<html><body><p><tarnel-t data-i="0">a</tarnel-t></p><p><tarnel-t data-i="1">b</tarnel-t></p>',
      tail: '</script></BODY></html>',
      scriptBeforeBody: true,
      noBodyStart: '<p><tarnel-t data-i="0">x</tarnel-t></p>',
      noBodyEndsWithScript: true,
      escaped: 'a &amp; b &lt;c&gt;<br>d',
    });
  } finally {
    await env.close();
  }
});
