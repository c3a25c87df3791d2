// The page's web process in the real window: killed, the page loads again
// on the same core and says so; a quit asked while no page can answer ends
// the program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { Program, waitFor } from './harness.mjs';

// The web processes started by the program (its WebKitWebProcess children).
function webProcesses(pid) {
  const found = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8'); } catch { continue; }
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (ppid === pid && comm.startsWith('WebKitWebProces')) found.push(Number(d));
  }
  return found;
}

function killWebProcess(p) {
  const pids = webProcesses(p.proc.pid);
  assert.equal(pids.length, 1, `web processes ${pids}`);
  process.kill(pids[0], 'SIGKILL');
  return pids[0];
}

// The page, once loaded and started; null while it is not there (an
// evaluation in a page that is being replaced may fail).
async function startedPage(p) {
  try {
    return await p.eval(`return document.documentElement.dataset.ready === '1'
      ? { status: document.getElementById('st-msg').textContent, href: location.href,
          home: await window.__TARNEL__.invoke('home_dir') }
      : null`);
  } catch {
    return null;
  }
}

test('a killed web process: the page comes back on the same core and says so; app_quit exits 0', async (t) => {
  // In French, the page's own language, whatever the machine's.
  const p = new Program({ env: { LANGUAGE: 'fr_FR', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' } });
  t.after(() => p.kill());
  await p.ready;
  const before = await waitFor(() => startedPage(p));
  assert.doesNotMatch(before.status, /relancée/);
  await p.eval('window.oldPage = true');

  const killed = killWebProcess(p);
  const after = await waitFor(async () => {
    const page = await startedPage(p);
    return page && webProcesses(p.proc.pid).some((pid) => pid !== killed) ? page : null;
  }, 20000);
  assert.equal(after.status, "La page a été relancée : son processus s'était arrêté.");
  assert.equal(after.href, 'tarnel://app/index.html');
  assert.equal(after.home, before.home);
  assert.equal(await p.eval('return window.oldPage ?? null'), null);
  // The same program (the same core) answers the new page.
  assert.equal(p.proc.exitCode, null);

  p.eval(`window.__TARNEL__.invoke('app_quit');`).catch(() => {});
  assert.deepEqual(await p.exited, { code: 0, signal: null });
});

// A quit asked of a page that cannot answer: the program ends on its own,
// within 5 s of the request.
const quitCases = [
  {
    name: 'killed twice, then SIGTERM',
    async prepare(p) {
      const first = killWebProcess(p);
      await waitFor(async () => (await startedPage(p)) && webProcesses(p.proc.pid).some((pid) => pid !== first),
                    20000);
      killWebProcess(p);
    },
    ask: (p) => p.proc.kill('SIGTERM'),
  },
  {
    name: 'a page stuck in a loop, then the close button',
    async prepare(p) {
      // Never answers; the close request reaches the page after it.
      p.eval('for (;;) {}').catch(() => {});
    },
    ask: (p) => { p.close('main').catch(() => {}); },
  },
];

for (const c of quitCases) {
  test(`no page to answer a quit (${c.name}): the program ends within 5 s`, async (t) => {
    const p = new Program();
    t.after(() => p.kill());
    await p.ready;
    await waitFor(() => startedPage(p));
    await c.prepare(p);
    const asked = Date.now();
    c.ask(p);
    const ended = await Promise.race([p.exited, new Promise((r) => setTimeout(() => r('still running'), 5000))]);
    assert.deepEqual(ended, { code: 0, signal: null }, `${Date.now() - asked} ms after the request`);
  });
}
