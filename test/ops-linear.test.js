'use strict';
// Linear algebra and normalisation against MNN 3.0.4's results on the same
// models: MatMul, BatchMatMul, InnerProduct, Softmax, LayerNorm, Scale and BatchNorm.
const test = require('node:test');
const { ops } = require('./model-writer');
const { ramp, count, expectTable, skipOnRealMnn } = require('./ops-support');

const raw = (type, inputs, outputs, table, fields) =>
  ops.raw({ type, inputs, outputs, param: table ? { table, fields } : undefined });
// Values that are neither symmetric nor all of one sign.
const mixed = (n, step = 0.125) => Array.from({ length: n }, (_, i) => (((i * 7) % 11) - 5) * step);

// a (a ramp) times b (a constant); the op comes from makeOp(inputs, output).
function product(aDims, bDims, makeOp, extra = []) {
  return {
    inputs: [{ name: 'a', dims: aDims, data: ramp(count(aDims)) }],
    ops: [
      ops.const('b', { data: mixed(count(bDims)), dims: bDims }),
      ...extra,
      makeOp(['a', 'b', ...extra.map((o) => o.outputs[0])], 'y'),
    ],
  };
}
const matMul = (fields) => (inputs, y) => raw('MatMul', inputs, [y], 'MatMul', { T: 'float32', ...fields });
const batchMatMul = (fields) => (inputs, y) => raw('BatchMatMul', inputs, [y], 'BatchMatMulParam', fields);

test('MatMul and BatchMatMul, with transposes and batch broadcasting', async () => {
  await expectTable([
    ['[2, 3] x [3, 4]', product([2, 3], [3, 4], matMul({})),
      { y: [[2, 4], [0.53125, -0.09375, -0.03125, -0.3125, -0.21875, 0.09375, 0.0625, -0.3125]] }],
    ['[3, 2]^T x [3, 4]', product([3, 2], [3, 4], matMul({ transposeA: true })),
      { y: [[2, 4], [0.3125, 0, 0.03125, -0.625, 0.0625, 0.0625, 0.0625, -0.625]] }],
    ['[2, 3] x [4, 3]^T', product([2, 3], [4, 3], matMul({ transposeB: true })),
      { y: [[2, 4], [0.40625, -0.4375, -0.25, -0.0625, -0.0625, -0.15625, -0.25, -0.34375]] }],
    ['[2, 2, 3] x [3, 2], the second broadcast', product([2, 2, 3], [3, 2], matMul({})),
      { y: [[2, 2, 2], [1.125, -0.78125, 0.5625, -0.40625, 0, -0.03125, -0.5625, 0.34375]] }],
    ['[2, 3] x [3, 2] + bias [2]', product([2, 3], [3, 2], matMul({}), [ops.const('bias', { data: [10, -10] })]),
      { y: [[2, 2], [10.5625, -10.40625, 10, -10.03125]] }],
    ['BatchMatMul [2, 2, 3] x [2, 3, 2]', product([2, 2, 3], [2, 3, 2], batchMatMul({})),
      { y: [[2, 2, 2], [1.125, -0.78125, 0.5625, -0.40625, -0.1875, -0.21875, -0.28125, -0.40625]] }],
    ['BatchMatMul, adjX and adjY', product([2, 3, 2], [2, 2, 3], batchMatMul({ adjX: true, adjY: true })),
      { y: [[2, 2, 2], [0.8125, -0.875, 0.65625, -0.78125, -0.5, -0.6875, -0.5, -0.78125]] }],
  ]);
});

const innerProduct = (dims, outputCount, inputCount, fields = {}) => ({
  inputs: [{ name: 'x', dims, data: ramp(count(dims)) }],
  ops: [raw('InnerProduct', ['x'], ['y'], 'InnerProduct', {
    outputCount, biasTerm: 1, weightSize: outputCount * inputCount,
    weight: mixed(outputCount * inputCount), bias: ramp(outputCount, 0.5), ...fields,
  })],
});

test('InnerProduct: weight [out, in], on one row, with bias', async () => {
  await expectTable([
    ['[1, 4] -> 3', innerProduct([1, 4], 3, 4), { y: [[1, 3], [-0.09375, 0.03125, 0.5]] }],
  ]);
});

// MNN adds the bias to the first row only, takes only 2-D inputs, and crashes
// without bias data.
test('InnerProduct on several rows, flattening from its axis, without bias',
  { skip: skipOnRealMnn('bias on the first row only; no flattening; a crash') }, async () => {
    await expectTable([
      ['[1, 3] -> 2 without bias', innerProduct([1, 3], 2, 3, { biasTerm: 0, bias: undefined }),
        { y: [[1, 2], [0.09375, -0.25]] }],
      ['[3, 4] -> 2, the bias on every row', innerProduct([3, 4], 2, 4),
        { y: [[3, 2], [-0.09375, -0.21875, -0.09375, 0.03125, -0.09375, 0.28125]] }],
      ['[1, 2, 2, 1] flattened from axis 1 -> 2', innerProduct([1, 2, 2, 1], 2, 4, { axis: 1 }),
        { y: [[1, 2], [-0.09375, 0.03125]] }],
    ]);
  });

test('Softmax on any axis', async () => {
  const softmax = (dims, axis, format) => ({
    inputs: [{ name: 'x', dims, format, data: mixed(count(dims), 0.5) }],
    ops: [ops.softmax('x', 'y', { axis })],
  });
  // MNN's x86 softmax takes exponentials from an approximation good to about 1e-4.
  const approximate = { tolerance: 2e-4 };
  await expectTable([
    ['axis 1 of [2, 3, 2]', softmax([2, 3, 2], 1),
      { y: [[2, 3, 2], [
        0.039112564, 0.17973424, 0.17529039, 0.80551296, 0.785597, 0.01475273, 0.90876144, 0.17973424,
        0.016643696, 0.80551296, 0.074594855, 0.01475273,
      ]] }, approximate],
    ['axis -1 of [2, 3]', softmax([2, 3], -1),
      { y: [[2, 3], [0.025909033, 0.8579893, 0.1161016, 0.8668268, 0.11729747, 0.015875675]] }, approximate],
    ['axis 0 of [2, 3]', softmax([2, 3], 0),
      { y: [[2, 3], [0.006692851, 0.62246716, 0.62246716, 0.9933072, 0.3775328, 0.3775328]] }, approximate],
    ['axis 1 of an NC4HW4 [1, 3, 1, 2]', softmax([1, 3, 1, 2], 1, 'NC4HW4'),
      { y: [[1, 3, 1, 2], [0.03911257, 0.17973411, 0.17529039, 0.80551237, 0.785597, 0.014753474], 'NC4HW4'] },
      approximate],
  ]);
});

test('LayerNorm over the last axes, with and without gamma and beta', async () => {
  const layerNorm = (dims, fields) => ({
    inputs: [{ name: 'x', dims, data: mixed(count(dims), 0.5) }],
    ops: [raw('LayerNorm', ['x'], ['y'], 'LayerNorm', { epsilon: 1e-5, ...fields })],
  });
  await expectTable([
    ['axis [-1], gamma and beta', layerNorm([2, 4], { axis: [-1], gamma: [1, 2, 0.5, -1], beta: [0, 1, -1, 0.5] }),
      { y: [[2, 4], [
        -1.3130624, 2.0504498, -1.2626125, -0.8130624, 0.19999935, -1.7999909, -0.30000228, 0.69999933,
      ]] }],
    ['axes [-2, -1], no gamma or beta', layerNorm([2, 2, 3], { axis: [-2, -1] }),
      { y: [[2, 2, 3], [
        -1.3930495, 0.69652474, -0.49751768, 1.5920566, 0.39801416, -0.7960283, 1.3619674, 0.15132971,
        -1.0593079, 1.0593079, -0.15132971, -1.3619674,
      ]] }],
    ['RMS norm over axis [-1]', layerNorm([2, 3], { axis: [-1], gamma: [1, 0.5, 2], useRMSNorm: true }),
      { y: [[2, 3], [-1.507554, 0.6030216, -0.6030216, 1.4638474, 0.2927695, -0.8783085]] }],
  ]);
});

// As converted models hold per-channel ops: the input packed first.
const perChannel = (dims, op) => ({
  inputs: [{ name: 'x', dims, data: ramp(count(dims)) }],
  ops: [
    ops.convertTensor('x', 'xp', { source: 'NCHW', dest: 'NC4HW4' }),
    op('xp', 'yp'),
    ops.convertTensor('yp', 'y', { source: 'NC4HW4', dest: 'NCHW' }),
  ],
});
const scale = (scaleData, biasData) => (x, y) =>
  raw('Scale', [x], [y], 'Scale', { channels: scaleData.length, scaleData, biasData });
const batchNorm = (fields) => (x, y) =>
  raw('BatchNorm', [x], [y], 'BatchNorm', { channels: 3, epsilon: 1e-3, ...fields });

test('Scale per channel', async () => {
  await expectTable([
    ['Scale of 3 channels', perChannel([1, 3, 2, 1], scale([2, -1, 0.5], [0, 1, -2])),
      { y: [[1, 3, 2, 1], [-1.5, -1, 1.25, 1, -1.875, -1.75]] }],
    ['Scale of 5 channels, no bias', perChannel([1, 5, 1, 2], scale([1, 2, 3, 4, 5])),
      { y: [[1, 5, 1, 2], [-1.25, -1, -1.5, -1, -0.75, 0, 1, 2, 3.75, 5]] }],
  ]);
});

// MNN's converter folds BatchNorm into Scale; its CPU backend has no kernel for it.
test('BatchNorm: (x - mean) / sqrt(var + epsilon) * slope + bias',
  { skip: skipOnRealMnn('no CPU kernel') }, async () => {
    await expectTable([
      ['3 channels', perChannel([1, 3, 2, 1], batchNorm({
        slopeData: [1, 2, 0.5], meanData: [0, 0.5, -1], varData: [1, 4, 0.25], biasData: [0, -1, 1],
      })), { y: [[1, 3, 2, 1], [-0.7496253, -0.4997502, -1.7499063, -1.4999375, 2.2475076, 2.497009]] }],
    ]);
  });
