// A long file in the real window: its text reaches the page in pieces taken
// by the bridge's world, the editor shows its first lines before the rest is
// in, and the text arrives exactly; a text whose pieces are
// refused closes the tab with the error.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, killWebProcess, waitFor, webProcesses } from './harness.mjs';
import { largeText } from '../bridge/large_text.mjs';

// About 3.3 MiB: lines of ASCII up to a four-byte character across the end
// of the first piece (256 KiB), then text with CR, CRLF, escapes and
// characters of every UTF-8 length across the later cuts.
function longFile() {
  const head = 'a'.repeat(99) + '\n';
  const lead = head.repeat(2621) + 'b'.repeat(256 * 1024 - 2 - 2621 * 100);
  return Buffer.concat([Buffer.from(lead + '\u{1D11E}\n', 'utf8'), largeText(3 * 1024 * 1024)]);
}

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

// The page's digest of a text's UTF-8 bytes.
const PAGE_SHA = `const sha = async (s) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(s)))]
  .map((b) => b.toString(16).padStart(2, '0')).join('');`;

// The program, its page in French whatever the machine's language.
async function started() {
  const p = new Program({ env: { LANGUAGE: 'fr_FR', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' } });
  await p.ready;
  await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 60000);
  return p;
}

test('a long file opens from its first lines and its whole text arrives exactly', async (t) => {
  const p = await started();
  t.after(() => p.kill());
  const file = path.join(p.home, 'home', 'long.js');
  const bytes = longFile();
  fs.writeFileSync(file, bytes);
  assert.equal(bytes.subarray(256 * 1024 - 2, 256 * 1024 + 2).toString('utf8'), '\u{1D11E}');
  // The names the texts wait under, as the bridge's world gets them.
  await p.eval(`
    const h = window.webkit.messageHandlers.tarnel;
    const post = h.postMessage.bind(h);
    window.__names = [];
    h.postMessage = (text) => post(text).then((r) => {
      if (r && Array.isArray(r.fetch)) window.__names.push(...r.fetch);
      return r;
    });`, 'main', 'tarnel-bridge');
  const got = await p.eval(`
    ${PAGE_SHA}
    const P = window.__tarnelPage;
    await P.loadLater();
    const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});
    // Shown before the rest is in, the rest still coming.
    const early = { coming: tab.filling !== null, lines: tab.view.state.doc.lines };
    await tab.filled;
    const whole = await window.__TARNEL__.invoke('read_file', { path: ${JSON.stringify(file)} });
    const out = {
      early, broken: !!tab.broken, readOnly: tab.view.state.readOnly, dirty: tab.dirty(),
      // The editor's lines are the file's, whatever ended them.
      sameLines: tab.view.state.doc.toString() === whole.content.split(/\\r\\n?|\\n/).join('\\n'),
      keys: Object.keys(whole).sort(), length: whole.content.length, sha: await sha(whole.content),
    };
    await tab.host.close(tab);
    return out;`);
  const text = bytes.toString('utf8');
  assert.equal(got.early.coming, true);
  assert.ok(got.early.lines > 1 && got.early.lines < text.split(/\r\n?|\n/).length, `first lines: ${got.early.lines}`);
  assert.deepEqual([got.broken, got.readOnly, got.dirty, got.sameLines], [false, false, false, true]);
  assert.deepEqual(got.keys, ['content', 'encoding', 'mtime']);
  assert.equal(got.length, text.length);
  assert.equal(got.sha, sha(bytes));
  // A text taken whole waits no more: asking for it again is refused, as is
  // a name nothing waits under; the page's own bridge goes on.
  const names = await p.eval('return window.__names;', 'main', 'tarnel-bridge');
  assert.equal(names.length, 2);
  const again = await p.eval(`
    const ask = (name) => window.__TARNEL__.invoke('shell:text_part', { name }).then(() => 'served', (e) => e);
    return [await ask(${JSON.stringify(names[0])}), await ask('0'.repeat(32)), await ask(42)];`);
  assert.deepEqual(again, ['Texte introuvable', 'Texte introuvable', 'Texte introuvable']);
});

test('a long text whose pieces are refused closes its tab with the error and writes nothing', async (t) => {
  const p = await started();
  t.after(() => p.kill());
  const dir = path.join(p.home, 'home', 'projet');
  fs.mkdirSync(dir);
  const file = path.join(dir, 'long.js');
  const bytes = longFile();
  fs.writeFileSync(file, bytes);
  const before = fs.statSync(file).mtimeMs;
  // Once the editor shows the first lines, something else takes the text's
  // next piece out of turn: the core hands each piece once, so the bridge's
  // world runs out of pieces before the text's size and the core refuses
  // the next it asks for.
  await p.eval(`
    const h = window.webkit.messageHandlers.tarnel;
    const post = h.postMessage.bind(h);
    const shown = () => new Promise((resolve) => {
      const look = () => (document.querySelector('.cm-editor') ? resolve() : requestAnimationFrame(look));
      look();
    });
    let asked = 0;
    window.__stolen = null;
    h.postMessage = async (text) => {
      if (JSON.parse(text).name === 'shell:text_part' && ++asked === 2) {
        await shown();
        window.__stolen = await post(text).then((r) => (r.ok ? r.value.text.length : r.error));
      }
      return post(text);
    };`, 'main', 'tarnel-bridge');
  const got = await p.eval(`
    const P = window.__tarnelPage;
    await P.loadLater();
    const status = document.getElementById('st-msg');
    const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(file)});
    await tab.filled;
    return { broken: !!tab.broken, open: P.workspaces.activeTab() === tab, status: status.textContent };`);
  assert.deepEqual(got, { broken: true, open: false,
                          status: 'Ouverture impossible : Réponse illisible : Texte introuvable' });
  assert.ok(await p.eval('return window.__stolen;', 'main', 'tarnel-bridge') > 0);
  assert.deepEqual(fs.readdirSync(dir), ['long.js']);
  assert.equal(fs.statSync(file).mtimeMs, before);
  assert.ok(fs.readFileSync(file).equals(bytes));
});

test('long texts left waiting go with their page: a page of a new web process finds none', async (t) => {
  const p = await started();
  t.after(() => p.kill());
  const file = path.join(p.home, 'home', 'long.js');
  fs.writeFileSync(file, longFile());
  // The bridge's world keeps the names of two replies' texts instead of
  // taking them.
  await p.eval(`
    const h = window.webkit.messageHandlers.tarnel;
    const post = h.postMessage.bind(h);
    window.__names = [];
    h.postMessage = (text) => post(text).then((r) => {
      if (!r || !Array.isArray(r.fetch)) return r;
      window.__names.push(...r.fetch);
      return { ok: false, error: 'gardé' };
    });`, 'main', 'tarnel-bridge');
  const refused = await p.eval(`
    const read = () => window.__TARNEL__.invoke('read_file', { path: ${JSON.stringify(file)} }).then(() => 'read', (e) => e);
    return [await read(), await read()];`);
  assert.deepEqual(refused, ['gardé', 'gardé']);
  const names = await p.eval('return window.__names;', 'main', 'tarnel-bridge');
  assert.equal(names.length, 2);
  // They wait: the page takes the first piece of one.
  const first = await p.eval(`return (await window.__TARNEL__.invoke('shell:text_part', { name: ${JSON.stringify(names[0])} })).text.length;`);
  assert.equal(first, 256 * 1024 - 2);
  const killed = killWebProcess(p);
  await waitFor(async () => {
    try {
      return webProcesses(p.proc.pid).some((pid) => pid !== killed) &&
        await p.eval('return document.documentElement.dataset.ready === "1"');
    } catch {
      return false;  // the page is being replaced
    }
  }, 30000);
  const after = await p.eval(`
    const ask = (name) => window.__TARNEL__.invoke('shell:text_part', { name }).then(() => 'served', (e) => e);
    return [await ask(${JSON.stringify(names[0])}), await ask(${JSON.stringify(names[1])})];`);
  assert.deepEqual(after, ['Texte introuvable', 'Texte introuvable']);
});
