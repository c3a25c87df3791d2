// The page's layer over the core: command wrappers, back ends, "/" path
// operations, the status line and the translations. It keeps no state beyond
// the status line's timer; it neither retries nor translates errors.
import * as bridge from "./bridge.js";
import { LANGUAGES, chooseLanguage, makeTranslator } from "./i18n.js";
import { loadTable } from "./tables.js";

export { LANGUAGES };

// Page tests put a list under window.__tarnelCommandLog before the page loads
// to see the commands and listeners of the page in their order.
function logCall(entry) {
  const log = window.__tarnelCommandLog;
  if (Array.isArray(log)) log.push(entry);
}

/** A command of the core or a shell facility ("shell:…"); `onText` sees the
 *  pieces of the answer's long texts as they come (see bridge.js). */
export function invoke(name, args = {}, onText = undefined) {
  logCall([name, args]);
  return bridge.invoke(name, args, onText);
}

/** Listens to an event; resolves with the function that stops listening. */
export function listen(name, handler) {
  logCall([`listen:${name}`]);
  return bridge.listen(name, handler);
}

export const emit = bridge.emit;

// ---------------------------------------------------------------- storage

/** Local storage through a wrapper: a failing storage reads as empty and
 *  ignores writes. */
export const store = {
  get(key) {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      /* storage refused: the value is dropped */
    }
  },
};

// ---------------------------------------------------------------- translations

export const pageLanguage = chooseLanguage(
  store.get("langue"),
  navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language],
);
// Numbers and dates: the Swiss forms of French, German and Italian (the
// tables are written for Switzerland); English in its common form, "140,429"
// and "3.3", not the Swiss "140’429".
export const pageLocale = pageLanguage === "en" ? "en-US" : `${pageLanguage}-CH`;
// Only the page's language's table is fetched; every module that shows a
// text waits for it (this module's evaluation ends once it is in).
const translator = makeTranslator(pageLanguage, await loadTable(pageLanguage));
export const { tr, trText, translateDom } = translator;
if (typeof document !== "undefined") document.documentElement.lang = pageLanguage;

const numberForms = new Map();
/** A number in the page's language with `digits` decimals, its thousands
 *  grouped unless `grouped` is false. */
export function formatNumber(n, digits = 0, grouped = true) {
  const key = `${digits} ${grouped}`;
  let form = numberForms.get(key);
  if (!form) {
    form = new Intl.NumberFormat(pageLocale, {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
      useGrouping: grouped,
    });
    numberForms.set(key, form);
  }
  return form.format(n);
}

/** A count of bytes as "{} o" below 1024, else in Ko, Mo or Go. */
export function formatSize(n) {
  return scaledSize(n, ["Ko", "Mo", "Go"]);
}

/** A count of bytes as "{} o" below 1024, else in the largest of `units`
 *  (1024 each) that keeps the value from 1024 up, one decimal below 10. */
export function scaledSize(n, units) {
  if (n < 1024) return tr("{} o", Math.round(n));
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return `${formatNumber(v, v < 10 ? 1 : 0, false)} ${tr(units[u])}`;
}

export function storeLanguage(code) {
  store.set("langue", code);
}

// ---------------------------------------------------------------- start-up

let endStartUp;
/** Settles once the page's start-up has ended (its first workspace shown and
 *  its loads in), or has failed. */
export const startedUp = new Promise((resolve) => {
  endStartUp = resolve;
});

export function startUpEnded() {
  endStartUp();
}

// ---------------------------------------------------------------- paths

export function parentPath(path) {
  const cut = path.lastIndexOf("/");
  const head = cut < 0 ? "" : path.slice(0, cut);
  return head === "" ? "/" : head;
}

export function baseName(path) {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** Lower-cased text after the last "." of the last path component, or "". */
export function extensionOf(path) {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function joinPath(folder, name) {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

// ---------------------------------------------------------------- status line

let statusTimer = null;

export function showStatus(text, error = false) {
  const el = document.getElementById("st-msg");
  if (!el) return;
  const shown = trText(String(text ?? ""));
  el.textContent = shown;
  el.title = shown;
  el.classList.toggle("error", !!error);
  clearTimeout(statusTimer);
  statusTimer = setTimeout(
    () => {
      statusTimer = null;
      el.textContent = "";
    },
    error ? 10000 : 4000,
  );
}

// ---------------------------------------------------------------- back ends

const orNull = (v) => (v === undefined ? null : v);

// `onPart`, when given, sees the parts of a long listing as they come (the
// next entries, in order), before the whole list resolves.
const listParts = (onPart) => (onPart ? ({ part }) => { if (part) onPart(part); } : undefined);

export const localBackend = Object.freeze({
  id: "local",
  remote: false,
  label: "local",
  kind: "Local",
  list: (path, onPart) => invoke("list_dir", { path }, listParts(onPart)),
  // The entries of the named files of a folder that exist (the changed
  // ones of a big folder), as `list` gives them.
  entries: (path, names) => invoke("list_entries", { path, names }),
  read: (path, onText) => invoke("read_file", { path }, onText),
  readBytes: (path) => invoke("read_bytes", { path }),
  readPart: (path, fin) => invoke("read_part", { path, fin }),
  previewBytes: (root, path) => invoke("preview_bytes", { protocol: "local", conn: null, root, path }),
  write: (path, content, encoding, expectedMtime) =>
    invoke("write_file", { path, content, encoding, expectedMtime }),
  createFile: (path) => invoke("create_file", { path }),
  createDir: (path) => invoke("create_dir", { path }),
  rename: (from, to) => invoke("rename_path", { from, to }),
  remove: (path) => invoke("delete_path", { path }),
  info: (path) => invoke("file_info", { protocol: "local", conn: null, path }),
  openExternal: (path, appPath) =>
    invoke("open_external", { protocol: "local", conn: null, label: "local", path, appPath: orNull(appPath) }),
  quicklook: (path) => invoke("quicklook", { protocol: "local", conn: null, label: "local", path }),
  archiveList: (path) => invoke("archive_list", { protocol: "local", conn: null, label: "local", path }),
  archiveExtract: (path, into) =>
    invoke("archive_extract", { protocol: "local", conn: null, label: "local", path, into: orNull(into) }),
});

/** The back end of one open connection: `protocol` "sftp" or "ftp". */
export function remoteBackend(protocol, conn, label, kind) {
  const cmd = (name) => `${protocol}_${name}`;
  const at = { protocol, conn, label };
  return Object.freeze({
    id: `${protocol}:${conn}`,
    remote: true,
    label,
    kind,
    protocol,
    conn,
    list: (path, onPart) => invoke(cmd("list"), { conn, path }, listParts(onPart)),
    read: (path, onText) => invoke(cmd("read"), { conn, path }, onText),
    readBytes: (path) => invoke(cmd("read_bytes"), { conn, path }),
    readPart: (path, fin) => invoke(cmd("read_part"), { conn, path, fin }),
    previewBytes: (root, path) => invoke("preview_bytes", { protocol, conn, root, path }),
    write: (path, content, encoding, expectedMtime) =>
      invoke(cmd("write"), { conn, path, content, encoding, expectedMtime }),
    createFile: (path) => invoke(cmd("create_file"), { conn, path }),
    createDir: (path) => invoke(cmd("create_dir"), { conn, path }),
    rename: (from, to) => invoke(cmd("rename"), { conn, from, to }),
    remove: (path) => invoke(cmd("delete"), { conn, path }),
    info: (path) => invoke("file_info", { protocol, conn, path }),
    openExternal: (path, appPath) => invoke("open_external", { ...at, path, appPath: orNull(appPath) }),
    quicklook: (path) => invoke("quicklook", { ...at, path }),
    archiveList: (path) => invoke("archive_list", { ...at, path }),
    archiveExtract: (path, into) => invoke("archive_extract", { ...at, path, into: orNull(into) }),
  });
}

/** The display kind of a connection: "SFTP", or for FTP "FTP" when the
 *  connection is not encrypted ("aucun") and "FTPS" otherwise. */
export function connectionKind(protocol, tls) {
  if (protocol === "sftp") return "SFTP";
  return tls === "aucun" ? "FTP" : "FTPS";
}

// ---------------------------------------------------------------- api

export const api = {
  homeDir: () => invoke("home_dir", {}),
  listDir: (path) => invoke("list_dir", { path }),
  ptySpawn: (cols, rows, cwd, program, args) =>
    invoke("pty_spawn", { cols, rows, cwd, program: orNull(program), args: orNull(args) }),
  ptyWrite: (id, data) => invoke("pty_write", { id, data }),
  ptyResize: (id, cols, rows) => invoke("pty_resize", { id, cols, rows }),
  ptyBusy: (id) => invoke("pty_busy", { id }),
  ptyKill: (id) => invoke("pty_kill", { id }),
  sshTermOpen: (conn, cols, rows, dir) => invoke("ssh_term_open", { conn, cols, rows, dir }),
  sshTermWrite: (id, data) => invoke("ssh_term_write", { id, data }),
  sshTermResize: (id, cols, rows) => invoke("ssh_term_resize", { id, cols, rows }),
  sshTermClose: (id) => invoke("ssh_term_close", { id }),
  sshKeysList: () => invoke("ssh_keys_list", {}),
  sshKeyImport: (path, passphrase) => invoke("ssh_key_import", { path, passphrase }),
  sshKeyDelete: (id) => invoke("ssh_key_delete", { id }),
  sshKeyPublic: (id) => invoke("ssh_key_public", { id }),
  clientsList: () => invoke("clients_list", {}),
  watchDirs: (dirs) => invoke("watch_dirs", { dirs }),
  importSources: () => invoke("import_sources", {}),
  importFile: (path) => invoke("import_file", { path }),
  clientsExport: (path) => invoke("clients_export", { path }),
  connect: (protocol, clientId, password) => invoke(`${protocol}_connect`, { clientId, password }),
  setFtpTls: (clientId, mode) => invoke("client_set_ftp_tls", { clientId, mode }),
  clientSave: (client, password) => invoke("client_save", { client, password }),
  clientDelete: (clientId) => invoke("client_delete", { clientId }),
  clientHasPassword: (clientId) => invoke("client_has_password", { clientId }),
  disconnect: (protocol, conn) => invoke(`${protocol}_disconnect`, { conn }),
  printOpen: (title, html) => invoke("print_open", { title, html }),
  pageApercu: (id, backend, path, racine, html) => invoke("page_apercu", { id, backend, path, racine, html }),
  pageApercuFermer: (id) => invoke("page_apercu_fermer", { id }),
  mcpSession: (branchement, protocol, conn, root, label, host) =>
    invoke("mcp_session", { branchement, protocol, conn, root, label, host }),
  agentsList: () => invoke("agents_list", {}),
  openedTake: () => invoke("opened_take", {}),
  appsFor: (path, remote) => invoke("apps_for", { path, remote }),
  agentsSave: (agents) => invoke("agents_save", { agents }),
  agentsInstalled: (commands) => invoke("agents_installed", { commands }),
  panneauxListe: () => invoke("panneaux_liste", {}),
  panneauxDossier: () => invoke("panneaux_dossier", {}),
  panneauCreer: (nom, texte) => invoke("panneau_creer", { nom, texte }),
  panneauLancer: (dossier, commande, env, stdin, delaiS, id = null) =>
    invoke("panneau_lancer", { dossier, commande, env, stdin, delaiS, id }),
  panneauArreter: (id) => invoke("panneau_arreter", { id }),
  panneauLire: (dossier, fichier, lignes) => invoke("panneau_lire", { dossier, fichier, lignes }),
  panneauChemin: (dossier, fichier) => invoke("panneau_chemin", { dossier, fichier }),
};

// ---------------------------------------------------------------- small DOM helpers

/** An element with classes and optional text. */
export function h(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

/** The message of an error or rejection: core errors are plain texts. */
export function errorText(e) {
  if (e == null) return String(e);
  if (typeof e === "string") return e;
  return e.message !== undefined ? String(e.message) : String(e);
}

/** Writes paths to the clipboard, one per line (a refusal is ignored), and
 *  says how many were copied. */
export async function copyPaths(paths) {
  try {
    await navigator.clipboard.writeText(paths.join("\n"));
  } catch {
    /* clipboard refused */
  }
  showStatus(paths.length === 1 ? tr("Chemin copié") : tr("{} chemins copiés", paths.length));
}

/** A path with a leading home folder ("/Users/<name>" or "/home/<name>")
 *  written as "~". */
export function tildeHome(path) {
  return String(path).replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, "~");
}
