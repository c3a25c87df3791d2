// The translation tables (assets/js/i18n/<code>.js, each a default export of
// [french, translation] pairs). The bundler includes every table it finds; a
// missing table leaves the page in French texts.
export function loadTable(code) {
  if (code === "fr") return [];
  try {
    // eslint-disable-next-line no-undef
    const mod = require(`../i18n/${code}.js`);
    return (mod && mod.default) || [];
  } catch {
    return [];
  }
}
