// Putting things into the workspaces: opening files, folders and paths, the
// recent list, choosing a workspace's folder, the trees' hooks, the new-tab
// menu and its actions, and files dropped onto the window from the system.
import {
  api,
  baseName,
  errorText,
  h,
  invoke,
  listen,
  localBackend,
  parentPath,
  showStatus,
  store,
  tildeHome,
  tr,
} from "../core/core.js";
import { isEditorTab, isFileTab, isTerminalTab } from "./layout.js";
import { closeMenu, menuOpened } from "./menu.js";
import { loadEditors } from "./editors.js";
import { FileTree } from "../tree/filetree.js";
import { agents, agentsDialog, agentsDialogAvailable, canConnect } from "../agents/agents.js";
import { dialoguePanneaux, panelHooks } from "../panels/panels.js";
import { assistantTerminal, localTerminal, sshTerminal, systemSshTerminal, terminalsAvailable } from "../terminal/terminal.js";
import { startCopy, TransferTab, transfersAvailable } from "../transfers/transfers.js";
import { addLocalTerminal, allTabs, newWorkspace, selectWorkspace, showPanel, state, workspaceHooks } from "./workspaces.js";

const $ = (id) => document.getElementById(id);
const RECENT_MAX = 12;

// ---------------------------------------------------------------- files

/** Shows a file in a tab of the workspace: the tab that already shows this
 *  back end and path, or a new one. Answers the tab or null. */
export async function openFile(ws, backend, path, line, text, regex = false) {
  const find = () => ws.layout.tabs.find((t) => isFileTab(t) && t.backend && t.backend.id === backend.id && t.path === path);
  let tab = find();
  if (tab) {
    ws.layout.reveal(tab);
  } else {
    let made;
    try {
      const { editor } = await loadEditors();
      made = await editor.makeFileTab(backend, path, () => ws.localRoot);
    } catch (e) {
      showStatus(tr("Ouverture impossible : {}", errorText(e)), true);
      return null;
    }
    // Another open of the same file may have finished meanwhile.
    tab = find();
    if (tab) {
      made.dispose?.();
      ws.layout.reveal(tab);
    } else if (made.broken) {
      // Its text stopped coming before it was placed (the status says why).
      return null;
    } else {
      tab = made;
      ws.layout.add(tab);
    }
  }
  if (line != null && isEditorTab(tab)) tab.reveal(line, text, regex);
  return tab;
}

/** Whether a path lies below a folder (compared on "/" boundaries). */
export function isUnder(path, folder) {
  return !!folder && path.startsWith(`${folder.replace(/\/+$/, "")}/`);
}

export async function openPaths(paths) {
  for (const path of paths) {
    addRecent(path);
    let info = null;
    try {
      info = await localBackend.info(path);
    } catch {
      info = null;
    }
    if (info && info.is_dir) {
      await openFolder(path);
      continue;
    }
    const fits = (w) => w && !w.client && isUnder(path, w.localRoot);
    const found = fits(state.current) ? state.current : state.workspaces.find(fits);
    if (found) {
      selectWorkspace(found);
      showPanel("local", false);
    } else {
      await showFileFolder(path);
    }
    await openFile(state.current, localBackend, path);
    if (found) found.localTree.reveal(path);
  }
}

/** What runs in a terminal tab (null when idle, unknown or not a terminal). */
export async function isBusy(tab) {
  try {
    return typeof tab.busy === "function" ? await tab.busy() : null;
  } catch {
    return null;
  }
}

/** Selects the client-less workspace whose folder is exactly `folder`;
 *  answers whether there was one. */
function selectFolderWorkspace(folder) {
  const same = state.workspaces.find((w) => !w.client && w.localRoot === folder);
  if (same) selectWorkspace(same);
  return !!same;
}

export async function openFolder(folder) {
  const name = baseName(folder) || folder;
  if (!selectFolderWorkspace(folder)) {
    const cur = state.current;
    let reuse = !!cur && !cur.client && cur.layout.tabs.every(isTerminalTab);
    if (reuse) {
      const busy = await Promise.all(cur.layout.tabs.map(isBusy));
      reuse = !busy.some((b) => b);
    }
    if (!reuse) {
      await newWorkspace(name, folder);
    } else {
      await cur.localTree.setRoot(folder);
      cur.setName(name);
      for (const t of [...cur.layout.tabs]) {
        if (t.host) await t.host.close(t);
      }
      addLocalTerminal(cur, cur.layout.active, folder);
      state.searchPanel?.refreshScopes();
    }
  }
  showPanel("local", false);
}

export async function showFileFolder(file) {
  const folder = parentPath(file);
  const name = baseName(folder) || folder;
  if (!selectFolderWorkspace(folder)) {
    const cur = state.current;
    if (!cur || cur.client || cur.layout.tabs.some((t) => !isTerminalTab(t))) {
      await newWorkspace(name, folder, false);
    } else {
      await cur.localTree.enter(folder);
      cur.setName(name);
      state.searchPanel?.refreshScopes();
    }
  }
  showPanel("local", false);
  state.current.localTree.reveal(file);
}

export async function chooseFolder() {
  const ws = state.current;
  let chosen = null;
  try {
    chosen = await invoke("shell:dialog_open", { directory: true, multiple: false, defaultPath: ws?.localRoot || undefined });
  } catch {
    chosen = null;
  }
  if (!chosen || !ws) return;
  store.set("root", chosen);
  state.defaultFolder = chosen;
  addRecent(chosen);
  await ws.localTree.setRoot(chosen);
  if (!ws.client) ws.setName(baseName(chosen) || chosen);
  state.searchPanel?.refreshScopes();
}

export async function openDialogAndPaths() {
  const start = state.current?.localRoot || null;
  let paths;
  try {
    paths = await invoke("choose_open", { defaultDir: start });
  } catch {
    let chosen = null;
    try {
      chosen = await invoke("shell:dialog_open", { directory: true, multiple: false, defaultPath: start ?? undefined });
    } catch {
      chosen = null;
    }
    paths = chosen ? [chosen] : [];
  }
  paths = Array.isArray(paths) ? paths : [];
  const folders = [];
  for (const p of paths) {
    try {
      if ((await localBackend.info(p)).is_dir) folders.push(p);
    } catch {
      /* no answer: not a folder */
    }
  }
  if (folders.length) {
    const last = folders[folders.length - 1];
    store.set("root", last);
    state.defaultFolder = last;
  }
  await openPaths(paths);
}

/** Opens the paths waiting in the core; `taken` is the answer of
 *  opened_take when it was asked already. */
export async function openTakenPaths(taken = api.openedTake()) {
  let paths = [];
  try {
    paths = await taken;
  } catch {
    paths = [];
  }
  if (Array.isArray(paths) && paths.length) await openPaths(paths);
}

// ---------------------------------------------------------------- recent list

export function readRecent() {
  try {
    const list = JSON.parse(store.get("recent"));
    return Array.isArray(list) ? list.filter((p) => typeof p === "string") : [];
  } catch {
    return [];
  }
}

export function writeRecent(list) {
  store.set("recent", JSON.stringify(list));
  invoke("set_recent", { paths: list }).catch(() => {});
}

export function addRecent(path) {
  writeRecent([path, ...readRecent().filter((p) => p !== path)].slice(0, RECENT_MAX));
}

// ---------------------------------------------------------------- tree hooks

export function treeHooks(ws) {
  return {
    folderActions: (tree, folder) => folderActions(ws, tree, folder),
    transferTarget: (tree) => transferTarget(ws, tree),
    open: (backend, path) => openFile(ws, backend, path),
    renamed: (backend, from, to) => {
      for (const t of allTabs()) {
        if (isFileTab(t) && t.backend.id === backend.id) t.renamed(from, to);
      }
    },
    deleted: (backend, path) => {
      for (const t of allTabs()) {
        if (!isFileTab(t) || t.backend.id !== backend.id) continue;
        if ((t.path === path || t.path.startsWith(`${path}/`)) && !t.dirty()) t.host?.close(t);
      }
    },
  };
}

function installedAgents() {
  return terminalsAvailable ? agents.installed : [];
}

function folderActions(ws, tree, folder) {
  const entries = [];
  const act = (label, action) =>
    entries.push({ label, action: () => runAction(action, state.current.layout.active, ws, folder) });
  if (tree === ws.localTree) {
    if (terminalsAvailable) act(tr("Ouvrir un terminal ici"), "local");
    for (const a of installedAgents()) act(tr("{} ici", a.name), `agent-local:${a.id}`);
  } else if (tree === ws.remoteTree) {
    if (!ws.client || !ws.conn) return [];
    if (ws.client.protocol === "sftp" && terminalsAvailable) {
      act(tr("Ouvrir un terminal SSH ici"), "ssh");
      act(tr("Ouvrir un terminal SSH ici (ssh du système)"), "ssh-systeme");
    }
    for (const a of installedAgents().filter(canConnect)) act(tr("{} branché ici", a.name), `agent-remote:${a.id}`);
  }
  return entries;
}

function transferTarget(ws, tree) {
  if (!ws.client || !ws.conn) return null;
  if (tree === ws.localTree) {
    return {
      backend: ws.remoteTree.backend,
      dir: ws.remoteTree.root,
      label: tr("Envoyer vers {} → {}", ws.client.name, ws.remoteTree.root),
    };
  }
  if (tree === ws.remoteTree) {
    return { backend: localBackend, dir: ws.localRoot, label: tr("Télécharger dans ← {}", tildeHome(ws.localRoot)) };
  }
  return null;
}

// ---------------------------------------------------------------- new-tab menu

let menuGroup = null;

export function openPlusMenu(group, button) {
  const menu = $("term-menu");
  if (!menu) return;
  menuGroup = group;
  const ws = state.current;
  const client = ws?.client ?? null;
  const connected = !!(client && ws.conn);

  menu.querySelector('[data-term="local"]').disabled = !terminalsAvailable;
  menu.querySelector('[data-term="agents"]').disabled = !agentsDialogAvailable;
  $("term-transfert").disabled = !(connected && transfersAvailable);
  $("term-transfert-label").textContent = client
    ? tr("Transferts ⇄ {}", client.name)
    : tr("Transferts : aucun client");

  const fill = (hostId, list, make) => {
    const host = $(hostId);
    host.replaceChildren(...list.map(make));
  };
  const item = (action, dotClass, label, disabled = false) => {
    const b = h("button", "menu-item");
    b.type = "button";
    b.setAttribute("role", "menuitem");
    b.dataset.term = action;
    b.disabled = disabled;
    const dot = h("span", dotClass);
    dot.setAttribute("aria-hidden", "true");
    b.append(dot, document.createTextNode(label));
    return b;
  };
  fill("term-agents-local", installedAgents(), (a) =>
    item(`agent-local:${a.id}`, "dot local", tr("{} dans le dossier local", a.name)),
  );
  fill("term-agents-remote", installedAgents().filter(canConnect), (a) =>
    client
      ? item(`agent-remote:${a.id}`, "dot remote", tr("{} branché sur {}", a.name, client.name))
      : item(`agent-remote:${a.id}`, "dot remote", tr("{} branché : aucun client", a.name), true),
  );

  $("term-ssh").disabled = !(client && client.protocol === "sftp" && terminalsAvailable);
  $("term-ssh-label").textContent = !client
    ? tr("SSH : aucun client")
    : client.protocol === "sftp"
      ? tr("SSH vers {}", client.name)
      : tr("SSH : pas de shell en FTP");

  menuOpened(menu);
  menu.classList.remove("hidden");
  const r = button.getBoundingClientRect();
  const w = menu.getBoundingClientRect().width;
  menu.style.left = `${Math.max(0, Math.min(r.left, window.innerWidth - w - 8))}px`;
  menu.style.top = `${r.bottom + 4}px`;
}

/** Wires the clicks of the new-tab menu (once, at start-up). */
workspaceHooks.plusMenu = (group, button) => openPlusMenu(group, button);
workspaceHooks.tree = (ws) => treeHooks(ws);
panelHooks.openFile = (ws, path) => openFile(ws ?? state.current, localBackend, path);

export function wirePlusMenu() {
  const menu = $("term-menu");
  menu?.addEventListener("click", (e) => {
    const b = e.target.closest("button[data-term]");
    if (!b || b.disabled) return;
    closeMenu(menu);
    runAction(b.dataset.term, menuGroup);
  });
}

// ---------------------------------------------------------------- actions

export async function runAction(action, group, workspace, folder) {
  const ws = workspace ?? state.current;
  if (!ws) return;
  const g = group ?? ws.layout.active;
  const cut = action.indexOf(":");
  const kind = cut < 0 ? action : action.slice(0, cut);
  const id = cut < 0 ? null : action.slice(cut + 1);
  const agent = id === null ? null : agents.all.find((a) => a.id === id) ?? null;
  const localStart = folder || ws.localRoot || null;
  const remoteStart = folder || ws.remoteTree.root || ws.conn?.root || "";
  const client = ws.client;
  const add = (tab) => {
    if (tab) ws.layout.add(tab, g);
    return tab;
  };

  switch (kind) {
    case "local":
      return add(localTerminal(localStart));
    case "ssh":
      if (client?.protocol === "sftp" && ws.conn) return add(sshTerminal(client, ws.conn.conn, remoteStart));
      return null;
    case "ssh-systeme":
      if (client?.protocol === "sftp" && ws.conn) return add(systemSshTerminal(client, remoteStart));
      return null;
    case "agents":
      if (await agentsDialog()) refreshAssistantButton();
      return null;
    case "panneaux":
      return dialoguePanneaux();
    case "transfert":
      if (client && ws.conn) {
        return add(
          new TransferTab(
            ws.localRoot || state.defaultFolder,
            ws.conn.backend,
            ws.remoteTree.root || ws.conn.root,
            state.ctx,
            treeHooks(ws),
          ),
        );
      }
      return null;
    case "agent-local":
      if (agent) return add(localTerminal(localStart, agent.command));
      return null;
    case "agent-remote":
      if (agent) return assistantOnClient(agent, ws, g, remoteStart);
      return null;
    default:
      return null;
  }
}

/** Starts an assistant hooked up to the workspace's client, in a remote
 *  folder kept inside the client's start folder. */
export async function assistantOnClient(agent, ws, group, remoteStart) {
  if (!ws.client || !ws.conn) {
    showStatus(tr("Cet espace n'a pas de client connecté."), true);
    return null;
  }
  const root = (ws.conn.root || "").replace(/\/+$/, "");
  let start = (remoteStart || "").replace(/\/+$/, "") || "/";
  if (root && start !== root && !start.startsWith(`${root}/`)) {
    showStatus(tr("{} reste limité au dossier de départ du client ({}) : il part de là.", agent.name, root));
    start = root;
  }
  try {
    const session = await api.mcpSession(
      agent.branchement,
      ws.client.protocol,
      ws.conn.conn,
      start,
      ws.client.name,
      ws.client.host,
    );
    const tab = assistantTerminal(agent, ws.client, session);
    if (tab) ws.layout.add(tab, group);
    return tab;
  } catch (e) {
    showStatus(tr("{} ne peut pas être branché : {}", agent.name, errorText(e)), true);
    return null;
  }
}

function firstConnectable() {
  return installedAgents().find(canConnect) ?? null;
}

export function refreshAssistantButton() {
  const btn = $("remote-claude");
  if (!btn) return;
  const a = firstConnectable();
  btn.classList.toggle("hidden", !a);
  if (a) {
    const tip = tr("{} branché sur ce client", a.name);
    btn.title = tip;
    btn.setAttribute("aria-label", tip);
  }
}

export function wireAssistantButton() {
  $("remote-claude")?.addEventListener("click", () => {
    const a = firstConnectable();
    if (a) runAction(`agent-remote:${a.id}`);
    else
      showStatus(tr("Aucun assistant ne sait se brancher sur un client : voir « Assistants… » dans le menu +."), true);
  });
}

// ---------------------------------------------------------------- drops from the system

export const drops = {
  /** Page units between the pointer measured from the window's outer corner
   *  and its position in the page. */
  offset: { dx: 0, dy: 34 },
  seq: 0,
  /** Number of the last system drag event whose handling has ended. */
  handled: 0,
  /** Offset measurements ended (taken or found implausible). */
  measured: 0,
  highlighted: null,
  lastPos: null,
  timer: null,
};

/** Page position of the pointer from the window's metrics, less the learned
 *  offset. The host gives the cursor and the outer corner in logical pixels,
 *  the page's own units, so no scale factor applies. */
export function pagePosition(m, offset) {
  return { x: m.cursorX - m.outerX - offset.dx, y: m.cursorY - m.outerY - offset.dy };
}

/** A measured offset, or null when it is not plausible. */
export function offsetCandidate(m, pos) {
  const dx = m.cursorX - m.outerX - pos.x;
  const dy = m.cursorY - m.outerY - pos.y;
  if (Math.abs(dx) > 4 || dy < 0 || dy > 80) return null;
  return { dx, dy };
}

async function measureOffset() {
  const pos = drops.lastPos;
  if (!pos) return;
  try {
    const m = await invoke("shell:window_metrics", {});
    if (drops.lastPos !== pos) return;
    const c = offsetCandidate(m, pos);
    if (c) drops.offset = c;
  } catch {
    /* no measurement */
  } finally {
    drops.measured++;
  }
}

async function dropPosition(ev) {
  try {
    const m = await invoke("shell:window_metrics", {});
    return pagePosition(m, drops.offset);
  } catch {
    // The event's own position is in the window's logical pixels too.
    return { x: ev.x, y: ev.y - drops.offset.dy };
  }
}

function clearHighlight() {
  drops.highlighted?.classList.remove("drop-target");
  drops.highlighted = null;
}

function treeAt(el) {
  const treeEl = el?.closest?.(".tree");
  return treeEl ? FileTree.all.get(treeEl) ?? null : null;
}

export async function onSystemDrop(ev) {
  const seq = ++drops.seq;
  try {
    if (ev.type === "leave") {
      clearHighlight();
      return;
    }
    if (ev.type === "enter" && !document.hasFocus()) {
      try {
        window.focus();
      } catch {
        /* ignored */
      }
    }
    const pos = await dropPosition(ev);
    if (seq !== drops.seq) return;
    clearHighlight();
    const el = document.elementFromPoint(pos.x, pos.y);
    const tree = treeAt(el);
    if (ev.type === "enter" || ev.type === "over") {
      if (tree) {
        const target = tree.dropDir(el);
        drops.highlighted = target.row || tree.el;
        drops.highlighted.classList.add("drop-target");
      }
      return;
    }
    if (ev.type !== "drop") return;
    const items = [];
    for (const path of ev.paths || []) {
      let isDir = false;
      try {
        isDir = !!(await localBackend.info(path)).is_dir;
      } catch {
        isDir = false;
      }
      items.push({ path, is_dir: isDir });
    }
    if (tree) {
      const target = tree.dropDir(el);
      await startCopy(localBackend, items, tree.backend, target.dir);
      return;
    }
    for (const item of items) {
      if (item.is_dir) await newWorkspace(baseName(item.path) || item.path, item.path);
      else await openFile(state.current, localBackend, item.path);
    }
  } catch {
    /* failures of a drop are ignored */
  } finally {
    drops.handled = Math.max(drops.handled, seq);
  }
}

export function startDropTracking() {
  window.addEventListener(
    "mousemove",
    (e) => {
      drops.lastPos = { x: e.clientX, y: e.clientY };
      clearTimeout(drops.timer);
      drops.timer = setTimeout(measureOffset, 300);
    },
    true,
  );
  document.documentElement.addEventListener("mouseleave", () => {
    clearTimeout(drops.timer);
    drops.lastPos = null;
  });
  window.addEventListener("blur", () => clearTimeout(drops.timer));
  listen("shell:drop", (e) => onSystemDrop(e.payload)).catch(() => {});
}

