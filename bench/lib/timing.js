'use strict';
// Timing loops and summaries shared by every measurement.

const nowNs = () => process.hrtime.bigint();
const elapsedUs = (startNs) => Number(nowNs() - startNs) / 1e3;

// Sorted samples (microseconds) -> { iterations, median_us, mean_us, min_us, p90_us }.
function summarize(samples) {
  const sorted = Float64Array.from(samples).sort();
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
  const sum = sorted.reduce((a, b) => a + b, 0);
  return {
    iterations: sorted.length,
    median_us: at(0.5),
    mean_us: sum / sorted.length,
    min_us: sorted[0],
    p90_us: at(0.9),
  };
}

// Calls `step` (async; resolves with its own duration in microseconds) one at
// a time until `seconds` have passed and at least `minIterations` ran.
async function collect(step, { seconds, minIterations = 5, maxIterations = 1e6, warmup = 2 }) {
  for (let i = 0; i < warmup; i++) await step();
  const samples = [];
  const start = nowNs();
  while (samples.length < maxIterations &&
         (samples.length < minIterations || elapsedUs(start) < seconds * 1e6)) {
    samples.push(await step());
  }
  return samples;
}

// Alternates several measured steps in rounds, so that drift in the machine's
// load falls on all of them alike. steps: { name: step } -> { name: summary }.
async function interleave(steps, { seconds, rounds = 4, minIterations = 5 }) {
  const samples = Object.fromEntries(Object.keys(steps).map((name) => [name, []]));
  for (let round = 0; round < rounds; round++) {
    for (const [name, step] of Object.entries(steps)) {
      const warmup = round === 0 ? 2 : 0;
      const minimum = Math.ceil(minIterations / rounds);
      samples[name].push(...await collect(step, { seconds: seconds / rounds, minIterations: minimum, warmup }));
    }
  }
  return Object.fromEntries(Object.entries(samples).map(([name, s]) => [name, summarize(s)]));
}

module.exports = { nowNs, elapsedUs, summarize, collect, interleave };
