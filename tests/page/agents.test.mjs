// The assistants against the real core: the dialog that edits the list, the
// menus and the header button that offer installed assistants, hook-ups the
// core refuses, and the stand-ins "claude" and "opencode" (tests/page/assistants/)
// started on a client reached over OpenSSH's sshd, which list the client's folder.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost } from '../host/harness.mjs';
import { statusSeen, watchStatus, withShell } from './helpers.mjs';
import { newClient, openClientPage, waitRemoteTree, waitStatus } from './clients-support.mjs';
import { startSshd } from './sshd.mjs';

const FR = { langue: 'fr' };
const standIns = path.join(path.dirname(fileURLToPath(import.meta.url)), 'assistants');
// The stand-ins come first on the core's PATH: "claude" and "opencode" are installed.
const withStandIns = { PATH: `${standIns}:${process.env.PATH}` };

const agent = (id, name, command, branchement) => ({ id, name, command, branchement });
const agentsFile = (home) => path.join(home, '.config', 'ch.vorkant.tarnel', 'agents.json');
const writeAgents = (home, list) => {
  fs.mkdirSync(path.dirname(agentsFile(home)), { recursive: true });
  fs.writeFileSync(agentsFile(home), typeof list === 'string' ? list : JSON.stringify(list, null, 2));
};

let hostPromise = null;
after(async () => {
  if (hostPromise) await (await hostPromise).stop();
});
function host() {
  hostPromise = hostPromise ?? startHost({ env: withStandIns });
  return hostPromise;
}
const homeOf = (h) => path.join(h.home, 'home');

/** The new-tab menu of the active group as [value, label, disabled] rows of its two assistant containers. */
async function termMenu(page) {
  await page.click('.workspace:not(.hidden) .plus');
  const rows = await page.evaluate(() => {
    const rows = (id) => [...document.querySelectorAll(`#${id} button`)].map((b) => [b.dataset.term, b.textContent, b.disabled]);
    return { local: rows('term-agents-local'), remote: rows('term-agents-remote') };
  });
  await page.keyboard.press('Escape');
  return rows;
}

const headerButton = (page) => page.evaluate(() => {
  const b = document.getElementById('remote-claude');
  return { shown: !b.classList.contains('hidden'), title: b.title };
});

/** The dialog's rows: [name, command, branchement, missing, up disabled]. */
const dialogRows = (page) => page.evaluate(() => [...document.querySelectorAll('.agents-dialog .agents-rows .agents-row')].map((r) => {
  const command = r.querySelector('.agent-command');
  return [r.querySelector('.agent-name').value, command.value, r.querySelector('.agent-branchement').value,
    command.classList.contains('missing') ? command.title : '', r.querySelector('.agent-up').disabled];
}));

test('the dialog edits a copy, keeps a refused save open and a saved list moves the menus and the header button', async () => {
  const h = await host();
  writeAgents(homeOf(h), [
    agent('aider', 'Aider', 'aider --yes', ''),
    agent('sh', 'Shell', 'sh -l', ''),
    agent('oc', 'OpenCode', 'opencode', 'opencode'),
    agent('claude', 'Claude Code', 'claude', 'claude'),
  ]);
  await withShell({ storage: FR, host: h }, async ({ page, errors }) => {
    await watchStatus(page);
    // Offered: the installed ones only. The default assistant is the first
    // offered one with a branchement, though "Shell" comes before it.
    assert.deepEqual(await termMenu(page), {
      local: [
        ['agent-local:sh', 'Shell dans le dossier local', false],
        ['agent-local:oc', 'OpenCode dans le dossier local', false],
        ['agent-local:claude', 'Claude Code dans le dossier local', false],
      ],
      remote: [
        ['agent-remote:oc', 'OpenCode branché : aucun client', true],
        ['agent-remote:claude', 'Claude Code branché : aucun client', true],
      ],
    });
    assert.deepEqual(await headerButton(page), { shown: true, title: 'OpenCode branché sur ce client' });

    const open = async () => {
      await page.click('.workspace:not(.hidden) .plus');
      await page.click('#term-menu [data-term="agents"]');
      await page.waitForSelector('.agents-dialog');
    };
    await open();
    // French shows this desktop's word for the computer.
    const missing = "Commande introuvable sur cet ordinateur : l'assistant n'est pas proposé dans les menus.";
    assert.deepEqual(await dialogRows(page), [
      ['Aider', 'aider --yes', '', missing, true],
      ['Shell', 'sh -l', '', '', false],
      ['OpenCode', 'opencode', 'opencode', '', false],
      ['Claude Code', 'claude', 'claude', '', false],
    ]);
    assert.deepEqual(await page.$$eval('.agents-dialog .agents-row:first-child select option', (o) => o.map((x) => [x.value, x.textContent])),
      [['claude', 'Claude Code'], ['opencode', 'OpenCode'], ['', 'Local seul']]);

    // Edits, then Escape: the page's list is as it was.
    await page.click('.agents-dialog .agents-rows .agents-row:nth-child(2) .agent-remove');
    await page.fill('.agents-dialog .agents-rows .agents-row:first-child .agent-name', 'Autre');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.agents-dialog', { state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.__tarnelPage.agents.agents.all.map((a) => a.name)),
      ['Aider', 'Shell', 'OpenCode', 'Claude Code']);

    await open();
    // "Claude Code" up to the top, one place at a time.
    for (const row of [4, 3, 2]) await page.click(`.agents-dialog .agents-rows .agents-row:nth-child(${row}) .agent-up`);
    await page.click('.agents-dialog .dialog-actions button.left');
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('.agents-dialog .agents-rows .agents-row:last-child .agent-name')), true);
    await page.keyboard.type('   ');
    await page.fill('.agents-dialog .agents-rows .agents-row:last-child .agent-command', '  /bin/true  ');

    // Refused: the core's text in the dialog, which stays open with the edits.
    await page.click('.agents-dialog .dialog-actions button.primary');
    await page.waitForFunction(() => document.querySelector('.agents-dialog .form-error')?.textContent !== '');
    assert.equal(await page.textContent('.agents-dialog .form-error'), "Chaque assistant a besoin d'un nom et d'une commande.");
    assert.equal((await dialogRows(page)).length, 5);
    assert.equal(await page.evaluate(() => window.__tarnelPage.agents.agents.all.length), 4);

    await page.fill('.agents-dialog .agents-rows .agents-row:last-child .agent-name', ' Vrai ');
    await page.selectOption('.agents-dialog .agents-rows .agents-row:last-child .agent-branchement', 'claude');
    await page.click('.agents-dialog .dialog-actions button.primary');
    await page.waitForSelector('.agents-dialog', { state: 'detached' });
    assert.deepEqual((await statusSeen(page)).at(-1), ['Assistants enregistrés', false]);

    const saved = JSON.parse(fs.readFileSync(agentsFile(homeOf(h)), 'utf8'));
    assert.deepEqual(saved.slice(0, 4).map((a) => a.id), ['claude', 'aider', 'sh', 'oc']);
    assert.match(saved[4].id, /^agent:\d+:4$/);
    assert.deepEqual(saved[4], agent(saved[4].id, 'Vrai', '/bin/true', 'claude'));
    assert.deepEqual(await headerButton(page), { shown: true, title: 'Claude Code branché sur ce client' });
    // The new one is offered, under its new id, like the ready-made ones.
    const menu = await termMenu(page);
    assert.deepEqual(menu.remote.map((r) => r[0]), ['agent-remote:claude', 'agent-remote:oc', `agent-remote:${saved[4].id}`]);
    assert.deepEqual(errors, []);
  });
});

test('hook-ups: no connected client, a branchement the core refuses, start folders kept inside the client root', async () => {
  const h = await host();
  writeAgents(homeOf(h), [agent('m', 'Mcp', 'claude', 'mcp')]);
  await withShell({ storage: FR, host: h }, async ({ page, log, errors }) => {
    await watchStatus(page);
    // A listed branchement the core does not know is offered all the same.
    assert.deepEqual(await headerButton(page), { shown: true, title: 'Mcp branché sur ce client' });

    // A client without its connection: the entry is enabled and says so.
    await page.evaluate(() => {
      const ws = window.__tarnelPage.workspaces.state.current;
      ws.client = { id: 'c', name: 'Prod', host: 'prod.test', protocol: 'sftp' };
      ws.conn = null;
    });
    assert.deepEqual((await termMenu(page)).remote, [['agent-remote:m', 'Mcp branché sur Prod', false]]);
    await page.click('.workspace:not(.hidden) .plus');
    await page.click('#term-menu [data-term="agent-remote:m"]');
    await page.waitForFunction(() => window.__statusSeen.length > 0);
    assert.deepEqual(await statusSeen(page), [["Cet espace n'a pas de client connecté.", true]]);

    const refusal = "Mcp ne peut pas être branché : cet assistant ne sait pas se brancher sur un client (réglage « Branchement » des assistants).";
    const cases = [
      // [connection root, start folder, root handed to the core, limited]
      ['/srv/www', '/srv/www/', '/srv/www', false],
      ['/srv/www/', '/srv/www/site//', '/srv/www/site', false],
      ['/srv/www', '/srv', '/srv/www', true],
      ['/srv/www', '/srv/www-old', '/srv/www', true],
      ['/', '/etc', '/etc', false],
      ['//', '/', '/', false],
    ];
    for (const [root, start, expected, limited] of cases) {
      const n = (await log()).length;
      await page.evaluate(() => { window.__statusSeen = []; });
      await page.evaluate(async ([r, s]) => {
        const { open, workspaces, core } = window.__tarnelPage;
        const ws = workspaces.state.current;
        ws.conn = { conn: 9, root: r, backend: core.remoteBackend('sftp', 9, 'Prod', 'SFTP') };
        await open.runAction('agent-remote:m', ws.layout.active, ws, s);
      }, [root, start]);
      const sessions = (await log(n)).filter((c) => c[0] === 'mcp_session');
      assert.deepEqual(sessions.map((c) => c[1]),
        [{ branchement: 'mcp', protocol: 'sftp', conn: 9, root: expected, label: 'Prod', host: 'prod.test' }], start);
      const limit = [`Mcp reste limité au dossier de départ du client (${expected}) : il part de là.`, false];
      assert.deepEqual(await statusSeen(page), limited ? [limit, [refusal, true]] : [[refusal, true]], `${root} ${start}`);
    }
    // No terminal was opened by a refused hook-up.
    assert.equal(await page.evaluate(() => window.__tarnelPage.workspaces.allTabs().length), 0);
    assert.deepEqual(errors, []);
  });
});

test('an unreadable list: the status and the dialog say so, nothing is offered and no save replaces it', async () => {
  const h = await host();
  const damaged = '[{"id": "a"}';
  writeAgents(homeOf(h), damaged);
  await withShell({ storage: FR, host: h }, async ({ page, errors }) => {
    // The start-up's reading failed: nothing is listed. Read again to see the status.
    assert.deepEqual(await page.evaluate(() => window.__tarnelPage.agents.agents.all), []);
    await watchStatus(page);
    await page.evaluate(() => window.__tarnelPage.agents.loadAgents());
    assert.deepEqual(await statusSeen(page),
      [['Assistants illisibles : fin du texte inattendue dans une liste à la ligne 1, colonne 13', true]]);
    assert.deepEqual(await termMenu(page), { local: [], remote: [] });
    assert.deepEqual(await headerButton(page), { shown: false, title: 'Assistant branché sur ce client' });
    await page.evaluate(() => document.getElementById('remote-claude').click());
    await page.waitForFunction(() => document.getElementById('st-msg').textContent.startsWith('Aucun assistant'));
    assert.equal(await page.textContent('#st-msg'),
      'Aucun assistant ne sait se brancher sur un client : voir « Assistants… » dans le menu +.');
    await page.click('.workspace:not(.hidden) .plus');
    await page.click('#term-menu [data-term="agents"]');
    await page.waitForSelector('.agents-dialog');
    assert.deepEqual(await dialogRows(page), []);
    const errorLine = () => page.textContent('.agents-dialog .form-error');
    assert.equal(await errorLine(), 'Assistants illisibles : fin du texte inattendue dans une liste à la ligne 1, colonne 13');
    // A new list is refused while the file holds the user's damaged one.
    await page.click('.agents-dialog .dialog-actions button.left');
    await page.fill('.agents-dialog .agents-row:last-child .agent-name', 'Nouveau');
    await page.fill('.agents-dialog .agents-row:last-child .agent-command', 'nouveau');
    await page.click('.agents-dialog .dialog-actions button.primary');
    // The line is emptied while the save is under way: wait for its answer.
    await page.waitForFunction(() => {
      const line = document.querySelector('.agents-dialog .form-error').textContent;
      return line !== '' && !line.startsWith('Assistants');
    });
    assert.equal(await errorLine(), 'fin du texte inattendue dans une liste à la ligne 1, colonne 13');
    assert.equal(fs.readFileSync(agentsFile(homeOf(h)), 'utf8'), damaged);
    await page.click('.agents-dialog .dialog-actions button:not(.left):not(.primary)');
    await page.waitForSelector('.agents-dialog', { state: 'detached' });
    assert.deepEqual(errors, []);
  });
});

/** Waits for the stand-in in the terminal tab titled `title` to have printed
 *  its listing; answers the listing's lines. */
async function listed(page, title) {
  const text = () => page.evaluate((t) => window.__tarnelPage.workspaces.allTabs().find((x) => x.spec?.title === t)?.text() ?? '', title);
  await page.waitForFunction(
    (t) => window.__tarnelPage.workspaces.allTabs().find((x) => x.spec?.title === t)?.text().includes('--- fin ---'),
    title, { polling: 50, timeout: 20000 },
  ).catch(async (e) => { throw new Error(`${e.message}\n${await text()}`); });
  const lines = (await text()).split('\n');
  return lines.slice(lines.indexOf('--- lister ---') + 1, lines.indexOf('--- fin ---'));
}

test('the stand-ins "claude" (header button) and "opencode" (folder menu) list the client folder', async () => {
  const sshd = await startSshd();
  const site = path.join(sshd.dir, 'site');
  fs.mkdirSync(path.join(site, 'css'), { recursive: true });
  fs.writeFileSync(path.join(site, 'index.html'), '<p>');
  const env = await openClientPage({
    env: withStandIns,
    prepare: (home) => writeAgents(home, [agent('claude', 'Claude Code', 'claude', 'claude'),
      agent('oc', 'OpenCode', 'opencode', 'opencode')]),
  });
  const { page, errors, homeDir } = env;
  try {
    await page.click('.side-icons [data-panel="distant"]');
    await newClient(page, {
      name: "L'atelier (prod)",
      port: sshd.port,
      user: os.userInfo().username,
      key: async () => {
        await page.fill('#cd-path', site);
        await env.host.queueDialog(sshd.clientKey);
        await page.selectOption('#cd-key', '__fichier__');
        await page.waitForFunction((k) => document.getElementById('cd-key').value === k, sshd.clientKey);
      },
    });
    await page.click("#remote-list .client >> text=L'atelier (prod)");
    await waitStatus(page, "Connecté à L'atelier (prod)");
    await waitRemoteTree(page, "L'atelier (prod)");
    // The page records its commands from here on.
    await page.evaluate(() => { window.__tarnelCommandLog = []; });
    const n = 0;
    assert.deepEqual(await headerButton(page), { shown: true, title: 'Claude Code branché sur ce client' });
    await page.click('#remote-claude');

    assert.deepEqual(await listed(page, "claude · L'atelier (prod)"), ['css/', 'index.html']);

    // The hook-up and the typed command: the command, then each argument sh-quoted.
    const calls = (await page.evaluate((f) => window.__tarnelCommandLog.slice(f), n));
    const session = calls.find((c) => c[0] === 'mcp_session');
    assert.deepEqual(session[1], { branchement: 'claude', protocol: 'sftp', conn: session[1].conn, root: site, label: "L'atelier (prod)", host: '127.0.0.1' });
    const cwd = path.join(homeDir, '.local', 'share', 'ch.vorkant.tarnel', 'assistants', 'L_atelier__prod_');
    assert.ok(calls.some((c) => c[0] === 'pty_spawn' && c[1].cwd === cwd), JSON.stringify(calls));
    const id = await page.evaluate(() => window.__tarnelPage.workspaces.allTabs().find((t) => t.spec?.title === "claude · L'atelier (prod)").termId);
    const typed = calls.filter((c) => c[0] === 'pty_write' && c[1].id === id).map((c) => c[1].data);
    assert.equal(typed[0], `claude '--mcp-config' '${cwd}/mcp.json' '--allowedTools' 'mcp__distant__lister' 'mcp__distant__lire' 'mcp__distant__chercher'\r`);

    // OpenCode from the remote folder menu: confined to that folder, typed
    // without arguments, its configuration read from its own folder.
    const css = path.join(site, 'css');
    const m = (await page.evaluate(() => window.__tarnelCommandLog.length));
    const labels = await page.evaluate(async (d) => {
      const { open, workspaces } = window.__tarnelPage;
      const ws = workspaces.state.current;
      const entries = open.treeHooks(ws).folderActions(ws.remoteTree, d);
      await entries.find((e) => e.label === 'OpenCode branché ici').action();
      return entries.map((e) => e.label);
    }, css);
    assert.deepEqual(labels.slice(-2), ['Claude Code branché ici', 'OpenCode branché ici']);
    assert.deepEqual(await listed(page, "opencode · L'atelier (prod)"), ['(dossier vide)']);
    const later = await page.evaluate((f) => window.__tarnelCommandLog.slice(f), m);
    assert.equal(later.find((c) => c[0] === 'mcp_session')[1].root, css);
    const ocId = await page.evaluate(() => window.__tarnelPage.workspaces.allTabs().find((t) => t.spec?.title === "opencode · L'atelier (prod)").termId);
    assert.equal(later.find((c) => c[0] === 'pty_write' && c[1].id === ocId)[1].data, 'opencode\r');
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
    await sshd.stop();
  }
});
