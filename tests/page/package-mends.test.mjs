// The mends made to the page's packages as they are bundled
// (scripts/page-mends.mjs), tried on the package bundled the same way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { build } from 'esbuild';
import { packageMends } from '../../scripts/page-mends.mjs';
import { sourceDir } from '../host/harness.mjs';

async function bundled(name) {
  const mends = packageMends(sourceDir);
  const out = await build({
    stdin: { contents: `export * from ${JSON.stringify(name)};`, resolveDir: sourceDir },
    bundle: true, format: 'esm', write: false, plugins: [mends.plugin], logLevel: 'silent',
  });
  mends.check();
  return import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString('base64')}`);
}

test('ranges compared across an edit: only what differs is reported, after a deletion as after an insertion', async () => {
  const { RangeSet, RangeValue, ChangeSet } = await bundled('@codemirror/state');
  class Mark extends RangeValue {
    constructor(kind) { super(); this.kind = kind; }
    eq(other) { return other.kind === this.kind; }
  }
  const marks = { keyword: new Mark('keyword'), name: new Mark('name'), string: new Mark('string') };
  // Highlighted words of a line and the lines after it: [from, to, kind].
  const words = [];
  for (let line = 0; line < 40; line++) {
    const at = 20 + line * 30;
    words.push([at, at + 6, 'keyword'], [at + 7, at + 12, 'name'], [at + 14, at + 22, 'string']);
  }
  // A set built anew, as a highlighter does after each edit (no part shared
  // with the old one), its words moved by `shift` from `after` on.
  const set = (shift, after, change = () => null) => RangeSet.of(words.map(([from, to, kind], i) => {
    const d = from >= after ? shift : 0;
    return marks[change(i) ?? kind].range(from + d, to + d);
  }));
  const length = 1300;
  const reported = (changes, b) => {
    const got = [];
    RangeSet.compare([set(0, 0)], [b], changes, {
      compareRange: (from, to) => got.push(['range', from, to]),
      comparePoint: (from, to) => got.push(['point', from, to]),
      boundChange: (pos) => got.push(['bound', pos]),
    });
    return got;
  };
  const cases = [
    ['a character deleted before the words', ChangeSet.of({ from: 10, to: 11 }, length), set(-1, 10)],
    ['three characters deleted', ChangeSet.of({ from: 10, to: 13 }, length), set(-3, 10)],
    ['a character inserted', ChangeSet.of({ from: 10, insert: 'm' }, length), set(1, 10)],
  ];
  for (const [what, changes, b] of cases) assert.deepEqual(reported(changes, b), [], what);
  // A word whose highlighting did change (a string become a name) is
  // reported, and it alone.
  const changed = reported(ChangeSet.of({ from: 10, to: 11 }, length), set(-1, 10, (i) => (i === 32 ? 'name' : null)));
  assert.deepEqual(changed, [['range', words[32][0] - 1, words[32][1] - 1]]);
});
