// A big JavaScript source for the editor's tests and benchmarks: `blocks`
// blocks of ten lines (a class with two methods, a function, an arrow
// function in a constant), indented; 30,200 blocks make 302,000 lines and
// 19.8 MiB.
export function bigSource(blocks) {
  const out = [];
  const pad = ' '.repeat(15);
  for (let i = 0; i < blocks; i++) {
    out.push(
      `// Block ${i}: computes the running totals of the table rows and keys (see notes).`,
      `export class Ledger${i} extends Base {`,
      `  constructor(rows, label = "ledger-${i}") { super(rows); this.label = label; }`,
      '  total(values) {',
      `    let sum = 0; for (const v of values) sum += v * ${i % 97} + 0.5; // weighted sum`,
      `    return sum > 1000 ? sum - 1000 : "below the threshold for ${i}";`,
      '  }',
      '}',
      `function helper${i}(a, b) { return new Ledger${i}([a, b]).total([a, b, a + b]); }`,
      `const arrow${i} = (x) => helper${i}(x, x * 2) + 'a string of some length ok';`,
    );
  }
  return out.map((l) => pad + l).join('\n') + '\n';
}
