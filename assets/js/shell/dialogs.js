// In-page modal dialogs: a generic overlay, a yes/no confirmation and a
// password prompt. Clicking the backdrop does nothing.
import { h, tr } from "../core/core.js";

/** Creates an overlay with its dialog and hands both the dialog element and a
 *  close function to `build`. */
export function openDialog(build) {
  const overlay = h("div", "overlay");
  const dialog = h("div", "dialog");
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-modal", "true");
  overlay.append(dialog);
  document.body.append(overlay);
  const close = () => overlay.remove();
  build(dialog, close);
}

function button(label, className) {
  const b = h("button", className, label);
  b.type = "button";
  return b;
}

export function confirmDialog(message, confirmLabel, danger = false) {
  return new Promise((resolve) => {
    openDialog((dialog, close) => {
      const answer = (value) => {
        close();
        resolve(value);
      };
      const text = h("p", "dialog-message", message);
      const actions = h("div", "dialog-actions");
      const cancel = button(tr("Annuler"));
      const ok = button(confirmLabel, danger ? "danger primary" : "primary");
      cancel.addEventListener("click", () => answer(false));
      ok.addEventListener("click", () => answer(true));
      dialog.addEventListener("keydown", (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          answer(false);
        }
      });
      actions.append(cancel, ok);
      dialog.append(text, actions);
      ok.focus();
    });
  });
}

export function passwordDialog(title, text, options = {}) {
  const label = options.label ?? tr("Mot de passe");
  const note = options.note ?? tr("Gardé dans le trousseau du système, jamais dans un fichier.");
  const okText = options.ok ?? tr("Se connecter");
  return new Promise((resolve) => {
    openDialog((dialog, close) => {
      const answer = (value) => {
        close();
        resolve(value);
      };
      const lab = h("label", null, label);
      const input = h("input");
      input.type = "password";
      input.autocomplete = "off";
      input.spellcheck = false;
      lab.append(input);
      const actions = h("div", "dialog-actions");
      const cancel = button(tr("Annuler"));
      const ok = button(okText, "primary");
      cancel.addEventListener("click", () => answer(null));
      ok.addEventListener("click", () => answer(input.value));
      input.addEventListener("keydown", (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          answer(null);
        } else if (e.key === "Enter") {
          e.preventDefault();
          if (input.value !== "") answer(input.value);
        }
      });
      actions.append(cancel, ok);
      dialog.append(h("p", "dialog-title", title), h("p", "dim", text), lab, h("p", "dim small", note), actions);
      input.focus();
    });
  });
}
