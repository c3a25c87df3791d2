// File kinds and badges, sizes and dates as text, and the actions on one file
// that the tree offers (open with the system, information, archive extraction).

import {
  tr, showStatus, baseName, parentPath, errorText, h, api, copyPaths, pageLocale, invoke, emit, extensionOf, tildeHome,
  formatNumber, formatSize, scaledSize,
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

// Badges of code files (label, colour) and of other documents, by extension.
const L = (name, fallback) => `var(--l-${name}, ${fallback})`;
const CODE_BADGES = new Map();
const DOC_BADGES = new Map();
const badgeRows = (table, rows) => {
  for (const [exts, label, colour] of rows) for (const x of exts.split(" ")) table.set(x, [label, colour]);
};
badgeRows(CODE_BADGES, [
  ["php phtml", "PHP", L("php", "#a9a6f5")], ["js mjs cjs", "JS", L("js", "#f2c46d")], ["jsx", "JSX", L("js", "#f2c46d")],
  ["ts", "TS", "#6aa7f8"], ["tsx", "TSX", "#6aa7f8"], ["html htm tpl twig", "&lt;&gt;", L("html", "#f7a072")],
  ["css scss sass less", "CSS", L("css", "#7fd6c2")], ["json", "{ }", "#e0c97a"], ["md markdown", "MD", L("md", "#dcdde2")],
  ["py", "PY", L("py", "#8fb8ff")], ["sql", "SQL", "#d59bf6"], ["sqlite db", "DB", "#d59bf6"], ["yml yaml", "YML", "#c7b08a"],
  ["xml", "XML", "#f7a072"], ["sh zsh bash", "$_", "#7ee08f"], ["dart", "DA", "#4fc3f7"], ["swift", "SW", "#ff8a65"],
  ["ini conf cfg toml plist", "CFG", "#9aa0a6"], ["txt", "TXT", "#a0a2ab"], ["log", "LOG", "#a0a2ab"], ["csv", "CSV", "#7ee08f"],
  ["svg", "SVG", "#e4bdfb"], ["lock", "LCK", "#6f7480"],
]);
badgeRows(DOC_BADGES, [
  ["xls xlsx", "XLS", "#4cd06a"], ["pdf", "PDF", "#ff7b72"], ["png jpg jpeg gif webp ico bmp", "IMG", "#e4bdfb"],
  ["zip gz tar rar 7z", "ZIP", "#c3a26b"], ["ttf otf woff woff2", "Aa", "#b8bcc6"],
]);
const CFG_NAMES = new Set([".htaccess", ".gitignore", ".editorconfig", "dockerfile", "makefile"]);
const DOC_ICON = '<svg class="fdoc" viewBox="0 0 16 16" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.2"><path d="M4 1.5h5.5L13 5v9.5H4z"/><path d="M9.5 1.5V5H13"/></svg>';

const badgeSpan = ([label, colour]) => `<span class="fbadge" style="--c:${colour}">${label}</span>`;

/** The markup of a file's badge by its name: a coloured label for known
 *  names and extensions, else a plain page icon. */
export function fileBadge(name) {
  const lower = String(name).toLowerCase();
  const dot = lower.lastIndexOf(".");
  const ext = dot < 0 ? "" : lower.slice(dot + 1);
  if (CFG_NAMES.has(lower)) return badgeSpan(["CFG", "#9aa0a6"]);
  if (lower.startsWith(".env")) return badgeSpan(["ENV", "#9aa0a6"]);
  const code = CODE_BADGES.get(ext);
  if (code) return badgeSpan(code);
  if (navigator.userAgent.includes("Mac") && ext) {
    return `<img class="sysicon" src="qlpreview://localhost/icone/${encodeURIComponent(ext)}" alt="">`;
  }
  const doc = DOC_BADGES.get(ext);
  return doc ? badgeSpan(doc) : DOC_ICON;
}

/** "{} octets" below 1024 bytes, else the size in Ko, Mo, Go or To followed
 *  by the exact count. */
export function sizeText(n) {
  if (n < 1024) return tr("{} octets", n);
  return `${scaledSize(n, ["Ko", "Mo", "Go", "To"])} (${tr("{} octets", formatNumber(n))})`;
}

/** An instant (milliseconds since 1970) as a long date and a short time. */
export function dateText(ms) {
  return new Date(ms).toLocaleString(pageLocale, { dateStyle: "long", timeStyle: "short" });
}

export { formatSize };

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

/** The "Ouvrir avec" sub-menu of an entry, placed beside the menu item it
 *  hangs from; it lists the applications the system offers, then "Autre…".
 *  `close` closes the context menu. Answers the sub-menu element. */
export function openWithMenu(backend, entry, item, close) {
  const menu = h("div", "menu openwith-menu");
  menu.setAttribute("role", "menu");
  menu.append(h("div", "menu-label", tr("Recherche des applications…")));
  const r = item.getBoundingClientRect();
  menu.style.position = "fixed";
  menu.style.left = `${r.right + 2}px`;
  menu.style.top = `${r.top - 6}px`;
  document.body.append(menu);
  const keepInside = () => {
    const m = menu.getBoundingClientRect();
    if (m.right > window.innerWidth - 8) menu.style.left = `${Math.max(8, r.left - m.width - 2)}px`;
    if (m.bottom > window.innerHeight - 8) menu.style.top = `${Math.max(8, window.innerHeight - m.height - 8)}px`;
  };
  const button = (label, action, hint, title) => {
    const b = h("button", null, label);
    b.type = "button";
    b.setAttribute("role", "menuitem");
    if (hint) b.append(h("span", "kbd", hint));
    if (title) b.title = title;
    b.addEventListener("click", () => { close(); action(); });
    return b;
  };
  keepInside();
  (async () => {
    let apps = [];
    try { apps = await api.appsFor(entry.path, backend.remote); } catch { apps = []; }
    if (!Array.isArray(apps)) apps = [];
    menu.replaceChildren();
    apps.forEach((a, i) => {
      const hint = [];
      if (a.default) hint.push(tr("par défaut"));
      if (apps.filter((o) => o.name === a.name).length > 1) hint.push(tildeHome(parentPath(a.path)));
      menu.append(button(a.name, () => openExternally(backend, entry, a.path, a.name), hint.join(" · "), a.path));
      if (i === 0 && a.default && apps.length > 1) menu.append(h("div", "menu-sep"));
    });
    if (!apps.length) menu.append(h("div", "menu-label", tr("Aucune application proposée")));
    menu.append(h("div", "menu-sep"), button(tr("Autre…"), async () => {
      // The desktop's own chooser of applications for the file's type.
      const app = await invoke("shell:app_chooser", { path: entry.path, remote: !!backend.remote }).catch(() => null);
      if (app && typeof app.path === "string") openExternally(backend, entry, app.path, app.name || baseName(app.path));
    }));
    keepInside();
  })();
  return menu;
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

/** The rows of the information dialog of an entry: [label, value] pairs,
 *  rows without a value left out. */
export function infoRows(backend, entry, info) {
  const dot = entry.name.lastIndexOf(".");
  const type = info.is_dir ? tr("Dossier") : dot >= 0 ? tr("Fichier .{}", entry.name.slice(dot + 1)) : tr("Fichier");
  const place = backend.remote
    ? `${backend.label} (${backend.kind}) · ${parentPath(entry.path)}`
    : tildeHome(parentPath(entry.path));
  const when = (ms) => (ms == null || ms === 0 ? null : dateText(ms));
  const rows = [
    ["Type", type],
    ["Emplacement", place],
    ["Taille", info.size == null ? null : sizeText(info.size)],
    ["Contenu", info.items == null ? null : info.items > 1 ? tr("{} éléments", info.items) : tr("{} élément", info.items)],
    ["Modifié", when(info.modified)],
    ["Créé", when(info.created)],
    ["Droits", info.mode],
    ["Propriétaire", info.owner],
  ];
  return rows.filter(([, v]) => v != null && v !== "").map(([k, v]) => [tr(k), String(v)]);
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
  openDialog((dialog, close) => {
    dialog.classList.add("dialog-wide", "info-dialog");
    const head = h("div", "info-head");
    const ico = h("span", "info-ico");
    if (entry.is_dir) ico.textContent = "📁";
    else ico.innerHTML = fileBadge(entry.name);
    head.append(ico, h("span", "info-name", entry.name));
    const grid = h("dl", "info-grid");
    for (const [k, v] of infoRows(backend, entry, info)) grid.append(h("dt", null, k), h("dd", null, v));
    const actions = h("div", "dialog-actions");
    const copy = h("button", "left", tr("Copier le chemin"));
    copy.type = "button";
    copy.addEventListener("click", () => copyPaths([entry.path]));
    const ok = h("button", "primary", tr("Fermer"));
    ok.type = "button";
    ok.addEventListener("click", close);
    actions.append(copy, ok);
    dialog.addEventListener("keydown", (e) => {
      if (e.key !== "Escape" && e.key !== "Enter") return;
      e.preventDefault();
      e.stopPropagation();
      close();
    });
    dialog.append(head, grid, actions);
    ok.focus();
  });
}
