// Addresses and files opened with the desktop's default handlers: a handler
// registered in the test's own XDG folders records what it is asked to open
// (installHandler).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Program, installHandler, waitFor } from './harness.mjs';

test('addresses and files open with the default handler; other schemes and missing paths are refused', async (t) => {
  const p = new Program();
  t.after(() => p.kill());
  const opened = installHandler(p.home);
  const file = path.join(p.home, 'home', 'notes à lire.txt');
  fs.writeFileSync(file, 'x\n');
  await p.ready;
  const call = (name, args) => p.eval(`
    try { return { ok: await window.__TARNEL__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)}) }; }
    catch (e) { return { err: String(e) }; }`);

  assert.deepEqual(await call('shell:open_url', { url: 'https://example.org/a b?x=1&y=2' }), { ok: null });
  await waitFor(() => opened().length === 1);
  assert.match(opened()[0], /^https:\/\/example\.org\/a(%20| )b\?x=1&y=2$/);

  assert.deepEqual(await call('shell:open_url', { url: 'mailto:dev@example.org' }), { ok: null });
  assert.deepEqual(await call('shell:open_path', { path: file }), { ok: null });
  await waitFor(() => opened().length === 3);
  assert.equal(opened()[1], 'mailto:dev@example.org');
  // A local file reaches the handler as its path or its file address.
  assert.ok([file, `file://${encodeURI(file)}`].includes(opened()[2]), opened()[2]);

  // Nothing else is handed to the system.
  const refused = [
    ['shell:open_url', { url: 'file:///etc/passwd' }, 'Adresse non prise en charge : file:///etc/passwd'],
    ['shell:open_url', { url: 'javascript:alert(1)' }, 'Adresse non prise en charge : javascript:alert(1)'],
    ['shell:open_path', { path: 'relatif.txt' }, 'Chemin non absolu : relatif.txt'],
    ['shell:open_path', { path: path.join(p.home, 'absent.txt') }, `Chemin introuvable : ${path.join(p.home, 'absent.txt')}`],
  ];
  for (const [name, args, text] of refused) assert.deepEqual(await call(name, args), { err: text }, JSON.stringify(args));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(opened().length, 3);

  // A link of the page clicked: the bridge's own request opens it.
  await p.eval(`
    const a = document.createElement('a');
    a.href = 'https://example.org/lien';
    a.target = '_blank';
    a.textContent = 'lien';
    document.body.append(a);
    a.click();
    a.remove();`);
  await waitFor(() => opened().length === 4);
  assert.equal(opened()[3], 'https://example.org/lien');
});
