// Placing the page's pop-up menus (context, tab and new-tab menus).

/** Top-left corner of a menu of size w×h opened at (x, y), kept 8 px inside
 *  a window of size W×H. */
export function menuSpot(x, y, w, hgt, W, H) {
  return { left: Math.min(x, W - w - 8), top: Math.min(y, H - hgt - 8) };
}

/** Shows a menu element at a pointer position, kept 8 px inside the window. */
export function showMenuAt(menu, x, y) {
  menu.classList.remove("hidden");
  menu.style.left = "0px";
  menu.style.top = "0px";
  const r = menu.getBoundingClientRect();
  const spot = menuSpot(x, y, r.width, r.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${Math.max(0, spot.left)}px`;
  menu.style.top = `${Math.max(0, spot.top)}px`;
}
