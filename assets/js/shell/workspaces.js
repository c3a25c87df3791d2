// The shell's workspaces: the list, the current one, creating, selecting,
// closing and attaching clients, the sidebar panels and the status bar's tab
// fields.
import { h, tr, localBackend } from "../core/core.js";
import { Workspace, isEditorTab, isTerminalTab } from "./layout.js";
import { localTerminal } from "../terminal/terminal.js";

export const state = {
  /** Workspaces in order of creation (the order of the bar). */
  workspaces: [],
  current: null,
  /** Where a workspace without a better folder starts. */
  defaultFolder: "",
  /** The page's one context menu. */
  ctx: null,
  clientList: null,
  searchPanel: null,
};

/** What a new workspace asks of the opening code (shell/open.js sets both
 *  when it loads): the new-tab menu of a group and the hooks of its trees. */
export const workspaceHooks = {
  plusMenu: (_group, _button) => {},
  tree: (_ws) => ({}),
};

const $ = (id) => document.getElementById(id);

/** The active tab of the current workspace's active group, or null. */
export function activeTab() {
  return state.current?.layout.active?.active ?? null;
}

export function allTabs() {
  return state.workspaces.flatMap((w) => w.layout.tabs);
}

/** Adds a local terminal started in `folder` to a group, when terminals are
 *  available. Answers the tab or null. */
export function addLocalTerminal(ws, group, folder, command) {
  const tab = localTerminal(folder || null, command);
  if (tab) ws.layout.add(tab, group ?? ws.layout.active);
  return tab;
}

export async function newWorkspace(name, folder, terminal = true) {
  let ws = null;
  const hooks = {
    status: (tab) => {
      if (ws && ws === state.current) showTabStatus(tab);
    },
    plusMenu: (group, button) => workspaceHooks.plusMenu(group, button),
    select: (w) => selectWorkspace(w),
    close: (w) => closeWorkspace(w),
    tree: (w) => workspaceHooks.tree(w),
  };
  ws = new Workspace(name, hooks, state.ctx);
  state.workspaces.push(ws);
  await ws.localTree.setRoot(folder);
  selectWorkspace(ws);
  if (terminal) addLocalTerminal(ws, ws.layout.active, folder);
  return ws;
}

export function selectWorkspace(ws) {
  if (!ws) return;
  const before = state.current;
  state.current = ws;
  for (const w of state.workspaces) w.setVisible(w === ws);
  showPanel(ws.panel, false);
  refreshRemoteView();
  showTabStatus(ws.layout.active?.active ?? null);
  state.searchPanel?.refreshScopes();
  // A panel in front of a group comes into view with its workspace: it
  // refreshes as when its tab is chosen (when its last refresh is old).
  if (before !== ws) {
    for (const g of ws.layout.groups) if (g.active?.kind === "panel") g.active.shown();
  }
}

export async function closeWorkspace(ws) {
  if (ws.closing) return false;
  ws.closing = true;
  try {
    if (!(await ws.layout.closeAll())) return false;
  } finally {
    ws.closing = false;
  }
  const client = ws.client;
  const wasCurrent = state.current === ws;
  ws.dispose();
  state.workspaces = state.workspaces.filter((w) => w !== ws);
  if (client && !state.workspaces.some((w) => w.client && w.client.id === client.id)) {
    state.clientList?.disconnect(client);
  }
  if (state.workspaces.length) {
    if (wasCurrent) selectWorkspace(state.workspaces[state.workspaces.length - 1]);
  } else {
    state.current = null;
    await newWorkspace(tr("Local"), state.defaultFolder, true);
  }
  return true;
}

/** The client list's hook when a client is opened (connection null for a
 *  client without a server). */
export async function attachClient(client, connection) {
  let ws = state.workspaces.find((w) => w.client && w.client.id === client.id);
  if (!ws) {
    const cur = state.current;
    const tabs = cur ? cur.layout.tabs : [];
    const pristine =
      cur && !cur.client && state.workspaces.length === 1 && tabs.length <= 1 && tabs.every(isTerminalTab);
    ws = pristine
      ? cur
      : await newWorkspace(client.name, client.local_path || cur?.localRoot || state.defaultFolder, false);
    await ws.attach(client, connection);
    if (client.local_path && !ws.layout.tabs.some((t) => isTerminalTab(t) && t.cwd === client.local_path)) {
      addLocalTerminal(ws, ws.layout.active, client.local_path);
    }
  }
  ws.panel = connection ? "distant" : "local";
  ws.remoteView = connection ? "tree" : "list";
  selectWorkspace(ws);
  return ws;
}

// ---------------------------------------------------------------- sidebar

export function showPanel(panel, focus = true) {
  const ws = state.current;
  const previous = ws ? ws.panel : null;
  if (ws) ws.panel = panel;
  for (const b of document.querySelectorAll(".side-icons [data-panel]")) {
    b.classList.toggle("active", b.dataset.panel === panel);
  }
  for (const name of ["local", "distant", "search"]) $(`panel-${name}`)?.classList.toggle("hidden", name !== panel);
  if (focus && panel === "search" && previous !== "search") {
    const tab = activeTab();
    const query = isEditorTab(tab) && typeof tab.selection === "function" ? tab.selection() : "";
    state.searchPanel?.focus(previous === "distant", query);
  }
}

export function refreshRemoteView() {
  const ws = state.current;
  const tree = !!(ws && ws.conn && ws.remoteView === "tree");
  $("remote-list-view")?.classList.toggle("hidden", tree);
  $("remote-tree-view")?.classList.toggle("hidden", !tree);
  if (tree) {
    $("remote-name").textContent = ws.client.name;
    $("remote-ssh").classList.toggle("hidden", ws.client.protocol !== "sftp");
    ws.remoteTree.showRootLabel();
  } else {
    state.clientList?.renderList();
  }
}

// ---------------------------------------------------------------- status bar

/** The status line of a tab. It is shown again on each key typed in an
 *  editor: only what differs from the line as it stands is written, since
 *  each write makes the page lay out and paint that part again. */
export function showTabStatus(tab) {
  const s = tab ? tab.status() : null;
  const where = $("st-where");
  if (!where) return;
  const dotClass = s && s.where ? (s.where.remote ? "dot remote" : "dot local") : null;
  const dot = where.firstElementChild;
  const shown = dotClass ? dot?.className === dotClass && where.textContent === s.where.text : !where.firstChild;
  if (!shown) {
    where.replaceChildren();
    if (dotClass) {
      const d = h("span", dotClass);
      d.setAttribute("aria-hidden", "true");
      where.append(d, document.createTextNode(s.where.text));
    }
  }
  setText("st-lang", s ? s.lang || "" : "");
  setText("st-enc", s ? s.enc || "" : "");
  showPlace(tab, s ? s.pos || "" : "");
}

/** Keys typed in a row (each less than PLACE_PAUSE_MS after the last) leave
 *  the cursor's place in the status line as it stands until they pause for
 *  PLACE_PAUSE_MS, and it is written then, once. The window paints in
 *  software, and a frame that changes both the typed line and the status
 *  line repaints the whole box around the two (most of the editor): on a
 *  busy machine such frames held each key of a quick typist long enough for
 *  the next to wait behind it. The first key of a row, a click, another
 *  tab: at once. */
const PLACE_PAUSE_MS = 250;
const place = { tab: null, text: "", timer: null, keyAt: -Infinity, keyBefore: -Infinity, watching: false };

function showPlace(tab, text) {
  if (!place.watching) {
    place.watching = true;
    window.addEventListener(
      "keydown",
      () => {
        place.keyBefore = place.keyAt;
        place.keyAt = performance.now();
      },
      true,
    );
  }
  const now = performance.now();
  const inRow = now - place.keyAt < PLACE_PAUSE_MS && place.keyAt - place.keyBefore < PLACE_PAUSE_MS;
  if (tab && tab === place.tab && inRow) {
    place.text = text;
    if (place.timer === null) place.timer = setTimeout(placeLater, place.keyAt + PLACE_PAUSE_MS - now);
    return;
  }
  clearTimeout(place.timer);
  place.timer = null;
  place.tab = tab;
  place.text = text;
  setText("st-pos", text);
}

function placeLater() {
  const wait = place.keyAt + PLACE_PAUSE_MS - performance.now();
  if (wait > 0) {
    place.timer = setTimeout(placeLater, wait);
    return;
  }
  place.timer = null;
  setText("st-pos", place.text);
}

function setText(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

// ---------------------------------------------------------------- hooks for features

/** The root folder for a page preview of a path of a back end. */
export function racineDe(backend, path) {
  if (backend.remote) {
    const ws = state.workspaces.find((w) => w.conn && w.conn.backend.id === backend.id);
    if (!ws) return "";
    return ws.conn.root || ws.remoteTree.root || "";
  }
  const ws = state.workspaces.find((w) => w.localRoot && path.startsWith(`${w.localRoot.replace(/\/+$/, "")}/`));
  return ws ? ws.localRoot : "";
}

/** The search panel's local scope. */
export function localScope() {
  return { backend: localBackend, protocol: "local", conn: null, root: state.current?.localRoot ?? "", label: tr("Local") };
}

/** The search panel's remote scope, or null. */
export function remoteScope() {
  const ws = state.current;
  if (!ws || !ws.client || !ws.conn) return null;
  return {
    backend: ws.conn.backend,
    protocol: ws.client.protocol,
    conn: ws.conn.conn,
    root: ws.conn.root,
    label: ws.client.name,
  };
}

/** The outline's project search: shows the search panel without moving the
 *  focus and searches the pattern there. */
export function searchProject(pattern, regex, remote) {
  showPanel("search", false);
  state.searchPanel?.searchFor(pattern, regex, remote);
}

export function resizeCurrentTabs() {
  state.current?.layout.resizeAll();
}

export function toggleSidebar() {
  const hide = !$("sidebar").classList.contains("hidden");
  $("sidebar").classList.toggle("hidden", hide);
  $("side-resizer").classList.toggle("hidden", hide);
  resizeCurrentTabs();
}
