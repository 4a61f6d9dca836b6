'use strict';
// Small helpers the binding's tests share: the real test models, a promise
// around Run that keeps the callback's receiver and arguments, and garbage
// collection that waits for finalizers.
const fs = require('node:fs');
const path = require('node:path');
const { writeModel, ops } = require('./model-writer');

const modelsDir = path.join(__dirname, '..', '..', 'shared', 'models');

// The seeded input and the reference output of a model in modelsDir.
function realModel(name) {
  const file = (suffix) => path.join(modelsDir, `${name}${suffix}`);
  return {
    file: file('.mnn'),
    input: new Float32Array(toArrayBuffer(fs.readFileSync(file('.in.bin')))),
    reference: new Float32Array(toArrayBuffer(fs.readFileSync(file('.ref.bin')))),
  };
}

function toArrayBuffer(buffer) {
  return buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + buffer.byteLength);
}

// Largest absolute difference over the largest magnitude of the reference.
function relativeError(actual, reference) {
  assertSameLength(actual, reference);
  let diff = 0;
  let scale = 0;
  for (let i = 0; i < reference.length; i++) {
    diff = Math.max(diff, Math.abs(actual[i] - reference[i]));
    scale = Math.max(scale, Math.abs(reference[i]));
  }
  return diff / scale;
}

function assertSameLength(a, b) {
  if (a.length !== b.length) throw new Error(`length ${a.length} is not ${b.length}`);
}

// y = relu(x) for a float32 input x of the given dims.
function reluDesc(dims = [1, 3], name = 'x') {
  return { inputs: [{ name, dims }], ops: [ops.relu(name, 'y')], outputs: ['y'] };
}
const reluModel = (dims, name) => writeModel(reluDesc(dims, name));

// Resolves with what the callback saw: its receiver and its arguments.
function run(session, inputs) {
  return new Promise((resolve) => {
    session.Run(inputs, function callback(...args) {
      resolve({ self: this, args });
    });
  });
}

// Runs and expects success; resolves with the outputs object.
async function runOk(session, inputs) {
  const { args } = await run(session, inputs);
  if (args[0] !== undefined) throw args[0];
  return args[1];
}

// Runs and expects the error form; resolves with the Error's message.
async function runError(session, inputs) {
  const { args } = await run(session, inputs);
  if (!(args[0] instanceof Error)) throw new Error('the run did not fail');
  return args[0].message;
}

const tick = () => new Promise(setImmediate);

// Collects garbage until `done()` holds; finalizers run from setImmediate.
async function collectUntil(done, rounds = 20) {
  if (typeof global.gc !== 'function') throw new Error('collecting garbage needs node --expose-gc (npm test passes it)');
  for (let i = 0; i < rounds && !done(); i++) {
    global.gc();
    await tick();
  }
  return done();
}

// A few rounds of collection, so that earlier tests' garbage is gone before counting.
const collectGarbage = () => collectUntil(() => false, 3);

module.exports = {
  modelsDir, realModel, relativeError, reluDesc, reluModel, run, runOk, runError, tick, collectUntil, collectGarbage,
};
