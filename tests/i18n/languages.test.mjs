// The page in English, German and Italian: after a start in each language, no
// text of the tables is left in its French form in what the shell shows (text,
// and the title, aria-label and placeholder of shown elements), in each side
// panel and in the new-tab menu.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageTest, sourceDir } from '../host/harness.mjs';
import { isFrenchSentence } from './french.mjs';
import { visitShell } from '../page/shell-visit.mjs';

async function table(code) {
  const src = fs.readFileSync(path.join(sourceDir, 'assets', 'js', 'i18n', `${code}.js`), 'utf8');
  return (await import('data:text/javascript;charset=utf-8,' + encodeURIComponent(src))).default;
}

// Texts of shown elements: trimmed text nodes with a letter, and the three
// translated attributes.
function shownTexts() {
  const shown = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.display === 'none' || style.visibility === 'hidden') return false;
    }
    return el.getClientRects().length > 0;
  };
  const where = (el) => el.id || `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.nodeValue.trim();
    if (text && /\p{L}/u.test(text) && shown(n.parentElement)) out.push({ text, where: where(n.parentElement) });
  }
  for (const el of document.body.querySelectorAll('[title], [aria-label], [placeholder]')) {
    if (!shown(el)) continue;
    for (const attr of ['title', 'aria-label', 'placeholder']) {
      const text = el.getAttribute(attr);
      if (text) out.push({ text, where: `${where(el)}@${attr}` });
    }
  }
  return out;
}

async function visit(page) {
  const seen = [];
  const look = async (step) => {
    for (const s of await page.evaluate(shownTexts)) seen.push({ ...s, step });
  };
  await visitShell(page, look);
  return seen;
}

for (const code of ['en', 'de', 'it']) {
  pageTest(`the shell shows no French text of the tables in ${code}`, async ({ page, errors, t }) => {
    const pairs = await table(code);
    const changed = new Map(pairs.filter(([fr, tr]) => fr !== tr));
    const translations = new Set(pairs.map(([, tr]) => tr));

    await page.evaluate((c) => localStorage.setItem('langue', c), code);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { polling: 50 });
    assert.equal(await page.evaluate(() => window.__tarnelPage?.core?.pageLanguage ?? localStorage.getItem('langue')), code);

    const seen = await visit(page);
    const left = seen.filter((s) => changed.has(s.text) && !translations.has(s.text)).map((s) => `${s.step}: ${s.where}: ${JSON.stringify(s.text)}`);
    assert.deepEqual([...new Set(left)], [], `French texts left in ${code}`);
    // The visit did see the shell, translated.
    assert.ok(seen.filter((s) => translations.has(s.text)).length >= 20, 'translated labels seen');
    for (const s of seen) {
      if (!translations.has(s.text) && isFrenchSentence(s.text)) {
        t.diagnostic(`${code}: French text without a key: ${s.step}: ${s.where}: ${JSON.stringify(s.text)}`);
      }
    }
    assert.deepEqual(errors, []);
  });
}
