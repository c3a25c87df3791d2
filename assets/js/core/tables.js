// The translation tables (assets/js/i18n/<code>.js, each a default export of
// [french, translation] pairs; fr.js holds the texts French shows apart from
// their key). Each table is a module of its own, fetched when asked for: the
// page loads only its language's table. A table that cannot be loaded leaves
// the page in its French keys.
const TABLES = {
  fr: () => import("../i18n/fr.js"),
  de: () => import("../i18n/de.js"),
  it: () => import("../i18n/it.js"),
  en: () => import("../i18n/en.js"),
};

/** The pairs of a language's table; [] for an unknown language or a table
 *  that cannot be loaded. */
export async function loadTable(code) {
  const load = Object.hasOwn(TABLES, code) ? TABLES[code] : null;
  if (!load) return [];
  try {
    const mod = await load();
    return (mod && mod.default) || [];
  } catch {
    return [];
  }
}
