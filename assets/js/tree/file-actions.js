// File kinds and badges, sizes as text, and the actions on one file that the
// tree offers (open with the system, information, archive extraction).

import {
  tr, showStatus, baseName, parentPath, errorText, h, api, copyPaths, pageLocale, invoke, emit, extensionOf, tildeHome,
} from "../core/core.js";
import { openDialog } from "../shell/dialogs.js";

const KINDS = new Map();
for (const x of ["png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "avif", "svg"]) KINDS.set(x, "image");
for (const x of ["doc", "docx", "rtf", "odt", "pages", "xls", "xlsx", "numbers", "ods", "ppt", "pptx", "key", "odp", "epub"]) KINDS.set(x, "apercu");
for (const x of ["zip", "tar", "gz", "tgz", "bz2", "tbz2", "tbz", "xz", "txz"]) KINDS.set(x, "archive");
KINDS.set("pdf", "pdf");

/** "pdf", "image", "apercu", "archive" or "text" by the file's extension. */
export function fileKind(path) {
  return KINDS.get(extensionOf(path)) || "text";
}

const BADGES = new Map(Object.entries({
  php: "PHP", phtml: "PHP", js: "JS", mjs: "JS", cjs: "JS", jsx: "JSX", ts: "TS", tsx: "TSX",
  html: "&lt;&gt;", htm: "&lt;&gt;", tpl: "&lt;&gt;", twig: "&lt;&gt;",
  css: "CSS", scss: "CSS", sass: "CSS", less: "CSS", json: "{ }", md: "MD", markdown: "MD", py: "PY",
  sql: "SQL", sqlite: "DB", db: "DB", yml: "YML", yaml: "YML", xml: "XML", sh: "$_", zsh: "$_", bash: "$_",
  dart: "DA", swift: "SW", ini: "CFG", conf: "CFG", cfg: "CFG", toml: "CFG", plist: "CFG", txt: "TXT",
  log: "LOG", csv: "CSV", svg: "SVG", lock: "LCK",
}));
const OTHER_BADGES = new Map(Object.entries({
  xls: "XLS", xlsx: "XLS", pdf: "PDF", png: "IMG", jpg: "IMG", jpeg: "IMG", gif: "IMG", webp: "IMG",
  ico: "IMG", bmp: "IMG", zip: "ZIP", gz: "ZIP", tar: "ZIP", rar: "ZIP", "7z": "ZIP",
  ttf: "Aa", otf: "Aa", woff: "Aa", woff2: "Aa",
}));
const CFG_NAMES = new Set([".htaccess", ".gitignore", ".editorconfig", "dockerfile", "makefile"]);
const DOC_ICON = '<svg viewBox="0 0 16 16" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.2"><path d="M4 1.5h5.5L13 5v9.5H4z"/><path d="M9.5 1.5V5H13"/></svg>';

/** The markup of a file's icon by its name. */
export function fileBadge(name) {
  const lower = name.toLowerCase();
  let text = null;
  if (CFG_NAMES.has(lower)) text = "CFG";
  else if (lower.startsWith(".env")) text = "ENV";
  else {
    const dot = lower.lastIndexOf(".");
    const ext = dot < 0 ? "" : lower.slice(dot + 1);
    text = BADGES.get(ext) || OTHER_BADGES.get(ext) || null;
    if (text) return `<span class="fbadge fb-${ext.replace(/[^a-z0-9]/g, "")}">${text}</span>`;
  }
  return text ? `<span class="fbadge fb-cfg">${text}</span>` : `<span class="fbadge fb-doc">${DOC_ICON}</span>`;
}

/** Bytes as "{} o", "Ko", "Mo" or "Go" with a decimal comma below 10. */
export function formatSize(n) {
  if (n < 1024) return tr("{} o", n);
  const units = ["Ko", "Mo", "Go"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  const num = v < 10 ? v.toFixed(1) : v.toFixed(0);
  return `${num.replace(".", ",")} ${tr(units[u])}`;
}

// --------------------------------------------------------------- file actions

/** Opens a file with the system's default application (or a given one). */
export async function openExternally(backend, entry, appPath, appName) {
  try {
    await backend.openExternal(entry.path, appPath);
  } catch (e) {
    showStatus(tr("Ouverture impossible : {}", errorText(e)), true);
    return;
  }
  if (backend.remote) {
    showStatus(appName
      ? tr("Copie de « {} » ouverte dans {} : ce que tu y modifies ne repart pas sur le serveur.", entry.name, appName)
      : tr("Copie de « {} » ouverte : ce que tu y modifies ne repart pas sur le serveur.", entry.name));
  } else {
    showStatus(appName ? tr("« {} » ouvert dans {}", entry.name, appName) : tr("« {} » ouvert", entry.name));
  }
}

/** Fills the "Ouvrir avec" submenu. */
export async function openWithMenu(backend, entry, menu, close) {
  const item = (label, action, cls) => {
    const b = h("button", cls || "", label);
    b.type = "button";
    b.setAttribute("role", "menuitem");
    if (action) b.addEventListener("click", () => { close(); action(); });
    else b.disabled = true;
    return b;
  };
  menu.replaceChildren(item(tr("Recherche des applications…")));
  let apps = [];
  try { apps = await api.appsFor(entry.path, backend.remote); } catch { apps = []; }
  menu.replaceChildren();
  for (const a of apps) menu.append(item(a.name, () => openExternally(backend, entry, a.path, a.name)));
  if (!apps.length) menu.append(item(tr("Aucune application proposée")));
  menu.append(h("div", "sep"), item(tr("Autre…"), async () => {
    const app = await invoke("shell:dialog_open", { directory: false, multiple: false }).catch(() => null);
    if (app) openExternally(backend, entry, app, baseName(app));
  }));
}

/** Extracts an archive next to itself, or into a local folder; resolves
 *  when the extraction has ended, whatever its outcome. */
export async function extractArchive(backend, path, into) {
  const name = baseName(path);
  showStatus(backend.remote && !into ? tr("Décompression de « {} » sur {}…", name, backend.label) : tr("Décompression de « {} »…", name));
  try {
    const dest = await backend.archiveExtract(path, into || null);
    showStatus(tr("« {} » décompressé dans « {} »", name, tildeHome(dest)));
    emit("qvl-changed", { backend: into ? "local" : backend.id, path: dest }).catch(() => {});
  } catch (e) {
    showStatus(tr("Décompression impossible : {}", errorText(e)), true);
  }
}

/** The information dialog of an entry. */
export async function showFileInfo(backend, entry) {
  let info;
  try {
    info = await backend.info(entry.path);
  } catch (e) {
    showStatus(tr("Informations indisponibles : {}", errorText(e)), true);
    return;
  }
  const date = (ms) => (ms == null ? null : new Date(ms).toLocaleString(pageLocale));
  const where = backend.remote ? `${backend.label} (${backend.kind}) · ${parentPath(entry.path)}` : parentPath(entry.path);
  const rows = [
    ["Type", tr(info.is_dir ? "Dossier" : "Fichier")],
    ["Emplacement", where],
    ["Taille", info.size == null || info.is_dir ? null : formatSize(info.size)],
    ["Contenu", info.items == null ? null : tr("{} éléments", info.items)],
    ["Modifié", date(info.modified)],
    ["Créé", date(info.created)],
    ["Droits", info.mode],
    ["Propriétaire", info.owner],
  ];
  openDialog((dialog, close) => {
    dialog.classList.add("dialog-wide");
    const head = h("div", "info-head");
    const ico = h("span", "ico");
    ico.innerHTML = entry.is_dir ? "" : fileBadge(entry.name);
    head.append(ico, h("span", "info-name", entry.name));
    const table = h("div", "info-rows");
    for (const [k, v] of rows) if (v != null && v !== "") table.append(h("span", "info-key", tr(k)), h("span", "info-val", String(v)));
    const actions = h("div", "dialog-actions");
    const copy = h("button", null, tr("Copier le chemin"));
    copy.type = "button";
    copy.addEventListener("click", () => copyPaths([entry.path]));
    const ok = h("button", "primary", tr("Fermer"));
    ok.type = "button";
    ok.addEventListener("click", close);
    actions.append(copy, ok);
    dialog.append(head, table, actions);
    ok.focus();
  });
}
