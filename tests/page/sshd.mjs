// OpenSSH's sshd on 127.0.0.1 for page tests: its own host key, one client
// key (ed25519, no pass phrase) allowed for every user, started in a folder
// of its own and stopped by its own process id. The sessions' shells get a
// home folder inside that folder.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { makeKey, stopServer } from './ssh-server.mjs';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// sshd gives a session's terminal to the group "tty". Run by an ordinary
// user it may not where /dev/pts makes terminals with the user's own group
// and the user is not in "tty", and it ends the session. Under nss_wrapper it
// reads the user's entry and groups from files without "tty" and keeps the
// terminal with the user's group. The sessions' shells get a fresh
// environment from sshd and read the real databases.
function withoutTtyGroup(dir) {
  const getent = (...args) => execFileSync('getent', args, { encoding: 'utf8' });
  const passwd = getent('passwd', String(process.getuid()));
  const gids = [...new Set([process.getgid(), ...process.getgroups()])].map(String);
  const groups = getent('group', ...gids).split('\n').filter((l) => l && !l.startsWith('tty:'));
  fs.writeFileSync(path.join(dir, 'passwd'), passwd);
  fs.writeFileSync(path.join(dir, 'group'), `${groups.join('\n')}\n`);
  return {
    LD_PRELOAD: 'libnss_wrapper.so',
    NSS_WRAPPER_PASSWD: path.join(dir, 'passwd'),
    NSS_WRAPPER_GROUP: path.join(dir, 'group'),
  };
}

/** Starts sshd; answers {port, dir, clientKey, stop()}. */
export async function startSshd() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-sshd-'));
  const key = (name) => makeKey(path.join(dir, name));
  const hostKey = key('host_ed25519');
  const clientKey = key('client_ed25519');
  fs.copyFileSync(`${clientKey}.pub`, path.join(dir, 'authorized_keys'));
  // Run as root, sshd wants its privilege separation folder.
  const env = process.getuid() === 0 ? {} : withoutTtyGroup(dir);
  if (process.getuid() === 0) fs.mkdirSync('/run/sshd', { recursive: true });
  // The sessions' shells keep their files in a home of their own.
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  // The port is free when chosen but is not held until sshd binds it: another
  // process may take it meanwhile, and sshd then ends saying so; another
  // port is tried.
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const config = path.join(dir, 'sshd_config');
    fs.writeFileSync(config, [
      `Port ${port}`, 'ListenAddress 127.0.0.1', `HostKey ${hostKey}`, `PidFile ${path.join(dir, 'sshd.pid')}`,
      `AuthorizedKeysFile ${path.join(dir, 'authorized_keys')}`, 'PermitRootLogin prohibit-password',
      'PasswordAuthentication no', 'KbdInteractiveAuthentication no', 'UsePAM no', 'StrictModes no',
      'PrintMotd no', `SetEnv HOME=${home} HISTFILE=/dev/null`, 'Subsystem sftp internal-sftp', 'LogLevel VERBOSE', '',
    ].join('\n'));
    const proc = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', config],
      { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, ...env } });
    let log = '';
    const lines = readline.createInterface({ input: proc.stderr });
    const listening = await new Promise((resolve, reject) => {
      proc.once('close', (code) => {
        if (attempt < 5 && /Address already in use/.test(log)) resolve(false);
        else reject(new Error(`sshd ended (${code}): ${log}`));
      });
      lines.on('line', (l) => {
        log += `${l}\n`;
        if (l.startsWith('Server listening on 127.0.0.1')) resolve(true);
      });
    });
    if (!listening) continue;
    return {
      port,
      dir,
      clientKey,
      log: () => log,
      stop: () => stopServer(proc, dir),
    };
  }
}
