// The page at the window's minimum size (800 × 500) and small layout faults:
// the sidebar gives way, an editor stays usable beside its preview, dialog
// buttons stay reachable, the Markdown preview scrolls wide content and keeps
// column alignment, root labels keep the folder's name, SVG tabs have no
// outline bar, the tab strip's arrows leave the active tab's close button free.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openShell } from './helpers.mjs';
import { project, openTab } from './editor-helpers.mjs';
import { FAKES } from './fakes.mjs';

const SMALL = { width: 800, height: 500 };
const box = (page, selector) => page.locator(selector).evaluate((e) => {
  const r = e.getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
});
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const WIDE = `# ${'Titre_sans_espace_'.repeat(8)}

| nom | prix | état | ${Array.from({ length: 12 }, (_, i) => `colonne-${i}`).join(' | ')} |
|---|---:|:---:|${'---|'.repeat(12)}
| pomme | 3 | ok | ${Array.from({ length: 12 }, () => 'une-valeur-assez-large').join(' | ')} |
`;

test('at 800 × 500: sidebar, editor beside its preview, wide Markdown, SVG tab', async () => {
  const deep = 'un-dossier-au-nom-long/encore-un-niveau-profond/et-un-autre-niveau/dossier-final';
  const dir = await project({ 'wide.md': WIDE, 'logo.svg': '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="5" height="5"/></svg>', [`${deep}/a.txt`]: 'a' });
  const env = await openShell({ storage: { langue: 'fr', root: `${dir}/${deep}` }, viewport: SMALL });
  const { page } = env;
  try {
    // The sidebar shrinks to leave the tabs 560 px, no further than its minimum.
    const side = await box(page, '#sidebar');
    const main = await box(page, '#workspaces');
    assert.ok(side.width < 300 && side.width >= 180, `sidebar ${side.width}`);
    assert.ok(main.width >= 560, `tabs ${main.width}`);
    assert.equal(Math.round(side.width + 4 + main.width), 800);

    // The root label is cut at its start: its last character is shown, its first is not.
    const label = await page.locator('#root-name').evaluate((el) => {
      const text = el.querySelector('.root-path').firstChild;
      const rect = (from, to) => { const r = document.createRange(); r.setStart(text, from); r.setEnd(text, to); return r.getBoundingClientRect(); };
      const b = el.getBoundingClientRect();
      const n = text.data.length;
      return { text: text.data, cut: el.scrollWidth > el.clientWidth, last: rect(n - 1, n).right <= b.right + 0.5, first: rect(0, 1).left < b.left };
    });
    assert.ok(label.text.endsWith('/dossier-final'), label.text);
    assert.deepEqual([label.cut, label.last, label.first], [true, true, true]);

    // A Markdown tab keeps its editor at least 200 px wide beside its preview.
    await openTab(page, `${dir}/wide.md`);
    const sel = '.workspace:not(.hidden) .tab-content:not(.hidden)';
    await page.locator(`${sel} iframe.preview`).waitFor();
    const editor = await box(page, `${sel} .cm-host`);
    const preview = await box(page, `${sel} iframe.preview`);
    assert.ok(editor.width >= 200, `editor ${editor.width}`);
    assert.ok(preview.width > 0 && preview.right <= 800.5, `preview ${preview.width}`);

    // The preview: column alignment as written, a wide table scrolls in
    // place, a long heading wraps.
    const frame = page.frameLocator(`${sel} iframe.preview`);
    await frame.locator('table td').first().waitFor();
    const md = await frame.locator('body').evaluate((body) => {
      // Computed as "-webkit-right" for the align attribute, "start" by default.
      const align = (el) => getComputedStyle(el).textAlign.replace('-webkit-', '').replace('start', 'left');
      const th = [...body.querySelectorAll('th')].slice(0, 3).map(align);
      const td = [...body.querySelectorAll('td')].slice(0, 3).map(align);
      const table = body.querySelector('table');
      const h1 = body.querySelector('h1');
      const width = document.documentElement.clientWidth;
      return {
        th, td,
        tableScrolls: table.scrollWidth > table.clientWidth && table.getBoundingClientRect().right <= width + 0.5,
        headingFits: h1.scrollWidth <= h1.clientWidth + 0.5 && h1.getBoundingClientRect().right <= width + 0.5,
      };
    });
    assert.deepEqual(md, { th: ['left', 'right', 'center'], td: ['left', 'right', 'center'], tableScrolls: true, headingFits: true });

    // An SVG file: its preview, and no outline bar.
    await openTab(page, `${dir}/logo.svg`);
    await page.locator(`${sel} iframe.preview`).waitFor();
    assert.equal(await page.locator(`${sel} .sym-bar`).count(), 0);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('at 800 × 500 the client dialog scrolls inside and its buttons stay in the window', async () => {
  const env = await openShell({ storage: { langue: 'fr' }, viewport: SMALL });
  const { page } = env;
  try {
    await page.click('.side-icons [data-panel="distant"]');
    await page.click('#import-btn');
    await page.click('#import-menu [data-import="nouveau"]');
    await page.locator('.overlay .client-dialog').waitFor();
    await page.locator('#cd-name').fill('Étroit');
    await page.locator('#cd-host').fill('127.0.0.1');
    const d = await page.locator('.overlay .dialog').evaluate((dialog) => {
      const save = [...dialog.querySelectorAll('.dialog-actions button')].find((b) => b.textContent === 'Enregistrer');
      const r = save.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return {
        scrolls: dialog.scrollHeight > dialog.clientHeight,
        inWindow: r.top >= 0 && r.bottom <= innerHeight,
        hit: hit === save,
      };
    });
    assert.deepEqual(d, { scrolls: true, inWindow: true, hit: true });
    // A real click on the button saves the client.
    await page.getByRole('button', { name: 'Enregistrer' }).click();
    await page.locator('.overlay').waitFor({ state: 'detached' });
    await page.locator('#remote-list .client', { hasText: 'Étroit' }).waitFor();
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('the remote header names the client once; the strip arrows leave the close button free', async () => {
  const env = await openShell({ storage: { langue: 'fr' }, viewport: SMALL });
  const { page } = env;
  try {
    await page.evaluate(FAKES);
    const head = await page.evaluate(async () => {
      const { workspaces, core } = window.__tarnelPage;
      const client = { id: 'c1', name: 'Alpha', host: 'alpha.test', protocol: 'sftp', local_path: '' };
      const conn = { conn: 7, root: '/srv/alpha', backend: core.remoteBackend('sftp', 7, 'Alpha', 'SFTP') };
      await workspaces.attachClient(client, conn);
      workspaces.showPanel('distant');
      workspaces.refreshRemoteView();
      return [document.getElementById('remote-name').textContent, document.getElementById('remote-root').textContent];
    });
    assert.deepEqual(head, ['Alpha', '/srv/alpha']);

    // Tabs added one by one, each shown as it comes: once the strip overflows,
    // the last (active) tab's close button lies wholly inside the strip.
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      for (let i = 0; i < 9; i++) L.add(new FakeTab(`onglet-numéro-${i}`));
    });
    await page.waitForFunction(() => !document.querySelector('.workspace:not(.hidden) .group-bar .arrow.next').classList.contains('hidden'));
    await frames(page);
    const close = await page.evaluate(() => {
      const g = window.__tarnelPage.workspaces.state.current.layout.groups[0];
      const b = g.active.header.querySelector('.close').getBoundingClientRect();
      const strip = g.list.getBoundingClientRect();
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      return { inside: b.left >= strip.left - 0.5 && b.right <= strip.right + 0.5, hit: !!hit && g.active.header.querySelector('.close').contains(hit) };
    });
    assert.deepEqual(close, { inside: true, hit: true });
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});
