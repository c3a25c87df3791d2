// Entry of the application page. Minimal for now: shows that the bridge works.
import { invoke, listen, windowLabel } from './bridge.js';

const status = document.getElementById('status');
status.textContent = `Tarnel (${windowLabel})`;

listen('quitter', () => {
  invoke('app_quit').catch((e) => { status.textContent = String(e); });
});

document.documentElement.dataset.ready = '1';
