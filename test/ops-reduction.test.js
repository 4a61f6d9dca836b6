'use strict';
// Reduction, ArgMax, ArgMin and TopKV2 against MNN 3.0.4's results on the same models.
const test = require('node:test');
const { ops } = require('./model-writer');
const { expectTable, skipOnRealMnn } = require('./ops-support');

const raw = (type, inputs, outputs, table, fields) =>
  ops.raw({ type, inputs, outputs, param: table ? { table, fields } : undefined });
// [2, 3, 2] values with ties and both signs, so that reductions and arg ops pick distinct places.
const X = [3, -1, 0.5, 2, -4, 2, 1.5, 0, -2.5, 6, 0.25, -0.75];

const on = (makeOps, { dims = [2, 3, 2], data = X, dtype } = {}) => ({
  inputs: [{ name: 'x', dims, dtype, data }],
  ops: makeOps('x', 'y'),
});
const reduce = (operation, dim, keepDims = false, o) =>
  on((x, y) => [raw('Reduction', [x], [y], 'ReductionParam', { operation, dim, keepDims, dType: o?.dtype })], o);
const reduceInt = (operation, dim, data) => reduce(operation, dim, false, { dtype: 'int32', data });

test('Reduction over axes, with and without keepDims', async () => {
  await expectTable([
    ['sum over axis 1', reduce('SUM', [1]), { y: [[2, 2], [-0.5, 3, -0.75, 5.25]] }],
    ['sum over axis 1, keepDims', reduce('SUM', [1], true), { y: [[2, 1, 2], [-0.5, 3, -0.75, 5.25]] }],
    ['mean over axes [0, 2]', reduce('MEAN', [0, 2]), { y: [[3], [0.875, 1.5, -0.625]] }],
    ['mean over axes [0, 2], keepDims', reduce('MEAN', [0, 2], true),
      { y: [[1, 3, 1], [0.875, 1.5, -0.625]] }],
    ['max over axis -1', reduce('MAXIMUM', [-1]), { y: [[2, 3], [3, 2, 2, 1.5, 6, 0.25]] }],
    ['min over axis 0', reduce('MINIMUM', [0]), { y: [[3, 2], [1.5, -1, -2.5, 2, -4, -0.75]] }],
    ['prod over axis 2', reduce('PROD', [2]), { y: [[2, 3], [-3, 1, -8, 0, -15, -0.1875]] }],
    ['sum over every axis', reduce('SUM', [0, 1, 2]), { y: [[], [7]] }],
    ['mean over axes from an input, keepDims', on((x, y) => [
      ops.const('axes', { data: [2, 0], dtype: 'int32' }),
      raw('Reduction', [x, 'axes'], [y], 'ReductionParam', { operation: 'MEAN', keepDims: true })]),
      { y: [[1, 3, 1], [0.875, 1.5, -0.625]] }],
    ['int32 sum over axis 0', reduceInt('SUM', [0], [1, -2, 3, 4, 5, -6, 7, 8, 9, 10, 11, 12]),
      { y: [[3, 2], [8, 6, 12, 14, 16, 6]] }],
    ['int32 any over axis 1', reduceInt('ANY', [1], [0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0]),
      { y: [[2, 2], [1, 0, 0, 1]] }],
    ['int32 all over axis 2', reduceInt('ALL', [2], [1, 1, 1, 0, 0, 0, 3, 4, 0, 5, 1, 1]),
      { y: [[2, 3], [1, 0, 0, 1, 0, 1]] }],
  ]);
});

// MNN's CPU backend has no kernel for these two and fails to make the session.
test('Reduction: sums of absolute values and of squares', { skip: skipOnRealMnn('no CPU kernel') }, async () => {
  await expectTable([
    ['sum of absolute values over axis 1', reduce('ASUM', [1]), { y: [[2, 2], [7.5, 5, 4.25, 6.75]] }],
    ['sum of squares over axis 1', reduce('SUMSQ', [1]), { y: [[2, 2], [25.25, 9, 8.5625, 36.5625]] }],
  ]);
});

test('ArgMax and ArgMin give int32 indexes', async () => {
  const arg = (type, axis) => on((x, y) => [raw(type, [x], [y], 'ArgMax', { axis })]);
  await expectTable([
    ['ArgMax axis 0', arg('ArgMax', 0), { y: [[3, 2], [0, 1, 0, 1, 1, 0]] }],
    ['ArgMax axis 1', arg('ArgMax', 1), { y: [[2, 2], [0, 1, 0, 1]] }],
    ['ArgMax axis -1', arg('ArgMax', -1), { y: [[2, 3], [0, 1, 1, 0, 1, 0]] }],
    ['ArgMin axis 1', arg('ArgMin', 1), { y: [[2, 2], [2, 0, 1, 2]] }],
    ['ArgMax of ties picks the first', on((x, y) => [raw('ArgMax', [x], [y], 'ArgMax', { axis: 1 })],
      { dims: [2, 3], data: [1, 5, 5, 2, 2, 2] }), { y: [[2], [1, 0]] }],
  ]);
});

test('TopKV2: the k largest (or smallest) along the last axis, with their indexes', async () => {
  const topk = (k, fields, o) => on((x) => [
    ops.const('k', { data: [k], dims: [], dtype: 'int32' }),
    raw('TopKV2', [x, 'k'], ['values', 'indices'], 'TopKV2', { T: 'float32', ...fields })], o);
  await expectTable([
    ['k 2 of [2, 3, 2]', topk(2, { sorted: true }),
      {
        indices: [[2, 3, 2], [0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1]],
        values: [[2, 3, 2], [3, -1, 2, 0.5, 2, -4, 1.5, 0, 6, -2.5, 0.25, -0.75]],
      }],
    ['k 3 of [3, 4]', topk(3, { sorted: true }, { dims: [3, 4] }),
      {
        indices: [[3, 3], [0, 3, 2, 1, 2, 3, 1, 2, 3]],
        values: [[3, 3], [3, 2, 0.5, 2, 1.5, 0, 6, 0.25, -0.75]],
      }],
    ['k 2 smallest of [3, 4]', topk(2, { sorted: true, largest: false }, { dims: [3, 4] }),
      { indices: [[3, 2], [1, 2, 0, 3, 0, 3]], values: [[3, 2], [-1, 0.5, -4, 0, -2.5, -0.75]] }],
  ]);
});
