// The link rule: a click opens its link with the system's default handler
// when the page did not already handle it, it was made with the primary
// button without Meta or Alt, the nearest "A" element on its path has an
// address, the link targets "_blank" or Ctrl or Shift was held, and the
// address is http, https, mailto or tel. Defines __tarnelLinkTarget(event),
// which gives that address or null.
(() => {
  if (window.__tarnelLinkTarget) return;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  Object.defineProperty(window, '__tarnelLinkTarget', {
    configurable: false,
    value(e) {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return null;
      const a = e.composedPath().find((el) => el && typeof el.nodeName === 'string' &&
                                              el.nodeName.toUpperCase() === 'A');
      if (!a) return null;
      // SVG links keep their address and target as animated strings.
      const text = (v) => (typeof v === 'string' ? v : (v && v.animVal) || '');
      const href = text(a.href);
      if (!href) return null;
      if (!(text(a.target) === '_blank' || e.ctrlKey || e.shiftKey)) return null;
      let url;
      try { url = new URL(href, document.baseURI); } catch (_) { return null; }
      return schemes.includes(url.protocol) ? url.href : null;
    },
  });
})();
