// In-page modal dialogs: a generic overlay, a yes/no confirmation and a
// password prompt. Clicking the backdrop does nothing.
import { h, tr } from "../core/core.js";

/** Creates an overlay with its dialog and hands both the dialog element and a
 *  close function to `build`. Escape cancels the dialog on top: by the
 *  function `build` returns, or by closing it. Closing gives the keyboard
 *  focus back to where it was when the dialog opened. */
export function openDialog(build) {
  const back = document.activeElement;
  const overlay = h("div", "overlay");
  const dialog = h("div", "dialog");
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-modal", "true");
  overlay.append(dialog);
  document.body.append(overlay);
  const close = () => {
    if (!overlay.isConnected) return;
    const active = document.activeElement;
    const inside = !active || active === document.body || overlay.contains(active);
    overlay.remove();
    if (inside && back && back !== document.body && back.isConnected) back.focus({ preventScroll: true });
  };
  const cancel = build(dialog, close);
  overlay.cancel = typeof cancel === "function" ? cancel : close;
}

// Escape that nothing inside a dialog took cancels the dialog on top, wherever
// the focus is.
document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape" || e.defaultPrevented) return;
  const overlays = document.querySelectorAll("body > .overlay");
  const top = overlays[overlays.length - 1];
  if (!top || typeof top.cancel !== "function") return;
  e.preventDefault();
  top.cancel();
});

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
      return () => answer(false);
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
      return () => answer(null);
    });
  });
}
