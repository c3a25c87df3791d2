// The application shell: start-up, the sidebar and its resizer, the status
// bar, the events that concern the whole window, the unsaved indicator with
// saving all, the update notice and the quit confirmation.
import {
  LANGUAGES,
  api,
  errorText,
  invoke,
  listen,
  pageLanguage,
  showStatus,
  startUpEnded,
  startedUp,
  store,
  storeLanguage,
  tr,
  translateDom,
} from "../core/core.js";
import { confirmDialog } from "./dialogs.js";
import { closeMenu } from "./menu.js";
import { isEditorTab, isTerminalTab } from "./layout.js";
import { ClientList } from "../clients/clients.js";
import { SearchPanel } from "../search/search.js";
import { loadAgents } from "../agents/agents.js";
import { chargerPanneaux, panelFoldersChanged, panelWatchDirs } from "../panels/panels.js";
import { startWatching } from "../tree/watch.js";
import { FileTree } from "../tree/filetree.js";
import { startTransfers } from "../transfers/transfers.js";
import {
  chooseFolder,
  isBusy,
  openFile,
  openTakenPaths,
  readRecent,
  refreshAssistantButton,
  runAction,
  startDropTracking,
  wireAssistantButton,
  wirePlusMenu,
  writeRecent,
} from "./open.js";
import { onMenuItem } from "./menu-actions.js";
import { dirtyEditors, saveAll } from "./saving.js";
import {
  activeTab,
  allTabs,
  attachClient,
  closeWorkspace,
  localScope,
  newWorkspace,
  refreshRemoteView,
  remoteScope,
  resizeCurrentTabs,
  showPanel,
  state,
  toggleSidebar,
} from "./workspaces.js";

const $ = (id) => document.getElementById(id);
const UPDATE_FIRST_MS = 5000;
const UPDATE_EVERY_MS = 24 * 3600 * 1000;
const SIDE_MIN = 180;
const SIDE_MAX = 600;

// ---------------------------------------------------------------- handlers

export function onLanguage(code) {
  const entry = LANGUAGES.find(([c]) => c === code);
  if (!entry) return;
  storeLanguage(code);
  // The core keeps the choice for the system's dialogs: a choice it could
  // not keep is told in place of the note.
  invoke("set_language", { lang: code }).catch((e) => showStatus(errorText(e), true));
  showStatus(tr("{} : relancez Tarnel pour changer la langue de la fenêtre.", entry[1]));
}

export function onRemoteStatus({ label, state: st }) {
  if (st === "reconnecting") showStatus(tr("Connexion à {} perdue, reconnexion…", label));
  else if (st === "reconnected") showStatus(tr("Reconnecté à {}", label));
  else showStatus(tr("Connexion à {} perdue : reconnexion impossible", label), true);
}

export function onMirror({ label, fetched, scanned, done }) {
  if (done) showStatus(tr("Miroir de {} à jour : {} fichier(s) copié(s) sur {}", label, fetched, scanned));
  else showStatus(tr("Miroir de {} : {} fichiers copiés…", label, fetched));
}

export function onChanged({ backend, path }) {
  for (const ws of state.workspaces) {
    for (const t of ws.layout.tabs) {
      if (isEditorTab(t) && t.backend.id === backend && t.path === path) t.externalChange();
    }
  }
  // Every tree: the workspaces' and those of transfer tabs.
  for (const tree of FileTree.all.values()) {
    if (tree.backend.id === backend) tree.externalChange(path);
  }
}

export function onDirty() {
  const dirty = dirtyEditors();
  for (const ws of state.workspaces) {
    for (const tree of [ws.localTree, ws.remoteTree]) {
      tree.setDirty(new Set(dirty.filter((t) => t.backend.id === tree.backend.id).map((t) => t.path)));
    }
  }
  const btn = $("st-dirty");
  btn.classList.toggle("hidden", dirty.length === 0);
  if (dirty.length) {
    btn.textContent = `● ${dirty.length > 1 ? tr("{} non enregistrés", dirty.length) : tr("{} non enregistré", dirty.length)}`;
  }
}

let quitting = false;

/** The quit confirmation: one question at a time. */
export async function onQuit() {
  if (quitting) return;
  quitting = true;
  try {
    const terminals = allTabs().filter(isTerminalTab);
    const names = await Promise.all(terminals.map(isBusy));
    const busy = [...new Set(names.filter((n) => n))];
    const unsaved = dirtyEditors().length;
    const parts = [];
    if (busy.length) parts.push(tr("en cours dans les terminaux : {}", busy.join(", ")));
    if (unsaved) parts.push(tr("{} fichier(s) non enregistré(s)", unsaved));
    if (parts.length) {
      const yes = await confirmDialog(tr("Quitter Tarnel ? {}.", parts.join(" ; ")), tr("Quitter quand même"), true);
      if (!yes) return;
    }
    await invoke("app_quit", {});
  } catch (e) {
    showStatus(tr("Erreur interne : {}", errorText(e)), true);
  } finally {
    quitting = false;
  }
}

// ---------------------------------------------------------------- update notice

async function checkUpdate() {
  let found = null;
  try {
    found = await invoke("version_disponible", {});
  } catch {
    found = null;
  }
  if (!found || !found.version) return;
  const btn = $("st-maj");
  btn.textContent = tr("Tarnel {} disponible", found.version);
  btn.title = tr("Ouvrir la page de téléchargement");
  // Only web addresses are opened; the core answers its default page otherwise.
  btn.onclick = () => {
    if (/^https?:\/\//i.test(String(found.page))) invoke("shell:open_url", { url: found.page }).catch(() => {});
  };
  btn.classList.remove("hidden");
}

function armUpdateNotice() {
  setTimeout(function tick() {
    checkUpdate();
    setTimeout(tick, UPDATE_EVERY_MS);
  }, UPDATE_FIRST_MS);
}

// ---------------------------------------------------------------- sidebar

export function clampSide(width) {
  return Math.min(SIDE_MAX, Math.max(SIDE_MIN, width));
}

function wireResizer() {
  const side = $("sidebar");
  $("side-resizer").addEventListener("mousedown", (e) => {
    e.preventDefault();
    const startX = e.clientX;
    const startW = side.getBoundingClientRect().width;
    document.body.classList.add("dragging");
    const move = (m) => {
      side.style.width = `${clampSide(startW + m.clientX - startX)}px`;
    };
    const up = () => {
      window.removeEventListener("mousemove", move, true);
      window.removeEventListener("mouseup", up, true);
      document.body.classList.remove("dragging");
      store.set("side-width", String(Math.round(side.getBoundingClientRect().width)));
      resizeCurrentTabs();
    };
    window.addEventListener("mousemove", move, true);
    window.addEventListener("mouseup", up, true);
  });
}

function wireSidebar() {
  for (const b of document.querySelectorAll(".side-icons [data-panel]")) {
    b.addEventListener("click", () => showPanel(b.dataset.panel));
  }
  const cur = () => state.current;
  const on = (id, fn) => $(id)?.addEventListener("click", fn);
  on("open-folder", () => chooseFolder());
  on("local-refresh", () => cur()?.localTree.refreshAll());
  on("new-file", () => cur()?.localTree.startCreate("file"));
  on("new-dir", () => cur()?.localTree.startCreate("dir"));
  on("remote-back", () => {
    if (!cur()) return;
    cur().remoteView = "list";
    refreshRemoteView();
  });
  on("remote-ssh", () => runAction("ssh"));
  on("remote-transfert", () => runAction("transfert"));
  on("remote-new-file", () => cur()?.remoteTree.startCreate("file"));
  on("remote-new-dir", () => cur()?.remoteTree.startCreate("dir"));
  on("remote-refresh", () => {
    const t = cur()?.remoteTree;
    if (t) t.refresh(t.root);
  });
  on("remote-disconnect", () => cur() && closeWorkspace(cur()));
  on("ws-add", () => newWorkspace(tr("Local"), cur()?.localRoot || state.defaultFolder));
  wireAssistantButton();
  wirePlusMenu();

  // A press anywhere hides the open menus, except inside them.
  document.addEventListener("mousedown", (e) => {
    const ctx = $("ctx");
    const menu = $("term-menu");
    if (!ctx.contains(e.target)) closeMenu(ctx);
    if (!menu.contains(e.target) && !e.target.closest?.(".plus")) closeMenu(menu);
  });
}

// ---------------------------------------------------------------- start-up

// Marks of the start-up in the page's performance timeline ("tarnel:…"), read
// by the start-up benchmark's trace.
const mark = (name) => performance.mark(`tarnel:${name}`);

export async function start() {
  mark("start");
  translateDom(document.body);

  invoke("set_language", { lang: pageLanguage }).catch(() => {});

  listen("langue", (e) => onLanguage(e.payload)).catch(() => {});
  window.addEventListener("error", (e) => {
    showStatus(tr("Erreur interne : {}", e.error?.message ?? e.message), true);
  });
  window.addEventListener("unhandledrejection", (e) => {
    const r = e.reason;
    showStatus(tr("Erreur interne : {}", r && r.message !== undefined ? r.message : String(r)), true);
  });

  state.ctx = $("ctx");
  wireSidebar();
  state.clientList = new ClientList({ picked: (client, connection) => attachClient(client, connection) });
  state.searchPanel = new SearchPanel(localScope, remoteScope, (backend, path, line, text, regex) =>
    openFile(state.current, backend, path, line, text, regex),
  );

  startWatching(
    () => state.workspaces.flatMap((w) => [w.localTree, w.remoteTree]),
    () => allTabs(),
    { dirs: panelWatchDirs, changed: panelFoldersChanged },
  );
  listen("qvl-changed", (e) => onChanged(e.payload)).catch(() => {});
  startTransfers();
  listen("remote-status", (e) => onRemoteStatus(e.payload)).catch(() => {});
  listen("ftp-miroir", (e) => onMirror(e.payload)).catch(() => {});

  wireResizer();
  window.addEventListener("qvl-dirty", onDirty);
  $("st-dirty").addEventListener("click", () => saveAll());

  armUpdateNotice();

  // No unload guard: the window never leaves or reloads this page (only the
  // shell loads it again, once its process has died), so no "leave the page"
  // question can come up.
  listen("quitter", () => onQuit()).catch(() => {});

  startDropTracking();

  writeRecent(readRecent());

  listen("menu-fichier", (e) => onMenuItem(e.payload)).catch(() => {});

  mark("wired");
  // A start-up held up (a stored folder that does not answer) shows the page
  // as it stands after a second.
  showTimer = setTimeout(showPage, SHOW_WITHIN_MS);
  // A failed start-up ends too: what waits for its end (terminals, paths
  // sent to the program) is not held for good, and the page is shown.
  return startWorkspaces().finally(() => {
    showPage();
    startUpEnded();
  });
}

// The page stays hidden (#app.pending) until its first screen is whole: its
// first frame is drawn once, not once bare and again with its workspace.
const SHOW_WITHIN_MS = 1000;
let showTimer = null;

function showPage() {
  clearTimeout(showTimer);
  $("app").classList.remove("pending");
}

async function startWorkspaces() {
  const width = Number.parseInt(store.get("side-width") ?? "", 10);
  if (Number.isFinite(width)) $("sidebar").style.width = `${width}px`;

  // The three loads and the taking of the paths waiting in the core need
  // nothing of the workspace: their requests go out with the folder's, and
  // their answers are used once the workspace exists, in the same order as
  // before (each request is a round trip through the host).
  const stored = store.get("root");
  const folderChecked = stored ? api.listDir(stored) : null;
  // Without a stored folder the home folder is the one: asked before the
  // loads, so that its answer (and the tree's listing after it) does not
  // wait behind theirs in the core.
  const home = stored ? null : api.homeDir();
  home?.catch(() => {});
  const loads = Promise.all([state.clientList.load(), loadAgents(), chargerPanneaux()]);
  const taken = api.openedTake();
  taken.catch(() => {});
  // Paths that come after this take are opened once start-up has ended.
  listen("ouvrir-fichiers", () => startedUp.then(() => openTakenPaths())).catch(() => {});
  let folder = "";
  if (folderChecked) {
    try {
      await folderChecked;
      folder = stored;
    } catch {
      folder = "";
    }
  }
  if (!folder) {
    try {
      folder = await (home ?? api.homeDir());
    } catch (e) {
      showStatus(tr("Lecture impossible : {}", errorText(e)), true);
      folder = "";
    }
  }
  state.defaultFolder = folder;
  const name = folder.replace(/\/+$/, "").split("/").pop() || tr("Local");
  mark("folder");
  await newWorkspace(name, folder, true);
  mark("workspace");

  await loads;
  mark("loads");
  refreshAssistantButton();
  showStatus(tr("Prêt"));
  showPage();
  await openTakenPaths(taken);
  startUpEnded();
  // The window loads the page again when its web process ended ("#relance").
  if (location.hash === "#relance") {
    history.replaceState(null, "", location.pathname);
    showStatus(tr("La page a été relancée : son processus s'était arrêté. Les modifications non enregistrées des onglets ouverts sont perdues et ses terminaux fermés."), true);
  }
  // Ready once the first screen is laid out.
  void document.body.offsetHeight;
  document.documentElement.dataset.ready = "1";
  mark("ready");
}

export { activeTab, dirtyEditors, saveAll, toggleSidebar };
