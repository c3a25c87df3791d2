// The folder-watch loop and the "fs-changed" listener. Until they are built,
// no folder is watched.
export function startWatching(getTrees, getTabs) {
  void getTrees;
  void getTabs;
}
