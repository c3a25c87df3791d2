// Saving every unsaved editor at once (the menu's "save all" and the status
// bar's unsaved indicator).
import { showStatus, tr } from "../core/core.js";
import { isEditorTab } from "./layout.js";
import { allTabs } from "./workspaces.js";

export function dirtyEditors() {
  return allTabs().filter((t) => isEditorTab(t) && t.dirty());
}

export async function saveAll() {
  const dirty = dirtyEditors();
  if (!dirty.length) return;
  let failed = 0;
  for (const t of dirty) {
    let ok = false;
    try {
      ok = await t.save();
    } catch {
      ok = false;
    }
    if (!ok) failed += 1;
  }
  if (!failed) {
    showStatus(dirty.length > 1 ? tr("{} fichiers enregistrés", dirty.length) : tr("{} fichier enregistré", dirty.length));
  } else {
    showStatus(tr("{} fichier(s) non enregistré(s) : voir les bandeaux", failed), true);
  }
}
