'use strict';
// The measurements that run inside a child process (bench/child.js), one per
// process, so that a crash or a hang in one is reported and the rest go on.
// Each takes a plain object of parameters and resolves with a plain object.
const crypto = require('node:crypto');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { nowNs, elapsedUs, summarize, collect, interleave } = require('./timing');
const { openModel, runOnce, timedRun, readFloats, maxAbsDiff, firstOutput } = require('./addon');

const poolSize = () => Number(process.env.UV_THREADPOOL_SIZE) || 4;
const tick = () => new Promise(setImmediate);

// A session of the model in p ({ model, input, shape }) and the first run's accuracy.
async function openChecked(p) {
  const opened = openModel(p.model, readFloats(p.input), p.shape);
  const outputs = await runOnce(opened.session, opened.inputs);
  const diff = p.ref ? maxAbsDiff(firstOutput(outputs), readFloats(p.ref)) : null;
  return { ...opened, diff };
}

// Per request, from Run to the callback, one request at a time; and the
// time the Run call itself takes on the JavaScript thread.
async function request(p) {
  const { session, inputs, diff } = await openChecked(p);
  const callTimes = [];
  const samples = await collect(() => timedRun(session, inputs, callTimes), { seconds: p.seconds });
  return { ...summarize(samples), call_median_us: summarize(callTimes).median_us, max_abs_diff: diff };
}

// Per request beside the floor under any request served on the thread pool:
// a round trip of Node's smallest pool job, crypto.randomFill of 16 bytes.
async function requestAndPoolFloor(p) {
  const { session, inputs, diff } = await openChecked(p);
  const bytes = new Uint8Array(16);
  const poolStep = () => new Promise((resolve, reject) => {
    const start = nowNs();
    crypto.randomFill(bytes, (error) => (error ? reject(error) : resolve(elapsedUs(start))));
  });
  const timings = await interleave({ addon: () => timedRun(session, inputs), pool: poolStep }, { seconds: p.seconds });
  return { ...timings, max_abs_diff: diff };
}

// onnxruntime-node, or why it is not there to compare with.
function loadOnnxRuntime() {
  try {
    return { ort: require('onnxruntime-node') };
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    const absent = /'onnxruntime-node'/.test(error.message);
    return { skipped: absent ? 'onnxruntime-node is not installed (see bench/README.md)' : error.message.split('\n')[0] };
  }
}

// The addon on the .mnn file beside onnxruntime-node on the .onnx file, in alternating rounds.
async function onnxRuntime(p) {
  const { ort, skipped } = loadOnnxRuntime();
  if (!ort) return { skipped };
  const addon = await openChecked(p);
  const ortSession = await ort.InferenceSession.create(p.onnx, {
    executionProviders: ['cpu'],
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const data = readFloats(p.input);
  const ortRun = () => ortSession.run({ [ortSession.inputNames[0]]: new ort.Tensor('float32', data, p.shape) });
  const ortOutputs = await ortRun();
  const ortDiff = maxAbsDiff(ortOutputs[ortSession.outputNames[0]].data, readFloats(p.ref));
  const timings = await interleave({
    addon: () => timedRun(addon.session, addon.inputs),
    ort: async () => {
      const start = nowNs();
      await ortRun();
      return elapsedUs(start);
    },
  }, { seconds: 2 * p.seconds });
  return { ...timings, addon_diff: addon.diff, ort_diff: ortDiff, ort_version: ort.env?.versions?.common };
}

// Runs each session back to back, each starting its next run from its
// callback, until `seconds` have passed; resolves with the runs completed.
function runBackToBack(sessions, seconds) {
  const deadline = nowNs() + BigInt(Math.round(seconds * 1e9));
  let completed = 0;
  const loops = sessions.map(({ session, inputs }) => new Promise((resolve, reject) => {
    const next = () => {
      if (nowNs() >= deadline) return resolve();
      session.Run(inputs, (error) => {
        if (error) return reject(error);
        completed++;
        next();
      });
    };
    next();
  }));
  return Promise.all(loops).then(() => completed);
}

async function openMany(p, count) {
  const sessions = [];
  for (let i = 0; i < count; i++) sessions.push(await openChecked(p));
  return sessions;
}

// The event-loop delay histogram while `work` runs; values are the whole
// interval between ticks of a 1 ms timer, as Node reports them.
async function delayWhile(work) {
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  histogram.enable();
  const runs = await work();
  histogram.disable();
  const ms = (ns) => ns / 1e6;
  return { runs, p99_ms: ms(histogram.percentile(99)), max_ms: ms(histogram.max), mean_ms: ms(histogram.mean) };
}

// Event-loop delay while `sessions` MNNSession objects run back to back.
async function eventLoop(p) {
  const sessions = await openMany(p, p.sessions);
  return { sessions: p.sessions, ...await delayWhile(() => runBackToBack(sessions, p.seconds)) };
}

// The same histogram with nothing to do, and with `loops` chains of pool-only
// work (crypto.pbkdf2) that leave the JavaScript thread nothing but callbacks:
// what this machine gives any addon.
async function eventLoopBaseline(p) {
  const idle = await delayWhile(() => new Promise((resolve) => setTimeout(() => resolve(0), p.seconds * 1000)));
  const deadline = nowNs() + BigInt(Math.round(p.seconds * 1e9));
  const pool = await delayWhile(async () => {
    let runs = 0;
    const chain = () => new Promise((resolve, reject) => {
      const next = () => {
        if (nowNs() >= deadline) return resolve();
        crypto.pbkdf2('password', 'salt', p.iterations, 32, 'sha256', (error) => {
          if (error) return reject(error);
          runs++;
          next();
        });
      };
      next();
    });
    await Promise.all(Array.from({ length: p.loops }, chain));
    return runs;
  });
  return { idle, pool };
}

// Throughput of k MNNSession objects running at once, for each k in p.ks,
// measured in alternating rounds so that changes in the machine's load fall
// on every k alike.
async function scaling(p, rounds = 3) {
  const ks = p.ks.filter((k) => k <= poolSize());
  const sessions = await openMany(p, Math.max(...ks));
  const totals = ks.map((k) => ({ k, runs: 0, seconds: 0 }));
  for (let round = 0; round < rounds; round++) {
    for (const total of totals) {
      const start = nowNs();
      total.runs += await runBackToBack(sessions.slice(0, total.k), p.seconds / rounds);
      total.seconds += elapsedUs(start) / 1e6;
    }
  }
  return { pool_size: poolSize(), results: totals.map((t) => ({ ...t, per_second: t.runs / t.seconds })) };
}

// The largest RSS sampled while `concurrent` runs of one session are in flight, over rounds.
async function peakRssDuring(session, inputs, concurrent, rounds) {
  let peak = 0;
  for (let round = 0; round < rounds; round++) {
    let pending = concurrent;
    let failure = null;
    for (let i = 0; i < concurrent; i++) {
      session.Run(inputs, (error) => {
        failure = failure || error;
        pending--;
      });
    }
    while (pending > 0) {
      peak = Math.max(peak, process.memoryUsage.rss());
      await tick();
    }
    if (failure) throw failure;
    global.gc();
  }
  return peak;
}

// Bytes that each further engine session (a run in flight) adds to the peak
// RSS. The single runs come first: memory that many runs at once leave in the
// allocator would otherwise hide them.
async function memory(p) {
  const { session, inputs } = await openChecked(p);
  const concurrent = Math.min(p.concurrent, poolSize());
  const single = await peakRssDuring(session, inputs, 1, 3 * p.rounds);
  const many = await peakRssDuring(session, inputs, concurrent, p.rounds);
  return {
    concurrent,
    peak_single: single,
    peak_concurrent: many,
    bytes_per_session: (many - single) / (concurrent - 1),
  };
}

// RSS (after garbage collection) at the start and after each checkpoint of sequential runs.
async function rssOverRuns(p) {
  const { session, inputs } = await openChecked(p);
  for (let i = 0; i < 100; i++) await runOnce(session, inputs);
  const reading = (runs) => {
    global.gc();
    const usage = process.memoryUsage();
    return { runs, rss: usage.rss, heap: usage.heapTotal, external: usage.external };
  };
  const readings = [reading(0)];
  let runs = 0;
  for (const checkpoint of p.checkpoints) {
    for (; runs < checkpoint; runs++) await runOnce(session, inputs);
    await tick(); // lets finalizers of collected outputs run
    readings.push(reading(runs));
  }
  return { readings };
}

module.exports = { request, requestAndPoolFloor, onnxRuntime, eventLoop, eventLoopBaseline, scaling, memory, rssOverRuns };
