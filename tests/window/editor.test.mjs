// The editor in the real window: a file opened from the local tree, typed
// into with real key presses and saved with the menu's keyboard shortcut.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, artifactsDir, openInEditor, openLocalTerminal, waitFor, xdo } from './harness.mjs';
import { WATCH_PLACES, assertPlacesWaitForPause } from '../page/status-place.mjs';

test('opens a file from the tree, types, saves with Ctrl+S; the file on disk has the text', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  const file = path.join(p.home, 'home', 'notes.txt');
  fs.writeFileSync(file, 'première ligne\n');
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'));

  // The row of the file in the local tree, in page coordinates.
  const spot = await waitFor(() => p.eval(`
    const row = [...document.querySelectorAll('#tree-host .tree:not(.hidden) .row')]
      .find((r) => r.dataset.path && r.dataset.path.endsWith('/notes.txt'));
    if (!row) return null;
    const b = row.getBoundingClientRect();
    return { x: Math.round(b.x + 40), y: Math.round(b.y + b.height / 2), chrome: outerHeight - innerHeight };
  `));
  const geo = xdo('search', '--onlyvisible', '--name', '^Tarnel$', 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  xdo('mousemove', wx + spot.x, wy + spot.chrome + spot.y);
  xdo('click', '--repeat', 2, '--delay', 80, 1);
  await waitFor(() => p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    return !!t && t.kind === 'editor' && t.view.hasFocus;
  `));

  // Let the double click's second release settle; keys go to the window under the pointer.
  await new Promise((r) => setTimeout(r, 300));
  await p.eval(WATCH_PLACES);
  xdo('mousemove', wx + 700, wy + spot.chrome + 300);
  xdo('key', '--clearmodifiers', 'ctrl+End');
  // ASCII only: xdotool types other characters by remapping a key code for a
  // moment, which a busy X client can read back late as another character.
  xdo('type', '--delay', 30, 'second line');
  // The keys reach the page a moment later than xdotool returns.
  await waitFor(() => p.eval('return window.__tarnelPage.workspaces.activeTab().view.state.doc.toString()')
    .then((t) => t === 'première ligne\nsecond line'), 20000);
  // Keys in a row (less than 250 ms apart) leave the place as it stands: it
  // is written with the first key of a row or once they pause, and then
  // says where the cursor is.
  await waitFor(() => p.eval(`
    return document.getElementById('st-pos').textContent === window.__tarnelPage.workspaces.activeTab().status().pos;
  `), 5000);
  const { writes, keys } = await p.eval('return window.__places');
  assert.ok(keys.length >= 11, `${keys.length} keys`);
  assertPlacesWaitForPause({ writes, keys });
  xdo('key', '--clearmodifiers', 'ctrl+s');
  await waitFor(() => fs.readFileSync(file, 'utf8') === 'première ligne\nsecond line', 20000);
  // The tab is marked saved when the save's answer reaches the page, a moment
  // after the text is on disk.
  const state = await waitFor(() => p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    if (t.dirty()) return null;
    return { dirty: t.dirty(), mark: t.header.classList.contains('dirty'), status: document.getElementById('st-msg').textContent };
  `), 20000);
  assert.equal(state.dirty, false);
  assert.equal(state.mark, false);
  assert.ok(state.status.endsWith('notes.txt'), state.status);
  await p.screenshot(path.join(artifactsDir, 'window-editor-saved.png'));
});

test('a save whose text changed while it ran leaves the tab unsaved and does not say saved', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  const file = path.join(p.home, 'home', 'pendant.txt');
  fs.writeFileSync(file, 'début\n');
  await openInEditor(p, file);
  const r = await p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    const status = document.getElementById('st-msg');
    status.textContent = '';
    t.view.dispatch({ changes: { from: t.view.state.doc.length, insert: 'avant\\n' } });
    // Typed while the write is on its way.
    const send = EventTarget.prototype.dispatchEvent;
    EventTarget.prototype.dispatchEvent = function (e) {
      const sent = send.call(this, e);
      if (e.type === 'tarnel-request' && JSON.parse(e.detail).name === 'write_file') {
        EventTarget.prototype.dispatchEvent = send;
        t.view.dispatch({ changes: { from: t.view.state.doc.length, insert: 'pendant\\n' } });
      }
      return sent;
    };
    const first = await t.save();
    const out = { first, dirty: t.dirty(), mark: t.header.classList.contains('dirty'), status: status.textContent };
    out.second = await t.save();
    out.after = { dirty: t.dirty(), mark: t.header.classList.contains('dirty'), status: status.textContent };
    return out;`);
  assert.deepEqual(r, {
    first: false, dirty: true, mark: true, status: '',
    second: true, after: { dirty: false, mark: false, status: r.after.status },
  });
  assert.match(r.after.status, / · pendant\.txt$/);
  assert.equal(fs.readFileSync(file, 'utf8'), 'début\navant\npendant\n');
});

test('Escape on the "not saved" bar of Ctrl+W cancels the close', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  const file = path.join(p.home, 'home', 'garde.txt');
  fs.writeFileSync(file, 'gardé\n');
  await openInEditor(p, file);
  xdo('key', '--clearmodifiers', 'ctrl+End');
  xdo('type', '--delay', 30, 'unsaved');
  await waitFor(() => p.eval('return window.__tarnelPage.workspaces.activeTab().dirty()'), 20000);
  const bar = `const t = window.__tarnelPage.workspaces.activeTab();
    return { open: !t.banner.classList.contains('hidden'), text: t.banner.textContent };`;
  xdo('key', '--clearmodifiers', 'ctrl+w');
  await waitFor(async () => (await p.eval(bar)).open, 20000);
  assert.match((await p.eval(bar)).text, /garde\.txt/);
  xdo('key', 'Escape');
  await waitFor(async () => !(await p.eval(bar)).open, 20000);
  const after = await p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    return { path: t.path, dirty: t.dirty(), text: t.view.state.doc.toString() };`);
  assert.deepEqual(after, { path: file, dirty: true, text: 'gardé\nunsaved' });
  assert.equal(fs.readFileSync(file, 'utf8'), 'gardé\n');
});

test("a long file's editor has a plain scroll bar, which takes room; a terminal's own scroll bar alone shows", async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  const file = path.join(p.home, 'home', 'long.txt');
  fs.writeFileSync(file, Array.from({ length: 3000 }, (_, i) => `line ${i}`).join('\n'));
  await openInEditor(p, file);
  // An overlay scroll bar takes no room. In a page painted in software, an
  // overlay scroll bar kept the web process repainting the whole scroller at
  // every frame (some 40% of its main thread with nothing else happening).
  const room = await p.eval(`
    const s = window.__tarnelPage.workspaces.activeTab().view.scrollDOM;
    return s.offsetWidth - s.clientWidth;`);
  assert.ok(room > 0, `the scroll bar takes ${room} pixels`);
  // The emulator draws its own scroll bar over its text: its viewport's
  // plain one would take the room of its last columns.
  await openLocalTerminal(p);
  await p.eval('window.__term.send("seq 1 300\\r"); return true;');
  await waitFor(() => p.eval('return window.__term.text().includes("300")'));
  const viewport = await p.eval(`
    const v = window.__term.content.querySelector('.xterm-viewport');
    return v.offsetWidth - v.clientWidth;`);
  assert.equal(viewport, 0, `the terminal's viewport gives ${viewport} pixels to a scroll bar of its own`);
});

// A program with "alpha", an empty line and "omega" in an editor, the caret
// on the empty line.
async function onEmptyLine(t, name) {
  const p = new Program();
  t.after(() => p.kill());
  const file = path.join(p.home, 'home', name);
  fs.writeFileSync(file, 'alpha\n\nomega\n');
  await openInEditor(p, file);
  await p.eval(`
    const view = window.__tarnelPage.workspaces.activeTab().view;
    view.dispatch({ selection: { anchor: view.state.doc.line(2).from } });
    view.focus();
    return true;`);
  return p;
}

test('keys that make the editor draw the caret\'s line anew land where they are typed, the caret staying in its line', async (t) => {
  const p = await onEmptyLine(t, 'lines.txt');
  // The caret on the empty line: its first character, and the first of each
  // new line after Return, replace the node that holds the caret.
  // WebKit repaints the whole window when the node that holds the caret
  // leaves an editable element: the editor's redraws of the caret's line
  // must not take it out with the caret in it. The editor takes nodes out
  // (or moves them, which takes them out first) with these two calls,
  // watched here as each runs, with where the caret is then.
  await p.eval(`
    const view = window.__tarnelPage.workspaces.activeTab().view;
    const R = window.__removals = { all: 0, withCaret: 0 };
    const watch = (node) => {
      if (!node?.parentNode || !view.contentDOM.contains(node)) return;
      R.all += 1;
      const at = getSelection().focusNode;
      if (at && node.contains(at)) R.withCaret += 1;
    };
    const { removeChild, insertBefore } = Node.prototype;
    Node.prototype.removeChild = function (child) { watch(child); return removeChild.call(this, child); };
    Node.prototype.insertBefore = function (node, ref) { watch(node); return insertBefore.call(this, node, ref); };
    return true;`);
  const caret = `
    const view = window.__tarnelPage.workspaces.activeTab().view;
    const sel = getSelection();
    let el = sel.focusNode && (sel.focusNode.nodeType === 1 ? sel.focusNode : sel.focusNode.parentNode);
    while (el && el.parentNode !== view.contentDOM) el = el.parentNode;
    const line = view.state.doc.lineAt(view.state.selection.main.head);
    return { text: view.state.doc.toString(), domLine: el ? el.textContent : null, line: line.text, collapsed: sel.isCollapsed };`;
  const steps = [
    [['type', '--delay', 30, 'x'], 'alpha\nx\nomega\n'],
    [['type', '--delay', 30, 'yz'], 'alpha\nxyz\nomega\n'],
    [['key', 'Return'], 'alpha\nxyz\n\nomega\n'],
    [['type', '--delay', 30, 'k'], 'alpha\nxyz\nk\nomega\n'],
    [['key', 'BackSpace'], 'alpha\nxyz\n\nomega\n'],
    [['type', '--delay', 30, 'mn'], 'alpha\nxyz\nmn\nomega\n'],
  ];
  for (const [keys, text] of steps) {
    xdo(...keys);
    const at = await waitFor(() => p.eval(caret).then((c) => (c.text === text ? c : null)), 20000)
      .catch(async () => assert.fail(`after ${keys.join(' ')}: ${JSON.stringify(await p.eval(caret))}`));
    // The DOM caret is in the line that holds the editor's selection: the
    // next key goes there.
    assert.equal(at.domLine, at.line, `after ${keys.join(' ')}`);
    assert.ok(at.collapsed);
  }
  const removals = await p.eval('return window.__removals');
  assert.ok(removals.all > 0, 'the editor drew no line anew');
  assert.equal(removals.withCaret, 0, `nodes taken out with the caret in them: ${JSON.stringify(removals)}`);
});

test('keys typed faster than the page takes them all land; the caret is drawn after the last of them', async (t) => {
  const p = await onEmptyLine(t, 'burst.txt');
  // Measures of the editor that put themselves off to the next frame (they
  // leave a frame asked for behind them; one that ran leaves none).
  await p.eval(`
    const view = window.__tarnelPage.workspaces.activeTab().view;
    const proto = Object.getPrototypeOf(view);
    const measure = proto.measure;
    window.__measures = { ran: 0, putOff: 0 };
    proto.measure = function (...args) {
      const r = measure.apply(this, args);
      if (args.length === 0) window.__measures[this.measureScheduled > 0 ? 'putOff' : 'ran'] += 1;
      return r;
    };
    return true;`);
  // Sent at once: the window holds each next key until the page took the last.
  const typed = 'the quick brown fox jumps over the lazy dog';
  xdo('type', '--delay', 0, typed);
  const want = `alpha\n${typed}\nomega\n`;
  const state = `
    const view = window.__tarnelPage.workspaces.activeTab().view;
    const cursor = view.dom.querySelector('.cm-cursor')?.getBoundingClientRect();
    const range = getSelection().rangeCount ? getSelection().getRangeAt(0).getBoundingClientRect() : null;
    return { text: view.state.doc.toString(), head: view.state.selection.main.head,
      drawn: cursor && range ? Math.round(cursor.left - range.left) : null, measures: window.__measures };`;
  const end = await waitFor(() => p.eval(state).then((s) => (s.text === want && s.drawn !== null && Math.abs(s.drawn) <= 2 ? s : null)), 20000)
    .catch(async () => assert.fail(`after the keys: ${JSON.stringify(await p.eval(state))}`));
  assert.equal(end.head, 'alpha\n'.length + typed.length);
  assert.ok(end.measures.ran > 0, JSON.stringify(end.measures));
  // The keys waited for the page, and the editor's measure for them.
  assert.ok(end.measures.putOff > 0, `no measure put off while the keys waited: ${JSON.stringify(end.measures)}`);
});
