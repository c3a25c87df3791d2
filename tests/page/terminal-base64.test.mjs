// The terminal's output decoder, run as a pure module against node's own
// base64.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { decodeBase64 } from '../../assets/js/terminal/base64.js';

test('every length of random bytes and every byte value come back whole', () => {
  for (let len = 0; len <= 48; len++) {
    for (let k = 0; k < 8; k++) {
      const bytes = randomBytes(len);
      assert.deepEqual(Buffer.from(decodeBase64(bytes.toString('base64'))), bytes, `length ${len}`);
    }
  }
  const all = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
  assert.deepEqual(Buffer.from(decodeBase64(all.toString('base64'))), all);
  assert.deepEqual(Buffer.from(decodeBase64('+/+/')), Buffer.from([0xfb, 0xff, 0xbf]));
});

test('anything but standard padded base64 is refused', () => {
  for (const text of [
    'A', 'AB=', 'ABCDE', // length
    'AB', 'ABC', // padding left out
    '=AAA', 'AA=A', 'AA==AAAA', 'A===', '====', // padding out of place
    'AB==', 'AAB=', // bits set under the padding
    '-_AA', 'AA.A', 'AAAA AAA', 'AAA\n', // other characters, white space
    'AAA\u0141', '\u0100AAA', 'AA\u{1F600}', // characters past one byte (low byte of U+0141 is "A")
  ]) {
    assert.throws(() => decodeBase64(text), RangeError, JSON.stringify(text));
  }
});
