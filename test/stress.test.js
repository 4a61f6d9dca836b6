'use strict';
// Load and lifetime under stress: a thousand runs in flight, objects collected and a
// worker terminated while runs wait, process exit with runs pending, memory over ten
// thousand runs, and shapes whose tensors cannot fit in memory.
//
// Runs are kept pending deterministically by occupying every thread of libuv's pool
// (which runs the engine) with opens of a FIFO that nobody writes to yet.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { MNNSession } = require('./load-addon');
const native = require('./native/probe');
const { writeModel, writeModelFile, ops } = require('./model-writer');
const { reluDesc, reluModel, run, runOk, collectUntil } = require('./support');

// Holds every pool thread until release() is awaited.
function blockThreadPool() {
  const fifo = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'mnn-stress-')), 'gate');
  execFileSync('mkfifo', [fifo]);
  const threads = Number(process.env.UV_THREADPOOL_SIZE) || 4;
  const readers = Array.from({ length: threads }, () => fs.promises.open(fifo, 'r'));
  return async function release() {
    fs.closeSync(fs.openSync(fifo, 'w')); // returns at once: the readers are waiting
    for (const reader of await Promise.all(readers)) await reader.close();
    fs.rmSync(path.dirname(fifo), { recursive: true });
  };
}

// Relu inputs that tell runs apart.
const inputOf = (id) => new Float32Array([id, -id, id + 0.5, -id - 0.5]);
const reluOf = (x) => Array.from(x, (v) => Math.max(v, 0));

// Runs `count` runs on `session`; the callbacks close over nothing that holds it.
function startRuns(session, firstId, count, settle) {
  for (let id = firstId; id < firstId + count; id++) {
    session.Run({ x: { data: inputOf(id) } }, (error, outputs) => settle(id, error, outputs));
  }
}

test('1,000 runs over several objects, half of them collected before any run completes', async () => {
  const objects = 8;
  const runsPerObject = 125;
  const total = objects * runsPerObject;
  const model = reluModel([1, 4]);
  const before = native.liveSessions();
  const release = blockThreadPool();

  const results = new Map();
  let allSettled;
  const settled = new Promise((resolve) => { allSettled = resolve; });
  const settle = (id, error, outputs) => {
    assert.ok(!results.has(id), `run ${id} called back twice`);
    results.set(id, [error, outputs]);
    if (results.size === total) allSettled();
  };
  let collected = 0;
  const registry = new FinalizationRegistry(() => { collected++; });
  const kept = [];
  (() => {
    for (let o = 0; o < objects; o++) {
      const session = new MNNSession(model);
      registry.register(session, o);
      if (o % 2 === 0) kept.push(session);
      startRuns(session, o * runsPerObject, runsPerObject, settle);
    }
  })();

  assert.ok(await collectUntil(() => collected === objects / 2), `${collected} objects collected`);
  assert.equal(results.size, 0, 'a run completed while the pool was held');
  // Every object's first session stays while its runs hold its model; each run has its own.
  if (before !== null) assert.equal(native.liveSessions(), before + objects + total);

  await release();
  await settled;
  for (const [id, [error, outputs]] of results) {
    assert.equal(error, undefined, `run ${id}`);
    assert.deepEqual(Array.from(new Float32Array(outputs.y.data)), reluOf(inputOf(id)), `run ${id}`);
  }
  if (before !== null) {
    assert.ok(await collectUntil(() => native.liveSessions() === before + kept.length),
      `${native.liveSessions() - before} engine sessions for ${kept.length} live objects`);
    kept.length = 0;
    assert.ok(await collectUntil(() => native.liveSessions() === before));
  }
});

function startWorker(source, workerData) {
  const worker = new Worker(source, { eval: true, workerData });
  const exited = new Promise((resolve, reject) => {
    worker.once('error', reject);
    worker.once('exit', resolve);
  });
  const firstMessage = new Promise((resolve) => worker.once('message', resolve));
  return { worker, exited, firstMessage };
}

test('a worker terminated while its runs are pending', async () => {
  const before = native.liveSessions();
  const release = blockThreadPool();
  const { worker, exited, firstMessage } = startWorker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const { MNNSession } = require(workerData.addonFile);
    const sessions = [new MNNSession(workerData.model), new MNNSession(workerData.model)];
    for (let i = 0; i < 200; i++) {
      sessions[i % 2].Run({ x: { data: new Float32Array(4) } }, () => parentPort.postMessage('completed'));
    }
    parentPort.postMessage('queued');`, { addonFile: native.addonFile, model: reluModel([1, 4]) });
  assert.equal(await firstMessage, 'queued');
  if (before !== null) assert.equal(native.liveSessions(), before + 2 + 200);

  // The worker's environment goes while every one of its runs waits for a pool thread.
  const terminated = worker.terminate();
  await release();
  await terminated;
  await exited;
  if (before !== null) {
    assert.ok(await collectUntil(() => native.liveSessions() === before),
      `${native.liveSessions() - before} engine sessions left by the worker`);
  }
  const outputs = await runOk(new MNNSession(reluModel([1, 4])), { x: { data: inputOf(3) } });
  assert.deepEqual(Array.from(new Float32Array(outputs.y.data)), reluOf(inputOf(3)));
});

test('a process that exits with runs pending exits cleanly', () => {
  const model = writeModelFile(reluDesc([1, 4]));
  const queue = (exit) => `
    const { MNNSession } = require(${JSON.stringify(native.addonFile)});
    const session = new MNNSession(${JSON.stringify(model)});
    for (let i = 0; i < 200; i++) session.Run({ x: { data: new Float32Array(4) } }, () => { ${exit} });`;
  const cases = [
    ['at once', `${queue('')} process.exit(7);`],
    ['from a callback, with the other runs pending', queue('process.exit(7);')],
    ['from a worker thread with its runs pending', `
      const { Worker } = require('node:worker_threads');
      new Worker(${JSON.stringify(`${queue('')} process.exit(7);`)}, { eval: true })
        .on('exit', (code) => process.exit(code));`],
  ];
  for (const [label, script] of cases) {
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    assert.equal(child.signal, null, `${label}: ${child.stderr}`);
    assert.equal(child.status, 7, `${label}: ${child.stderr}`);
    assert.doesNotMatch(child.stderr, /Sanitizer|FATAL|Abort/i, label);
  }
});

// Under AddressSanitizer freed memory waits in quarantine, so resident memory grows by
// design; LeakSanitizer checks for leaks there instead.
const sanitized = /asan/.test(process.env.LD_PRELOAD || '') && 'resident memory is not meaningful under AddressSanitizer';

test('resident memory stays flat over 10,000 runs', { skip: sanitized }, async () => {
  const elements = 16384; // 64 KiB in and out, so that a run's worth of leak shows
  const session = new MNNSession(reluModel([1, elements]));
  const inputs = { x: { data: new Float32Array(elements).fill(-1) } };
  const runs = async (count) => {
    for (let done = 0; done < count; done += 100) {
      await Promise.all(Array.from({ length: 100 }, () => runOk(session, inputs)));
    }
    await collectUntil(() => false, 5);
    return process.memoryUsage().rss;
  };
  const warm = await runs(1000);
  const after = await runs(10000);
  const growth = (after - warm) / 2 ** 20;
  // 10,000 runs that each leaked their input or output would add 625 MiB.
  assert.ok(growth < 64, `resident memory grew by ${growth.toFixed(1)} MiB`);
});

// A real MNN aborts when such tensors are laid out; the embedded engine must not.
const realMnn = native.hasSymbol('mnn_engine_live_sessions') === false;

test('tensors that cannot fit in memory fail the run through the callback',
  { skip: realMnn && 'a real MNN aborts on tensors beyond memory' }, async () => {
  const conv = (outputCount) => writeModel({
    inputs: [{ name: 'x', dims: [1, 1, 4, 4] }],
    ops: [ops.convolution({ input: 'x', output: 'y', kernel: 1, outputCount, weight: new Float32Array(outputCount) })],
    outputs: ['y'],
  });
  const cases = [
    // The binding counts input bytes in 32 bits, as the engine's Tensor::size() does.
    ['an input of 3 GiB', conv(2), [1, 3, 16384, 16384], 'input name #x data size not matched'],
    ['a convolution output of 8 TiB', conv(65536), [1, 1, 2048, 4096], 'Run session failed'],
    ['an interpolation output of 64 TiB', writeModel({
      inputs: [{ name: 'x', dims: [1, 1, 64, 64] }],
      ops: [ops.raw({ type: 'Interp', inputs: ['x'], outputs: ['y'],
        param: { table: 'Interp', fields: { heightScale: 65536, widthScale: 65536, resizeType: 1 } } })],
      outputs: ['y'],
    }), [1, 1, 64, 64], 'Run session failed'],
    ['a deconvolution whose width leaves 32 bits', writeModel({
      inputs: [{ name: 'x', dims: [1, 1, 1, 4] }],
      ops: [ops.deconvolution({ input: 'x', output: 'y', kernel: 1, stride: [1, 65536], outputCount: 1, weight: [1] })],
      outputs: ['y'],
    }), [1, 1, 1, 65536], 'Run session failed'],
  ];
  const before = native.liveSessions();
  for (const [label, model, shape, expected] of cases) {
    const session = new MNNSession(model);
    const data = new Float32Array(shape.reduce((a, b) => a * b)); // zero pages until written
    const { args: [error, outputs] } = await run(session, { x: { data, shape } });
    assert.equal(outputs, undefined, label);
    assert.equal(error && error.message, expected, label);
  }
  if (before !== null) assert.ok(await collectUntil(() => native.liveSessions() === before));
});
