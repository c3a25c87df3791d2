// Folder watching on the page side: every second the local folders that the
// page shows are gathered and sent to the core when the set changed; the
// reported changes are gathered for 200 ms and handed to the trees, the
// editor tabs and the command panels.
//
// A stream of changes is handed over 200 ms after its last report; the
// trees have their changed entries at the latest 250 ms after the first
// report they have not had: a folder that a program writes into all the
// time (a log, a build's output) is shown as it changes instead of never
// while the writes go on. Each tree looks up only the entries named.
// Editor tabs and panels wait for the stream's end, or for 10,000 paths
// gathered: a stream of new names (a build's output) gathers no more.
//
// A report may also name folders changed as a whole, whose changes the
// core could not name (it lost events when the system's queue of them was
// full, or watches a folder again after it was gone): the trees list those
// folders again, and editor tabs of files in them check their files.

import { api, tr, showStatus, parentPath, errorText, listen } from "../core/core.js";

const QUIET_MS = 200;
const LONGEST_MS = 250;
const MOST_PENDING = 10000;

const isLocal = (x) => x && x.backend && x.backend.id === "local";

/** The local folders shown by trees, file tabs and panels, in gathering order. */
export function gatherDirs(trees, tabs, panelDirs) {
  const seen = new Set();
  const out = [];
  const add = (d) => { if (d && !seen.has(d)) { seen.add(d); out.push(d); } };
  for (const t of trees) if (isLocal(t)) for (const d of t.loadedDirs()) add(d);
  for (const tab of tabs) if ((tab.kind === "editor" || tab.kind === "viewer") && isLocal(tab)) add(parentPath(tab.path));
  for (const d of panelDirs) add(d);
  return out;
}

/**
 * Starts the gathering loop and the "fs-changed" listener.
 * getTrees () → every file tree; getTabs () → every open tab;
 * panels: {dirs () → folders watched by panel tabs and the panel folder,
 *          changed (set of folders) → refreshes what shows them}.
 */
export function startWatching(getTrees, getTabs, panels = {}) {
  let lastKey = "";
  const tick = () => {
    const dirs = gatherDirs(getTrees(), getTabs(), panels.dirs ? panels.dirs() : []);
    const key = [...dirs].sort().join("\n");
    if (key === lastKey) return;
    lastKey = key;
    api.watchDirs(dirs).catch((e) => showStatus(tr("Surveillance des dossiers impossible : {}", errorText(e)), true));
  };
  const loop = setInterval(tick, 1000);

  const pending = new Set();
  const pendingFolders = new Set();  // folders changed as a whole
  const forTrees = new Set();  // paths reported since the trees last had theirs
  const foldersForTrees = new Set();
  let timer = null;
  let treeTimer = null;
  const flushTrees = () => {
    clearTimeout(treeTimer);
    treeTimer = null;
    const folders = Array.from(foldersForTrees);
    // Entries of a folder listed again need no look-up of their own.
    const paths = Array.from(forTrees).filter((p) => !foldersForTrees.has(parentPath(p)));
    foldersForTrees.clear();
    forTrees.clear();
    // Each tree lists the folders again and looks up the changed entries,
    // and renders once.
    for (const t of getTrees()) {
      if (!isLocal(t)) continue;
      if (folders.length) t.dirsChanged(folders);
      if (paths.length) t.pathsChanged(paths);
    }
  };
  const flush = () => {
    timer = null;
    const paths = Array.from(pending);
    pending.clear();
    const whole = new Set(pendingFolders);
    pendingFolders.clear();
    const folders = new Set(paths.map(parentPath));
    for (const d of whole) folders.add(d);
    const changed = new Set(paths);
    flushTrees();
    for (const tab of getTabs()) {
      if (tab.kind !== "editor" || !isLocal(tab)) continue;
      if (changed.has(tab.path) || whole.has(parentPath(tab.path))) tab.diskChanged();
    }
    if (panels.changed) panels.changed(folders);
  };
  const unlisten = listen("fs-changed", ({ payload }) => {
    // A list of changed paths, or {folders, paths} with folders changed as
    // a whole.
    const batch = Array.isArray(payload) ? { paths: payload } : payload || {};
    for (const p of batch.paths || []) {
      pending.add(p);
      forTrees.add(p);
    }
    for (const d of batch.folders || []) {
      pendingFolders.add(d);
      foldersForTrees.add(d);
    }
    if (!pending.size && !pendingFolders.size) return;
    clearTimeout(timer);
    if (pending.size + pendingFolders.size >= MOST_PENDING) {
      flush();
      return;
    }
    timer = setTimeout(flush, QUIET_MS);
    if (!treeTimer) treeTimer = setTimeout(flushTrees, LONGEST_MS);
  }).catch(() => null);

  return { tick, stop: () => { clearInterval(loop); unlisten.then((u) => u && u()); } };
}
