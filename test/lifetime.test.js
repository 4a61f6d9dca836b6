'use strict';
// Who keeps what alive: a session object collected while its runs are
// pending, engine sessions after many runs, and runs in worker threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { MNNSession } = require('./load-addon');
const native = require('./native/probe');
const { realModel, relativeError, reluModel, runOk, collectUntil, collectGarbage } = require('./support');

const noCount = native.liveSessions() === null && 'the engine keeps no session count';

// Nothing below keeps a session object in a closure, so only the engine side
// of a pending run could keep it alive.
function startRuns(session, inputs, count, settle) {
  for (let i = 0; i < count; i++) session.Run(inputs, settle);
}

test('an object collected while its runs are pending: the runs complete all the same', async () => {
  const { file } = realModel('resnetish');
  // A large input keeps the engine busy well past the collection below.
  const big = { input: { data: new Float32Array(3 * 512 * 512).fill(0.5), shape: [1, 3, 512, 512] } };
  const count = 2;
  const results = [];
  let done;
  const allDone = new Promise((resolve) => { done = resolve; });
  const settle = (error, outputs) => {
    results.push([error, outputs]);
    if (results.length === count) done();
  };
  let completedAtFinalization = null;
  const registry = new FinalizationRegistry(() => { completedAtFinalization = results.length; });
  await collectGarbage();
  const before = native.liveSessions();
  (() => {
    const session = new MNNSession(file);
    registry.register(session, 'session');
    startRuns(session, big, count, settle);
  })();
  assert.ok(await collectUntil(() => completedAtFinalization !== null), 'the object was not collected');
  assert.ok(completedAtFinalization < count, 'every run had completed before the object was collected');
  await allDone;
  for (const [error, outputs] of results) {
    assert.equal(error, undefined);
    assert.deepEqual(outputs.logits.shape, [1, 100]);
  }
  // Its first session and every run's session are gone with it.
  if (before !== null) assert.ok(await collectUntil(() => native.liveSessions() === before));
});

test('no engine session is left behind after thousands of runs', { skip: noCount }, async () => {
  const session = new MNNSession(reluModel([1, 4]));
  await collectGarbage();
  const before = native.liveSessions();
  const x = { x: { data: new Float32Array([1, -1, 2, -2]) } };
  for (let batch = 0; batch < 30; batch++) {
    await Promise.all(Array.from({ length: 100 }, () => runOk(session, x)));
    assert.equal(native.liveSessions(), before, `after batch ${batch}`);
  }
});

test('collected objects release their first sessions', { skip: noCount }, async () => {
  await collectGarbage();
  const before = native.liveSessions();
  const model = reluModel([1, 4]);
  (() => {
    for (let i = 0; i < 20; i++) new MNNSession(model).GetInputsInfo();
  })();
  assert.equal(native.liveSessions(), before + 20);
  assert.ok(await collectUntil(() => native.liveSessions() === before));
});

function runInWorker(source, workerData) {
  const worker = new Worker(source, { eval: true, workerData });
  const messages = [];
  worker.on('message', (message) => messages.push(message));
  return new Promise((resolve, reject) => {
    worker.once('error', reject);
    worker.once('exit', (code) => resolve({ code, messages }));
  });
}

test('a run in a worker thread', async () => {
  const { file, input, reference } = realModel('mobilenetv2ish');
  const { code, messages } = await runInWorker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const { MNNSession } = require(workerData.addonFile);
    new MNNSession(workerData.file).Run({ input: { data: workerData.input } }, (error, outputs) => {
      parentPort.postMessage(error ? error.message : outputs.logits.data, error ? [] : [outputs.logits.data]);
    });`, { addonFile: native.addonFile, file, input });
  assert.equal(code, 0);
  assert.equal(messages.length, 1);
  assert.ok(relativeError(new Float32Array(messages[0]), reference) < 1e-4);
});

test('a worker thread that exits with runs pending', async () => {
  const { file, input } = realModel('resnetish');
  const { code } = await runInWorker(`
    const { workerData } = require('node:worker_threads');
    const { MNNSession } = require(workerData.addonFile);
    const session = new MNNSession(workerData.file);
    for (let i = 0; i < 8; i++) session.Run({ input: { data: workerData.input } }, () => {});
    process.exit(3);`, { addonFile: native.addonFile, file, input });
  assert.equal(code, 3);
  // This environment's sessions are untouched by the other one's teardown.
  const outputs = await runOk(new MNNSession(reluModel([1, 4])), { x: { data: new Float32Array([2, -2, 3, -3]) } });
  assert.deepEqual(Array.from(new Float32Array(outputs.y.data)), [2, 0, 3, 0]);
});
