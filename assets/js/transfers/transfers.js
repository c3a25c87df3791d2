// Copies between back ends, drags out of the window and the transfer tab.
// Until they are built, nothing is copied and no transfer tab is offered.
export const transfersAvailable = false;

export async function copyBetweenBackends(from, items, to, dir) {
  void from;
  void items;
  void to;
  void dir;
  throw new Error("non disponible");
}

export function transferTab() {
  return null;
}
