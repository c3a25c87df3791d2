// Window program, an isolated world of every frame inside the app's page
// (previews, viewers, their own frames): tells the window of each button
// release the frame sees, as the bridge's world does for the top page, so
// that keys typed after a click in a frame wait no longer than keys typed
// after one in the page (InputOrder). The handler of this world takes
// nothing else; the frames' own scripts reach neither it nor this world.
(() => {
  if (window === window.top) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tarnelPointer;
  if (!handler) return;
  window.addEventListener('mouseup', (e) => { if (e.isTrusted) handler.postMessage(''); }, true);
})();
