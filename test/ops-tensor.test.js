'use strict';
// Shape and data-movement ops against MNN 3.0.4's results on the same models:
// shape reporters, reshaping, concatenation and slicing, packing, transposes,
// tiling and broadcasting, gathers, and the ops that make tensors from values.
const test = require('node:test');
const { ops } = require('./model-writer');
const { ramp, count, expectTable, skipOnRealMnn } = require('./ops-support');

// x of dims (a ramp unless data is given, which may be int32) and the ops that make y.
const on = (dims, makeOps, { data, dtype, format } = {}) => ({
  inputs: [{ name: 'x', dims, dtype, format, data: data ?? ramp(count(dims)) }],
  ops: makeOps('x', 'y'),
});
const int32 = (name, data, dims = [data.length]) => ops.const(name, { data, dims, dtype: 'int32' });
const raw = (type, inputs, outputs, table, fields) =>
  ops.raw({ type, inputs, outputs, param: table ? { table, fields } : undefined });

test('Shape, Rank and Size report int32', async () => {
  await expectTable([
    ['Shape', on([2, 3, 1, 4], (x, y) => [raw('Shape', [x], [y])]), { y: [[4], [2, 3, 1, 4]] }],
    ['Shape of an NHWC input', on([1, 2, 3, 4], (x, y) => [raw('Shape', [x], [y])], { format: 'NHWC' }),
      { y: [[4], [1, 2, 3, 4]] }],
    ['Rank', on([2, 3, 1, 4], (x, y) => [raw('Rank', [x], [y])]), { y: [[], [4]] }],
    ['Size', on([2, 3, 1, 4], (x, y) => [raw('Size', [x], [y])]), { y: [[], [24]] }],
  ]);
});

test('Reshape, Flatten, Squeeze, Unsqueeze and ExpandDims', async () => {
  const reshape = (dims) => (x, y) => [ops.reshape(x, y, { dims })];
  await expectTable([
    ['Reshape [0, -1]', on([2, 3, 2], reshape([0, -1])),
      { y: [[2, 6], [-1.5, -1.25, -1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25]] }],
    ['Reshape [-1, 0, 2]', on([2, 3, 4], reshape([-1, 0, 2])),
      { y: [[4, 3, 2], [
        -3, -2.75, -2.5, -2.25, -2, -1.75, -1.5, -1.25, -1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25,
        1.5, 1.75, 2, 2.25, 2.5, 2.75,
      ]] }],
    ['Reshape to a shape computed from Shape', {
      inputs: [{ name: 'x', dims: [3, 4], data: ramp(12) }, { name: 'like', dims: [2, 6], data: ramp(12) }],
      ops: [raw('Shape', ['like'], ['s']), ops.reshape(['x', 's'], 'y')],
    }, { y: [[2, 6], [-1.5, -1.25, -1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25]] }],
    ['Reshape with a shape input holding 0 and -1', on([2, 3, 2], (x, y) => [
      int32('shape', [0, -1, 2]), ops.reshape([x, 'shape'], y)]),
      { y: [[2, 3, 2], [-1.5, -1.25, -1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25]] }],
    ['Flatten from axis 1', on([2, 3, 2], (x, y) => [raw('Flatten', [x], [y], 'Flatten', { axis: 1, endAxis: 0 })]),
      { y: [[2, 6], [-1.5, -1.25, -1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25]] }],
    ['Flatten axes 1 to -1', on([2, 2, 3, 1], (x, y) => [
      raw('Flatten', [x], [y], 'Flatten', { axis: 1, endAxis: -1 })]),
      { y: [[2, 6], [-1.5, -1.25, -1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25]] }],
    ['Squeeze axes [0, 2]', on([1, 3, 1, 2], (x, y) => [
      raw('Squeeze', [x], [y], 'SqueezeParam', { squeezeDims: [0, 2] })]),
      { y: [[3, 2], [-0.75, -0.5, -0.25, 0, 0.25, 0.5]] }],
    ['Squeeze every extent of 1', on([1, 3, 1, 2], (x, y) => [raw('Squeeze', [x], [y], 'SqueezeParam', {})]),
      { y: [[3, 2], [-0.75, -0.5, -0.25, 0, 0.25, 0.5]] }],
    ['Unsqueeze axes [0, -1]', on([3, 2], (x, y) => [
      raw('Unsqueeze', [x], [y], 'SqueezeParam', { squeezeDims: [0, -1] })]),
      { y: [[1, 3, 2, 1], [-0.75, -0.5, -0.25, 0, 0.25, 0.5]] }],
    ['ExpandDims axis -1', on([3, 2], (x, y) => [raw('ExpandDims', [x], [y], 'ExpandDims', { axis: -1 })]),
      { y: [[3, 2, 1], [-0.75, -0.5, -0.25, 0, 0.25, 0.5]] }],
  ]);
});

// MNN 3.0.4 loses the extents after a middle range (Flatten gives [2, 6, 0]) and
// crashes on Unsqueeze's axes input.
test('Flatten of a middle range and Unsqueeze with an axes input',
  { skip: skipOnRealMnn('wrong extents and a crash') }, async () => {
    await expectTable([
      ['Flatten axes 1 to 2 of four', on([2, 2, 3, 1], (x, y) => [
        raw('Flatten', [x], [y], 'Flatten', { axis: 1, endAxis: 2 })]),
        { y: [[2, 6, 1], [-1.5, -1.25, -1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25]] }],
      ['Unsqueeze with an axes input', on([3, 2], (x, y) => [int32('axes', [1]), raw('Unsqueeze', [x, 'axes'], [y])]),
        { y: [[3, 1, 2], [-0.75, -0.5, -0.25, 0, 0.25, 0.5]] }],
    ]);
  });

test('Concat on any axis', async () => {
  const concat = (axis, bDims) => ({
    inputs: [{ name: 'a', dims: [2, 2, 2], data: ramp(8) }, { name: 'b', dims: bDims, data: ramp(count(bDims), 10) }],
    ops: [ops.concat(['a', 'b'], 'y', { axis })],
  });
  await expectTable([
    ['axis 0', concat(0, [1, 2, 2]),
      { y: [[3, 2, 2], [-1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, -20, -10, 0, 10]] }],
    ['axis 1', concat(1, [2, 1, 2]),
      { y: [[2, 3, 2], [-1, -0.75, -0.5, -0.25, -20, -10, 0, 0.25, 0.5, 0.75, 0, 10]] }],
    ['axis -1', concat(-1, [2, 2, 3]),
      { y: [[2, 2, 5], [
        -1, -0.75, -60, -50, -40, -0.5, -0.25, -30, -20, -10, 0, 0.25, 0, 10, 20, 0.5, 0.75, 30, 40, 50,
      ]] }],
    ['three int32 inputs, axis 0', {
      inputs: [{ name: 'a', dims: [2], dtype: 'int32', data: [1, 2] }],
      ops: [int32('b', [3]), int32('c', [4, 5, 6]), ops.concat(['a', 'b', 'c'], 'y', { axis: 0 })],
    }, { y: [[6], [1, 2, 3, 4, 5, 6]] }],
    ['channels of NC4HW4 inputs, 3 + 2', {
      inputs: [
        { name: 'a', dims: [1, 3, 1, 2], format: 'NC4HW4', data: ramp(6) },
        { name: 'b', dims: [1, 2, 1, 2], format: 'NC4HW4', data: ramp(4, 10) },
      ],
      ops: [ops.concat(['a', 'b'], 'y', { axis: 1 })],
    }, { y: [[1, 5, 1, 2], [-0.75, -0.5, -0.25, 0, 0.25, 0.5, -20, -10, 0, 10], 'NC4HW4'] }],
  ]);
});

test('StridedSlice, SliceTf and Slice', async () => {
  const x = [3, 4, 2];
  const strided = (begin, end, strides, masks = {}) => on(x, (input, y) => [
    int32('begin', begin), int32('end', end), int32('strides', strides),
    raw('StridedSlice', [input, 'begin', 'end', 'strides'], [y], 'StridedSliceParam', { T: 'float32', ...masks }),
  ]);
  const sliceTf = (begin, size) => on(x, (input, y) => [
    int32('begin', begin), int32('size', size),
    raw('SliceTf', [input, 'begin', 'size'], [y], 'SliceTf', { T: 'float32' })]);
  const slice = (fields, outputs) => on([2, 6], (input) => [raw('Slice', [input], outputs, 'Slice', fields)]);
  await expectTable([
    ['StridedSlice [1:3, ::2, 1]', strided([1, 0, 1], [3, 4, 2], [1, 2, 1]),
      { y: [[2, 2, 1], [-0.75, 0.25, 1.25, 2.25]] }],
    ['StridedSlice with a negative stride', strided([2, -1, 0], [0, 0, 2], [-1, -2, 1]),
      { y: [[2, 2, 2], [2.5, 2.75, 1.5, 1.75, 0.5, 0.75, -0.5, -0.25]] }],
    ['StridedSlice with begin and end masks', strided([2, 1, 0], [1, 3, 1], [1, 1, 1], { beginMask: 1, endMask: 4 }),
      { y: [[1, 2, 2], [-2.5, -2.25, -2, -1.75]] }],
    ['StridedSlice shrinking axis 0', strided([1, 0, 0], [2, 4, 2], [1, 1, 1], { shrinkAxisMask: 1 }),
      { y: [[4, 2], [-1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75]] }],
    ['StridedSlice with an ellipsis', strided([0, 1], [0, 2], [1, 1], { ellipsisMask: 1 }),
      { y: [[3, 4, 1], [-2.75, -2.25, -1.75, -1.25, -0.75, -0.25, 0.25, 0.75, 1.25, 1.75, 2.25, 2.75]] }],
    ['StridedSlice adding an axis', strided([0, 1], [0, 3], [1, 1], { newAxisMask: 1 }),
      { y: [[1, 2, 4, 2], [
        -1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75,
      ]] }],
    ['SliceTf', sliceTf([1, 1, 0], [2, 2, 1]), { y: [[2, 2, 1], [-0.5, 0, 1.5, 2]] }],
    ['SliceTf, size -1 to the end', sliceTf([1, 2, 1], [-1, -1, 1]),
      { y: [[2, 2, 1], [0.25, 0.75, 2.25, 2.75]] }],
    ['Slice, Caffe points [2, 5] on axis 1', slice({ axis: 1, slicePoints: [2, 5], sourceType: 0 }, ['a', 'b', 'c']),
      {
        a: [[2, 2], [-1.5, -1.25, 0, 0.25]],
        b: [[2, 3], [-1, -0.75, -0.5, 0.5, 0.75, 1]],
        c: [[2, 1], [-0.25, 1.25]],
      }],
    ['Slice, TensorFlow sizes [1, -1, 2]',
      slice({ axis: 1, slicePoints: [1, -1, 2], sourceType: 1 }, ['a', 'b', 'c']),
      {
        a: [[2, 1], [-1.5, 0]],
        b: [[2, 3], [-1.25, -1, -0.75, 0.25, 0.5, 0.75]],
        c: [[2, 2], [-0.5, -0.25, 1, 1.25]],
      }],
    ['Slice into equal parts', slice({ axis: -1, sourceType: 3 }, ['a', 'b']),
      { a: [[2, 3], [-1.5, -1.25, -1, 0, 0.25, 0.5]], b: [[2, 3], [-0.75, -0.5, -0.25, 0.75, 1, 1.25]] }],
  ]);
});

test('Pack and Unpack', async () => {
  const pack = (axis) => ({
    inputs: [{ name: 'a', dims: [2, 3], data: ramp(6) }, { name: 'b', dims: [2, 3], data: ramp(6, 10) }],
    ops: [raw('Pack', ['a', 'b'], ['y'], 'PackParam', { axis, dataType: 'float32' })],
  });
  await expectTable([
    ['Pack axis 0', pack(0),
      { y: [[2, 2, 3], [-0.75, -0.5, -0.25, 0, 0.25, 0.5, -30, -20, -10, 0, 10, 20]] }],
    ['Pack axis 1', pack(1),
      { y: [[2, 2, 3], [-0.75, -0.5, -0.25, -30, -20, -10, 0, 0.25, 0.5, 0, 10, 20]] }],
    ['Pack axis -1', pack(-1),
      { y: [[2, 3, 2], [-0.75, -30, -0.5, -20, -0.25, -10, 0, 0, 0.25, 10, 0.5, 20]] }],
    ['Unpack axis 1', on([2, 3, 2], (x) => [raw('Unpack', [x], ['a', 'b', 'c'], 'Axis', { axis: 1 })]),
      {
        a: [[2, 2], [-1.5, -1.25, 0, 0.25]],
        b: [[2, 2], [-1, -0.75, 0.5, 0.75]],
        c: [[2, 2], [-0.5, -0.25, 1, 1.25]],
      }],
    ['Unpack axis -1', on([2, 2], (x) => [raw('Unpack', [x], ['a', 'b'], 'Axis', { axis: -1 })]),
      { a: [[2], [-0.5, 0]], b: [[2], [-0.25, 0.25]] }],
  ]);
});

test('Permute and Transpose', async () => {
  await expectTable([
    ['Permute [0, 2, 3, 1]',
      on([1, 3, 2, 2], (x, y) => [raw('Permute', [x], [y], 'Permute', { dims: [0, 2, 3, 1] })]),
      { y: [[1, 2, 2, 3], [-1.5, -0.5, 0.5, -1.25, -0.25, 0.75, -1, 0, 1, -0.75, 0.25, 1.25]] }],
    ['Transpose [2, 0, 1]', on([2, 3, 2], (x, y) => [int32('perm', [2, 0, 1]), raw('Transpose', [x, 'perm'], [y],
      'Transpose', { Tperm: 'int32' })]),
      { y: [[2, 2, 3], [-1.5, -1, -0.5, 0, 0.5, 1, -1.25, -0.75, -0.25, 0.25, 0.75, 1.25]] }],
    ['Transpose of int32, [1, 0]', on([2, 3], (x, y) => [int32('perm', [1, 0]), raw('Transpose', [x, 'perm'], [y],
      'Transpose', { Tperm: 'int32' })], { dtype: 'int32', data: [1, 2, 3, 4, 5, 6] }),
      { y: [[3, 2], [1, 4, 2, 5, 3, 6]] }],
  ]);
});

test('Tile and BroadcastTo', async () => {
  await expectTable([
    ['Tile [2, 3]', on([2, 2], (x, y) => [int32('m', [2, 3]), raw('Tile', [x, 'm'], [y])]),
      { y: [[4, 6], [
        -0.5, -0.25, -0.5, -0.25, -0.5, -0.25, 0, 0.25, 0, 0.25, 0, 0.25, -0.5, -0.25, -0.5, -0.25, -0.5,
        -0.25, 0, 0.25, 0, 0.25, 0, 0.25,
      ]] }],
    ['Tile [1, 2, 1]', on([2, 1, 2], (x, y) => [int32('m', [1, 2, 1]), raw('Tile', [x, 'm'], [y])]),
      { y: [[2, 2, 2], [-0.5, -0.25, -0.5, -0.25, 0, 0.25, 0, 0.25]] }],
    ['BroadcastTo [2, 3] from [3]', on([3], (x, y) => [int32('s', [2, 3]), raw('BroadcastTo', [x, 's'], [y])]),
      { y: [[2, 3], [-0.25, 0, 0.25, -0.25, 0, 0.25]] }],
    ['BroadcastTo [2, 2, 3] from [2, 1, 1]', on([2, 1, 1], (x, y) => [
      int32('s', [2, 2, 3]), raw('BroadcastTo', [x, 's'], [y])]),
      { y: [[2, 2, 3], [-0.25, -0.25, -0.25, -0.25, -0.25, -0.25, 0, 0, 0, 0, 0, 0]] }],
    ['BroadcastTo a lower rank keeps the input rank', on([2, 1, 3], (x, y) => [
      int32('s', [2, 3]), raw('BroadcastTo', [x, 's'], [y])]),
      { y: [[2, 2, 3], [-0.75, -0.5, -0.25, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0, 0.25, 0.5]] }],
  ]);
});

test('GatherV2 and Gather', async () => {
  const gather = (dims, indices, indexDims, axis) => on(dims, (x, y) => {
    const list = [int32('i', indices, indexDims)];
    const inputs = [x, 'i'];
    if (axis !== undefined) {
      list.push(int32('axis', [axis], []));
      inputs.push('axis');
    }
    return [...list, raw('GatherV2', inputs, [y], 'GatherV2', { Tindices: 'int32', Tparams: 'float32' })];
  });
  await expectTable([
    ['GatherV2 rows [2, 0, 2]', gather([3, 2], [2, 0, 2], [3]),
      { y: [[3, 2], [0.25, 0.5, -0.75, -0.5, 0.25, 0.5]] }],
    ['GatherV2 axis 1, indices [2, 2]', gather([2, 3, 2], [2, 0, 1, 1], [2, 2], 1),
      { y: [[2, 2, 2, 2], [
        -0.5, -0.25, -1.5, -1.25, -1, -0.75, -1, -0.75, 1, 1.25, 0, 0.25, 0.5, 0.75, 0.5, 0.75,
      ]] }],
    ['GatherV2 axis -1, a negative index', gather([2, 3], [-1, 0], [2], -1),
      { y: [[2, 2], [0, -0.75, 0, 0]] }],
    ['GatherV2 a scalar index', gather([3, 2], [1], [], 0), { y: [[2], [-0.25, 0]] }],
    ['Gather rows',
      on([3, 2], (x, y) => [int32('i', [1, 1, 0]), raw('Gather', [x, 'i'], [y], 'Gather', { axis: 0 })]),
      { y: [[3, 2], [-0.25, 0, -0.25, 0, -0.75, -0.5]] }],
  ]);
});

test('Range, Fill and ZerosLike', async () => {
  const constants = (makeOps) => ({ ops: makeOps() });
  await expectTable([
    ['Range of floats', constants(() => [
      ops.const('start', { data: [0.5], dims: [] }), ops.const('limit', { data: [3], dims: [] }),
      ops.const('delta', { data: [0.75], dims: [] }),
      raw('Range', ['start', 'limit', 'delta'], ['y'], 'Range', { Tidx: 'float32' })]),
      { y: [[4], [0.5, 1.25, 2, 2.75]] }],
    ['Range of int32, counting down', constants(() => [
      int32('start', [5], []), int32('limit', [-2], []), int32('delta', [-3], []),
      raw('Range', ['start', 'limit', 'delta'], ['y'], 'Range', { Tidx: 'int32' })]),
      { y: [[3], [5, 2, -1]] }],
    ['Fill [2, 3] with 1.5', constants(() => [
      int32('dims', [2, 3]), ops.const('value', { data: [1.5], dims: [] }), raw('Fill', ['dims', 'value'], ['y'])]),
      { y: [[2, 3], [1.5, 1.5, 1.5, 1.5, 1.5, 1.5]] }],
    ['Fill to the shape of an input', {
      inputs: [{ name: 'x', dims: [2, 1, 2], data: ramp(4) }],
      ops: [raw('Shape', ['x'], ['s']), int32('value', [7], []), raw('Fill', ['s', 'value'], ['y'])],
    }, { y: [[2, 1, 2], [7, 7, 7, 7]] }],
    ['ZerosLike', on([2, 3], (x, y) => [raw('ZerosLike', [x], [y])]), { y: [[2, 3], [0, 0, 0, 0, 0, 0]] }],
  ]);
});
