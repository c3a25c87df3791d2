// The page's pop-up menus (context, tab, new-tab and import menus): placing
// them inside the window, and closing them with Escape or a choice so that
// the keyboard focus goes back where it was when the menu opened.

/** Top-left corner of a menu of size w×h opened at (x, y), kept 8 px inside
 *  a window of size W×H. */
export function menuSpot(x, y, w, hgt, W, H) {
  return { left: Math.min(x, W - w - 8), top: Math.min(y, H - hgt - 8) };
}

// Open menus: element → { back: the element that had the focus, hide }.
const openMenus = new Map();

const shown = (menu) => menu.isConnected && !menu.classList.contains("hidden");

/** Records that a menu is open; `hide` takes it away (by default it gets the
 *  class "hidden"), `refocus` gives the focus back when no element had it
 *  (a press on something that takes no focus opened the menu). A menu opened
 *  again while shown keeps its first focus. */
export function menuOpened(menu, hide = () => menu.classList.add("hidden"), refocus = null) {
  const known = openMenus.get(menu);
  if (known && shown(menu)) {
    Object.assign(known, { hide, refocus });
    return;
  }
  openMenus.set(menu, { back: document.activeElement, hide, refocus });
}

/** Closes a menu. When the focus is inside it or was lost, it goes back to
 *  the element that had it when the menu opened. */
export function closeMenu(menu) {
  if (!menu) return;
  const entry = openMenus.get(menu);
  openMenus.delete(menu);
  const active = document.activeElement;
  const lost = !active || active === document.body || menu.contains(active);
  if (entry) entry.hide();
  else menu.classList.add("hidden");
  if (!lost || !entry) return;
  const back = entry.back;
  if (back && back !== document.body && back.isConnected && !menu.contains(back)) back.focus({ preventScroll: true });
  else if (entry.refocus) entry.refocus();
}

/** Closes every open menu; answers whether one was open. */
export function closeAllMenus() {
  let any = false;
  for (const [menu, entry] of [...openMenus]) {
    if (shown(menu)) {
      any = true;
      closeMenu(menu);
    } else openMenus.delete(menu);
  }
  return any;
}

/** Shows a menu element at a pointer position, kept 8 px inside the window;
 *  `refocus` as for `menuOpened`. */
export function showMenuAt(menu, x, y, refocus = null) {
  menuOpened(menu, undefined, refocus);
  menu.classList.remove("hidden");
  menu.style.left = "0px";
  menu.style.top = "0px";
  const r = menu.getBoundingClientRect();
  const spot = menuSpot(x, y, r.width, r.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${Math.max(0, spot.left)}px`;
  menu.style.top = `${Math.max(0, spot.top)}px`;
}

// Escape closes the open menus before anything under them sees the key.
window.addEventListener(
  "keydown",
  (e) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    if (closeAllMenus()) {
      e.preventDefault();
      e.stopPropagation();
    }
  },
  true,
);
