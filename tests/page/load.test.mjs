// The application page and the print page load in the test host without an
// uncaught error.
import assert from 'node:assert/strict';
import { pageTest } from '../host/harness.mjs';

for (const file of ['index.html', 'print.html']) {
  pageTest(`${file} loads without errors`, { file }, async ({ page, errors }) => {
    await page.waitForLoadState('networkidle');
    assert.deepEqual(errors, []);
    assert.equal(await page.evaluate(() => window.__TARNEL__.label),
                 file === 'print.html' ? 'impression' : 'main');
  });
}
