// The window's part of bench/big-answers: answers that grow with the
// user's data, in the real program (its test build, under the X server of
// xvfb-run), one program per client count. Each answer is timed in the
// page from the request to the frame after it came whole, with the longest
// block of the page's main thread and the longest gap between frames
// meanwhile (bench/big_answers_data.mjs, TIMED).
//
// CLIENTS (3000,30000): the sizes of the client list (clients.json written
// before the start): `clients_list` alone, the sidebar's list loaded and
// drawn, the filter typed into it, and `import_file` of a list of that
// size. Then, in one more program: `list_dir` of a folder of FILES
// (100000) files, `archive_list` of a zip of MEMBERS (30000) members and
// `search_files` up to its 1,000 hits, then the search panel showing them
// and the archive's view opened in a tab. RUNS (3) runs of each.
// TARNEL_PROGRAM names another test build of the window (to compare).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Program, freshHome, waitFor } from '../tests/window/harness.mjs';
import { TIMED, manyFileFolder, manyMemberZip, searchFolder } from './big_answers_data.mjs';
import { clientRecords, writeClients } from '../tests/window/client-records.mjs';

const RUNS = Number(process.env.RUNS || 3);
const CLIENTS = (process.env.CLIENTS || '3000,30000').split(',').map(Number);
const FILES = Number(process.env.FILES || 100000);
const MEMBERS = Number(process.env.MEMBERS || 30000);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

async function timed(home, runs) {
  const p = new Program({ home });
  try {
    await p.ready;
    await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 120000);
    const all = [];
    for (let i = 0; i < RUNS; i++) {
      all.push(await p.eval(`return (${TIMED})(window.__tarnelPage, ${JSON.stringify(runs)});`));
    }
    return all;
  } finally {
    await p.kill();
  }
}

function report(title, all) {
  console.log(`${title} (medians of ${all.length}; load ${load()}):`);
  for (let i = 0; i < all[0].length; i++) {
    const m = (k) => median(all.map((r) => r[i][k])).toFixed(0);
    const each = all.map((r) => r[i].frame.toFixed(0)).join(' ');
    console.log(`  ${all[0][i].label}: ${m('ms')} ms, longest block ${m('block')} ms, longest frame gap ${m('frame')} ms (each run: ${each}); answered ${JSON.stringify(all[0][i].got)}`);
  }
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-bench-answers-'));
try {
  for (const n of CLIENTS) {
    const home = freshHome();
    writeClients(home, n);
    const importing = path.join(dir, `import-${n}.json`);
    fs.writeFileSync(importing, JSON.stringify(clientRecords(n, ' importé')));
    report(`window (WebKitGTK under Xvfb), ${n.toLocaleString('en')} clients`, await timed(home, [
      { label: 'clients_list, the answer alone', run: `async () => (await window.__TARNEL__.invoke('clients_list', {})).length` },
      { label: 'the client list loaded and drawn', run: `async (P) => { await P.workspaces.state.clientList.load(); return P.workspaces.state.clientList.clients.length; }` },
      { label: 'a filter typed into the list (one key, then cleared)', run: `async (P) => {
          const f = document.getElementById('remote-filter');
          f.value = '7'; f.dispatchEvent(new Event('input'));
          await new Promise((r) => requestAnimationFrame(r));
          f.value = ''; f.dispatchEvent(new Event('input'));
          return document.querySelectorAll('#remote-list .client').length; }` },
      { label: `import_file of ${n.toLocaleString('en')} clients, the answer alone`, run: `async () => (await window.__TARNEL__.invoke('import_file', { path: ${JSON.stringify(importing)} })).clients.length` },
    ]));
  }
  const big = manyFileFolder(dir, FILES);
  const zip = manyMemberZip(dir, MEMBERS);
  const search = searchFolder(dir, 20, 100);
  report('window (WebKitGTK under Xvfb), other answers', await timed(freshHome(), [
    { label: `list_dir of ${FILES.toLocaleString('en')} files`, run: `async () => (await window.__TARNEL__.invoke('list_dir', { path: ${JSON.stringify(big)} })).length` },
    { label: `archive_list of ${MEMBERS.toLocaleString('en')} members`, run: `async () => (await window.__TARNEL__.invoke('archive_list', { protocol: 'local', conn: null, label: 'local', path: ${JSON.stringify(zip)} })).length` },
    { label: 'search_files, 1,000 hits', run: `async () => (await window.__TARNEL__.invoke('search_files', { protocol: 'local', conn: null, root: ${JSON.stringify(search)}, pattern: 'needle', regex: false })).length` },
    { label: 'the search panel showing its 1,000 hits', run: `async (P) => {
        await P.workspaces.state.current.localTree.setRoot(${JSON.stringify(search)});
        P.workspaces.showPanel('search', false);
        await P.workspaces.state.searchPanel.searchFor('needle', false, false);
        return document.querySelectorAll('#panel-search mark').length; }` },
    { label: `the archive view of ${MEMBERS.toLocaleString('en')} members opened`, run: `async (P) => {
        const tab = await P.open.openFile(P.workspaces.state.current, P.core.localBackend, ${JSON.stringify(zip)});
        for (let i = 0; i < 3000 && !tab.content.querySelector('.archive-sum'); i++) await new Promise((r) => setTimeout(r, 5));
        const rows = tab.content.querySelectorAll('tbody tr').length;
        // Closed, so that the next run opens it anew.
        tab.closeBtn.click();
        return rows; }` },
  ]));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
