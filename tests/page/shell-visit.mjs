// A walk over the shell's main surfaces for tests that read what the page
// shows: the start, each side panel, and the new-tab menu (closed again).
// `look(step)` is called after each surface is open.
export async function visitShell(page, look) {
  await look('start');
  for (const panel of ['distant', 'search', 'local']) {
    await page.click(`[data-panel="${panel}"]`);
    await look(`panel ${panel}`);
  }
  await page.click('.ib.plus');
  await page.waitForSelector('#term-menu:not(.hidden)');
  await look('new-tab menu');
  await page.keyboard.press('Escape');
}
