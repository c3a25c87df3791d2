// Command panels: the sidebar loads the panel folder and the panel list at
// start-up. Their buttons, tabs and dialog are not built yet.
import { api, showStatus, tr, errorText } from "../core/core.js";

export const panels = { folder: "", list: [] };

export async function loadPanels() {
  try {
    if (!panels.folder) panels.folder = String(await api.panneauxDossier()).replace(/\/+$/, "");
    panels.list = await api.panneauxListe();
  } catch (e) {
    showStatus(tr("Panneaux illisibles : {}", errorText(e)), true);
  }
}

/** Whether the panels dialog exists yet. */
export const panelsDialogAvailable = false;

/** The panels dialog (not built yet). */
export async function panelsDialog() {}
