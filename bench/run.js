'use strict';
// The benchmarks: every figure beside the figure it is compared with, measured
// in this one run, with its target. See bench/README.md.
//
//   npm run bench [-- --quick] [-- --only 1,4]
//
// Each measurement runs in its own child process (bench/child.js, or the C++
// program bench/engine_bench.cpp), so a model the engine cannot load, a crash
// or a hang is reported for that figure and the rest go on.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { MODELS, modelFile, addonPath } = require('./lib/addon');
const { cppBuilds, ensureBuilt, runEngineBench, benchLines, childFailure, withRemark, addonEngine } = require('./lib/native');
const { countFlops } = require('./lib/flops');
const { corePeak } = require('./lib/cpu');
const { writeTinyModel } = require('./lib/tiny-model');
const { Report, time, ratio, mib, number, diff } = require('./lib/report');

const SETTINGS = {
  full: { request: 1.5, ort: 1.5, tiny: 1, eventLoop: 2, scaling: 1.5, memoryRounds: 3 },
  quick: { request: 0.3, ort: 0.3, tiny: 0.3, eventLoop: 0.5, scaling: 0.3, memoryRounds: 1 },
};
// Scaling and memory run more sessions at once than libuv's default pool of 4.
const WIDE_POOL = process.env.UV_THREADPOOL_SIZE || '8';
const CHILD_TIMEOUT_MS = 180000;
const FIGURES = [1, 2, 3, 4, 5, 6, 7];

function parseArgs(argv) {
  const onlyAt = argv.indexOf('--only');
  const only = onlyAt >= 0 ? new Set(String(argv[onlyAt + 1]).split(',').map(Number)) : new Set(FIGURES);
  if (![...only].every((n) => FIGURES.includes(n))) throw new Error(`--only takes figure numbers from ${FIGURES.join(',')}`);
  return { quick: argv.includes('--quick'), only };
}

const progress = (text) => process.stderr.write(`... ${text}\n`);

// Runs one task of bench/lib/tasks.js in a fresh node; returns its result or { error }.
function child(task, params, poolSize) {
  const env = { ...process.env };
  if (poolSize) env.UV_THREADPOOL_SIZE = poolSize;
  const result = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, 'child.js'), task, JSON.stringify(params)],
    { env, encoding: 'utf8', timeout: CHILD_TIMEOUT_MS });
  const lines = benchLines(result.stdout || '');
  const last = lines[lines.length - 1];
  if (!last) return { error: childFailure(result) };
  if (last.error) return { error: withRemark(last.error, result) };
  return last;
}

const ok = (result) => Boolean(result) && !result.error && !result.skipped;
const median = (result) => (ok(result) ? result.median_us : undefined);
const cell = (result) => (ok(result) ? time(result.median_us) : result?.skipped ? 'skipped' : 'failed');

function modelParams(model, seconds) {
  return {
    model: modelFile(model.name, '.mnn'),
    input: modelFile(model.name, '.in.bin'),
    ref: modelFile(model.name, '.ref.bin'),
    shape: model.shape,
    seconds,
  };
}

// Reports every failed measurement of a figure (a C++ build that failed is reported once, at the start).
function reportFailures(report, entries) {
  for (const [what, result] of entries) {
    if (result && result.error && !result.unbuilt) report.failure(what, result.error);
  }
}

// engine_bench of one build with `options`; { error, unbuilt } when the build failed.
function runCpp(build, options) {
  if (!build.exe) return { error: 'not built', unbuilt: true };
  return runEngineBench(build.exe, options, CHILD_TIMEOUT_MS);
}

// A ratio against its limit; met is null when either side is missing.
function ratioTarget(report, figure, what, numerator, denominator, comparison, limit) {
  const value = numerator / denominator;
  const known = Number.isFinite(value);
  const met = !known ? null : comparison === '<=' ? value <= limit : value >= limit;
  report.target(figure, what, known ? ratio(value) : '-', `${comparison} ${limit}x`, met);
}

// ---------------------------------------------------------------------------
// Figures

function perRequest(ctx) {
  const { report, builds, settings } = ctx;
  report.section('1. Per request (median): the addon from Run to the callback vs the same steps in C++');
  report.note('C++ request = createSession, resize, copy in, runSession, copy outputs, releaseSession; runSession = a run alone;');
  report.note('Run() call = how long the addon\'s Run call itself holds the JavaScript thread.');
  const rows = [];
  const failures = [];
  for (const model of MODELS) {
    progress(`figure 1: ${model.name}`);
    const params = modelParams(model, settings.request);
    const addon = child('request', params);
    const cpp = {};
    for (const build of builds) {
      cpp[build.key] = runCpp(build, { ...params, modes: 'request,run' });
    }
    ctx.results.perRequest[model.name] = { addon, cpp };
    const at = (key, mode) => (cpp[key] && cpp[key].error ? cpp[key] : cpp[key]?.[mode]);
    rows.push([model.name, cell(addon), cell(at('engine', 'request')), cell(at('engine', 'run')),
      ctx.mnn ? cell(at('mnn', 'request')) : 'no MNN_ROOT', ctx.mnn ? cell(at('mnn', 'run')) : '-',
      ok(addon) ? time(addon.call_median_us) : '-',
      ok(addon) ? diff(addon.max_abs_diff) : '-', ok(cpp.engine) ? diff(cpp.engine.request.max_abs_diff) : '-']);
    failures.push([`${model.name} addon`, addon], ...builds.map((b) => [`${model.name} ${b.label} C++`, cpp[b.key]]));
  }
  report.table(['model', 'addon', 'engine request', 'engine runSession', 'MNN request', 'MNN runSession', 'Run() call', 'addon max|diff|', 'engine max|diff|'], rows);
  reportFailures(report, failures);
  for (const model of MODELS) {
    const { addon, cpp } = ctx.results.perRequest[model.name];
    const same = cpp[ctx.addonEngine];
    ratioTarget(report, 1, `${model.name}: addon / MNN runSession`, median(addon), median(cpp.mnn?.run), '<=', 1.0);
    report.note(`    addon / ${ctx.addonEngineLabel} C++ request: ${ratio(median(addon) / median(same?.request))}` +
      `, / its runSession: ${ratio(median(addon) / median(same?.run))}` +
      `; MNN request / MNN runSession: ${ratio(median(cpp.mnn?.request) / median(cpp.mnn?.run))}`);
  }
}

function againstOnnxRuntime(ctx) {
  const { report, settings } = ctx;
  report.section('2. Per request (median): the addon on NAME.mnn vs onnxruntime-node run on NAME.onnx (1 thread)');
  const models = MODELS.filter((m) => m.onnx);
  for (const model of models) {
    progress(`figure 2: ${model.name}`);
    ctx.results.ort[model.name] =
      child('onnxRuntime', { ...modelParams(model, settings.ort), onnx: modelFile(model.name, '.onnx') });
  }
  const measured = models.filter((m) => ok(ctx.results.ort[m.name]));
  if (measured.length) {
    report.note(`onnxruntime-node ${ctx.results.ort[measured[0].name].ort_version || ''}, measured in alternating rounds in one process`);
    report.table(['model', 'addon', 'onnxruntime', 'addon max|diff|', 'ort max|diff|'], measured.map((m) => {
      const r = ctx.results.ort[m.name];
      return [m.name, cell(r.addon), cell(r.ort), diff(r.addon_diff), diff(r.ort_diff)];
    }));
  }
  for (const model of models) {
    const result = ctx.results.ort[model.name];
    if (result.skipped) report.note(`  ${model.name}: skipped - ${result.skipped}`);
    reportFailures(report, [[model.name, result]]);
    ratioTarget(report, 2, `${model.name}: addon / onnxruntime run`, median(result.addon), median(result.ort), '<=', 1.0);
  }
}

function throughputVsPeak(ctx) {
  const { report } = ctx;
  const peak = ctx.peak;
  report.section('3. GFLOP/s per model vs one core\'s FMA peak');
  if (!peak) {
    report.note('  no CPU clock found; skipped');
    return;
  }
  report.note(`peak = 2 FMA x 8 lanes x 2 FLOP x ${(peak.mhz / 1e3).toFixed(3)} GHz (${peak.source}) = ` +
    `${peak.peakGflops.toFixed(1)} GFLOP/s; FLOPs = 2 per multiply-add of convolutions and inner products`);
  if (peak.avx512) report.note('this CPU has AVX-512: code using its 16 lanes can exceed this peak, up to twice over');
  const rate = (flops, us) => {
    if (!Number.isFinite(us)) return '-';
    const gflops = flops / (us * 1e3);
    return `${gflops.toFixed(1)} (${((100 * gflops) / peak.peakGflops).toFixed(0)}%)`;
  };
  const rows = [];
  for (const model of MODELS) {
    let flops;
    try {
      flops = countFlops(modelFile(model.name, '.mnn'), model.shape);
    } catch (error) {
      report.failure(`${model.name} FLOP count`, error.message);
      continue;
    }
    const measured = ctx.results.perRequest[model.name];
    const ort = ctx.results.ort[model.name];
    rows.push([model.name, (flops / 1e6).toFixed(1),
      rate(flops, median(measured?.addon)), rate(flops, median(measured?.cpp.engine?.run)),
      rate(flops, median(measured?.cpp.mnn?.run)), rate(flops, median(ort?.ort))]);
  }
  report.table(['model', 'MFLOP', 'addon request', 'engine runSession', 'MNN runSession', 'onnxruntime run'], rows);
  if (!Object.keys(ctx.results.perRequest).length) report.note('  (times come from figures 1 and 2; run them too)');
}

function bindingOverhead(ctx) {
  const { report, settings, tiny, builds } = ctx;
  report.section(`4. Binding overhead on ${tiny.name} (median per request)`);
  progress('figure 4: tiny model');
  const params = { model: tiny.model, input: tiny.input, ref: tiny.ref, shape: tiny.shape, seconds: settings.tiny };
  const measured = child('requestAndPoolFloor', { ...params, seconds: 2 * settings.tiny });
  const addon = ok(measured) ? { ...measured.addon, max_abs_diff: measured.max_abs_diff } : measured;
  const build = builds.find((b) => b.key === ctx.addonEngine);
  const cpp = build ? runCpp(build, { ...params, modes: 'request' })
    : { error: `no C++ build for the addon's engine (${ctx.addonEngineLabel}): set MNN_ROOT` };
  const cppRequest = cpp.error ? cpp : cpp.request;
  report.table(['model', 'addon', `${ctx.addonEngineLabel} C++ request`, 'pool round trip (crypto.randomFill)', 'addon max|diff|'],
    [[tiny.name, cell(addon), cell(cppRequest), ok(measured) ? cell(measured.pool) : '-', ok(addon) ? diff(addon.max_abs_diff) : '-']]);
  report.note('  (the addon and the pool round trip in alternating rounds in one process)');
  reportFailures(report, [['addon', addon], ['C++', cppRequest]]);
  ratioTarget(report, 4, 'tiny: addon / C++ request', median(addon), median(cppRequest), '<=', 1.2);
  const us = median(addon);
  report.target(4, 'tiny: addon per request', time(us), '< 20 us', Number.isFinite(us) ? us < 20 : null);
}

function eventLoopDelay(ctx) {
  const { report, settings } = ctx;
  report.section('5. Event-loop delay while 4 MNNSession objects run back to back');
  report.note('monitorEventLoopDelay({ resolution: 1 }): each value is the whole interval between 1 ms timer ticks.');
  const delayRow = (name, result, runs) => [name, runs, `${number(result.mean_ms, 2)} ms`,
    `${number(result.p99_ms, 2)} ms`, `${number(result.max_ms, 2)} ms`];
  const rows = [];
  const results = [];
  for (const model of MODELS) {
    progress(`figure 5: ${model.name}`);
    const result = child('eventLoop', { ...modelParams(model, settings.eventLoop), sessions: 4 });
    results.push([model.name, result]);
    if (ok(result)) rows.push(delayRow(model.name, result, result.runs));
  }
  progress('figure 5: baselines');
  const baseline = child('eventLoopBaseline', { seconds: settings.eventLoop / 2, loops: 4, iterations: 1000 });
  if (ok(baseline)) {
    rows.push(delayRow('baseline: idle', baseline.idle, '-'),
      delayRow('baseline: 4 chains of crypto.pbkdf2', baseline.pool, baseline.pool.runs));
  }
  report.table(['work', 'runs', 'mean', 'p99', 'max'], rows);
  reportFailures(report, [...results, ['baselines', baseline]]);
  for (const [name, result] of results) {
    const p99 = ok(result) ? result.p99_ms : NaN;
    report.target(5, `${name}: event-loop delay p99`, Number.isFinite(p99) ? `${p99.toFixed(2)} ms` : '-', '<= 2 ms',
      Number.isFinite(p99) ? p99 <= 2 : null);
  }
}

function scaling(ctx) {
  const { report, settings } = ctx;
  report.section(`6. Scaling: k MNNSession objects running at once (UV_THREADPOOL_SIZE=${WIDE_POOL})`);
  const ks = [1, 2, 4, 8, 16, 32, 64, 128].filter((k) => k < Number(WIDE_POOL)).concat(Number(WIDE_POOL));
  report.note(`machine: ${os.availableParallelism()} CPUs (shared with whatever else runs)`);
  report.note('C++ rows: k threads at once, each with its own interpreter doing the addon\'s request steps back to back,');
  report.note('which is what the engine and this machine give without Node\'s pool in between.');
  const results = [];
  const cppResults = [];
  for (const model of MODELS) {
    progress(`figure 6: ${model.name}`);
    const params = modelParams(model, settings.scaling);
    results.push([model.name, child('scaling', { ...params, ks }, WIDE_POOL)]);
    for (const build of ctx.builds) {
      const cpp = runCpp(build, { ...params, modes: 'scaling', threads: ks });
      cppResults.push([`${model.name}: ${build.key === 'mnn' ? 'MNN' : 'engine'} C++`, cpp.error ? cpp : cpp.scaling]);
    }
  }
  const rows = [];
  for (const [name, result] of [...results, ...cppResults]) {
    if (!ok(result)) continue;
    const one = result.results[0].per_second;
    rows.push([name, ...result.results.map((r) => `${number(r.per_second)}/s (${number(r.per_second / (r.k * one), 2)})`)]);
  }
  const okResult = results.find(([, r]) => ok(r));
  if (okResult) report.table(['model (runs/s, share of k x one)', ...okResult[1].results.map((r) => `k=${r.k}`)], rows);
  reportFailures(report, [...results, ...cppResults]);
  for (const [name, result] of results) {
    if (!ok(result)) {
      report.target(6, `${name}: throughput at k=${WIDE_POOL} / (k x one)`, '-', '>= 0.8', null);
      continue;
    }
    const one = result.results[0].per_second;
    for (const r of result.results.slice(1)) {
      const share = r.per_second / (r.k * one);
      report.target(6, `${name}: throughput at k=${r.k} / (k x one)`, number(share, 2), '>= 0.8', share >= 0.8);
    }
  }
}

function memory(ctx) {
  const { report, settings, builds, tiny } = ctx;
  report.section('7. Memory');
  report.note(`addon: (peak RSS with ${WIDE_POOL} runs of one MNNSession in flight - peak with 1) / ${Number(WIDE_POOL) - 1};`);
  report.note('C++: RSS added by each of 4 further live sessions, each staged and run once.');
  const rows = [];
  const failures = [];
  for (const model of MODELS) {
    progress(`figure 7: ${model.name}`);
    const params = modelParams(model, 0);
    const addon = child('memory', { ...params, concurrent: Number(WIDE_POOL), rounds: settings.memoryRounds }, WIDE_POOL);
    const cpp = {};
    for (const build of builds) {
      const result = runCpp(build, { ...params, modes: 'memory', sessions: 4 });
      cpp[build.key] = result.error ? result : result.memory;
    }
    const bytes = (r) => (ok(r) ? mib(r.bytes_per_session) : 'failed');
    rows.push([model.name, bytes(addon), bytes(cpp.engine), ctx.mnn ? bytes(cpp.mnn) : 'no MNN_ROOT']);
    failures.push([`${model.name} addon`, addon], ...builds.map((b) => [`${model.name} ${b.label} C++`, cpp[b.key]]));
  }
  report.table(['model (bytes per extra session)', 'addon (peak RSS)', 'engine C++', 'MNN C++'], rows);
  reportFailures(report, failures);

  progress('figure 7: RSS over 20,000 runs');
  const flat = child('rssOverRuns', { model: tiny.model, input: tiny.input, ref: tiny.ref, shape: tiny.shape, checkpoints: [1000, 10000, 20000] });
  if (!ok(flat)) {
    report.failure('RSS over 20,000 runs', flat.error);
    report.target(7, 'tiny: RSS growth from 10,000 to 20,000 runs', '-', '<= 1 MiB', null);
    return;
  }
  report.table(['one MNNSession, tiny model', ...flat.readings.map((r) => `after ${r.runs} runs`)],
    [['RSS', ...flat.readings.map((r) => mib(r.rss))],
      ['V8 heap (total)', ...flat.readings.map((r) => mib(r.heap))],
      ['external memory', ...flat.readings.map((r) => mib(r.external))]]);
  const rssAt = (runs) => flat.readings.find((r) => r.runs === runs).rss;
  report.note(`  growth from 1,000 to 10,000 runs (the process warming up): ${mib(rssAt(10000) - rssAt(1000))}`);
  const growth = rssAt(20000) - rssAt(10000);
  report.target(7, 'tiny: RSS growth from 10,000 to 20,000 runs', mib(growth), '<= 1 MiB', growth <= 2 ** 20);
}

// ---------------------------------------------------------------------------

function buildCpp(report) {
  const builds = cppBuilds();
  for (const build of builds) {
    progress(`C++ bench program against the ${build.label}`);
    Object.assign(build, ensureBuilt(build, progress));
    if (build.error) report.failure(`C++ bench program (${build.label})`, build.error);
  }
  return builds;
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const settings = args.quick ? SETTINGS.quick : SETTINGS.full;
  const report = new Report();
  const started = Date.now();
  const addonBuilt = fs.existsSync(addonPath);
  const engine = addonBuilt ? addonEngine(addonPath) : 'engine';
  const peak = corePeak();
  report.section('mnn-node benchmarks');
  report.note(`addon: ${addonPath} (${!addonBuilt ? 'MISSING: build it first' : engine === 'mnn' ? 'linked to real MNN' : 'embedded engine'})`);
  report.note(`node ${process.version}, ${peak ? `${peak.cpu} at ${(peak.mhz / 1e3).toFixed(3)} GHz` : os.cpus()[0]?.model}` +
    `, ${os.availableParallelism()} CPUs${args.quick ? ', --quick' : ''}`);
  const builds = buildCpp(report);
  if (!builds.some((b) => b.key === 'mnn')) {
    report.note(process.env.MNN_ROOT
      ? `MNN_ROOT=${process.env.MNN_ROOT} has no include/MNN/Interpreter.hpp and lib/libMNN.so: the real-MNN figures are skipped`
      : 'MNN_ROOT is not set: the real-MNN figures are skipped');
  }
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'mnn-bench-'));
  const ctx = {
    report, settings, builds, peak,
    mnn: builds.some((b) => b.key === 'mnn'),
    addonEngine: engine,
    addonEngineLabel: engine === 'mnn' ? 'MNN' : 'engine',
    tiny: writeTinyModel(scratch),
    results: { perRequest: {}, ort: {} },
  };
  const figures = [perRequest, againstOnnxRuntime, throughputVsPeak, bindingOverhead, eventLoopDelay, scaling, memory];
  try {
    figures.forEach((figure, i) => {
      if (args.only.has(i + 1)) figure(ctx);
    });
    report.summary();
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  report.note(`(${((Date.now() - started) / 1000).toFixed(0)} s)`);
}

main();
