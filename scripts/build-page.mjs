// Builds the page into one folder that the programs embed:
//   node scripts/build-page.mjs --out <dir> [--gresource <file.xml>]
//
// <dir>/index.html, <dir>/print.html      copied, each loading its entry through
//                                            one inline module that imports the
//                                            chunks the entry imports statically
//                                            and then the entry (all fetched at
//                                            once, not after the entry has been
//                                            read)
// <dir>/assets/main.js, print.js, style.css  bundles of assets/js/main.js,
//                                            assets/js/print.js, assets/style.css
// <dir>/assets/i18n-<code>.js                 the translation tables, one per
//                                            language, under names the window
//                                            program can give in advance
// <dir>/assets/chunks/                        modules loaded later with import()
// <dir>/assets/files/                         fonts and images referenced by the bundles
// <dir>/assets/pdf.worker.min.mjs             the PDF viewer's worker, a file of its own
// <dir>/assets/markdown-worker.js             the Markdown preview's worker (bundle of
//                                            assets/js/editor/markdown-worker.js)
// <dir>/assets/...                            every other file of assets/ (not js/, not style.css)
//
// With --gresource, also writes the resource list for glib-compile-resources
// (prefix /ch/vorkant/tarnel/page, and /ch/vorkant/tarnel/host for the hosts'
// scripts of src/shell/js).
import { build } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { packageMends } from './page-mends.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const mends = packageMends(root);

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const out = path.resolve(arg('--out') ?? path.join(root, 'build', 'page'));
const gresource = arg('--gresource');
const dev = process.argv.includes('--dev');

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, 'assets'), { recursive: true });

const entryPoints = {};
for (const [name, file] of [
  ['main', 'assets/js/main.js'],
  ['print', 'assets/js/print.js'],
  // The Markdown preview's worker, loaded by its address.
  ['markdown-worker', 'assets/js/editor/markdown-worker.js'],
  ['style', 'assets/style.css'],
  ...['fr', 'de', 'it', 'en'].map((code) => [`i18n-${code}`, `assets/js/i18n/${code}.js`]),
]) {
  if (fs.existsSync(path.join(root, file))) entryPoints[name] = path.join(root, file);
}

const result = await build({
  plugins: [mends.plugin],
  metafile: true,
  entryPoints,
  absWorkingDir: root,
  outdir: path.join(out, 'assets'),
  bundle: true,
  format: 'esm',
  splitting: true,
  entryNames: '[name]',
  chunkNames: 'chunks/[name]-[hash]',
  assetNames: 'files/[name]-[hash]',
  loader: {
    '.woff': 'file', '.woff2': 'file', '.ttf': 'file', '.png': 'file', '.svg': 'file',
    '.gif': 'file', '.jpg': 'file', '.webp': 'file',
  },
  target: ['es2022'],
  minify: !dev,
  sourcemap: dev ? 'inline' : false,
  legalComments: 'none',
  logLevel: 'warning',
});

mends.check();

function copyTree(from, to, skip) {
  for (const ent of fs.readdirSync(from, { withFileTypes: true })) {
    const src = path.join(from, ent.name);
    if (skip(src)) continue;
    const dst = path.join(to, ent.name);
    if (ent.isDirectory()) {
      fs.mkdirSync(dst, { recursive: true });
      copyTree(src, dst, skip);
    } else {
      fs.copyFileSync(src, dst);
    }
  }
}

// The chunks an entry imports statically, however deep, relative to <dir>,
// in the order they are evaluated when the entry is: each after the chunks
// it imports, in the order of its import statements.
function staticChunks(entry) {
  const outputs = result.metafile.outputs;
  const key = Object.keys(outputs).find((k) => path.resolve(root, k) === path.join(out, 'assets', entry));
  const seen = new Set();
  const order = [];
  const walk = (k) => {
    for (const i of outputs[k]?.imports ?? []) {
      if (i.kind !== 'import-statement' || seen.has(i.path)) continue;
      seen.add(i.path);
      walk(i.path);
      order.push(i.path);
    }
  };
  if (key) walk(key);
  return order.map((k) => path.relative(out, path.resolve(root, k)).split(path.sep).join('/'));
}

// The page's module script becomes one inline module that imports the
// entry's chunks, then the entry: the engine fetches them all at once and
// evaluates them in the order the entry alone would. (A preload link would
// fetch them early too, but the window keeps no cache in which a preloaded
// file waits for its import: it would be fetched twice.)
for (const [html, entry] of [['index.html', 'main.js'], ['print.html', 'print.js']]) {
  if (!fs.existsSync(path.join(root, html))) continue;
  const tag = `<script type="module" src="assets/${entry}"></script>`;
  const text = fs.readFileSync(path.join(root, html), 'utf8');
  if (!text.includes(tag)) throw new Error(`${html}: no ${tag}`);
  const imports = [...staticChunks(entry), `assets/${entry}`].map((m) => `import "./${m}";`).join('\n');
  fs.writeFileSync(path.join(out, html), text.replace(tag, () => `<script type="module">\n${imports}\n</script>`));
}
const assets = path.join(root, 'assets');
copyTree(assets, path.join(out, 'assets'),
  (p) => p === path.join(assets, 'js') || p === path.join(assets, 'style.css'));
fs.copyFileSync(path.join(root, 'node_modules/pdfjs-dist/build/pdf.worker.min.mjs'),
  path.join(out, 'assets/pdf.worker.min.mjs'));

if (gresource) {
  const files = [];
  (function walk(dir) {
    for (const ent of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, ent.name);
      if (ent.isDirectory()) walk(p);
      else files.push(path.relative(out, p).split(path.sep).join('/'));
    }
  })(out);
  files.sort();
  const hostScripts = fs.readdirSync(path.join(root, 'src/shell/js')).filter((f) => f.endsWith('.js')).sort();
  const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const xml = ['<?xml version="1.0" encoding="UTF-8"?>', '<gresources>',
    '  <gresource prefix="/ch/vorkant/tarnel/page">',
    ...files.map((f) => `    <file>${esc(f)}</file>`),
    '  </gresource>',
    // The hosts' own scripts (src/shell/js), found through a second source folder.
    '  <gresource prefix="/ch/vorkant/tarnel/host">',
    ...hostScripts.map((f) => `    <file>${esc(f)}</file>`),
    '  </gresource>', '</gresources>', ''].join('\n');
  // Rewrite only on change, so that the resource compiler runs only when needed.
  if (!fs.existsSync(gresource) || fs.readFileSync(gresource, 'utf8') !== xml) {
    fs.writeFileSync(gresource, xml);
  }
}
