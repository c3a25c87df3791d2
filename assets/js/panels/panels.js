// Command panels: the panel list (loaded at start-up and whenever the panel
// folder changes), the sidebar's panel buttons, opening a panel in a tab, the
// "Panneaux" dialog that lists the panels and creates one from the model, and
// what the folder watching needs of the panels.
import { api, baseName, errorText, h, showStatus, tr, trText } from "../core/core.js";
import { openDialog } from "../shell/dialogs.js";
import { allTabs, state } from "../shell/workspaces.js";
import { modelePanneau, validerPanneau } from "./format.js";
import { PanelTab } from "./panel-tab.js";

/** The panel folder (no trailing "/") and the entries {chemin, panneau,
 *  fautes} of the last list loaded. */
export const panels = { folder: "", list: [] };

/** Filled by the opening code: shows a local file in an editor tab of a
 *  workspace. */
export const panelHooks = {
  openFile: async (_ws, _path) => null,
};

const panelTabs = () => allTabs().filter((t) => t instanceof PanelTab);

let loadSeq = 0;

/** Loads the panel list, fills the sidebar and rebuilds the open panels
 *  whose file is valid. A failure leaves everything as it was. */
export async function chargerPanneaux() {
  const seq = ++loadSeq;
  let files;
  try {
    // The list does not wait for the folder: both requests go out together.
    const [folder, list] = await Promise.all([panels.folder ? null : api.panneauxDossier(), api.panneauxListe()]);
    if (folder !== null) panels.folder = String(folder).replace(/\/+$/, "");
    files = list;
  } catch (e) {
    showStatus(tr("Panneaux illisibles : {}", errorText(e)), true);
    return;
  }
  // A later load has the newer list.
  if (seq !== loadSeq) return;
  panels.list = files.map((f) => ({ chemin: f.chemin, ...validerPanneau(f.texte) }));
  fillSidebar();
  for (const tab of panelTabs()) {
    const entry = panels.list.find((e) => e.chemin === tab.chemin);
    if (entry && entry.panneau) tab.remplacer(entry.panneau);
  }
}

function fillSidebar() {
  const host = document.getElementById("side-panneaux");
  if (!host) return;
  host.replaceChildren(
    ...panels.list.map((entry) => {
      const b = h("button", entry.panneau ? "ib pan-side" : "ib pan-side faute", entry.panneau ? entry.panneau.icone : "!");
      b.type = "button";
      const label = entry.panneau ? entry.panneau.nom : tr("Panneau illisible : {}", baseName(entry.chemin));
      b.title = label;
      b.setAttribute("aria-label", label);
      b.addEventListener("click", () => ouvrirPanneau(entry));
      return b;
    }),
  );
}

/** Opens a panel of the list in the current workspace: its tab there, or a
 *  new one; a panel with faults says them and opens its file. */
export async function ouvrirPanneau(entry) {
  const ws = state.current;
  if (!ws) return null;
  if (!entry.panneau) {
    showStatus(tr("Panneau {} : {}", baseName(entry.chemin), entry.fautes.map((f) => trText(f)).join(" ")), true);
    return panelHooks.openFile(ws, entry.chemin);
  }
  const open = ws.layout.tabs.find((t) => t instanceof PanelTab && t.chemin === entry.chemin);
  if (open) {
    ws.layout.reveal(open);
    return open;
  }
  const tab = new PanelTab(entry.chemin, entry.panneau, () => panelHooks.openFile(ws, entry.chemin));
  ws.layout.add(tab);
  return tab;
}

async function nouveauPanneau() {
  try {
    const chemin = await api.panneauCreer(tr("mon-panneau"), modelePanneau(tr));
    await chargerPanneaux();
    await panelHooks.openFile(state.current, chemin);
    showStatus(tr("Modèle créé : adaptez-le, enregistrez, et son bouton apparaît dans la barre latérale."));
  } catch (e) {
    showStatus(tr("Création impossible : {}", errorText(e)), true);
  }
}

function button(label, className) {
  const b = h("button", className, label);
  b.type = "button";
  return b;
}

/** The "Panneaux" dialog, built from the list as last loaded. */
export function dialoguePanneaux() {
  openDialog((dialog, close) => {
    dialog.classList.add("dialog-wide", "pan-dialogue");
    const intro = h(
      "p",
      "dim small",
      tr("Un panneau montre l'état de quelque chose (commande, document, journal) et lance vos ordres d'un clic. ") +
        tr(
          "Chacun est un fichier JSON dans le dossier des réglages d'Tarnel ; aucun n'existe de base. Tarnel ne prend jamais un panneau dans un projet ou sur un serveur : il lance des commandes.",
        ),
    );
    const list = h("div", "pan-liste");
    if (panels.list.length === 0) list.append(h("p", "dim", tr("Aucun panneau pour l'instant.")));
    for (const entry of panels.list) {
      const row = h("div", "pan-entree");
      const text = h("div", "pan-entree-texte");
      const p = entry.panneau;
      text.append(h("div", "pan-entree-nom", p ? `${p.icone}  ${p.nom}` : `!  ${baseName(entry.chemin)}`));
      if (p) text.append(h("div", "dim small mono", entry.chemin));
      else for (const f of entry.fautes) text.append(h("div", "pan-faute small", trText(f)));
      const edit = button(tr("Modifier"));
      edit.addEventListener("click", () => {
        close();
        panelHooks.openFile(state.current, entry.chemin);
      });
      row.append(text, edit);
      list.append(row);
    }
    const actions = h("div", "dialog-actions");
    const create = button(tr("+ Nouveau panneau"), "left");
    create.addEventListener("click", () => {
      close();
      nouveauPanneau();
    });
    const done = button(tr("Fermer"), "primary");
    done.addEventListener("click", close);
    actions.append(create, done);
    dialog.append(h("p", "dialog-title", tr("Panneaux")), intro, list, actions);
    done.focus();
  });
}

/** The folders the panels ask to watch: each panel tab's, then the panel
 *  folder. */
export function panelWatchDirs() {
  const dirs = panelTabs().flatMap((t) => t.surveilles);
  if (panels.folder) dirs.push(panels.folder);
  return dirs;
}

/** Changed folders (a set): the panel tabs that watch one refresh, and a
 *  change in the panel folder loads the list again. */
export function panelFoldersChanged(folders) {
  for (const tab of panelTabs()) {
    if (tab.surveilles.some((d) => folders.has(d))) tab.disqueChange();
  }
  if (panels.folder && folders.has(panels.folder)) chargerPanneaux();
}
