// A local terminal in the real window: keys typed on the X server reach the
// shell in its pty and the answer comes back into the page; the clipboard
// keys of terminals paste and copy; keys typed into an editor beside a
// flooded terminal go first.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Program, artifactsDir, openLocalTerminal, screenPoint, waitFor, xdo } from './harness.mjs';
import { PARSED_PER_TASK, slicesWhileKeys } from '../page/terminal-support.mjs';

let prog = null;
after(async () => {
  if (prog) await prog.kill();
});

test('echo ok typed into a local terminal comes back', async () => {
  prog = new Program();
  await prog.ready;
  await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'));
  await openLocalTerminal(prog);
  // A click into the terminal gives it the keyboard.
  const [x, y] = await screenPoint(prog, 'window.__term.content');
  xdo('mousemove', x, y);
  xdo('click', 1);
  await waitFor(() => prog.eval('return window.__term.hasFocus()'));
  xdo('type', '--delay', 20, 'echo o""k');
  xdo('key', 'Return');
  const lines = await waitFor(async () => {
    const text = await prog.eval('return window.__term.text()');
    return text.split('\n').includes('ok') ? text : null;
  }, 15000);
  assert.ok(lines.includes('echo o""k'));
  await prog.screenshot(path.join(artifactsDir, 'terminal-echo-ok.png'));
});

// A text of a little more than 1 MiB, without line ends, with two- and
// three-byte characters; made the same way here and in the page.
const MAKE_TEXT = `(() => {
  const parts = [];
  let size = 0;
  const enc = new TextEncoder();
  for (let i = 0; size < 1048576; i++) {
    const p = 'ligne ' + i.toString(36) + ' é € x'.repeat(3) + ' ';
    parts.push(p);
    size += enc.encode(p).length;
  }
  return parts.join('');
})()`;

// Puts a text on the clipboard the way a copy in the page does.
const setClipboard = (expr) => prog.eval(`
  const ta = document.createElement('textarea');
  ta.wrap = 'off';
  ta.value = ${expr};
  document.body.append(ta);
  ta.select();
  const ok = document.execCommand('copy');
  ta.remove();
  window.__term.takeFocus();
  return ok;
`);

// What the clipboard holds, pasted into a field of the page.
const clipboard = () => prog.eval(`
  const ta = document.createElement('textarea');
  document.body.append(ta);
  ta.focus();
  document.execCommand('paste');
  const v = ta.value;
  ta.remove();
  window.__term.takeFocus();
  return v;
`);

test('Ctrl+Shift+V and Shift+Insert paste 1 MiB byte for byte; Ctrl+Shift+C copies the selection', async () => {
  assert.ok(prog, 'the terminal of the first test');
  // eslint-disable-next-line no-eval
  const text = Buffer.from((0, eval)(MAKE_TEXT));
  for (const [name, keys] of [['ctrl-shift-v', 'ctrl+shift+v'], ['shift-insert', 'shift+Insert']]) {
    const out = path.join(prog.home, `${name}.out`);
    // The shell reads exactly the pasted bytes, unchanged, into a file.
    await prog.eval(`window.__term.send(${JSON.stringify(
      `stty raw -echo; head -c ${text.length} > '${out}'; stty sane; echo FI""N-${name}\r`)}); return true;`);
    await waitFor(() => prog.eval(`
      return window.__TARNEL__.invoke('pty_busy', { id: window.__term.termId }).then((n) => n === 'head');`), 15000);
    assert.equal(await setClipboard(MAKE_TEXT), true);
    xdo('key', keys);
    await waitFor(() => prog.eval(`return window.__term.text().split('\\n').some((l) => l.trim() === 'FIN-${name}')`), 60000);
    const got = fs.readFileSync(out);
    assert.equal(got.length, text.length, name);
    assert.ok(got.equals(text), `${name}: the file differs from the clipboard`);
  }

  // Ctrl+Shift+C copies what is selected in the terminal, and sends nothing.
  await prog.eval(`window.__term.send('clear; echo CO""PIE-$((6*7))\\r'); return true;`);
  const row = await waitFor(() => prog.eval(`
    const lines = window.__term.text().split('\\n');
    const at = lines.findIndex((l) => l.trim() === 'COPIE-42');
    return at >= 0 ? { at } : null;`), 15000);
  assert.equal(await setClipboard("'avant'"), true);
  assert.equal(await clipboard(), 'avant');
  await prog.eval(`window.__term.term.selectLines(${row.at}, ${row.at}); return true;`);
  const selection = await prog.eval('return window.__term.term.getSelection()');
  assert.match(selection, /COPIE-42/);
  xdo('key', 'ctrl+shift+c');
  await waitFor(async () => (await clipboard()) === selection, 10000);
  assert.equal(await prog.eval('return window.__term.term.getSelection()'), selection);
  await prog.screenshot(path.join(artifactsDir, 'terminal-paste.png'));
});

test('a paste of 2 MB with echo on reaches the program whole while its echo floods the terminal', async () => {
  assert.ok(prog, 'the terminal of the first test');
  // Lines, as a terminal takes them with echo on (a line holds at most 4095
  // characters); the paste sends their ends as CR, which the terminal turns
  // back into LF for the program.
  const MAKE_LINES = `(() => {
    const parts = [];
    for (let i = 0, size = 0; size < 2097152; i++) {
      const p = 'ligne ' + i + ' é € ' + 'x'.repeat(i % 97) + '\\n';
      parts.push(p);
      size += new TextEncoder().encode(p).length;
    }
    return parts.join('');
  })()`;
  // eslint-disable-next-line no-eval
  const text = Buffer.from((0, eval)(MAKE_LINES));
  const out = path.join(prog.home, 'echoed.out');
  await prog.eval(`window.__term.send(${JSON.stringify(`clear; stty sane; head -c ${text.length} > '${out}'; echo FI""N-echo\r`)}); return true;`);
  await waitFor(() => prog.eval(`
    return window.__TARNEL__.invoke('pty_busy', { id: window.__term.termId }).then((n) => n === 'head');`), 15000);
  assert.equal(await setClipboard(MAKE_LINES), true);
  xdo('key', 'ctrl+shift+v');
  // The mark may come in the middle of an echoed line: while the terminal's
  // output waits (the page behind), the kernel keeps the echo of the last
  // input in a buffer of its own, which the program's output can pass.
  await waitFor(() => prog.eval(`return window.__term.text().includes('FIN-echo')`), 120000);
  const got = fs.readFileSync(out);
  assert.equal(got.length, text.length);
  assert.ok(got.equals(text), 'the file differs from the clipboard');
  // The echo shows the pasted lines up to the last, close to the mark.
  await waitFor(() => prog.eval('return window.__term.pending === 0'), 60000);
  const lines = (await prog.eval('return window.__term.text()')).split('\n');
  const end = lines.findIndex((l) => l.includes('FIN-echo'));
  const last = text.toString().trimEnd().split('\n').at(-1);
  const at = lines.lastIndexOf(last);
  assert.ok(at >= 0 && Math.abs(at - end) <= 100, JSON.stringify(lines.slice(Math.max(0, end - 5), end + 1)));
});

test('keys typed into an editor beside a flooded terminal go before its waiting output, which is parsed in bounded slices, never in the frame of a key', async () => {
  assert.ok(prog, 'the window of the first test');
  const file = path.join(prog.home, 'home', 'beside.txt');
  fs.writeFileSync(file, 'à côté\n');
  // The editor in one half of the window, a second terminal in the other.
  await prog.eval(`
    const P = window.__tarnelPage;
    window.__ed = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});
    const layout = P.workspaces.state.current.layout;
    layout.split(layout.active, 'row');
    window.__flood = P.terminal.localTerminal(null);
    layout.add(window.__flood);
    return true;`);
  await waitFor(() => prog.eval('return window.__flood.termId !== null'), 15000);
  // Each "m" typed notes how much output waited for the emulator; its
  // parsing is summed per task of the page.
  await prog.eval(`
    const tab = window.__flood;
    const W = (window.__beside = { keys: [], tasks: [], draws: [] });
    addEventListener('keydown', (e) => {
      if (e.key !== 'm') return;
      const key = [performance.now(), tab.pending, null];
      W.keys.push(key);
      requestAnimationFrame(() => { key[2] = performance.now(); });
    }, true);
    (${PARSED_PER_TASK})(tab, W.tasks);
    const renderer = tab.term._core._renderService._renderer.value;
    const draw = renderer.renderRows.bind(renderer);
    renderer.renderRows = (start, end) => { W.draws.push(performance.now()); return draw(start, end); };
    // What the terminal animates meanwhile: the window paints in software,
    // and each frame of an animation (its scroll bar's fade) repaints the
    // whole window.
    W.animated = new Set();
    W.watch = setInterval(() => {
      for (const a of document.getAnimations()) {
        const target = a.effect?.target;
        if (target && tab.content.contains(target)) W.animated.add(a.constructor.name + ' ' + target.className);
      }
    }, 20);
    return true;`);
  const [ex, ey] = await screenPoint(prog, 'window.__ed.view.contentDOM');
  xdo('mousemove', ex, ey);
  xdo('click', 1);
  await waitFor(() => prog.eval('return window.__ed.view.hasFocus'));
  // Coloured lines that move the cursor (the core holds them for the page,
  // none skipped), 6 MB of them.
  await prog.eval(`window.__flood.send(${JSON.stringify(
    "yes \"$(printf '\\033[31mflot\\033[0m\\033[2A\\033[2B')\" | head -n 300000; echo FI\"\"N\r",
  )}); return true;`);
  await waitFor(() => prog.eval('return window.__beside.tasks.reduce((n, [, b]) => n + b, 0) > 1 << 20'), 30000);
  xdo('type', '--delay', 30, 'm'.repeat(30));
  await waitFor(() => prog.eval('return window.__ed.view.state.doc.toString().includes("m".repeat(30))'), 30000);
  // Once the keys stop, the terminal shows the flood to its end.
  await waitFor(() => prog.eval('return window.__flood.text().split("\\n").includes("FIN")'), 120000);
  const { keys, tasks, draws } = await prog.eval('return window.__beside;');
  const slices = slicesWhileKeys(tasks, keys.map(([t]) => t));
  assert.equal(keys.length, 30);
  // The first key finds the page parsing at full pace, and it may have
  // caught up with what the core let through; from it on the page parses in
  // slices, and each later key finds output waiting.
  for (const [, waiting] of keys.slice(1)) assert.ok(waiting > 0, `a key came once the output was parsed: ${JSON.stringify(keys)}`);
  // Keys that come less than 100 ms apart hold the flood; it goes on in
  // short slices for a second after the last.
  assert.ok(slices.length > 0, 'nothing was parsed in the second after the keys');
  const most = Math.max(...slices);
  assert.ok(most <= 32768 + 4096, `a slice parsed ${most} bytes while keys went to the editor (${slices.join(' ')})`);
  // Nothing of the flood is parsed or drawn between a key and the frame
  // that shows it (unless that frame takes over 100 ms to come).
  for (const [k, , f] of keys) {
    if (f === null || f - k > 100) continue;
    const parsed = tasks.filter(([t, b]) => b > 0 && t > k && t < f).map(([t]) => t);
    const drawn = draws.filter((t) => t > k && t < f);
    assert.deepEqual([parsed, drawn], [[], []], `output parsed or drawn between a key at ${k.toFixed(1)} and its frame at ${f.toFixed(1)}`);
  }
  // Its scroll bar showed and hid with no fade; only a cursor blinks.
  const animated = await prog.eval('clearInterval(window.__beside.watch); return [...window.__beside.animated];');
  assert.deepEqual(animated.filter((a) => !/cursor/.test(a)), []);
});
