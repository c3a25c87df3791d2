// Connecting clients from the list against a real SSH server (asyncssh on
// 127.0.0.1) and a private keyring: the password prompt and its refusal, the
// workspace on the remote root, a key imported into the key store in the
// client dialog, and a failure that leads to the client dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { core, listShown, newClient, openClientPage, waitRemoteTree, waitStatus } from './clients-support.mjs';
import { makeKey, startSshServer } from './ssh-server.mjs';

const dialog = '.overlay .client-dialog';
const prompt = '.overlay:last-child .dialog';

async function promptShown(page) {
  // The client dialog has a password field of its own: the prompt is the
  // dialog above it.
  await page.waitForSelector(`${prompt}:not(.client-dialog) input[type="password"]`);
  return page.evaluate(() => {
    const d = [...document.querySelectorAll('.overlay .dialog:not(.client-dialog)')].pop();
    return [...d.querySelectorAll('p')].map((p) => p.textContent).slice(0, 2);
  });
}

/** The current workspace as the shell holds it. */
function currentWorkspace(page) {
  return page.evaluate(() => {
    const ws = window.__tarnelPage.workspaces.state.current;
    return {
      name: ws.name,
      client: ws.client && ws.client.name,
      conn: ws.conn && { conn: ws.conn.conn, root: ws.conn.root, backend: ws.conn.backend.id, kind: ws.conn.backend.kind },
      remoteRoot: ws.remoteTree.root,
      treeView: !document.getElementById('remote-tree-view').classList.contains('hidden'),
      remoteName: document.getElementById('remote-name').textContent,
    };
  });
}

test('a wrong then a right password: prompt, refusal, then the workspace on the remote root', async () => {
  const server = await startSshServer({ passwords: { alice: 'pw-alice' }, files: { 'index.html': '<p>x</p>' } });
  let env;
  try {
    env = await openClientPage();
    const { page, keyring, errors } = env;
    await page.click('.side-icons [data-panel="distant"]');
    await newClient(page, { name: 'Srv', port: server.port, user: 'alice' });
    const [client] = await core(page, 'clients_list');

    // Cancelling the prompt gives up; a second click while the flow runs
    // starts no second one: a second flow would ask the core to connect
    // within the click itself.
    await page.evaluate(() => {
      window.__tarnelCommandLog = [];
      const b = document.querySelector('#remote-list .client');
      b.click();
      b.click();
    });
    assert.deepEqual(await promptShown(page), ['Connexion à Srv', `alice@127.0.0.1:${server.port}`]);
    assert.equal(await page.$$eval('.overlay', (o) => o.length), 1);
    await page.keyboard.press('Escape');
    await waitStatus(page, 'Connexion annulée');
    const connects = await page.evaluate(() => window.__tarnelCommandLog.filter(([n]) => n === 'sftp_connect').length);
    assert.equal(connects, 1);

    await page.click('#remote-list .client >> text=Srv');
    assert.deepEqual(await promptShown(page), ['Connexion à Srv', `alice@127.0.0.1:${server.port}`]);
    await page.keyboard.type('wrong');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => [...document.querySelectorAll('.overlay .dialog-title')].some((p) => p.textContent.startsWith('Mot de passe refusé')));
    assert.deepEqual(await promptShown(page), ['Mot de passe refusé pour Srv', `alice@127.0.0.1:${server.port}`]);
    await page.keyboard.type('pw-alice');
    await page.keyboard.press('Enter');
    await waitStatus(page, 'Connecté à Srv');
    await waitRemoteTree(page, 'Srv');

    const ws = await currentWorkspace(page);
    assert.equal(ws.client, 'Srv');
    assert.equal(ws.name, 'Srv');
    assert.equal(ws.conn.root, '/');
    assert.equal(ws.remoteRoot, '/');
    assert.equal(ws.conn.backend, `sftp:${ws.conn.conn}`);
    assert.equal(ws.conn.kind, 'SFTP');
    assert.ok(ws.treeView);
    assert.equal(ws.remoteName, 'Srv');
    const listing = await page.evaluate(() => window.__tarnelPage.workspaces.state.current.conn.backend.list('/'));
    assert.deepEqual(listing.map((e) => e.name), ['index.html']);
    // The accepted password went to the keyring.
    assert.equal(await keyring.lookup('tarnel', client.id), 'pw-alice');

    // Back in the list the client is connected; opening it again reuses the
    // connection and the workspace.
    await page.click('#remote-back');
    const dot = await page.$eval('#remote-list .client', (b) => [b.querySelector('.dot').className, b.title]);
    assert.deepEqual(dot, ['dot remote', 'Connecté : ouvrir son espace de travail']);
    const workspaces = await page.evaluate(() => window.__tarnelPage.workspaces.state.workspaces.length);
    await page.click('#remote-list .client >> text=Srv');
    assert.equal((await currentWorkspace(page)).conn.conn, ws.conn.conn);
    assert.equal(await page.evaluate(() => window.__tarnelPage.workspaces.state.workspaces.length), workspaces);

    // Closing the client's last workspace disconnects it.
    await page.click('#remote-disconnect');
    await waitStatus(page, 'Déconnecté de Srv');
    await page.click('.side-icons [data-panel="distant"]');
    assert.equal(await page.$eval('#remote-list .client .dot', (d) => d.className), 'dot off');
    const closed = await page.evaluate((c) => window.__TARNEL__.invoke('sftp_list', { conn: c, path: '/' }).then(() => 'open', (e) => e), ws.conn.conn);
    assert.equal(closed, 'Connexion fermée');

    // The stored password now connects without a prompt.
    await page.click('#remote-list .client >> text=Srv');
    await page.waitForFunction(() => window.__tarnelPage.workspaces.state.current.conn);
    assert.deepEqual(errors, []);
  } finally {
    if (env) await env.close();
    await server.stop();
  }
});

test('a key imported into the key store in the dialog connects the client', async () => {
  let keyFile;
  const keysDir = (home) => path.join(home, 'keys');
  const env = await openClientPage({
    prepare: (home) => {
      fs.mkdirSync(keysDir(home), { recursive: true });
      keyFile = makeKey(path.join(keysDir(home), 'deploy'), { passphrase: 'phrase secrète', comment: 'deploy@test' });
    },
  });
  let server;
  const { page, host, context, errors } = env;
  try {
    server = await startSshServer({ authorized: [keyFile] });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${host.port}` });
    await page.click('.side-icons [data-panel="distant"]');
    await newClient(page, {
      name: 'Keyed',
      port: server.port,
      user: 'bob',
      key: async () => {
        assert.equal(await page.isVisible('.client-dialog .field-row button:has-text("Copier la clé publique")'), false);
        await host.queueDialog(keyFile);
        await page.selectOption('#cd-key', '__importer__');
        assert.deepEqual(await promptShown(page), ['Phrase secrète de la clé', keyFile]);
        assert.equal(await page.textContent(`${prompt} button.primary`), 'Importer');
        await page.keyboard.type('pas la bonne');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => [...document.querySelectorAll('.overlay .dialog-title')].some((p) => p.textContent === 'Phrase secrète refusée'));
        await page.keyboard.type('phrase secrète');
        await page.keyboard.press('Enter');
        await waitStatus(page, 'Clé « deploy@test » importée au trousseau');
        const choice = await page.evaluate(() => {
          const s = document.getElementById('cd-key');
          return { value: s.value, label: s.selectedOptions[0].textContent };
        });
        assert.match(choice.value, /^trousseau:\d+$/);
        assert.match(choice.label, /^deploy@test · ed25519 .{10}…$/);

        // The public line of the stored key goes to the clipboard.
        await page.click('.client-dialog .field-row button:has-text("Copier la clé publique")');
        await waitStatus(page, 'Clé publique copiée : à ajouter dans ~/.ssh/authorized_keys sur le serveur');
        const copied = await page.evaluate(() => navigator.clipboard.readText());
        const pub = fs.readFileSync(`${keyFile}.pub`, 'utf8').trim();
        assert.equal(copied, pub);

        // The automatic choice hides the copy button; the key comes back.
        await page.selectOption('#cd-key', '');
        assert.equal(await page.isVisible('.client-dialog .field-row button:has-text("Copier la clé publique")'), false);
        await page.selectOption('#cd-key', choice.value);
        assert.equal(await page.isVisible('.client-dialog .field-row button:has-text("Copier la clé publique")'), true);
        // A key file chosen in the file dialog becomes a choice of its own;
        // a cancelled dialog keeps the previous choice.
        await page.selectOption('#cd-key', '__fichier__');
        await page.waitForFunction((v) => document.getElementById('cd-key').value === v, choice.value);
        await host.queueDialog(`${keyFile}.other`);
        await page.selectOption('#cd-key', '__fichier__');
        await page.waitForFunction(() => document.getElementById('cd-key').selectedOptions[0].textContent.startsWith('Fichier : '));
        assert.equal(await page.inputValue('#cd-key'), `${keyFile}.other`);
        await page.selectOption('#cd-key', choice.value);
      },
    });
    const [client] = await core(page, 'clients_list');
    assert.match(client.key_file, /^trousseau:\d+$/);
    const opened = (await host.calls()).filter((c) => c.name === 'shell:dialog_open').map((c) => c.args);
    assert.equal(opened[0].title, 'Clé privée SSH à importer');
    assert.equal(opened[0].defaultPath, `${env.homeDir}/.ssh`);
    assert.equal(opened[1].title, 'Fichier de clé privée SSH');

    await page.click('#remote-list .client >> text=Keyed');
    await waitStatus(page, 'Connecté à Keyed');
    await waitRemoteTree(page, 'Keyed');
    assert.equal(await page.$('.overlay'), null);
    const ws = await currentWorkspace(page);
    assert.equal(ws.client, 'Keyed');
    assert.equal(ws.conn.root, '/');

    // A key removed from the key store shows as such, and saving keeps it.
    const keyId = client.key_file.slice('trousseau:'.length);
    await core(page, 'ssh_key_delete', { id: keyId });
    await page.click('#remote-back');
    await page.click('#remote-list .client >> text=Keyed', { button: 'right' });
    await page.click('#ctx button:has-text("Modifier…")');
    await page.waitForSelector(dialog);
    assert.equal(await page.$eval('#cd-key', (s) => s.selectedOptions[0].textContent), 'Clé retirée du trousseau');
    await page.click('.client-dialog .dialog-actions button.primary');
    await waitStatus(page, '« Keyed » enregistré (pris en compte à la prochaine connexion)');
    assert.equal((await core(page, 'clients_list'))[0].key_file, client.key_file);
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    if (server) await server.stop();
  }
});

test('a connection that fails says why and offers the client dialog', async () => {
  const port = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
  const env = await openClientPage();
  const { page } = env;
  try {
    await page.click('.side-icons [data-panel="distant"]');
    await newClient(page, { name: 'Dead', port });
    await page.click('#remote-list .client >> text=Dead');
    await page.waitForSelector('.overlay .dialog button.primary:has-text("Modifier le client…")');
    const seen = await page.evaluate(() => window.__statusSeen.filter(([, e]) => e).map(([s]) => s));
    assert.equal(seen.length, 1);
    // The core's message already says the connection failed: it is not
    // repeated behind a second "impossible".
    assert.ok(seen[0].startsWith(`Connexion à 127.0.0.1:${port} impossible : `), seen[0]);
    assert.equal(seen[0].split('impossible').length, 2, seen[0]);
    const message = await page.textContent('.overlay .dialog p');
    assert.equal(message, seen[0]);
    await page.click('.overlay .dialog button.primary');
    await page.waitForSelector(dialog);
    assert.equal(await page.textContent('.client-dialog .dialog-title'), 'Modifier « Dead »');
    await page.keyboard.press('Escape');
    assert.deepEqual(await listShown(page), ['# Sans groupe', `Dead | 127.0.0.1 | SFTP`]);
    assert.equal(await page.evaluate(() => window.__tarnelPage.workspaces.state.current.conn), null);
  } finally {
    await env.close();
  }
});
