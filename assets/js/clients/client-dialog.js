// The client dialog: creates or edits a client (name, group, local folder,
// server with port, host, user, password and start folder, the SSH key for
// SFTP and the encryption mode for FTP), imports a key into the key store and
// copies a stored key's public line. The core validates and saves.
import { api, errorText, h, invoke, showStatus, tr, trText } from "../core/core.js";
import { confirmDialog, openDialog, passwordDialog } from "../shell/dialogs.js";
import { CLIENT_HOST_EXAMPLE, CLIENT_NAME_EXAMPLE } from "../i18n/keys.js";

const IMPORT_KEY = "__importer__";
const KEY_FILE = "__fichier__";
const STORED = "trousseau:";

/** The record a new client starts from. */
export function newClient() {
  return {
    id: "",
    name: "",
    group: "",
    protocol: "sftp",
    host: "",
    port: 22,
    user: "",
    path: "",
    key_file: null,
    local_path: "",
    source: "manuel",
    ftp_tls: "",
  };
}

/** A local folder typed with a leading "~" (alone or before "/") written
 *  with the home folder. */
export function expandHome(path, home) {
  if (path === "~") return home;
  if (path.startsWith("~/")) return home + path.slice(1);
  return path;
}

/** The label of a stored key among the key choices. */
export function keyLabel(key) {
  const algo = String(key.algo).replace(/^ssh-/, "");
  const print = String(key.fingerprint).replace(/^SHA256:/, "").slice(0, 10);
  return `${key.name} · ${algo} ${print}…`;
}

/** The options of the key choice around the current choice: [value, label]. */
export function keyOptions(keys, choice) {
  const options = [["", tr("Automatique : agent SSH, puis clés par défaut")]];
  for (const k of keys) options.push([STORED + k.id, keyLabel(k)]);
  if (choice.startsWith(STORED)) {
    if (!keys.some((k) => STORED + k.id === choice)) options.push([choice, tr("Clé retirée du trousseau")]);
  } else if (choice !== "") {
    options.push([choice, tr("Fichier : {}", choice)]);
  }
  options.push([IMPORT_KEY, tr("Importer une clé au trousseau…")]);
  options.push([KEY_FILE, tr("Choisir un fichier de clé sur ce Mac…")]);
  return options;
}

/** Imports a private key chosen in a file dialog into the key store, asking
 *  for its pass phrase as long as the key needs one. Answers the key's
 *  KeyInfo, or null when the user gave up; other failures are thrown. */
export async function importKey(home) {
  const path = await invoke("shell:dialog_open", {
    title: tr("Clé privée SSH à importer"),
    directory: false,
    multiple: false,
    defaultPath: `${home}/.ssh`,
  });
  if (!path) return null;
  let passphrase = null;
  for (;;) {
    try {
      const key = await api.sshKeyImport(path, passphrase);
      showStatus(tr("Clé « {} » importée au trousseau", key.name));
      return key;
    } catch (e) {
      const err = errorText(e);
      if (err !== "PHRASE_SECRETE" && err !== "PHRASE_SECRETE_REFUSEE") throw err;
      const title = err === "PHRASE_SECRETE_REFUSEE" ? tr("Phrase secrète refusée") : tr("Phrase secrète de la clé");
      const typed = await passwordDialog(title, path, {
        label: tr("Phrase secrète"),
        note: tr("Demandée une seule fois : la clé est rangée déchiffrée dans le trousseau du système."),
        ok: tr("Importer"),
      });
      if (typed === null) return null;
      passphrase = typed;
    }
  }
}

function textInput(id, placeholder, value = "") {
  const input = h("input");
  input.value = value;
  input.id = id;
  input.type = "text";
  input.spellcheck = false;
  input.autocomplete = "off";
  input.setAttribute("autocapitalize", "off");
  input.setAttribute("autocorrect", "off");
  if (placeholder) input.placeholder = placeholder;
  return input;
}

function field(label, control, { wide = false, note = null, id } = {}) {
  const box = h("div", wide ? "field wide" : "field");
  const lab = h("label", null, label);
  lab.htmlFor = id ?? control.id;
  box.append(lab, control);
  if (note) box.append(h("p", "note dim small", note));
  return box;
}

function select(id, options, value) {
  const el = h("select");
  el.id = id;
  fill(el, options, value);
  return el;
}

function fill(el, options, value) {
  el.replaceChildren(
    ...options.map(([v, label]) => {
      const o = h("option", null, label);
      o.value = v;
      return o;
    }),
  );
  el.value = value;
}

/** Asks whether to remove a client from the list. */
export function confirmRemoval(client) {
  return confirmDialog(
    tr("Retirer « {} » de la liste ? Son mot de passe sera effacé du trousseau.", client.name),
    tr("Supprimer"),
    true,
  );
}

/** A plain button (type "button"). */
export function button(label, className) {
  const b = h("button", className, label);
  b.type = "button";
  return b;
}

async function orDefault(promise, fallback) {
  try {
    return await promise;
  } catch {
    return fallback;
  }
}

/**
 * Opens the dialog for `client` (null for a new one) with the groups to
 * suggest. Resolves with the new client list after a save or a deletion, or
 * null when the dialog was cancelled.
 */
export async function openClientDialog(client, groups = []) {
  const start = client ? { ...client } : newClient();
  const isNew = !client;
  const [stored, home, keys] = await Promise.all([
    isNew ? false : orDefault(api.clientHasPassword(start.id), false),
    orDefault(api.homeDir(), "~"),
    orDefault(api.sshKeysList(), []),
  ]);
  const storedKeys = Array.isArray(keys) ? [...keys] : [];

  return new Promise((resolve) => {
    openDialog((dialog, close) => {
      dialog.classList.add("dialog-wide", "client-dialog");
      let done = false;
      const finish = (value) => {
        if (done) return;
        done = true;
        close();
        resolve(value);
      };

      const title = h("p", "dialog-title", isNew ? tr("Nouveau client") : tr("Modifier « {} »", start.name));

      const name = textInput("cd-name", tr(CLIENT_NAME_EXAMPLE), start.name);
      const group = textInput("cd-group", tr("Facultatif"), start.group);
      const list = h("datalist");
      list.id = "cd-groups";
      for (const g of groups) {
        const o = h("option");
        o.value = g;
        list.append(o);
      }
      group.setAttribute("list", list.id);

      const local = textInput("cd-local", tr("Ex. ~/dev/mon-site — facultatif avec un serveur"), start.local_path);
      const chooseLocal = button(tr("Choisir…"));
      const localRow = h("div", "field-row");
      localRow.append(local, chooseLocal);

      const server = select(
        "cd-protocol",
        [
          ["sftp", "SFTP (SSH)"],
          ["ftp", "FTP / FTPS"],
          ["", tr("Aucun : dossier local seulement")],
        ],
        start.protocol,
      );
      const port = h("input");
      port.id = "cd-port";
      port.type = "number";
      port.min = "1";
      port.max = "65535";
      port.value = String(start.port);
      const host = textInput("cd-host", tr(CLIENT_HOST_EXAMPLE), start.host);
      const user = textInput("cd-user", tr("Identifiant"), start.user);
      const password = h("input");
      password.id = "cd-password";
      password.type = "password";
      password.autocomplete = "new-password";
      password.spellcheck = false;
      password.placeholder = stored
        ? tr("•••••••• enregistré — laisser vide pour le garder")
        : tr("Facultatif avec une clé SSH");
      const forget = h("input");
      forget.id = "cd-forget";
      forget.type = "checkbox";
      const forgetLabel = h("label", "check", tr("Oublier le mot de passe enregistré"));
      forgetLabel.prepend(forget);
      const path = textInput("cd-path", tr("Vide = dossier personnel sur le serveur"), start.path);

      let keyChoice = start.key_file ?? "";
      const keySelect = select("cd-key", keyOptions(storedKeys, keyChoice), keyChoice);
      const copyKey = button(tr("Copier la clé publique"));
      copyKey.title = tr("Ligne à ajouter au fichier ~/.ssh/authorized_keys du serveur");
      const keyRow = h("div", "field-row");
      keyRow.append(keySelect, copyKey);

      const tls = select(
        "cd-tls",
        [
          ["", tr("Automatique (FTPS si possible)")],
          ["verifie", tr("FTPS, certificat vérifié")],
          ["sans-verif", tr("FTPS, sans vérifier le certificat")],
          ["aucun", tr("FTP en clair")],
        ],
        start.ftp_tls,
      );
      if (tls.selectedIndex < 0) tls.value = "";

      const passwordField = field(tr("Mot de passe"), password, {
        note: tr("Gardé dans le trousseau du système, jamais dans un fichier."),
      });
      if (stored) passwordField.append(forgetLabel);

      const fields = {
        port: field(tr("Port"), port),
        host: field(tr("Hôte *"), host, { wide: true }),
        user: field(tr("Utilisateur"), user),
        password: passwordField,
        path: field(tr("Dossier de départ"), path, {
          wide: true,
          note: tr("Chemin sur le serveur, ex. /var/www/site ou /httpdocs."),
        }),
        key: field(tr("Clé SSH"), keyRow, { wide: true, id: "cd-key" }),
        tls: field(tr("Chiffrement"), tls, { wide: true }),
      };
      const grid = h("div", "client-form");
      grid.append(
        field(tr("Nom *"), name),
        field(tr("Groupe"), group),
        list,
        field(tr("Dossier local"), localRow, {
          wide: true,
          id: "cd-local",
          note: tr("Sur cette machine : l'arborescence locale, les terminaux et les outils partent de là."),
        }),
        field(tr("Serveur"), server),
        fields.port,
        fields.host,
        fields.user,
        fields.password,
        fields.path,
        fields.key,
        fields.tls,
      );

      const error = h("p", "form-error");
      error.setAttribute("role", "alert");

      const showFields = () => {
        const p = server.value;
        for (const k of ["port", "host", "user", "password", "path"]) fields[k].classList.toggle("hidden", p === "");
        fields.key.classList.toggle("hidden", p !== "sftp");
        fields.tls.classList.toggle("hidden", p !== "ftp");
      };
      const keyIsStored = () => storedKeys.some((k) => STORED + k.id === keyChoice);
      const showKeys = () => {
        fill(keySelect, keyOptions(storedKeys, keyChoice), keyChoice);
        copyKey.classList.toggle("hidden", !keyIsStored());
      };
      showFields();
      showKeys();

      server.addEventListener("change", () => {
        if (server.value === "ftp" && port.value === "22") port.value = "21";
        else if (server.value !== "ftp" && port.value === "21") port.value = "22";
        showFields();
      });

      chooseLocal.addEventListener("click", async () => {
        try {
          const chosen = await invoke("shell:dialog_open", {
            directory: true,
            multiple: false,
            defaultPath: expandHome(local.value.trim(), home) || home,
          });
          if (typeof chosen === "string" && chosen) local.value = chosen;
        } catch (e) {
          showStatus(errorText(e), true);
        }
      });

      keySelect.addEventListener("change", async () => {
        const value = keySelect.value;
        try {
          if (value === IMPORT_KEY) {
            const key = await importKey(home);
            if (key) {
              if (!storedKeys.some((k) => k.id === key.id)) storedKeys.push(key);
              keyChoice = STORED + key.id;
            }
          } else if (value === KEY_FILE) {
            const chosen = await invoke("shell:dialog_open", {
              title: tr("Fichier de clé privée SSH"),
              directory: false,
              multiple: false,
              defaultPath: `${home}/.ssh`,
            });
            if (typeof chosen === "string" && chosen) keyChoice = chosen;
          } else {
            keyChoice = value;
          }
        } catch (e) {
          showStatus(errorText(e), true);
        }
        showKeys();
      });

      copyKey.addEventListener("click", async () => {
        try {
          const line = await api.sshKeyPublic(keyChoice.slice(STORED.length));
          await navigator.clipboard.writeText(line);
          showStatus(tr("Clé publique copiée : à ajouter dans ~/.ssh/authorized_keys sur le serveur"));
        } catch (e) {
          showStatus(errorText(e), true);
        }
      });

      const collect = () => {
        const protocol = server.value;
        const number = Number(port.value);
        return {
          ...start,
          name: name.value.trim(),
          group: group.value.trim(),
          protocol,
          host: host.value.trim(),
          port: port.value.trim() !== "" && Number.isFinite(number) ? number : 0,
          user: user.value.trim(),
          path: path.value.trim(),
          key_file: protocol === "sftp" && keyChoice !== "" ? keyChoice : null,
          local_path: expandHome(local.value.trim(), home),
          ftp_tls: protocol === "ftp" ? tls.value : start.ftp_tls,
        };
      };

      let busy = false;
      const save = async () => {
        if (busy) return;
        busy = true;
        const sent = collect();
        const pw = forget.checked ? "" : password.value !== "" ? password.value : null;
        try {
          const answer = await api.clientSave(sent, pw);
          showStatus(
            isNew
              ? tr("Client « {} » ajouté", sent.name)
              : tr("« {} » enregistré (pris en compte à la prochaine connexion)", sent.name),
          );
          finish(answer);
        } catch (e) {
          error.textContent = trText(errorText(e));
        } finally {
          busy = false;
        }
      };

      const remove = async () => {
        if (!(await confirmRemoval(start))) return;
        try {
          const answer = await api.clientDelete(start.id);
          showStatus(tr("« {} » retiré de la liste", start.name));
          finish(answer);
        } catch (e) {
          error.textContent = trText(errorText(e));
        }
      };

      const actions = h("div", "dialog-actions");
      if (!isNew) {
        const del = button(tr("Supprimer…"), "danger left");
        del.addEventListener("click", remove);
        actions.append(del);
      }
      const cancel = button(tr("Annuler"));
      cancel.addEventListener("click", () => finish(null));
      const ok = button(tr("Enregistrer"), "primary");
      ok.addEventListener("click", save);
      actions.append(cancel, ok);

      dialog.addEventListener("keydown", (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          finish(null);
        } else if (e.key === "Enter" && e.target instanceof HTMLInputElement && e.target.type !== "checkbox") {
          e.preventDefault();
          save();
        }
      });

      dialog.append(title, grid, error, actions);
      name.focus();
      return () => finish(null);
    });
  });
}
