'use strict';
// Whole-graph behaviour: ConvertTensor between layouts, shapes computed at run
// time from Shape, op types the engine does not run, and shapes that cannot be
// computed, checked against MNN 3.0.4 on the same models.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { MNNSession } = require('./load-addon');
const native = require('./native/probe');
const { writeModel, writeModelFile, ops } = require('./model-writer');
const { runOk, runError } = require('./support');
const { realMnn, ramp, count, expectTable } = require('./ops-support');

test('ConvertTensor between NCHW, NHWC and NC4HW4', async () => {
  const convert = (dims, source, dest) => ({
    inputs: [{ name: 'x', dims, format: source, data: ramp(count(dims)) }],
    ops: [ops.convertTensor('x', 'y', { source, dest })],
  });
  await expectTable([
    ['NCHW -> NHWC: extents in NHWC order', convert([1, 2, 2, 3], 'NCHW', 'NHWC'),
      { y: [[1, 2, 3, 2], [-1.5, 0, -1.25, 0.25, -1, 0.5, -0.75, 0.75, -0.5, 1, -0.25, 1.25]] }],
    ['NHWC -> NCHW', convert([1, 2, 3, 2], 'NHWC', 'NCHW'),
      { y: [[1, 2, 2, 3], [-1.5, -1.25, -1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25]] }],
    ['NCHW -> NC4HW4, 3 channels', convert([1, 3, 1, 2], 'NCHW', 'NC4HW4'),
      { y: [[1, 3, 1, 2], [-0.75, -0.5, -0.25, 0, 0.25, 0.5], 'NC4HW4'] }],
    ['NC4HW4 -> NHWC, 5 channels', convert([1, 5, 1, 2], 'NC4HW4', 'NHWC'),
      { y: [[1, 1, 2, 5], [-1.25, -0.75, -0.25, 0.25, 0.75, -1, -0.5, 0, 0.5, 1]] }],
    ['NHWC -> NC4HW4 -> NCHW', {
      inputs: [{ name: 'x', dims: [1, 2, 2, 3], format: 'NHWC', data: ramp(12) }],
      ops: [
        ops.convertTensor('x', 'p', { source: 'NHWC', dest: 'NC4HW4' }),
        ops.convertTensor('p', 'y', { source: 'NC4HW4', dest: 'NCHW' }),
      ],
    }, { y: [[1, 3, 2, 2], [-1.5, 0.25, -0.75, 1, 0, -1, 0.75, -0.25, -1.25, 0.5, -0.5, 1.25]] }],
  ]);
});

test('shapes computed from Shape follow the input a run resizes', async () => {
  // y = reshape(x, [-1, 2]) + fill(shape(reshaped), 10): every extent depends on x's.
  const session = new MNNSession(writeModel({
    inputs: [{ name: 'x', dims: [2, 2] }],
    ops: [
      ops.const('pairs', { data: [-1, 2], dtype: 'int32' }),
      ops.reshape(['x', 'pairs'], 'r'),
      ops.raw({ type: 'Shape', inputs: ['r'], outputs: ['s'] }),
      ops.const('ten', { data: [10], dims: [] }),
      ops.raw({ type: 'Fill', inputs: ['s', 'ten'], outputs: ['f'] }),
      ops.binary('ADD', ['r', 'f'], 'y'),
    ],
    outputs: ['y'],
  }));
  for (const shape of [[2, 2], [3, 2], [1, 6]]) {
    const data = Float32Array.from(ramp(count(shape)));
    const { y } = await runOk(session, { x: { data, shape } });
    assert.deepEqual(y.shape, [count(shape) / 2, 2]);
    assert.deepEqual(Array.from(new Float32Array(y.data)), Array.from(data, (v) => v + 10));
  }
});

// Loads a model and runs it in a child process, so that what the engine prints
// can be read: the lines it printed, and how describing and running ended.
function loadInChild(model) {
  const script = `
    const { MNNSession } = require(process.argv[1]);
    const session = new MNNSession(process.argv[2]);
    const ended = {};
    const report = () => process.stdout.write('\\n' + JSON.stringify(ended) + '\\n');
    try { session.GetInputsInfo(); ended.described = true; } catch (e) { ended.described = e.message; }
    try {
      session.Run({}, (error) => { ended.run = error ? error.message : 'ok'; report(); });
    } catch (e) {
      ended.run = e.message;
      report();
    }`;
  const out = execFileSync(process.execPath, ['-e', script, native.addonFile, writeModelFile(model)],
    { encoding: 'utf8' });
  const lines = out.trim().split('\n');
  return { printed: lines.slice(0, -1).join('\n'), ended: JSON.parse(lines.at(-1)) };
}

test('an op type the engine does not run: a line names it, and nothing runs', () => {
  // MNN itself crashes on an LSTM op without its parameters.
  for (const type of realMnn ? ['Texture'] : ['Texture', 'LSTM']) {
    const { printed, ended } = loadInChild({
      inputs: [{ name: 'x', dims: [1, 4] }],
      ops: [ops.raw({ type, inputs: ['x'], outputs: ['y'] })],
      outputs: ['y'],
    });
    assert.match(printed, new RegExp(`\\b${type}\\b`), type);
    // MNN loads the model and fails at the session; the engine refuses the model.
    const expected = realMnn ? { described: true, run: 'Run session failed' }
      : { described: 'model not loaded', run: 'model not loaded' };
    assert.deepEqual(ended, expected, type);
  }
});

test('a shape that cannot be computed fails the run, at creation or after a resize', async () => {
  const impossible = new MNNSession(writeModel({
    inputs: [{ name: 'x', dims: [1, 32] }],
    ops: [ops.reshape('x', 'y', { dims: [3, 5] })],
    outputs: ['y'],
  }));
  assert.equal(await runError(impossible, { x: { data: new Float32Array(32) } }), 'Run session failed');

  const quarters = new MNNSession(writeModel({
    inputs: [{ name: 'x', dims: [2, 6] }],
    ops: [ops.reshape('x', 'y', { dims: [-1, 4] })],
    outputs: ['y'],
  }));
  const { y } = await runOk(quarters, { x: { data: new Float32Array(12) } });
  assert.deepEqual(y.shape, [3, 4]);
  assert.equal(await runError(quarters, { x: { data: new Float32Array(10), shape: [2, 5] } }), 'Run session failed');
  const again = await runOk(quarters, { x: { data: new Float32Array(8), shape: [4, 2] } });
  assert.deepEqual(again.y.shape, [2, 4]);
});
