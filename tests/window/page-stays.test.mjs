// The window is the program, not a browser: a right click never offers the
// web view's navigation (Back, Forward, Stop, Reload) nor its special
// character inserts; editable text keeps an editing menu in the menu's
// language. Reloads and navigations started by the page leave it in place,
// without a "leave this page?" question, even with unsaved text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Program, openInEditor, waitFor, xdo } from './harness.mjs';

// Italian, to see the words of the program's own menu.
const EDITING = ['Taglia', 'Copia', 'Incolla', 'Seleziona tutto'];

let p;
before(async () => {
  p = new Program({ env: { LANGUAGE: 'it', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' } });
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 20000);
  await p.eval(`
    window.__contextMenus = 0;
    addEventListener('contextmenu', () => { window.__contextMenus++; }, true);
    return true;`);
});
after(() => p?.kill());

// Right-clicks the middle of the element `selector` picks (a script
// expression giving an element) and answers the GTK menus then on screen.
async function rightClick(selector) {
  const [vx, vy] = await p.request({ viewOnScreen: true, window: 'main' });
  const spot = await p.eval(`
    const e = ${selector};
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.x + Math.min(r.width / 2, 40)), y: Math.round(r.y + r.height / 2),
             seen: window.__contextMenus };`);
  assert.ok(spot, `no element for ${selector}`);
  xdo('mousemove', vx + spot.x, vy + spot.y);
  xdo('click', 3);
  // The page has had the event; what WebKit shows of its own comes with it.
  await waitFor(() => p.eval(`return window.__contextMenus > ${spot.seen}`));
  await p.eval('return true');
  const menus = await p.request({ menus: true });
  await p.request({ closeMenus: true });
  return menus;
}

test('a right click offers no navigation anywhere; editable text keeps editing words', async () => {
  const file = path.join(p.home, 'home', 'note.txt');
  fs.writeFileSync(file, 'una riga\n');
  await openInEditor(p, file);
  // The first workspace opened with a local terminal.
  await waitFor(() => p.eval(`return !!document.querySelector('.workspace:not(.hidden) .xterm')`), 15000);
  const cases = [
    { name: 'sidebar button', sel: `document.querySelector('.side-icons .ib[data-panel="search"]')`, menu: 'none' },
    { name: 'tab bar', sel: `document.querySelector('.workspace:not(.hidden) .group-bar .spacer')`, menu: 'none' },
    { name: 'editor', sel: `document.querySelector('.workspace:not(.hidden) .cm-content')`, menu: 'editing' },
    { name: 'terminal', sel: `document.querySelector('.workspace:not(.hidden) .xterm-screen')`, menu: 'maybe' },
    {
      name: 'dialog overlay',
      async prepare() {
        await p.eval(`window.__tarnelPage.dialogs.confirmDialog('Davvero?', 'Sì'); return true;`);
      },
      sel: `document.querySelector('.overlay')`,
      menu: 'none',
    },
  ];
  for (const c of cases) {
    await c.prepare?.();
    const menus = await rightClick(c.sel);
    const labels = menus.flat();
    for (const l of labels) assert.ok(EDITING.includes(l), `${c.name}: "${l}" offered (${JSON.stringify(menus)})`);
    if (c.menu === 'none') assert.deepEqual(menus, [], c.name);
    if (c.menu === 'editing') {
      assert.equal(menus.length, 1, c.name);
      assert.ok(labels.includes('Incolla'), `${c.name}: ${JSON.stringify(menus)}`);
    }
  }
});

test('a reload or a navigation from the page leaves it in place and asks nothing', async () => {
  // Unsaved text in the editor, which a page unload would lose.
  await p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    t.view.dispatch({ changes: { from: 0, insert: 'non salvato ' } });
    window.__samePage = 'sì';
    return true;`);
  await waitFor(() => p.eval('return window.__tarnelPage.workspaces.activeTab().dirty()'));
  const steps = [
    { script: 'location.reload()', line: 'navigation refusée : tarnel://app/index.html' },
    { script: `location.href = 'tarnel://app/print.html'`, line: 'navigation refusée : tarnel://app/print.html' },
    { script: `location.href = 'https://example.invalid/'`, line: 'navigation refusée : https://example.invalid/' },
    { script: `location.href = 'about:blank'`, line: 'navigation refusée : about:blank' },
    { script: `location.href = URL.createObjectURL(new Blob(['<p>autre</p>'], { type: 'text/html' }))`,
      line: 'navigation refusée : blob:' },
    { script: `location.href = 'data:text/html,<p>autre</p>'`, line: 'navigation refusée : data:' },
  ];
  for (const s of steps) {
    const before = p.stderr.length;
    await p.eval(`setTimeout(() => { ${s.script}; }, 0); return true;`);
    await waitFor(() => p.stderr.slice(before).includes(s.line), 10000);
    const page = await p.eval(`return { same: window.__samePage ?? null, href: location.href,
      home: await window.__TARNEL__.invoke('home_dir'), dirty: window.__tarnelPage.workspaces.activeTab().dirty() }`);
    assert.deepEqual(page, { same: 'sì', href: 'tarnel://app/index.html', home: path.join(p.home, 'home'), dirty: true },
                     s.script);
  }
  assert.equal(await p.request({ scriptDialogs: true }), 0);
});
