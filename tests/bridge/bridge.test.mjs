// The page <-> core bridge through the test host: requests, the three kinds
// of reply, events and the page's own events. Tests that look at the host's
// record of calls, open other windows or end the host have a host of their
// own; the others share one.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { openPage, pageTest, sourceDir, startHost } from '../host/harness.mjs';
import { largeText } from './large_text.mjs';

pageTest('JSON values make the round trip unchanged', { shared: true }, async ({ page }) => {
  const values = [
    null, true, 0, 4294967295, -12.5, '', 'é/ü — “quotes” \u0001 \n\t', [1, [2, {}]],
    { b: 1, a: { 'clé': ['x', null] } },
  ];
  const got = await page.evaluate(async (vs) => {
    const out = [];
    for (const v of vs) out.push(await window.__TARNEL__.invoke('test_echo', { json: JSON.stringify(v) }));
    return out;
  }, values);
  assert.deepEqual(got, values);
  // Key order of records is kept.
  const keys = await page.evaluate(async () =>
    Object.keys(await window.__TARNEL__.invoke('test_echo', { json: '{"z":1,"a":2,"m":3}' })));
  assert.deepEqual(keys, ['z', 'a', 'm']);
});

// Defines window.__wire(url) in a page: a WebSocket of its own to the host's
// bridge, with its replies (not events) as they come: reply(n) resolves with
// the text of the n-th.
const WIRE = `window.__wire = async (url) => {
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  const replies = [];
  let arrived = () => {};
  ws.onmessage = (e) => {
    if (typeof e.data !== 'string' || e.data.startsWith('{"kind"')) return;
    replies.push(e.data);
    arrived();
  };
  const reply = (n) => new Promise((resolve) => {
    arrived = () => { if (replies.length >= n) resolve(replies[n - 1]); };
    arrived();
  });
  return { ws, reply, replies };
};`;

pageTest('a large text answer arrives whole, its text as UTF-8 bytes fetched once after the envelope', { shared: true }, async ({ page, host }) => {
  const file = path.join(host.home, 'home', 'grand.txt');
  const bytes = largeText(8 * 1024 * 1024);
  fs.writeFileSync(file, bytes);
  // A two-byte character across the 1 MiB mark.
  const cut = path.join(host.home, 'home', 'coupe.txt');
  const cutText = `${'a'.repeat(1024 * 1024 - 1)}é${'z'.repeat(100)}`;
  fs.writeFileSync(cut, cutText);
  const got = await page.evaluate(async ([p, q]) => {
    const r = await window.__TARNEL__.invoke('read_file', { path: p });
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(r.content));
    const c = await window.__TARNEL__.invoke('read_file', { path: q });
    return { keys: Object.keys(r), encoding: r.encoding, length: r.content.length, cut: c.content,
             sha: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
  }, [file, cut]);
  assert.deepEqual(got.keys, ['content', 'encoding', 'mtime']);
  assert.equal(got.encoding, 'utf-8');
  assert.equal(got.length, bytes.toString('utf8').length);
  assert.equal(got.sha, crypto.createHash('sha256').update(bytes).digest('hex'));
  assert.ok(got.cut === cutText, 'character across the 1 MiB mark');
  // On the wire: the envelope names the text and its size, the value holds
  // null in its place, and the bytes wait at the address given for one fetch
  // with the host's token; a text left unfetched goes with the connection of
  // its page.
  await page.evaluate(WIRE);
  const wire = await page.evaluate(async ({ url, p, token }) => {
    const { ws, reply } = await window.__wire(url);
    ws.send(JSON.stringify({ id: 77, kind: 'invoke', name: 'read_file', args: { path: p } }));
    const envelope = await reply(1);
    const where = JSON.parse(envelope).fetch[0];
    const status = async (u) => (await fetch(u, { cache: 'no-store' })).status;
    const withoutToken = await status(where);
    const res = await fetch(`${where}?t=${token}`, { cache: 'no-store' });
    const body = new Uint8Array(await res.arrayBuffer());
    const digest = await crypto.subtle.digest('SHA-256', body);
    const again = await status(`${where}?t=${token}`);
    ws.send(JSON.stringify({ id: 78, kind: 'invoke', name: 'read_file', args: { path: p } }));
    const left = JSON.parse(await reply(2)).fetch[0];
    await new Promise((resolve) => { ws.onclose = resolve; ws.close(); });
    // The host drops it once it has seen the connection end.
    let afterClose = 200;
    for (const deadline = Date.now() + 20000; afterClose === 200 && Date.now() < deadline;) {
      afterClose = await status(`${left}?t=${token}`);
    }
    return { envelope, where, withoutToken, status: res.status, type: res.headers.get('content-type'),
             length: body.length, again, afterClose,
             sha: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
  }, { url: `ws://127.0.0.1:${host.port}/bridge?t=${host.token}&label=main`, p: file, token: host.token });
  const envelope = JSON.parse(wire.envelope);
  assert.ok(wire.envelope.startsWith(`{"id":77,"ok":true,"texts":[["content",${bytes.length}]],"fetch":["/__texts/`), wire.envelope);
  assert.deepEqual(Object.keys(envelope.value), ['content', 'encoding', 'mtime']);
  assert.equal(envelope.value.content, null);
  assert.match(wire.where, /^\/__texts\/[0-9a-f]{32}$/);
  assert.deepEqual(
    [wire.withoutToken, wire.status, wire.type, wire.length, wire.sha, wire.again, wire.afterClose],
    [403, 200, 'application/octet-stream', bytes.length, crypto.createHash('sha256').update(bytes).digest('hex'), 404, 404]);
});

test('a long text not fetched in time is dropped and its request fails', async () => {
  // A host whose texts wait three seconds (not a minute).
  const host = await startHost({ env: { TARNEL_TEST_HOST_TEXT_WAIT_MS: '3000' } });
  const { page, close } = await openPage({ host });
  try {
    const file = path.join(host.home, 'home', 'grand.txt');
    const bytes = largeText(2 * 1024 * 1024);
    fs.writeFileSync(file, bytes);
    await page.evaluate(WIRE);
    const got = await page.evaluate(async ({ url, p, token }) => {
      const { ws, reply: text, replies } = await window.__wire(url);
      const reply = async (n) => JSON.parse(await text(n));
      const ask = (id) => ws.send(JSON.stringify({ id, kind: 'invoke', name: 'read_file', args: { path: p } }));
      // One text fetched at once, then one left waiting.
      ask(1);
      const first = await reply(1);
      const body = await (await fetch(`${first.fetch[0]}?t=${token}`, { cache: 'no-store' })).arrayBuffer();
      ask(2);
      const second = await reply(2);
      const failed = await reply(3);
      const after = (await fetch(`${second.fetch[0]}?t=${token}`, { cache: 'no-store' })).status;
      ws.close();
      return { fetched: body.byteLength, failed, after, replies: replies.length };
    }, { url: `ws://127.0.0.1:${host.port}/bridge?t=${host.token}&label=main`, p: file, token: host.token });
    // The fetched text's request got no failure: the one failure is the
    // second request's.
    assert.deepEqual(got, { fetched: bytes.length, after: 404, replies: 3,
                            failed: { id: 2, ok: false, error: 'Réponse abandonnée : texte non récupéré à temps' } });
    // Through the page's bridge, a text fetched at once is not cut short.
    const length = await page.evaluate(async (p) => (await window.__TARNEL__.invoke('read_file', { path: p })).content.length, file);
    assert.equal(length, bytes.toString('utf8').length);
  } finally {
    await close();
    await host.stop();
  }
});

pageTest('a long text that does not come whole fails its request', async ({ page, host }) => {
  const file = path.join(host.home, 'home', 'grand.txt');
  const bytes = largeText(2 * 1024 * 1024);
  fs.writeFileSync(file, bytes);
  const bad = 'Réponse illisible : ';
  // What the page's fetch of the text gets in place of its bytes.
  const cases = [
    { what: 'a fetch that fails', route: (r) => r.abort(), want: /^Réponse illisible : .*fetch/i },
    { what: 'a text cut short', route: (r) => r.fulfill({ status: 200, body: bytes.subarray(0, bytes.length - 1) }),
      want: `${bad}texte plus court que sa taille annoncée` },
    { what: 'a text longer than announced', route: (r) => r.fulfill({ status: 200, body: Buffer.concat([bytes, Buffer.from('x')]) }),
      want: `${bad}morceau de texte hors de la taille annoncée` },
    { what: 'a byte that is not UTF-8 near the end', want: `${bad}texte UTF-8 invalide`,
      route: (r) => { const b = Buffer.from(bytes); b[b.length - 100] = 0xff; return r.fulfill({ status: 200, body: b }); } },
    { what: 'no text at the address', route: (r) => r.fulfill({ status: 404, body: 'introuvable' }),
      want: `${bad}texte introuvable (404)` },
  ];
  for (const c of cases) {
    await page.route('**/__texts/*', c.route);
    const r = await page.evaluate(async (p) => {
      try {
        await window.__TARNEL__.invoke('read_file', { path: p });
        return { resolved: true };
      } catch (e) {
        return { error: e };
      }
    }, file);
    await page.unroute('**/__texts/*');
    if (c.want instanceof RegExp) assert.match(r.error, c.want, c.what);
    else assert.equal(r.error, c.want, c.what);
  }
  // The bridge goes on.
  const whole = await page.evaluate(async (p) => (await window.__TARNEL__.invoke('read_file', { path: p })).content.length, file);
  assert.equal(whole, bytes.toString('utf8').length);
});

pageTest('long texts in pieces: decoded across cuts, refused when the pieces do not match', { shared: true }, async ({ context }) => {
  const page = await context.newPage();
  await page.setContent('<html><body></body></html>');
  await page.addScriptTag({ path: path.join(sourceDir, 'src/shell/js/bridge_core.js') });
  const u = (s) => [...Buffer.from(s, 'utf8')];
  const clef = u('\ud834\udd1e');  // four bytes
  const bad = 'Réponse illisible : ';
  // Each case: the envelope's texts and value, then the messages under its
  // id (byte lists go as binary pieces), and the value or error it ends with;
  // `seen`, the pieces the caller's onText saw ([key, size, text]).
  const cases = [
    { what: 'a two-byte character cut between pieces', texts: [['content', 3]], value: { content: null, n: 1 },
      then: [u('aé').slice(0, 2), u('aé').slice(2)], want: { value: { content: 'aé', n: 1 } },
      seen: [['content', 3, 'a'], ['content', 3, 'é']] },
    { what: 'two texts, a four-byte character in three pieces, the byte-order mark kept', texts: [['a', 6], ['b', 4]],
      value: { a: null, b: null }, then: [u('\ufeffx\r\n'), clef.slice(0, 1), clef.slice(1, 3), clef.slice(3)],
      want: { value: { a: '\ufeffx\r\n', b: '\ud834\udd1e' } }, seen: [['a', 6, '\ufeffx\r\n'], ['b', 4, '\ud834\udd1e']] },
    { what: 'an empty text', texts: [['content', 0]], value: { content: null }, then: [], want: { value: { content: '' } } },
    { what: 'a piece past the announced size', texts: [['content', 2]], value: { content: null }, then: [u('abc')],
      want: { error: `${bad}morceau de texte hors de la taille annoncée` } },
    { what: 'an empty piece', texts: [['content', 2]], value: { content: null }, then: [[]],
      want: { error: `${bad}morceau de texte hors de la taille annoncée` } },
    // A piece seen may belong to an answer refused afterwards.
    { what: 'a text ending inside a character', texts: [['content', 2]], value: { content: null }, then: [u('aé').slice(0, 2)],
      want: { error: `${bad}texte UTF-8 invalide` }, seen: [['content', 2, 'a']] },
    { what: 'bytes that are not UTF-8', texts: [['content', 2]], value: { content: null }, then: [[0xff, 0x41]],
      want: { error: `${bad}texte UTF-8 invalide` }, seen: [] },
    { what: 'a value in place of a piece', texts: [['content', 2]], value: { content: null }, then: [{ value: 1 }],
      want: { error: `${bad}morceau de texte attendu` } },
    ...[
      ['a key the value does not hold null under', [['content', 1]], { content: 'x' }],
      ['a key the value lacks', [['other', 1]], { content: null }],
      ['a size that is not a whole number', [['content', 1.5]], { content: null }],
      ['a negative size', [['content', -1]], { content: null }],
      ['a key twice', [['content', 1], ['content', 1]], { content: null }],
      ['no text', [], { content: null }],
      ['texts that are not a list', 'content', { content: null }],
      ['a value that is not an object', [['0', 1]], [null]],
    ].map(([what, texts, value]) => ({ what, texts, value, then: [u('a')], want: { error: `${bad}textes annoncés invalides` } })),
  ];
  const got = await page.evaluate(async (cases) => {
    const sent = [];
    const receive = window.__tarnelMakeHost('t', (m) => sent.push(m));
    const out = [];
    for (const c of cases) {
      const seen = [];
      const answer = window.__TARNEL__.invoke('x', {}, ({ key, size, text }) => seen.push([key, size, text]))
        .then((value) => ({ value }), (error) => ({ error }));
      const { id } = sent[sent.length - 1];
      receive({ id, ok: true, texts: c.texts, value: c.value });
      for (const m of c.then) receive(Array.isArray(m) ? { id, ok: true, bytes: new Uint8Array(m).buffer } : { id, ok: true, ...m });
      // Settled by the messages themselves: a reply still pending is a fault.
      const result = await Promise.race([answer, new Promise((r) => setTimeout(() => r({ pending: true }), 0))]);
      // A piece after the end is not taken for anything.
      receive({ id, ok: true, bytes: new Uint8Array([0x41]).buffer });
      out.push({ result, seen });
    }
    const notAFunction = await window.__TARNEL__.invoke('x', {}, 'f').catch((e) => e);
    return { out, notAFunction };
  }, cases);
  await page.close();
  for (const [i, c] of cases.entries()) {
    assert.deepEqual(got.out[i].result, c.want, c.what);
    if (c.seen) assert.deepEqual(got.out[i].seen, c.seen, c.what);
  }
  assert.equal(got.notAFunction, 'Gestionnaire invalide');
});

pageTest('a list in parts: put back whole, in the object it ends when the first part names one', { shared: true }, async ({ context }) => {
  const page = await context.newPage();
  await page.setContent('<html><body></body></html>');
  await page.addScriptTag({ path: path.join(sourceDir, 'src/shell/js/bridge_core.js') });
  const bad = 'Réponse illisible : ';
  // Each case: the messages under the request's id and what it ends with.
  const cases = [
    { what: 'parts then the last', then: [{ partJson: '[1,2]' }, { partJson: '[3]' }, { json: '[4]' }], want: { value: [1, 2, 3, 4] } },
    { what: 'a list ending an object', then: [{ partJson: '[{"a":1}]', headJson: '{"n":2,"l":[]}', keyJson: '"l"' }, { json: '[{"b":2}]' }],
      want: { value: { n: 2, l: [{ a: 1 }, { b: 2 }] } } },
    { what: 'a key named as numbers are', then: [{ partJson: '[1]', headJson: '{"n":2,"7":[]}', keyJson: '"7"' }, { json: '[2]' }],
      want: { value: { n: 2, 7: [1, 2] } } },
    { what: 'a head on a later part is not taken', then: [{ partJson: '[1]' }, { partJson: '[2]', headJson: '{"l":[]}', keyJson: '"l"' }, { json: '[3]' }],
      want: { value: [1, 2, 3] } },
    { what: 'a key the object lacks', then: [{ partJson: '[1]', headJson: '{"n":2}', keyJson: '"l"' }, { json: '[2]' }],
      want: { error: `${bad}objet de la liste invalide` } },
    { what: 'a head that is a list', then: [{ partJson: '[1]', headJson: '[]', keyJson: '"0"' }, { json: '[2]' }],
      want: { error: `${bad}objet de la liste invalide` } },
    { what: 'a key that is no text', then: [{ partJson: '[1]', headJson: '{"1":[]}', keyJson: '1' }, { json: '[2]' }],
      want: { error: `${bad}objet de la liste invalide` } },
    { what: 'a head that does not parse', then: [{ partJson: '[1]', headJson: '{"l":', keyJson: '"l"' }, { json: '[2]' }], error: true },
    { what: 'a last part that is no list', then: [{ partJson: '[1]', headJson: '{"l":[]}', keyJson: '"l"' }, { json: '{}' }],
      want: { error: `${bad}fin de liste attendue` } },
  ];
  const got = await page.evaluate(async (cases) => {
    const sent = [];
    const receive = window.__tarnelMakeHost('t', (m) => sent.push(m));
    const out = [];
    for (const c of cases) {
      const answer = window.__TARNEL__.invoke('x', {}).then((value) => ({ value }), (error) => ({ error }));
      const { id } = sent[sent.length - 1];
      for (const m of c.then) receive({ id, ok: true, ...m });
      out.push(await Promise.race([answer, new Promise((r) => setTimeout(() => r({ pending: true }), 0))]));
    }
    return out;
  }, cases);
  await page.close();
  for (const [i, c] of cases.entries()) {
    if (c.error) assert.match(got[i].error, /^Réponse illisible : /, c.what);
    else assert.deepEqual(got[i], c.want, c.what);
  }
});

pageTest('an answer the page cannot read rejects its request, and the bridge goes on', { shared: true }, async ({ page }) => {
  const r = await page.evaluate(async () => {
    const t = window.__TARNEL__;
    const out = [];
    for (const text of ['[1,{"a":"b\\u00e9"}]', '{"a":', '"open', 'nul', '']) {
      try { out.push({ value: await t.invoke('test_raw', { text }) }); } catch (e) { out.push({ error: e }); }
    }
    out.push({ value: await t.invoke('test_echo', { json: '"encore"' }) });
    return out;
  });
  assert.deepEqual(r[0], { value: [1, { a: 'bé' }] });
  for (const x of r.slice(1, 5)) assert.match(x.error, /^Réponse illisible : /);
  assert.deepEqual(r[5], { value: 'encore' });
});

pageTest('a long listing arrives in runs of elements, whole and in order', { shared: true }, async ({ page }) => {
  const r = await page.evaluate(async () => {
    const t = window.__TARNEL__;
    // About 3 MB: several frames of runs.
    const list = Array.from({ length: 60000 }, (_, i) => ({ n: i, s: `é,]}"\\${i}` }));
    const whole = await t.invoke('test_raw', { text: JSON.stringify(list) });
    // A run that cannot be read, in the middle: the request fails and no
    // later run is taken for another.
    const text = JSON.stringify(list);
    const cut = text.indexOf('{"n":30000');
    const broken = text.slice(0, cut) + '{"n":}' + text.slice(cut + 1);
    let error = null;
    try { await t.invoke('test_raw', { text: broken }); } catch (e) { error = e; }
    const after = await t.invoke('test_raw', { text: '[1,2]' });
    return { same: JSON.stringify(whole) === JSON.stringify(list), length: whole.length, error, after };
  });
  assert.deepEqual(r, { same: true, length: 60000, error: r.error, after: [1, 2] });
  assert.match(r.error, /^Réponse illisible : /);
});

pageTest('a command without value resolves with null, through bridge.js too', { shared: true }, async ({ page }) => {
  const r = await page.evaluate(async () => {
    const bridge = await import('/assets/main.js').then(() => window.__TARNEL__);
    return [await bridge.invoke('test_echo', { json: 'null' }), bridge.label];
  });
  assert.deepEqual(r, [null, 'main']);
});

pageTest('raw bytes arrive as an ArrayBuffer', { shared: true }, async ({ page }) => {
  const r = await page.evaluate(async () => {
    const values = Array.from({ length: 256 }, (_, i) => i).concat([0, 255, 10, 13]);
    const b = await window.__TARNEL__.invoke('test_bytes', { values });
    const empty = await window.__TARNEL__.invoke('test_bytes', { values: [] });
    return { isBuffer: b instanceof ArrayBuffer, bytes: [...new Uint8Array(b)], values,
             emptyIsBuffer: empty instanceof ArrayBuffer, emptyLen: empty.byteLength };
  });
  assert.equal(r.isBuffer, true);
  assert.deepEqual(r.bytes, r.values);
  assert.equal(r.emptyIsBuffer, true);
  assert.equal(r.emptyLen, 0);
});

pageTest('an error rejects with the plain text', { shared: true }, async ({ page }) => {
  const r = await page.evaluate(async () => {
    const t = window.__TARNEL__;
    const out = [];
    for (const text of ['CONFLIT', 'TROP_GROS:123', 'Fichier binaire « x »', '']) {
      try {
        await t.invoke('test_fail', { text });
        out.push({ resolved: true });
      } catch (e) {
        out.push({ type: typeof e, isError: e instanceof Error, text: e });
      }
    }
    return out;
  });
  assert.deepEqual(r.map((x) => x.type), ['string', 'string', 'string', 'string']);
  assert.deepEqual(r.map((x) => x.text), ['CONFLIT', 'TROP_GROS:123', 'Fichier binaire « x »', '']);
  // Argument failures and async failures come back the same way.
  const bad = await page.evaluate(async () => {
    const t = window.__TARNEL__;
    const errs = [];
    for (const [name, args] of [['test_bytes', {}], ['test_bytes', { values: [1, 300] }],
                                ['test_echo', { json: '{' }], ['test_fail', { text: 5 }]]) {
      try { await t.invoke(name, args); errs.push(null); } catch (e) { errs.push(e); }
    }
    return errs;
  });
  for (const e of bad) assert.equal(typeof e, 'string');
  assert.match(bad[0], /values/);
  assert.equal(bad[1], 'octet hors limites : 300');
  assert.equal(bad[2], 'JSON invalide');
  assert.match(bad[3], /text/);
});

pageTest('an unknown command is rejected with the not-found text naming it', { shared: true }, async ({ page }) => {
  const r = await page.evaluate(async () => {
    const out = [];
    for (const name of ['no_such_command', 'APP_QUIT', 'shell:no_such']) {
      try { await window.__TARNEL__.invoke(name, {}); out.push(null); } catch (e) { out.push(e); }
    }
    return out;
  });
  assert.deepEqual(r, ['Commande inconnue : no_such_command', 'Commande inconnue : APP_QUIT',
                       'Commande inconnue : shell:no_such']);
});

pageTest('many events from a worker thread arrive in order', { shared: true }, async ({ page }) => {
  const r = await page.evaluate(async () => {
    const t = window.__TARNEL__;
    const seen = [];
    const unlisten = await t.listen('test-seq', (e) => seen.push(e));
    const count = await t.invoke('test_emit_many', { count: 5000 });
    const until = Date.now() + 10000;
    while (seen.length < count && Date.now() < until) await new Promise((res) => setTimeout(res, 10));
    unlisten();
    await t.invoke('test_emit_many', { count: 3 });
    await new Promise((res) => setTimeout(res, 100));
    return { count, n: seen.length, inOrder: seen.every((e, i) => e.payload.n === i),
             first: seen[0] };
  });
  assert.equal(r.count, 5000);
  assert.equal(r.n, 5000);  // and none after unlisten
  assert.equal(r.inOrder, true);
  assert.deepEqual(r.first, { event: 'test-seq', payload: { n: 0 } });
});

pageTest('an event of the page reaches the listeners of every window', async ({ page, host, t }) => {
  const second = await openPage({ file: 'print.html', host });
  t.after(() => second.close());
  const other = second.page;
  assert.equal(await other.evaluate(() => window.__TARNEL__.label), 'impression');
  // The print window may only fetch its job, print it and close itself.
  const refused = await other.evaluate(async () => {
    const out = [];
    for (const [name, args] of [['test_window', {}], ['shell:open_url', { url: 'https://example.org/' }]]) {
      try { await window.__TARNEL__.invoke(name, args); out.push(null); } catch (e) { out.push(e); }
    }
    try { await window.__TARNEL__.emit('qvl-changed', null); out.push(null); } catch (e) { out.push(e); }
    out.push(await window.__TARNEL__.invoke('print_take'));
    out.push(await window.__TARNEL__.invoke('shell:window_close'));
    return out;
  });
  assert.deepEqual(refused, ['Commande refusée dans cette fenêtre : test_window',
                             'Commande refusée dans cette fenêtre : shell:open_url',
                             'Commande refusée dans cette fenêtre : emit', null, null]);
  await other.evaluate(() => {
    window.got = [];
    return window.__TARNEL__.listen('qvl-changed', (e) => window.got.push(e.payload));
  });
  const own = await page.evaluate(async () => {
    const got = [];
    await window.__TARNEL__.listen('qvl-changed', (e) => got.push(e.payload));
    const r = await window.__TARNEL__.emit('qvl-changed', { backend: 'local', path: '/tmp/x' });
    await new Promise((res) => setTimeout(res, 100));
    return { r, got };
  });
  assert.equal(own.r, undefined);
  assert.deepEqual(own.got, [{ backend: 'local', path: '/tmp/x' }]);
  await other.waitForFunction(() => window.got.length === 1);
  assert.deepEqual(await other.evaluate(() => window.got), [{ backend: 'local', path: '/tmp/x' }]);
});

pageTest('the shell facilities are scripted by the test', async ({ page, host }) => {
  await host.queueDialog('/home/u/projet');
  await host.queueDialog(['/a', '/b']);
  await host.setMetrics({ cursorX: 120, cursorY: 40, scale: 2 });
  const r = await page.evaluate(async () => {
    const t = window.__TARNEL__;
    const out = [];
    out.push(await t.invoke('shell:dialog_open', { directory: true, multiple: false }));
    out.push(await t.invoke('shell:dialog_open', { directory: false, multiple: true }));
    out.push(await t.invoke('shell:dialog_save', { defaultPath: '/x.txt' }));
    out.push(await t.invoke('shell:open_url', { url: 'https://example.org/' }));
    try { await t.invoke('shell:open_url', { url: 'file:///etc/passwd' }); out.push('opened'); } catch (e) { out.push(e); }
    out.push(await t.invoke('shell:window_metrics', {}));
    return out;
  });
  assert.deepEqual(r.slice(0, 4), ['/home/u/projet', ['/a', '/b'], null, null]);
  assert.equal(r[4], 'Adresse non prise en charge : file:///etc/passwd');
  assert.deepEqual(r[5], { outerX: 0, outerY: 0, scale: 2, cursorX: 120, cursorY: 40 });
  const calls = (await host.calls()).filter((c) => c.name.startsWith('shell:'));
  assert.deepEqual(calls.map((c) => c.name), ['shell:dialog_open', 'shell:dialog_open', 'shell:dialog_save',
                                              'shell:open_url', 'shell:open_url', 'shell:window_metrics']);
  assert.deepEqual(calls[2].args, { defaultPath: '/x.txt' });

  // Drops arrive as "shell:drop" events.
  await page.evaluate(() => {
    window.drops = [];
    return window.__TARNEL__.listen('shell:drop', (e) => window.drops.push(e.payload));
  });
  await host.drop({ type: 'drop', paths: ['/tmp/a.txt'], x: 10, y: 20 });
  await page.waitForFunction(() => window.drops.length === 1);
  assert.deepEqual(await page.evaluate(() => window.drops), [{ type: 'drop', paths: ['/tmp/a.txt'], x: 10, y: 20 }]);
});

pageTest('links follow the link rule', async ({ page, host }) => {
  await page.evaluate(() => {
    // On top of the page: its body never scrolls, so links put after it
    // would stay out of view.
    document.body.insertAdjacentHTML('beforeend', `<div style="position:fixed;top:0;left:0;z-index:2147483647;background:#fff">
      <a id="blank" href="https://example.org/a" target="_blank">a</a>
      <a id="plain" href="https://example.org/b">b</a>
      <a id="file" href="file:///etc/hosts" target="_blank">c</a>
      <a id="mail" href="mailto:x@example.org" target="_blank"><span id="inner">d</span></a>
      <a id="prevented" href="https://example.org/e" target="_blank">e</a></div>`);
    document.getElementById('prevented').addEventListener('click', (e) => e.preventDefault());
    // Keep the test page in place whatever the click does.
    window.addEventListener('click', (e) => { window.lastDefault = e.defaultPrevented; e.preventDefault(); });
  });
  const opened = async () => (await host.calls()).filter((c) => c.name === 'shell:open_url').map((c) => c.args.url);
  await page.click('#blank');
  await page.click('#plain');
  await page.click('#plain', { modifiers: ['Control'] });
  await page.click('#plain', { modifiers: ['Shift'] });
  await page.click('#plain', { modifiers: ['Alt', 'Shift'] });
  await page.click('#blank', { button: 'middle' });
  await page.click('#file');
  await page.click('#inner');
  await page.click('#prevented');
  await page.waitForTimeout(200);
  assert.deepEqual(await opened(), ['https://example.org/a', 'https://example.org/b', 'https://example.org/b',
                                    'mailto:x@example.org']);
});

pageTest('app_quit sets the quitting flag and ends the host with code 0', async ({ page, host }) => {
  assert.equal(await host.quitting(), false);
  page.evaluate(() => window.__TARNEL__.invoke('app_quit')).catch(() => {});
  const end = await host.exited;
  assert.deepEqual(end, { code: 0, signal: null });
});
