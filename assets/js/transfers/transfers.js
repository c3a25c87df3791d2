// Copies between back ends, the transfer cards, drags out of the window and
// the transfer tab.
import { baseName, emit, errorText, formatSize, h, invoke, joinPath, listen, localBackend, showStatus, tildeHome, tr } from "../core/core.js";
import { confirmDialog } from "../shell/dialogs.js";
import { TabBase } from "../shell/layout.js";
import { FileTree } from "../tree/filetree.js";
import { transferHooks } from "../tree/tree-dnd.js";

export const transfersAvailable = true;

transferHooks.copy = (...a) => startCopy(...a);
transferHooks.dragOut = (...a) => startDragOut(...a);

// ---------------------------------------------------------------- texts

export { formatSize };

/** Where a folder is, for messages: the client's name and the path, or a
 *  local path with the home folder written "~". */
export function placeText(backend, path) {
  return backend.remote ? `${backend.label} · ${path}` : tildeHome(path);
}

/** The protocol and connection id of a back end. */
export function backendArgs(backend) {
  const cut = backend.id.indexOf(":");
  if (cut < 0) return { protocol: backend.id, conn: 0 };
  return { protocol: backend.id.slice(0, cut), conn: Number(backend.id.slice(cut + 1)) || 0 };
}

/** The clash question's list: three names, then how many more. */
export function clashNames(names) {
  // Each name in the language's quotation marks, written as it is.
  const shown = names.slice(0, 3).map((n) => tr("« {} »").replace("{}", () => n)).join(", ");
  return names.length > 3 ? shown + tr(" et {} autre(s)", names.length - 3) : shown;
}

// ---------------------------------------------------------------- copies

/** Copies items of one back end into a folder of another (or of the same
 *  one), asking first when names exist there. Failures go to the status line. */
export async function startCopy(source, items, target, folder) {
  if (!items || !items.length) return;
  let names;
  try {
    names = new Set((await target.list(folder)).map((e) => e.name));
  } catch {
    names = new Set();
  }
  const clashes = items.map((i) => baseName(i.path)).filter((n) => names.has(n));
  if (clashes.length) {
    const ok = await confirmDialog(
      tr("{} existe déjà dans {}. Remplacer ? Le contenu des dossiers est fusionné.", clashNames(clashes), placeText(target, folder)),
      tr("Remplacer"),
      true,
    );
    if (!ok) return;
  }
  try {
    if (!source.remote && !target.remote) {
      await invoke("copy_local", { sources: items, target: folder });
      showStatus(tr("Copié dans {}", placeText(target, folder)));
      for (const i of items) {
        emit("qvl-changed", { backend: "local", path: `${folder}/${baseName(i.path)}` }).catch(() => {});
      }
    } else if (!source.remote) {
      await startTransfer(target, true, items, folder);
    } else if (!target.remote) {
      await startTransfer(source, false, items, folder);
    } else {
      showStatus(tr("Copie depuis {}…", source.label));
      const paths = await invoke("transfer_fetch", { ...backendArgs(source), sources: items, label: source.label });
      const fetched = paths.map((path, k) => ({ path, is_dir: !!items[k]?.is_dir }));
      await startTransfer(target, true, fetched, folder);
    }
  } catch (e) {
    showStatus(tr("Transfert impossible : {}", errorText(e)), true);
  }
}

/** Starts a transfer with a server; its card comes with its first event. */
export async function startTransfer(backend, upload, items, folder) {
  await invoke("transfer_start", { ...backendArgs(backend), upload, sources: items, target: folder, label: backend.label });
  panel().classList.remove("hidden");
}

// ---------------------------------------------------------------- cards

const cards = new Map();
let panelEl = null;

function panel() {
  if (!panelEl) {
    panelEl = h("div", "hidden");
    panelEl.id = "transfers";
    panelEl.setAttribute("aria-live", "polite");
    document.body.append(panelEl);
  }
  return panelEl;
}

const ENDED = new Set(["fini", "annule", "erreur"]);

function infoText(t, age) {
  switch (t.state) {
    case "preparation":
      return tr("Préparation de la liste…");
    case "en_cours": {
      let text = tr("{}/{} fichier(s) · {} sur {}", t.files_done, t.files_total, formatSize(t.done), formatSize(t.total));
      if (age > 1 && t.done) text += ` · ${formatSize(t.done / age)}/s`;
      if (t.current) text += ` · ${t.current}`;
      return text;
    }
    case "fini":
      return t.upload
        ? tr("Terminé · {} fichier(s), {} vers {}", t.files_total, formatSize(t.total), t.label)
        : tr("Terminé · {} fichier(s), {} sur le Mac", t.files_total, formatSize(t.total));
    case "annule":
      return tr("Annulé");
    case "erreur":
      return tr("Erreur : {}", t.error ?? "");
    default:
      return "";
  }
}

/** Makes or updates the card of a transfer from its record. */
export function showTransferCard(t) {
  let card = cards.get(t.id);
  // A progress record that comes after the end is stale: the card stays ended.
  if (card && card.ended && !ENDED.has(t.state)) return;
  if (!card) {
    const el = h("div", "tr-card");
    el.dataset.id = String(t.id);
    const head = h("div", "tr-head");
    const dir = h("span", "tr-dir");
    const name = h("span", "tr-name");
    const x = h("button", "tr-x", "×");
    x.type = "button";
    x.title = tr("Annuler");
    head.append(dir, name, x);
    const bar = h("div", "tr-bar");
    bar.append(h("span"));
    el.append(head, bar, h("div", "tr-info"));
    card = { el, made: Date.now(), timer: 0, ended: false };
    cards.set(t.id, card);
    x.addEventListener("click", () => {
      x.disabled = true;
      if (el.classList.contains("ended")) removeTransferCard(t.id);
      else invoke("transfer_cancel", { id: t.id }).catch(() => {});
    });
    panel().prepend(el);
    panel().classList.remove("hidden");
  }
  const { el } = card;
  el.dataset.state = t.state;
  el.querySelector(".tr-dir").textContent = t.upload ? "↑" : "↓";
  const name = el.querySelector(".tr-name");
  name.textContent = t.name;
  name.title = t.upload ? tr("Vers {} · {}", t.label, t.target) : tr("Depuis {} · {}", t.label, t.target);
  const pct = t.total ? Math.min(100, (t.done / t.total) * 100) : t.state === "fini" ? 100 : 0;
  el.querySelector(".tr-bar > span").style.width = `${pct}%`;
  el.querySelector(".tr-info").textContent = infoText(t, (Date.now() - card.made) / 1000);
  const ended = ENDED.has(t.state);
  card.ended = ended;
  el.classList.toggle("error", t.state === "erreur");
  el.classList.toggle("ended", ended);
  const x = el.querySelector(".tr-x");
  x.title = ended ? tr("Fermer") : tr("Annuler");
  x.disabled = false;
  if (ended && t.state !== "erreur" && !card.timer) {
    card.timer = setTimeout(() => removeTransferCard(t.id), 6000);
  }
  if (t.state === "fini") showStatus(t.upload ? tr("Envoyé : {}", t.name) : tr("Téléchargé : {}", t.name));
  if (t.state === "erreur") showStatus(tr("Transfert de « {} » interrompu : {}", t.name, t.error ?? ""), true);
}

/** Removes a card; the panel hides with its last card. */
export function removeTransferCard(id) {
  const card = cards.get(id);
  if (!card) return;
  clearTimeout(card.timer);
  card.el.remove();
  cards.delete(id);
  if (!cards.size) panel().classList.add("hidden");
}

// ---------------------------------------------------------------- drag out

let buttonHeld = false;
let dragIcon = null;

/** Hands items to the system's drag and drop, fetching remote ones first. */
export async function startDragOut(backend, items) {
  if (!items || !items.length) return;
  if (!dragIcon) {
    dragIcon = invoke("drag_icon", {});
    dragIcon.catch(() => {});
  }
  let paths = items.map((i) => i.path);
  try {
    if (backend.remote) {
      showStatus(items.length === 1
        ? tr("Préparation de « {} » pour le glisser…", baseName(items[0].path))
        : tr("Préparation de {} éléments pour le glisser…", items.length));
      try {
        paths = await invoke("transfer_fetch", { ...backendArgs(backend), sources: items, label: backend.label });
      } catch (e) {
        showStatus(tr("Glisser impossible : {}", errorText(e)), true);
        return;
      }
      if (!buttonHeld) {
        showStatus(tr("Bouton relâché avant la fin de la copie : glisse à nouveau, ou utilise « Télécharger »."));
        return;
      }
      showStatus("");
    }
    await invoke("shell:drag_out", { paths, icon: await dragIcon });
  } catch (e) {
    showStatus(tr("Glisser impossible : {}", errorText(e)), true);
  }
}

// ---------------------------------------------------------------- start-up

/** The panel, the button state and the progress events (once, at start-up). */
export function startTransfers() {
  panel();
  window.addEventListener("mousedown", () => { buttonHeld = true; }, true);
  window.addEventListener("mouseup", () => { buttonHeld = false; }, true);
  listen("transfert", (e) => showTransferCard(e.payload)).catch(() => {});
}

// ---------------------------------------------------------------- the tab

/** The local disk and a client's server side by side; `hooks` are the
 *  workspace's tree handlers. */
export class TransferTab extends TabBase {
  constructor(localStart, backend, remoteStart, ctx, hooks) {
    super(true);
    this.kind = "transfer";
    this.backend = backend;
    this.setTitle(`⇄ ${backend.label}`, tr("Transferts entre le Mac et {}", backend.label));
    const wrap = h("div", "xfer");
    const column = (title) => {
      const col = h("div", "xfer-col");
      const head = h("div", "xfer-head");
      const ptitle = h("div", "panel-title");
      const path = h("span", "root xfer-path");
      ptitle.append(h("span", "label", title), path);
      const actions = h("div", "xfer-actions");
      head.append(ptitle, actions);
      const treeEl = h("div", "tree xfer-tree");
      treeEl.tabIndex = 0;
      treeEl.setAttribute("role", "tree");
      treeEl.setAttribute("aria-label", title);
      col.append(head, treeEl);
      wrap.append(col);
      return { path, actions, treeEl };
    };
    const left = column(tr("Ce Mac"));
    const right = column(backend.label);
    this.content.classList.add("xfer-tab");
    this.content.append(wrap);

    const events = (target) => ({ ...hooks, transferTarget: target });
    this.left = new FileTree(left.treeEl, ctx, left.path, events(() => ({
      backend: this.right.backend,
      dir: this.right.root,
      label: tr("Envoyer vers {} → {}", this.right.backend.label, this.right.root),
    })), localBackend);
    this.right = new FileTree(right.treeEl, ctx, right.path, events(() => ({
      backend: localBackend,
      dir: this.left.root,
      label: tr("Télécharger dans ← {}", tildeHome(this.left.root)),
    })), backend);
    this.right.clientInLabel = false;

    const button = (host, text, title, action) => {
      const b = h("button", "xfer-btn", text);
      b.type = "button";
      b.title = title;
      b.addEventListener("click", action);
      host.append(b);
      return b;
    };
    button(left.actions, tr("Envoyer →"), tr("Envoyer la sélection dans le dossier affiché à droite"), () =>
      startCopy(localBackend, this.left.selectedItems(), this.right.backend, this.right.root));
    button(left.actions, "↻", tr("Actualiser"), () => this.left.setRoot(this.left.root));
    button(right.actions, tr("← Télécharger"), tr("Télécharger la sélection dans le dossier affiché à gauche"), () =>
      startCopy(this.right.backend, this.right.selectedItems(), localBackend, this.left.root));
    button(right.actions, "↻", tr("Actualiser"), () => this.right.setRoot(this.right.root));

    this.left.setRoot(localStart);
    this.right.setRoot(remoteStart);
  }

  takeFocus() {
    this.left.el.focus();
  }

  dispose() {
    this.left.dispose();
    this.right.dispose();
  }
}
