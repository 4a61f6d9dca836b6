'use strict';
// Convolution, ConvolutionDepthwise and Deconvolution against MNN 3.0.4's
// results on the same models. As in converted models, the input is converted
// to NC4HW4 before the op and the result back to NCHW after it.
const test = require('node:test');
const { ops } = require('./model-writer');
const { ramp, count, expectTable, skipOnRealMnn } = require('./ops-support');

// Weights that are neither symmetric nor all of one sign.
const weights = (n) => Array.from({ length: n }, (_, i) => (((i * 7) % 11) - 5) * 0.125);

// x (NCHW, a ramp) -> NC4HW4 -> op -> NCHW y.
function packedCase(dims, makeOp, { data } = {}) {
  return {
    inputs: [{ name: 'x', dims, data: data ?? ramp(count(dims)) }],
    ops: [
      ops.convertTensor('x', 'xp', { source: 'NCHW', dest: 'NC4HW4' }),
      makeOp('xp', 'yp'),
      ops.convertTensor('yp', 'y', { source: 'NC4HW4', dest: 'NCHW' }),
    ],
  };
}

const conv = (inC, outC, kernel, o = {}) => (input, output) => {
  const [kh, kw] = Array.isArray(kernel) ? kernel : [kernel, kernel];
  const group = o.group ?? 1;
  return ops.convolution({
    input, output, kernel, outputCount: outC, inputCount: inC,
    weight: weights((outC * inC * kh * kw) / group), bias: ramp(outC, 0.5), ...o,
  });
};

test('Convolution: pad modes, stride, dilation, groups and fused activations', async () => {
  await expectTable([
    ['3x3, pad 1', packedCase([1, 2, 4, 4], conv(2, 2, 3, { pad: 1 })),
      { y: [[1, 2, 4, 4], [
        2.1875, -1.75, -1.4375, -4.875, 1.71875, 1.59375, 1.65625, -2.40625, 0.71875, 1.84375, 1.90625,
        -1.53125, -0.78125, 1.1875, 1.1875, 0.3125, -0.75, 0.03125, -0.1875, 1.21875, 0.46875, -0.15625,
        -0.375, 2.15625, 1.46875, -1.03125, -1.25, 0.90625, 2.5, 0.4375, 0.25, 0.9375,
      ]] }],
    ['3x3, stride 2, VALID', packedCase([1, 2, 5, 5], conv(2, 3, 3, { stride: 2, padMode: 'VALID' })),
      { y: [[1, 3, 2, 2], [
        2.53125, 2.65625, 3.15625, 3.28125, -0.125, -0.5625, -2.3125, -2.75, -0.71875, -0.34375, 1.15625,
        1.53125,
      ]] }],
    ['3x3, stride 2, SAME (padding only after)',
      packedCase([1, 1, 4, 4], conv(1, 2, 3, { stride: 2, padMode: 'SAME' })),
      { y: [[1, 2, 2, 2], [-0.09375, 0.03125, -0.34375, 0.53125, 0.1875, -0.6875, 0.53125, 0.03125]] }],
    ['2x3 kernel, pads [top 1, left 0, bottom 0, right 2]',
      packedCase([1, 1, 3, 4], conv(1, 1, [2, 3], { pads: [1, 0, 0, 2] })),
      { y: [[1, 1, 3, 4], [
        -0.71875, -0.625, -0.71875, -0.46875, 0.53125, 0.46875, 0.46875, 0.625, 0.28125, 0.21875, 0.84375,
        0.625,
      ]] }],
    ['dilation 2, pad 1', packedCase([1, 1, 4, 4], conv(1, 1, 3, { dilation: 2, pad: 1 })),
      { y: [[1, 1, 2, 2], [-0.875, -0.1875, -0.375, 0.9375]] }],
    ['stride [1, 2], pad [0, 1]',
      packedCase([1, 1, 3, 5], conv(1, 1, 3, { stride: [1, 2], pad: [0, 1] })),
      { y: [[1, 1, 1, 3], [-0.53125, 0.375, 1.40625]] }],
    ['group 2, 4 -> 6 channels', packedCase([1, 4, 2, 2], conv(4, 6, 1, { group: 2 })),
      { y: [[1, 6, 2, 2], [
        -0.5, -0.59375, -0.6875, -0.78125, -1.125, -1.03125, -0.9375, -0.84375, -0.375, -0.4375, -0.5,
        -0.5625, 0, 0.125, 0.25, 0.375, 0.875, 0.84375, 0.8125, 0.78125, 0.375, 0.1875, 0, -0.1875,
      ]] }],
    ['relu', packedCase([1, 2, 3, 3], conv(2, 2, 3, { pad: 1, relu: true })),
      { y: [[1, 2, 3, 3], [
        0.96875, 0, 0, 0.5625, 0.78125, 0, 0, 0.5, 0, 0, 0.0625, 0.78125, 0.5625, 0, 1.15625, 1.34375,
        0.46875, 0.84375,
      ]] }],
    ['relu6', packedCase([1, 2, 3, 3], conv(2, 2, 3, { pad: 1, relu6: true }), { data: ramp(18, 2) }),
      { y: [[1, 2, 3, 3], [6, 0, 0, 6, 6, 0, 0, 6, 2.25, 0, 0.5, 6, 4.5, 0, 6, 6, 3.75, 6]] }],
    ['5 input and 9 output channels, over two channel blocks', packedCase([1, 5, 1, 2], conv(5, 9, 1)),
      { y: [[1, 9, 1, 2], [
        -1.09375, -1.0625, -1.25, -1.25, -0.03125, -0.0625, -0.875, -0.9375, -0.34375, -0.4375, -0.15625,
        0.0625, 1.40625, 1.25, 1.59375, 1.75, 1.78125, 1.5625,
      ]] }],
  ]);
});

test('Convolution: a 3-channel output keeps its input\'s layout, NC4HW4 with a zero fourth channel', async () => {
  await expectTable([
    ['1x1, 2 -> 3', {
      inputs: [{ name: 'x', dims: [1, 2, 2, 3], format: 'NC4HW4' }],
      ops: [conv(2, 3, 1)('x', 'y')],
    },
      { y: [[1, 3, 2, 3], [
        0.4375, 0.34375, 0.25, 0.15625, 0.0625, -0.03125, 0.375, 0.46875, 0.5625, 0.65625, 0.75, 0.84375,
        0.3125, 0.25, 0.1875, 0.125, 0.0625, 0,
      ], 'NC4HW4'] }],
    // Like every op, a convolution gives its output the layout of its input.
    ['1x1, 2 -> 3, NCHW input: the output stays NCHW', {
      inputs: [{ name: 'x', dims: [1, 2, 2, 3], format: 'NCHW' }],
      ops: [conv(2, 3, 1)('x', 'y')],
    },
      { y: [[1, 3, 2, 3], [
        0.4375, 0.34375, 0.25, 0.15625, 0.0625, -0.03125, 0.375, 0.46875, 0.5625, 0.65625, 0.75, 0.84375,
        0.3125, 0.25, 0.1875, 0.125, 0.0625, 0,
      ]] }],
  ]);
});

test('ConvolutionDepthwise', async () => {
  const depthwise = (c, kernel, o = {}) => (input, output) => ops.convolutionDepthwise({
    input, output, kernel, outputCount: c, weight: weights(c * kernel * kernel), bias: ramp(c, 0.5), ...o,
  });
  await expectTable([
    ['3 channels, 3x3, pad 1', packedCase([1, 3, 3, 3], depthwise(3, 3, { pad: 1 })),
      { y: [[1, 3, 3, 3], [
        1.34375, -2.125, -3.84375, 0.71875, 0.125, -1.71875, -0.21875, 0.1875, -0.6875, -0.125, -0.28125,
        -0.15625, 0.84375, 0.40625, -0.5625, 0.375, 0.3125, -0.09375, 1.625, 1.0625, 0.21875, 1.84375,
        0.96875, -0.9375, -0.625, -1.09375, -3.15625,
      ]] }],
    ['5 channels, 3x3, stride 2, SAME, relu',
      packedCase([1, 5, 4, 4], depthwise(5, 3, { stride: 2, padMode: 'SAME', relu: true })),
      { y: [[1, 5, 2, 2], [
        1.40625, 0, 1.15625, 0, 0, 0, 0, 0, 1, 1.1875, 0, 0, 0, 0, 0, 0.59375, 0, 11.75, 3.59375, 12.15625,
      ]] }],
    ['2 channels, dilation 2', packedCase([1, 2, 5, 5], depthwise(2, 3, { dilation: 2 })),
      { y: [[1, 2, 1, 1], [1.0625, 2.9375]] }],
  ]);
});

const deconv = (inC, outC, kernel, o = {}) => (input, output) => ops.deconvolution({
  input, output, kernel, outputCount: outC, inputCount: inC,
  weight: weights((inC * outC * kernel * kernel) / (o.group ?? 1)), bias: ramp(outC, 0.5), ...o,
});

test('Deconvolution and DeconvolutionDepthwise: weight [in, out, kh, kw], stride, pad', async () => {
  const depthwise = (c, kernel, o) => (input, output) =>
    ({ ...deconv(c, c, kernel, { group: c, ...o })(input, output), type: 'DeconvolutionDepthwise' });
  await expectTable([
    ['2 -> 3, 3x3, stride 2, pad 1', packedCase([1, 2, 2, 2], deconv(2, 3, 3, { stride: 2, pad: 1 })),
      { y: [[1, 3, 3, 3], [
        -0.625, -0.71875, -0.5, -0.375, -0.53125, -0.125, -0.375, -0.90625, -0.25, 0.25, -0.6875, 0.1875, 0.5,
        0, 0.375, 0.125, -0.25, 0.0625, 1.125, 0.375, 0.875, 0, 0.875, -0.15625, 0.625, 0.75, 0.375,
      ]] }],
    ['1 -> 2, 2x2, stride 2', packedCase([1, 1, 2, 2], deconv(1, 2, 2, { stride: 2 })),
      { y: [[1, 2, 4, 4], [
        -0.1875, -0.625, -0.34375, -0.5625, -0.375, -0.8125, -0.4375, -0.65625, -0.5, -0.5, -0.65625, -0.4375,
        -0.5, -0.5, -0.5625, -0.34375, -0.0625, 0.1875, -0.03125, 0.09375, -0.25, 0, -0.125, 0, 0, 0, 0.03125,
        -0.09375, 0, 0, 0.125, 0,
      ]] }],
    ['2 -> 2, 3x3, stride 1, SAME', packedCase([1, 2, 3, 3], deconv(2, 2, 3, { padMode: 'SAME' })),
      { y: [[1, 2, 3, 3], [
        -2.03125, -0.75, -0.40625, -3.75, -1.125, 0.375, -2.46875, -0.75, 0.375, -0.34375, -0.75, 0.875,
        0.28125, -1.5, 0.875, -0.28125, -2.0625, 0.09375,
      ]] }],
    ['depthwise, 3 channels, 3x3, stride 2, pad 1, relu',
      packedCase([1, 3, 2, 2], depthwise(3, 3, { stride: 2, pad: 1, relu: true })),
      { y: [[1, 3, 3, 3], [
        0, 0, 0, 0, 0.34375, 0, 0, 0, 0, 0.125, 0, 0.0625, 0.1875, 0, 0.0625, 0, 0.0625, 0, 0.1875, 0.53125,
        0.03125, 0.3125, 0.75, 0.34375, 0, 0.59375, 0,
      ]] }],
  ]);
});

// MNN's converter splits grouped deconvolutions into one op per group; its CPU
// kernel itself ignores group and reads past the end of the weights.
test('Deconvolution with groups: weight [in, out / group, kh, kw]',
  { skip: skipOnRealMnn('its kernel ignores group') }, async () => {
    await expectTable([
      ['4 -> 4, group 2, stride 2', packedCase([1, 4, 1, 2], deconv(4, 4, 2, { stride: 2, group: 2 })),
        { y: [[1, 4, 2, 4], [
          -0.125, -1.4375, -0.40625, -1.28125, -0.6875, -1.3125, -0.78125, -1.3125, -0.75, 0, -0.65625,
          -0.15625, -1.3125, -0.5625, -1.03125, -0.53125, -0.125, 0.3125, -0.28125, 0.59375, 0.0625, -0.1875,
          0.09375, -0.40625, 0.75, 0.5, 0.96875, 0.46875, 0.25, 0.6875, -0.03125, 0.84375,
        ]] }],
    ]);
  });
