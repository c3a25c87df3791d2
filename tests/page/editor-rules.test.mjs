// Rules of the editor pieces, checked in the page: languages by file name,
// sizes, extract ends, symbols of each language family, SVG tag marks, image
// paths of Markdown files, line mapping and print forms.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openShell } from './helpers.mjs';

let env = null;
async function page() {
  if (!env) env = await openShell({ storage: { langue: 'fr' } });
  return env.page;
}

test('language of a path', async () => {
  const cases = [
    ['Makefile', null], ['README', null], ['notes.txt', null], ['/p/.env', 'Shell'], ['/p/.env.local', 'Shell'],
    ['/p/config.env', null], ['/p/App.JS', 'JavaScript'], ['/p/archive.tar.gz', null], ['/p/x.markdown', null],
    ['/p/x.phtml', null], ['/p/d.svg', 'SVG'], ['/p/c.tsx', 'TSX'], ['/p/s.scss', 'SCSS'], ['/p/run.zsh', 'Shell'],
    ['/p/m.dart', 'Dart'], ['/p.d/noext', null], ['/p/q.yml', 'YAML'],
  ];
  const got = await (await page()).evaluate((cs) => cs.map(([p]) => {
    const l = window.__tarnelPage.languages.languageFor(p);
    return l ? l.name : null;
  }), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test('sizes as text and the end an extract opens at', async () => {
  const p = await page();
  const sizes = [[0, '0 o'], [1023, '1023 o'], [1024, '1,0 Ko'], [1536 * 1024, '1,5 Mo'], [31457280, '30 Mo'],
    [25 * 1024 * 1024, '25 Mo'], [5 * 1024 ** 3, '5,0 Go'], [2048 * 1024 ** 3, '2048 Go']];
  assert.deepEqual(await p.evaluate((cs) => cs.map(([n]) => window.__tarnelPage.fileActions.formatSize(n)), sizes), sizes.map((c) => c[1]));
  const ends = [['/v/app.log', true], ['/v/error_log', true], ['/v/access.log.1', true], ['/v/catalog.json', true],
    ['/v/build.out', true], ['/v/x.ERR', true], ['/v/data.csv', false], ['/v/notes.txt', false], ['/logs/data.csv', false]];
  assert.deepEqual(await p.evaluate((cs) => cs.map(([x]) => window.__tarnelPage.editor.opensAtEnd(x)), ends), ends.map((c) => c[1]));
});

test('symbols of each language family', async () => {
  const cases = [
    ['/s/a.js', 'class A {\n  m1() {}\n  m2() {}\n}\nfunction f() {}\nconst g = (x) => x;\n',
      ['class A', 'method A.m1', 'method A.m2', 'function f', 'function g']],
    ['/s/a.py', 'class K:\n    def run(self):\n        pass\n\ndef main():\n    pass\n', ['class K', 'method K.run', 'function main']],
    ['/s/a.php', '<?php function a() {}\n?>\n', ['function a']],
    ['/s/b.php', '<?php\nfunction a() {}\nfunction b() {}\n?>\n', ['part PHP', 'function a', 'function b']],
    ['/s/a.html', '<body>\n<div id="main"><div>x</div></div>\n<section>y</section>\n<script>function s() {}</script>\n</body>\n',
      ['part <body>', 'part <div#main>', 'part <section>', 'part <script>', 'function s']],
    ['/s/a.swift', 'class Store {\n  func load() {}\n}\nfunc top() {}\n', ['class Store', 'method Store.load', 'function top']],
    ['/s/a.dart', 'Future<void> main() async {\n  if (x) {\n  }\n}\n', ['function main']],
    ['/s/a.sh', 'function deploy {\n}\nbuild-all() {\n}\n', ['function deploy', 'function build-all']],
    ['/s/a.json', '{"a": 1}', null],
    ['/s/a.css', 'a { color: red }', null],
    ['/s/notes.txt', 'hello', null],
  ];
  const got = await (await page()).evaluate((cs) => Promise.all(cs.map(async ([p, text]) => {
    const syms = await window.__tarnelPage.outline.symbolsOf(text, p);
    return syms && syms.map((s) => `${s.kind} ${s.container ? s.container + '.' : ''}${s.name}`);
  })), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  // An arrow function bound to a constant covers the whole declaration; headings are parts.
  const r = await (await page()).evaluate(async () => {
    const o = window.__tarnelPage.outline;
    const g = (await o.symbolsOf('const g = (x) => x;\n', '/s/b.js'))[0];
    const md = (await o.symbolsOf('Titre\n=====\n\n## Deux ##\n', '/s/n.md')).map((s) => [s.kind, s.name, s.lang]);
    return { g: [g.from, g.to], md, esc: o.escapeRegex('a.b*c(d)[e]{f}|g^h$i?j+k\\l') };
  });
  assert.deepEqual(r.g, [0, 19]);
  assert.deepEqual(r.md, [['part', 'Titre', 'md'], ['part', 'Deux ##', 'md']]);
  assert.equal(r.esc, 'a\\.b\\*c\\(d\\)\\[e\\]\\{f\\}\\|g\\^h\\$i\\?j\\+k\\\\l');
});

test('SVG tag marks, Markdown image paths, blocks and print forms', async () => {
  const r = await (await page()).evaluate(() => {
    const { markdown, languages } = window.__tarnelPage;
    const svg = '<svg a="1"><!-- <rect/> --><![CDATA[ <circle/> ]]><g id="x"><rect x=">"/></g></svg>';
    const marked = markdown.markSvgTags(svg);
    const div = document.createElement('div');
    div.innerHTML = markdown.markdownToBlocks('\n\n# Titre\n\nVoir [ici][r].\n\n[r]: https://example.com/\n');
    return {
      marked: marked.marked,
      tags: marked.tags.map((t) => svg.slice(t.from, t.to)),
      paths: [['img/a.png', '/docs/readme.md'], ['../logo.svg', '/docs/readme.md'], ['a%20b.png', '/docs/r.md'],
        ['/abs/x.png?v=2#y', '/docs/r.md'], ['./x/../y.png', '/r.md']].map(([s, m]) => markdown.resolveImagePath(s, m)),
      h1line: div.querySelector('h1').parentElement.dataset.line,
      link: div.querySelector('a') && div.querySelector('a').getAttribute('href'),
      print: languages.printText('a\n\n<b>', 'T<1>'),
      types: ['/x.jpg', '/x.PNG', '/x.svg'].map(languages.imageType),
    };
  });
  assert.equal(r.marked, '<svg data-src="0" a="1"><!-- <rect/> --><![CDATA[ <circle/> ]]><g data-src="1" id="x"><rect data-src="2" x=">"/></g></svg>');
  assert.deepEqual(r.tags, ['<svg a="1">', '<g id="x">', '<rect x=">"/>']);
  assert.deepEqual(r.paths, ['/docs/img/a.png', '/logo.svg', '/docs/a b.png', '/abs/x.png', '/y.png']);
  assert.equal(r.h1line, '3');
  assert.equal(r.link, 'https://example.com/');
  assert.ok(r.print.includes('<h1>T&lt;1&gt;</h1>'));
  assert.ok(r.print.includes('<div class="l"><span class="c"> </span></div>'));
  assert.ok(r.print.includes('<span class="c">&lt;b&gt;</span>'));
  assert.deepEqual(r.types, ['image/jpeg', 'image/png', 'image/svg+xml']);
});

test('Markdown preview re-renders: blocks alike stay, lines follow, the newest text is shown whole', async () => {
  const r = await (await page()).evaluate(async () => {
    const { markdown } = window.__tarnelPage;
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-same-origin');
    document.body.append(frame);
    const pv = new markdown.MarkdownPreview(frame, () => {});
    const idle = () => new Promise((resolve) => {
      const check = () => (pv.ready && !pv.rendering ? resolve() : setTimeout(check, 20));
      check();
    });
    const backend = { id: 'local', previewBytes: () => Promise.reject(new Error('none')) };
    const show = (text) => pv.show(text, backend, '/d/r.md', 1, false, '/d');
    const seen = () => Array.from(pv.main.children, (b) => [b.dataset.line, b.textContent.trim().split('\n')[0]]);
    const body = (n) => Array.from({ length: n }, (_, i) => `Paragraphe ${i + 1}.\n`).join('\n');
    show('# Titre\n\n' + body(40));
    await idle();
    const first = pv.main.children[0];
    const last = pv.main.lastElementChild;
    // Texts shown one after another at once: the last one wins, whatever
    // the worker answers in between.
    show('# Titre\n\nun\n\n' + body(40));
    const open = '<details><summary>ouvert</summary>\n\n<img src="x.png" onerror="parent.__ran = 1">\n\n';
    show('# Titre\n\nun\n\ndeux\n\n' + open + body(40));
    show('# Titre\n\n\nun <script>parent.__ran = 2</script>\n\n' + open + body(40));
    await idle();
    const out = {
      head: seen().slice(0, 5), tail: seen().slice(-3), count: pv.main.children.length,
      keptFirst: pv.main.children[0] === first, keptLast: pv.main.lastElementChild === last,
      scripts: frame.contentDocument.querySelectorAll('script, [onerror]').length, ran: window.__ran ?? null,
      topLevel: Array.from(pv.main.children).every((b) => b.classList.contains('blk')),
    };
    frame.remove();
    return out;
  });
  // The raw HTML left open closes within its block: the paragraphs after it
  // stay blocks of their own.
  assert.deepEqual(r.head, [['1', 'Titre'], ['4', 'un'], ['6', 'ouvert'], ['8', ''], ['10', 'Paragraphe 1.']]);
  assert.deepEqual(r.tail, [['84', 'Paragraphe 38.'], ['86', 'Paragraphe 39.'], ['88', 'Paragraphe 40.']]);
  assert.equal(r.count, 44);
  assert.equal(r.keptFirst, true);
  assert.equal(r.keptLast, true);
  assert.equal(r.scripts, 0);
  assert.equal(r.ran, null);
  assert.equal(r.topLevel, true);
});
