// Workspaces, tab groups and the split layout: drop zones, moves, splits,
// emptied groups, the splitter clamp, closing and the tab menu.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withShell } from './helpers.mjs';
import { FAKES } from './fakes.mjs';

test('drop zones of a group body', async () => {
  await withShell(async ({ page }) => {
    const cases = [
      [0.8, 0.75, 'right'],
      [0.75, 0.9, 'bottom'],
      [0.9, 0.9, 'bottom'],
      [0.5, 0.5, 'center'],
      [0.71, 0.1, 'right'],
      [0.7, 0.1, 'center'],
      [0.1, 0.71, 'bottom'],
      [0.95, 0.94, 'right'],
    ];
    const got = await page.evaluate((cs) => cs.map(([x, y]) => window.__tarnelPage.layout.dropZone(x, y)), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });
});

test('moves within a group and between groups, splits and emptied groups', async () => {
  await withShell(async ({ page }) => {
    await page.evaluate(FAKES);
    const r = await page.evaluate(() => {
      const ws = window.__tarnelPage.workspaces.state.current;
      const L = ws.layout;
      const g = L.groups[0];
      const [a, b, c, d] = ['A', 'B', 'C', 'D'].map((n) => new FakeTab(n));
      for (const t of [a, b, c, d]) L.add(t);
      const out = {};
      L.move(a, g, g, 1); // onto the header after it: no change
      out.oneRight = names(g);
      L.move(a, g, g, 2); // two places on: one place
      out.twoRight = names(g);
      L.move(d, g, g, 0);
      out.toFront = names(g);
      L.move(b, g, g); // to the end
      out.toEnd = names(g);

      // Splitting off the only tab of a group onto itself does nothing.
      const solo = L.split(g, 'row');
      out.emptySplit = [L.groups.length, L.active === solo, solo.tabs.length];
      L.add(new FakeTab('E'), solo);
      out.onlyTab = L.split(solo, 'col', solo.tabs[0], solo) === null;

      // Move the last tab out of a group: the group and its splitter go.
      L.move(solo.tabs[0], solo, g);
      out.afterEmptied = [L.groups.length, L.root.kind, ws.el.querySelectorAll('.splitter').length, names(g)];
      out.activeGroup = L.active === g;

      // A split with a tab from the same group, then close everything out of the new group.
      const right = L.split(g, 'row', c, g);
      out.splitWith = [names(g), names(right), L.root.dir, L.root.ratio, right.el.classList.contains('focused')];
      const below = L.split(right, 'col', a, g);
      out.nested = [names(g), names(right), names(below), L.groups.length];
      return out;
    });
    assert.deepEqual(r.oneRight, ['A', 'B', 'C', 'D']);
    assert.deepEqual(r.twoRight, ['B', 'A', 'C', 'D']);
    assert.deepEqual(r.toFront, ['D', 'B', 'A', 'C']);
    assert.deepEqual(r.toEnd, ['D', 'A', 'C', 'B']);
    assert.deepEqual(r.emptySplit, [2, true, 0]);
    assert.equal(r.onlyTab, true);
    assert.deepEqual(r.afterEmptied, [1, 'group', 0, ['D', 'A', 'C', 'B', 'E']]);
    assert.equal(r.activeGroup, true);
    assert.deepEqual(r.splitWith, [['D', 'A', 'B', 'E'], ['C'], 'row', 0.5, true]);
    assert.deepEqual(r.nested, [['D', 'B', 'E'], ['C'], ['A'], 3]);
  });
});

test('the last group of a layout stays and shows its empty hint', async () => {
  await withShell(async ({ page }) => {
    await page.evaluate(FAKES);
    const r = await page.evaluate(async () => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      const t = new FakeTab('A');
      L.add(t);
      const hintWhileTab = L.groups[0].empty.classList.contains('hidden');
      await L.groups[0].close(t);
      return [L.groups.length, hintWhileTab, L.groups[0].empty.classList.contains('hidden'), t.disposed, t.host];
    });
    assert.deepEqual(r, [1, true, false, true, null]);
  });
});

test('tab drag and drop with the mouse: reorder on the bar, split on the body', async () => {
  await withShell(async ({ page }) => {
    await page.evaluate(FAKES);
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      for (const n of ['A', 'B', 'C']) L.add(new FakeTab(n));
    });
    const header = (n) => page.locator('.workspace:not(.hidden) .tab', { hasText: n });
    await header('A').dragTo(header('C'));
    assert.deepEqual(
      await page.evaluate(() => names(window.__tarnelPage.workspaces.state.current.layout.groups[0])),
      ['B', 'A', 'C'],
    );
    const body = page.locator('.workspace:not(.hidden) .group-body');
    const box = await body.boundingBox();
    await header('C').dragTo(body, { targetPosition: { x: box.width * 0.9, y: box.height * 0.3 } });
    const r = await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      return [L.root.kind, L.root.dir, L.groups.map(names), document.querySelectorAll('.drop-zone:not(.hidden)').length];
    });
    assert.deepEqual(r, ['split', 'row', [['B', 'A'], ['C']], 0]);
  });
});

test('dragging a splitter beyond the edges stops at 10 % and 90 %', async () => {
  await withShell(async ({ page }) => {
    await page.evaluate(FAKES);
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      L.add(new FakeTab('A'));
      L.add(new FakeTab('B'));
      L.split(L.groups[0], 'row', L.groups[0].tabs[1], L.groups[0]);
    });
    const splitter = page.locator('.workspace:not(.hidden) .splitter-row');
    const ratio = () => page.evaluate(() => window.__tarnelPage.workspaces.state.current.layout.root.ratio);
    for (const [x, expected] of [[0, 0.1], [1399, 0.9]]) {
      const b = await splitter.boundingBox();
      await page.mouse.move(b.x + 2, b.y + 100);
      await page.mouse.down();
      assert.equal(await page.evaluate(() => document.body.classList.contains('dragging')), true);
      await page.mouse.move(x, b.y + 100, { steps: 4 });
      await page.mouse.up();
      assert.equal(await ratio(), expected);
      assert.equal(await page.evaluate(() => document.body.classList.contains('dragging')), false);
    }
    const grow = await page.evaluate(() =>
      [...document.querySelector('.workspace:not(.hidden) .split').children].map((e) => e.style.flexGrow),
    );
    assert.deepEqual(grow.filter((g) => g !== ''), ['0.9', '0.1']);
  });
});

test('close all stops at the first refusal; closing workspaces', async () => {
  await withShell(async ({ page }) => {
    await page.evaluate(FAKES);
    const r = await page.evaluate(async () => {
      const { workspaces } = window.__tarnelPage;
      const { state } = workspaces;
      const first = state.current;
      const L = first.layout;
      const [a, b, c] = [new FakeTab('A'), new FakeTab('B', { refuse: true }), new FakeTab('C')];
      for (const t of [a, b, c]) L.add(t);
      const all = await L.closeAll();
      const out = { all, left: names(L.groups[0]), disposed: [a.disposed, b.disposed, c.disposed] };
      // A workspace with a refusing tab stays.
      out.refused = [await workspaces.closeWorkspace(first), state.workspaces.length];
      b.refuse = false;
      // Closing the only workspace makes a fresh "Local" one on the default folder.
      out.closed = await workspaces.closeWorkspace(first);
      out.after = {
        count: state.workspaces.length,
        fresh: state.current !== first,
        name: state.current.name,
        root: state.current.localRoot === state.defaultFolder,
        bar: [...document.querySelectorAll('#ws-tabs .ws-tab .label')].map((e) => e.textContent),
        disposed: [b.disposed, c.disposed],
      };
      return out;
    });
    assert.equal(r.all, false);
    assert.deepEqual(r.left, ['B', 'C']);
    assert.deepEqual(r.disposed, [true, false, false]);
    assert.deepEqual(r.refused, [false, 1]);
    assert.equal(r.closed, true);
    assert.deepEqual(r.after, { count: 1, fresh: true, name: 'Local', root: true, bar: ['Local'], disposed: [true, true] });
  });
});

test('closing a dirty tab sends qvl-dirty; the tab menu', async () => {
  await withShell(async ({ page }) => {
    await page.evaluate(FAKES);
    const r = await page.evaluate(async () => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      let events = 0;
      window.addEventListener('qvl-dirty', () => events++);
      const dirty = new FakeTab('D', { kind: 'editor', dirty: true, path: '/x/d.txt' });
      L.add(dirty);
      await L.groups[0].close(dirty);
      const afterClose = events;
      const t = new FakeTab('T', { kind: 'terminal' });
      L.add(t);
      const menu = (tab) => {
        L.tabMenu(tab, L.groups[0], { clientX: 5000, clientY: 5000 });
        const ctx = document.getElementById('ctx');
        const r = ctx.getBoundingClientRect();
        return {
          entries: [...ctx.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]),
          inside: r.right <= innerWidth - 8 && r.bottom <= innerHeight - 8,
        };
      };
      const single = menu(t);
      const f = new FakeTab('F', { kind: 'viewer', path: '/x/f.pdf' });
      L.add(f);
      const file = menu(f);
      const labels = ['Diviser à droite', 'Diviser en bas', 'Copier le chemin', 'Fermer', 'Fermer les autres'].map((k) =>
        window.__tarnelPage.core.tr(k),
      );
      return { afterClose, single, file, labels };
    });
    const [right, down, copy, close, others] = r.labels;
    assert.equal(r.afterClose, 1);
    assert.deepEqual(r.single.entries, [[right, true], [down, true], [close, false], [others, true]]);
    assert.equal(r.single.inside, true);
    assert.deepEqual(r.file.entries, [[right, false], [down, false], [copy, false], [close, false], [others, false]]);
  });
});

test('"Fermer les autres" closes in order and stops at the first refusal', async () => {
  await withShell(async ({ page }) => {
    await page.evaluate(FAKES);
    const left = await page.evaluate(async () => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      const tabs = ['A', 'B', 'C', 'D'].map((n) => new FakeTab(n, { refuse: n === 'C' }));
      for (const t of tabs) L.add(t);
      L.tabMenu(tabs[1], L.groups[0], { clientX: 10, clientY: 10 });
      const entries = [...document.querySelectorAll('#ctx button')];
      entries[entries.length - 1].click();
      await new Promise((r) => setTimeout(r, 50));
      return [names(L.groups[0]), document.getElementById('ctx').classList.contains('hidden')];
    });
    assert.deepEqual(left, [['B', 'C', 'D'], true]);
  });
});

test('a tab strip wider than its group shows the arrows', async () => {
  await withShell({ viewport: { width: 900, height: 600 } }, async ({ page }) => {
    await page.evaluate(FAKES);
    // After two frames the observers of the strip have run.
    const state = (scrollToStart) => page.evaluate(async (toStart) => {
      const g = window.__tarnelPage.workspaces.state.current.layout.groups[0];
      if (toStart) g.list.scrollLeft = 0;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return [g.prev.classList.contains('hidden'), g.next.classList.contains('hidden'), g.prev.disabled,
              g.next.disabled, g.wholly(g.active.header)];
    }, scrollToStart);
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      for (let i = 0; i < 30; i++) L.add(new FakeTab(`Onglet numéro ${i}`), L.groups[0]);
    });
    // The active tab, added last, is shown whole at the strip's end.
    assert.deepEqual(await state(false), [false, false, false, true, true]);
    // The user scrolls back to the start: the strip stays there.
    const r = await state(true);
    assert.deepEqual(r, [false, false, true, false, false]);
  });
});

test('attaching a client reuses a pristine workspace, else makes one', async () => {
  await withShell(async ({ page }) => {
    await page.evaluate(FAKES);
    const r = await page.evaluate(async () => {
      const { workspaces, core } = window.__tarnelPage;
      const { state } = workspaces;
      const first = state.current;
      first.layout.add(new FakeTab('T', { kind: 'terminal' }));
      const c1 = { id: 'c1', name: 'Alpha', host: 'alpha.test', protocol: 'sftp', local_path: '' };
      const conn = { conn: 7, root: '/srv/alpha', backend: core.remoteBackend('sftp', 7, 'Alpha', 'SFTP') };
      const w1 = await workspaces.attachClient(c1, conn);
      const out = {
        reused: w1 === first,
        name: w1.name,
        panel: [w1.panel, w1.remoteView],
        remoteRoot: [w1.remoteTree.root, w1.remoteTree.backend.id],
        dot: w1.tab.querySelector('.dot').className,
        tooltip: w1.tab.title,
        treeView: !document.getElementById('remote-tree-view').classList.contains('hidden'),
        remoteName: document.getElementById('remote-name').textContent,
      };
      const again = await workspaces.attachClient(c1, conn);
      out.same = again === w1 && state.workspaces.length === 1;
      const c2 = { id: 'c2', name: 'Beta', host: '', protocol: '', local_path: '/tmp' };
      const w2 = await workspaces.attachClient(c2, null);
      out.second = [w2 !== w1, state.workspaces.length, w2.localRoot, w2.panel, w2.tab.title, state.current === w2];
      out.backends = [w1.backends().map((b) => b.id), w2.backends().map((b) => b.id)];
      return out;
    });
    assert.deepEqual(r, {
      reused: true,
      name: 'Alpha',
      panel: ['distant', 'tree'],
      remoteRoot: ['/srv/alpha', 'sftp:7'],
      dot: 'dot remote',
      tooltip: 'Alpha · alpha.test',
      treeView: true,
      remoteName: 'Alpha',
      same: true,
      second: [true, 2, '/tmp', 'local', 'Beta · /tmp', true],
      backends: [['local', 'sftp:7'], ['local']],
    });
  });
});
