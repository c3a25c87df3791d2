// The FTP server of the FTP tests (pyftpdlib on 127.0.0.1), started from a
// page test, explicit TLS with a self-signed certificate made by openssl in a
// folder of its own. Stopped by its own process id.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { sourceDir } from '../host/harness.mjs';
import { peerFolder, startPeer, stopServer } from './ssh-server.mjs';

const script = path.join(sourceDir, 'tests/ftp/peers/ftpd.py');

/**
 * Starts the server for the user "bob" with the password "pw-bob".
 * `files`: {relative path: content} under the served root; `fault`: the
 * server's misbehaviours (its --fault). Answers {port, root, commands(),
 * stop()}; commands() is the log of the commands received so far.
 */
export async function startFtpServer({ files = {}, fault = '' } = {}) {
  const { dir, root } = peerFolder('tarnel-ftp-', files);
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '30', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });
  const log = path.join(dir, 'commands.log');
  const args = [script, '--root', root, '--cert', cert, '--key', key, '--log', log];
  if (fault) args.push('--fault', fault);
  const { proc, port } = await startPeer(args, 'ftp server');
  return {
    port,
    root,
    commands: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    stop: () => stopServer(proc, dir),
  };
}
