// Mends to the page's packages, made to their text as esbuild bundles them
// (scripts/build-page.mjs). A mend whose text is no longer there once stops
// the build: a new version of the package may have mended it, or moved it.
import fs from 'node:fs';
import path from 'node:path';

export const MENDS = [
  {
    // Two groups of ranges compared across a deletion: the ranges open on the
    // old side were counted at the new side's position, so every range that
    // ended after the deleted text read as a changed bound. At each
    // Backspace the editor then went through its drawing of every
    // highlighted word shown after the caret (290 changed places for a
    // screen of code, up to tens of milliseconds a key, though it found
    // their elements unchanged). The old side's position is the new one less
    // the shift.
    file: 'node_modules/@codemirror/state/dist/index.js',
    from: 'a.openEnd(end) != b.openEnd(end)',
    to: 'a.openEnd(end - dPos) != b.openEnd(end)',
  },
];

/** An esbuild plugin that makes the mends of the packages under `root`,
 *  and `check()`, which throws when one was not made (its file not bundled). */
export function packageMends(root) {
  const made = new Set();
  // Keyed by real path, as esbuild's are compared: a package folder may be a link.
  const real = (file) => (fs.existsSync(file) ? fs.realpathSync(file) : file);
  const files = new Map(MENDS.map((m) => [real(path.resolve(root, m.file)), m]));
  return {
    plugin: {
      name: 'package-mends',
      setup(b) {
        b.onLoad({ filter: /\.js$/ }, (args) => {
          const mend = files.get(fs.realpathSync(args.path));
          if (!mend) return undefined;
          const text = fs.readFileSync(args.path, 'utf8');
          if (text.split(mend.from).length !== 2) throw new Error(`${mend.file}: "${mend.from}" is not there once`);
          made.add(mend);
          return { contents: text.replace(mend.from, mend.to), loader: 'js' };
        });
      },
    },
    check() {
      for (const m of MENDS) if (!made.has(m)) throw new Error(`${m.file}: not bundled, its mend not made`);
    },
  };
}
