// The editor family (editor and viewer tabs, their languages, outline,
// previews and print forms: the page's largest modules, CodeMirror, the
// Markdown renderer and the HTML sanitizer among them) is imported the first
// time a file opens, not at start-up: nothing shows it before.
import { racineDe, searchProject } from "./workspaces.js";

let loading = null;

/** Imports the editor family once and fills its hooks into the shell;
 *  resolves with its modules. A failed import is tried again next time. */
export function loadEditors() {
  loading ??= Promise.all([
    import("../editor/editor.js"),
    import("../editor/languages.js"),
    import("../editor/outline.js"),
    import("../editor/markdown.js"),
    import("../editor/page-preview.js"),
    import("../editor/tab-tools.js"),
    import("../archive/archive-view.js"),
    import("../editor/slices.js"),
  ]).then(([editor, languages, outline, markdown, pagePreview, tabTools, archive, slices]) => {
    editor.EditorTab.racineDe = racineDe;
    outline.SymbolOutline.searchProject = searchProject;
    Object.assign(tabTools.htmlKit, {
      HtmlPreview: pagePreview.HtmlPreview,
      findTextSegments: pagePreview.findTextSegments,
      markTextSegments: pagePreview.markTextSegments,
      textToHtml: pagePreview.textToHtml,
    });
    return { editor, languages, outline, markdown, pagePreview, archive, slices };
  }, (e) => {
    loading = null;
    throw e;
  });
  return loading;
}
