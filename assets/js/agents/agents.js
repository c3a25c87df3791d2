// The assistants: the list and which of their commands are installed, loaded
// at start-up and after a save, and the dialog that edits the list.
import { api, errorText, h, showStatus, tr } from "../core/core.js";
import { openDialog } from "../shell/dialogs.js";

export const agents = {
  /** The whole assistant list, as the core last answered it. */
  all: [],
  /** The command texts of the list found installed. */
  commands: new Set(),
  /** Why the list could not be read ("" when it could): the dialog shows it
   *  until a save succeeds, since the core refuses to replace such a list. */
  loadError: "",
  /** The assistants offered in the menus: installed ones, in list order. */
  get installed() {
    return this.all.filter((a) => this.commands.has(a.command));
  },
};

/** The branchement choices of the dialog: [value, label]. */
export const BRANCHEMENTS = [
  ["claude", "Claude Code"],
  ["opencode", "OpenCode"],
  ["", "Local seul"],
];

/** Asks the core which commands of the list are installed. Throws. */
export async function refreshInstalled() {
  const list = agents.all;
  const found = await api.agentsInstalled(list.map((a) => a.command));
  agents.commands = new Set(list.filter((_, i) => found[i] === true).map((a) => a.command));
}

export async function loadAgents() {
  try {
    agents.all = await api.agentsList();
    agents.loadError = "";
  } catch (e) {
    agents.loadError = tr("Assistants illisibles : {}", errorText(e));
    showStatus(agents.loadError, true);
    return;
  }
  try {
    await refreshInstalled();
  } catch (e) {
    showStatus(tr("Assistants illisibles : {}", errorText(e)), true);
  }
}

/** Whether an assistant can be hooked up to a client. */
export const canConnect = (agent) => !!agent.branchement;

/** Whether the assistants dialog exists. */
export const agentsDialogAvailable = true;

function textField(label, value, className) {
  const input = h("input", className);
  input.type = "text";
  input.value = value;
  input.placeholder = label;
  input.setAttribute("aria-label", label);
  input.spellcheck = false;
  input.autocomplete = "off";
  return input;
}

function button(label, className, title) {
  const b = h("button", className, label);
  b.type = "button";
  if (title) {
    b.title = title;
    b.setAttribute("aria-label", title);
  }
  return b;
}

/** The assistants dialog: resolves true when the list was saved. */
export function agentsDialog() {
  return new Promise((resolve) => {
    openDialog((dialog, close) => {
      dialog.classList.add("dialog-wide", "agents-dialog");
      // The dialog edits a copy: the page's list changes only when saved.
      const copy = agents.all.map((a) => ({ ...a }));
      // Closing twice does nothing, and a promise keeps its first value.
      const finish = (value) => {
        close();
        resolve(value);
      };

      const rows = h("div", "agents-rows");
      const error = h("p", "form-error");
      error.setAttribute("role", "alert");
      // A list that could not be read stays as it is until it is mended or
      // removed: the dialog says why from the start.
      error.textContent = agents.loadError;

      const draw = () => {
        rows.replaceChildren(
          ...copy.map((agent, i) => {
            const row = h("div", "agents-row");
            const name = textField(tr("Nom"), agent.name, "agent-name");
            name.addEventListener("input", () => {
              agent.name = name.value;
            });
            const command = textField(tr("Commande"), agent.command, "agent-command");
            command.addEventListener("input", () => {
              agent.command = command.value;
            });
            if (agent.command !== "" && !agents.commands.has(agent.command)) {
              command.classList.add("missing");
              command.title = tr("Commande introuvable sur ce Mac : l'assistant n'est pas proposé dans les menus.");
            }
            const branch = h("select", "agent-branchement");
            branch.setAttribute("aria-label", tr("Branchement"));
            for (const [value, label] of BRANCHEMENTS) {
              const o = h("option", null, tr(label));
              o.value = value;
              branch.append(o);
            }
            branch.value = agent.branchement;
            branch.addEventListener("change", () => {
              agent.branchement = branch.value;
            });
            const up = button("↑", "agent-up", tr("Monter (le premier est celui par défaut)"));
            up.disabled = i === 0;
            up.addEventListener("click", () => {
              copy.splice(i - 1, 0, ...copy.splice(i, 1));
              draw();
            });
            const remove = button("×", "agent-remove", tr("Retirer"));
            remove.addEventListener("click", () => {
              copy.splice(i, 1);
              draw();
            });
            row.append(name, command, branch, up, remove);
            return row;
          }),
        );
      };

      const head = h("div", "agents-row agents-head");
      head.append(h("span", null, tr("Nom")), h("span", null, tr("Commande")), h("span", null, tr("Branchement")));

      const add = button(tr("+ Ajouter un assistant"), "left");
      add.addEventListener("click", () => {
        copy.push({ id: "", name: "", command: "", branchement: "" });
        draw();
        rows.lastElementChild?.querySelector(".agent-name")?.focus();
      });
      const cancel = button(tr("Annuler"));
      cancel.addEventListener("click", () => finish(false));
      const save = button(tr("Enregistrer"), "primary");
      save.addEventListener("click", async () => {
        if (save.disabled) return;
        save.disabled = true;
        error.textContent = "";
        try {
          agents.all = await api.agentsSave(copy);
          agents.loadError = "";
          await refreshInstalled();
          showStatus(tr("Assistants enregistrés"));
          finish(true);
        } catch (e) {
          // The user's edits stay in the dialog.
          error.textContent = errorText(e);
          save.disabled = false;
        }
      });

      const actions = h("div", "dialog-actions");
      actions.append(add, cancel, save);
      const help = h(
        "p",
        "dim small",
        tr("La commande est tapée telle quelle dans un terminal, options comprises (ex. « claude --model opus »). ") +
          tr(
            "Le branchement dit comment donner à l'assistant l'accès aux fichiers du client connecté. Le premier de la liste est celui par défaut.",
          ),
      );
      dialog.append(h("p", "dialog-title", tr("Assistants")), help, head, rows, error, actions);
      draw();
      return () => finish(false);
    });
  });
}
