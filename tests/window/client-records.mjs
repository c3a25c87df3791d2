// Client lists of many clients for the window's tests and bench/big-answers:
// the records as the core answers them, and the data file that holds them.
import fs from 'node:fs';
import path from 'node:path';

/** The client records of a list of `n` clients (ids "c000000", ...): a
 *  third local, a third SFTP, a third FTP, in groups of 100. */
export function clientRecords(n, tag = '') {
  const out = [];
  for (let i = 0; i < n; i++) {
    const id = `c${String(i).padStart(6, '0')}`;
    const kind = i % 3;
    out.push({
      id, name: `Client ${i}${tag}`, group: `Groupe ${String(Math.floor(i / 100)).padStart(4, '0')}`,
      protocol: kind === 0 ? '' : kind === 1 ? 'sftp' : 'ftp',
      host: kind === 0 ? '' : `h${i}.example.test`, port: kind === 2 ? 21 : 22,
      user: kind === 0 ? '' : `u${i}`, path: kind === 0 ? '' : `/srv/site-${i}`,
      key_file: null, local_path: kind === 0 ? `/home/u/projets/p${i}` : '',
      source: 'tarnel', ftp_tls: kind === 2 ? 'verifie' : '',
    });
  }
  return out;
}

/** Writes the client list of `n` clients into the data folder of a
 *  program's `home` (the Program's home, whose "home" is HOME). */
export function writeClients(home, n) {
  const dir = path.join(home, 'home', '.config', 'ch.vorkant.tarnel');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'clients.json'), JSON.stringify(clientRecords(n)));
}
