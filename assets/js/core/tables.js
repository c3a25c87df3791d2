// The translation tables (assets/js/i18n/<code>.js, each a default export of
// [french, translation] pairs; fr.js holds the texts French shows apart from
// their key). The bundler includes every table it finds; a missing table
// leaves the page in its French keys.
export function loadTable(code) {
  try {
    // eslint-disable-next-line no-undef
    const mod = require(`../i18n/${code}.js`);
    return (mod && mod.default) || [];
  } catch {
    return [];
  }
}
