// Terminal tabs against the real core: local shells in ptys, the routing of
// "pty-data"/"pty-exit" (early output, early exit, UTF-8 split across
// events), Shift+Enter, the fit debounce, failed starts, the system ssh line,
// the terminal menu and the folder-menu entries, closing and printing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { sharedHost, statusSeen, watchStatus, withShell } from './helpers.mjs';
import { addTab, tabText, type, waitText } from './terminal-support.mjs';

const FR = { langue: 'fr' };

/** A fresh folder under the host's temporary home. */
async function folder(name) {
  const host = await sharedHost();
  const dir = path.join(fs.mkdtempSync(path.join(host.home, 'term-')), name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

test('titles, quoting and the system ssh arguments', async () => {
  await withShell({ storage: FR }, async ({ page }) => {
    const r = await page.evaluate(() => {
      const T = window.__tarnelPage.terminal;
      const srv = { name: 'Srv', host: 'example.org', port: 2222, user: 'alice', protocol: 'sftp' };
      const title = (t) => [t.labelEl.textContent, t.cwd, t.header.querySelector('.dot').className];
      return {
        titles: [
          title(T.localTerminal(null)),
          title(T.localTerminal('/srv/www/site')),
          title(T.localTerminal('/srv/www/site/', 'claude --model opus')),
          title(T.localTerminal('/')),
          title(T.sshTerminal(srv, 3, '/var/www')),
          title(T.systemSshTerminal(srv, '/var/www')),
          title(T.assistantTerminal({ command: 'opencode  run' }, srv, { cwd: '/tmp/a', args: [] })),
        ],
        quotes: [T.shQuote("it's"), T.shQuote(''), T.shQuote('$(touch x) "y"')],
        assistant: T.assistantTerminal({ command: 'claude' }, srv, { cwd: '/tmp/a', args: ['--mcp-config', "it's"] }).spec,
        args: [
          T.systemSshArgs(srv, "/var/www/l'a $(id)"),
          T.systemSshArgs({ ...srv, user: '' }, ''),
          T.systemSshArgs({ ...srv, host: '-oProxyCommand=touch x' }, '/'),
          T.systemSshArgs({ ...srv, user: '-lroot' }, '/'),
        ],
      };
    });
    assert.deepEqual(r.titles, [
      ['zsh · ~', null, 'dot local'],
      ['zsh · site', '/srv/www/site', 'dot local'],
      ['claude · site', '/srv/www/site/', 'dot local'],
      ['zsh · /', '/', 'dot local'],
      ['ssh · Srv', null, 'dot remote'],
      ['ssh · Srv', null, 'dot remote'],
      // An assistant is a local shell marked remote: the workspace sees no cwd.
      ['opencode · Srv', null, 'dot remote'],
    ]);
    assert.deepEqual(r.quotes, ["'it'\\''s'", "''", `'$(touch x) "y"'`]);
    assert.equal(r.assistant.command, "claude '--mcp-config' 'it'\\''s'");
    assert.equal(r.assistant.cwd, '/tmp/a');
    assert.equal(r.assistant.ssh, undefined);
    assert.deepEqual(r.args, [
      { args: ['-t', '-p', '2222', '--', 'alice@example.org', `cd '/var/www/l'\\''a $(id)' 2>/dev/null; exec "$SHELL" -l`] },
      { args: ['-t', '-p', '2222', '--', 'example.org', 'exec "$SHELL" -l'] },
      { error: '« -oProxyCommand=touch x » ne peut pas commencer par « - ».' },
      { error: '« -lroot » ne peut pas commencer par « - ».' },
    ]);
  });
});

test('a local shell starts in its folder, echoes what is typed and ends on exit', async () => {
  const dir = await folder("l'a $(touch pwned) \"b\"");
  await withShell({ storage: FR }, async ({ page, log, errors }) => {
    const n = (await log()).length;
    await addTab(page, 'sh', 'T.localTerminal(args)', dir);
    const spawn = (await log(n)).find((c) => c[0] === 'pty_spawn');
    assert.equal(spawn[1].cwd, dir);
    assert.equal(spawn[1].program, null);
    assert.ok(spawn[1].cols > 10 && spawn[1].rows > 3, JSON.stringify(spawn[1]));
    await type(page, 'sh', 'pwd; echo o""k\n');
    await waitText(page, 'sh', /^ok$/m);
    assert.ok((await tabText(page, 'sh')).split('\n').includes(dir));
    assert.equal(fs.existsSync(path.join(dir, 'pwned')), false);
    assert.equal(fs.existsSync(path.join(path.dirname(dir), 'pwned')), false);
    const status = await page.evaluate(() => window.__tabs.sh.status());
    assert.deepEqual(status, { where: { remote: false, text: `zsh · ${path.basename(dir)}` }, lang: 'Terminal', enc: '', pos: '' });

    await type(page, 'sh', 'exit\n');
    await page.waitForFunction(() => window.__tabs.sh.header.classList.contains('ended'), null, { polling: 30 });
    await waitText(page, 'sh', /^\[processus terminé\]$/m);
    assert.deepEqual(errors, []);
  });
});

test('a program that ends at once still marks its tab ended', async () => {
  await withShell({ storage: FR }, async ({ page }) => {
    for (const [key, program] of [['t1', 'true'], ['t2', 'false']]) {
      await addTab(page, key, "new T.TerminalTab({ program: args, title: 'x' })", program);
      await page.waitForFunction((k) => window.__tabs[k].header.classList.contains('ended'), key, { polling: 30 });
      assert.match(await tabText(page, key), /\[processus terminé\]$/);
    }
  });
});

test('output before the id, an exit before the id, and UTF-8 split across events', async () => {
  await withShell({ storage: FR }, async ({ page, host }) => {
    await addTab(page, 'a', "new T.TerminalTab({ program: 'cat', title: 'a' })");
    const id = await page.evaluate(() => window.__tabs.a.termId);
    const b64 = (bytes) => Buffer.from(bytes).toString('base64');

    // Ids come from a counter: the next spawn takes id + 1. What the core
    // sends for it before the tab claims it is shown first, in order.
    await host.sendEvent('pty-data', { id: id + 1, data: b64(Buffer.from('early-1\r\n')) });
    await host.sendEvent('pty-data', { id: id + 1, data: b64([0xc3]) });
    await host.sendEvent('pty-data', { id: id + 1, data: b64([0xa9, 0x0d, 0x0a]) });
    // The same id on the remote side is another terminal.
    await host.sendEvent('ssh-data', { id: id + 1, data: b64(Buffer.from('remote\r\n')) });
    await page.waitForFunction((i) => window.__tarnelPage.terminal.localIo.early.get(i)?.length === 3, id + 1, { polling: 20 });
    await addTab(page, 'b', "new T.TerminalTab({ program: 'sh', args: ['-c', 'echo late; cat'], title: 'b' })");
    assert.equal(await page.evaluate(() => window.__tabs.b.termId), id + 1);
    await waitText(page, 'b', /late/);
    assert.deepEqual((await tabText(page, 'b')).split('\n').slice(0, 3), ['early-1', 'é', 'late']);
    assert.equal(await page.evaluate(() => window.__tarnelPage.terminal.localIo.early.size), 0);
    assert.equal(await page.evaluate((i) => window.__tarnelPage.terminal.remoteIo.early.get(i).length, id + 1), 1);

    // Split UTF-8 after registration too.
    await host.sendEvent('pty-data', { id: id + 1, data: b64([0xe2, 0x82]) });
    await host.sendEvent('pty-data', { id: id + 1, data: b64([0xac, 0x0d, 0x0a]) });
    await waitText(page, 'b', /^€$/m);

    // An exit that comes before the tab claims its id ends the tab right
    // after its early output.
    await host.sendEvent('pty-data', { id: id + 2, data: b64(Buffer.from('bye\r\n')) });
    await host.sendEvent('pty-exit', id + 2);
    await page.waitForFunction((i) => window.__tarnelPage.terminal.localIo.exited.has(i), id + 2, { polling: 20 });
    await addTab(page, 'c', "new T.TerminalTab({ program: 'cat', title: 'c' })");
    assert.equal(await page.evaluate(() => window.__tabs.c.header.classList.contains('ended')), true);
    assert.deepEqual((await tabText(page, 'c')).split('\n'), ['bye', '', '[processus terminé]']);
  });
});

test('Shift+Enter sends ESC CR; Ctrl+Shift+Enter and Enter reach the emulator', async () => {
  await withShell({ storage: FR }, async ({ page, log }) => {
    await addTab(page, 'k', "new T.TerminalTab({ program: 'cat', title: 'k' })");
    const id = await page.evaluate(() => window.__tabs.k.termId);
    const n = (await log()).length;
    await page.evaluate(() => window.__tabs.k.takeFocus());
    for (const key of ['Shift+Enter', 'Control+Shift+Enter', 'Enter', 'a', 'Shift+Enter']) await page.keyboard.press(key);
    await page.waitForFunction(
      ([from, i]) => window.__tarnelCommandLog.slice(from).filter((c) => c[0] === 'pty_write' && c[1].id === i).length === 5,
      [n, id],
      { polling: 20 },
    );
    const writes = (await log(n)).filter((c) => c[0] === 'pty_write').map((c) => c[1].data);
    assert.equal(writes[0], '\x1b\r');
    assert.notEqual(writes[1], '\x1b\r');
    assert.equal(writes[1], '\r');
    assert.deepEqual(writes.slice(2), ['\r', 'a', '\x1b\r']);
  });
});

test('a failed start writes the error in red and on the status line; nothing reaches the core after it', async () => {
  await withShell({ storage: FR }, async ({ page, log }) => {
    await watchStatus(page);
    const cases = [
      ['missing', "new T.TerminalTab({ program: 'tarnel-no-such-program', title: 'm' })", 'pty_spawn', /^Terminal impossible : .*No such file or directory/],
      ['closed', "T.sshTerminal({ name: 'Srv' }, 987654, '/')", 'ssh_term_open', /^Terminal impossible : Connexion fermée$/],
      ['hostile', "T.systemSshTerminal({ name: 'Evil', host: '-oProxyCommand=touch tarnel-pwned', port: 22 }, '/')", null, /^Terminal impossible : « -oProxyCommand=touch tarnel-pwned » ne peut pas commencer par « - »\.$/],
      ['user', "T.systemSshTerminal({ name: 'Evil', host: 'localhost', user: '-lroot', port: 22 }, '/')", null, /^Terminal impossible : « -lroot » ne peut pas commencer par « - »\.$/],
    ];
    for (const [key, make, command, re] of cases) {
      const n = (await log()).length;
      await addTab(page, key, make);
      const text = await tabText(page, key);
      assert.match(text.trim(), re, key);
      const seen = await statusSeen(page);
      assert.ok(seen.some(([s, err]) => err && re.test(s)), `${key}: ${JSON.stringify(seen)}`);
      // The red colour around the text.
      const red = await page.evaluate((k) => {
        const buf = window.__tabs[k].term.buffer.active;
        for (let y = 0; y < buf.length; y++) {
          const line = buf.getLine(y);
          if (line.translateToString(true).startsWith('Terminal')) return line.getCell(0).getFgColor();
        }
        return null;
      }, key);
      assert.equal(red, 1, key);
      const calls = (await log(n)).map((c) => c[0]).filter((c) => /^(pty_|ssh_term_)/.test(c));
      assert.deepEqual(calls, command ? [command] : [], key);
      // Typing into it and closing it send nothing to the core.
      await type(page, key, 'echo x\n');
      await page.evaluate((k) => window.__tabs[k].host.close(window.__tabs[k]), key);
      const after = (await log(n)).map((c) => c[0]).filter((c) => /^(pty_|ssh_term_)/.test(c));
      assert.deepEqual(after, calls, key);
    }
    const host = await sharedHost();
    for (const d of [host.home, path.join(host.home, 'home'), process.cwd()]) {
      assert.equal(fs.existsSync(path.join(d, 'tarnel-pwned')), false);
    }
  });
});

test('closing a local terminal asks nothing and ends it in the core', async () => {
  await withShell({ storage: FR }, async ({ page, log }) => {
    await addTab(page, 'x', "new T.TerminalTab({ program: 'cat', title: 'x' })");
    const id = await page.evaluate(() => window.__tabs.x.termId);
    const n = (await log()).length;
    const closed = await page.evaluate(() => window.__tabs.x.host.close(window.__tabs.x));
    assert.equal(closed, true);
    assert.equal(await page.$$eval('.overlay', (o) => o.length), 0);
    await page.waitForFunction((from) => window.__tarnelCommandLog.slice(from).some((c) => c[0] === 'pty_kill'), n, { polling: 20 });
    const calls = (await log(n)).filter((c) => /^pty_/.test(c[0]));
    assert.deepEqual(calls, [['pty_busy', { id }], ['pty_kill', { id }]]);
    const after = await page.evaluate(
      (i) => window.__TARNEL__.invoke('pty_write', { id: i, data: 'x' }).then(() => 'ok', (e) => String(e)),
      id,
    );
    assert.equal(after, 'Terminal fermé');
    assert.equal(await page.evaluate((i) => window.__tarnelPage.terminal.localIo.tabs.has(i), id), false);
    // Its exit comes and leaves nothing behind.
    await page.waitForFunction((i) => !window.__tarnelPage.terminal.localIo.gone.has(i), id, { polling: 20 });
    assert.equal(await page.evaluate((i) => window.__tarnelPage.terminal.localIo.exited.has(i), id), false);
  });
});

test('closing a shell that runs a program asks first; Cancel keeps it running', async () => {
  const dir = await folder('occupe');
  await withShell({ storage: FR }, async ({ page, log, errors }) => {
    await addTab(page, 'sh', 'T.localTerminal(args)', dir);
    const id = await page.evaluate(() => window.__tabs.sh.termId);
    const busy = () => page.evaluate((i) => window.__TARNEL__.invoke('pty_busy', { id: i }), id);
    await type(page, 'sh', 'echo PR""ET\n');
    await waitText(page, 'sh', /^PRET$/m);
    assert.equal(await busy(), null);
    await type(page, 'sh', 'sleep 30\n');
    const deadline = Date.now() + 10000;
    while ((await busy()) !== 'sleep') {
      assert.ok(Date.now() < deadline, 'sleep never came to the foreground');
      await new Promise((r) => setTimeout(r, 50));
    }
    const ask = () => page.evaluate(() => {
      window.__closed = window.__tabs.sh.host.close(window.__tabs.sh);
    });
    await ask();
    await page.waitForSelector('.overlay .dialog-message');
    assert.equal(await page.textContent('.overlay .dialog-message'),
      '« sleep » tourne encore dans ce terminal : le fermer l\'arrêtera.');
    await page.click('.overlay button:text-is("Annuler")');
    assert.equal(await page.evaluate(() => window.__closed), false);
    assert.equal(await page.evaluate(() => window.__tabs.sh.disposed), false);
    assert.equal(await busy(), 'sleep');
    assert.equal((await log()).some((c) => c[0] === 'pty_kill' && c[1].id === id), false);

    // Quitting names it too; Cancel keeps the program running.
    await (await sharedHost()).sendEvent('quitter');
    await page.waitForSelector('.overlay .dialog-message');
    assert.match(await page.textContent('.overlay .dialog-message'), /en cours dans les terminaux : sleep\b/);
    await page.click('.overlay button:text-is("Annuler")');
    assert.equal(await busy(), 'sleep');

    await ask();
    await page.click('.overlay button:text-is("Fermer et arrêter")');
    assert.equal(await page.evaluate(() => window.__closed), true);
    await page.waitForFunction((i) => window.__tarnelCommandLog.some((c) => c[0] === 'pty_kill' && c[1].id === i), id, { polling: 20 });
    assert.equal(await busy(), null);
    assert.deepEqual(errors, []);
  });
});

test("the emulator's screen-reader label is in the page's language", async () => {
  for (const [langue, label] of [['fr', 'Entrée du terminal'], ['en', 'Terminal input'], ['de', 'Terminal-Eingabe'], ['it', 'Input del terminale']]) {
    await withShell({ storage: { langue } }, async ({ page }) => {
      await addTab(page, 'x', "new T.TerminalTab({ program: 'cat', title: 'x' })");
      assert.equal(await page.evaluate(() => window.__tabs.x.content.querySelector('textarea').getAttribute('aria-label')), label, langue);
      await page.evaluate(() => window.__tabs.x.host.close(window.__tabs.x));
    });
  }
});

test('printing a terminal prints its lines without trailing blanks', async () => {
  await withShell({ storage: FR }, async ({ page, log }) => {
    await addTab(page, 'p', "new T.TerminalTab({ program: 'printf', args: ['un  \\r\\n<deux>\\r\\n\\r\\n'], title: 'p · t' })");
    await page.waitForFunction(() => window.__tabs.p.header.classList.contains('ended'), null, { polling: 30 });
    const n = (await log()).length;
    await page.evaluate(() => window.__tabs.p.print());
    const call = (await log(n)).find((c) => c[0] === 'print_open');
    assert.equal(call[1].title, 'p · t');
    assert.match(call[1].html, /<h1>p · t<\/h1>/);
    const lines = [...call[1].html.matchAll(/<span class="c">(.*?)<\/span>/g)].map((m) => m[1]);
    assert.deepEqual(lines, ['un', '&lt;deux&gt;', ' ', ' ', '[processus terminé]']);
  });
});

test('the terminal menu and the folder entries for no client, an FTP client and an SFTP client', async () => {
  await withShell({ storage: FR }, async ({ page }) => {
    const rows = await page.evaluate(async () => {
      const { workspaces, open } = window.__tarnelPage;
      const ws = workspaces.state.current;
      const button = ws.layout.active.plus;
      const shown = () => {
        const menu = document.getElementById('term-menu');
        return {
          items: [...menu.querySelectorAll('button[data-term], .menu-section')].map((b) =>
            b.matches('.menu-section') ? `# ${b.textContent}` : `${b.dataset.term}|${b.textContent}|${b.disabled ? 'off' : 'on'}`,
          ),
          hidden: menu.classList.contains('hidden'),
        };
      };
      const folderMenu = (tree) => open.treeHooks(ws).folderActions(tree, '/x').map((e) => e.label);
      const out = [];
      for (const [client, conn] of [
        [null, null],
        [{ name: 'Ftp', protocol: 'ftp' }, { conn: 1, root: '/' }],
        [{ name: 'Srv', protocol: 'sftp' }, null],
        [{ name: 'Srv', protocol: 'sftp' }, { conn: 1, root: '/' }],
      ]) {
        ws.client = client;
        ws.conn = conn;
        button.click();
        out.push({ menu: shown(), local: folderMenu(ws.localTree), remote: folderMenu(ws.remoteTree) });
        document.getElementById('term-menu').classList.add('hidden');
      }
      ws.client = null;
      ws.conn = null;
      return out;
    });
    const menu = (ssh, sshState, transfer, transferState) => [
      '# Local',
      'local|Terminal localCtrl+Maj+`|on',
      '# Client de cet espace',
      `ssh|${ssh}|${sshState}`,
      `transfert|${transfer}|${transferState}`,
      'agents|Assistants…|on',
      'panneaux|Panneaux…|on',
    ];
    const local = ['Ouvrir un terminal ici'];
    assert.deepEqual(rows, [
      { menu: { items: menu('SSH : aucun client', 'off', 'Transferts : aucun client', 'off'), hidden: false }, local, remote: [] },
      { menu: { items: menu('SSH : pas de shell en FTP', 'off', 'Transferts ⇄ Ftp', 'on'), hidden: false }, local, remote: [] },
      { menu: { items: menu('SSH vers Srv', 'on', 'Transferts ⇄ Srv', 'off'), hidden: false }, local, remote: [] },
      {
        menu: { items: menu('SSH vers Srv', 'on', 'Transferts ⇄ Srv', 'on'), hidden: false },
        local,
        remote: ['Ouvrir un terminal SSH ici', 'Ouvrir un terminal SSH ici (ssh du système)'],
      },
    ]);
  });
});

test('the menu sits under its button, inside the window; its local entry opens a shell', async () => {
  await withShell({ storage: FR }, async ({ page, log }) => {
    const spot = await page.evaluate(() => {
      const { workspaces } = window.__tarnelPage;
      const button = workspaces.state.current.layout.active.plus;
      button.click();
      const menu = document.getElementById('term-menu').getBoundingClientRect();
      const b = button.getBoundingClientRect();
      return { left: menu.left, top: menu.top, want: Math.min(b.left, window.innerWidth - menu.width - 8), below: b.bottom + 4 };
    });
    assert.equal(spot.left, spot.want);
    assert.equal(spot.top, spot.below);
    const n = (await log()).length;
    const before = await page.evaluate(() => window.__tarnelPage.workspaces.state.current.layout.tabs.length);
    await page.click('#term-menu [data-term="local"]');
    assert.equal(await page.isVisible('#term-menu'), false);
    await page.waitForFunction((from) => window.__tarnelCommandLog.slice(from).some((c) => c[0] === 'pty_spawn'), n, { polling: 20 });
    const tabs = await page.evaluate(() => window.__tarnelPage.workspaces.state.current.layout.tabs.map((t) => t.labelEl.textContent));
    assert.equal(tabs.length, before + 1);
    assert.match(tabs[tabs.length - 1], /^zsh · /);
  });
});

test('window resizes: one resize per 30 ms pause, none when the size is unchanged', async () => {
  await withShell({ storage: FR, clock: true, viewport: { width: 1200, height: 800 } }, async ({ page, log }) => {
    await page.evaluate(() => {
      const tab = window.__tarnelPage.terminal.localTerminal(null);
      // Counts what the size observer reports.
      window.__observed = 0;
      const schedule = tab.scheduleFit.bind(tab);
      tab.scheduleFit = () => {
        window.__observed++;
        schedule();
      };
      window.__tabs = { r: tab };
      window.__tarnelPage.workspaces.state.current.layout.add(tab);
    });
    await page.waitForFunction(() => window.__tabs.r.termId !== null, null, { polling: 20 });
    // From here on the page's time moves only when the test says so.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    const id = await page.evaluate(() => window.__tabs.r.termId);
    const resizes = async (from) => (await log(from)).filter((c) => c[0] === 'pty_resize' && c[1].id === id).map((c) => c[1]);
    // Waits until the size observer has seen the content's new size.
    const observed = async (width) => {
      const seen = await page.evaluate(() => window.__observed);
      await page.setViewportSize({ width, height: 800 });
      await page.waitForFunction((s) => window.__observed > s, seen, { polling: 10 });
    };

    let n = (await log()).length;
    for (let w = 1180; w >= 1000; w -= 20) {
      await observed(w);
      await page.clock.runFor(10);
    }
    assert.deepEqual(await resizes(n), []);
    await page.clock.runFor(30);
    const once = await resizes(n);
    assert.equal(once.length, 1);
    const cols = await page.evaluate(() => window.__tabs.r.term.cols);
    assert.equal(once[0].cols, cols);

    // A size change too small to change the columns sends nothing.
    n = (await log()).length;
    await observed(1001);
    await page.clock.runFor(40);
    assert.deepEqual(await resizes(n), []);

    // A hidden tab is not refitted.
    await page.evaluate(() => window.__tabs.r.content.classList.add('hidden'));
    await page.clock.runFor(40);
    n = (await log()).length;
    await page.setViewportSize({ width: 700, height: 800 });
    await page.clock.runFor(40);
    assert.deepEqual(await resizes(n), []);
  });
});

test('wide and zero-width characters leave the cursor where the C library counts', async () => {
  // Lines whose widths the emulator's older tables count otherwise (emoji
  // of one column) or that mix widths: the C library's count of each comes
  // from its own wcswidth in a UTF-8 locale.
  const lines = ['中文😀Z', '🎉🎉', 'ｆｕｌｌ', '한글', '⌚x', 'e\u0301t\u0301e\u0301', 'x\u200by', '\u2764\ufe0f', '👍🏽'];
  const counted = JSON.parse(
    execFileSync('python3', ['-c', `
import ctypes, json, locale, sys
locale.setlocale(locale.LC_ALL, 'C.UTF-8')
libc = ctypes.CDLL('libc.so.6')
libc.wcswidth.argtypes = [ctypes.c_wchar_p, ctypes.c_size_t]
print(json.dumps([libc.wcswidth(s, len(s)) for s in json.loads(sys.argv[1])]))`, JSON.stringify(lines)]).toString(),
  );
  assert.equal(counted[0], 7);
  await withShell({ storage: FR }, async ({ page, host }) => {
    await addTab(page, 'w', "new T.TerminalTab({ program: 'cat', title: 'w' })");
    const id = await page.evaluate(() => window.__tabs.w.termId);
    for (const [i, line] of lines.entries()) {
      const out = `\x1b[2J\x1b[H${line}`;
      await host.sendEvent('pty-data', { id, data: Buffer.from(out).toString('base64') });
      // The line is on the screen once its last character is.
      await page.waitForFunction((last) => window.__tabs.w.text().endsWith(last), line.at(-1), { polling: 20 });
      const x = await page.evaluate(() => window.__tabs.w.term.buffer.active.cursorX);
      assert.equal(x, counted[i], `cursor after ${JSON.stringify(line)}`);
    }
  });
});

test('lines reused once the scrollback is full show what is written on them, combined characters and underline colours included', async () => {
  await withShell({ storage: FR }, async ({ page, host }) => {
    await addTab(page, 'r', "new T.TerminalTab({ program: 'cat', title: 'r' })");
    const id = await page.evaluate(() => window.__tabs.r.termId);
    const send = (text) => host.sendEvent('pty-data', { id, data: Buffer.from(text).toString('base64') });
    const lines = (n, line) => Array.from({ length: n }, (_, k) => line(k)).join('\r\n') + '\r\n';
    // More lines than the scrollback and the screen hold, twice (lines with
    // combined characters and underline colours, then plain lines over
    // them), then the two kinds of combined characters in turn over half of
    // those.
    const marked = (k) => `\x1b[4;58;5;${k % 2 ? 46 : 196}m${k % 2 ? 'u\u0308' : 'e\u0301'}\x1b[0m ${k}`;
    await send(lines(5200, marked));
    await send(lines(5200, (k) => `plain ${k}`));
    await send(lines(3000, marked) + 'end');
    await waitText(page, 'r', /^end$/m);
    const seen = await page.evaluate(() => {
      const buffer = window.__tabs.r.term.buffer.active;
      const out = [];
      for (let y = 0; y < buffer.length; y++) {
        const line = buffer.getLine(y);
        const cell = line.getCell(0);
        out.push([line.translateToString(true), !!cell.isUnderline(), cell.getChars()]);
      }
      return out;
    });
    const text = seen.map(([t]) => t);
    const last = text.lastIndexOf('end');
    // Every line of the third round still held: each shows its own mark,
    // underlined; none of the plain lines before them carries one.
    const first = text.findIndex((t) => !t.startsWith('plain'));
    assert.equal(last - first, 3000, `the third round: ${JSON.stringify(text.slice(first - 1, first + 2))}`);
    for (let y = first; y < last; y++) {
      const k = Number(text[y].split(' ')[1]);
      const mark = k % 2 ? 'u\u0308' : 'e\u0301';
      assert.deepEqual(seen[y], [`${mark} ${k}`, true, mark], `line ${y}`);
    }
    for (let y = 0; y < first; y++) {
      assert.match(text[y], /^plain \d+$/, `line ${y}`);
      assert.equal(seen[y][1], false, `line ${y} underlined`);
    }
  });
});

test('the scroll bar shows and hides with no fade while output scrolls', async () => {
  // Each frame of a fade repaints the whole window when it paints in
  // software: output that scrolls must set no transition going.
  await withShell({ storage: FR }, async ({ page, host }) => {
    await addTab(page, 's', "new T.TerminalTab({ program: 'cat', title: 's' })");
    const id = await page.evaluate(() => window.__tabs.s.termId);
    const seen = page.evaluate(
      () =>
        new Promise((resolve) => {
          const found = new Set();
          let classes = new Set();
          const end = performance.now() + 2500;
          const look = () => {
            for (const a of document.getAnimations()) {
              const target = a.effect?.target;
              if (target && window.__tabs.s.content.contains(target)) found.add(`${a.constructor.name} ${target.className}`);
            }
            for (const e of window.__tabs.s.content.querySelectorAll('.scrollbar')) classes.add(e.className);
            if (performance.now() < end) setTimeout(look, 10);
            else resolve({ found: [...found], classes: [...classes] });
          };
          look();
        }),
    );
    for (let round = 0; round < 5; round++) {
      const lines = Array.from({ length: 200 }, (_, k) => `line ${round} ${k}`).join('\r\n');
      await host.sendEvent('pty-data', { id, data: Buffer.from(`${lines}\r\n`).toString('base64') });
      await new Promise((r) => setTimeout(r, 100));
    }
    const { found, classes } = await seen;
    // The scroll bar did show and hide (its classes changed), with nothing
    // animated but the cursor's blink.
    assert.ok(classes.some((c) => /\bvisible\b/.test(c)) && classes.some((c) => /\binvisible\b/.test(c)), JSON.stringify(classes));
    assert.deepEqual(found.filter((f) => !/cursor/.test(f)), []);
  });
});
