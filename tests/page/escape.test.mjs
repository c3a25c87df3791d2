// Escape closes the open pop-up menu or the dialog on top, and the keyboard
// focus goes back where it was; a name typed in the tree is still cancelled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { project, shellOn, openTab } from './editor-helpers.mjs';

const tree = '#tree-host .tree:not(.hidden)';
const row = (p) => `${tree} .row[data-path="${p}"]`;
const shownMenus = (page) => page.evaluate(() =>
  [...document.querySelectorAll('.menu')].filter((m) => !m.classList.contains('hidden') && m.isConnected).length);
const focusIs = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  if (a.classList.contains('tree')) return 'tree';
  if (a.closest('.cm-editor')) return 'editor';
  return a.id || a.className;
});

test('Escape closes each menu and gives the focus back', async () => {
  const dir = await project({ 'notes.txt': 'un\n', 'sous/a.txt': 'a' });
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await openTab(page, `${dir}/notes.txt`);
    await page.locator(row(`${dir}/notes.txt`)).waitFor();
    // Each case: how the focus is placed, how the menu opens, where the focus goes back.
    const cases = [
      ['tree context menu', () => page.locator(row(`${dir}/notes.txt`)).click({ button: 'right' }), 'tree'],
      ['tree submenu', async () => {
        await page.locator(row(`${dir}/notes.txt`)).click({ button: 'right' });
        await page.locator('#ctx button', { hasText: 'Ouvrir avec' }).hover();
        await page.locator('.menu.openwith-menu').waitFor();
      }, 'tree'],
      ['tab menu', async () => {
        await page.locator('.workspace:not(.hidden) .cm-content').click();
        await page.locator('.workspace:not(.hidden) .tab.active').click({ button: 'right' });
      }, 'editor'],
      ['new-tab menu', async () => {
        await page.locator('.workspace:not(.hidden) .cm-content').click();
        await page.locator('.workspace:not(.hidden) .group-bar .plus').click();
      }, 'ib plus'],
    ];
    for (const [name, open, back] of cases) {
      await open();
      assert.ok((await shownMenus(page)) >= 1, `${name}: open`);
      await page.keyboard.press('Escape');
      assert.equal(await shownMenus(page), 0, `${name}: closed`);
      assert.equal(await focusIs(page), back, `${name}: focus`);
    }
    // The import menu of the client panel.
    await page.click('.side-icons [data-panel="distant"]');
    await page.click('#import-btn');
    assert.equal(await shownMenus(page), 1);
    await page.keyboard.press('Escape');
    assert.equal(await shownMenus(page), 0);
    assert.equal(await focusIs(page), 'import-btn');

    // A choice in a menu also gives the focus back, so that the dialog it
    // opens returns it there too.
    await page.click('.side-icons [data-panel="local"]');
    await page.locator(row(`${dir}/notes.txt`)).click({ button: 'right' });
    await page.locator('#ctx button', { hasText: 'Informations' }).click();
    await page.locator('.overlay .info-grid').waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.overlay').count(), 0);
    assert.equal(await focusIs(page), 'tree');

    // A name being typed in the tree: Escape cancels it and creates nothing.
    await page.locator(row(`${dir}/notes.txt`)).click({ button: 'right' });
    await page.locator('#ctx button', { hasText: 'Nouveau fichier' }).click();
    const input = page.locator(`${tree} input.edit`);
    await input.fill('jamais.txt');
    await page.keyboard.press('Escape');
    assert.equal(await input.count(), 0);
    assert.ok(!fs.existsSync(`${dir}/jamais.txt`));
    assert.equal(await focusIs(page), 'tree');
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});

test('Escape cancels the dialog on top even when the focus left it', async () => {
  const dir = await project({ 'notes.txt': 'un\n' });
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await page.locator(row(`${dir}/notes.txt`)).click();
    // Each case: the dialog (opened in the page) and what Escape answers.
    for (const [name, expected] of [['confirmation', false], ['password', null]]) {
      await page.evaluate((n) => {
        const d = window.__tarnelPage.dialogs;
        window.answer = n === 'confirmation' ? d.confirmDialog('Sûr ?', 'Oui') : d.passwordDialog('Connexion', 'ana@h:22');
      }, name);
      // A click on the backdrop leaves the focus on the page's body.
      await page.mouse.click(5, 5);
      assert.equal(await focusIs(page), 'body', name);
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => window.answer), expected, name);
      assert.equal(await page.locator('.overlay').count(), 0, name);
    }
    // Two dialogs: Escape closes the one on top only; the focus goes back
    // into the one below, then to the tree.
    await page.locator(row(`${dir}/notes.txt`)).click();
    await page.evaluate(() => {
      window.first = window.__tarnelPage.dialogs.confirmDialog('Premier ?', 'Oui');
      window.second = window.__tarnelPage.dialogs.confirmDialog('Second ?', 'Oui');
    });
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.second), false);
    assert.equal(await page.locator('.overlay').count(), 1);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Oui');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.first), false);
    assert.equal(await focusIs(page), 'tree');
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
  }
});
