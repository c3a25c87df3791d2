// The HTML preview of a file on an SFTP server (asyncssh on 127.0.0.1): the
// page's style sheet is read from the server through the connection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newClient, openClientPage, waitStatus } from './clients-support.mjs';
import { startSshServer } from './ssh-server.mjs';

// Once loaded, the previewed page tells its parent what it shows. The frame
// comes from another site, in a process of its own: what it says of itself
// is read here rather than through the driver's list of frames, which can
// miss such a frame's navigation on a busy machine.
const REPORT = '<script>addEventListener("load", () => parent.postMessage({ shown: {'
  + ' color: getComputedStyle(document.querySelector("h1")).color,'
  + ' image: document.querySelector("img").naturalWidth, href: location.href } }, "*"));</script>';

test('a remote HTML file previews with the style sheet of its site on the server', async () => {
  const server = await startSshServer({
    passwords: { alice: 'pw-alice' },
    files: {
      'site/index.html': `<link rel="stylesheet" href="/site/css/a.css"><h1>Distant</h1><img src="manque.png">${REPORT}`,
      'site/css/a.css': 'h1 { color: rgb(7, 8, 9); }',
    },
  });
  const env = await openClientPage();
  const { page, errors } = env;
  try {
    await page.click('.side-icons [data-panel="distant"]');
    await newClient(page, { name: 'Srv', port: server.port, user: 'alice' });
    await page.click('#remote-list .client >> text=Srv');
    await page.waitForSelector('.overlay:last-child .dialog input[type="password"]');
    await page.keyboard.type('pw-alice');
    await page.keyboard.press('Enter');
    await waitStatus(page, 'Connecté à Srv');

    const r = await page.evaluate(async () => {
      const P = window.__tarnelPage;
      const ws = P.workspaces.state.current;
      const tab = await P.open.openFile(ws, ws.conn.backend, '/site/index.html');
      window.__shown = [];
      window.addEventListener('message', (e) => {
        if (e.source === tab.frame.contentWindow && e.data?.shown) window.__shown.push(e.data.shown);
      });
      tab.togglePreview();
      return { backend: ws.conn.backend.id, root: P.workspaces.racineDe(ws.conn.backend, '/site/index.html') };
    });
    assert.match(r.backend, /^sftp:\d+$/);
    assert.equal(r.root, '/');
    // The preview fetches the page, then its style sheet, over the SFTP
    // connection: on a busy two-processor machine that can take seconds.
    await page.waitForFunction(() => window.__shown.length > 0, null, { polling: 50, timeout: 30000 });
    const [shown] = await page.evaluate(() => window.__shown);
    assert.equal(shown.color, 'rgb(7, 8, 9)');
    assert.match(shown.href, /^http:\/\/p\d+\.pageweb\.localhost:\d+\/site\/index\.html$/);
    // A missing file of the site is a failed image, not an error of the app page.
    assert.equal(shown.image, 0);
    assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  } finally {
    await env.close();
    await server.stop();
  }
});
