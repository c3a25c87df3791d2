// The application shell against the real core: start-up order, the first
// workspace, window-wide events, the unsaved indicator and saving all, the
// sidebar width, internal errors and the quit question.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { browser, startHost } from '../host/harness.mjs';
import { closeTerminals, openShell, sharedHost, statusSeen, watchStatus, withShell } from './helpers.mjs';
import { FAKES } from './fakes.mjs';

const FR = { langue: 'fr' };
const status = (page) =>
  page.evaluate(() => {
    const el = document.getElementById('st-msg');
    return [el.textContent, el.classList.contains('error')];
  });

test('start-up: calls in order, first workspace on the stored folder', async () => {
  const host = await sharedHost();
  const proj = path.join(host.home, 'projet-a');
  fs.mkdirSync(proj, { recursive: true });
  await withShell({ storage: { ...FR, root: proj, recent: JSON.stringify(['/x/b', '/x/a']) } }, async ({ page, log }) => {
    // The folder-watch loop calls watch_dirs on its own clock, whenever start-up is slow.
    // The first workspace's terminal starts and is closed by the test helper
    // on its own timing too.
    const calls = (await log()).map((c) => c[0]).filter((n) => n !== 'watch_dirs' && !n.startsWith('pty_'));
    const before = calls.slice(0, calls.indexOf('list_dir'));
    assert.deepEqual(before, [
      'listen:pty-data',
      'listen:pty-exit',
      'listen:ssh-data',
      'listen:ssh-exit',
      'set_language',
      'listen:langue',
      'listen:fs-changed',
      'listen:qvl-changed',
      'listen:transfert',
      'listen:remote-status',
      'listen:ftp-miroir',
      'listen:quitter',
      'listen:shell:drop',
      'set_recent',
      'listen:menu-fichier',
    ]);
    const after = calls.slice(calls.indexOf('list_dir'));
    // The folder check, the three loads (the panels' folder and list both)
    // and the take of waiting paths go out together; the workspace's tree
    // lists the folder once it is chosen.
    assert.deepEqual(after.slice(0, 7),
      ['list_dir', 'clients_list', 'agents_list', 'panneaux_dossier', 'panneaux_liste', 'opened_take', 'listen:ouvrir-fichiers']);
    assert.ok(!after.includes('home_dir'), 'the stored folder lists, so the home folder is not asked');
    assert.ok(after.indexOf('list_dir', 1) > 6, 'the tree lists the folder after the check');
    assert.equal(after.filter((n) => n === 'opened_take').length, 1);
    const log0 = await log();
    assert.deepEqual(log0.find((c) => c[0] === 'set_language')[1], { lang: 'fr' });
    assert.deepEqual(log0.find((c) => c[0] === 'set_recent')[1], { paths: ['/x/b', '/x/a'] });
    // "Prêt" is written once the loads are in, just before the page says it is
    // ready. The line empties itself after a few seconds, which a loaded
    // machine can spend before this reads it; its tooltip keeps the last text.
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    const r = await page.evaluate(() => {
      const { state } = window.__tarnelPage.workspaces;
      return [state.workspaces.length, state.current.name, state.current.localRoot, state.defaultFolder,
        document.getElementById('st-msg').title];
    });
    assert.deepEqual(r, [1, 'projet-a', proj, proj, 'Prêt']);
  });
});

test('start-up: the editor (CodeMirror) is imported when the first file opens, not before', async () => {
  const host = await sharedHost();
  const file = path.join(host.home, 'premier.js');
  fs.writeFileSync(file, 'const a = 1;\n');
  await withShell({ storage: FR, lazy: false }, async ({ page }) => {
    // The scripts the page has fetched, and whether one holds CodeMirror's view.
    const scripts = () => page.evaluate(async () => {
      const urls = performance.getEntriesByType('resource').map((e) => e.name).filter((u) => u.endsWith('.js'));
      const texts = await Promise.all(urls.map((u) => fetch(u).then((r) => r.text())));
      return { urls, editor: texts.some((t) => t.includes('cm-editor')) };
    });
    const atStart = await scripts();
    assert.equal(atStart.editor, false, `fetched at start: ${atStart.urls.join(', ')}`);
    assert.equal(await page.evaluate(() => window.__tarnelPage.editor), undefined);
    const kind = await page.evaluate(async (f) => {
      const P = window.__tarnelPage;
      const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, f);
      return tab && tab.kind;
    }, file);
    assert.equal(kind, 'editor');
    assert.equal((await scripts()).editor, true);
  });
});

test('start-up: the first terminal\'s emulator is fetched once start-up has ended, then the terminal starts', async () => {
  await withShell({ storage: FR, terminals: true, lazy: false }, async ({ page, log }) => {
    const r = await page.evaluate(async () => {
      const { workspaces, layout } = window.__tarnelPage;
      const [tab] = workspaces.allTabs().filter(layout.isTerminalTab);
      await tab.starting;
      const ready = performance.getEntriesByName('tarnel:ready')[0].startTime;
      const fetched = performance.getEntriesByType('resource').filter((e) => /\/xterm-[A-Z0-9]+\.js$/.test(e.name));
      return { ready, fetched: fetched.map((e) => e.startTime), started: !!tab.term && tab.termId !== null };
    });
    assert.equal(r.fetched.length, 1);
    assert.ok(r.fetched[0] >= r.ready, `emulator fetched at ${r.fetched[0]} ms, start-up ended at ${r.ready} ms`);
    assert.ok(r.started, 'the terminal started');
    assert.ok((await log()).some((c) => c[0] === 'pty_spawn'));
    await closeTerminals(page);
  });
});

test('start-up: the first frame drawn holds the whole first screen, in the page language', async () => {
  const host = await sharedHost();
  const proj = path.join(host.home, 'projet-cadre');
  fs.mkdirSync(proj, { recursive: true });
  fs.writeFileSync(path.join(proj, 'lisez-moi.txt'), 'x\n');
  const context = await (await browser()).newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    // What each frame is about to draw, from the document's start: whether
    // the page is shown, its workspace, its tree's rows, a button's text.
    await page.addInitScript(() => {
      window.__frames = [];
      const look = () => {
        const app = document.getElementById('app');
        if (app) {
          window.__frames.push({
            shown: !app.classList.contains('pending'),
            workspace: !!document.querySelector('.workspace:not(.hidden)'),
            rows: [...document.querySelectorAll('#tree-host .row')].map((r) => r.textContent.trim()),
            label: document.querySelector('[data-panel="local"]')?.getAttribute('aria-label'),
            ready: document.documentElement.dataset.ready === '1',
          });
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await page.goto(host.pageUrl());
    await page.evaluate((root) => {
      localStorage.clear();
      localStorage.setItem('langue', 'en');
      localStorage.setItem('root', root);
    }, proj);
    await page.goto(host.pageUrl());
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { polling: 50 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const frames = await page.evaluate(() => window.__frames);
    const first = frames.find((f) => f.shown);
    assert.ok(first, `no frame shows the page: ${JSON.stringify(frames.slice(-3))}`);
    assert.equal(first.workspace, true, JSON.stringify(first));
    assert.ok(first.rows.some((r) => r.includes('lisez-moi.txt')), JSON.stringify(first));
    assert.equal(first.label, 'Local files');
  } finally {
    await context.close();
  }
});

test('start-up: a stored folder that no longer lists gives the home folder, without an error', async () => {
  await withShell({ storage: { ...FR, root: '/nulle/part/ici' } }, async ({ page, log }) => {
    const calls = (await log()).map((c) => c[0]);
    assert.ok(calls.indexOf('home_dir') > calls.indexOf('list_dir'));
    const r = await page.evaluate(() => {
      const { state } = window.__tarnelPage.workspaces;
      return [state.current.localRoot, state.current.name, state.defaultFolder, localStorage.getItem('root'),
        document.getElementById('st-msg').textContent];
    });
    assert.ok(r[0].startsWith('/') && r[0] !== '/nulle/part/ici');
    assert.equal(r[1], path.basename(r[0]));
    assert.equal(r[2], r[0]);
    assert.equal(r[3], '/nulle/part/ici', 'the stored value stays');
    assert.equal(r[4], 'Prêt');
  });
});

test('language, connection status and mirror events', async () => {
  await withShell({ storage: FR }, async ({ page, host, log }) => {
    const cases = [
      ['langue', 'de', ['Deutsch : relancez Tarnel pour changer la langue de la fenêtre.', false]],
      ['remote-status', { backend: 'sftp:1', label: 'Prod', state: 'reconnecting' }, ['Connexion à Prod perdue, reconnexion…', false]],
      ['remote-status', { backend: 'sftp:1', label: 'Prod', state: 'reconnected' }, ['Reconnecté à Prod', false]],
      ['remote-status', { backend: 'sftp:1', label: 'Prod', state: 'lost' }, ['Connexion à Prod perdue : reconnexion impossible', true]],
      ['ftp-miroir', { label: 'Site', fetched: 3, scanned: 10, done: false }, ['Miroir de Site : 3 fichiers copiés…', false]],
      ['ftp-miroir', { label: 'Site', fetched: 4, scanned: 12, done: true }, ['Miroir de Site à jour : 4 fichiers copiés sur 12', false]],
    ];
    for (const [event, payload, expected] of cases) {
      await host.sendEvent(event, payload);
      await page.waitForFunction((t) => document.getElementById('st-msg').textContent === t, expected[0]);
      assert.deepEqual(await status(page), expected, event);
    }
    const r = await page.evaluate(() => [localStorage.getItem('langue'), window.__tarnelPage.core.pageLanguage]);
    assert.deepEqual(r, ['de', 'fr']);
    assert.ok((await log()).some((c) => c[0] === 'set_language' && c[1].lang === 'de'));
    // An unknown code changes nothing.
    const n = (await log()).length;
    await host.sendEvent('langue', 'es');
    await host.sendEvent('remote-status', { backend: 'sftp:1', label: 'Z', state: 'reconnected' });
    await page.waitForFunction(() => document.getElementById('st-msg').textContent === 'Reconnecté à Z');
    assert.equal(await page.evaluate(() => localStorage.getItem('langue')), 'de');
    assert.ok(!(await log(n)).some((c) => c[0] === 'set_language'));
  });
});

test('a language choice the core cannot keep is shown as an error', async () => {
  await withShell({ storage: FR }, async ({ page, host }) => {
    // Nothing may be added to the data folder, root included: the immutable
    // flag as root, no write bit otherwise.
    const data = path.join(host.home, 'home', '.config', 'ch.vorkant.tarnel');
    fs.mkdirSync(data, { recursive: true, mode: 0o700 });
    const root = process.getuid() === 0;
    if (root) execFileSync('chattr', ['+i', data]);
    else fs.chmodSync(data, 0o500);
    try {
      await host.sendEvent('langue', 'it');
      const prefix = "La langue choisie n'a pas pu être enregistrée pour le prochain démarrage : ";
      await page.waitForFunction((p) => document.getElementById('st-msg').textContent.startsWith(p), prefix);
      const [text, error] = await status(page);
      assert.ok(/\(os error \d+\)$/.test(text), text);
      assert.equal(error, true);
    } finally {
      if (root) execFileSync('chattr', ['-i', data]);
      else fs.chmodSync(data, 0o700);
    }
  });
});

test('files changed elsewhere reach the tabs of that back end and path', async () => {
  await withShell({ storage: FR }, async ({ page, host }) => {
    await page.evaluate(FAKES);
    await page.evaluate(() => {
      const { core, workspaces } = window.__tarnelPage;
      const L = workspaces.state.current.layout;
      window.tabs = [
        new FakeTab('a', { kind: 'editor', path: '/p/a.txt' }),
        new FakeTab('b', { kind: 'editor', path: '/p/a.txt', backend: core.remoteBackend('sftp', 2, 'S', 'SFTP') }),
        new FakeTab('c', { kind: 'editor', path: '/p/c.txt' }),
      ];
      for (const t of window.tabs) L.add(t);
    });
    await host.sendEvent('qvl-changed', { backend: 'local', path: '/p/a.txt' });
    await host.sendEvent('qvl-changed', { backend: 'sftp:2', path: '/p/c.txt' });
    await host.sendEvent('remote-status', { backend: 'x', label: 'fin', state: 'reconnected' });
    await page.waitForFunction(() => document.getElementById('st-msg').textContent === 'Reconnecté à fin');
    assert.deepEqual(await page.evaluate(() => window.tabs.map((t) => t.changed || 0)), [1, 0, 0]);
  });
});

test('unsaved indicator and saving all', async () => {
  await withShell({ storage: FR }, async ({ page }) => {
    await page.evaluate(FAKES);
    const r = await page.evaluate(async () => {
      const { workspaces, shell } = window.__tarnelPage;
      const L = workspaces.state.current.layout;
      const btn = document.getElementById('st-dirty');
      const seen = () => (btn.classList.contains('hidden') ? null : btn.textContent);
      const mk = (n, o) => {
        const t = new FakeTab(n, { kind: 'editor', path: `/p/${n}`, ...o });
        L.add(t);
        t.setDirtyMark(t.isDirty);
        return t;
      };
      const out = { start: seen() };
      const a = mk('a', { dirty: true });
      out.one = seen();
      const b = mk('b', { dirty: true, saveOk: false });
      const c = mk('c', { dirty: true });
      out.three = seen();
      await shell.saveAll();
      out.failed = [document.getElementById('st-msg').textContent, document.getElementById('st-msg').className];
      out.left = seen();
      b.saveOk = true;
      b.isDirty = true;
      a.isDirty = true;
      window.dispatchEvent(new Event('qvl-dirty'));
      btn.click();
      await new Promise((r) => setTimeout(r, 20));
      out.saved = [document.getElementById('st-msg').textContent, seen()];
      void c;
      return out;
    });
    assert.deepEqual(r, {
      start: null,
      one: '● 1 non enregistré',
      three: '● 3 non enregistrés',
      failed: ['1 fichier non enregistré : voir les bandeaux', 'error'],
      left: '● 1 non enregistré',
      saved: ['2 fichiers enregistrés', null],
    });
  });
});

test('sidebar width: clamped while dragging, stored, restored at the next start', async () => {
  const env = await openShell({ storage: FR });
  try {
    const { page } = env;
    const width = () => page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().width);
    assert.equal(await width(), 300);
    const drag = async (toX) => {
      const b = await page.locator('#side-resizer').boundingBox();
      await page.mouse.move(b.x + 2, b.y + 200);
      await page.mouse.down();
      await page.mouse.move(toX, b.y + 200, { steps: 5 });
      await page.mouse.up();
    };
    await drag(5);
    assert.equal(await width(), 180);
    await drag(1300);
    assert.equal(await width(), 600);
    await drag(402);
    assert.equal(await width(), 400);
    assert.equal(await page.evaluate(() => localStorage.getItem('side-width')), '400');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    assert.equal(await width(), 400);
  } finally {
    await env.close();
  }
});

test('errors that escape a handler are reported as internal errors', async () => {
  await withShell({ storage: FR }, async ({ page }) => {
    await page.evaluate(() => setTimeout(() => { throw new Error('boum'); }));
    await page.waitForFunction(() => document.getElementById('st-msg').textContent === 'Erreur interne : boum');
    assert.deepEqual(await status(page), ['Erreur interne : boum', true]);
    await page.evaluate(() => { Promise.reject('raison simple'); });
    await page.waitForFunction(() => document.getElementById('st-msg').textContent === 'Erreur interne : raison simple');
  });
});

async function dialogText(page) {
  await page.waitForSelector('.overlay .dialog');
  return page.evaluate(() => ({
    count: document.querySelectorAll('.overlay').length,
    text: document.querySelector('.overlay p').textContent,
    buttons: [...document.querySelectorAll('.overlay button')].map((b) => [b.textContent, b.className]),
    focused: document.activeElement.textContent,
  }));
}

test('quit: unsaved files and busy terminals are asked about once; declining keeps the program', async () => {
  const host = await startHost();
  const env = await openShell({ storage: FR, host });
  try {
    const { page } = env;
    await page.evaluate(FAKES);
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      L.add(new FakeTab('a', { kind: 'editor', path: '/p/a', dirty: true }));
      L.add(new FakeTab('b', { kind: 'editor', path: '/p/b', dirty: true }));
    });
    await host.sendEvent('quitter');
    await host.sendEvent('quitter');
    const d = await dialogText(page);
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.overlay').length), 1);
    assert.deepEqual(d, {
      count: 1,
      text: 'Quitter Tarnel ? 2 fichiers non enregistrés.',
      buttons: [['Annuler', ''], ['Quitter quand même', 'danger primary']],
      focused: 'Quitter quand même',
    });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.overlay'));
    assert.equal(await host.quitting(), false);

    // A later Quit asks again, now with a busy terminal too.
    await page.evaluate(() => {
      const L = window.__tarnelPage.workspaces.state.current.layout;
      L.add(new FakeTab('t1', { kind: 'terminal', busy: 'vim' }));
      L.add(new FakeTab('t2', { kind: 'terminal', busy: 'vim' }));
      L.add(new FakeTab('t3', { kind: 'terminal', busy: 'top' }));
    });
    await host.sendEvent('quitter');
    const again = await dialogText(page);
    assert.equal(again.text, 'Quitter Tarnel ? en cours dans les terminaux : vim, top ; 2 fichiers non enregistrés.');
    await page.click('.overlay button.danger');
    const end = await host.exited;
    assert.equal(end.code, 0);
  } finally {
    await env.close().catch(() => {});
    await host.stop();
  }
});

test('quit without busy terminal or unsaved file quits at once', async () => {
  const host = await startHost();
  const env = await openShell({ storage: FR, host });
  try {
    await host.sendEvent('quitter');
    const end = await host.exited;
    assert.equal(end.code, 0);
    assert.equal(await env.page.evaluate(() => document.querySelectorAll('.overlay').length), 0);
  } finally {
    await env.close().catch(() => {});
    await host.stop();
  }
});
