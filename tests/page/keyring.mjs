// A private session bus with an unlocked gnome-keyring (Secret Service) for
// page tests that store passwords and keys. The bus activates nothing: only
// the keyring started here answers, so the machine's own keyring is never
// touched. Give `env` (DBUS_SESSION_BUS_ADDRESS) to the test host.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import crypto from 'node:crypto';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function run(cmd, args, env, input) {
  return new Promise((resolve) => {
    const child = execFile(cmd, args, { env }, (err, stdout, stderr) => resolve({ ok: !err, stdout, stderr }));
    if (input !== undefined) child.stdin.end(input);
  });
}

function stop(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  const done = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  return done;
}

export async function startKeyring() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-keyring-'));
  fs.mkdirSync(path.join(dir, 'run'), { mode: 0o700 });
  fs.mkdirSync(path.join(dir, 'data'));
  const socket = path.join(dir, 'bus');
  const config = path.join(dir, 'bus.conf');
  fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const env = { ...process.env, HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), XDG_RUNTIME_DIR: path.join(dir, 'run') };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[k];

  const bus = spawn('dbus-daemon', ['--nofork', '--print-address=1', `--config-file=${config}`], {
    env, stdio: ['ignore', 'pipe', 'pipe'],
  });
  const address = await new Promise((resolve, reject) => {
    bus.once('exit', (code) => reject(new Error(`dbus-daemon ended (${code})`)));
    readline.createInterface({ input: bus.stdout }).once('line', resolve);
  });
  env.DBUS_SESSION_BUS_ADDRESS = address.trim();

  const keyring = spawn('gnome-keyring-daemon', ['--unlock', '--components=secrets', '--foreground'], {
    env, stdio: ['pipe', 'ignore', 'pipe'],
  });
  keyring.stdin.end(crypto.randomBytes(12).toString('hex'));

  const result = {
    dir,
    env: { DBUS_SESSION_BUS_ADDRESS: env.DBUS_SESSION_BUS_ADDRESS },
    /** The secret of (service, account), or null. */
    async lookup(service, account) {
      const r = await run('secret-tool', ['lookup', 'service', service, 'account', account], env);
      return r.ok ? r.stdout : null;
    },
    async stop() {
      await stop(keyring);
      await stop(bus);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  for (let i = 0; i < 200; i++) {
    const r = await run('secret-tool', ['store', '--label=probe', 'service', 'tarnel-probe', 'account', 'probe'], env, 'x');
    if (r.ok) {
      await run('secret-tool', ['clear', 'service', 'tarnel-probe', 'account', 'probe'], env);
      return result;
    }
    await sleep(50);
  }
  await result.stop();
  throw new Error('gnome-keyring did not start');
}
