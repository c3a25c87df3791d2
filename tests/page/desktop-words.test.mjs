// The page speaks this desktop's words in every language: shortcuts read as
// the language's key names (Ctrl+Shift+V, Strg+Umschalt+V), the computer is
// "this computer", and counts agree with their number. Checked over the whole
// document (shown or not) after opening the main surfaces: side panels, the
// new-tab menu, the tree's context menu, the information dialog, the client
// dialog and an editor tab with its tools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openShell } from './helpers.mjs';
import { project, openTab } from './editor-helpers.mjs';
import { visitShell } from './shell-visit.mjs';

// Every text of the document: text nodes, and the attributes the user reads.
function documentTexts() {
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.nodeValue.trim();
    if (text && n.parentElement.closest('.cm-content') === null) out.push({ text, where: n.parentElement.id || n.parentElement.className });
  }
  for (const el of document.body.querySelectorAll('[title], [aria-label], [placeholder]')) {
    for (const attr of ['title', 'aria-label', 'placeholder']) {
      const text = el.getAttribute(attr);
      if (text) out.push({ text, where: `${el.id || el.className}@${attr}` });
    }
  }
  return out;
}

const FOREIGN = /[⌘⇧⌥⌃]|\bMac\b|\bmacOS\b/u;

// What each language must show, read from the elements that carry it.
const CASES = [
  { code: 'en', preview: 'Preview (Ctrl+Shift+V)', transfer: 'Transfers (computer ⇄ client)', terminal: 'Ctrl+Shift+`',
    saveAll: 'Save all (Ctrl+Alt+S)', oneItem: '1 item', keyFile: 'Choose a key file on this computer…' },
  { code: 'de', preview: 'Vorschau (Strg+Umschalt+V)', transfer: 'Übertragungen (Computer ⇄ Client)', terminal: 'Strg+Umschalt+`',
    saveAll: 'Alle sichern (Strg+Alt+S)', oneItem: '1 Element', keyFile: 'Schlüsseldatei auf diesem Computer wählen…' },
  { code: 'it', preview: 'Anteprima (Ctrl+Maiusc+V)', transfer: 'Trasferimenti (computer ⇄ client)', terminal: 'Ctrl+Maiusc+`',
    saveAll: 'Salva tutto (Ctrl+Alt+S)', oneItem: '1 elemento', keyFile: 'Scegli un file di chiave su questo computer…' },
  { code: 'fr', preview: 'Aperçu (Ctrl+Maj+V)', transfer: 'Transferts (ordinateur ⇄ client)', terminal: 'Ctrl+Maj+`',
    saveAll: 'Tout enregistrer (Ctrl+Alt+S)', oneItem: '1 élément', keyFile: 'Choisir un fichier de clé sur cet ordinateur…' },
];

for (const c of CASES) {
  test(`desktop words and counts in ${c.code}`, async () => {
    const dir = await project({ 'A.md': '# Titre\n', 'sous/un.txt': 'un' });
    const env = await openShell({ storage: { langue: c.code, root: dir } });
    const { page } = env;
    const seen = [];
    const look = async (step) => {
      for (const s of await page.evaluate(documentTexts)) seen.push({ ...s, step });
    };
    try {
      await visitShell(page, look);
      assert.equal(await page.locator('#term-menu [data-term="local"] .kbd').textContent(), c.terminal);

      // The tree's context menu on a folder, then its information dialog: the
      // folder holds one item.
      const folder = page.locator(`#tree-host .tree:not(.hidden) .row[data-path="${dir}/sous"]`);
      await folder.click({ button: 'right' });
      const items = page.locator('#ctx > button');
      await items.first().waitFor();
      await look('context menu');
      const information = await page.evaluate(() => window.__tarnelPage.core.tr('Informations'));
      await items.filter({ hasText: information }).click();
      const contentLabel = await page.evaluate(() => window.__tarnelPage.core.tr('Contenu'));
      const content = page.locator('.overlay .info-grid dt', { hasText: contentLabel }).locator('xpath=following-sibling::dd[1]');
      await content.waitFor();
      assert.equal(await content.textContent(), c.oneItem);
      await look('information dialog');
      await page.click('.overlay .dialog-actions button.primary');
      await page.waitForSelector('.overlay', { state: 'detached' });

      await page.click('[data-panel="distant"]');
      await page.click('#import-btn');
      await page.waitForSelector('#import-menu:not(.hidden)');
      await look('import menu');
      await page.click('#import-menu [data-import="nouveau"]');
      await page.waitForSelector('.overlay .client-dialog');
      await look('client dialog');
      await page.fill('#cd-host', '127.0.0.1');
      const keyOptions = await page.locator('.client-dialog option').allTextContents();
      assert.ok(keyOptions.includes(c.keyFile), `key file option among ${JSON.stringify(keyOptions)}`);
      await page.click('.client-dialog .dialog-actions button:not(.primary)');
      await page.waitForSelector('.overlay', { state: 'detached' });

      await openTab(page, `${dir}/A.md`);
      await page.waitForSelector('.workspace:not(.hidden) .ib.eye');
      assert.equal(await page.locator('.workspace:not(.hidden) .ib.eye').first().getAttribute('title'), c.preview);
      assert.equal(await page.locator('#remote-transfert').getAttribute('title'), c.transfer);
      assert.equal(await page.locator('#st-dirty').getAttribute('title'), c.saveAll);
      await look('editor tab');

      const foreign = seen.filter((s) => FOREIGN.test(s.text)).map((s) => `${s.step}: ${s.where}: ${JSON.stringify(s.text)}`);
      assert.deepEqual([...new Set(foreign)], [], `shortcut symbols or another make's name in ${c.code}`);
      assert.ok(seen.length > 100, 'the visit read the page');
      assert.deepEqual(env.errors, []);
    } finally {
      await env.close();
    }
  });
}
