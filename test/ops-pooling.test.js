'use strict';
// Pooling, Pooling3D, Interp and Padding against MNN 3.0.4's results on the
// same models.
const test = require('node:test');
const { ops } = require('./model-writer');
const { ramp, count, expectTable } = require('./ops-support');

// One input x (a ramp unless data is given) and the ops that make y.
const single = (dims, makeOps, { data, format } = {}) => ({
  inputs: [{ name: 'x', dims, format, data: data ?? ramp(count(dims)) }],
  ops: makeOps('x', 'y'),
});
// Values that are not monotonic, so that max pooling picks from the middle of windows.
const zigzag = (n) => Array.from({ length: n }, (_, i) => ((i * 5) % 7) - 3 + i * 0.125);

const pool = (o) => (input, output) => [ops.pooling({ input, output, ...o })];

test('Pooling: max and average, pad types, ceil rounding, global', async () => {
  const x = [1, 2, 5, 5];
  const data = zigzag(50);
  await expectTable([
    ['max 2x2, stride 2', single(x, pool({ kernel: 2, stride: 2 }), { data }),
      { y: [[1, 2, 2, 2], [2.125, 3, 4.375, 5.25, 6.125, 7, 6.5, 7.375]] }],
    ['max 2x2, stride 2, ceil', single(x, pool({ kernel: 2, stride: 2, ceil: true }), { data }),
      { y: [[1, 2, 3, 3], [
        2.125, 3, 3.5, 4.375, 5.25, 3.375, 1.5, 4.75, 1, 6.125, 7, 5.625, 6.5, 7.375, 7.875, 8.75, 6.875,
        3.125,
      ]] }],
    ['max 3x3, stride 2, pad 1', single(x, pool({ kernel: 3, stride: 2, pad: 1 }), { data }),
      { y: [[1, 2, 3, 3], [
        2.125, 3, 3.5, 4.375, 5.25, 5.25, 3.875, 5.25, 5.25, 6.125, 7, 5.625, 6.5, 7.375, 7.875, 8.75, 8.75,
        7.375,
      ]] }],
    ['avg 3x3, stride 2, pad 1 (padding counted)',
      single(x, pool({ type: 'avg', kernel: 3, stride: 2, pad: 1 }), { data }),
      { y: [[1, 2, 3, 3], [
        0.055555556, 0.15277778, 0.6666667, 1.2083334, 1.7222221, 1.3472222, 0.7777778, 1.625, 1.388889,
        1.7777778, 2.3472223, 1.6111112, 2.625, 4.625, 3.5416667, 2.5, 3.8194444, 2.3333333,
      ]] }],
    ['avg 3x3, stride 2, pad 1, padding excluded',
      single(x, pool({ type: 'avg', kernel: 3, stride: 2, pad: 1, countType: 'EXCLUDE_PADDING' }), { data }),
      { y: [[1, 2, 3, 3], [
        0.125, 0.22916667, 1.5, 1.8125, 1.7222221, 2.0208335, 1.75, 2.4375, 3.125, 4, 3.5208335, 3.625,
        3.9375, 4.625, 5.3125, 5.625, 5.729167, 5.25,
      ]] }],
    ['avg 2x2, stride 2, SAME', single(x, pool({ type: 'avg', kernel: 2, stride: 2, padType: 'SAME' }), { data }),
      { y: [[1, 2, 3, 3], [
        0.125, -0.125, 2.3125, 2.375, 2.125, 1.0625, 0.5625, 3.8125, 1, 4, 3.75, 4.4375, 4.5, 4.25, 6.6875,
        6.1875, 5.9375, 3.125,
      ]] }],
    ['max 3x2, stride [1, 2], VALID',
      single(x, pool({ kernel: [3, 2], stride: [1, 2], padType: 'VALID' }), { data }),
      { y: [[1, 2, 3, 2], [4.375, 3, 4.375, 5.25, 4.375, 5.25, 6.5, 7, 6.5, 7.375, 8.75, 7.375]] }],
    ['avg 2x2, pads [top 1, left 0, bottom 0, right 1]',
      single([1, 1, 3, 3], pool({ type: 'avg', kernel: 2, stride: 2, pads: [1, 0, 0, 1] })),
      { y: [[1, 1, 2, 2], [-0.5, -0.125, 0.625, 1]] }],
    ['global max', single(x, pool({ global: true }), { data }), { y: [[1, 2, 1, 1], [5.25, 8.75]] }],
    ['global avg', single(x, pool({ global: true, type: 'avg' }), { data }),
      { y: [[1, 2, 1, 1], [1.3799999, 4.625]] }],
    ['max 2x2 on an NC4HW4 input of 5 channels',
      single([1, 5, 2, 4], pool({ kernel: 2, stride: 2 }), { format: 'NC4HW4', data: zigzag(40) }),
      { y: [[1, 5, 1, 2], [3.5, 0.25, 3, 4.375, 2, 5.25, 6.125, 4.25, 7, 7.875], 'NC4HW4'] }],
  ]);
});

// MNN's Pooling3D result is NC4HW4 even for an NCHW input.
test('Pooling3D over [N, C, D, H, W]', async () => {
  const pool3d = (fields) => (input, output) => [ops.raw({
    type: 'Pooling3D', inputs: [input], outputs: [output], param: { table: 'Pool3D', fields },
  })];
  const x = [1, 2, 2, 2, 3];
  const data = zigzag(24);
  await expectTable([
    ['global max', single(x, pool3d({ isGlobal: true, type: 'MAXPOOL' }), { data }),
      { y: [[1, 2, 1, 1, 1], [4.375, 5.25], 'NC4HW4'] }],
    ['global avg', single(x, pool3d({ isGlobal: true, type: 'AVEPOOL' }), { data }),
      { y: [[1, 2, 1, 1, 1], [0.68750006, 2.1041667], 'NC4HW4'] }],
    ['max, kernels [2, 1, 2], strides [1, 1, 1]', single(x, pool3d({
      type: 'MAXPOOL', kernels: [2, 1, 2], strides: [1, 1, 1], pads: [0, 0, 0],
    }), { data }), { y: [[1, 2, 1, 2, 2], [2.125, 3, 3.5, 4.375, 5.25, 3.375, 4.75, 4.75], 'NC4HW4'] }],
    ['avg, kernels [2, 2, 2], strides [1, 2, 2], pads [1, 1, 0]: only the plane counts padding',
      single(x, pool3d({ type: 'AVEPOOL', kernels: [2, 2, 2], strides: [1, 2, 2], pads: [1, 1, 0] }), { data }),
      { y: [[1, 2, 3, 2, 1], [
        -0.21875, 0.46875, -0.40625, 0.28125, -0.59375, 0.09375, 0.78125, 1.46875, 1.46875, 1.28125, 2.15625,
        1.09375,
      ], 'NC4HW4'] }],
    ['global avg of a 4-D NC4HW4 input, as converted models hold it',
      single([1, 5, 2, 2], pool3d({ isGlobal: true, type: 'AVEPOOL' }), { format: 'NC4HW4' }),
      { y: [[1, 5, 1, 1], [-2.125, -1.125, -0.125, 0.875, 1.875], 'NC4HW4'] }],
  ]);
});

test('Interp: nearest, bilinear, cubic; align corners and half pixels', async () => {
  const interp = (fields, sizes) => (input, output) => {
    const list = [];
    const inputs = [input];
    if (sizes) {
      list.push(ops.const('size', { data: sizes, dtype: 'int32' }));
      inputs.push('size');
    }
    list.push(ops.raw({ type: 'Interp', inputs, outputs: [output], param: { table: 'Interp', fields } }));
    return list;
  };
  const x = [1, 2, 2, 3];
  await expectTable([
    ['nearest, 2x by output size', single(x, interp({ resizeType: 1, outputHeight: 4, outputWidth: 6 })),
      { y: [[1, 2, 4, 6], [
        -1.5, -1.5, -1.25, -1.25, -1, -1, -1.5, -1.5, -1.25, -1.25, -1, -1, -1.5, -1.5, -1.25, -1.25, -1, -1,
        -0.75, -0.75, -0.5, -0.5, -0.25, -0.25, 0, 0, 0.25, 0.25, 0.5, 0.5, 0, 0, 0.25, 0.25, 0.5, 0.5, 0, 0,
        0.25, 0.25, 0.5, 0.5, 0.75, 0.75, 1, 1, 1.25, 1.25,
      ]] }],
    ['nearest, by scales 1.5 x 2', single(x, interp({ resizeType: 1, heightScale: 1.5, widthScale: 2 })),
      { y: [[1, 2, 3, 6], [
        -1.5, -1.5, -1.25, -1.25, -1, -1, -1.5, -1.5, -1.25, -1.25, -1, -1, -0.75, -0.75, -0.5, -0.5, -0.25,
        -0.25, 0, 0, 0.25, 0.25, 0.5, 0.5, 0, 0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75, 1, 1, 1.25, 1.25,
      ]] }],
    ['nearest, rounding (type 4), to 3x4', single(x, interp({ resizeType: 4, outputHeight: 3, outputWidth: 4 })),
      { y: [[1, 2, 3, 4], [
        -1.5, -1.25, -1.25, -1, -0.75, -0.5, -0.5, -0.25, -0.75, -0.5, -0.5, -0.25, 0, 0.25, 0.25, 0.5, 0.75,
        1, 1, 1.25, 0.75, 1, 1, 1.25,
      ]] }],
    ['bilinear to 3x5', single(x, interp({ resizeType: 2, outputHeight: 3, outputWidth: 5 })),
      { y: [[1, 2, 3, 5], [
        -1.5, -1.3499999, -1.2, -1.05, -1, -1, -0.84999996, -0.70000005, -0.54999995, -0.5, -0.75, -0.6,
        -0.45, -0.29999998, -0.25, 0, 0.15, 0.3, 0.45000002, 0.5, 0.5, 0.65000004, 0.8, 0.95000005, 1, 0.75,
        0.9, 1.05, 1.2, 1.25,
      ]] }],
    ['bilinear to 3x5, align corners',
      single(x, interp({ resizeType: 2, outputHeight: 3, outputWidth: 5, alignCorners: true })),
      { y: [[1, 2, 3, 5], [
        -1.5, -1.375, -1.25, -1.125, -1, -1.125, -1, -0.875, -0.75, -0.625, -0.75, -0.625, -0.5, -0.375,
        -0.25, 0, 0.125, 0.25, 0.375, 0.5, 0.375, 0.5, 0.625, 0.75, 0.875, 0.75, 0.875, 1, 1.125, 1.25,
      ]] }],
    ['bilinear to 3x5, half pixel centers',
      single(x, interp({ resizeType: 2, outputHeight: 3, outputWidth: 5, halfPixelCenters: true })),
      { y: [[1, 2, 3, 5], [
        -1.5, -1.4000001, -1.25, -1.0999999, -1, -1.125, -1.0250001, -0.875, -0.7249999, -0.625, -0.75, -0.65,
        -0.5, -0.34999996, -0.25, 0, 0.10000001, 0.25, 0.40000004, 0.5, 0.375, 0.47500002, 0.625, 0.7750001,
        0.875, 0.75, 0.85, 1, 1.1500001, 1.25,
      ]] }],
    ['bilinear, pytorch half pixels, size from an input [3, 4]',
      single(x, interp({ resizeType: 2, ctm: 3 }, [3, 4])),
      { y: [[1, 2, 3, 4], [
        -1.5, -1.34375, -1.15625, -1, -1.125, -0.96875, -0.78125, -0.625, -0.75, -0.59375, -0.40625, -0.25, 0,
        0.15625, 0.34375, 0.5, 0.375, 0.53125, 0.71875, 0.875, 0.75, 0.90625, 1.09375, 1.25,
      ]] }],
    ['cubic to 3x4, half pixels',
      single([1, 1, 3, 3], interp({ resizeType: 3, outputHeight: 3, outputWidth: 4, ctm: 2 })),
      { y: [[1, 1, 3, 4], [
        -0.7940674, -0.8675537, -0.6324463, -0.48205566, -0.044067383, -0.11755371, 0.11755371, 0.26794434,
        0.7059326, 0.6324463, 0.8675537, 1.0179443,
      ]] }],
    ['bilinear on an NC4HW4 input, to 3x2',
      single(x, interp({ resizeType: 2, outputHeight: 3, outputWidth: 2 }), { format: 'NC4HW4' }),
      { y: [[1, 2, 3, 2], [
        -1.5, -1.125, -1, -0.625, -0.75, -0.375, 0, 0.375, 0.5, 0.875, 0.75, 1.125,
      ], 'NC4HW4'] }],
  ]);
});

test('Padding: constant (with a value input), reflect, symmetric', async () => {
  const padding = (pads, mode, value) => (input, output) => {
    const list = [ops.const('pads', { data: pads, dtype: 'int32' })];
    const inputs = [input, 'pads'];
    if (value !== undefined) {
      list.push(ops.const('value', { data: [value], dims: [] }));
      inputs.push('value');
    }
    const param = { table: 'PadParam', fields: { mode } };
    list.push(ops.raw({ type: 'Padding', inputs, outputs: [output], param }));
    return list;
  };
  const x = [1, 1, 2, 3];
  const pads = [0, 0, 0, 0, 1, 1, 2, 1];
  await expectTable([
    ['constant zero', single(x, padding(pads, 0)),
      { y: [[1, 1, 4, 6], [
        0, 0, 0, 0, 0, 0, 0, 0, -0.75, -0.5, -0.25, 0, 0, 0, 0, 0.25, 0.5, 0, 0, 0, 0, 0, 0, 0,
      ]] }],
    ['constant 9, on the channel axis too', single(x, padding([0, 0, 1, 0, 0, 1, 0, 0], 0, 9)),
      { y: [[1, 2, 3, 3], [9, 9, 9, 9, 9, 9, 9, 9, 9, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 9, 9, 9]] }],
    ['reflect', single(x, padding(pads, 1)),
      { y: [[1, 1, 4, 6], [
        0.5, 0.25, 0, 0.25, 0.5, 0.25, -0.25, -0.5, -0.75, -0.5, -0.25, -0.5, 0.5, 0.25, 0, 0.25, 0.5, 0.25,
        -0.25, -0.5, -0.75, -0.5, -0.25, -0.5,
      ]] }],
    ['symmetric', single(x, padding(pads, 2)),
      { y: [[1, 1, 4, 6], [
        -0.5, -0.75, -0.75, -0.5, -0.25, -0.25, -0.5, -0.75, -0.75, -0.5, -0.25, -0.25, 0.25, 0, 0, 0.25, 0.5,
        0.5, 0.25, 0, 0, 0.25, 0.5, 0.5,
      ]] }],
    ['reflect on a 2-D input', single([2, 3], padding([1, 0, 2, 2], 1)),
      { y: [[3, 7], [
        0.5, 0.25, 0, 0.25, 0.5, 0.25, 0, -0.25, -0.5, -0.75, -0.5, -0.25, -0.5, -0.75, 0.5, 0.25, 0, 0.25,
        0.5, 0.25, 0,
      ]] }],
  ]);
});
