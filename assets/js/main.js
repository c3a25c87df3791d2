// Entry of the application page.
import * as core from "./core.js";
import * as i18n from "./i18n.js";
import * as tables from "./tables.js";
import * as dialogs from "./dialogs.js";
import * as layout from "./layout.js";
import * as open from "./open.js";
import * as shell from "./shell.js";
import * as workspaces from "./workspaces.js";
import * as menu from "./menu-actions.js";
import * as editor from "./editor.js";
import * as filetree from "./filetree.js";
import * as languages from "./languages.js";
import * as outline from "./outline.js";
import * as markdown from "./markdown.js";
import * as fileActions from "./file-actions.js";
import * as pagePreview from "./page-preview.js";
import { htmlKit } from "./tab-tools.js";

// The page's modules, for the page tests and for debugging from the web
// inspector; the page itself never reads this.
window.__tarnelPage = {
  core, i18n, tables, dialogs, layout, open, shell, workspaces, menu,
  editor, filetree, languages, outline, markdown, fileActions, pagePreview,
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
