// A book read offline: a chapter that asks a local HTTP listener for its
// pictures, style sheets and scripts, and whose script fetches and opens a
// WebSocket, reaches nothing; the book's own files still load.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openShell } from './helpers.mjs';
import { sourceDir } from '../host/harness.mjs';
import { project, openTab, sel } from './editor-helpers.mjs';
import { offlineChapter, startListener } from './offline-book.mjs';

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

test('a book whose chapter calls out to the network reaches nothing', async () => {
  const { heard, remote, close } = await startListener();

  const dir = await project({});
  const book = path.join(dir, 'Appel.epub');
  const chapter = offlineChapter(remote);
  fs.writeFileSync(`${book}.json`, JSON.stringify([
    { name: 'META-INF/container.xml', text: '<container><rootfiles><rootfile full-path="content.opf"/></rootfiles></container>' },
    { name: 'content.opf', text: '<package><metadata><title>Appel</title></metadata><manifest>'
      + '<item id="a" href="a.xhtml"/></manifest><spine><itemref idref="a"/></spine></package>' },
    { name: 'a.xhtml', text: chapter },
    { name: 'pic.png', hex: Buffer.from(PNG, 'base64').toString('hex') },
  ]));
  execFileSync('/usr/bin/python3', [path.join(sourceDir, 'tests/preview/make_epub.py'), book, `${book}.json`]);
  const env = await openShell({ storage: { langue: 'fr', root: dir } });
  const { page } = env;
  try {
    await openTab(page, book);
    const reading = page.frameLocator(`${sel}.viewer.apercu iframe`);
    const ch = reading.frameLocator('iframe[name="ch"]');
    // Once the chapter has loaded and its fetch and WebSocket have ended,
    // the policy has refused each of them and none reached the listener;
    // the book's own picture loaded.
    const done = await ch.locator('h1', { hasText: /^fini/ }).textContent({ timeout: 15000 });
    const refused = done.replace('fini ', '').split(',');
    for (const d of ['connect-src', 'img-src', 'script-src', 'style-src']) {
      assert.ok(refused.some((r) => r.startsWith(d)), done);
    }
    assert.equal(await ch.locator('#propre').evaluate((img) => img.naturalWidth), 1);
    assert.deepEqual(heard, []);
    assert.deepEqual(env.errors, []);
  } finally {
    await env.close();
    await close();
  }
});
