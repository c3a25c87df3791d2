// Actions of the application menu's items ("menu-fichier" events from the core).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withShell } from './helpers.mjs';
import { FAKES } from './fakes.mjs';

const FR = { langue: 'fr' };

async function menu(page, host, id) {
  await host.sendEvent('menu-fichier', id);
  // Events and their handlers run in order: a round trip through the core
  // after the event means the handler has started.
  await page.evaluate(() => window.__tarnelPage.core.invoke('test_echo', { json: 'null' }));
  await page.waitForTimeout(30);
}

test('next and previous tab wrap around; one tab does nothing', async () => {
  await withShell({ storage: FR }, async ({ page, host }) => {
    await page.evaluate(FAKES);
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      for (const n of ['A', 'B', 'C']) L.add(new FakeTab(n));
      L.groups[0].activate(L.groups[0].tabs[0]);
    });
    const active = () => page.evaluate(() => window.__tarnelPage.workspaces.state.current.layout.active.active.name);
    await menu(page, host, 'vue-onglet-precedent');
    assert.equal(await active(), 'C');
    await menu(page, host, 'vue-onglet-suivant');
    assert.equal(await active(), 'A');
    await menu(page, host, 'vue-onglet-suivant');
    assert.equal(await active(), 'B');
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      L.split(L.groups[0], 'row', L.groups[0].tabs[1], L.groups[0]);
    });
    await menu(page, host, 'vue-onglet-suivant');
    assert.equal(await active(), 'B');
  });
});

test('split view: moves the active tab when the group has several, else adds an empty group', async () => {
  await withShell({ storage: FR }, async ({ page, host }) => {
    await page.evaluate(FAKES);
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      L.add(new FakeTab('A', { kind: 'editor', path: '/a' }));
    });
    const shape = () => page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      return [L.groups.map((g) => g.tabs.map((t) => t.name ?? `${t.kind} ${t.cwd}`)), L.groups.indexOf(L.active)];
    });
    // A single tab stays; the new group gets a local terminal.
    const term = `terminal ${await page.evaluate(() => window.__tarnelPage.workspaces.state.current.localRoot)}`;
    await menu(page, host, 'vue-diviser');
    assert.deepEqual(await shape(), [[['A'], [term]], 1]);
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      L.add(new FakeTab('B'), L.groups[1]);
      L.add(new FakeTab('C'), L.groups[1]);
    });
    await menu(page, host, 'vue-diviser');
    assert.deepEqual(await shape(), [[['A'], [term, 'B'], ['C']], 2]);
  });
});

test('close tab, new workspace, close workspace, sidebar, panels', async () => {
  await withShell({ storage: FR }, async ({ page, host }) => {
    await page.evaluate(FAKES);
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      L.add(new FakeTab('A'));
      L.add(new FakeTab('B'));
    });
    const s = () => page.evaluate(() => {
      const { state } = window.__tarnelPage.workspaces;
      return {
        tabs: state.current.layout.tabs.map((t) => t.name),
        names: state.workspaces.map((w) => w.name),
        current: state.workspaces.indexOf(state.current),
        sidebar: document.getElementById('sidebar').classList.contains('hidden'),
        resizer: document.getElementById('side-resizer').classList.contains('hidden'),
        panel: ['local', 'distant', 'search'].find((p) => !document.getElementById(`panel-${p}`).classList.contains('hidden')),
        icon: document.querySelector('.side-icons .active').dataset.panel,
      };
    });
    const first = await s();
    await menu(page, host, 'fichier-fermer');
    assert.deepEqual((await s()).tabs, ['A']);
    await menu(page, host, 'fichier-espace');
    // The new workspace comes forward once its folder is listed.
    await page.waitForFunction(() => {
      const { state } = window.__tarnelPage.workspaces;
      return state.workspaces.length === 2 && state.current === state.workspaces[1];
    }, null, { polling: 20, timeout: 15000 });
    let now = await s();
    assert.deepEqual([now.names, now.current], [[first.names[0], 'Local'], 1]);
    await menu(page, host, 'vue-distant');
    now = await s();
    assert.deepEqual([now.panel, now.icon], ['distant', 'distant']);
    await menu(page, host, 'fichier-fermer-espace');
    // Closed once its tabs are (its terminal is asked whether it runs a
    // program).
    await page.waitForFunction(() => window.__tarnelPage.workspaces.state.workspaces.length === 1, null,
      { polling: 20, timeout: 15000 });
    now = await s();
    assert.deepEqual([now.names, now.current, now.tabs, now.panel], [[first.names[0]], 0, ['A'], 'local']);
    await menu(page, host, 'vue-barre');
    now = await s();
    assert.deepEqual([now.sidebar, now.resizer], [true, true]);
    await menu(page, host, 'vue-barre');
    now = await s();
    assert.deepEqual([now.sidebar, now.resizer], [false, false]);
    await menu(page, host, 'vue-rechercher');
    assert.equal((await s()).panel, 'search');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search-q');
    // "fichier-nouveau" while searching goes back to the local panel first.
    await menu(page, host, 'fichier-nouveau');
    assert.equal((await s()).panel, 'local');
    await menu(page, host, 'un-id-inconnu');
    assert.deepEqual((await s()).tabs, ['A']);
  });
});

test('print and reload on tabs that cannot', async () => {
  await withShell({ storage: FR }, async ({ page, host }) => {
    await page.evaluate(FAKES);
    await menu(page, host, 'fichier-imprimer');
    assert.deepEqual(await page.evaluate(() => {
      const el = document.getElementById('st-msg');
      return [el.textContent, el.classList.contains('error')];
    }), ['Rien à imprimer dans cet onglet', false]);

    // Reloading a dirty editor asks first; declining keeps the tab as it is.
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      const t = new FakeTab('e', { kind: 'editor', path: '/d/notes.md', dirty: true });
      t.reload = async () => { t.reloaded = true; };
      window.editor = t;
      L.add(t);
    });
    await menu(page, host, 'fichier-recharger');
    await page.waitForSelector('.overlay');
    assert.equal(await page.textContent('.overlay p'),
      'Revenir à la version enregistrée de « notes.md » ? Les modifications seront perdues.');
    await page.click('.overlay button:not(.primary)');
    assert.equal(await page.evaluate(() => !!window.editor.reloaded), false);
    await menu(page, host, 'fichier-recharger');
    await page.click('.overlay button.danger');
    await page.waitForFunction(() => window.editor.reloaded === true);
    // A clean editor reloads without a question.
    await page.evaluate(() => { window.editor.isDirty = false; window.editor.reloaded = false; });
    await menu(page, host, 'fichier-recharger');
    await page.waitForFunction(() => window.editor.reloaded === true);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.overlay').length), 0);
  });
});
