// Entry of the application page.
import * as core from "./core/core.js";
import * as i18n from "./core/i18n.js";
import * as tables from "./core/tables.js";
import * as dialogs from "./shell/dialogs.js";
import * as layout from "./shell/layout.js";
import * as open from "./shell/open.js";
import * as shell from "./shell/shell.js";
import * as workspaces from "./shell/workspaces.js";
import * as menu from "./shell/menu-actions.js";
import * as editor from "./editor/editor.js";
import * as filetree from "./tree/filetree.js";
import * as languages from "./editor/languages.js";
import * as outline from "./editor/outline.js";
import * as markdown from "./editor/markdown.js";
import * as fileActions from "./tree/file-actions.js";
import * as pagePreview from "./editor/page-preview.js";
import * as terminal from "./terminal/terminal.js";
import { htmlKit } from "./editor/tab-tools.js";

// The page's modules, for the page tests and for debugging from the web
// inspector; the page itself never reads this.
window.__tarnelPage = {
  core, i18n, tables, dialogs, layout, open, shell, workspaces, menu,
  editor, filetree, languages, outline, markdown, fileActions, pagePreview, terminal,
};

// Hooks of the editor tabs into the shell.
editor.EditorTab.racineDe = workspaces.racineDe;
outline.SymbolOutline.searchProject = workspaces.searchProject;
Object.assign(htmlKit, {
  HtmlPreview: pagePreview.HtmlPreview,
  findTextSegments: pagePreview.findTextSegments,
  markTextSegments: pagePreview.markTextSegments,
  textToHtml: pagePreview.textToHtml,
});

shell.start();
