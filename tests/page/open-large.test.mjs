// Opening big files in the editor: the first lines are shown before the
// outline is worked out, while a 20 MiB source file opens (its longest tasks
// are reported; bench/open-large measures them); a long text is made into
// the editor's lines a piece at a time, the same lines as at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { project, shellOn, sel } from './editor-helpers.mjs';
import { bigSource } from './big-source.mjs';
import { describeTasks, watchMainThread } from './long-tasks.mjs';

/** Opens `file` in the page; answers the open's marks and a few facts once
 *  the outline is worked out. Times in ms from the request. */
function openFile(page, file) {
  return page.evaluate(async (file) => {
    const P = window.__tarnelPage;
    const t0 = performance.now();
    const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, file);
    await tab.painted;
    const painted = performance.now() - t0;
    const firstLine = tab.content.querySelector('.cm-line')?.textContent ?? null;
    const barWhilePending = tab.outline.bar.textContent;
    await new Promise((resolve) => tab.outline.whenFound(resolve));
    const found = performance.now() - t0;
    const mark = (n) => performance.getEntriesByName(`editor-open:${n}`, 'mark')[0]?.startTime - t0;
    const syms = tab.outline.syms;
    const last = syms[syms.length - 1];
    return {
      marks: Object.fromEntries(['reply', 'text', 'view', 'painted'].map((n) => [n, Math.round(mark(n))])),
      painted, found, firstLine, barWhilePending, symbols: syms.length, last: last && `${last.kind} ${last.name}`,
    };
  }, file);
}

test('a 20 MiB source file: first lines before the outline, then its whole outline', async (t) => {
  const blocks = 30200;
  const dir = await project({});
  const file = path.join(dir, 'ledger.js');
  fs.writeFileSync(file, bigSource(blocks));
  const size = fs.statSync(file).size;
  assert.ok(size > 19.5 * 1024 * 1024 && size < 20 * 1024 * 1024, `size ${size}`);
  const env = await shellOn(dir);
  const { page } = env;
  try {
    const { result: r, tasks } = await watchMainThread(page, () => openFile(page, file));
    t.diagnostic(`marks (ms from the request): ${JSON.stringify(r.marks)}; first paint ${Math.round(r.painted)} ms, outline ${Math.round(r.found)} ms`);
    for (const line of describeTasks(tasks)) t.diagnostic(line);
    assert.equal(r.firstLine, fs.readFileSync(file, 'utf8').slice(0, 200).split('\n')[0]);
    assert.equal(r.barWhilePending, 'Recherche des fonctions…⌄');
    // Five symbols a block: the class, its two methods, a function and an
    // arrow function held in a constant.
    assert.deepEqual([r.symbols, r.last], [5 * blocks, `function arrow${blocks - 1}`]);

    // The end is reachable: the last line comes on screen, and the bar names
    // the function under the cursor there.
    const lastLine = fs.readFileSync(file, 'utf8').trimEnd().split('\n').pop();
    await page.evaluate((n) => window.__tarnelPage.workspaces.activeTab().reveal(n, 'helper'), 10 * blocks);
    await page.waitForFunction(([q, want]) => {
      const box = document.querySelector(`${q} .cm-scroller`).getBoundingClientRect();
      return Array.from(document.querySelectorAll(`${q} .cm-line`)).some((l) => {
        const r = l.getBoundingClientRect();
        return l.textContent === want && r.height > 0 && r.top >= box.top && r.bottom <= box.bottom + 1;
      });
    }, [sel, lastLine], { timeout: 30000 });
    await page.waitForFunction(([q, want]) => document.querySelector(`${q} .sym-bar`).textContent === want,
      [sel, `ƒarrow${blocks - 1}()⌄`], { timeout: 10000 });
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('a long text made into lines a piece at a time gives the lines made at once', async () => {
  const env = await shellOn(await project({}));
  try {
    const results = await env.page.evaluate(async () => {
      const { textOf } = window.__tarnelPage.slices;
      const piece = 128 * 1024;
      const cases = {
        // "\r\n" pairs on both sides of each cut (a cut falls after a "\n").
        crlf: 'ab\r\n'.repeat(piece),
        'cut after a lone "\\r"': `${'x'.repeat(piece - 1)}\r\n\r${'y\n'.repeat(piece)}`,
        'no line end at the end': `${'z\n'.repeat(piece)}last`,
        'only "\\r" line ends': 'r\r'.repeat(piece),
        'one line longer than a piece': `${'w'.repeat(3 * piece)}\nshort\n`,
        'empty lines': '\n'.repeat(3 * piece + 5),
      };
      const out = {};
      for (const [name, s] of Object.entries(cases)) {
        const doc = await textOf(s);
        const lines = s.split(/\r\n?|\n/);
        out[name] = [doc.lines === lines.length, doc.toString() === lines.join('\n')];
      }
      return out;
    });
    for (const [name, r] of Object.entries(results)) assert.deepEqual(r, [true, true], name);
  } finally {
    await env.close();
  }
});

test('a long file shown from its first lines holds its whole text: saved whole once filled, nothing to undo', async () => {
  // Mixed line ends, non-ASCII, a byte-order mark and no final line end;
  // about 3 MiB, so the tab shows its first lines before the rest is in.
  const lines = Array.from({ length: 60000 }, (_, i) => `ligne ${i} — déjà vu 𝄞${['\r\n', '\n', '\r'][i % 3]}`);
  const text = `\ufeff${lines.join('')}fin sans retour`;
  const want = text.split(/\r\n?|\n/).join('\n');
  const dir = await project({ 'long.txt': text });
  const file = path.join(dir, 'long.txt');
  const env = await shellOn(dir);
  try {
    const r = await env.page.evaluate(async ([file, want, last]) => {
      const P = window.__tarnelPage;
      const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, file);
      // The text as far as the tab knows it: whole once the answer is in,
      // the lines shown while the rest is still coming.
      const early = {
        partShown: tab.view.state.doc.length < want.length, filling: tab.filling !== null,
        dirty: tab.dirty(), text: tab.text() === (tab.coming() ? tab.view.state.doc.toString() : want),
      };
      // Asked before the rest is in: both wait for it.
      tab.reveal(last, 'fin');
      const saved = tab.save(true);
      await tab.filled;
      const ok = await saved;
      const m = tab.view.state.selection.main;
      return {
        early, ok, readOnly: tab.view.state.readOnly, dirty: tab.dirty(), text: tab.view.state.doc.toString() === want && tab.text() === want,
        lines: tab.view.state.doc.lines, line: tab.view.state.doc.lineAt(m.head).number, selected: tab.view.state.sliceDoc(m.from, m.to),
      };
    }, [file, want, lines.length + 1]);
    assert.deepEqual(r.early, { partShown: true, filling: true, dirty: false, text: true });
    assert.deepEqual(r, { early: r.early, ok: true, readOnly: false, dirty: false, text: true,
                          lines: lines.length + 1, line: lines.length + 1, selected: 'fin' });
    assert.ok(fs.readFileSync(file, 'utf8') === want, 'saved whole, LF line ends');
    // Filling the tab was not an edit: undo leaves the text as it is.
    await env.page.keyboard.press('Control+z');
    assert.deepEqual(await env.page.evaluate(() => {
      const tab = window.__tarnelPage.workspaces.activeTab();
      return [tab.view.state.doc.length, tab.dirty()];
    }), [want.length, false]);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

// A server on 127.0.0.1 that answers any request with the bytes of `file`
// under their whole size, but sends only the first `first` bytes until it
// reads a line on its input; then the rest, with a byte that is not UTF-8
// near the end when asked to ("broken").
const HALTING_SERVER = `
import socket, sys
data = bytearray(open(sys.argv[1], 'rb').read())
first = int(sys.argv[2])
if sys.argv[3] == 'broken':
    data[-10] = 0xff
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(1)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
req = b''
while b'\\r\\n\\r\\n' not in req:
    chunk = conn.recv(65536)
    if not chunk:
        sys.exit(0)
    req += chunk
conn.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Type: application/octet-stream\\r\\nContent-Length: %d\\r\\nConnection: close\\r\\n\\r\\n' % len(data))
conn.sendall(data[:first])
sys.stdin.readline()
conn.sendall(data[first:])
conn.close()
`;

/** The page on a folder holding a text of about 1.5 MiB, its fetch of the
 *  text sent to the server above (`mode`: "whole", or "broken" for a byte
 *  that is not UTF-8 near the end): the tab shows its first lines while the
 *  rest is held back. `fn` gets { env, page, text, file, release }, where
 *  release() lets the server send the rest. */
async function withHeldText(mode, fn) {
  const text = Array.from({ length: 60000 }, (_, i) => `ligne ${i} — déjà vu\n`).join('');
  const dir = await project({ 'long.txt': text });
  const file = path.join(dir, 'long.txt');
  const server = spawn('/usr/bin/python3', ['-c', HALTING_SERVER, file, String(256 * 1024), mode], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => server.once('exit', resolve));
  const env = await shellOn(dir);
  try {
    const port = await new Promise((resolve, reject) => {
      server.once('exit', (code) => reject(new Error(`server ended: ${code}`)));
      readline.createInterface({ input: server.stdout }).once('line', resolve);
    });
    // The page's fetch of the text goes to that server.
    await env.page.route('**/__texts/*', (route) => route.continue({ url: `http://127.0.0.1:${port}/` }));
    await fn({ env, page: env.page, text, file, release: () => server.stdin.end('\n') });
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
    if (server.exitCode === null && server.signalCode === null) server.kill();
    await ended;
  }
}

test('a long file whose text stops coming whole after its first lines leaves no tab and saves nothing', () => withHeldText('broken', async ({ env, text, file, release }) => {
  const shown = await env.page.evaluate(async (file) => {
    window.__tarnelCommandLog = [];
    const P = window.__tarnelPage;
    const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, file);
    // A save asked now waits for the rest.
    window.__saved = tab.save(true);
    return { placed: P.workspaces.state.current.layout.tabs.includes(tab), partShown: tab.view.state.doc.length < 256 * 1024,
             coming: tab.coming() };
  }, file);
  assert.deepEqual(shown, { placed: true, partShown: true, coming: true });
  release();
  const r = await env.page.evaluate(async (file) => {
    const P = window.__tarnelPage;
    const saved = await window.__saved;
    return {
      saved, tabs: P.workspaces.state.current.layout.tabs.filter((x) => x.path === file).length,
      status: document.getElementById('st-msg').textContent,
      writes: window.__tarnelCommandLog.filter(([name]) => name === 'write_file').length,
    };
  }, file);
  assert.deepEqual(r, { saved: false, tabs: 0, status: 'Ouverture impossible : Réponse illisible : texte UTF-8 invalide', writes: 0 });
  assert.ok(fs.readFileSync(file, 'utf8') === text, 'the file is as it was');
}));

test('keys typed while a long file\'s text is still coming are kept where they were typed', () => withHeldText('whole', async ({ page, text, file, release }) => {
  const shown = await page.evaluate(async (file) => {
    const P = window.__tarnelPage;
    const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, file);
    return { coming: tab.coming(), focused: tab.view.hasFocus, length: tab.view.state.doc.length };
  }, file);
  assert.equal(shown.coming, true);
  assert.equal(shown.focused, true);
  assert.ok(shown.length > 0 && shown.length < text.length);
  // At the start of the file, then at the end of the lines shown (the
  // start of a line not shown yet).
  await page.keyboard.press('Control+Home');
  await page.keyboard.type('avant ');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('ici');
  const state = () => page.evaluate(() => {
    const tab = window.__tarnelPage.workspaces.activeTab();
    return { coming: tab.coming(), dirty: tab.dirty(), doc: tab.view.state.doc.toString() };
  });
  const typed = await state();
  assert.deepEqual([typed.coming, typed.dirty, typed.doc === `avant ${text.slice(0, shown.length)}ici`], [true, true, true]);
  release();
  await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().filled);
  const want = `avant ${text.slice(0, shown.length)}ici${text.slice(shown.length)}`;
  assert.ok((await state()).doc === want, 'the typed keys where they were typed, the rest after them');
  assert.equal((await state()).dirty, true);
  // The file's text came in as no edit: undoing the keys gives it back,
  // unmodified.
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  const undone = await state();
  assert.deepEqual([undone.doc === text, undone.dirty], [true, false]);
  await page.keyboard.press('Control+y');
  await page.keyboard.press('Control+y');
  const redone = await state();
  assert.deepEqual([redone.doc === want, redone.dirty], [true, true]);
  assert.equal(await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().save()), true);
  const written = fs.readFileSync(file, 'utf8');
  assert.ok(written === want, `saved with the keys typed: ${written.length} characters against ${want.length}, from ${JSON.stringify(written.slice(0, 40))}`);
}));
