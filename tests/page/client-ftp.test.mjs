// An FTP client connected from the client list against pyftpdlib with a
// self-signed certificate: the password prompt, the certificate question
// (no, then yes), the workspace over FTPS without verification, and a file
// opened, edited, saved, then refused after a change made on the server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { core, newClient, openClientPage, waitRemoteTree, waitStatus } from './clients-support.mjs';
import { outside, save, sel, typeAtEnd, until, untilFile } from './editor-helpers.mjs';
import { startFtpServer } from './ftp-server.mjs';

const question = '.overlay .dialog button.primary:has-text("Se connecter chiffré")';

/** Clicks the client and answers the password prompt; resolves once the
 *  certificate question is shown, with its text. */
async function connectUntilQuestion(page) {
  await page.click('#remote-list .client >> text=Vitrine');
  await page.waitForSelector('.overlay:last-child .dialog input[type="password"]');
  await page.keyboard.type('pw-bob');
  await page.keyboard.press('Enter');
  await page.waitForSelector(question);
  return page.textContent('.overlay:last-child .dialog p');
}

test('an FTPS server with a self-signed certificate: the question, the workspace, a save and a conflict', async () => {
  const server = await startFtpServer({ files: { 'www/index.php': '<?php echo 1;\n' } });
  const file = path.join(server.root, 'www/index.php');
  const env = await openClientPage();
  const { page, host, keyring, errors } = env;
  try {
    await page.click('.side-icons [data-panel="distant"]');
    await newClient(page, { name: 'Vitrine', port: server.port, user: 'bob', protocol: 'ftp' });
    let [client] = await core(page, 'clients_list');
    assert.equal(client.protocol, 'ftp');
    assert.equal(client.ftp_tls, '');

    // No: nothing changes, and the password never went to the server.
    const text = await connectUntilQuestion(page);
    assert.match(text, /^Le certificat de 127\.0\.0\.1 n'a pas pu être vérifié \(.+\)\. C'est fréquent .+ Se connecter quand même en chiffré, sans vérifier le certificat \?$/);
    await page.keyboard.press('Escape');
    await waitStatus(page, 'Connexion annulée');
    [client] = await core(page, 'clients_list');
    assert.equal(client.ftp_tls, '');
    assert.equal(await keyring.lookup('tarnel', client.id), null);
    assert.deepEqual(server.commands().filter((c) => /^(USER|PASS)/.test(c)), []);

    // Yes: the mode is stored, the connection made, the workspace opened.
    await connectUntilQuestion(page);
    await page.click(question);
    await waitStatus(page, 'Connecté à Vitrine en FTPS (certificat non vérifié)');
    await waitRemoteTree(page, 'Vitrine');
    [client] = await core(page, 'clients_list');
    assert.equal(client.ftp_tls, 'sans-verif');
    assert.equal(await keyring.lookup('tarnel', client.id), 'pw-bob');
    const ws = await page.evaluate(() => {
      const w = window.__tarnelPage.workspaces.state.current;
      return { client: w.client && w.client.name, backend: w.conn.backend.id, kind: w.conn.backend.kind, root: w.remoteTree.root };
    });
    assert.equal(ws.client, 'Vitrine');
    assert.match(ws.backend, /^ftp:\d+$/);
    assert.equal(ws.kind, 'FTPS');
    assert.equal(ws.root, '/');
    // Every command after the greeting went over TLS: the login came after AUTH.
    const log = server.commands();
    assert.ok(log.indexOf('AUTH TLS') >= 0 && log.indexOf('AUTH TLS') < log.indexOf('USER bob'), log.join(' | '));

    // A file opened, edited and saved on the server.
    await page.evaluate(async () => {
      const P = window.__tarnelPage;
      const w = P.workspaces.state.current;
      await P.open.openFile(w, w.conn.backend, '/www/index.php');
    });
    await until(page, (s) => s.label === 'index.php' && s.text === '<?php echo 1;\n', 'opened');
    await typeAtEnd(page, 'echo 2;');
    await save(host);
    await untilFile(file, '<?php echo 1;\necho 2;');
    await until(page, (s) => !s.headerDirty && !s.banner, 'saved');

    // Changed on the server meanwhile: the save is refused with the conflict
    // banner and the server's copy is kept.
    outside(file, 'autre\n', 100);
    const stored = server.commands().filter((c) => c.startsWith('STOR')).length;
    await typeAtEnd(page, '\necho 3;');
    await save(host);
    const a = await until(page, (s) => s.banner && s.banner.startsWith('« index.php » a été modifié ailleurs depuis son ouverture.'), 'conflict banner');
    assert.deepEqual(a.buttons, ['Écraser avec ma version', 'Recharger']);
    assert.equal(a.headerDirty, true);
    assert.equal(fs.readFileSync(file, 'utf8'), 'autre\n');
    assert.equal(server.commands().filter((c) => c.startsWith('STOR')).length, stored);
    await page.locator(`${sel} .banner button`, { hasText: /^Recharger$/ }).click();
    await until(page, (s) => s.text === 'autre\n' && !s.banner && !s.headerDirty, 'reloaded');
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    await server.stop();
  }
});

// A server that refuses to rename over a file and to remove the old one set
// aside: the save is done and its status says where the old file stays; the
// tab takes the new time all the same, so the next save goes through.
test('a save whose old file the server keeps says where it stays and the next save goes through', async () => {
  const server = await startFtpServer({ files: { 'www/index.php': 'un\n' }, fault: 'no-rename-over,no-dele-old' });
  const file = path.join(server.root, 'www/index.php');
  const env = await openClientPage();
  const { page, host, errors } = env;
  try {
    await page.click('.side-icons [data-panel="distant"]');
    await newClient(page, { name: 'Vitrine', port: server.port, user: 'bob', protocol: 'ftp' });
    await connectUntilQuestion(page);
    await page.click(question);
    await waitRemoteTree(page, 'Vitrine');
    await page.evaluate(async () => {
      const P = window.__tarnelPage;
      const w = P.workspaces.state.current;
      await P.open.openFile(w, w.conn.backend, '/www/index.php');
    });
    await until(page, (s) => s.label === 'index.php' && s.text === 'un\n', 'opened');
    await typeAtEnd(page, 'deux');
    await save(host);
    await untilFile(file, 'un\ndeux');
    await until(page, (s) => !s.headerDirty && !s.banner, 'saved');
    const aside = fs.readdirSync(path.join(server.root, 'www')).filter((n) => n.endsWith('.old'));
    assert.equal(aside.length, 1);
    await page.waitForFunction(
      (name) => window.__statusSeen.some(([s, isError]) => isError && s.includes(`il reste dans « /www/${name} »`)),
      aside[0], { polling: 50, timeout: 15000 });
    await typeAtEnd(page, '\ntrois');
    await save(host);
    await untilFile(file, 'un\ndeux\ntrois');
    await until(page, (s) => !s.headerDirty && !s.banner, 'saved again');
    assert.deepEqual(fs.readdirSync(path.join(server.root, 'www')).filter((n) => n.endsWith('.old')), aside);
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    await server.stop();
  }
});
