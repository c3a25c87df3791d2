// The order of every back end's listings (folders first, then the names
// after full lower-casing, compared code point by code point as the core
// compares their UTF-8 bytes), and the changes of one entry put into a
// listing already in that order: an entry that changed is taken out and,
// when it still exists, put back at its place, so a folder that changes
// costs its changed entries, not a listing of the whole folder.

/** Code-point order of two texts (the byte order of their UTF-8): UTF-16
 *  units order them alike except surrogates, which come after U+E000..FFFF. */
export function codePointCompare(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    let x = a.charCodeAt(i);
    let y = b.charCodeAt(i);
    if (x === y) continue;
    if (x >= 0xd800 && y >= 0xd800) {
      x = x >= 0xe000 ? x - 0x800 : x + 0x2000;
      y = y >= 0xe000 ? y - 0x800 : y + 0x2000;
    }
    return x - y;
  }
  return a.length - b.length;
}

/** Whether entry `a` sorts before `b` in a listing. */
export function entryBefore(a, b) {
  if (!!a.is_dir !== !!b.is_dir) return !!a.is_dir;
  return codePointCompare(a.name.toLowerCase(), b.name.toLowerCase()) < 0;
}

/** Where `entry` goes in `list`: after the entries that do not sort after
 *  it (a name equal in lower case comes after those already there). */
export function placeOf(list, entry) {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (entryBefore(entry, list[mid])) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

const same = (a, b) => a.name === b.name && !!a.is_dir === !!b.is_dir;

/** The index of the entry of `path` (named `name`) in a listing in the
 *  listing order, or -1: looked for where its name sorts, as a folder and
 *  as a file, among the names equal to it in lower case. */
function find(list, path, name) {
  const key = name.toLowerCase();
  for (const isDir of [true, false]) {
    for (let i = placeOf(list, { name, is_dir: isDir }) - 1; i >= 0; i--) {
      const e = list[i];
      if (!!e.is_dir !== isDir || e.name.toLowerCase() !== key) break;
      if (e.path === path) return i;
    }
  }
  return -1;
}

/** Makes changes in `list` itself: `changes` maps a path to its entry now,
 *  or to null for one that is gone. Each changed entry is taken out and put
 *  back at its place; an entry unchanged keeps its object (and so its row).
 *  Answers whether the list changed; costs a search per change, not a pass
 *  over the list, and no copy of it. */
export function putEntries(list, changes) {
  let changed = false;
  for (const [path, entry] of changes) {
    const at = find(list, path, entry ? entry.name : path.slice(path.lastIndexOf("/") + 1));
    if (at < 0 ? !entry : entry && same(list[at], entry)) continue;
    changed = true;
    if (at >= 0) list.splice(at, 1);
    if (entry) list.splice(placeOf(list, entry), 0, entry);
  }
  return changed;
}

/** `list` with changes made (see putEntries), `list` itself left as it
 *  was: answers `list` when nothing changes, else a changed copy. */
export function withEntries(list, changes) {
  const out = list.slice();
  return putEntries(out, changes) ? out : list;
}
