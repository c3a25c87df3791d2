// A flood in a terminal while the window is unmapped (minimized, or on
// another desktop): the page is hidden, and the emulator parses the whole
// output meanwhile, in order, instead of waiting for the window to show
// again. Once shown, the screen is drawn with the end of it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Program, waitFor, xdo } from './harness.mjs';

let prog = null;
after(async () => {
  if (prog) await prog.kill();
});

// Lines of output: some 6.9 MB.
const LAST = 1000000;

test('a flood in a terminal of a hidden window is parsed to its end while hidden', async () => {
  prog = new Program();
  await prog.ready;
  await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'), 60000);
  await prog.eval(`
    const { open, workspaces } = window.__tarnelPage;
    window.__term = await open.runAction('local', workspaces.state.current.layout.active);
    return true;`);
  await waitFor(() => prog.eval('return window.__term.termId !== null'), 15000);
  // The shell is ready once it has answered a first line.
  await prog.eval(`window.__term.send('echo RE""ADY\\r'); return true;`);
  await waitFor(() => prog.eval(`return window.__term.text().split('\\n').includes('READY')`), 15000);

  const win = xdo('search', '--onlyvisible', '--name', '^Tarnel$').trim().split('\n')[0];
  xdo('windowunmap', '--sync', win);
  await waitFor(() => prog.eval('return document.visibilityState === "hidden"'), 15000);

  // What of the terminal's output reaches the page.
  await prog.eval(`
    window.__arrived = 0;
    window.__tarnelPage.core.listen('pty-data', ({ payload }) => {
      if (payload?.id !== window.__term.termId) return;
      const b64 = String(payload.data);
      window.__arrived += (b64.length / 4) * 3 - (b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0);
    });
    return true;`);
  await prog.eval(`window.__term.send('clear; seq 1 ${LAST}; echo EN""D\\r'); return true;`);
  // Hidden all along: the page's timers run once a second at most, and it
  // draws no frame. The time limit only guards against a hang; before, such
  // a flood went on for many minutes.
  const lines = await waitFor(async () => {
    const r = await prog.eval(`return { hidden: document.hidden, text: window.__term.text() }`);
    assert.equal(r.hidden, true, 'the page stays hidden');
    const all = r.text.split('\n');
    return all.at(-2) === 'END' ? all : null;
  }, 90000);
  // The scroll-back's lines end the output, in order, none missing.
  const numbers = lines.slice(0, -2).filter((l) => /^\d+$/.test(l)).map(Number);
  assert.ok(numbers.length > 1000, `${numbers.length} numbered lines`);
  const first = numbers[0];
  assert.deepEqual(numbers, Array.from({ length: numbers.length }, (_, i) => first + i));
  assert.equal(numbers.at(-1), LAST);
  // The lines that scrolled out of the scroll-back unseen did not all have
  // to reach the page: the core held only those the emulator keeps.
  let total = 0;
  for (let i = 1; i <= LAST; i++) total += String(i).length + 2;
  const arrived = await prog.eval('return window.__arrived');
  console.log(`# ${arrived} of ${total} bytes of output reached the page`);
  assert.ok(arrived < total, `${arrived} of ${total} bytes reached the page`);

  // Shown again: the screen is drawn with the end of the output.
  xdo('windowmap', '--sync', win);
  await waitFor(() => prog.eval('return document.visibilityState === "visible"'), 15000);
  await waitFor(() => prog.eval(`
    const rows = window.__term.content.querySelector('.xterm-rows');
    return !!rows && rows.textContent.includes('END') && rows.textContent.includes('${LAST}');`), 15000);
});
