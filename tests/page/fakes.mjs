// Page-side tab stand-ins: real TabBase subclasses whose answers the tests
// choose (refusing to close, dirty, busy, a file path, saving).
export const FAKES = `
(() => {
  const { layout } = window.__tarnelPage;
  window.FakeTab = class FakeTab extends layout.TabBase {
    constructor(name, o = {}) {
      super(!!o.remote);
      this.kind = o.kind || 'panel';
      this.setTitle(name);
      this.name = name;
      this.refuse = !!o.refuse;
      this.isDirty = !!o.dirty;
      this.busyName = o.busy || null;
      this.saveOk = o.saveOk !== false;
      this.cwd = o.cwd ?? null;
      this.disposed = false;
      if (o.path !== undefined) {
        this.path = o.path;
        this.backend = o.backend || window.__tarnelPage.core.localBackend;
      }
      this.content.textContent = name;
    }
    async confirmClose() { return !this.refuse; }
    dirty() { return this.isDirty; }
    async busy() { return this.busyName; }
    async save() { if (this.saveOk) { this.isDirty = false; this.setDirtyMark(false); } return this.saveOk; }
    canPrint() { return false; }
    dispose() { this.disposed = true; }
    renamed() {}
    externalChange() { this.changed = (this.changed || 0) + 1; }
    reveal(line, text, regex) { this.revealed = [line, text, regex]; }
  };
  window.names = (group) => group.tabs.map((t) => t.name);
})();
`;
