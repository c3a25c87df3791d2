// The terminal's output decoder against node's own base64: run as a pure
// module in node (its table decoder: node has no Uint8Array.fromBase64), and
// the same file in Chromium, whose engine has the built-in decoder that the
// module takes where there is one. Both must accept and refuse the same texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { browser, sourceDir } from '../host/harness.mjs';
import { decodeBase64 } from '../../assets/js/terminal/base64.js';

const REFUSED = [
  'A', 'AB=', 'ABCDE', // length
  'AB', 'ABC', // padding left out
  '=AAA', 'AA=A', 'AA==AAAA', 'A===', '====', // padding out of place
  'AB==', 'AAB=', // bits set under the padding
  '-_AA', 'AA.A', // other characters
  'AAAA AAA', 'AAA\n', 'AA==    ', 'QQ==\n\n\n\n', ' AA=AAAA', 'AAAA\t\n\r ', '\fAAAAAAA', // white space
  'AAA\u0141', '\u0100AAA', 'AA\u{1F600}', // characters past one byte (low byte of U+0141 is "A")
];

// Texts and the bytes they stand for (as base64 from node's encoder).
function accepted() {
  const out = [];
  for (let len = 0; len <= 48; len++) {
    for (let k = 0; k < 8; k++) out.push(randomBytes(len));
  }
  out.push(Buffer.from(Array.from({ length: 256 }, (_, i) => i)));
  out.push(randomBytes(16384)); // a whole read of the terminal
  return out.map((b) => [b.toString('base64'), b.toString('hex')]);
}

test('every length of random bytes and every byte value come back whole', () => {
  for (const [text, hex] of accepted()) {
    assert.equal(Buffer.from(decodeBase64(text)).toString('hex'), hex, text.slice(0, 20));
  }
  assert.deepEqual(Buffer.from(decodeBase64('+/+/')), Buffer.from([0xfb, 0xff, 0xbf]));
});

test('anything but standard padded base64 is refused', () => {
  for (const text of REFUSED) {
    assert.throws(() => decodeBase64(text), RangeError, JSON.stringify(text));
  }
});

test("in the page's engine, with its built-in decoder: the same texts accepted and refused", async () => {
  const context = await (await browser()).newContext();
  try {
    const page = await context.newPage();
    const source = fs.readFileSync(path.join(sourceDir, 'assets/js/terminal/base64.js'), 'utf8')
      .replace('export function decodeBase64', 'function decodeBase64');
    const cases = { accepted: accepted(), refused: REFUSED };
    const result = await page.evaluate(`(() => {
      ${source}
      const cases = ${JSON.stringify(cases)};
      const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
      return {
        builtIn: typeof Uint8Array.fromBase64 === 'function',
        wrong: cases.accepted.filter(([text, want]) => hex(decodeBase64(text)) !== want).map(([t]) => t),
        taken: cases.refused.filter((text) => {
          try {
            decodeBase64(text);
            return true;
          } catch (e) {
            return !(e instanceof RangeError);
          }
        }),
      };
    })()`);
    assert.equal(result.builtIn, true, 'the browser has Uint8Array.fromBase64');
    assert.deepEqual(result.wrong, []);
    assert.deepEqual(result.taken, []);
  } finally {
    await context.close();
  }
});
