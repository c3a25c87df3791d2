// The page's module graph: every relative import resolves to a file, no
// module imports itself through others (static imports only: a dynamic
// import() runs later and cannot deadlock evaluation), modules live in the
// folder of their area, and docs/page.md names every module there is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const JS = path.join(ROOT, 'assets', 'js');

function modules(dir = JS) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return modules(p);
    return e.name.endsWith('.js') ? [path.relative(JS, p)] : [];
  });
}

/** Static relative imports of a module's source (comments removed first). */
export function staticImports(source) {
  const code = source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  const out = [];
  const re = /(?:^|[;\n])\s*(?:import|export)\s+(?:[^'";]*?\s+from\s+)?["'](\.{1,2}\/[^"']+)["']/g;
  for (let m; (m = re.exec(code));) out.push(m[1]);
  return out;
}

/** The first import cycle found in a graph { module: [imports] }, or null. */
export function findCycle(graph) {
  const state = new Map();
  const stack = [];
  const visit = (m) => {
    state.set(m, 1);
    stack.push(m);
    for (const n of graph[m] ?? []) {
      if (state.get(n) === 1) return [...stack.slice(stack.indexOf(n)), n];
      if (!state.has(n)) {
        const c = visit(n);
        if (c) return c;
      }
    }
    stack.pop();
    state.set(m, 2);
    return null;
  };
  for (const m of Object.keys(graph)) {
    if (!state.has(m)) {
      const c = visit(m);
      if (c) return c;
    }
  }
  return null;
}

function graph() {
  const g = {};
  for (const m of modules()) {
    const src = fs.readFileSync(path.join(JS, m), 'utf8');
    g[m] = staticImports(src).map((s) => path.normalize(path.join(path.dirname(m), s)));
  }
  return g;
}

test('the cycle finder sees a cycle through several modules and none in a tree', () => {
  assert.deepEqual(findCycle({ a: ['b'], b: ['c'], c: ['a'] }), ['a', 'b', 'c', 'a']);
  assert.deepEqual(findCycle({ a: ['b', 'c'], b: ['c'], c: [] }), null);
  assert.deepEqual(staticImports('import { x } from "./a.js";\n// import "./no.js"\nexport * from \'../b.js\';\nconst y = import("./lazy.js");'),
    ['./a.js', '../b.js']);
});

test('every relative import resolves and the page has no import cycle', () => {
  const g = graph();
  for (const [m, deps] of Object.entries(g)) {
    for (const d of deps) assert.ok(fs.existsSync(path.join(JS, d)), `${m} imports missing ${d}`);
  }
  const cycle = findCycle(g);
  assert.equal(cycle, null, `import cycle: ${cycle?.join(' → ')}`);
});

test('modules sit in area folders and docs/page.md names each of them', () => {
  const doc = fs.readFileSync(path.join(ROOT, 'docs', 'page.md'), 'utf8');
  const entries = new Set(['main.js', 'print.js']);
  for (const m of modules()) {
    if (m.startsWith('i18n/')) continue;
    assert.ok(entries.has(m) || m.includes('/'), `${m} is not in an area folder`);
    assert.ok(doc.includes('`' + m + '`'), `docs/page.md does not name ${m}`);
  }
});
