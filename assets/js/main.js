// Entry of the application page. Only what start-up shows is imported here;
// the editor family comes with the first file opened (shell/editors.js).
import * as core from "./core/core.js";
import * as i18n from "./core/i18n.js";
import * as tables from "./core/tables.js";
import * as dialogs from "./shell/dialogs.js";
import * as layout from "./shell/layout.js";
import * as open from "./shell/open.js";
import * as shell from "./shell/shell.js";
import * as workspaces from "./shell/workspaces.js";
import * as menu from "./shell/menu-actions.js";
import * as filetree from "./tree/filetree.js";
import * as fileActions from "./tree/file-actions.js";
import * as terminal from "./terminal/terminal.js";
import * as panels from "./panels/panels.js";
import * as panelTab from "./panels/panel-tab.js";
import * as agents from "./agents/agents.js";
import * as search from "./search/search.js";
import * as transfers from "./transfers/transfers.js";
import { loadEditors } from "./shell/editors.js";

// The page's modules, for the page tests and for debugging from the web
// inspector; the page itself never reads this. `loadLater()` imports the
// modules loaded when first used and adds them (editor, languages, outline,
// markdown, pagePreview).
window.__tarnelPage = {
  core, i18n, tables, dialogs, layout, open, shell, workspaces, menu, filetree, fileActions, terminal, panels, panelTab, agents, search, transfers,
  loadLater: async () => Object.assign(window.__tarnelPage, await loadEditors()),
};

shell.start();
