// The assistants: loaded at start-up (the list, then which commands are
// installed). Their dialog is not built yet: opening it changes nothing.
import { api, showStatus, tr, errorText } from "../core/core.js";

export const agents = {
  /** The whole assistant list, as the core gave it. */
  all: [],
  /** The assistants whose command is installed, in list order. */
  installed: [],
};

export async function loadAgents() {
  try {
    const list = await api.agentsList();
    const found = list.length ? await api.agentsInstalled(list.map((a) => a.command)) : [];
    agents.all = list;
    agents.installed = list.filter((_, i) => found[i] === true);
  } catch (e) {
    showStatus(tr("Assistants illisibles : {}", errorText(e)), true);
  }
}

/** Whether an assistant can be hooked up to a client. */
export const canConnect = (agent) => !!agent.branchement;

/** Whether the assistants dialog exists yet. */
export const agentsDialogAvailable = false;

/** The assistants dialog: resolves true when the list was saved. */
export async function agentsDialog() {
  return false;
}
