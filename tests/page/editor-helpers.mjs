// Helpers of the editor and tree page tests: project folders under the test
// host's home, the page on such a folder, the active tab's state.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openShell, sharedHost } from './helpers.mjs';

/** A fresh project folder under the host's home with the given files. */
export async function project(files) {
  const host = await sharedHost();
  const dir = fs.mkdtempSync(path.join(host.home, 'proj-'));
  for (const [name, content] of Object.entries(files)) {
    const p = path.join(dir, name);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    if (content === null) fs.mkdirSync(p, { recursive: true });
    else fs.writeFileSync(p, content);
  }
  return dir;
}

/** The page in French, its workspace on `dir`. */
export const shellOn = (dir) => openShell({ storage: { langue: 'fr', root: dir } });

/** Opens a local file through the shell's openFile; answers the tab's label. */
export const openTab = (page, p) => page.evaluate(async (p) => {
  const P = window.__tarnelPage;
  const t = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, p);
  return t ? t.labelEl.textContent : null;
}, p);

/** Facts about the active tab. */
export const active = (page) => page.evaluate(() => {
  const t = window.__tarnelPage.workspaces.activeTab();
  if (!t) return null;
  const ed = t.kind === 'editor';
  return {
    kind: t.kind, viewKind: t.viewKind, label: t.labelEl.textContent, title: t.header.title, path: t.path,
    text: ed ? t.text() : null, dirty: ed ? t.dirty() : null, headerDirty: t.header.classList.contains('dirty'),
    banner: ed && !t.banner.classList.contains('hidden') ? t.banner.textContent : null,
    buttons: ed ? Array.from(t.banner.querySelectorAll('button'), (b) => b.textContent) : [],
    readOnly: ed ? t.view.state.readOnly : null, status: t.status(),
    head: ed ? t.view.state.selection.main.head : null, length: ed ? t.view.state.doc.length : null,
  };
});

export const sel = '.workspace:not(.hidden) .tab-content:not(.hidden)';

/** Waits until `check(await active(page))` holds; fails with the last state. */
export async function until(page, check, what, ms = 6000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await active(page);
    if (last && check(last)) return last;
    if (Date.now() > end) assert.fail(`${what}: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function untilFile(p, content, ms = 5000) {
  const end = Date.now() + ms;
  while (!(fs.existsSync(p) && fs.readFileSync(p, 'utf8') === content)) {
    if (Date.now() > end) assert.fail(`${p}: ${fs.existsSync(p) ? JSON.stringify(fs.readFileSync(p, 'utf8')) : 'missing'}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Waits until the core watches `dir` for the page. */
export async function watched(env, dir) {
  const end = Date.now() + 15000;
  while (!(await env.log()).some(([n, a]) => n === 'watch_dirs' && a.dirs.includes(dir))) {
    if (Date.now() > end) assert.fail('folder not watched: ' + dir);
    await new Promise((r) => setTimeout(r, 50));
  }
  // The log shows the request as the page sent it; the core runs requests
  // in the order they come, so the answer of one sent after it means that
  // the folder's watch is in place (a change made before would go unseen).
  await env.page.evaluate(() => window.__TARNEL__.invoke('home_dir', {}));
}

/** Writes a file as another program would, with a later modification time. */
export function outside(p, content, secondsLater) {
  fs.writeFileSync(p, content);
  const t = Date.now() / 1000 + secondsLater;
  fs.utimesSync(p, t, t);
}

export async function typeAtEnd(page, text) {
  await page.locator(`${sel} .cm-content`).click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

export const save = (host) => host.sendEvent('menu-fichier', 'fichier-enregistrer');
export const status = (page) => page.locator('#st-msg').textContent();

