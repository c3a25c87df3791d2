// The paths of the file trees: the home folder shown as "~", a path's
// ancestors, and whether a path lies in a folder.

import { parentPath } from "../core/core.js";

/** A local path with the home folder (/Users/<name> or /home/<name>) as "~". */
export function shortenHome(path) {
  const m = /^\/(?:Users|home)\/[^/]+(?=\/|$)/.exec(path);
  return m ? "~" + path.slice(m[0].length) : path;
}

/** The ancestors of a path, nearest first: /a/b/c gives /a/b, /a and "/". */
export function ancestors(path) {
  const out = [];
  let p = path;
  while (p.includes("/") && p !== "/") {
    p = parentPath(p);
    out.push(p);
  }
  return out;
}

/** Whether `path` is `dir` or lies below it. */
export const within = (path, dir) => path === dir || path.startsWith(dir.endsWith("/") ? dir : dir + "/");
