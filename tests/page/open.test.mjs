// Opening files, folders and paths, the recent list, choosing a folder, the
// new-tab menu, assistants on a client and drop positions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sharedHost, statusSeen, watchStatus, withShell } from './helpers.mjs';
import { FAKES } from './fakes.mjs';

const FR = { langue: 'fr' };

async function tree(files) {
  const host = await sharedHost();
  const root = fs.mkdtempSync(path.join(host.home, 'open-'));
  for (const f of files) {
    const p = path.join(root, f);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    if (!f.endsWith('/')) fs.writeFileSync(p, `contenu de ${f}\n`);
  }
  return root;
}

test('recent list: 12 newest first, no duplicate, sent to the core; clearing it', async () => {
  const root = await tree(Array.from({ length: 13 }, (_, i) => `f${i}.txt`));
  await withShell({ storage: FR }, async ({ page, log, host }) => {
    const paths = Array.from({ length: 13 }, (_, i) => path.join(root, `f${i}.txt`));
    const n = (await log()).length;
    const r = await page.evaluate(async (ps) => {
      const { open } = window.__tarnelPage;
      await open.openPaths(ps);
      const after13 = open.readRecent();
      await open.openPaths([ps[1]]);
      return [after13, open.readRecent(), JSON.parse(localStorage.getItem('recent'))];
    }, paths);
    const expected13 = paths.slice(1).reverse();
    assert.deepEqual(r[0], expected13);
    assert.deepEqual(r[1], [paths[1], ...expected13.filter((p) => p !== paths[1])]);
    assert.equal(r[1].length, 12);
    assert.deepEqual(r[2], r[1]);
    const sent = (await log(n)).filter((c) => c[0] === 'set_recent');
    assert.equal(sent.length, 14);
    assert.deepEqual(sent.at(-1)[1], { paths: r[1] });

    await host.sendEvent('menu-fichier', 'fichier-recent-effacer');
    await page.waitForFunction(() => localStorage.getItem('recent') === '[]');
    assert.deepEqual((await log()).filter((c) => c[0] === 'set_recent').at(-1)[1], { paths: [] });
  });
});

test('a recent entry that no longer exists is dropped with "Introuvable"', async () => {
  await withShell({ storage: { ...FR, recent: JSON.stringify(['/plus/la.txt', '/autre.txt']) } }, async ({ page, host }) => {
    await host.sendEvent('menu-fichier', 'fichier-recent-0');
    await page.waitForFunction(() => document.getElementById('st-msg').textContent === 'Introuvable : /plus/la.txt');
    assert.deepEqual(await page.evaluate(() => [
      JSON.parse(localStorage.getItem('recent')), document.getElementById('st-msg').classList.contains('error'),
    ]), [['/autre.txt'], true]);
    // An index past the end does nothing.
    await host.sendEvent('menu-fichier', 'fichier-recent-7');
    await page.waitForTimeout(100);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('recent'))), ['/autre.txt']);
  });
});

test('recent entries that exist open: a file in a tab, a folder as a workspace; a dropped folder too', async () => {
  const root = await tree(['proj/src/a.txt', 'other/b.txt', 'dropped/c.txt']);
  const file = path.join(root, 'proj/src/a.txt');
  const folder = path.join(root, 'other');
  await withShell({ storage: { ...FR, recent: JSON.stringify([file, folder]) } }, async ({ page, host }) => {
    await host.sendEvent('menu-fichier', 'fichier-recent-0');
    await page.waitForFunction((f) => window.__tarnelPage.workspaces.state.current.layout.tabs.some((t) => t.path === f), file);
    await host.sendEvent('menu-fichier', 'fichier-recent-1');
    await page.waitForFunction((d) => window.__tarnelPage.workspaces.state.current.localRoot === d, folder);
    const r = await page.evaluate(() => {
      const { workspaces } = window.__tarnelPage;
      return [workspaces.state.current.name, JSON.parse(localStorage.getItem('recent'))];
    });
    assert.deepEqual(r, ['other', [folder, file]]);

    // A folder dropped beside the trees opens in its own workspace, not as a file.
    const before = await page.evaluate(() => window.__tarnelPage.workspaces.state.workspaces.length);
    const tabs = await page.locator('#workspaces').boundingBox();
    const x = Math.round(tabs.x + tabs.width - 40);
    const y = Math.round(tabs.y + tabs.height / 2);
    await host.setMetrics({ outerX: 0, outerY: 0, scale: 1, cursorX: x, cursorY: y });
    const dir = path.join(root, 'dropped');
    await host.drop({ type: 'drop', paths: [dir], x, y });
    await page.waitForFunction((d) => window.__tarnelPage.workspaces.state.current.localRoot === d, dir);
    assert.deepEqual(await page.evaluate(() => {
      const { state } = window.__tarnelPage.workspaces;
      return [state.workspaces.length, state.current.name, state.current.layout.tabs.map((t) => [t.kind, t.cwd])];
    }), [before + 1, 'dropped', [['terminal', dir]]]);
  });
});

test('opening paths picks the workspace whose folder holds the file', async () => {
  const a = await tree(['a/x.txt']);
  const b = await tree(['b/sub/y.txt']);
  const c = await tree(['c/z.txt']);
  await withShell({ storage: FR }, async ({ page }) => {
    await page.evaluate(FAKES);
    const r = await page.evaluate(async ([a, b, c]) => {
      const { open, workspaces } = window.__tarnelPage;
      const { state } = workspaces;
      const wa = state.current;
      await wa.localTree.setRoot(`${a}/a/`);
      const wb = await workspaces.newWorkspace('b', `${b}/b`, false);
      workspaces.selectWorkspace(wa);
      const out = {};
      await open.openPaths([`${b}/b/sub/y.txt`]);
      out.switched = [state.current === wb, state.workspaces.length];
      // A file outside every root, while the current workspace holds a file tab: a new workspace.
      wb.layout.add(new FakeTab('v', { kind: 'viewer', path: '/v.pdf' }));
      await open.openPaths([`${c}/c/z.txt`]);
      out.fresh = [state.workspaces.length, state.current.name, state.current.localRoot, state.current.layout.tabs.length];
      // Outside every root again, with a current workspace without tabs: that one takes the folder.
      const cur = state.current;
      for (const t of [...cur.layout.tabs]) await t.host.close(t);
      await open.openPaths([`${a}/elsewhere.txt`]);
      out.reused = [state.current === cur, state.workspaces.length, cur.localRoot, cur.name];
      // A workspace with a client is never used for a local path.
      wa.client = { id: 'k', name: 'K', host: 'h' };
      workspaces.selectWorkspace(wa);
      await open.openPaths([`${a}/a/x.txt`]);
      out.notClient = [state.current !== wa, state.current.localRoot];
      return out;
    }, [a, b, c]);
    assert.deepEqual(r.switched, [true, 2]);
    assert.deepEqual(r.fresh, [3, 'c', `${c}/c`, 1]);
    assert.deepEqual(r.reused, [true, 3, a, path.basename(a)]);
    assert.deepEqual(r.notClient, [true, a]);
  });
});

test('a file already open in another group is revealed; another back end is another place', async () => {
  await withShell({ storage: FR }, async ({ page }) => {
    await page.evaluate(FAKES);
    const r = await page.evaluate(async () => {
      const { open, workspaces, core } = window.__tarnelPage;
      const ws = workspaces.state.current;
      const L = ws.layout;
      const t = new FakeTab('f', { kind: 'viewer', path: '/d/f.pdf' });
      L.add(t);
      L.add(new FakeTab('g', { kind: 'viewer', path: '/d/g.pdf' }));
      const right = L.split(L.groups[0], 'row');
      L.add(new FakeTab('h'), right);
      const got = await open.openFile(ws, core.localBackend, '/d/f.pdf');
      const out = { same: got === t, groups: L.groups.length, tabs: L.tabs.length, active: L.active === t.host && t.host.active === t };
      const before = L.tabs.length;
      const other = await open.openFile(ws, core.remoteBackend('sftp', 4, 'S', 'SFTP'), '/d/f.pdf');
      out.other = other === null ? document.getElementById('st-msg').textContent : L.tabs.length === before + 1;
      return out;
    });
    assert.deepEqual([r.same, r.groups, r.tabs, r.active], [true, 2, 3, true]);
    assert.ok(r.other === true || r.other.startsWith('Ouverture impossible : '), String(r.other));
  });
});

test('opening a folder reuses a workspace of idle terminals, not one with a busy terminal', async () => {
  const f1 = await tree(['un/']);
  const f2 = await tree(['deux/']);
  await withShell({ storage: FR }, async ({ page }) => {
    await page.evaluate(FAKES);
    const r = await page.evaluate(async ([f1, f2]) => {
      const { open, workspaces } = window.__tarnelPage;
      const { state } = workspaces;
      const ws = state.current;
      const idle = new FakeTab('t', { kind: 'terminal' });
      ws.layout.add(idle);
      await open.openFolder(`${f1}/un`);
      const out = { reused: [state.current === ws, state.workspaces.length, ws.localRoot, ws.name, idle.disposed, ws.layout.tabs.map((t) => t.cwd)] };
      ws.layout.add(new FakeTab('busy', { kind: 'terminal', busy: 'make' }));
      await open.openFolder(`${f2}/deux`);
      out.busy = [state.current !== ws, state.workspaces.length, state.current.localRoot, state.current.name];
      // The same folder again selects its workspace.
      await open.openFolder(`${f1}/un`);
      out.again = [state.current === ws, state.workspaces.length, ws.panel];
      return out;
    }, [f1, f2]);
    // The idle terminal goes; a shell in the new folder takes its place.
    assert.deepEqual(r.reused, [true, 1, `${f1}/un`, 'un', true, [`${f1}/un`]]);
    assert.deepEqual(r.busy, [true, 2, `${f2}/deux`, 'deux']);
    assert.deepEqual(r.again, [true, 2, 'local']);
  });
});

test('choosing a folder stores it, names the workspace and adds it to the recent list', async () => {
  const f = await tree(['choisi/']);
  await withShell({ storage: FR }, async ({ page, host }) => {
    const chosen = `${f}/choisi`;
    const start = await page.evaluate(() => window.__tarnelPage.workspaces.state.current.localRoot);
    await host.queueDialog(chosen);
    await page.click('#open-folder');
    await page.waitForFunction((c) => {
      const cur = window.__tarnelPage.workspaces.state.current;
      return cur.localRoot === c && cur.name === 'choisi';
    }, chosen);
    const r = await page.evaluate(() => {
      const { state } = window.__tarnelPage.workspaces;
      return [localStorage.getItem('root'), state.defaultFolder, state.current.name, JSON.parse(localStorage.getItem('recent'))[0]];
    });
    assert.deepEqual(r, [chosen, chosen, 'choisi', chosen]);
    const calls = await host.calls();
    const dlg = calls.filter((c) => c.name === 'shell:dialog_open').at(-1);
    assert.deepEqual(dlg.args, { directory: true, multiple: false, defaultPath: start });
    // A cancelled dialog changes nothing.
    await page.click('#open-folder');
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__tarnelPage.workspaces.state.current.localRoot), chosen);
  });
});

test('the new-tab menu follows the workspace client', async () => {
  await withShell({ storage: FR }, async ({ page }) => {
    const menu = () => page.evaluate(() => {
      const m = document.getElementById('term-menu');
      const plus = document.querySelector('.workspace:not(.hidden) .plus').getBoundingClientRect();
      const r = m.getBoundingClientRect();
      return {
        shown: !m.classList.contains('hidden'),
        ssh: [document.getElementById('term-ssh-label').textContent, document.getElementById('term-ssh').disabled],
        transfer: [document.getElementById('term-transfert-label').textContent, document.getElementById('term-transfert').disabled],
        below: Math.round(r.top - plus.bottom),
      };
    });
    await page.click('.workspace:not(.hidden) .plus');
    assert.deepEqual(await menu(), {
      shown: true, ssh: ['SSH : aucun client', true], transfer: ['Transferts : aucun client', true], below: 4,
    });
    await page.mouse.click(700, 500);
    assert.equal((await menu()).shown, false);

    await page.evaluate(async () => {
      const { workspaces, core } = window.__tarnelPage;
      await workspaces.attachClient({ id: 'f', name: 'Ftp Site', host: 'h', protocol: 'ftp', local_path: '' },
        { conn: 1, root: '/', backend: core.remoteBackend('ftp', 1, 'Ftp Site', 'FTP') });
    });
    await page.click('.workspace:not(.hidden) .plus');
    const ftp = await menu();
    assert.deepEqual(ftp.ssh, ['SSH : pas de shell en FTP', true]);
    assert.equal(ftp.transfer[0], 'Transferts ⇄ Ftp Site');

    await page.evaluate(async () => {
      const { workspaces, core } = window.__tarnelPage;
      await workspaces.attachClient({ id: 's', name: 'Alpha', host: 'h', protocol: 'sftp', local_path: '' },
        { conn: 2, root: '/srv', backend: core.remoteBackend('sftp', 2, 'Alpha', 'SFTP') });
    });
    await page.click('.workspace:not(.hidden) .plus');
    assert.equal((await menu()).ssh[0], 'SSH vers Alpha');
  });
});

test('an assistant on a client starts inside the client start folder', async () => {
  await withShell({ storage: FR }, async ({ page, log }) => {
    await watchStatus(page);
    const n = (await log()).length;
    await page.evaluate(async () => {
      const { open, workspaces, core } = window.__tarnelPage;
      const ws = workspaces.state.current;
      const agent = { id: 'a1', name: 'Claude', command: 'claude', branchement: 'mcp' };
      ws.client = { id: 'c', name: 'Prod', host: 'prod.test', protocol: 'sftp' };
      ws.conn = { conn: 9, root: '/srv/www/', backend: core.remoteBackend('sftp', 9, 'Prod', 'SFTP') };
      await open.assistantOnClient(agent, ws, ws.layout.active, '/etc');
      await open.assistantOnClient(agent, ws, ws.layout.active, '/srv/www/site/');
      ws.conn = { conn: 9, root: '', backend: ws.conn.backend };
      await open.assistantOnClient(agent, ws, ws.layout.active, '/');
      ws.conn = null;
      await open.assistantOnClient(agent, ws, ws.layout.active, '/');
    });
    const sessions = (await log(n)).filter((c) => c[0] === 'mcp_session').map((c) => c[1]);
    assert.deepEqual(sessions.map((s) => s.root), ['/srv/www', '/srv/www/site', '/']);
    assert.deepEqual(sessions[0], { branchement: 'mcp', protocol: 'sftp', conn: 9, root: '/srv/www', label: 'Prod', host: 'prod.test' });
    const seen = await statusSeen(page);
    assert.deepEqual(seen[0], ['Claude reste limité au dossier de départ du client (/srv/www) : il part de là.', false]);
    assert.ok(seen.some(([t, e]) => e && t.startsWith('Claude ne peut pas être branché : ')));
    assert.equal(seen.filter(([t]) => t.startsWith('Claude reste limité')).length, 1);
    assert.deepEqual(seen.at(-1), ["Cet espace n'a pas de client connecté.", true]);
  });
});

test('drop positions: the learned offset turns window metrics into page positions', async () => {
  await withShell({ storage: FR }, async ({ page, host }) => {
    const pure = await page.evaluate(() => {
      const { open } = window.__tarnelPage;
      return [
        open.pagePosition({ outerX: 0, outerY: 0, scale: 1, cursorX: 50, cursorY: 100 }, { dx: 0, dy: 30 }),
        open.offsetCandidate({ outerX: 10, outerY: 10, cursorX: 60, cursorY: 140 }, { x: 50, y: 100 }),
        open.offsetCandidate({ outerX: 0, outerY: 0, cursorX: 50, cursorY: 190 }, { x: 50, y: 100 }),
        open.offsetCandidate({ outerX: 0, outerY: 0, cursorX: 55, cursorY: 120 }, { x: 50, y: 100 }),
        open.offsetCandidate({ outerX: 0, outerY: 0, cursorX: 50, cursorY: 99 }, { x: 50, y: 100 }),
      ];
    });
    assert.deepEqual(pure, [{ x: 50, y: 70 }, { dx: 0, dy: 30 }, null, null, null]);

    // Learn an offset of 20 from a quiet pointer, then reject a candidate of 90.
    await host.setMetrics({ outerX: 0, outerY: 0, scale: 1, cursorX: 100, cursorY: 220 });
    await page.mouse.move(100, 200);
    await page.waitForFunction(() => window.__tarnelPage.open.drops.offset.dy === 20);
    const measured = await page.evaluate(() => window.__tarnelPage.open.drops.measured);
    await host.setMetrics({ outerX: 0, outerY: 0, scale: 1, cursorX: 101, cursorY: 291 });
    await page.mouse.move(101, 201);
    await page.waitForFunction((n) => window.__tarnelPage.open.drops.measured > n, measured);
    assert.deepEqual(await page.evaluate(() => window.__tarnelPage.open.drops.offset), { dx: 0, dy: 20 });

    // A file dragged over the local tree highlights it; over the tab area nothing is highlighted.
    const t = await page.locator('#tree-host').boundingBox();
    // Each event is handled once the window's metrics have come back: wait for its end.
    const send = async (ev) => {
      const seq = await page.evaluate(() => window.__tarnelPage.open.drops.seq);
      await host.drop(ev);
      await page.waitForFunction((n) => window.__tarnelPage.open.drops.handled > n, seq);
      return page.evaluate(() => [...document.querySelectorAll('.drop-target')].map((e) => e.className));
    };
    const over = async (x, y) => {
      await host.setMetrics({ outerX: 0, outerY: 0, scale: 1, cursorX: x, cursorY: y + 20 });
      return send({ type: 'over', paths: [], x, y });
    };
    assert.deepEqual(await over(t.x + 40, t.y + 40), ['tree drop-target']);
    assert.deepEqual(await over(t.x + t.width + 200, t.y + 40), []);
    assert.deepEqual(await over(t.x + 40, t.y + 40), ['tree drop-target']);
    assert.deepEqual(await send({ type: 'leave', paths: [], x: 0, y: 0 }), []);
  });
});
