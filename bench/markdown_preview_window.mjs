// The driver of bench/markdown-preview (see there for what it measures).
//
// MD_ROUNDS (20) sets the re-renders of the 1,000-line document,
// MD_TYPING_SECONDS (15) how long keys are typed into the 3,000-line one.
import fs from 'node:fs';
import path from 'node:path';
import { Program, openInEditor, waitFor, xdo } from '../tests/window/harness.mjs';

const ROUNDS = Number(process.env.MD_ROUNDS || 20);
const TYPING_MS = 1000 * Number(process.env.MD_TYPING_SECONDS || 15);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const f = (v) => (v === undefined ? '-' : v.toFixed(1));
const pct = (list, p) => {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

// A README-like document of `lines` lines: headings, paragraphs with
// inline marks and links, lists, code blocks, tables and quotes.
function markdown(lines) {
  const out = ['# Projet', ''];
  for (let i = 1; out.length < lines; i++) {
    out.push(`## Partie ${i}`, '',
      `Du texte avec *emphase*, **gras**, \`code\` et un [lien](https://example.org/${i}) ; ligne ${i}.`,
      'Une deuxième ligne du même paragraphe, un peu plus longue que la première.', '',
      '- un point', '- un autre point avec `code`', '  - un sous-point', '',
      '```js', `function f${i}(a, b) {`, '  return a + b;', '}', '```', '',
      '| colonne | valeur |', '|---|---|', `| ${i} | ${i * 2} |`, '',
      `> Une citation, numéro ${i}.`, '');
  }
  return out.slice(0, lines).join('\n') + '\n';
}

// Watches the page's thread: a task that runs again at once (a message to
// itself) notes each stretch over 2 ms between its turns, and the animation
// frames note the gaps between them.
const PROBE = `
  const W = window.__mdWatch = { busy: [], frames: [], stopped: false };
  const ch = new MessageChannel();
  let last = performance.now();
  ch.port1.onmessage = () => {
    const t = performance.now();
    if (t - last > 2) W.busy.push([last, t - last]);
    last = t;
    if (!W.stopped) setTimeout(() => ch.port2.postMessage(null), 0);
  };
  ch.port2.postMessage(null);
  let lastFrame = performance.now();
  const frame = (t) => {
    W.frames.push([lastFrame, t - lastFrame]);
    lastFrame = t;
    if (!W.stopped) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return true;`;

async function rerenders(p) {
  // Each round changes one word in the middle and renders at once (as the
  // tab does 150 ms after the last key); the round ends when the preview
  // shows the new text.
  const times = await p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    const W = window.__mdWatch;
    const out = [];
    const mid = t.view.state.doc.line(Math.floor(t.view.state.doc.lines / 2));
    let ownTime = 0;
    for (let i = 0; i < ${ROUNDS}; i++) {
      await new Promise((r) => setTimeout(r, 300));
      const done = new Promise((r) => { t.preview.onRendered = (spent) => { ownTime = spent; r(); }; });
      const start = performance.now();
      t.view.dispatch({ changes: { from: mid.from, to: mid.from + 1, insert: String(i % 10) } });
      clearTimeout(t.previewTimer);
      t.preview.show(t.text(), t.backend, t.path, 1, false, '');
      await done;
      const end = performance.now();
      const stretches = W.busy.filter(([s, d]) => s + d >= start && s <= end).map(([, d]) => d);
      out.push({ own: ownTime, wall: end - start, busy: stretches.reduce((a, b) => a + b, 0), longest: Math.max(0, ...stretches) });
    }
    return out;`);
  return times;
}

// The whole text rendered in one piece on the page's thread, into a frame
// like the preview's.
const ONE_PIECE = `
  const M = await window.__tarnelPage.loadLater().then(() => window.__tarnelPage.markdown);
  const t = window.__tarnelPage.workspaces.activeTab();
  const doc = t.frame.contentDocument;
  const div = doc.createElement('div');
  div.style.cssText = 'position:absolute;left:0;top:0;visibility:hidden';
  doc.body.append(div);
  const out = [];
  for (let i = 0; i < 5; i++) {
    const start = performance.now();
    div.innerHTML = M.markdownToBlocks(t.text());
    div.offsetHeight;
    out.push(performance.now() - start);
  }
  div.remove();
  return out;`;

let typedBefore = 0;
async function typing(p) {
  // The pointer over the editor, the caret at the end of the middle line.
  await p.eval(`
    const t = window.__tarnelPage.workspaces.activeTab();
    const mid = t.view.state.doc.line(Math.floor(t.view.state.doc.lines / 2));
    t.view.dispatch({ selection: { anchor: mid.to }, scrollIntoView: true });
    t.view.focus();
    window.__mdWatch.frames.length = 0;
    window.__mdWatch.renders = [];
    t.preview.onRendered = (spent) => window.__mdWatch.renders.push([performance.now(), spent]);
    return true;`);
  await sleep(500);
  const start = await p.eval('return performance.now()');
  let keys = 0;
  const end = Date.now() + TYPING_MS;
  while (Date.now() < end) {
    xdo('type', '--delay', 40, 'abcde');
    keys += 5;
    await sleep(400);
  }
  await sleep(1500);
  typedBefore += keys;
  return p.eval(`
    const W = window.__mdWatch;
    const gaps = W.frames.filter(([s]) => s >= ${start}).map(([, d]) => d);
    const t = window.__tarnelPage.workspaces.activeTab();
    const typed = (t.text().match(/abcde/g) || []).length * 5;
    // Gaps over 100 ms, and those of them in which a render was shown.
    const long = W.frames.filter(([s, d]) => s >= ${start} && d > 100);
    const withRender = long.filter(([s, d]) => W.renders.some(([at]) => at >= s && at <= s + d)).length;
    return { gaps, typed, renders: W.renders.map(([, spent]) => spent), long: long.length, withRender };`).then((r) => ({ ...r, typed: r.typed - (typedBefore - keys), keys }));
}

const p = new Program({ env: { LANGUAGE: 'fr_FR', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' } });
try {
  await p.ready;
  for (const lines of [1000, 3000]) {
    const file = path.join(p.home, 'home', `doc-${lines}.md`);
    fs.writeFileSync(file, markdown(lines));
    await openInEditor(p, file);
    await waitFor(() => p.eval(`const t = window.__tarnelPage.workspaces.activeTab();
      return !!(t.preview && t.preview.main && t.preview.main.children.length > 10 && !t.preview.rendering);`), 60000);
    await sleep(1000);
    await p.eval(PROBE);
    if (lines === 1000) {
      const r = await rerenders(p);
      const own = r.map((x) => x.own);
      const busy = r.map((x) => x.busy);
      const longest = r.map((x) => x.longest);
      const wall = r.map((x) => x.wall);
      console.log(`${lines} lines, ${r.length} re-renders: the render's page time median ${f(pct(own, 50))} ms, p95 ${f(pct(own, 95))} ms, max ${f(Math.max(...own))} ms (target <= 50); ` +
        `until shown median ${f(pct(wall, 50))} ms`);
      console.log(`  the page's busy stretches meanwhile (the edit, painting, other work, and time without a processor): ` +
        `sum median ${f(pct(busy, 50))} ms, longest ${f(Math.max(...longest))} ms`);
    } else {
      // With the preview, then without it for comparison (the editor alone
      // under the same load).
      for (const shown of [true, false]) {
        if (!shown) await p.eval('window.__tarnelPage.workspaces.activeTab().togglePreview(); return true;');
        const r = await typing(p);
        console.log(`${lines} lines, typing ${r.keys} keys, preview ${shown ? 'shown' : 'hidden'}: frame gaps median ${f(pct(r.gaps, 50))} ms, ` +
          `p99 ${f(pct(r.gaps, 99))} ms, longest ${f(Math.max(...r.gaps))} ms${shown ? ' (target <= 100)' : ''}; keys in the text ${r.typed}/${r.keys}` +
          `; ${r.long} gaps over 100 ms` +
          (shown ? ` (${r.withRender} with a render shown in them); ${r.renders.length} renders, page time of each at most ${f(Math.max(0, ...r.renders))} ms` : ''));
      }
    }
    await p.eval('window.__mdWatch.stopped = true; return true;');
    // Last: it leaves the page much to collect.
    const whole = await p.eval(ONE_PIECE);
    console.log(`${lines} lines, in one piece on the page's thread (the way before): median ${f(pct(whole, 50))} ms, longest ${f(Math.max(...whole))} ms`);
  }
} finally {
  await p.kill();
}
