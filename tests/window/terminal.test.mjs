// A local terminal in the real window: keys typed on the X server reach the
// shell in its pty and the answer comes back into the page.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { Program, artifactsDir, waitFor } from './harness.mjs';

const xdo = (...args) => execFileSync('xdotool', args.map(String)).toString();

let prog = null;
after(async () => {
  if (prog) await prog.kill();
});

test('echo ok typed into a local terminal comes back', async () => {
  prog = new Program();
  await prog.ready;
  await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'));
  await prog.eval(`
    const { open, workspaces } = window.__tarnelPage;
    window.__term = await open.runAction('local', workspaces.state.current.layout.active);
    return true;
  `);
  await waitFor(() => prog.eval('return window.__term.termId !== null'), 15000);
  // A click into the terminal gives it the keyboard.
  const spot = await prog.eval(`
    const r = window.__term.content.getBoundingClientRect();
    return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2), chrome: outerHeight - innerHeight };
  `);
  const geo = xdo('search', '--onlyvisible', '--name', '^Tarnel$', 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  xdo('mousemove', wx + spot.x, wy + spot.chrome + spot.y);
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
