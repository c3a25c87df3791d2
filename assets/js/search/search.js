// The search panel: where to search (the workspace's local folder or its
// connected client), the text and whether it is an expression, and the hits
// grouped by file. Enter searches; a click on a hit opens the file there.
import { baseName, errorText, h, invoke, showStatus, tr } from "../core/core.js";

/** Rows of hits added to the panel in one frame. */
const RENDER_SLICE = 50;

/** The core's hit limit: at this many hits the count shows a "+". */
const LIMIT = 1000;

const $ = (id) => document.getElementById(id);

/** "Recherche {}…" by protocol. */
function runningWords(protocol) {
  if (protocol === "local") return tr("en local");
  if (protocol === "sftp") return tr("sur le serveur");
  return tr("dans le miroir local du FTP (la première fois, copie complète)");
}

/** Where the shown hits were found, by protocol. */
function placeWord(protocol) {
  if (protocol === "local") return tr("local");
  if (protocol === "sftp") return tr("exécuté sur le serveur");
  return tr("miroir local du FTP");
}

/** The base name of a path, or the whole path when that is empty. */
function shortName(path) {
  return baseName(path) || path;
}

/** The path below the root (one trailing "/" of the root ignored), else the
 *  whole path. */
export function relativePath(path, root) {
  const base = root.endsWith("/") ? root.slice(0, -1) : root;
  return path.startsWith(`${base}/`) ? path.slice(base.length + 1) : path;
}

/** Hits grouped by path: the groups in the order of each path's first hit. */
export function groupHits(hits) {
  const groups = new Map();
  for (const hit of hits) {
    if (!groups.has(hit.path)) groups.set(hit.path, []);
    groups.get(hit.path).push(hit);
  }
  return groups;
}

/** "12 fichiers · 1000+ occurrences · local", or "Aucun résultat · local". */
export function infoLine(files, hits, place) {
  if (hits === 0) return tr("Aucun résultat · {}", place);
  const f = files > 1 ? tr("{} fichiers", files) : tr("{} fichier", files);
  const n = hits > 1 ? tr("{} occurrences", hits >= LIMIT ? `${hits}+` : hits) : tr("{} occurrence", hits);
  return `${f} · ${n} · ${place}`;
}

/** The expression that marks the query in hit texts, or null when it does
 *  not compile: the query as typed, or escaped when it is not an expression;
 *  case ignored when the query has no capital. */
export function markExpression(query, regex) {
  const source = regex ? query : query.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  try {
    return new RegExp(source, query === query.toLowerCase() ? "gi" : "g");
  } catch {
    return null;
  }
}

/** Appends `text` to `el` with the matches of `re` in `mark` elements. */
export function appendMarked(el, text, re) {
  if (!re) {
    el.append(text);
    return;
  }
  re.lastIndex = 0;
  let at = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m[0] === "") break;
    el.append(text.slice(at, m.index), h("mark", "", m[0]));
    at = m.index + m[0].length;
  }
  el.append(text.slice(at));
}

export class SearchPanel {
  /** localScope () → scope, remoteScope () → scope or null,
   *  open (backend, path, line, query, regex). */
  constructor(localScope, remoteScope, open) {
    this.localScope = localScope;
    this.remoteScope = remoteScope;
    this.open = open;
    this.regex = false;
    this.useRemote = false;
    this.run = 0;
    this.collapsed = new Set();
    this.hits = [];
    this.lastScope = null;
    this.lastQuery = "";
    /** The render whose rows are still being added, a slice a frame. */
    this.drawing = null;
    $("scope-local")?.addEventListener("click", () => this.choose(false));
    $("scope-remote")?.addEventListener("click", () => this.choose(true));
    $("search-regex")?.addEventListener("click", () => this.toggleRegex());
    $("search-q")?.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        this.search();
      } else if (e.key === "Escape") {
        e.target.select();
      }
    });
  }

  refreshScopes() {
    const local = this.localScope();
    const remote = this.remoteScope();
    $("scope-local-label").textContent = tr("Local · {}", shortName(local.root));
    $("scope-remote-label").textContent = remote ? remote.label : tr("Aucun client connecté");
    $("scope-remote").disabled = !remote;
    if (this.useRemote && !remote) this.choose(false);
  }

  /** Chooses the remote scope (refused while there is none) or the local one. */
  choose(remote) {
    if (remote && !this.remoteScope()) return;
    this.useRemote = remote;
    for (const [id, on] of [["scope-local", !remote], ["scope-remote", remote]]) {
      $(id).classList.toggle("active", on);
      $(id).setAttribute("aria-checked", on ? "true" : "false");
    }
  }

  toggleRegex() {
    this.regex = !this.regex;
    const b = $("search-regex");
    b.classList.toggle("active", this.regex);
    b.setAttribute("aria-pressed", this.regex ? "true" : "false");
  }

  focus(remote, text) {
    this.refreshScopes();
    this.choose(!!remote && !!this.remoteScope());
    const q = $("search-q");
    if (text && !/[\r\n]/.test(text)) q.value = text;
    q.focus();
    q.select();
  }

  searchFor(query, regex, remote) {
    this.focus(remote, "");
    $("search-q").value = query;
    if (this.regex !== !!regex) $("search-regex").click();
    return this.search();
  }

  async search() {
    const query = $("search-q").value;
    if (!query) return;
    const scope = this.useRemote ? this.remoteScope() : this.localScope();
    if (!scope) return;
    const run = ++this.run;
    $("search-info").textContent = tr("Recherche {}…", runningWords(scope.protocol));
    const pending = h("div", "search-empty search-pending");
    pending.append(h("strong", "", tr("Recherche de « {} »…", query)));
    this.drawing = null;
    $("search-results").replaceChildren(pending);
    let hits;
    try {
      hits = await invoke("search_files", {
        protocol: scope.protocol,
        conn: scope.conn,
        root: scope.root,
        pattern: query,
        regex: this.regex,
      });
    } catch (e) {
      if (run !== this.run) return;
      $("search-info").textContent = "";
      $("search-results").replaceChildren();
      showStatus(tr("Recherche impossible : {}", errorText(e)), true);
      return;
    }
    if (run !== this.run) return;
    this.hits = hits;
    this.lastScope = scope;
    this.lastQuery = query;
    this.collapsed = new Set();
    this.render();
  }

  render() {
    this.drawing = null;
    const scope = this.lastScope;
    const groups = groupHits(this.hits);
    $("search-info").textContent = infoLine(groups.size, this.hits.length, placeWord(scope.protocol));
    const list = $("search-results");
    if (this.hits.length === 0) {
      const empty = h("div", "search-empty");
      empty.append(h("strong", "", tr("Aucun résultat pour « {} »", this.lastQuery)), h("span", "", tr("dans {}", shortName(scope.root))));
      list.replaceChildren(empty);
      return;
    }
    const re = markExpression(this.lastQuery, this.regex);
    // The rows are made and added a slice a frame: a thousand hits at once
    // keep the window from painting for a third of a second.
    // A new search or render stops the slices still to come.
    const rows = [];
    const drawing = (this.drawing = {});
    list.replaceChildren();
    let at = 0;
    const addSlice = () => {
      if (this.drawing !== drawing) return;
      const end = Math.min(rows.length, at + RENDER_SLICE);
      list.append(...rows.slice(at, end).map((make) => make()));
      at = end;
      if (at < rows.length) requestAnimationFrame(addSlice);
    };
    for (const [path, hits] of groups) {
      const rel = relativePath(path, scope.root);
      const open = !this.collapsed.has(path);
      rows.push(() => this.fileRow(path, rel, hits.length, open));
      if (!open) continue;
      for (const hit of hits) rows.push(() => this.lineRow(scope, hit, re, list));
    }
    addSlice();
  }

  /** The row of a file of hits: a click folds or unfolds its lines. */
  fileRow(path, rel, count, open) {
    const file = h("button", "result-file");
    file.type = "button";
    file.title = rel;
    const cut = rel.lastIndexOf("/");
    file.append(
      h("span", "chev", open ? "▾" : "▸"),
      h("span", "result-name", baseName(path)),
      h("span", "result-dir", cut < 0 ? "" : rel.slice(0, cut)),
      h("span", "count", String(count)),
    );
    file.addEventListener("click", () => {
      if (this.collapsed.has(path)) this.collapsed.delete(path);
      else this.collapsed.add(path);
      this.render();
    });
    return file;
  }

  /** The row of a hit: a click opens its file at its line. */
  lineRow(scope, hit, re, list) {
    const line = h("button", "result-line");
    line.type = "button";
    const text = h("span", "result-text");
    appendMarked(text, hit.text.trim(), re);
    line.append(h("span", "ln", String(hit.line)), text);
    line.addEventListener("click", () => {
      for (const el of list.querySelectorAll(".result-line.selected")) el.classList.remove("selected");
      line.classList.add("selected");
      this.open(scope.backend, hit.path, hit.line, this.lastQuery, this.regex);
    });
    return line;
  }
}
