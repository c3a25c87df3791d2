// The scriptable SSH/SFTP server of the SFTP tests (asyncssh on 127.0.0.1),
// started from a page test with keys made by ssh-keygen in a folder of its
// own. Stopped by its own process id.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { sourceDir } from '../host/harness.mjs';

const script = path.join(sourceDir, 'tests/sftp/peers/asyncssh_server.py');

/** Ends a server started by a fixture (SIGTERM to its own pid) and removes
 *  its folder. */
export async function stopServer(proc, dir) {
  if (proc.exitCode === null && proc.signalCode === null) {
    const done = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    await done;
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

/** A fresh folder for a server with `files` ({relative path: content})
 *  under its "root". */
export function peerFolder(prefix, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  for (const [rel, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), content);
  }
  return { dir, root };
}

/** Starts a python3 server script (`args`) that prints its port on its first
 *  line; answers {proc, port}. A server that is not ready within a minute
 *  (its imports alone can take many seconds on a loaded machine) is ended
 *  before the error is thrown: left running, it would keep the test file's
 *  process alive after its tests. */
export async function startPeer(args, what) {
  const proc = spawn('/usr/bin/python3', args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  let timer;
  try {
    const port = await new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} not ready: ${stderr}`)), 60000);
      proc.once('exit', (code) => reject(new Error(`${what} ended (${code}): ${stderr}`)));
      readline.createInterface({ input: proc.stdout }).once('line', (line) => resolve(Number(line)));
    });
    return { proc, port };
  } catch (e) {
    if (proc.exitCode === null && proc.signalCode === null) {
      const done = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGKILL');
      await done;
    }
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

/** Makes a key pair at `file` (ed25519, optional pass phrase and comment). */
export function makeKey(file, { passphrase = '', comment = '' } = {}) {
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', passphrase, '-C', comment, '-f', file]);
  return file;
}

/**
 * Starts the server. `passwords`: {user: password}; `authorized`: public key
 * files accepted for every user; `files`: {relative path: content} under the
 * served root. Answers {port, root, dir, stop()}.
 */
export async function startSshServer({ passwords = {}, authorized = [], files = {} } = {}) {
  const { dir, root } = peerFolder('tarnel-ssh-', files);
  const hostKey = makeKey(path.join(dir, 'host_key'));
  const args = [script, '--host-key', hostKey, '--root', root];
  for (const [user, pw] of Object.entries(passwords)) args.push('--password', `${user}:${pw}`);
  if (authorized.length) {
    const keys = path.join(dir, 'authorized_keys');
    fs.writeFileSync(keys, authorized.map((f) => fs.readFileSync(`${f}.pub`, 'utf8')).join(''));
    args.push('--authorized-keys', keys);
  }
  let started;
  try {
    started = await startPeer(args, 'ssh server');
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const { proc, port } = started;
  return {
    port,
    root,
    dir,
    stop: () => stopServer(proc, dir),
  };
}
