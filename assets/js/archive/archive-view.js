// The archive view of a viewer tab: the entries of an archive as a table,
// their totals, and the buttons that extract it.

import { tr, h } from "../core/core.js";
import { formatSize, extractArchive } from "../tree/file-actions.js";
import { nextTask } from "../editor/slices.js";

/** The extraction actions of an archive's tab: `{ label, run }`, where
 *  `run()` extracts and resolves when the extraction has ended. A local
 *  archive is extracted next to itself; a remote one on its server (SFTP)
 *  or into the folder shown at the root of the local tree at the time of
 *  the click. */
export function archiveActions(backend, path, getLocalRoot) {
  if (!backend.remote) return [{ label: tr("Décompresser ici"), run: () => extractArchive(backend, path, null) }];
  const actions = [];
  if (backend.id.startsWith("sftp:")) {
    actions.push({ label: tr("Décompresser sur le serveur"), run: () => extractArchive(backend, path, null) });
  }
  actions.push({ label: tr("Décompresser sur le Mac"), run: () => extractArchive(backend, path, getLocalRoot ? getLocalRoot() : null) });
  return actions;
}

/** The summary line: file entries, their size once extracted, and the size
 *  inside the archive when every file entry has one. */
export function archiveSummary(entries) {
  // One pass without copies: a listing can hold a million entries.
  let files = 0;
  let size = 0;
  let packed = 0;
  let allPacked = true;
  for (const e of entries) {
    if (e.is_dir) continue;
    files += 1;
    size += e.size;
    if (e.packed == null) allPacked = false;
    else packed += e.packed;
  }
  return allPacked
    ? tr("{} fichier(s) · {} une fois décompressé · {} dans l'archive", files, formatSize(size), formatSize(packed))
    : tr("{} fichier(s) · {} une fois décompressé", files, formatSize(size));
}

/** Lists the archive `path` of `backend` and shows it in `el` (the content
 *  of a viewer tab). Rejects with the core's error when the archive cannot
 *  be listed; `el` is left as it was then. Answers the function that
 *  releases what a long listing's view follows, or null. */
export async function renderArchiveView(el, backend, path, getLocalRoot) {
  const entries = await backend.archiveList(path);
  // The view is made in a task of its own, not in the one that read the
  // listing's last message.
  await nextTask();
  el.classList.add("archive");
  const sum = h("p", "archive-sum");
  sum.append(h("span", "", archiveSummary(entries)));
  for (const action of archiveActions(backend, path, getLocalRoot)) {
    const b = h("button", "", action.label);
    b.type = "button";
    b.addEventListener("click", async () => {
      b.disabled = true;
      try {
        await action.run();
      } finally {
        b.disabled = false;
      }
    });
    sum.append(b);
  }
  const table = h("table");
  const head = h("tr");
  for (const t of ["Nom", "Taille", "Compressé", "Modifié"]) head.append(h("th", "", tr(t)));
  table.append(h("thead"), h("tbody"));
  table.tHead.append(head);
  el.replaceChildren(sum, table);
  if (entries.length <= WHOLE_TABLE_ROWS) {
    for (const e of entries) table.tBodies[0].append(entryRow(e));
    return null;
  }
  return showWindowed(el, table, entries);
}

/** Archives up to this many entries show every row; longer ones only the
 *  rows in view, so that a listing of a million entries opens at once. */
export const WHOLE_TABLE_ROWS = 2000;

function entryRow(e) {
  const row = h("tr", e.is_dir ? "dir" : "");
  row.append(
    h("td", "name", e.name),
    h("td", "num", e.is_dir ? "" : formatSize(e.size)),
    h("td", "num", e.is_dir || e.packed == null ? "" : formatSize(e.packed)),
    h("td", "", e.modified),
  );
  return row;
}

// Rows drawn beyond the visible ones, above and below.
const OVERSCAN = 30;

/** Shows the rows of `entries` that the scrolled content `el` has in view,
 *  between two spacer rows that keep the table's full height. Rows keep one
 *  height (names are cut on one line, whole in their tooltip). Answers the
 *  function that stops following the scroll. */
function showWindowed(el, table, entries) {
  table.classList.add("windowed");
  const body = table.tBodies[0];
  const spacer = () => {
    const row = h("tr", "spacer");
    row.append(h("td"));
    row.cells[0].colSpan = 4;
    return row;
  };
  const top = spacer();
  const bottom = spacer();
  let rowHeight = 0;
  let shown = [-1, -1];
  const draw = () => {
    if (!rowHeight) {
      const probe = entryRow(entries[0]);
      body.replaceChildren(probe);
      rowHeight = probe.getBoundingClientRect().height || 23;
    }
    const before = body.offsetTop + (table.tHead?.offsetHeight ?? 0);
    const view = el.clientHeight || 800;
    const first = Math.max(0, Math.floor((el.scrollTop - before) / rowHeight) - OVERSCAN);
    const last = Math.min(entries.length, first + Math.ceil(view / rowHeight) + 2 * OVERSCAN);
    if (first === shown[0] && last === shown[1]) return;
    shown = [first, last];
    top.cells[0].style.height = `${first * rowHeight}px`;
    bottom.cells[0].style.height = `${(entries.length - last) * rowHeight}px`;
    const rows = [];
    for (let i = first; i < last; i++) {
      const row = entryRow(entries[i]);
      row.cells[0].title = entries[i].name;
      rows.push(row);
    }
    body.replaceChildren(top, ...rows, bottom);
  };
  let pending = false;
  const onScroll = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      draw();
    });
  };
  el.addEventListener("scroll", onScroll, { passive: true });
  // A tab shown again, or resized, has a new view height.
  const resize = new ResizeObserver(onScroll);
  resize.observe(el);
  draw();
  return () => {
    el.removeEventListener("scroll", onScroll);
    resize.disconnect();
  };
}
