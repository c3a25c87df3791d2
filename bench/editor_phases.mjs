// Where the editor's script time goes while keys are typed, in the page of
// the real window (WebKit's own figures, which a Chromium profile does not
// give): the editor's methods that a key goes through (the view's update
// and measure, its document view's redraw, its DOM observer, its input
// handling, each view plugin's update and measure, the state's fields), the
// DOM calls they make that may lay the page out (selection changes, client
// rects, computed style) and the tab's own update listener are wrapped, each
// call timed, and its own time (less the wrapped calls made within it)
// summed. Methods a version of the editor does not have are left out. The
// wrappers stay until the page goes: a run that installs them measures them
// too. performance.now() may be coarse in the page (a millisecond): the sums
// are right over many calls, not single ones.

/** The body of a page function that wraps the methods of the active tab's
 *  editor view (and the prototypes it shares with every editor). */
export const INSTALL_PHASES = `
  const tab = window.__tarnelPage.workspaces.activeTab();
  const view = tab.view;
  const P = window.__phases = { total: {}, self: {}, calls: {} };
  const stack = [];
  const timed = (label, fn) => function (...args) {
    const start = performance.now();
    stack.push(0);
    try {
      return fn.apply(this, args);
    } finally {
      const d = performance.now() - start;
      const within = stack.pop();
      if (stack.length) stack[stack.length - 1] += d;
      P.total[label] = (P.total[label] || 0) + d;
      P.self[label] = (P.self[label] || 0) + d - within;
      P.calls[label] = (P.calls[label] || 0) + 1;
    }
  };
  const wrap = (obj, names, prefix) => {
    for (const name of names) if (obj && typeof obj[name] === 'function') obj[name] = timed(prefix + name, obj[name]);
  };
  wrap(Object.getPrototypeOf(view), ['update', 'measure', 'updatePlugins', 'updateAttrs', 'docViewUpdate', 'coordsAtPos'], 'view.');
  wrap(Object.getPrototypeOf(view.docView), ['update', 'updateInner', 'updateSelection', 'measureVisibleLineHeights', 'coordsAt', 'updateDeco'], 'docView.');
  wrap(Object.getPrototypeOf(view.observer), ['flush', 'onSelectionChange', 'readChange', 'ignore', 'start', 'stop', 'clear'], 'observer.');
  wrap(Object.getPrototypeOf(view.inputState), ['runHandlers'], 'input.');
  wrap(Object.getPrototypeOf(view.viewState), ['update', 'measure'], 'viewState.');
  // The state's fields are brought up to date when first read after a
  // change (the syntax tree's parse among them): their time shows here.
  wrap(Object.getPrototypeOf(view.state), ['field'], 'state.');
  wrap(Selection.prototype, ['collapse', 'setBaseAndExtent'], 'Selection.');
  wrap(Element.prototype, ['getBoundingClientRect'], 'Element.');
  wrap(Range.prototype, ['getClientRects', 'getBoundingClientRect'], 'Range.');
  wrap(window, ['getComputedStyle'], '');
  wrap(tab, ['onUpdate'], 'tab.');
  if (tab.host) wrap(tab.host, ['statusChanged'], 'workspace.');
  view.plugins.forEach((plugin, i) => {
    const v = plugin.value;
    if (!v) return;
    const name = 'plugin ' + i + ' (' + Object.keys(v).slice(0, 3).join(', ') + ')';
    wrap(v, ['update'], name + ' ');
    if (v.measureReq) wrap(v.measureReq, ['read', 'write'], name + ' measure.');
  });
  return true;`;

/** The body of a page function that answers the sums since the last one
 *  and starts new ones. */
export const TAKE_PHASES = `
  const P = window.__phases;
  const out = Object.keys(P.total).map((k) => [k, P.self[k], P.total[k], P.calls[k]]);
  window.__phases = Object.assign(P, { total: {}, self: {}, calls: {} });
  return out;`;

/** Lines of the sums, per key (`keys` typed), the largest own times first:
 *  the sum of all own times, then the `top` largest. */
export function phaseLines(rows, keys, top = 12) {
  const per = (ms) => (ms / keys).toFixed(2);
  const all = rows.reduce((s, [, self]) => s + self, 0);
  const lines = [`script in the wrapped calls: ${per(all)} ms a key (${keys} keys)`];
  for (const [name, self, total, calls] of [...rows].sort((a, b) => b[1] - a[1]).slice(0, top))
    lines.push(`${per(self)} own, ${per(total)} in all, ${(calls / keys).toFixed(1)} calls: ${name}`);
  return lines;
}
