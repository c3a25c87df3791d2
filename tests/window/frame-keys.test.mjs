// Keys typed right after a real click inside a frame of the page (a preview,
// a viewer, any iframe): the frame's release reaches the window's count as
// the page's own do, so the keys go through in their order without waiting
// out the bound the window keeps for releases nobody reports.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Program, openInTextesMode, waitFor, xdo } from './harness.mjs';

const FRENCH = { LANGUAGE: 'fr_FR', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' };

let prog = null;
async function started(t) {
  if (!prog) {
    prog = new Program({ env: FRENCH });
    await prog.ready;
    await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'), 60000);
  }
  return prog;
}
test.after(() => prog?.kill());

const counts = (p) => p.request({ inputOrder: true });

// Clicks at a point of the page (CSS pixels of the top page), then types
// `keys` at once. `arrived`, when given, is awaited between the pointer's
// move and the click.
async function clickAndType(p, at, keys, chrome, arrived = null) {
  const geo = xdo('search', '--onlyvisible', '--name', '^Tarnel$', 'getwindowgeometry');
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  xdo('mousemove', Math.round(wx + at.x), Math.round(wy + chrome + at.y));
  if (arrived) await arrived();
  xdo('click', 1);
  xdo('type', '--delay', 20, keys);
}

// What the window's key order counted since `before`: releases it waits to
// be told of, those it was told of, those in a frame where none is seen.
async function counted(p, before, want, what) {
  const delta = (c) => ({ released: c.released - before.released, seen: c.seen - before.seen, silent: c.silent - before.silent });
  const now = await waitFor(async () => {
    const c = await counts(p);
    return JSON.stringify(delta(c)) === JSON.stringify(want) ? c : null;
  }, 15000).catch(async () => counts(p));
  assert.deepEqual(delta(now), want, `${what}: ${JSON.stringify({ before, now })}`);
}

test('the HTML preview\'s text mode: keys typed right after a click in it reach the text in order, unheld', async (t) => {
  const p = await started(t);
  const spot = await openInTextesMode(p);
  assert.ok(spot, 'no report from the previewed page');
  const [x, y, w, h] = spot.rects[1];
  const before = await counts(p);
  await clickAndType(p, { x: spot.fx + x + w - 2, y: spot.fy + y + h / 2 }, 'xyz', spot.chrome);
  await waitFor(() => p.eval('return window.__tarnelPage.workspaces.activeTab().text()').then((s) => s.includes('<p>Un motxyz</p>')), 20000);
  await counted(p, before, { released: 1, seen: 1, silent: 0 }, 'text mode');
});

// Frames the test puts over the page, each holding a text field: with
// scripts of their own origin (as the HTML previews and the reading pages of
// books), of the page's origin with scripts, one inside another: each
// release is told of once. In a frame that runs no script (as the Markdown
// and SVG previews), nothing sees the release: keys do not wait for it.
const told = { released: 1, seen: 1, silent: 0 };
const frames = [
  { name: 'scripts, own origin', sandbox: 'allow-scripts', read: 'message', counted: told },
  { name: 'scripts, page\'s origin', sandbox: null, read: 'document', counted: told },
  { name: 'a frame in a frame', sandbox: 'allow-scripts', read: 'message', nested: true, counted: told },
  { name: 'no scripts, page\'s origin', sandbox: 'allow-same-origin', read: 'document',
    counted: { released: 0, seen: 0, silent: 1 } },
];

test('any frame: keys typed right after a click in it go through in order, unheld', async (t) => {
  const p = await started(t);
  for (const f of frames) {
    const spot = await p.eval(`
      document.getElementById('essai-cadre')?.remove();
      const field = '<textarea id="champ" style="width:100%;height:100%;font:20px monospace"></textarea>'
        + '<script>document.getElementById("champ").addEventListener("input", (e) => '
        + 'top.postMessage({ typed: e.target.value }, "*"));<' + '/script>';
      const body = '<body style="margin:0;height:100vh">';
      const inner = ${JSON.stringify(!!f.nested)}
        ? body + '<iframe sandbox="allow-scripts" style="border:0;width:100%;height:100%" srcdoc="'
          + (body + field).replace(/&/g, '&amp;').replace(/"/g, '&quot;') + '"></iframe>'
        : body + field;
      window.__typed = '';
      window.onmessage = (e) => { if (e.data && typeof e.data.typed === 'string') window.__typed = e.data.typed; };
      const el = document.createElement('iframe');
      el.id = 'essai-cadre';
      if (${JSON.stringify(f.sandbox)} !== null) el.setAttribute('sandbox', ${JSON.stringify(f.sandbox)});
      el.style.cssText = 'position:fixed;left:200px;top:200px;width:400px;height:200px;z-index:9999;border:0';
      // The pointer seen over the frame: the page then tells the window
      // where a frame that runs no script lies.
      window.__overFrame = false;
      el.addEventListener('mouseover', (e) => { if (e.isTrusted) window.__overFrame = true; });
      const loaded = new Promise((r) => el.addEventListener('load', r, { once: true }));
      el.srcdoc = inner;
      document.body.append(el);
      await loaded;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return { x: 400, y: 300, chrome: outerHeight - innerHeight };`);
    const before = await counts(p);
    // The window knows a frame that runs no script only once the page has
    // told it, after the pointer came over it: a click sent at once may
    // come first on a busy machine. The answer to a script evaluated after
    // the page saw the pointer comes after what the page told.
    const heard = f.counted.silent ? () => waitFor(() => p.eval('return window.__overFrame'), 15000) : null;
    await clickAndType(p, spot, 'abc', spot.chrome, heard);
    {
      const read = f.read === 'message'
        ? 'return window.__typed'
        : `return document.getElementById('essai-cadre').contentDocument.getElementById('champ').value`;
      await waitFor(() => p.eval(read).then((v) => v === 'abc'), 15000)
        .catch(async () => assert.fail(`${f.name}: typed ${JSON.stringify(await p.eval(read))}`));
    }
    await counted(p, before, f.counted, f.name);
  }
  await p.eval(`document.getElementById('essai-cadre')?.remove(); window.onmessage = null;`);
});
