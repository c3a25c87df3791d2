// Actions of the application menu's items, sent by the core as
// "menu-fichier" with the item's id.
import { baseName, errorText, localBackend, showStatus, tr } from "../core/core.js";
import { confirmDialog } from "./dialogs.js";
import { isEditorTab, isTerminalTab } from "./layout.js";
import { openDialogAndPaths, openPaths, readRecent, runAction, writeRecent } from "./open.js";
import { saveAll } from "./saving.js";
import { activeTab, closeWorkspace, newWorkspace, showPanel, state, toggleSidebar } from "./workspaces.js";

function activeEditor() {
  const t = activeTab();
  return isEditorTab(t) ? t : null;
}

function startCreate(kind) {
  const ws = state.current;
  if (!ws) return;
  if (ws.panel === "search") showPanel("local", false);
  const tree = ws.panel === "distant" && ws.conn ? ws.remoteTree : ws.localTree;
  tree.startCreate(kind);
}

async function openRecent(index) {
  const list = readRecent();
  const path = list[index];
  if (path === undefined) return;
  try {
    await localBackend.info(path);
  } catch {
    writeRecent(list.filter((p) => p !== path));
    showStatus(tr("Introuvable : {}", path), true);
    return;
  }
  await openPaths([path]);
}

async function reload() {
  const tab = activeEditor();
  if (!tab) return;
  if (tab.dirty()) {
    const yes = await confirmDialog(
      tr("Revenir à la version enregistrée de « {} » ? Les modifications seront perdues.", baseName(tab.path)),
      tr("Revenir"),
      true,
    );
    if (!yes) return;
  }
  try {
    await tab.reload();
  } catch (e) {
    showStatus(tr("Rechargement impossible : {}", errorText(e)), true);
  }
}

async function print() {
  const tab = activeTab();
  if (!tab || !tab.canPrint()) {
    showStatus(tr("Rien à imprimer dans cet onglet"));
    return;
  }
  try {
    await tab.print();
  } catch (e) {
    showStatus(tr("Impression impossible : {}", errorText(e)), true);
  }
}

function divide() {
  const ws = state.current;
  if (!ws) return;
  const layout = ws.layout;
  const tab = activeTab();
  const group = layout.active;
  if (tab && group.tabs.length > 1) {
    layout.split(group, "row", tab, group);
  } else {
    const fresh = layout.split(group, "row");
    runAction("local", fresh, ws);
  }
}

function cycle(step) {
  const group = state.current?.layout.active;
  if (!group) return;
  const n = group.tabs.length;
  if (n <= 1) return;
  const r = group.tabs.indexOf(group.active);
  const next = step > 0 ? (r + 1) % n : (r + n - 1) % n;
  group.activate(group.tabs[next]);
}

export async function onMenuItem(id) {
  if (typeof id !== "string") return;
  if (/^fichier-recent-\d+$/.test(id)) return openRecent(Number(id.slice("fichier-recent-".length)));
  const ws = state.current;
  switch (id) {
    case "fichier-nouveau":
      return startCreate("file");
    case "fichier-dossier":
      return startCreate("dir");
    case "fichier-espace":
      return newWorkspace(tr("Local"), ws?.localRoot || state.defaultFolder);
    case "fichier-ouvrir":
      return openDialogAndPaths();
    case "fichier-recent-effacer":
      return writeRecent([]);
    case "fichier-fermer": {
      const t = activeTab();
      return t?.host?.close(t);
    }
    case "fichier-fermer-espace":
      return ws && closeWorkspace(ws);
    case "fichier-enregistrer":
      return activeEditor()?.save();
    case "fichier-tout":
      return saveAll();
    case "fichier-recharger":
      return reload();
    case "fichier-imprimer":
      return print();
    case "vue-local":
      return showPanel("local");
    case "vue-distant":
      return showPanel("distant");
    case "vue-rechercher":
      if (ws?.panel === "search") {
        const t = activeEditor();
        state.searchPanel?.focus(false, t && typeof t.selection === "function" ? t.selection() : "");
        return undefined;
      }
      return showPanel("search");
    case "vue-barre":
      return toggleSidebar();
    case "vue-symboles": {
      const t = activeEditor();
      return t?.outline?.openMenu?.();
    }
    case "vue-plan":
      return activeEditor()?.toggleOutline?.();
    case "vue-apercu": {
      // Its shortcut, Ctrl+Shift+V, pastes in a terminal, as terminals do.
      const t = activeTab();
      if (isTerminalTab(t) && t.hasFocus()) return t.pasteClipboard();
      return activeEditor()?.togglePreview?.();
    }
    case "vue-diviser":
      return divide();
    case "vue-terminal":
      return runAction("local");
    case "vue-onglet-suivant":
      return cycle(1);
    case "vue-onglet-precedent":
      return cycle(-1);
    default:
      return undefined;
  }
}
