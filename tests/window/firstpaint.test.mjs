// The window's first frames: before its page has painted, the window shows
// the page's dark background, not the theme's light grey, and the menu bar
// follows the dark theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Program, artifactsDir, readPng, sourceDir } from './harness.mjs';

const css = fs.readFileSync(path.join(sourceDir, 'assets/style.css'), 'utf8');
const pageBg = css.match(/--bg\s*:\s*#([0-9a-f]{6})\s*;/i)[1].match(/../g).map((h) => parseInt(h, 16));

/** Per-channel medians of a 24 × 8 grid of samples inside `rect` [x, y, w, h]. */
function medianColour(img, [x, y, w, h]) {
  const samples = [];
  for (let i = 0; i < 24; i++) {
    for (let j = 0; j < 8; j++) {
      samples.push(img.at(Math.floor(x + (w * (i + 0.5)) / 24), Math.floor(y + (h * (j + 0.5)) / 8)));
    }
  }
  return [0, 1, 2].map((c) => samples.map((s) => s[c]).sort((a, b) => a - b)[samples.length >> 1]);
}

test('100 ms after the window maps: the view shows the page background and the menu bar is dark', async () => {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, 'window-first-frame.png');
  fs.rmSync(file, { force: true });
  const p = new Program({ env: { TARNEL_MAP_SHOT: file } });
  try {
    const places = await p.mapShot;
    assert.ok(places && places.menu && places.view, `places: ${JSON.stringify(places)}`);
    const img = readPng(file);
    // Whether or not the page has painted by then, the view is the page's
    // background (or one of the page's dark areas close to it).
    const view = medianColour(img, places.view);
    const off = Math.max(...view.map((v, i) => Math.abs(v - pageBg[i])));
    assert.ok(off <= 12, `view ${view} against the page's background ${pageBg}`);
    const [r, g, b] = medianColour(img, places.menu);
    const luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    assert.ok(luma < 90, `menu bar ${[r, g, b]} is not dark`);
  } finally {
    await p.kill();
  }
});
