// The page shell in the real window: a file dragged from another program onto
// the window reaches the page with its path and a position that lands where
// it was released; a screenshot of two workspaces and a split view.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { Program, artifactsDir, buildDir, waitFor } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdo = (...args) => execFileSync('xdotool', args.map(String)).toString();
const dropSource = process.env.TARNEL_DROP_SOURCE ?? path.join(buildDir, 'tests/window/drop_source');

let prog = null;
after(async () => {
  if (prog) await prog.kill();
});

async function program() {
  if (!prog) {
    prog = new Program();
    await prog.ready;
    await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'));
  }
  return prog;
}

/** Starts the drag source window at x, y offering `paths`; resolves once shown. */
async function startSource(x, y, paths) {
  const src = spawn(dropSource, [String(x), String(y), ...paths], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    src.on('exit', (code) => reject(new Error(`drag source ended (${code})`)));
    readline.createInterface({ input: src.stdout }).on('line', (l) => l === 'READY' && resolve());
  });
  return src;
}

test('a file dropped on the local tree reaches the page with its path and position', async () => {
  const p = await program();
  const file = path.join(p.home, 'home', 'déposé ici.txt');
  fs.writeFileSync(file, 'contenu\n');

  const geo = xdo('search', '--onlyvisible', '--name', '^Tarnel$', 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  const [ww] = geo.match(/Geometry: (\d+)x(\d+)/).slice(1).map(Number);
  // The web view lies below the menu bar: its offset in the window, as the page sees it.
  const chrome = await p.eval('return outerHeight - innerHeight');
  const target = await p.eval(`
    window.__drops = [];
    window.__highlights = [];
    await window.__tarnelPage.core.listen('shell:drop', (e) => {
      window.__drops.push(e.payload);
      setTimeout(() => window.__highlights.push([...document.querySelectorAll('.drop-target')].map((x) => x.className)), 100);
    });
    const r = document.getElementById('tree-host').getBoundingClientRect();
    return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + 180) };
  `);
  const screen = (x, y) => [wx + x, wy + chrome + y];

  // A quiet pointer inside the page lets it learn its offset.
  xdo('mousemove', ...screen(target.x + 60, target.y + 40));
  await sleep(700);

  const src = await startSource(wx + ww + 40, wy + 60, [file]);
  try {
    const [sx, sy] = [wx + ww + 100, wy + 100];
    const [tx, ty] = screen(target.x, target.y);
    xdo('mousemove', sx, sy);
    await sleep(150);
    xdo('mousedown', 1);
    for (let i = 1; i <= 12; i++) {
      xdo('mousemove', Math.round(sx + ((tx - sx) * i) / 12), Math.round(sy + ((ty - sy) * i) / 12));
      await sleep(50);
    }
    await sleep(300);
    xdo('mouseup', 1);
    const drops = await waitFor(async () => {
      const d = await p.eval('return window.__drops');
      return d.some((x) => x.type === 'drop') ? d : null;
    });
    const drop = drops.find((x) => x.type === 'drop');
    assert.deepEqual(drop.paths, [file]);
    assert.ok(drops.some((x) => x.type === 'enter'));
    const pos = await p.eval(`
      const { open } = window.__tarnelPage;
      const d = ${JSON.stringify(drop)};
      return open.pagePosition({ outerX: 0, outerY: 0, scale: 1, cursorX: d.x, cursorY: d.y }, open.drops.offset);
    `);
    assert.ok(Math.abs(pos.x - target.x) <= 3 && Math.abs(pos.y - target.y) <= 3,
      `drop at ${JSON.stringify(pos)}, released at ${JSON.stringify(target)}`);
    // While the file was over the tree, the tree was the drop target.
    const seen = await p.eval('return window.__highlights');
    assert.ok(seen.some((h) => h.includes('tree drop-target')), JSON.stringify(seen));
  } finally {
    src.kill();
  }
});

test('screenshot: two workspaces and a split view', async () => {
  const p = await program();
  const shape = await p.eval(`
    const { layout, workspaces, core } = window.__tarnelPage;
    class Demo extends layout.TabBase {
      constructor(title, path, text) {
        super(false);
        this.kind = 'viewer';
        this.path = path;
        this.backend = core.localBackend;
        this.setTitle(title, path);
        const pre = document.createElement('pre');
        pre.style.cssText = 'margin:0;padding:14px 18px;color:var(--text);font:12.5px/1.55 monospace;';
        pre.textContent = text;
        this.content.append(pre);
      }
    }
    const { state } = workspaces;
    const home = state.defaultFolder;
    await workspaces.newWorkspace('site-vitrine', home + '/site-vitrine', false);
    const ws = state.current;
    const L = ws.layout;
    L.add(new Demo('index.php', home + '/site-vitrine/index.php', '<?php\\nrequire __DIR__ . "/inc/entete.php";\\n\\necho "Bonjour";\\n'));
    L.add(new Demo('style.css', home + '/site-vitrine/style.css', 'body {\\n  margin: 0;\\n  font: 16px/1.5 serif;\\n}\\n'));
    L.add(new Demo('README.md', home + '/site-vitrine/README.md', '# Site vitrine\\n\\nPages statiques et formulaire de contact.\\n'));
    const g = L.groups[0];
    L.split(g, 'row', g.tabs[2], g);
    return { workspaces: state.workspaces.length, groups: L.groups.length,
             bar: [...document.querySelectorAll('#ws-tabs .ws-tab')].length };
  `);
  assert.deepEqual(shape, { workspaces: 2, groups: 2, bar: 2 });
  await sleep(200);
  const file = path.join(artifactsDir, 'page-shell-workspaces-split.png');
  await p.screenshot(file);
  const png = fs.readFileSync(file);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.ok(png.length > 10000, `screenshot of ${png.length} bytes`);
});
