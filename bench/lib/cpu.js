'use strict';
// One core's float32 FMA peak: 2 FMA units x 8 lanes (AVX2) x 2 FLOP per
// cycle, at the clock lscpu reports (or the kernel's, when lscpu shows none).
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');

const FLOP_PER_CYCLE = 2 * 8 * 2;

function lscpuMhz() {
  const result = spawnSync('lscpu', [], { encoding: 'utf8' });
  if (result.status !== 0) return null;
  for (const label of ['CPU max MHz', 'CPU MHz']) {
    const match = result.stdout.match(new RegExp(`^${label}:\\s*([\\d.]+)`, 'm'));
    if (match) return { mhz: Number(match[1]), source: `lscpu "${label}"` };
  }
  return null;
}

function procCpuinfoMhz() {
  const match = cpuinfo().match(/^cpu MHz\s*:\s*([\d.]+)/m);
  return match ? { mhz: Number(match[1]), source: '/proc/cpuinfo; lscpu shows no clock' } : null;
}

function cpuinfo() {
  try {
    return fs.readFileSync('/proc/cpuinfo', 'utf8');
  } catch {
    return '';
  }
}

const modelName = () => cpuinfo().match(/^model name\s*:\s*(.*)$/m)?.[1] ?? 'unknown CPU';
// 16-lane FMA: code that uses it can pass the 8-lane peak, up to twice over.
const hasAvx512 = () => /^flags\s*:.*\bavx512f\b/m.test(cpuinfo());

// { mhz, source, cpu, avx512, peakGflops } or null when no clock is known.
function corePeak() {
  const clock = lscpuMhz() || procCpuinfoMhz();
  if (!clock) return null;
  return { ...clock, cpu: modelName(), avx512: hasAvx512(), peakGflops: (clock.mhz / 1e3) * FLOP_PER_CYCLE };
}

module.exports = { corePeak, FLOP_PER_CYCLE };
