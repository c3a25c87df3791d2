// A small PDF made by hand for the viewer tests: one page per size given
// ([width, height] in points), each filled with a blue band near its top.
export function makePdf(sizes) {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>'];
  const kids = sizes.map((_, i) => `${3 + 2 * i} 0 R`).join(' ');
  objects.push(`<< /Type /Pages /Kids [${kids}] /Count ${sizes.length} >>`);
  sizes.forEach(([w, h]) => {
    const draw = `0 0 1 rg 20 ${h - 120} ${w - 40} 100 re f`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${w} ${h}] /Contents ${objects.length + 2} 0 R >>`);
    objects.push(`<< /Length ${draw.length} >>\nstream\n${draw}\nendstream`);
  });
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

/** Three pages, the first in landscape (A4). */
export const threePages = () => makePdf([[842, 595], [595, 842], [595, 842]]);
