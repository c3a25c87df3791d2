// The application menu's accelerators and the print window in the real
// program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, waitFor } from './harness.mjs';

// The X window of the program's main window (the largest visible one).
function mainWindowId(pid) {
  const ids = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(pid)])
    .toString().trim().split('\n');
  let best = null;
  let area = -1;
  for (const id of ids) {
    const geo = execFileSync('xdotool', ['getwindowgeometry', '--shell', id]).toString();
    const w = Number(/WIDTH=(\d+)/.exec(geo)[1]);
    const h = Number(/HEIGHT=(\d+)/.exec(geo)[1]);
    if (w * h > area) { area = w * h; best = id; }
  }
  return best;
}

// A real key press (XTEST) into the window under the pointer, as a user types
// it: keys sent to one window directly never reach its accelerators.
function key(win, combo) {
  execFileSync('xdotool', ['mousemove', '--window', win, '700', '450']);
  execFileSync('xdotool', ['key', '--clearmodifiers', combo]);
}

test('menu accelerators reach the page as "menu-fichier"; editing keys stay with the page', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  await p.eval(`
    window.menuEvents = [];
    window.pageKeys = [];
    await window.__TARNEL__.listen('menu-fichier', (e) => window.menuEvents.push(e.payload));
    const area = document.createElement('textarea');
    area.id = 'essai-clavier';
    area.style = 'position:fixed;top:40%;left:40%;z-index:99999';
    document.body.append(area);
    area.addEventListener('keydown', (e) => {
      if (e.ctrlKey) window.pageKeys.push((e.shiftKey ? 'shift+' : '') + e.key.toLowerCase());
    });
    area.focus();`);
  const win = mainWindowId(p.proc.pid);
  key(win, 'ctrl+shift+bracketright');
  await waitFor(() => p.eval('return window.menuEvents.length === 1'));
  assert.deepEqual(await p.eval('return window.menuEvents'), ['vue-onglet-suivant']);

  // After a rebuild in another language the accelerators still fire, once.
  await p.eval(`await window.__TARNEL__.invoke('set_language', { lang: 'it' });
                await window.__TARNEL__.invoke('set_recent', { paths: ['/tmp/a.txt'] });
                document.getElementById('essai-clavier').focus();`);
  key(win, 'ctrl+backslash');
  key(win, 'ctrl+shift+grave');
  await waitFor(() => p.eval('return window.menuEvents.length === 3'));
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await p.eval('return window.menuEvents'),
                   ['vue-onglet-suivant', 'vue-diviser', 'vue-terminal']);
  // "vue-terminal" opened a terminal, which takes the keyboard once started:
  // give it back to the text area.
  await p.eval(`
    const { workspaces, layout } = window.__tarnelPage;
    await Promise.all(workspaces.allTabs().filter(layout.isTerminalTab).map((t) => t.starting));
    document.getElementById('essai-clavier').focus();`);

  // Copy, paste and undo are the page's: no menu item takes them.
  key(win, 'ctrl+c');
  key(win, 'ctrl+v');
  key(win, 'ctrl+z');
  // The modifiers' own key presses are counted too: wait for the three keys.
  await waitFor(() => p.eval("return ['c', 'v', 'z'].every((k) => window.pageKeys.includes(k))"));
  const keys = await p.eval('return window.pageKeys');
  for (const k of ['c', 'v', 'z']) assert.ok(keys.includes(k), `${k} in ${keys}`);
  // Menu accelerators do not reach the page as keys.
  for (const k of ['shift+}', 'shift+]', '\\', 'shift+~']) assert.ok(!keys.includes(k), `${k} in ${keys}`);
});

test('the print window opens with the job, prints to a PDF file and closes without "quitter"', async (t) => {
  const home = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'tarnel-print-'));
  const pdf = path.join(home, 'sortie.pdf');
  const p = new Program({ env: { TARNEL_PRINT_TO_FILE: pdf } });
  t.after(async () => {
    await p.kill();
    fs.rmSync(home, { recursive: true, force: true });
  });
  await p.ready;
  // What the print window shows once its page has read a job and the
  // window has its size; null before (also while it loads).
  const showing = () => p.eval(`
    const doc = document.getElementById('doc');
    if (!doc || !doc.children.length || window.innerWidth !== 860) return null;
    return { label: window.__TARNEL__.label, title: document.title, html: doc.innerHTML, pwned: window.pwned ?? null,
             width: window.innerWidth, height: window.innerHeight };`, 'impression').catch(() => null);
  await p.eval(`
    window.quitters = 0;
    await window.__TARNEL__.listen('quitter', () => window.quitters++);
    await window.__TARNEL__.invoke('print_open', { title: 'premier', html: '<h1>Un</h1>' });`);
  await waitFor(async () => (await p.windows()).includes('impression'));
  await waitFor(async () => (await showing())?.title === 'premier', 20000);
  // A second job goes to the same window, which shows it instead.
  await p.eval(`
    await window.__TARNEL__.invoke('print_open', { title: 'plan.md', html: '<h1>Plan</h1><p>Texte imprimé.</p><script>window.pwned = 1</script>' });`);
  assert.deepEqual((await p.windows()).sort(), ['impression', 'main']);
  const shown = await waitFor(async () => {
    const s = await showing();
    return s?.title === 'plan.md' ? s : null;
  }, 20000);
  assert.equal(shown.label, 'impression');
  assert.equal(shown.title, 'plan.md');
  assert.equal(shown.html, '<h1>Plan</h1><p>Texte imprimé.</p>');
  assert.equal(shown.pwned, null);
  assert.equal(shown.width, 860);
  assert.ok(shown.height > 900 && shown.height <= 1000, `height ${shown.height}`);

  // The print window may not reach other commands.
  assert.equal(await p.eval(`try { await window.__TARNEL__.invoke('opened_take'); return 'ok'; } catch (e) { return e; }`,
                            'impression'),
               'Commande refusée dans cette fenêtre : opened_take');

  await p.eval(`document.getElementById('print').click();`, 'impression');
  await waitFor(() => {
    try {
      const b = fs.readFileSync(pdf);
      return b.length > 500 && b.toString('latin1', 0, 5) === '%PDF-' && b.toString('latin1').includes('%%EOF');
    } catch { return false; }
  }, 30000);

  await p.close('impression');
  await waitFor(async () => !(await p.windows()).includes('impression'));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await p.eval('return window.quitters'), 0);
  assert.equal(p.proc.exitCode, null);
});

test("the page's languages are the user's preferred languages", async (t) => {
  const p = new Program({ env: { LANGUAGE: 'it_CH:de_CH', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' } });
  t.after(() => p.kill());
  await p.ready;
  const langs = await p.eval('return [...navigator.languages]');
  assert.equal(String(langs[0]).toLowerCase(), 'it-ch', String(langs));
});

test('the user agent names no Mac, so file rows draw their own badges', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  const ua = await p.eval('return navigator.userAgent');
  assert.ok(!ua.includes('Mac'), ua);
  assert.match(ua, /Linux/);
  const badge = await p.eval("return window.__tarnelPage.fileActions.fileBadge('lettre.docx')");
  assert.ok(!badge.includes('sysicon'), badge);
});

// The menu bar as drawn, per language: the words of a Linux desktop, Quit at
// the bottom of File, the editing keys shown in Edit and every key written as
// it is pressed (the unshifted symbol, Ctrl before Shift).
test('the menu bar speaks as Linux programs do, in English, German and Italian', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  const cases = [
    { lang: 'en', titles: ['Tarnel', 'File', 'Edit', 'View', 'Window'], ctrl: 'Ctrl', shift: 'Shift', quit: 'Quit',
      words: { 'fichier-recharger': 'Revert', maximize: 'Maximize', undo: 'Undo' },
      absent: ['Zoom', 'Revert to Saved', 'Enter Full Screen'] },
    { lang: 'de', titles: ['Tarnel', 'Datei', 'Bearbeiten', 'Ansicht', 'Fenster'], ctrl: 'Strg', shift: 'Umschalt',
      quit: 'Beenden',
      words: { 'fichier-enregistrer': 'Speichern', undo: 'Rückgängig', paste: 'Einfügen', maximize: 'Maximieren' },
      absent: ['Ablage', 'Darstellung', 'Sichern', 'Widerrufen', 'Benutzte Objekte öffnen', 'Zoomen', 'Einsetzen'] },
    { lang: 'it', titles: ['Tarnel', 'File', 'Modifica', 'Visualizza', 'Finestra'], ctrl: 'Ctrl', shift: 'Maiusc',
      quit: 'Esci', words: { 'fichier-recharger': 'Ripristina', maximize: 'Massimizza' },
      absent: ['Vista', 'Ridimensiona', 'Ripristina versione salvata'] },
  ];
  const flat = (entries) => entries.flatMap((e) => (e === '-' ? [] : [e, ...flat(e.entries ?? [])]));
  for (const c of cases) {
    await p.eval(`await window.__TARNEL__.invoke('set_language', { lang: '${c.lang}' });`);
    const menu = await waitFor(async () => {
      const m = await p.menu();
      return m[1]?.text === c.titles[1] && m[3]?.text === c.titles[3] ? m : null;
    });
    assert.deepEqual(menu.map((s) => s.text), c.titles, c.lang);
    const all = flat(menu);
    const texts = all.map((e) => e.text);
    for (const word of c.absent) assert.ok(!texts.includes(word), `${c.lang}: "${word}" in ${texts}`);
    const byName = (name, sub = all) => sub.find((e) => e.name === name);
    for (const [name, text] of Object.entries(c.words)) assert.equal(byName(name)?.text, text, `${c.lang} ${name}`);

    const file = menu[1].entries.filter((e) => e !== '-');
    assert.deepEqual(file.at(-1), { name: 'quitter', text: c.quit, keys: `${c.ctrl}+Q` }, c.lang);
    const edit = Object.fromEntries(menu[2].entries.filter((e) => e !== '-').map((e) => [e.name, e.keys]));
    assert.deepEqual(edit, {
      undo: `${c.ctrl}+Z`, redo: `${c.ctrl}+${c.shift}+Z`, cut: `${c.ctrl}+X`, copy: `${c.ctrl}+C`,
      paste: `${c.ctrl}+V`, 'select-all': `${c.ctrl}+A`,
    }, c.lang);
    const view = menu[3].entries;
    assert.equal(byName('vue-terminal', view).keys, `${c.ctrl}+${c.shift}+\``);
    assert.equal(byName('vue-onglet-suivant', view).keys, `${c.ctrl}+${c.shift}+]`);
    assert.equal(byName('vue-onglet-precedent', view).keys, `${c.ctrl}+${c.shift}+[`);
    assert.equal(byName('vue-diviser', view).keys, `${c.ctrl}+\\`);
    for (const e of all) assert.ok(!/[~{}]/.test(e.keys ?? ''), `${c.lang} ${e.name}: ${e.keys}`);
  }

  // Ctrl+Q, now on File's Quit, still quits (nothing is left unsaved), with
  // the keyboard outside a terminal (the program in a focused terminal
  // reads its Ctrl keys).
  await p.eval('document.activeElement?.blur(); return true;');
  key(mainWindowId(p.proc.pid), 'ctrl+q');
  const late = new Promise((_, reject) => setTimeout(() => reject(new Error('no exit after Ctrl+Q')), 15000).unref());
  assert.deepEqual(await Promise.race([p.exited, late]), { code: 0, signal: null });
});
