// The page's web process in the real window: killed, the page loads again
// on the same core and says so; a quit asked while no page can answer ends
// the program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { startSshd } from '../page/sshd.mjs';
import { running } from '../support/marked-processes.mjs';
import { Program, childProcesses, freshHome, killWebProcess, removeHome, waitFor, webProcesses } from './harness.mjs';

// The other processes started by the program: its terminals' programs.
function otherChildren(pid) {
  return childProcesses(pid).filter((c) => !c.comm.startsWith('WebKit')).map((c) => `${c.pid} ${c.comm}`);
}

// The program's TCP sockets connected to `port` on the loopback.
function socketsTo(pid, port) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1).filter((l) => {
    const f = l.trim().split(/\s+/);
    return f.length > 9 && f[2].endsWith(`:${hex}`) && inodes.has(f[9]);
  }).length;
}

// The page, once loaded and started; null while it is not there (an
// evaluation in a page that is being replaced may fail).
async function startedPage(p) {
  try {
    return await p.eval(`return document.documentElement.dataset.ready === '1'
      ? { status: document.getElementById('st-msg').textContent, href: location.href,
          home: await window.__TARNEL__.invoke('home_dir') }
      : null`);
  } catch {
    return null;
  }
}

test('a killed web process: the page comes back on the same core and says so; app_quit exits 0', async (t) => {
  // In French, the page's own language, whatever the machine's.
  const p = new Program({ env: { LANGUAGE: 'fr_FR', LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' } });
  t.after(() => p.kill());
  await p.ready;
  const before = await waitFor(() => startedPage(p));
  assert.doesNotMatch(before.status, /relancée/);
  await p.eval('window.oldPage = true');

  const killed = killWebProcess(p);
  const after = await waitFor(async () => {
    const page = await startedPage(p);
    return page && webProcesses(p.proc.pid).some((pid) => pid !== killed) ? page : null;
  }, 20000);
  assert.equal(after.status, "La page a été relancée : son processus s'était arrêté. Les modifications non enregistrées des onglets ouverts sont perdues et ses terminaux fermés.");
  assert.equal(after.href, 'tarnel://app/index.html');
  assert.equal(after.home, before.home);
  assert.equal(await p.eval('return window.oldPage ?? null'), null);
  // The same program (the same core) answers the new page.
  assert.equal(p.proc.exitCode, null);

  p.eval(`window.__TARNEL__.invoke('app_quit');`).catch(() => {});
  assert.deepEqual(await p.exited, { code: 0, signal: null });
});

test('a killed web process: its terminals end and the connections no assistant holds close within 5 s', { timeout: 120000 }, async (t) => {
  const sshd = await startSshd();
  t.after(() => sshd.stop());
  const srv = path.join(sshd.dir, 'srv');
  fs.mkdirSync(srv);
  const home = freshHome();
  const config = path.join(home, 'home', '.config', 'ch.vorkant.tarnel');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'clients.json'), JSON.stringify([{
    id: 'srv', name: 'Srv', group: '', protocol: 'sftp', host: '127.0.0.1', port: sshd.port,
    user: os.userInfo().username, path: srv, key_file: sshd.clientKey, local_path: '', source: '', ftp_tls: '',
  }]));
  const p = new Program({ home });
  t.after(() => p.kill());
  await p.ready;
  await waitFor(() => startedPage(p));
  // Two connections; an assistant session works on the second.
  const conns = await p.eval(`
    const a = await window.__TARNEL__.invoke('sftp_connect', { clientId: 'srv' });
    const b = await window.__TARNEL__.invoke('sftp_connect', { clientId: 'srv' });
    await window.__TARNEL__.invoke('mcp_session', { branchement: 'claude', protocol: 'sftp', conn: b.conn,
      root: ${JSON.stringify(srv)}, label: 'Srv', host: '127.0.0.1' });
    return [a.conn, b.conn];`);
  // The first workspace's local terminal runs a shell.
  const shells = await waitFor(() => otherChildren(p.proc.pid).length > 0 && otherChildren(p.proc.pid), 15000);
  assert.ok(socketsTo(p.proc.pid, sshd.port) >= 2, 'two connections to the server');

  const killed = killWebProcess(p);
  const lost = Date.now();
  await waitFor(() => otherChildren(p.proc.pid).every((c) => !shells.includes(c)) &&
                      socketsTo(p.proc.pid, sshd.port) === 1, 5000);
  assert.ok(Date.now() - lost <= 5000);
  // The new page comes; the assistant's connection still answers.
  await waitFor(async () => (await startedPage(p)) && webProcesses(p.proc.pid).some((pid) => pid !== killed), 20000);
  const listed = await p.eval(`return (await window.__TARNEL__.invoke('sftp_list', { conn: ${conns[1]}, path: ${JSON.stringify(srv)} })).length`);
  assert.equal(listed, 0);
  await assert.rejects(p.eval(`return await window.__TARNEL__.invoke('sftp_list', { conn: ${conns[0]}, path: '/' })`),
                       /Connexion fermée|Connection closed/);
});

// A quit asked while no page can answer (the page's process ended twice, so
// it stays blank; what it held is lost already): the program ends on its
// own, within 5 s of the request. A page that is there but silent gets the
// window's question instead (quit.test.mjs).
test('no page to answer a quit (killed twice, then SIGTERM): the program ends within 5 s', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  await p.ready;
  await waitFor(() => startedPage(p));
  const first = killWebProcess(p);
  await waitFor(async () => (await startedPage(p)) && webProcesses(p.proc.pid).some((pid) => pid !== first), 20000);
  killWebProcess(p);
  const asked = Date.now();
  p.proc.kill('SIGTERM');
  const ended = await Promise.race([p.exited, new Promise((r) => setTimeout(() => r('still running'), 5000))]);
  assert.deepEqual(ended, { code: 0, signal: null }, `${Date.now() - asked} ms after the request`);
});

test('a program ended by its test leaves none of its processes, and its home then goes whole', async () => {
  const home = freshHome();
  const p = new Program({ home });
  await p.ready;
  await waitFor(() => startedPage(p), 60000);
  // The page's storage has something to write as the program ends.
  await p.eval('localStorage.setItem("t-end", "x".repeat(1 << 20)); return true');
  const started = childProcesses(p.proc.pid);
  const network = started.find((c) => c.comm.startsWith('WebKitNetwork'));
  assert.ok(network, JSON.stringify(started));
  assert.ok(started.some((c) => c.comm.startsWith('WebKitWebProces')), JSON.stringify(started));
  // As on a busy machine, the network process has not run yet when the
  // program ends: it would write the home after the program is gone.
  process.kill(network.pid, 'SIGSTOP');
  await p.kill();
  assert.deepEqual(started.filter((c) => running(c.pid)), []);
  await removeHome(home);
  assert.equal(fs.existsSync(home), false);
});
