// A hostile Markdown document in the preview: images naming files outside
// the workspace, an absolute path and a device, style sheets whose selectors
// would send the images' data addresses to a listener, remote images. Only
// the image inside the workspace is read and shown; nothing read from disk
// reaches the listener; the page answers throughout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { project, shellOn, openTab, sel } from './editor-helpers.mjs';
import { openClientPage, waitRemoteTree, waitStatus } from './clients-support.mjs';
import { startSshServer } from './ssh-server.mjs';

// A 1×1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==', 'base64');

/** An HTTP listener on 127.0.0.1 that records every request it receives. */
async function listener() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ url: req.url, body });
      if (req.url === '/remote.png') res.writeHead(200, { 'Content-Type': 'image/png' }).end(PNG);
      else res.writeHead(404).end();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { requests, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

// Reports every opening or read of the given files (inotify), whoever makes it.
const WATCHER = `
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
names = {}
for p in sys.argv[1:]:
    wd = libc.inotify_add_watch(fd, p.encode(), 0x20 | 0x01)
    if wd < 0: sys.exit("watch failed: " + p)
    names[wd] = p
print("ready", flush=True)
while True:
    buf = os.read(fd, 65536)
    i = 0
    while i < len(buf):
        wd, mask, cookie, ln = struct.unpack_from("iIII", buf, i)
        print("touched " + names.get(wd, "?"), flush=True)
        i += 16 + ln
`;

async function watchOpens(files) {
  const child = spawn('/usr/bin/python3', ['-c', WATCHER, ...files], { stdio: ['ignore', 'pipe', 'inherit'] });
  const touched = [];
  const lines = readline.createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`watcher ended: ${code}`)));
    lines.on('line', (l) => (l === 'ready' ? resolve() : touched.push(l)));
  });
  return {
    touched,
    stop: () => new Promise((r) => { child.removeAllListeners('exit'); child.once('exit', r); child.kill(); }),
  };
}

/** A Markdown document whose images name a file inside the root (../img.png
 *  from doc/), one outside it, an absolute path elsewhere and a device, with
 *  style sheets that would send the images' data addresses to `base`. */
function hostileMarkdown(base, b64, outsideRef, absolute) {
  return [
    '# Document',
    '',
    '![dedans](../img.png)',
    '',
    `![dehors](${outsideRef})`,
    '',
    `![absolu](${absolute})`,
    '',
    '![zero](/dev/zero)',
    '',
    `![distante](${base}/remote.png)`,
    '',
    '<style>',
    `img[src*="${b64}"]{background:url(${base}/leak/secret)}`,
    `img[src^="data:image/png"]{background:url(${base}/leak/png)}`,
    `img[src^="data:"]{border-image:url(${base}/leak/any)}`,
    `@import url(${base}/leak/import);`,
    '</style>',
    '',
    `<img src="../img.png" style="background:url(${base}/inline.png)">`,
    '',
  ].join('\n');
}

/** The preview's images by alt text, once every read of a fresh rewrite of a
 *  copy has been answered (all reads of the preview are then answered), and
 *  what the frame loaded. */
async function previewState(page) {
  return page.evaluate(async () => {
    const P = window.__tarnelPage;
    const t = P.workspaces.activeTab();
    const doc = t.frame.contentDocument;
    const copy = doc.querySelector('main').cloneNode(true);
    await P.markdown.rewriteImages(copy, t.backend, t.path, P.workspaces.racineDe(t.backend, t.path));
    await doc.querySelector('img[alt="distante"]').decode();
    await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    const srcs = (root) => Object.fromEntries(Array.from(root.querySelectorAll('img[alt]'), (i) => [i.alt, i.getAttribute('src')]));
    return {
      shown: srcs(doc), copy: srcs(copy), styles: doc.querySelectorAll('main style').length,
      width: doc.querySelector('img[alt="dedans"]').naturalWidth,
      loaded: t.frame.contentWindow.performance.getEntriesByType('resource').map((e) => e.name),
    };
  });
}

/** Nothing the listener received carries the secret or came from a style sheet. */
function assertNoLeak(net, loaded, secret) {
  const b64 = Buffer.from(secret).toString('base64').slice(0, 12);
  assert.ok(!loaded.some((u) => u.includes('/leak')), JSON.stringify(loaded));
  const urls = net.requests.map((q) => q.url);
  assert.ok(urls.includes('/remote.png'), JSON.stringify(urls));
  for (const q of net.requests) {
    assert.ok(!q.url.startsWith('/leak'), `request from a style sheet: ${q.url}`);
    assert.ok(!q.url.includes(b64) && !q.body.includes(b64) && !q.body.includes('secret'), q.url);
  }
}

test('Markdown preview reads only inside its root and sends nothing read to the network', async () => {
  const net = await listener();
  const secret = 'secret: the bytes that must stay here';
  const dir = await project({ 'img.png': PNG, 'doc/placeholder.txt': '' });
  const outside = path.join(path.dirname(dir), `secret-${path.basename(dir)}.txt`);
  const elsewhere = fs.mkdtempSync(path.join(path.dirname(dir), 'elsewhere-'));
  const absolute = path.join(elsewhere, 'abs.png');
  fs.writeFileSync(outside, secret);
  fs.writeFileSync(absolute, secret);
  // The data addresses the core's bytes would become: selectors on each.
  const b64 = Buffer.from(secret).toString('base64').slice(0, 12);
  const base = `http://127.0.0.1:${net.port}`;
  const md = hostileMarkdown(base, b64, `../../${path.basename(outside)}`, absolute);
  fs.writeFileSync(path.join(dir, 'doc', 'lisezmoi.md'), md);
  const watch = await watchOpens([outside, absolute]);
  const env = await shellOn(dir);
  const { page } = env;
  try {
    await openTab(page, `${dir}/doc/lisezmoi.md`);
    const frame = page.frameLocator(`${sel} iframe.preview`);
    await frame.locator('img[alt="dedans"][src^="data:image/png"]').waitFor();
    const r = await previewState(page);
    for (const shown of [r.shown, r.copy]) {
      assert.match(shown.dedans, /^data:image\/png;base64,/);
      assert.equal(shown.dehors, `../../${path.basename(outside)}`);
      assert.equal(shown.absolu, absolute);
      assert.equal(shown.zero, '/dev/zero');
      assert.equal(shown.distante, `${base}/remote.png`);
    }
    assert.equal(r.width, 1, 'the image inside the root is drawn');
    assert.equal(r.styles, 0);
    const more = await page.evaluate(async () => {
      const P = window.__tarnelPage;
      const t = P.workspaces.activeTab();
      return {
        policy: t.frame.contentDocument.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? null,
        print: await P.markdown.printMarkdown(t.text(), t.backend, t.path, P.workspaces.racineDe(t.backend, t.path)),
      };
    });
    assert.ok(more.policy && more.policy.includes("default-src 'none'"), more.policy);
    assert.ok(!more.print.includes('<style'), more.print);
    assert.ok(!more.print.includes(Buffer.from(secret).toString('base64')));
    // The remote image drawn (a request of the document's own text), the
    // listener has all it will get from this document.
    assertNoLeak(net, r.loaded, secret);
    // Neither outside file was opened by anyone, the core included.
    assert.deepEqual(watch.touched, []);
    // Still answering: an edit renders again.
    const len = await page.evaluate(() => window.__tarnelPage.workspaces.activeTab().text().length);
    assert.equal(len, md.length);
    assert.deepEqual(env.errors, []);
  } finally {
    await watch.stop();
    await net.close();
    await env.close();
  }
});

test('Markdown preview of a file on an SFTP server reads only inside the client\'s root', async () => {
  const net = await listener();
  const secret = 'secret: the server file that must stay there';
  const base = `http://127.0.0.1:${net.port}`;
  const b64 = Buffer.from(secret).toString('base64').slice(0, 12);
  const md = hostileMarkdown(base, b64, '../../secret.txt', '/other/abs.png');
  const server = await startSshServer({
    passwords: { alice: 'pw-alice' },
    files: { 'proj/doc/lisezmoi.md': md, 'secret.txt': secret, 'other/abs.png': secret },
  });
  fs.writeFileSync(path.join(server.root, 'proj', 'img.png'), PNG);
  const watch = await watchOpens([path.join(server.root, 'secret.txt'), path.join(server.root, 'other', 'abs.png')]);
  const env = await openClientPage();
  const { page } = env;
  try {
    await page.click('.side-icons [data-panel="distant"]');
    await page.click('#import-btn');
    await page.click('#import-menu [data-import="nouveau"]');
    await page.waitForSelector('.overlay .client-dialog');
    await page.fill('#cd-name', 'Srv');
    await page.fill('#cd-host', '127.0.0.1');
    await page.fill('#cd-port', String(server.port));
    await page.fill('#cd-user', 'alice');
    await page.fill('#cd-path', '/proj');
    await page.click('.client-dialog .dialog-actions button.primary');
    await waitStatus(page, 'Client « Srv » ajouté');
    await page.click('#remote-list .client >> text=Srv');
    await page.waitForSelector('.overlay:last-child .dialog input[type="password"]');
    await page.keyboard.type('pw-alice');
    await page.keyboard.press('Enter');
    await waitStatus(page, 'Connecté à Srv');
    await waitRemoteTree(page, 'Srv');
    const root = await page.evaluate(async () => {
      const P = window.__tarnelPage;
      const ws = P.workspaces.state.current;
      await P.open.openFile(ws, ws.conn.backend, '/proj/doc/lisezmoi.md');
      return P.workspaces.racineDe(ws.conn.backend, '/proj/doc/lisezmoi.md');
    });
    assert.equal(root, '/proj');
    await page.frameLocator(`${sel} iframe.preview`).locator('img[alt="dedans"][src^="data:image/png"]').waitFor();
    const r = await previewState(page);
    for (const shown of [r.shown, r.copy]) {
      assert.match(shown.dedans, /^data:image\/png;base64,/);
      assert.equal(shown.dehors, '../../secret.txt');
      assert.equal(shown.absolu, '/other/abs.png');
      assert.equal(shown.zero, '/dev/zero');
    }
    assert.equal(r.width, 1);
    assert.equal(r.styles, 0);
    assertNoLeak(net, r.loaded, secret);
    assert.deepEqual(watch.touched, []);
  } finally {
    await watch.stop();
    await env.close();
    await server.stop();
    await net.close();
  }
});
