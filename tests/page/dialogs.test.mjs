// In-page dialogs: confirmation and password prompt, keys and answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withShell } from './helpers.mjs';

const FR = { langue: 'fr' };

test('confirmation: markup shown literally, danger button focused, Escape answers false', async () => {
  await withShell({ storage: FR }, async ({ page }) => {
    await page.evaluate(() => {
      window.answer = window.__tarnelPage.dialogs.confirmDialog('Supprimer <b>x</b> ?', 'Supprimer', true);
    });
    const d = await page.evaluate(() => ({
      text: document.querySelector('.overlay .dialog p').textContent,
      bold: document.querySelectorAll('.overlay b').length,
      role: document.querySelector('.overlay .dialog').getAttribute('role'),
      buttons: [...document.querySelectorAll('.overlay button')].map((b) => [b.textContent, b.className]),
      focused: document.activeElement.textContent,
      color: getComputedStyle(document.querySelector('.overlay button.danger')).color,
    }));
    assert.deepEqual(d.buttons, [['Annuler', ''], ['Supprimer', 'danger primary']]);
    assert.equal(d.text, 'Supprimer <b>x</b> ?');
    assert.equal(d.bold, 0);
    assert.equal(d.role, 'dialog');
    assert.equal(d.focused, 'Supprimer');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.answer), false);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.overlay').length), 0);

    await page.evaluate(() => {
      window.answer = window.__tarnelPage.dialogs.confirmDialog('Ok ?', 'Oui');
    });
    assert.equal(await page.evaluate(() => document.querySelector('.overlay button:last-child').className), 'primary');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.answer), true);
  });
});

test('password prompt: defaults, Enter needs a text, the button answers even an empty one', async () => {
  await withShell({ storage: FR }, async ({ page }) => {
    const open = (opts) => page.evaluate((o) => {
      window.answer = window.__tarnelPage.dialogs.passwordDialog('Connexion à Prod', 'ana@prod.test:22', o);
    }, opts);
    const answer = () => page.evaluate(() => Promise.race([window.answer, new Promise((r) => setTimeout(() => r('pending'), 100))]));
    await open({});
    const d = await page.evaluate(() => ({
      texts: [...document.querySelectorAll('.overlay p')].map((p) => [p.className, p.textContent]),
      label: document.querySelector('.overlay label').firstChild.textContent,
      input: [document.activeElement.type, document.activeElement.autocomplete],
      buttons: [...document.querySelectorAll('.overlay button')].map((b) => [b.textContent, b.className]),
    }));
    assert.deepEqual(d, {
      texts: [
        ['dialog-title', 'Connexion à Prod'],
        ['dim', 'ana@prod.test:22'],
        ['dim small', 'Gardé dans le trousseau du système, jamais dans un fichier.'],
      ],
      label: 'Mot de passe',
      input: ['password', 'off'],
      buttons: [['Annuler', ''], ['Se connecter', 'primary']],
    });
    await page.keyboard.press('Enter');
    assert.equal(await answer(), 'pending');
    await page.click('.overlay button.primary');
    assert.equal(await answer(), '');

    await open({ label: 'Phrase secrète', ok: 'Importer', note: 'Note' });
    assert.equal(await page.textContent('.overlay button.primary'), 'Importer');
    await page.keyboard.type('s3cret é');
    await page.keyboard.press('Enter');
    assert.equal(await answer(), 's3cret é');

    await open({});
    await page.keyboard.type('x');
    await page.keyboard.press('Escape');
    assert.equal(await answer(), null);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.overlay').length), 0);
  });
});

test('several dialogs stack, the backdrop does not close them', async () => {
  await withShell({ storage: FR }, async ({ page }) => {
    await page.evaluate(() => {
      const { dialogs } = window.__tarnelPage;
      dialogs.openDialog((d) => d.append('premier'));
      dialogs.openDialog((d) => d.append('second'));
    });
    await page.mouse.click(5, 5);
    const r = await page.evaluate(() => [...document.querySelectorAll('.overlay')].map((o) => [o.textContent, getComputedStyle(o).zIndex]));
    assert.deepEqual(r, [['premier', '100'], ['second', '100']]);
  });
});
