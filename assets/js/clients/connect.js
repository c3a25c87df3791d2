// The connect flow of a client: the connect command of its protocol, the
// password prompt when the server wants one, the certificate question of an
// FTPS server, and the way out to the client dialog on other failures.
import { api, errorText, showStatus, tr, trText } from "../core/core.js";
import { confirmDialog, passwordDialog } from "../shell/dialogs.js";

/** What a protocol says once connected: [status text, shown as an error]. */
const PROTOCOLS = {
  sftp: {
    connected: (client) => [tr("Connecté à {}", client.name), false],
  },
  ftp: {
    connected: (client, info) => {
      const tls = info.tls || "";
      if (tls === "aucun") return [tr("Connecté à {} en FTP NON CHIFFRÉ (le serveur refuse le FTPS)", client.name), true];
      if (tls === "sans-verif") return [tr("Connecté à {} en FTPS (certificat non vérifié)", client.name), false];
      return [tr("Connecté à {} en FTPS", client.name), false];
    },
  },
};

/** Adds or replaces the connect behaviour of a protocol: its command is
 *  "<protocol>_connect" {clientId, password}; `connected` (client, answer)
 *  gives the status line. */
export function registerProtocol(protocol, behaviour) {
  PROTOCOLS[protocol] = behaviour;
}

const PASSWORD_MARKERS = new Set(["MOT_DE_PASSE", "MOT_DE_PASSE_REFUSE"]);
const CERTIFICATE = "CERTIFICAT:";

/** Where the server is, as the password prompt shows it. */
export function serverLabel(client) {
  const user = client.user ? `${client.user}@` : "";
  return `${user}${client.host}:${client.port}`;
}

async function askCertificate(client, reason) {
  const message =
    tr("Le certificat de {} n'a pas pu être vérifié ({}). ", client.host, reason) +
    tr("C'est fréquent chez les hébergeurs mutualisés, dont le certificat porte leur propre nom. ") +
    tr("Se connecter quand même en chiffré, sans vérifier le certificat ?");
  return confirmDialog(message, tr("Se connecter chiffré"));
}

/**
 * Connects a client that has a server. Answers the connect command's answer
 * {conn, root, tls for FTP}, or null when the user gave up or the connection
 * failed (the status line says why). `options.edit` (client) opens the client
 * dialog when the user chooses "Modifier le client…" after a failure.
 */
export async function connectClient(client, password = null, options = {}) {
  const behaviour = PROTOCOLS[client.protocol];
  let typed = password ?? null;
  for (;;) {
    showStatus(tr("Connexion à {}…", client.name));
    let info;
    try {
      info = await api.connect(client.protocol, client.id, typed);
    } catch (e) {
      const err = errorText(e);
      if (PASSWORD_MARKERS.has(err)) {
        const title =
          err === "MOT_DE_PASSE_REFUSE" ? tr("Mot de passe refusé pour {}", client.name) : tr("Connexion à {}", client.name);
        const answer = await passwordDialog(title, serverLabel(client));
        if (answer === null) {
          showStatus(tr("Connexion annulée"));
          return null;
        }
        typed = answer;
        continue;
      }
      if (err.startsWith(CERTIFICATE)) {
        if (!(await askCertificate(client, err.slice(CERTIFICATE.length).trim()))) {
          showStatus(tr("Connexion annulée"));
          return null;
        }
        try {
          await api.setFtpTls(client.id, "sans-verif");
        } catch (e2) {
          showStatus(tr("Connexion impossible : {}", errorText(e2)), true);
          return null;
        }
        continue;
      }
      // The core's connection errors already say that the connection failed:
      // they are shown alone rather than behind a second "cannot connect".
      const said = /^Connexion (à|FTP) /.test(err);
      showStatus(said ? err : tr("Connexion impossible : {}", err), true);
      const message = said ? trText(err) : tr("Connexion à {} impossible ({}). {}", client.name, err, "").trim();
      if ((await confirmDialog(message, tr("Modifier le client…"))) && options.edit) await options.edit(client);
      return null;
    }
    const [text, error] = behaviour ? behaviour.connected(client, info) : [tr("Connecté à {}", client.name), false];
    showStatus(text, error);
    return info;
  }
}
