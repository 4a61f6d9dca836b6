'use strict';
// GetInputsInfo and GetOutputsInfo: one {name, shape, type} entry per tensor
// of the session made at construction.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { MNNSession } = require('./load-addon');
const { writeModel, ops } = require('./model-writer');
const { modelsDir, reluModel, runOk } = require('./support');

test('the real models describe their inputs and outputs', () => {
  const cases = [
    ['mobilenetv2ish', { input: [1, 3, 224, 224] }, { logits: [1, 1000] }],
    ['resnetish', { input: [1, 3, 128, 128] }, { logits: [1, 100] }],
    // Open extents are reported as the engine holds them, sign included.
    ['ch_ppocr_mobile_v2.0_cls_infer', { x: [1, 3, -1, -1] }, null],
  ];
  for (const [name, inputs, outputs] of cases) {
    const session = new MNNSession(path.join(modelsDir, `${name}.mnn`));
    const expected = (shapes) => Object.fromEntries(
      Object.entries(shapes).map(([key, shape]) => [key, { name: key, shape, type: 1 }]));
    assert.deepEqual(session.GetInputsInfo(), expected(inputs), name);
    if (outputs) assert.deepEqual(session.GetOutputsInfo(), expected(outputs), name);
  }
});

test('each element type gets its code, and a type outside the table gets 0', () => {
  // Each tensor is an input that is also an output, so the outputs list them all.
  const dtypes = {
    float32: 1, int32: 3, uint16: 6, int16: 5, int8: 7, uint8: 8, bfloat16: 0,
  };
  const names = Object.keys(dtypes).map((dtype) => `t_${dtype}`);
  const session = new MNNSession(writeModel({
    inputs: Object.keys(dtypes).map((dtype) => ({ name: `t_${dtype}`, dims: [2], dtype })),
    ops: [],
    outputs: names,
  }));
  const info = session.GetOutputsInfo();
  for (const [dtype, code] of Object.entries(dtypes)) {
    assert.deepEqual(info[`t_${dtype}`], { name: `t_${dtype}`, shape: [2], type: code }, dtype);
  }
});

test('keys come in byte order, array-index names first, and entries list name, shape, type', () => {
  const names = ['b', 'a', 'B', '10', '2', 'ab', '01', 'a\u00e9', 'a_'];
  const session = new MNNSession(writeModel({
    inputs: names.map((name) => ({ name, dims: [1] })),
    ops: names.map((name) => ops.relu(name, `out ${name}`)),
    outputs: names.map((name) => `out ${name}`),
  }));
  // '2' and '10' are array indices; the rest go by their UTF-8 bytes.
  const order = ['2', '10', '01', 'B', 'a', 'a_', 'ab', 'a\u00e9', 'b'];
  const inputs = session.GetInputsInfo();
  assert.deepEqual(Object.keys(inputs), order);
  assert.deepEqual(Object.keys(session.GetOutputsInfo()), ['out 01', 'out 10', 'out 2', 'out B', 'out a',
    'out a_', 'out ab', 'out a\u00e9', 'out b']);
  for (const [key, entry] of Object.entries(inputs)) {
    assert.deepEqual(Object.keys(entry), ['name', 'shape', 'type']);
    assert.equal(entry.name, key);
  }
});

test('a scalar has an empty shape, and a model without tensors an empty description', () => {
  const scalar = new MNNSession(writeModel({ inputs: [{ name: 'x', dims: [] }], ops: [ops.relu('x', 'y')], outputs: ['y'] }));
  assert.deepEqual(scalar.GetInputsInfo(), { x: { name: 'x', shape: [], type: 1 } });
  assert.deepEqual(scalar.GetOutputsInfo(), { y: { name: 'y', shape: [], type: 1 } });
  const empty = new MNNSession(writeModel({ inputs: [{ name: 'x', dims: [2] }], ops: [], outputs: [] }));
  assert.deepEqual(empty.GetInputsInfo(), {});
  assert.deepEqual(empty.GetOutputsInfo(), {});
});

test('every call builds new objects and ignores its arguments', () => {
  const session = new MNNSession(reluModel());
  for (const method of ['GetInputsInfo', 'GetOutputsInfo']) {
    const first = session[method]();
    const second = session[method]('ignored', 42);
    assert.deepEqual(second, first);
    assert.notEqual(second, first);
    const [key] = Object.keys(first);
    assert.notEqual(second[key], first[key]);
    assert.notEqual(second[key].shape, first[key].shape);
    first[key].shape.push(99);
    assert.deepEqual(session[method](), second, `${method} after the caller changed a result`);
  }
});

test('a run resizes its own session only', async () => {
  const model = path.join(modelsDir, 'ch_ppocr_mobile_v2.0_cls_infer.mnn');
  const session = new MNNSession(model);
  const before = [session.GetInputsInfo(), session.GetOutputsInfo()];
  const outputs = await runOk(session, { x: { data: new Float32Array(3 * 48 * 192), shape: [1, 3, 48, 192] } });
  assert.deepEqual(outputs['softmax_0.tmp_0'].shape, [1, 2]);
  assert.deepEqual([session.GetInputsInfo(), session.GetOutputsInfo()], before);
});
