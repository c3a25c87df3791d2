#pragma once
// Test hooks of the window program, compiled only into its test build
// (tarnel_test_window, used by the window tests and the start-up benchmark),
// never into the program users run; the program's own path is the same with
// or without them.
//
// Standard output gets "TARNEL_READY" once the main window's page has loaded,
// then "TARNEL_PAGE_READY" once the page has set its ready mark
// (data-ready="1" on its root element: its start-up has ended).
// Standard input takes one JSON request a line, answered on standard output
// as "TARNEL_RESULT {"id":N,"ok":true,"value":...}" (or "ok":false,"error"):
//   {"id":N, "eval": "<function body>", "window": "main", "world": "<name>"?}
//       runs the body as an async function in the window's top frame (main
//       world unless "world" is given) and answers its JSON value;
//   {"id":N, "close": "main"}        asks the window to close (as its close box);
//   {"id":N, "screenshot": "<file.png>", "window": "main"}  writes the visible view;
//   {"id":N, "windows": true}         the labels of the open windows;
//   {"id":N, "dialogs": true}         the program's dialogs on screen, with their
//       texts and buttons (label, place on the screen); "closeDialogs" answers
//       them as their close button would;
//   {"id":N, "inputOrder": true, "window": "main"}  the counts of the window's
//       key order (InputOrder::Counts): {released, seen, givenUp, held, silent}.
//   {"id":N, "markers": true, "window": "main"}  the counts of the marker keys
//       of menu shortcuts (WebWindow::MarkerCounts): {sent, back, givenUp}.
//
// With TARNEL_MAP_SHOT=<file.png> in the environment, 100 ms after the main
// window maps (or, on a machine too loaded to draw by then, once it has drawn
// its first frame), what the window shows on the screen is written to that file,
// and standard output gets "TARNEL_MAP_SHOT {"menu":[x,y,w,h],"view":[x,y,w,h]}"
// (the menu bar's and the web view's places in the picture).
//
// Frames of the preview folder ("qlpreview:" addresses) post
// {frameReport: {url, n, on, h1}} to the top page once loaded and after every
// change (from a script world of the tests' own): what a test cannot read
// across the frames' sandboxes.
//
// With TARNEL_PRINT_TO_FILE=<file.pdf> in the environment, printing writes
// that PDF file without showing the print dialog.
namespace tarnel::shell {

class GtkShell;

void start_test_hooks(GtkShell& shell);

}  // namespace tarnel::shell
