// The print window's page: the job shown as sanitised markup, printing and
// closing through the host, and the print style.
import assert from 'node:assert/strict';
import { pageTest, openPage } from '../host/harness.mjs';

const JOB = '<h1>Plan</h1><p class="x" style="color:red">texte <b>gras</b></p>'
  + '<img src="data:image/png;base64,iVBORw0KGgo=" onerror="window.pwned=1">'
  + '<script>window.pwned=2</script><a href="javascript:window.pwned=3">lien</a>'
  + '<iframe src="index.html"></iframe>';

async function waitForCall(host, name) {
  for (let i = 0; i < 100; i++) {
    const found = (await host.calls()).filter((c) => c.name === name);
    if (found.length) return found;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('no call ' + name);
}

pageTest('the print page shows the job sanitised, prints it and closes', async ({ page, host }) => {
  await page.evaluate((html) => window.__TARNEL__.invoke('print_open', { title: 'plan.md', html }), JOB);
  assert.deepEqual((await host.calls()).filter((c) => c.name === 'open_print_window').map((c) => c.args),
                   [{ title: 'plan.md' }]);
  const w = await openPage({ host, file: 'print.html' });
  try {
    const p = w.page;
    await p.waitForFunction(() => document.getElementById('doc').children.length > 0);
    assert.equal(await p.title(), 'plan.md');
    const shown = await p.evaluate(() => ({
      html: document.getElementById('doc').innerHTML,
      pwned: window.pwned,
      kept: !!document.querySelector('#doc p.x[style] b') && !!document.querySelector('#doc img[src^="data:"]'),
    }));
    assert.match(shown.html, /<h1>Plan<\/h1>/);
    assert.doesNotMatch(shown.html, /script|onerror|javascript:|iframe/);
    assert.equal(shown.kept, true);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await p.evaluate(() => window.pwned), undefined);

    // Reloading shows the same job.
    await p.reload();
    await p.waitForFunction(() => document.getElementById('doc').children.length > 0);
    assert.equal(await p.title(), 'plan.md');

    await p.click('#print');
    const printed = await waitForCall(host, 'print_window');
    assert.equal(printed[0].label, 'impression');
    await p.click('#close');
    const closed = await waitForCall(host, 'shell:window_close');
    assert.equal(closed[0].label, 'impression');
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

pageTest('without a job the document stays empty', { file: 'print.html' }, async ({ page, errors }) => {
  await page.evaluate(() => localStorage.setItem('langue', 'fr'));
  await page.reload();
  await page.waitForLoadState('networkidle');
  assert.equal(await page.evaluate(() => document.getElementById('doc').innerHTML), '');
  assert.equal(await page.title(), 'Imprimer');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.toolbar button')].map((b) => b.textContent)),
                   ['Fermer', 'Imprimer…']);
  assert.deepEqual(errors, []);
});

pageTest('on paper the toolbar goes and the document takes the page', { file: 'print.html' }, async ({ page }) => {
  await page.waitForLoadState('networkidle');
  const look = () => page.evaluate(() => {
    const bar = getComputedStyle(document.querySelector('.toolbar'));
    const main = getComputedStyle(document.getElementById('doc'));
    return { bar: bar.display, position: bar.position, shadow: main.boxShadow, margin: main.marginTop,
             body: getComputedStyle(document.body).backgroundColor };
  });
  const screen = await look();
  assert.equal(screen.position, 'fixed');
  assert.equal(screen.margin, '64px');
  assert.equal(screen.body, 'rgb(233, 233, 236)');
  await page.emulateMedia({ media: 'print' });
  const paper = await look();
  // The document style of printed Markdown applies too.
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).color), 'rgb(26, 26, 26)');
  assert.equal(paper.bar, 'none');
  assert.equal(paper.shadow, 'none');
  assert.equal(paper.margin, '0px');
  assert.equal(paper.body, 'rgb(255, 255, 255)');
});

pageTest('in German the toolbar speaks German', async ({ page, host }) => {
  await page.evaluate(() => localStorage.setItem('langue', 'de'));
  const w = await openPage({ host, file: 'print.html' });
  try {
    await w.page.waitForLoadState('networkidle');
    const texts = await w.page.evaluate(() => [...document.querySelectorAll('.toolbar .hint, .toolbar button')]
      .map((e) => e.textContent));
    assert.deepEqual(texts, ['Im Druckdialog: den Drucker wählen, oder «In Datei drucken» als PDF.',
                             'Schliessen', 'Drucken…']);
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});
