// The client list of the sidebar and the client dialog against the real core
// and a private keyring: creating, editing and removing clients, groups,
// filter and count, the password kept in the keyring, the fields that follow
// the server choice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { core, listShown, openClientPage, screenshotPath, statusSeen, waitStatus } from './clients-support.mjs';

const dialog = '.overlay .client-dialog';

async function openNewClient(page) {
  await page.click('#import-btn');
  await page.click('#import-menu [data-import="nouveau"]');
  await page.waitForSelector(dialog);
}

async function visibleFields(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('.client-dialog .field')]
      .filter((f) => !f.classList.contains('hidden'))
      .map((f) => f.querySelector('label').textContent),
  );
}

test('clients are created, edited and removed through the dialog; the list follows', async () => {
  const env = await openClientPage();
  const { page, keyring, homeDir, errors } = env;
  try {
    await page.click('.side-icons [data-panel="distant"]');
    assert.deepEqual(await listShown(page), ['Aucun client pour l\'instant.Importer…Nouveau client…']);
    assert.equal(await page.textContent('#remote-count'), '');

    // A new client: defaults, focus, fields of SFTP.
    await openNewClient(page);
    const start = await page.evaluate(() => ({
      title: document.querySelector('.client-dialog .dialog-title').textContent,
      focus: document.activeElement.id,
      protocol: document.getElementById('cd-protocol').value,
      port: document.getElementById('cd-port').value,
      key: document.getElementById('cd-key').value,
      keyOptions: [...document.querySelectorAll('#cd-key option')].map((o) => o.textContent),
      password: document.getElementById('cd-password').placeholder,
      forget: !!document.getElementById('cd-forget')?.isConnected,
      buttons: [...document.querySelectorAll('.client-dialog .dialog-actions button')].map((b) => b.textContent),
    }));
    assert.deepEqual(start, {
      title: 'Nouveau client',
      focus: 'cd-name',
      protocol: 'sftp',
      port: '22',
      key: '',
      keyOptions: [
        'Automatique : agent SSH, puis clés par défaut',
        'Importer une clé au trousseau…',
        'Choisir un fichier de clé sur cet ordinateur…',
      ],
      password: 'Facultatif avec une clé SSH',
      forget: false,
      buttons: ['Annuler', 'Enregistrer'],
    });
    assert.deepEqual(await visibleFields(page), [
      'Nom *', 'Groupe', 'Dossier local', 'Serveur', 'Port', 'Hôte *', 'Utilisateur', 'Mot de passe',
      'Dossier de départ', 'Clé SSH',
    ]);

    // The core validates: its texts show in the error line, the dialog stays.
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.client-dialog .form-error').textContent !== '');
    assert.equal(await page.textContent('.client-dialog .form-error'), 'Le nom est obligatoire.');
    await page.fill('#cd-name', '  Site A  ');
    await page.click('.client-dialog .dialog-actions button.primary');
    await page.waitForFunction(() => document.querySelector('.client-dialog .form-error').textContent.startsWith('L\'hôte'));
    assert.equal(await page.textContent('.client-dialog .form-error'), 'L\'hôte du serveur est obligatoire.');

    await page.fill('#cd-group', 'Prod');
    await page.fill('#cd-host', ' 127.0.0.1 ');
    await page.fill('#cd-user', 'ana');
    await page.fill('#cd-path', '/var/www');
    await page.fill('#cd-password', ' pw é ');
    await page.fill('#cd-local', '~/site');
    await page.press('#cd-user', 'Enter');
    await waitStatus(page, 'Client « Site A » ajouté');
    assert.equal(await page.$(dialog), null);
    let clients = await core(page, 'clients_list');
    assert.equal(clients.length, 1);
    const a = clients[0];
    assert.match(a.id, /^manuel:\d+$/);
    assert.deepEqual({ ...a, id: '' }, {
      id: '', name: 'Site A', group: 'Prod', protocol: 'sftp', host: '127.0.0.1', port: 22, user: 'ana',
      path: '/var/www', key_file: null, local_path: `${homeDir}/site`, source: 'manuel', ftp_tls: '',
    });
    assert.equal(await keyring.lookup('tarnel', a.id), ' pw é ');

    // A local-only client: the server fields hide, "~" is the home folder.
    await openNewClient(page);
    await page.fill('#cd-name', 'Notes');
    await page.selectOption('#cd-protocol', '');
    assert.deepEqual(await visibleFields(page), ['Nom *', 'Groupe', 'Dossier local', 'Serveur']);
    await page.fill('#cd-local', '/home/ana/notes');
    await page.click('.client-dialog .dialog-actions button.primary');
    await waitStatus(page, 'Client « Notes » ajouté');

    // An FTP client: the port follows the server choice, the key stays out.
    await openNewClient(page);
    await page.fill('#cd-name', 'boutique');
    await page.selectOption('#cd-protocol', 'ftp');
    assert.equal(await page.inputValue('#cd-port'), '21');
    assert.deepEqual((await visibleFields(page)).slice(-2), ['Dossier de départ', 'Chiffrement']);
    await page.selectOption('#cd-protocol', 'sftp');
    assert.equal(await page.inputValue('#cd-port'), '22');
    await page.fill('#cd-port', '2121');
    await page.selectOption('#cd-protocol', 'ftp');
    assert.equal(await page.inputValue('#cd-port'), '2121');
    await page.fill('#cd-port', '');
    await page.fill('#cd-group', 'prod');
    await page.fill('#cd-host', 'ftp.test');
    await page.selectOption('#cd-tls', 'aucun');
    await page.click('.client-dialog .dialog-actions button.primary');
    await waitStatus(page, 'Client « boutique » ajouté');

    clients = await core(page, 'clients_list');
    const byName = Object.fromEntries(clients.map((c) => [c.name, c]));
    assert.equal(byName.Notes.local_path, '/home/ana/notes');
    assert.equal(byName.Notes.host, '');
    assert.equal(byName.Notes.protocol, '');
    assert.equal(byName.boutique.port, 21);
    assert.equal(byName.boutique.ftp_tls, 'aucun');
    assert.equal(byName.boutique.key_file, null);

    // Groups in the core's order, headings per run, count over all clients.
    assert.deepEqual(await listShown(page), [
      '# Sans groupe',
      'Notes | ~/notes | Local',
      '# prod',
      'boutique | ftp.test | FTP',
      '# Prod',
      'Site A | ana@127.0.0.1 · /var/www | SFTP',
    ]);
    assert.equal(await page.textContent('#remote-count'), '3 clients · 1 local · 1 SFTP · 1 FTP');
    assert.equal(await page.getAttribute('#remote-list .badge.ftp', 'class'), 'badge ftp clair');
    const tips = await page.$$eval('#remote-list .client', (bs) => bs.map((b) => b.title));
    assert.deepEqual(tips, ['Ouvrir /home/ana/notes', 'Se connecter', 'Se connecter']);

    await page.fill('#remote-filter', 'PROD');
    assert.deepEqual(await listShown(page), [
      '# prod', 'boutique | ftp.test | FTP', '# Prod', 'Site A | ana@127.0.0.1 · /var/www | SFTP',
    ]);
    assert.equal(await page.textContent('#remote-count'), '3 clients · 1 local · 1 SFTP · 1 FTP');
    await page.fill('#remote-filter', 'zzz');
    assert.deepEqual(await listShown(page), ['Aucun client ne correspond.']);
    await page.fill('#remote-filter', '');

    // Editing from the context menu: the stored password is announced, the
    // group suggestions are the groups, and forgetting clears the keyring.
    await page.click('#remote-list .client[title="Se connecter"] >> text=Site A', { button: 'right' });
    assert.deepEqual(await page.$$eval('#ctx:not(.hidden) button', (bs) => bs.map((b) => [b.textContent, b.className])), [
      ['Se connecter', ''], ['Modifier…', ''], ['Supprimer…', 'danger'],
    ]);
    await page.click('#ctx button:has-text("Modifier…")');
    await page.waitForSelector(dialog);
    const edit = await page.evaluate(() => ({
      title: document.querySelector('.client-dialog .dialog-title').textContent,
      password: document.getElementById('cd-password').placeholder,
      forget: document.getElementById('cd-forget')?.parentElement.textContent,
      groups: [...document.querySelectorAll('#cd-groups option')].map((o) => o.value),
      buttons: [...document.querySelectorAll('.client-dialog .dialog-actions button')].map((b) => [b.textContent, b.className]),
    }));
    assert.deepEqual(edit, {
      title: 'Modifier « Site A »',
      password: '•••••••• enregistré — laisser vide pour le garder',
      forget: 'Oublier le mot de passe enregistré',
      groups: ['Prod', 'prod'],
      buttons: [['Supprimer…', 'danger left'], ['Annuler', ''], ['Enregistrer', 'primary']],
    });
    await page.screenshot({ path: screenshotPath('client-list-and-dialog.png') });
    await page.fill('#cd-password', 'typed but forgotten');
    await page.check('#cd-forget');
    await page.fill('#cd-name', 'Site B');
    await page.click('.client-dialog .dialog-actions button.primary');
    await waitStatus(page, '« Site B » enregistré (pris en compte à la prochaine connexion)');
    assert.equal(await keyring.lookup('tarnel', a.id), null);
    clients = await core(page, 'clients_list');
    assert.equal(clients.find((c) => c.id === a.id).name, 'Site B');

    // Escape cancels without saving.
    await page.click('#remote-list .client >> text=Notes', { button: 'right' });
    await page.click('#ctx button:has-text("Modifier…")');
    await page.waitForSelector(dialog);
    assert.deepEqual(await visibleFields(page), ['Nom *', 'Groupe', 'Dossier local', 'Serveur']);
    await page.fill('#cd-name', 'Pas enregistré');
    await page.keyboard.press('Escape');
    await page.waitForSelector(dialog, { state: 'detached' });

    // Removing from the dialog, then from the context menu.
    await page.click('#remote-list .client >> text=Notes', { button: 'right' });
    await page.click('#ctx button:has-text("Modifier…")');
    await page.click('.client-dialog .dialog-actions button.danger');
    assert.equal(await page.textContent('.overlay:last-child .dialog p'),
      'Retirer « Notes » de la liste ? Son mot de passe sera effacé du trousseau.');
    await page.click('.overlay:last-child button.danger');
    await waitStatus(page, '« Notes » retiré de la liste');
    assert.equal(await page.$(dialog), null);

    await page.click('#remote-list .client >> text=boutique', { button: 'right' });
    await page.click('#ctx button.danger');
    await page.click('.overlay button.danger');
    await waitStatus(page, '« boutique » retiré de la liste');
    assert.deepEqual(await listShown(page), ['# Prod', 'Site B | ana@127.0.0.1 · /var/www | SFTP']);
    assert.equal((await core(page, 'clients_list')).length, 1);
    assert.ok(fs.existsSync(path.join(homeDir, '.config', 'ch.vorkant.tarnel', 'clients.json')));
    assert.deepEqual(errors, []);
    assert.ok(!(await statusSeen(page)).some(([, isError]) => isError));
  } finally {
    await env.close();
  }
});
