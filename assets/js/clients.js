// The client list of the sidebar and the connect flow. Until they are built,
// the list loads nothing and shows its empty state; `picked` (client,
// connection) is the hook through which a chosen client reaches the shell.
export class ClientList {
  constructor(hooks) {
    this.hooks = hooks;
    this.clients = [];
    this.conns = new Map();
  }

  async load() {}

  renderList() {
    const count = document.getElementById("remote-count");
    if (count) count.textContent = "";
  }

  async disconnect(client) {
    void client;
  }
}

/** The connect flow of a client: answers {conn, root, tls} or null. */
export async function connectClient(client, password) {
  void client;
  void password;
  return null;
}
