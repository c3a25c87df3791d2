// An input method for window tests: an ibus daemon of the test's own, on an
// address of its own, with one engine chosen, and the environment that makes
// a GTK program use it, through ibus's GTK module or through XIM.
//
// The daemon's home, configuration and cache are in a temporary folder,
// removed when it stops; its settings live in memory (its own memory
// configuration, GSettings' memory backend), so nothing is written to the
// user's or the session's settings. It runs on the test's X server and
// session bus (under-xvfb.py, dbus-run-session). When it cannot start, or
// the engine cannot be chosen, start() throws and says why: a test never
// runs without the input method it asked for. (The daemon also asks the
// session bus for ibus's portal, which the bus starts in the session's own
// environment: finding no daemon's address there, it ends at once.)
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { endProcessesMarked, running } from '../support/marked-processes.mjs';

const run = promisify(execFile);
let started = 0;

export class InputMethod {
  /** `engine`: an ibus engine name (`ibus list-engine`), e.g.
   *  "m17n:t:latn-post" or "xkb:us::eng". `xim`: also serve XIM clients
   *  (XMODIFIERS=@im=ibus). */
  constructor({ engine = 'xkb:us::eng', xim = false } = {}) {
    this.engine = engine;
    this.xim = xim;
    this.dir = fs.mkdtempSync(path.join(process.env.XDG_RUNTIME_DIR || os.tmpdir(), 'ibus-'));
    this.address = `unix:path=${path.join(this.dir, 'bus')}`;
    this.mark = `TARNEL_IBUS_RUN=${process.pid}.${++started}`;
    const home = path.join(this.dir, 'home');
    fs.mkdirSync(home);
    this.daemonEnv = {
      ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_CACHE_HOME: path.join(home, '.cache'), XDG_DATA_HOME: path.join(home, '.local/share'),
      GSETTINGS_BACKEND: 'memory', IBUS_ADDRESS: this.address,
      [this.mark.split('=')[0]]: this.mark.split('=')[1],
    };
    this.log = '';
  }

  /** Starts the daemon and chooses the engine; throws with the daemon's
   *  output when either fails within `timeout` ms. */
  async start(timeout = 30000) {
    const args = ['--single', '--panel=disable', '--emoji-extension=disable', '--config=/usr/libexec/ibus-memconf',
      '--cache=none', `--address=${this.address}`, '--verbose'];
    if (this.xim) args.push('--xim');
    this.daemon = spawn('ibus-daemon', args, { env: this.daemonEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    this.daemon.stdout.on('data', (d) => { this.log += d; });
    this.daemon.stderr.on('data', (d) => { this.log += d; });
    this.exited = new Promise((resolve) => this.daemon.on('exit', resolve));
    this.daemon.on('error', (e) => { this.log += `\n${e.message}`; });
    const end = Date.now() + timeout;
    let last = '';
    for (;;) {
      if (this.daemon.exitCode !== null || this.daemon.signalCode !== null) {
        throw new Error(`ibus-daemon ended (${this.daemon.exitCode ?? this.daemon.signalCode}): ${this.log}`);
      }
      try {
        const chosen = await this.choose(this.engine, 0);
        if (!this.xim || await this.ximServing()) return this;
        last = `engine ${chosen}, XIM server not yet there`;
      } catch (e) {
        last = e.stderr || e.message;
      }
      if (Date.now() > end) {
        throw new Error(`ibus did not start with ${this.engine}${this.xim ? ' and XIM' : ''} in ${timeout} ms: ${last}\n${this.log}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  /** Makes `engine` the one in use; throws when ibus still has another
   *  after `timeout` ms. */
  async choose(engine, timeout = 10000) {
    const end = Date.now() + timeout;
    for (;;) {
      // Besides choosing the engine, the command sets the X server's layout
      // to the engine's; for an engine that keeps the layout as it is
      // (m17n's) that step fails and the command says so, though the engine
      // was chosen: the engine is read back instead.
      await this.ibus('engine', engine).catch(() => {});
      const chosen = (await this.ibus('engine')).trim();
      if (chosen === engine) return chosen;
      if (Date.now() > end) throw new Error(`ibus keeps the engine ${chosen}, not ${engine}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  /** Runs the ibus command with `args` against this daemon; answers its output. */
  async ibus(...args) {
    const { stdout } = await run('ibus', args, { env: this.daemonEnv, timeout: 10000 });
    return stdout;
  }

  // Whether ibus's XIM server has registered on the X server.
  async ximServing() {
    const { stdout } = await run('xprop', ['-root', 'XIM_SERVERS'], { timeout: 10000 });
    return stdout.includes('@server=ibus');
  }

  /** What a GTK program needs in its environment to use this input method:
   *  ibus's GTK module, or GTK's XIM module with ibus as the XIM server. */
  programEnv() {
    return this.xim
      ? { GTK_IM_MODULE: 'xim', XMODIFIERS: '@im=ibus', IBUS_ADDRESS: this.address }
      : { GTK_IM_MODULE: 'ibus', XMODIFIERS: '', IBUS_ADDRESS: this.address };
  }

  /** Ends the daemon and everything it started (engines, XIM server), and
   *  removes its folder. */
  async stop() {
    if (this.daemon && running(this.daemon.pid)) {
      try { await this.ibus('exit'); } catch { /* ended below */ }
      await Promise.race([this.exited, new Promise((r) => setTimeout(r, 5000))]);
    }
    await endProcessesMarked(this.mark);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
