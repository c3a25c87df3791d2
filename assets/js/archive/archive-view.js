// The archive view of a viewer tab: the entries of an archive as a table,
// their totals, and the buttons that extract it.

import { tr, h } from "../core/core.js";
import { formatSize, extractArchive } from "../tree/file-actions.js";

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
  const files = entries.filter((e) => !e.is_dir);
  const size = files.reduce((s, e) => s + e.size, 0);
  const packed = files.reduce((s, e) => s + (e.packed ?? 0), 0);
  return files.some((e) => e.packed == null)
    ? tr("{} fichier(s) · {} une fois décompressé", files.length, formatSize(size))
    : tr("{} fichier(s) · {} une fois décompressé · {} dans l'archive", files.length, formatSize(size), formatSize(packed));
}

/** Lists the archive `path` of `backend` and shows it in `el` (the content
 *  of a viewer tab). Rejects with the core's error when the archive cannot
 *  be listed; `el` is left as it was then. */
export async function renderArchiveView(el, backend, path, getLocalRoot) {
  const entries = await backend.archiveList(path);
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
  for (const e of entries) {
    const row = h("tr", e.is_dir ? "dir" : "");
    row.append(
      h("td", "name", e.name),
      h("td", "num", e.is_dir ? "" : formatSize(e.size)),
      h("td", "num", e.is_dir || e.packed == null ? "" : formatSize(e.packed)),
      h("td", "", e.modified),
    );
    table.tBodies[0].append(row);
  }
  el.replaceChildren(sum, table);
}
