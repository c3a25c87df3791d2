// Page messages of every shape over the test host's WebSocket: each gets its
// one reply or is dropped, and the host keeps serving.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageTest } from '../host/harness.mjs';
import { messageCases, savedBytes, assertReplies, assertDropLines } from './message_cases.mjs';

// Sends each text, then a probe, on a WebSocket of the test's own; answers,
// per text, the frames that came before the probe's reply (the probe's last).
async function sendRaw(page, host, texts) {
  return page.evaluate(async ({ url, texts }) => {
    const ws = new WebSocket(url);
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    const out = [];
    for (const [i, text] of texts.entries()) {
      const probe = 1_000_000 + i;
      const frames = [];
      const done = new Promise((resolve) => {
        ws.onmessage = (e) => {
          if (typeof e.data !== 'string') { frames.push({ binary: true }); return; }
          const m = JSON.parse(e.data);
          if (m.kind === 'events') return;
          frames.push({ raw: e.data, ...m });
          if (m.id === probe) resolve();
        };
      });
      ws.send(text);
      ws.send(JSON.stringify({ id: probe, kind: 'invoke', name: 'test_window', args: {} }));
      await done;
      out.push(frames);
    }
    ws.close();
    return out;
  }, { url: `ws://127.0.0.1:${host.port}/bridge?t=${host.token}&label=main`, texts });
}

pageTest('each message gets its one reply or is dropped with one line on standard error', async ({ page, host }) => {
  const saved = path.join(host.home, 'home', 'demi.txt');
  const cases = messageCases(saved);
  const got = await sendRaw(page, host, cases.map((c) => c.text));
  for (const [i, c] of cases.entries()) {
    const frames = got[i];
    const probe = frames.pop();
    assert.equal(probe.ok, true, c.what);
    assert.equal(probe.value, 'main', c.what);
    assertReplies(c, frames);
    // The id comes back as it was written.
    if (c.reply) assert.ok(frames[0].raw.startsWith(`{"id":${BigInt(c.reply.id)},`), `${c.what}: ${frames[0].raw}`);
  }
  assert.deepEqual(fs.readFileSync(saved), savedBytes);
  await assertDropLines(() => host.stderr, cases);
  // The test host's own control requests of another shape are refused too.
  await assert.rejects(host.control('dialog', [1]), /control dialog: 400/);
  assert.equal(host.proc.exitCode, null);
});

pageTest('raw bytes come back under an id of 2^53', async ({ page, host }) => {
  const frame = await page.evaluate(async (url) => {
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    const got = new Promise((resolve) => {
      ws.onmessage = (e) => {
        if (typeof e.data === 'string') return;
        resolve({ id: String(new DataView(e.data).getBigUint64(0, true)), bytes: [...new Uint8Array(e.data.slice(8))] });
      };
    });
    ws.send(JSON.stringify({ id: 2 ** 53, kind: 'invoke', name: 'test_bytes', args: { values: [1, 2, 255] } }));
    const r = await got;
    ws.close();
    return r;
  }, `ws://127.0.0.1:${host.port}/bridge?t=${host.token}&label=main`);
  assert.deepEqual(frame, { id: '9007199254740992', bytes: [1, 2, 255] });
  // The page's own bridge reads the wider id of binary frames too.
  const r = await page.evaluate(async () => [...new Uint8Array(await window.__TARNEL__.invoke('test_bytes', { values: [7, 8] }))]);
  assert.deepEqual(r, [7, 8]);
});
