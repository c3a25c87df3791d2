// Terminal tabs. Terminals are not built yet: every constructor answers null
// and the shell adds no tab; `terminalsAvailable` tells the menus so.
export const terminalsAvailable = false;

/** A local terminal started in `folder`, typing `command` when given. */
export function localTerminal(folder, command) {
  void folder;
  void command;
  return null;
}

/** A terminal on the SSH connection of an SFTP client, in a remote folder. */
export function sshTerminal(client, conn, dir) {
  void client;
  void conn;
  void dir;
  return null;
}

/** A local terminal running the system's ssh program to a client. */
export function systemSshTerminal(client, dir) {
  void client;
  void dir;
  return null;
}

/** A local terminal running an assistant with its session {cwd, args}. */
export function assistantTerminal(agent, client, session) {
  void agent;
  void client;
  void session;
  return null;
}
