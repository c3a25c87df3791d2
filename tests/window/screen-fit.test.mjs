// The window on screens of different sizes (an X server of its own each, no
// window manager): its first size fits the screen, the status bar is on
// screen, the page itself never scrolls, and in a split each group shows its
// active tab whole.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { test } from 'node:test';
import { Program, waitFor } from './harness.mjs';

// An X server with one screen of `width` x `height`, on a display number it
// picks itself.
async function startXvfb(width, height) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
                     { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => { log += d; });
  const display = await new Promise((resolve, reject) => {
    proc.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${log}`)));
    readline.createInterface({ input: proc.stdio[3] }).once('line', (l) => resolve(`:${l.trim()}`));
  });
  return {
    display,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        await new Promise((r) => proc.once('exit', r));
      }
    },
  };
}

// The page's layout as the tests read it: where the view lies on the
// screen, the status bar's box in the page, the page's own scroll.
async function layout(p) {
  const view = await p.request({ viewOnScreen: true, window: 'main' });
  const page = await p.eval(`
    const s = document.getElementById('status').getBoundingClientRect();
    const root = document.scrollingElement;
    root.scrollTop = 6;
    document.body.scrollTop = 6;
    return { status: [s.top, s.bottom], inner: [innerWidth, innerHeight],
             scroll: [root.scrollTop, document.body.scrollTop, scrollY] };`);
  return { view, ...page };
}

const screens = [
  { width: 800, height: 500 },
  { width: 1280, height: 800 },
];

for (const screen of screens) {
  test(`on a ${screen.width}x${screen.height} screen the window fits and shows its status bar`, { timeout: 120000 }, async (t) => {
    const x = await startXvfb(screen.width, screen.height);
    t.after(() => x.stop());
    const p = new Program({ env: { DISPLAY: x.display } });
    t.after(() => p.kill());
    await p.ready;
    await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 30000);
    const l = await layout(p);
    const [vx, vy, vw, vh] = l.view;
    assert.ok(vx >= 0 && vy >= 0 && vx + vw <= screen.width && vy + vh <= screen.height, JSON.stringify(l));
    // The status bar lies wholly inside the view, and so on the screen.
    assert.ok(l.status[0] >= 0 && l.status[1] <= vh && l.status[1] - l.status[0] >= 20, JSON.stringify(l));
    assert.deepEqual(l.scroll, [0, 0, 0]);
  });
}

test('in a split on a small screen, each group shows its active tab whole', { timeout: 120000 }, async (t) => {
  const x = await startXvfb(800, 500);
  t.after(() => x.stop());
  const p = new Program({ env: { DISPLAY: x.display } });
  t.after(() => p.kill());
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 30000);
  // Many terminals in the first group, the last one active, then a split.
  await p.eval(`
    const { open, workspaces } = window.__tarnelPage;
    const layout = workspaces.state.current.layout;
    for (let i = 0; i < 7; i++) await open.runAction('local', layout.active);
    await window.__tarnelPage.menu.onMenuItem('vue-diviser');
    return true;`);
  const seen = () => p.eval(`
    const groups = [...document.querySelectorAll('.workspace:not(.hidden) .group')];
    return groups.map((g) => {
      const strip = g.querySelector('.tablist').getBoundingClientRect();
      const a = g.querySelector('.tab.active');
      if (!a) return null;
      const r = a.getBoundingClientRect();
      return { whole: r.left >= strip.left - 0.5 && r.right <= strip.right + 0.5, overflow:
        g.querySelector('.tablist').scrollWidth > g.querySelector('.tablist').clientWidth + 1 };
    });`);
  const groups = await waitFor(async () => {
    const g = await seen();
    return g.length >= 2 && g.every((x) => x) ? g : null;
  }, 30000);
  assert.ok(groups[0].overflow, 'the first group has more tabs than room');
  await waitFor(async () => (await seen()).every((x) => x && x.whole), 10000);
});
