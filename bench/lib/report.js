'use strict';
// Prints the bench's tables and keeps every figure that has a target for the
// closing summary.

const time = (us) => {
  if (us === undefined || us === null || !Number.isFinite(us)) return '-';
  if (us < 1000) return `${us.toFixed(1)} us`;
  return `${(us / 1000).toFixed(2)} ms`;
};
const ratio = (x) => (Number.isFinite(x) ? `${x.toFixed(2)}x` : '-');
const mib = (bytes) => (Number.isFinite(bytes) ? `${(bytes / 2 ** 20).toFixed(1)} MiB` : '-');
const number = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : '-');
const diff = (x) => (x === null || x === undefined ? '-' : Number.isFinite(x) ? x.toExponential(1) : 'mismatch');

// Rows of cells -> aligned text; the first column left-aligned, the rest right.
function formatTable(headers, rows) {
  const all = [headers, ...rows].map((row) => row.map((cell) => String(cell)));
  const widths = headers.map((_, i) => Math.max(...all.map((row) => (row[i] || '').length)));
  const line = (row) => row.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  ');
  return [line(all[0]), widths.map((w) => '-'.repeat(w)).join('  '), ...all.slice(1).map(line)].join('\n');
}

class Report {
  constructor(out = (text) => process.stdout.write(`${text}\n`)) {
    this.out = out;
    this.targets = [];
  }

  section(title) {
    this.out(`\n${title}\n${'='.repeat(title.length)}`);
  }

  note(text) {
    this.out(text);
  }

  table(headers, rows) {
    if (rows.length) this.out(formatTable(headers, rows));
  }

  failure(what, message) {
    this.out(`  ${what}: FAILED - ${message.split('\n').join('\n    ')}`);
  }

  // A figure against its target: `shown` and `goal` are text; `met` true, false or null (not measured).
  target(figure, what, shown, goal, met) {
    this.targets.push({ figure, what, shown, goal, met });
    const verdict = met === null ? 'not measured' : met ? 'met' : 'MISSED';
    this.out(`  ${what}: ${shown}  (target ${goal}: ${verdict})`);
  }

  summary() {
    this.section('Targets');
    const verdict = (met) => (met === null ? 'not measured' : met ? 'met' : 'MISSED');
    this.table(['figure', 'measure', 'value', 'target', 'verdict'],
      this.targets.map((t) => [t.figure, t.what, t.shown, t.goal, verdict(t.met)]));
    const missed = this.targets.filter((t) => t.met === false).length;
    const unmeasured = this.targets.filter((t) => t.met === null).length;
    this.out(`\n${this.targets.length - missed - unmeasured} met, ${missed} missed, ${unmeasured} not measured`);
  }
}

module.exports = { Report, formatTable, time, ratio, mib, number, diff };
