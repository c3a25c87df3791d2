// File trees and folders that are long to list or that keep changing: a
// first listing that comes in parts shows its first rows before its last
// part is in; a folder of 100,000 files that another program writes into
// every 100 ms for 20 s is shown as it changes, while an editor tab takes
// every key typed and no task of the page's main thread runs over 100 ms;
// reports of changes that never pause are handed to the trees 250 ms after
// the first, and the trees look up the entries named; changes the core lost
// (it read nothing while the kernel's queue of them overflowed) show all the
// same, the folders listed again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { closeTerminals, openShell, sharedHost, withShell } from './helpers.mjs';
import { openTab, outside, project, sel, shellOn, until, watched } from './editor-helpers.mjs';
import { describeTasks, scriptsOver, watchMainThread } from './long-tasks.mjs';
import { bigFolder, fileName, reachTrees, rowSel, scrollPanel } from './tree-large.mjs';

test('a first listing in parts shows its first rows before its last part comes', async () => {
  const n = 20000;  // about 2 MB of listing: several parts
  const host = await sharedHost();
  const dir = await project({});
  const big = bigFolder(dir, n);
  // A page of its own, whose bridge messages pass through the test from
  // its next load on: the test holds back the last frame of the folder's
  // listing (its value) until told.
  const env = await openShell({ storage: { langue: 'fr', root: dir }, viewport: { width: 1400, height: 900 }, host });
  const { page } = env;
  try {
    let listing = null;
    let parts = 0;
    let partEntries = 0;
    let heldFrame = null;
    let onHeld;
    const held = new Promise((resolve) => { onHeld = resolve; });
    let toPage = null;
    await page.routeWebSocket(/\/bridge\?/, (ws) => {
      const server = ws.connectToServer();
      toPage = ws;
      ws.onMessage((m) => {
        try {
          const r = JSON.parse(m);
          if (r.name === 'list_dir' && r.args?.path === big) listing = r.id;
        } catch { /* not a request of the page */ }
        server.send(m);
      });
      server.onMessage((m) => {
        if (listing !== null && typeof m === 'string') {
          if (m.startsWith(`{"id":${listing},"ok":true,"part":`)) {
            parts += 1;
            partEntries += JSON.parse(m).part.length;
          }
          if (m.startsWith(`{"id":${listing},"ok":true,"value":`)) {
            heldFrame = m;
            onHeld();
            return;
          }
        }
        ws.send(m);
      });
    });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { polling: 50 });
    await closeTerminals(page);
    await reachTrees(page);
    await page.locator(rowSel('local', big)).click();
    await held;
    await page.locator(rowSel('local', `${big}/${fileName(0)}`)).waitFor();
    // Once the parts sent are in, below them the folder still says that it
    // loads.
    await page.waitForFunction(([big, k]) => window.__treeOf('local').visible.length === k + 1, [big, partEntries]);
    await scrollPanel(page, 'local', 'end');
    const early = await page.evaluate((big) => {
      const tree = window.__treeOf('local');
      return {
        loading: tree.loading.has(big), loaded: tree.children.has(big), shown: tree.visible.length - 1,
        waiting: tree.el.querySelectorAll('.row.tree-loading').length,
      };
    }, big);
    assert.ok(parts >= 2 && partEntries < n, `parts: ${parts}, entries ${partEntries}`);
    assert.deepEqual([early.loading, early.loaded, early.waiting, early.shown], [true, false, 1, partEntries]);
    toPage.send(heldFrame);
    await page.waitForFunction(([big, n]) => {
      const tree = window.__treeOf('local');
      return tree.children.get(big)?.length === n && tree.visible.length === n + 1
        && !tree.el.querySelector('.row.tree-loading');
    }, [big, n]);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a folder of 100,000 files written into every 100 ms for 20 s: shown as it changes, every key typed taken', async (t) => {
  const n = 100000;
  const writes = 200;
  const dir = await project({ 'notes.txt': 'début\n' });
  const big = bigFolder(dir, n);
  const env = await shellOn(dir);
  const { page } = env;
  let writer = null;
  try {
    await reachTrees(page);
    await page.locator(rowSel('local', big)).click();
    await page.waitForFunction(([big, n]) => window.__treeOf('local').children.get(big)?.length === n, [big, n], { timeout: 60000 });
    await watched(env, big);
    await openTab(page, path.join(dir, 'notes.txt'));
    await page.locator(`${sel} .cm-content`).click();
    await page.keyboard.press('Control+End');
    // How long each key waited before the page took it (event timing).
    await page.evaluate(() => {
      window.__keys = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          if (e.name === 'keydown') window.__keys.push([e.processingStart - e.startTime, e.duration]);
        }
      }).observe({ type: 'event', durationThreshold: 16 });
    });
    const written = (count) => `w-${String(count).padStart(4, '0')}.txt`;
    const wShown = () => page.evaluate((big) => window.__treeOf('local').children.get(big)
      .filter((e) => e.name.startsWith('w-')).length, big);
    let typed = '';
    let shownDuring = 0;
    const { tasks } = await watchMainThread(page, async () => {
      let count = 0;
      writer = setInterval(() => {
        if (count >= writes) return;
        count += 1;
        fs.writeFileSync(path.join(big, written(count)), '');
      }, 100);
      const words = ['le ', 'dossier ', 'change ', 'sans ', 'cesse ', 'et ', 'les ', 'touches ', 'passent '];
      for (let i = 0; count < writes; i++) {
        const w = words[i % words.length];
        await page.keyboard.type(w, { delay: 40 });
        typed += w;
      }
      shownDuring = await wShown();
      clearInterval(writer);
      writer = null;
    });
    const keys = await page.evaluate(() => window.__keys);
    const most = (k) => Math.round(Math.max(0, ...keys.map((x) => x[k])));
    t.diagnostic(`${typed.length} keys typed; keys over 16 ms: ${keys.length}, longest wait ${most(0)} ms, longest to the next frame ${most(1)} ms`);
    t.diagnostic(`files of the writer shown when it stopped: ${shownDuring} of ${writes}`);
    for (const line of describeTasks(tasks)) t.diagnostic(line);
    // The tree followed the folder while it kept changing.
    assert.ok(shownDuring > 0, 'files shown while the writes went on');
    assert.deepEqual(scriptsOver(tasks.filter((x) => x.holder !== 'browser'), 100), [], 'tasks over 100 ms');
    await page.waitForFunction(([big, w]) => window.__treeOf('local').children.get(big)
      .filter((e) => e.name.startsWith('w-')).length === w, [big, writes], { timeout: 20000 });
    await until(page, (s) => s.text === `début\n${typed}`, 'every key typed in the editor');
    assert.deepEqual(env.errors, []);
  } finally {
    if (writer) clearInterval(writer);
    await env.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('reports of changes that never pause for 200 ms are handed to the trees 250 ms after the first, entry by entry', async () => {
  const dir = await project({ 'a.txt': 'a' });
  await withShell({ storage: { langue: 'fr', root: dir }, clock: true }, async ({ page, host, errors }) => {
    await page.locator(rowSel('local', `${dir}/a.txt`)).waitFor();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.evaluate(() => {
      window.__fsSeen = 0;
      window.__tarnelPage.core.listen('fs-changed', () => { window.__fsSeen += 1; });
    });
    const calls = (name) => page.evaluate(([name, d]) => window.__tarnelCommandLog
      .filter(([n, a]) => n === name && a.path === d).map(([, a]) => a), [name, dir]);
    const before = (await calls('list_dir')).length;
    // One report every 100 ms, as from a program that writes all the time.
    const report = async (k) => {
      await host.sendEvent('fs-changed', [`${dir}/x${k}.txt`]);
      await page.waitForFunction((s) => window.__fsSeen === s, k + 1, { polling: 50 });
      await page.clock.runFor(100);
    };
    for (let k = 0; k < 2; k++) await report(k);
    assert.deepEqual(await calls('list_entries'), [], 'nothing handed over 200 ms after the first report');
    await report(2);
    // The tree looks up the entries named, and lists the folder no more.
    assert.deepEqual(await calls('list_entries'), [{ path: dir, names: ['x0.txt', 'x1.txt', 'x2.txt'] }]);
    await page.waitForFunction(() => !window.__tarnelPage.workspaces.state.current.localTree.relisting, null,
      { polling: 50 });
    assert.equal((await calls('list_dir')).length, before);
    assert.deepEqual(errors, []);
  });
});

test('a stream of changes that never pauses hands editor tabs theirs once 10,000 paths are gathered', async () => {
  const dir = await project({ 'a.txt': 'avant\n' });
  await withShell({ storage: { langue: 'fr', root: dir }, clock: true }, async ({ page, host, errors }) => {
    await openTab(page, `${dir}/a.txt`);
    await until(page, (s) => s.text === 'avant\n', 'the file open');
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    // (The folder watch reports the file's change too.)
    await page.evaluate(() => {
      window.__fsPaths = new Set();
      window.__tarnelPage.core.listen('fs-changed', ({ payload }) => { for (const p of payload) window.__fsPaths.add(p); });
    });
    outside(`${dir}/a.txt`, 'après\n', 5);
    // Reports 100 ms apart, never a pause of 200 ms: the file's own, then
    // new names of a build's output.
    const names = (k, n) => Array.from({ length: n }, (_, i) => `${dir}/out/b${k}-${i}.o`);
    const reports = [[`${dir}/a.txt`], ...Array.from({ length: 5 }, (_, k) => names(k, 2000))];
    for (const [k, paths] of reports.entries()) {
      await host.sendEvent('fs-changed', paths);
      await page.waitForFunction((p) => window.__fsPaths.has(p), paths[0], { polling: 50 });
      if (k < 5) {
        assert.equal((await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().text())), 'avant\n',
          `nothing handed over after ${k + 1} reports`);
      }
      await page.clock.runFor(100);
    }
    await until(page, (s) => s.text === 'après\n', 'the tab has the change once 10,000 paths are gathered');
    assert.deepEqual(errors, []);
  });
});

test('changes the core could not read in time (20,000 files made while it read nothing) show in every tree once it reads again', async () => {
  const n = 20000;
  const dir = await project({ 'b/notes.txt': 'avant\n', 'b/old.txt': '' });
  const a = path.join(dir, 'a');
  const b = path.join(dir, 'b');
  fs.mkdirSync(a);
  const env = await shellOn(dir);
  const { page } = env;
  const hold = (on) => page.evaluate((on) => window.__TARNEL__.invoke('test_watch_hold', { on }), on);
  try {
    await reachTrees(page);
    // The current workspace's tree shows both folders, a second
    // workspace's tree shows b; an editor tab holds a file of b.
    for (const d of [a, b]) await page.locator(rowSel('local', d)).click();
    await page.locator(rowSel('local', `${b}/old.txt`)).waitFor();
    await page.evaluate(async (b) => {
      const { workspaces } = window.__tarnelPage;
      const first = workspaces.state.current;
      await workspaces.newWorkspace('b', b, false);
      workspaces.selectWorkspace(first);
    }, b);
    await openTab(page, path.join(b, 'notes.txt'));
    await until(page, (s) => s.text === 'avant\n', 'the file open');
    await watched(env, a);
    await watched(env, b);
    await page.evaluate(() => {
      window.__wholeFolders = [];
      window.__tarnelPage.core.listen('fs-changed', ({ payload }) => {
        if (!Array.isArray(payload)) window.__wholeFolders.push(...payload.folders);
      });
    });

    await hold(true);
    try {
      for (let i = 0; i < n; i++) fs.closeSync(fs.openSync(path.join(a, fileName(i)), 'w'));
      for (let i = 0; i < 5; i++) fs.writeFileSync(path.join(b, `new-${i}.txt`), '');
      outside(path.join(b, 'notes.txt'), 'après\n', 5);
    } finally {
      await hold(false);
    }

    const shown = () => page.evaluate(([a, b]) => {
      const [one, two] = window.__tarnelPage.workspaces.state.workspaces.map((w) => w.localTree);
      const names = (t, d) => (t.children.get(d) ?? []).map((e) => e.name).filter((x) => x.startsWith('new-'));
      return { a: one.children.get(a)?.length, b: names(one, b), bInSecond: names(two, b) };
    }, [a, b]);
    const made = [0, 1, 2, 3, 4].map((i) => `new-${i}.txt`);
    const want = { a: n, b: made, bInSecond: made };
    const end = Date.now() + 30000;
    let last;
    while (JSON.stringify(last = await shown()) !== JSON.stringify(want) && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.deepEqual(last, want, 'every file in both trees');
    await until(page, (s) => s.text === 'après\n', 'the tab has the change made meanwhile');
    // The core lost changes (the test made enough of them) and said so.
    const whole = await page.evaluate(() => window.__wholeFolders);
    assert.ok(whole.includes(a) && whole.includes(b), JSON.stringify(whole));
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
