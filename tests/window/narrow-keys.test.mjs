// The real window at its minimum size, with real key presses and clicks:
// Escape closes a context menu and the information dialog (the focus goes
// back to the tree); at 800 × 500 a Markdown tab's editor keeps 200 px beside
// its preview and the client dialog's Save button takes a click; the window
// carries the program's icon.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import { Program, artifactsDir, waitFor } from './harness.mjs';

const xdo = (...args) => execFileSync('xdotool', args.map(String)).toString();

let prog = null;
let win = null;
after(async () => {
  if (prog) await prog.kill();
});

async function program() {
  if (prog) return prog;
  prog = new Program();
  fs.writeFileSync(path.join(prog.home, 'home', 'notes.txt'), 'un\n');
  const wide = `# Notes\n\n| a | b |\n|---|---:|\n| ${'x'.repeat(200)} | 1 |\n`;
  fs.writeFileSync(path.join(prog.home, 'home', 'large.md'), wide);
  await prog.ready;
  await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'));
  win = xdo('search', '--onlyvisible', '--name', '^Tarnel$').trim().split('\n')[0];
  return prog;
}

/** Screen position of a page point: the web view lies below the menu bar. */
async function screenAt(p, x, y) {
  const geo = xdo('getwindowgeometry', win);
  const [wx, wy] = geo.match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  const chrome = await p.eval('return outerHeight - innerHeight');
  return [wx + Math.round(x), wy + chrome + Math.round(y)];
}

async function clickAt(p, x, y, button = 1) {
  xdo('mousemove', ...(await screenAt(p, x, y)));
  xdo('click', button);
}

const centre = (p, selector) => p.eval(`
  const e = document.querySelector(${JSON.stringify(selector)});
  if (!e) return null;
  const r = e.getBoundingClientRect();
  return r.width > 0 ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : null;
`);

test('the window has the program icon', async () => {
  await program();
  // The property starts with the width and height of its first image.
  const icon = execFileSync('xprop', ['-id', win, '-f', '_NET_WM_ICON', '32c', ' = $0, $1\n', '_NET_WM_ICON']).toString();
  const m = icon.match(/= (\d+), (\d+)/);
  assert.ok(m, icon.slice(0, 200));
  assert.deepEqual([Number(m[1]), Number(m[2])], [256, 256]);
});

test('Escape closes the context menu and the information dialog, the focus goes back to the tree', async () => {
  const p = await program();
  const row = '#tree-host .tree:not(.hidden) .row[data-path$="/notes.txt"]';
  const at = await waitFor(() => centre(p, row));
  await clickAt(p, at.x, at.y, 3);
  await waitFor(() => p.eval('return !document.getElementById("ctx").classList.contains("hidden")'));
  xdo('key', 'Escape');
  await waitFor(() => p.eval('return document.getElementById("ctx").classList.contains("hidden")'));
  assert.equal(await p.eval('return document.activeElement.classList.contains("tree")'), true);

  await clickAt(p, at.x, at.y, 3);
  const info = await waitFor(() => p.eval(`
    const b = [...document.querySelectorAll('#ctx button')].find((x) => x.textContent === 'Informations' || x.textContent === 'Information');
    if (!b || document.getElementById('ctx').classList.contains('hidden')) return null;
    const r = b.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  `));
  await clickAt(p, info.x, info.y);
  await waitFor(() => p.eval('return !!document.querySelector(".overlay .info-grid")'));
  await p.screenshot(path.join(artifactsDir, 'window-information.png'));
  xdo('key', 'Escape');
  await waitFor(() => p.eval('return document.querySelectorAll(".overlay").length === 0'));
  assert.equal(await p.eval('return document.activeElement.classList.contains("tree")'), true);
});

test('at 800 × 500: the editor keeps 200 px beside its preview, the client dialog saves with a click', async () => {
  const p = await program();
  xdo('windowsize', '--sync', win, 800, 500);
  await waitFor(() => p.eval('return innerWidth === 800 && innerHeight === 500'));

  const row = '#tree-host .tree:not(.hidden) .row[data-path$="/large.md"]';
  const at = await waitFor(() => centre(p, row));
  xdo('mousemove', ...(await screenAt(p, at.x, at.y)));
  xdo('click', '--repeat', 2, '--delay', 80, 1);
  const sel = '.workspace:not(.hidden) .tab-content:not(.hidden)';
  await waitFor(() => p.eval(`return !!document.querySelector('${sel} iframe.preview:not(.hidden)')`));
  const widths = await p.eval(`
    const w = (s) => document.querySelector('${sel} ' + s).getBoundingClientRect().width;
    return { editor: w('.cm-host'), preview: w('iframe.preview') };
  `);
  assert.ok(widths.editor >= 200, `editor ${widths.editor}`);
  assert.ok(widths.preview > 0, `preview ${widths.preview}`);
  await p.screenshot(path.join(artifactsDir, 'window-800x500-markdown.png'));

  // The client dialog: open it with the empty list's "New client…" button,
  // name the client, click Save.
  const panel = await centre(p, '.side-icons [data-panel="distant"]');
  await clickAt(p, panel.x, panel.y);
  const add = await waitFor(() => centre(p, '#remote-list button.big:last-child'));
  await clickAt(p, add.x, add.y);
  await waitFor(() => p.eval('return !!document.querySelector(".overlay .client-dialog")'));
  await p.eval(`for (const [id, v] of [['cd-name', 'Petit'], ['cd-host', '127.0.0.1']]) {
    const i = document.getElementById(id);
    i.value = v;
    i.dispatchEvent(new Event('input', { bubbles: true }));
  }`);
  const save = await p.eval(`
    const b = document.querySelector('.overlay .dialog-actions button.primary');
    const r = b.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2, bottom: r.bottom };
  `);
  assert.ok(save.bottom <= 500, `Save button ends at ${save.bottom}`);
  await p.screenshot(path.join(artifactsDir, 'window-800x500-client-dialog.png'));
  await clickAt(p, save.x, save.y);
  await waitFor(() => p.eval('return document.querySelectorAll(".overlay").length === 0'));
  await waitFor(() => p.eval('return [...document.querySelectorAll("#remote-list .client")].some((c) => c.textContent.includes("Petit"))'));
});
