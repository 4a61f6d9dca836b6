'use strict';
// Constructing MNNSession: what loads a model, what leaves an object without
// one, and what the object does in either state.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { MNNSession } = require('./load-addon');
const { writeModel, writeModelFile, ops } = require('./model-writer');
const { modelsDir, reluDesc, runOk, runError } = require('./support');

// The relu model's bytes, padded with zeros to a multiple of eight so that
// typed arrays of every element size can cover exactly the same bytes.
function paddedModel() {
  const model = writeModel(reluDesc());
  const padded = new Uint8Array(Math.ceil(model.length / 8) * 8);
  padded.set(model);
  return padded;
}

const X = new Float32Array([-2, 0.5, 7]);
const Y = [0, 0.5, 7];

async function assertLoadsRelu(session, label) {
  assert.deepEqual(session.GetInputsInfo(), { x: { name: 'x', shape: [1, 3], type: 1 } }, label);
  assert.deepEqual(session.GetOutputsInfo(), { y: { name: 'y', shape: [1, 3], type: 1 } }, label);
  const outputs = await runOk(session, { x: { data: X } });
  assert.deepEqual(Array.from(new Float32Array(outputs.y.data)), Y, label);
}

test('a model loads from a path or from any typed array over its bytes', async () => {
  const bytes = paddedModel();
  const file = writeModelFile(reluDesc());
  // The model in the middle of a larger buffer, between bytes that are no model.
  const larger = new Uint8Array(bytes.length + 24).fill(0xa5);
  larger.set(bytes, 16);
  const sources = {
    'a path': [file],
    'a path and an ignored second argument': [file, 'ignored'],
    'a Uint8Array viewing part of a larger buffer': [new Uint8Array(larger.buffer, 16, bytes.length)],
    'a Buffer': [Buffer.from(bytes)],
    'a Float32Array': [new Float32Array(bytes.buffer)],
    'an Int16Array': [new Int16Array(bytes.buffer)],
    'a BigInt64Array': [new BigInt64Array(bytes.buffer)],
    'a Uint8ClampedArray': [new Uint8ClampedArray(bytes.buffer)],
  };
  for (const [label, args] of Object.entries(sources)) {
    await assertLoadsRelu(new MNNSession(...args), label);
  }
});

test('the model bytes may change or go once the constructor has returned', async () => {
  const bytes = paddedModel();
  const session = new MNNSession(bytes);
  bytes.fill(0);
  await assertLoadsRelu(session, 'bytes overwritten');
});

test('anything else makes an object without a model, and its methods say so', async (t) => {
  const scratch = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'mnn-session-'));
  const notAModel = path.join(scratch, 'not-a-model.mnn');
  fs.writeFileSync(notAModel, 'these bytes are not a model');
  const model = paddedModel();
  const sources = {
    'no argument': [],
    undefined: [undefined],
    null: [null],
    'a number': [42],
    'a boolean': [true],
    'a plain object': [{ data: model }],
    'an array of bytes': [Array.from(model)],
    'an ArrayBuffer': [model.buffer],
    'a DataView': [new DataView(model.buffer)],
    'a String object': [new String(path.join(modelsDir, 'mobilenetv2ish.mnn'))],
    'a symbol': [Symbol('model')],
    'an empty string': [''],
    'a missing file': [path.join(scratch, 'missing.mnn')],
    'a file that is not a model': [notAModel],
    'an empty typed array': [new Uint8Array(0)],
    'bytes that are not a model': [new Uint8Array(64).fill(7)],
    'a model cut short': [model.subarray(0, model.length >> 1)],
  };
  for (const [label, args] of Object.entries(sources)) {
    await t.test(label, () => {
      const session = new MNNSession(...args);
      assert.throws(() => session.GetInputsInfo(), { name: 'Error', message: 'model not loaded' });
      assert.throws(() => session.GetOutputsInfo(), { name: 'Error', message: 'model not loaded' });
      let called = false;
      assert.throws(() => session.Run({}, () => { called = true; }), { name: 'Error', message: 'model not loaded' });
      assert.equal(called, false);
    });
  }
});

// The engine refuses a session when shapes depend on an input's values.
const shapeFromInput = {
  inputs: [{ name: 'x', dims: [4] }, { name: 'shape', dims: [2], dtype: 'int32' }],
  ops: [ops.reshape(['x', 'shape'], 'y')],
  outputs: ['y'],
};

test('a model whose first session the engine does not create', async () => {
  const session = new MNNSession(writeModel(shapeFromInput));
  assert.throws(() => session.GetInputsInfo(), { name: 'Error', message: 'session not created' });
  assert.throws(() => session.GetOutputsInfo(), { name: 'Error', message: 'session not created' });
  assert.equal(await runError(session, { x: { data: new Float32Array(4) } }), 'Run session failed');
});
