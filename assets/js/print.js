// Entry of the print page: shows the pending print job and prints it.
import DOMPurify from 'dompurify';
import { invoke } from './bridge.js';

const doc = document.getElementById('doc');

document.getElementById('print').addEventListener('click', () => {
  invoke('print_now').catch(() => {});
});
document.getElementById('close').addEventListener('click', () => {
  invoke('shell:window_close').catch(() => {});
});

invoke('print_take').then((job) => {
  if (Array.isArray(job)) {
    document.title = job[0];
    // The HTML comes from file contents: sanitised before it becomes markup.
    doc.innerHTML = DOMPurify.sanitize(job[1]);
  }
}).catch(() => {});
