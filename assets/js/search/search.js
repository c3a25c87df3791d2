// The search panel. Until it is built, the panel shows its static elements
// only and searches nothing.
export class SearchPanel {
  /** localScope (), remoteScope () → scope or null, open (backend, path, line, text, regex). */
  constructor(localScope, remoteScope, open) {
    this.localScope = localScope;
    this.remoteScope = remoteScope;
    this.open = open;
  }
  refreshScopes() {}
  focus(remote, query) {
    void remote;
    void query;
    document.getElementById("search-q")?.focus();
  }
  searchFor(pattern, regex, remote) {
    void pattern;
    void regex;
    void remote;
  }
}
