// The print window's page: shows the pending print job as a paper-like
// document under a toolbar and prints it on request. This window may only
// take the job, print it and close itself.
import DOMPurify from 'dompurify';
import { invoke, translateDom } from './core/core.js';
import { PRINT_CSS } from './editor/markdown.js';

const PAGE_CSS = `
body{background:#e9e9ec}
main{background:#fff;max-width:780px;margin:64px auto 40px;padding:56px 64px;box-shadow:0 2px 16px rgba(0,0,0,0.15)}
.toolbar{position:fixed;top:0;left:0;right:0;z-index:10;display:flex;align-items:center;gap:10px;padding:10px 16px;background:#232428;color:#dcdde2;font:13px system-ui,-apple-system,"Segoe UI",Cantarell,sans-serif}
.toolbar .hint{color:#a0a2ab}
.toolbar .spacer{flex:1}
.toolbar button{height:30px;padding:0 14px;border-radius:6px;border:1px solid #3a3c42;background:#2c2d32;color:inherit;font:inherit;cursor:pointer}
.toolbar button.primary{border-color:#5a4520;background:#3a2e18;color:#f3d9a8}
@media print{
body{background:#fff}
.toolbar{display:none}
main{margin:0;padding:0;box-shadow:none;max-width:none}
}
`;

translateDom(document.body);

const style = document.createElement('style');
// The document style of printed Markdown first, then the window's own rules.
style.textContent = PRINT_CSS + PAGE_CSS;
document.head.appendChild(style);

const doc = document.getElementById('doc');

document.getElementById('print').addEventListener('click', () => {
  // A failure is not shown: the system's print dialog speaks for itself.
  invoke('print_now').catch(() => {});
});
document.getElementById('close').addEventListener('click', () => {
  invoke('shell:window_close').catch(() => {});
});

invoke('print_take').then((job) => {
  if (Array.isArray(job)) {
    document.title = job[0];
    // The HTML is made from file contents: sanitised before it becomes markup.
    doc.innerHTML = DOMPurify.sanitize(job[1]);
  }
}).catch(() => {});
