// Answers of many small values through the real window: a list of 30,000
// clients reaches the page whole and in order, in parts (as its text, which
// the page parses), as does an import of as many (an object holding them);
// the sidebar draws only the rows of such a list that are in view, and a
// row scrolled to and right-clicked with the real pointer is that client's.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import { Program, freshHome, waitFor, xdo } from './harness.mjs';
import { clientRecords, writeClients } from './client-records.mjs';

const N = 30000;

let prog = null;
// The one program of this file, started on a list of N clients by the first
// test that needs it.
const started = async () => {
  if (!prog) {
    const home = freshHome();
    writeClients(home, N);
    prog = new Program({ home });
    await prog.ready;
    await waitFor(() => prog.eval('return document.documentElement.dataset.ready === "1"'), 120000);
  }
  return prog;
};
after(async () => {
  if (prog) await prog.kill();
});

test('30,000 clients and an import of as many reach the page whole, a list in parts', { timeout: 240000 }, async () => {
  const p = await started();
  const got = await p.eval(`
    let parts = 0;
    const list = await window.__TARNEL__.invoke('clients_list', {}, (m) => { if (m.part) parts += 1; });
    return { parts, list };`);
  // Parts are the runs of a list that crossed as its text: a list handed
  // over as one value has none.
  assert.ok(got.parts >= 2, `parts: ${got.parts}`);
  assert.deepEqual(got.list, clientRecords(N));

  const file = path.join(p.home, 'import.json');
  const imported = clientRecords(N, ' importé').map((c, i) => (i % 2 ? c : { ...c, id: `n${c.id}` }));
  fs.writeFileSync(file, JSON.stringify(imported));
  const { parts, answer } = await p.eval(`
    let parts = 0;
    const answer = await window.__TARNEL__.invoke('import_file', { path: ${JSON.stringify(file)} }, (m) => { if (m.part) parts += 1; });
    return { parts, answer };`);
  // Its list of clients, the answer's last member, crossed in parts too.
  assert.ok(parts >= 2, `parts: ${parts}`);
  // Its members, whatever their order: the page reads them by name (one run
  // in several on a loaded machine saw them the other way round).
  assert.deepEqual(Object.keys(answer).sort(), ['clients', 'imported']);
  assert.equal(answer.imported, N);
  // Half the clients replaced by their imported records, half added: the
  // list sorted by group and name, as the core keeps it.
  assert.equal(answer.clients.length, N + N / 2);
  const byId = new Map(answer.clients.map((c) => [c.id, c]));
  for (const c of imported) assert.deepEqual(byId.get(c.id), c);
  const names = answer.clients.map((c) => `${c.group.toLowerCase()}\u0000${c.name.toLowerCase()}`);
  assert.deepEqual(names, [...names].sort());
});

test('the sidebar draws only the rows in view of 30,000 clients; the row right-clicked at the end is that client', { timeout: 240000 }, async () => {
  const p = await started();
  // The list as the file holds it (the test above may have imported more).
  writeClients(p.home, N);
  await p.eval(`
    const P = window.__tarnelPage;
    P.workspaces.showPanel('distant');
    await P.workspaces.state.clientList.load();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const list = document.getElementById('remote-list');
    list.scrollTop = list.scrollHeight;`);
  // The rows in view are drawn after the scroll, in a frame of their own: the
  // last client's row is looked for until it is there (a busy machine may
  // take a while).
  const shown = await waitFor(() => p.eval(`
    const list = document.getElementById('remote-list');
    const last = list.querySelector('.client[data-id="c029999"]');
    if (!last) return null;
    const r = last.getBoundingClientRect();
    const view = list.getBoundingClientRect();
    if (!(r.top >= view.top && r.bottom <= view.bottom)) return null;
    return {
      count: document.getElementById('remote-count').textContent,
      rows: list.querySelectorAll('.client, .client-group').length,
      height: list.scrollHeight,
      last: { x: r.x + r.width / 2, y: r.y + r.height / 2 },
    };`), 60000);
  assert.match(shown.count, /^30\D?000 clients/);
  assert.ok(shown.rows < 300, `rows in the document: ${shown.rows}`);
  // Every client and group title has its place: two lines of text each.
  assert.ok(shown.height > N * 20, `height ${shown.height}`);

  const win = xdo('search', '--onlyvisible', '--name', '^Tarnel$').trim().split('\n')[0];
  const chrome = await p.eval('return outerHeight - innerHeight');
  const [wx, wy] = xdo('getwindowgeometry', win).match(/Position: (\d+),(\d+)/).slice(1).map(Number);
  xdo('mousemove', wx + Math.round(shown.last.x), wy + chrome + Math.round(shown.last.y));
  xdo('click', 3);
  await waitFor(() => p.eval('return !document.getElementById("ctx").classList.contains("hidden")'), 60000);
  // Its menu: open, edit, remove.
  await p.eval(`document.querySelectorAll('#ctx button')[1].click();`);
  const name = await waitFor(() => p.eval(`
    const f = document.getElementById('cd-name');
    return f && f.value;`), 60000);
  assert.equal(name, 'Client 29999');
  // Drawn anew (as a connection or an edit does), the list stays where it was.
  const kept = await p.eval(`
    const list = document.getElementById('remote-list');
    const before = list.scrollTop;
    window.__tarnelPage.workspaces.state.clientList.renderList();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return { before, after: list.scrollTop, last: !!list.querySelector('.client[data-id="c029999"]') };`);
  assert.ok(kept.before > 0 && kept.after === kept.before && kept.last, JSON.stringify(kept));
});
