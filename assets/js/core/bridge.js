// The page's one access to the host (the window program, or the test host in
// page tests). Every other module imports from here.
const host = window.__TARNEL__;

function missing() {
  return Promise.reject('Pas de programme hôte : la page doit être ouverte par Tarnel');
}

// Calls a command of the core or a shell facility ("shell:..."). Resolves with
// the JSON value (null without value) or an ArrayBuffer for raw bytes;
// rejects with the error text (a string). `onText`, when given, sees the
// pieces of the answer's long texts as they come ({key, size, text, value}),
// where the host sends them in pieces; only the promise tells that the
// answer came whole.
export function invoke(name, args = {}, onText = undefined) {
  return host ? host.invoke(name, args, onText) : missing();
}

// Calls `handler({event, payload})` for each event `name`; resolves with the
// function that stops listening.
export function listen(name, handler) {
  return host ? host.listen(name, handler) : missing();
}

// Sends an event to the listeners of every window.
export function emit(name, payload = null) {
  return host ? host.emit(name, payload) : missing();
}

// "main" or "impression".
export const windowLabel = host ? host.label : 'main';
