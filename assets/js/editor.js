// Editor tabs and the open dispatcher. Until the editor is built, no file
// opens: `makeFileTab` fails with a plain message, which the shell shows as
// "Ouverture impossible : {}".
export class EditorTab {}

/** A new tab for a file of a back end (`getLocalRoot` reads the workspace's
 *  current local root). */
export async function makeFileTab(backend, path, getLocalRoot) {
  void backend;
  void path;
  void getLocalRoot;
  throw new Error("Éditeur non disponible");
}
