// pyftpdlib on 127.0.0.1 for page tests (the FTP tests' own server script):
// user "bob", password "pw-bob", plain FTP, serving a folder of its own;
// stopped by its own process id.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { sourceDir } from '../host/harness.mjs';
import { stopServer } from './ssh-server.mjs';

/** Starts the server; answers {port, root, pause(), resume(), stop()}:
 *  pause() stops the process (SIGSTOP), so the server answers nothing until
 *  resume(). */
export async function startFtpd() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-ftpd-'));
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  const proc = spawn('/usr/bin/python3', [path.join(sourceDir, 'tests/ftp/peers/ftpd.py'), '--root', root], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: proc.stdout });
  const port = await new Promise((resolve, reject) => {
    proc.once('exit', (code) => reject(new Error(`ftpd ended (${code})`)));
    lines.once('line', (l) => resolve(Number(l)));
  });
  return {
    port,
    root,
    pause: () => proc.kill('SIGSTOP'),
    resume: () => proc.kill('SIGCONT'),
    stop: async () => {
      proc.kill('SIGCONT');
      await stopServer(proc, dir);
    },
  };
}
