// Page messages of every shape through the window's message handler (the
// bridge's isolated world posts them as the page's port would): each gets its
// one reply or is dropped, and the window keeps serving. Each message has a
// reply of WebKit's own here: a dropped one resolves it with no envelope.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program } from './harness.mjs';
import { messageCases, savedBytes, assertReplies, assertDropLines } from '../bridge/message_cases.mjs';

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
    assert.deepEqual(probe, { ok: true, json: JSON.stringify(path.join(p.home, 'home')) }, c.what);
    assert.equal(settled.length, 1, `${c.what}: settled once`);
    assertReplies(c, settled.filter((s) => s !== 'no envelope'));
  }
  assert.deepEqual(fs.readFileSync(saved), savedBytes);
  await assertDropLines(() => p.stderr, cases);
  // The page's own bridge still answers.
  assert.equal(await p.eval(`return typeof (await window.__TARNEL__.invoke('home_dir'));`), 'string');
});
