// Shared set-up of the client page tests: a test host whose core reaches a
// private unlocked keyring, the page loaded and ready, and small helpers for
// the status line and the client panel.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, openPage, startHost } from '../host/harness.mjs';
import { statusSeen, watchStatus } from './helpers.mjs';
import { startKeyring } from './keyring.mjs';

export { statusSeen };

/** Where page tests leave screenshots. */
export const artifactsDir = process.env.TARNEL_ARTIFACTS_DIR ?? path.join(buildDir, 'artifacts', 'page');

/** Starts a keyring and a host, opens the page in French and waits for its
 *  start-up. `prepare` (home) may write files before the host starts; `env`
 *  adds to the host's environment. */
export async function openClientPage({ prepare, viewport, env: extraEnv = {} } = {}) {
  const keyring = await startKeyring();
  let host;
  let env;
  try {
    host = await startHost({ env: { ...keyring.env, ...extraEnv } });
    if (prepare) await prepare(path.join(host.home, 'home'), host);
    env = await openPage({ host, freshContext: true, viewport });
    const { page } = env;
    await page.evaluate(() => localStorage.setItem('langue', 'fr'));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { polling: 50 });
    // The modules loaded when first used, for the tests to reach.
    await page.evaluate(() => window.__tarnelPage.loadLater());
    await watchStatus(page);
  } catch (e) {
    if (env) await env.close();
    if (host) await host.stop();
    await keyring.stop();
    throw e;
  }
  return {
    ...env,
    keyring,
    homeDir: path.join(host.home, 'home'),
    async close() {
      await env.close();
      await host.stop();
      await keyring.stop();
    },
  };
}

/** Waits until the status line has said `text` (exactly). */
export async function waitStatus(page, text, error = false) {
  await page.waitForFunction(
    ([t, e]) => window.__statusSeen.some(([s, isError]) => s === t && isError === e),
    [text, error],
    { polling: 50, timeout: 15000 },
  );
}

/** The client panel as text: headings as "# name", clients as "name | host line | badge". */
export function listShown(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#remote-list > *')].map((el) => {
      if (el.classList.contains('client-group')) return `# ${el.textContent}`;
      if (el.classList.contains('client')) {
        const q = (s) => el.querySelector(s)?.textContent ?? '';
        return `${q('.client-name')} | ${q('.client-host')} | ${q('.badge')}`;
      }
      return el.textContent;
    }),
  );
}

/** Adds a client `name` for the page test's sshd (`startSshd`), with the
 *  current user and the server's client key, and connects to it from the
 *  client panel. */
export async function connectKeyClient(page, host, sshd, name) {
  await page.click('.side-icons [data-panel="distant"]');
  await newClient(page, {
    name,
    port: sshd.port,
    user: os.userInfo().username,
    key: async () => {
      await host.queueDialog(sshd.clientKey);
      await page.selectOption('#cd-key', '__fichier__');
      await page.waitForFunction((k) => document.getElementById('cd-key').value === k, sshd.clientKey);
    },
  });
  await page.click(`#remote-list .client >> text=${name}`);
  await waitStatus(page, `Connecté à ${name}`);
  await waitRemoteTree(page, name);
}

/** Waits until the client panel shows the remote tree of the client `name`.
 *  The status line says "Connecté à …" as soon as the connection answers; the
 *  tree comes into view only once the workspace holds the connection and the
 *  server's root folder is listed, which a loaded machine can make take a
 *  while. */
export async function waitRemoteTree(page, name) {
  await page.waitForFunction(
    (n) => !document.getElementById('remote-tree-view').classList.contains('hidden')
      && document.getElementById('remote-name').textContent === n,
    name,
    { polling: 50, timeout: 20000 },
  );
}

/** The core's command through the page's bridge. */
export function core(page, name, args = {}) {
  return page.evaluate(([n, a]) => window.__TARNEL__.invoke(n, a), [name, args]);
}

export function screenshotPath(name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name);
}

/** Adds a client through the client dialog ("Nouveau client"). `key`, when
 *  given, runs with the dialog open before it is saved. `protocol` is the
 *  server choice ("sftp" when absent). */
export async function newClient(page, { name, port, user, key, protocol }) {
  await page.click('#import-btn');
  await page.click('#import-menu [data-import="nouveau"]');
  await page.waitForSelector('.overlay .client-dialog');
  if (protocol) await page.selectOption('#cd-protocol', protocol);
  await page.fill('#cd-name', name);
  await page.fill('#cd-host', '127.0.0.1');
  await page.fill('#cd-port', String(port));
  if (user) await page.fill('#cd-user', user);
  if (key) await key();
  await page.click('.client-dialog .dialog-actions button.primary');
  await waitStatus(page, `Client « ${name} » ajouté`);
}

/** Connects to the client `name` from the client panel, typing `password`
 *  when asked; resolves once the workspace shows its remote tree. */
export async function connectClient(page, name, password) {
  await page.click('.side-icons [data-panel="distant"]');
  await page.click(`#remote-list .client >> text=${name}`);
  if (password) {
    await page.waitForSelector('.overlay:last-child .dialog input[type="password"]');
    await page.keyboard.type(password);
    await page.keyboard.press('Enter');
  }
  await waitRemoteTree(page, name);
}

/** Writes the clients file of the home folder `home`. */
export function writeClients(home, clients) {
  const file = path.join(home, '.config', 'ch.vorkant.tarnel', 'clients.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(clients));
}

/** A client record with the fields not given left empty. */
export const clientEntry = (fields) => ({
  group: '', user: '', path: '', key_file: null, local_path: '', source: '', ftp_tls: '', ...fields,
});
