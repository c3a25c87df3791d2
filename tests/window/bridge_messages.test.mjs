// Page messages of every shape through the window's message handler (the
// bridge's isolated world posts them as the page's port would): each gets its
// one reply or is dropped, and the window keeps serving. Each message has a
// reply of WebKit's own here: a dropped one resolves it with no envelope.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program } from './harness.mjs';
import { messageCases, savedBytes, assertReplies, assertDropLines } from '../bridge/message_cases.mjs';
import { largeText } from '../bridge/large_text.mjs';

test('each message gets its one reply or is dropped with one line on standard error', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  const saved = path.join(p.home, 'home', 'demi.txt');
  const cases = messageCases(saved);
  // Replies come back in the order of the messages: once the probe's reply
  // is in, whatever the message before it was to get has arrived.
  const got = await p.eval(`
    const handler = window.webkit.messageHandlers.tarnel;
    const out = [];
    for (const text of ${JSON.stringify(cases.map((c) => c.text))}) {
      const settled = [];
      handler.postMessage(text).then((r) => settled.push(r === undefined ? 'no envelope' : { ...r }),
                                     (e) => settled.push({ thrown: String(e) }));
      const probe = await handler.postMessage(JSON.stringify({ id: 1, kind: 'invoke', name: 'home_dir', args: {} }));
      out.push({ settled: [...settled], probe: { ...probe } });
    }
    return out;`, 'main', 'tarnel-bridge');
  for (const [i, c] of cases.entries()) {
    const { settled, probe } = got[i];
    assert.deepEqual(probe, { ok: true, value: path.join(p.home, 'home') }, c.what);
    assert.equal(settled.length, 1, `${c.what}: settled once`);
    assertReplies(c, settled.filter((s) => s !== 'no envelope'));
  }
  assert.deepEqual(fs.readFileSync(saved), savedBytes);
  await assertDropLines(() => p.stderr, cases);
  // The page's own bridge still answers.
  assert.equal(await p.eval(`return typeof (await window.__TARNEL__.invoke('home_dir'));`), 'string');
});

test('a large text answer reaches the page whole, in pieces; a long listing as its text', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  const file = path.join(p.home, 'home', 'grand.txt');
  const bytes = largeText(8 * 1024 * 1024);
  fs.writeFileSync(file, bytes);
  const small = path.join(p.home, 'home', 'moyen.txt');
  fs.writeFileSync(small, largeText(1024 * 1024));
  const zip = path.join(p.home, 'home', 'petit.zip');
  execFileSync('python3', ['-c', `import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("a/\u00e9t\u00e9 \\"1\\".txt", b"x")`, zip]);
  // What the bridge's world gets from the handler.
  const envelopes = await p.eval(`
    const handler = window.webkit.messageHandlers.tarnel;
    const send = (name, args) => handler.postMessage(JSON.stringify({ id: 1, kind: 'invoke', name, args }));
    const file = await send('read_file', { path: ${JSON.stringify(file)} });
    const list = await send('archive_list', { protocol: 'local', conn: null, label: 'local', path: ${JSON.stringify(zip)} });
    const small = await send('read_file', { path: ${JSON.stringify(small)} });
    return { file: { ok: file.ok, keys: Object.keys(file).sort(), texts: file.texts, content: file.value.content,
                     names: file.fetch.map((n) => /^[0-9a-f]{32}$/.test(n)) },
             small: { ok: small.ok, keys: Object.keys(small).sort(), type: typeof small.value.content },
             list: { ok: list.ok, keys: Object.keys(list).sort(), type: typeof list.json } };`, 'main', 'tarnel-bridge');
  // A long text waits under an unguessable name, taken in pieces; one of a
  // megabyte or less comes as a string of the value.
  assert.deepEqual(envelopes, { file: { ok: true, keys: ['fetch', 'ok', 'texts', 'value'], texts: [['content', bytes.length]],
                                        content: null, names: [true] },
                                small: { ok: true, keys: ['ok', 'value'], type: 'string' },
                                list: { ok: true, keys: ['json', 'ok'], type: 'string' } });
  // And what the page's own bridge resolves with.
  const got = await p.eval(`
    const r = await window.__TARNEL__.invoke('read_file', { path: ${JSON.stringify(file)} });
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(r.content));
    const list = await window.__TARNEL__.invoke('archive_list', { protocol: 'local', conn: null, label: 'local', path: ${JSON.stringify(zip)} });
    return { encoding: r.encoding, length: r.content.length, names: list.map((e) => e.name),
             sha: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };`);
  assert.deepEqual(got, { encoding: 'utf-8', length: bytes.toString('utf8').length, names: ['a/été "1".txt'],
                          sha: crypto.createHash('sha256').update(bytes).digest('hex') });
});

test('a long listing: a short first run in the reply, the next ones taken one by one, whole and in order', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  const dir = path.join(p.home, 'home', 'liste');
  fs.mkdirSync(dir);
  const N = 5000;
  const names = Array.from({ length: N }, (_, i) => `f${String(i).padStart(6, '0')} "${i % 7 ? 'x' : ','}".txt`);
  for (const n of names) fs.closeSync(fs.openSync(path.join(dir, n), 'w'));
  const got = await p.eval(`
    const handler = window.webkit.messageHandlers.tarnel;
    const send = (name, args) => handler.postMessage(JSON.stringify({ id: 1, kind: 'invoke', name, args }));
    const r = await send('list_dir', { path: ${JSON.stringify(dir)} });
    const sizes = [r.json.length];
    const lists = [JSON.parse(r.json)];
    for (;;) {
      const part = await send('shell:listing_part', { name: r.more });
      sizes.push(part.value.json.length);
      lists.push(JSON.parse(part.value.json));
      if (part.value.last) break;
    }
    const again = await send('shell:listing_part', { name: r.more });
    return { keys: Object.keys(r).sort(), sizes, names: [].concat(...lists).map((e) => e.name), again };`,
  'main', 'tarnel-bridge');
  assert.deepEqual(got.keys, ['json', 'more', 'ok']);
  // The first run holds a view's rows and little more; the others are long.
  const entry = Buffer.byteLength(JSON.stringify({ name: names[0], path: path.join(dir, names[0]), is_dir: false }));
  assert.ok(got.sizes[0] >= 32 * 1024 && got.sizes[0] < 32 * 1024 + 2 * entry, `first run: ${got.sizes[0]} bytes`);
  for (const size of got.sizes.slice(1, -1)) assert.ok(size >= 256 * 1024, `run of ${size} bytes`);
  assert.ok(got.sizes.length >= 3, `runs: ${got.sizes}`);
  assert.deepEqual(got.names, names);
  // Taken whole, the listing waits no more.
  assert.deepEqual(got.again, { ok: false, error: 'Liste introuvable' });
});

test('a request leaves for the core at once, while the page script that made it still runs', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  const file = path.join(p.home, 'home', 'aussitot.txt');
  // The page asks for the file, then keeps its thread busy for ten seconds:
  // the file is made meanwhile, not once the page is free again.
  let seenAt = null;
  const poll = setInterval(() => { if (seenAt === null && fs.existsSync(file)) seenAt = Date.now(); }, 20);
  try {
    await p.eval(`
      window.__TARNEL__.invoke('create_file', { path: ${JSON.stringify(file)} });
      const end = Date.now() + 10000;
      while (Date.now() < end) { /* busy */ }
      return true;`);
    const freeAt = Date.now();
    assert.ok(seenAt !== null && seenAt < freeAt, `file seen at ${seenAt}, page free at ${freeAt}`);
  } finally {
    clearInterval(poll);
  }
});

test('events reach the page whole and in order, and those sent before a request before its reply', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  // Events of every size a terminal's flood sends and beyond (several in one
  // batch), texts beyond ASCII, quotes and line breaks; after the last, a
  // request whose reply must find every one of them arrived.
  const sizes = [0, 1, 100, 65536, 300000, 7, 1 << 20, 3];
  const got = await p.eval(`
    const T = window.__TARNEL__;
    const text = (n) => 'é"\\n€'.repeat(n >> 2) + 'x'.repeat(n & 3);
    const sizes = ${JSON.stringify(sizes)};
    const seen = [];
    const stop = await T.listen('bridge-probe', (e) => seen.push(e.payload));
    for (const [i, n] of sizes.entries()) T.emit('bridge-probe', { i, text: text(n) });
    await T.invoke('home_dir', {});
    const atReply = seen.map((s) => [s.i, s.text.length, s.text === text(sizes[s.i])]);
    stop();
    return atReply;`);
  assert.deepEqual(got, sizes.map((n, i) => [i, (n >> 2) * 4 + (n & 3), true]));
});
