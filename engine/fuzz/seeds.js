'use strict';
// Seed corpus for the engine's fuzz targets: one small model per op family,
// written by the tests' model writer, plus the shared real models that are
// small enough to mutate quickly. Every seed ends with the knob block the
// targets read (exercise.hpp), so a seed is a model followed by knobs.
//
//   node engine/fuzz/seeds.js OUT_DIR

const fs = require('node:fs');
const path = require('node:path');
const { writeModel, ops } = require('../../test/model-writer');

const KNOB_BYTES = 32; // kKnobBytes in exercise.hpp
const MAX_SHARED_MODEL_BYTES = 1 << 20;
const sharedModels = path.join(__dirname, '..', '..', '..', 'shared', 'models');

const f32 = (n, scale = 0.25) => Float32Array.from({ length: n }, (_, i) => ((i * 7) % 11 - 5) * scale);
const int32Const = (name, data, dims) => ops.const(name, { data, dims, dtype: 'int32' });
const param = (table, fields = {}) => ({ table, fields });
const raw = (type, inputs, outputs, p) => ops.raw({ type, inputs, outputs, param: p });

// y = op(x) for a float input of the given dims.
const unaryNet = (dims, op, format = 'NCHW') => ({ inputs: [{ name: 'x', dims, format }], ops: [op], outputs: ['y'] });

const conv = (o) => ({ input: 'x', output: 'y', ...o });

const families = {
  // Convolution family, in both input layouts and every pad mode.
  conv3x3: unaryNet([1, 3, 6, 6], ops.convolution(conv({ kernel: 3, pad: 1, outputCount: 4, weight: f32(4 * 3 * 9), relu: true }))),
  convStrideDilate: unaryNet([1, 2, 9, 7], ops.convolution(conv({
    kernel: [3, 2], stride: [2, 1], dilation: [1, 2], outputCount: 3, weight: f32(3 * 2 * 6), padMode: 'SAME',
  })), 'NC4HW4'),
  convGroupPads: unaryNet([1, 4, 5, 5], ops.convolution(conv({
    kernel: 3, group: 2, outputCount: 6, weight: f32(6 * 2 * 9), pads: [1, 0, 2, 1], relu6: true,
  }))),
  convValid: unaryNet([1, 5, 8, 8], ops.convolution(conv({ kernel: 5, stride: 3, padMode: 'VALID', outputCount: 2, weight: f32(2 * 5 * 25) }))),
  depthwise: unaryNet([1, 4, 5, 5], ops.convolutionDepthwise(conv({ kernel: 3, pad: 1, outputCount: 4, weight: f32(4 * 9) }))),
  deconv: unaryNet([1, 2, 3, 3], ops.deconvolution(conv({ kernel: 3, stride: 2, pad: 1, outputCount: 3, weight: f32(2 * 3 * 9) }))),
  deconvDepthwise: unaryNet([1, 3, 4, 4], ops.raw({
    type: 'DeconvolutionDepthwise', inputs: ['x'], outputs: ['y'],
    param: ops.deconvolution(conv({ kernel: 2, stride: 2, group: 3, outputCount: 3, weight: f32(3 * 4) })).param,
  })),

  // Pooling and resizing.
  maxPool: unaryNet([1, 3, 7, 7], ops.pooling({ input: 'x', output: 'y', kernel: 3, stride: 2, ceil: true })),
  avgPoolSame: unaryNet([1, 2, 5, 6], ops.pooling({ input: 'x', output: 'y', type: 'avg', kernel: 2, stride: 2, padType: 'SAME' }), 'NC4HW4'),
  globalPool: unaryNet([1, 5, 4, 3], ops.pooling({ input: 'x', output: 'y', type: 'avg', global: true })),
  pool3d: unaryNet([1, 2, 4, 4, 4], raw('Pooling3D', ['x'], ['y'],
    param('Pool3D', { strides: [2, 2, 2], kernels: [2, 2, 2], pads: [0, 0, 0], type: 'MAXPOOL', padType: 'CAFFE' }))),
  interpBilinear: unaryNet([1, 2, 3, 4], raw('Interp', ['x'], ['y'],
    param('Interp', { heightScale: 2, widthScale: 1.5, resizeType: 2, alignCorners: false }))),
  interpSizes: {
    inputs: [{ name: 'x', dims: [1, 1, 4, 4] }],
    ops: [int32Const('size', [7, 3]), raw('Interp', ['x', 'size'], ['y'], param('Interp', { resizeType: 1 }))],
    outputs: ['y'],
  },
  padding: {
    inputs: [{ name: 'x', dims: [1, 2, 3, 3] }],
    ops: [int32Const('pads', [0, 0, 0, 1, 1, 2, 2, 0], [8]), raw('Padding', ['x', 'pads'], ['y'], param('PadParam', { mode: 0 }))],
    outputs: ['y'],
  },

  // Linear algebra and normalization.
  innerProduct: unaryNet([2, 6], raw('InnerProduct', ['x'], ['y'],
    param('InnerProduct', { outputCount: 3, biasTerm: 1, weightSize: 18, weight: f32(18), bias: f32(3), axis: 1 }))),
  matMul: {
    inputs: [{ name: 'a', dims: [3, 4] }, { name: 'b', dims: [5, 4] }],
    ops: [raw('MatMul', ['a', 'b'], ['y'], param('MatMul', { transposeB: true }))],
    outputs: ['y'],
  },
  batchMatMul: {
    inputs: [{ name: 'a', dims: [2, 3, 4] }, { name: 'b', dims: [2, 4, 2] }],
    ops: [raw('BatchMatMul', ['a', 'b'], ['y'], param('BatchMatMulParam', { adjX: false, adjY: false }))],
    outputs: ['y'],
  },
  softmax: unaryNet([2, 5, 3], ops.softmax('x', 'y', { axis: -1 })),
  layerNorm: unaryNet([2, 3, 4], raw('LayerNorm', ['x'], ['y'],
    param('LayerNorm', { axis: [-1], epsilon: 1e-5, gamma: f32(4), beta: f32(4) }))),
  batchNorm: unaryNet([1, 3, 2, 2], raw('BatchNorm', ['x'], ['y'], param('BatchNorm', {
    channels: 3, slopeData: f32(3), meanData: f32(3), varData: [1, 2, 3], biasData: f32(3), epsilon: 1e-3,
  }))),
  scale: unaryNet([1, 3, 2, 2], raw('Scale', ['x'], ['y'], param('Scale', { channels: 3, scaleData: f32(3), biasData: f32(3) }))),

  // Element-wise.
  unaryChain: {
    inputs: [{ name: 'x', dims: [2, 3] }],
    ops: [
      ops.unary('EXP', 'x', 'e'), ops.unary('RSQRT', 'e', 'r'), ops.unary('GELU', 'r', 'g'),
      raw('Sigmoid', ['g'], ['s']), raw('TanH', ['s'], ['t']),
      ops.relu('t', 'l', { slope: 0.1 }), ops.relu6('l', 'y', { min: -1, max: 1 }),
    ],
    outputs: ['y'],
  },
  activations: {
    inputs: [{ name: 'x', dims: [1, 3, 2, 2] }],
    ops: [
      raw('PReLU', ['x'], ['p'], param('PRelu', { slopeCount: 3, slope: [0.1, 0.2, 0.3] })),
      raw('ELU', ['p'], ['e'], param('ELU', { alpha: 1 })),
      raw('Selu', ['e'], ['y'], param('Selu', { scale: 1.05, alpha: 1.67 })),
    ],
    outputs: ['y'],
  },
  binaryBroadcast: {
    inputs: [{ name: 'a', dims: [2, 1, 3] }, { name: 'b', dims: [4, 1] }],
    ops: [ops.binary('ADD', ['a', 'b'], 's'), ops.binary('REALDIV', ['s', 'b'], 'd'), ops.binary('POW', ['d', 'a'], 'y')],
    outputs: ['y'],
  },
  binaryInt: {
    inputs: [{ name: 'a', dims: [3], dtype: 'int32' }, { name: 'b', dims: [1], dtype: 'int32' }],
    ops: [ops.binary('FLOORMOD', ['a', 'b'], 'm', { dtype: 'int32' }), ops.binary('FLOORDIV', ['m', 'b'], 'y', { dtype: 'int32' })],
    outputs: ['y'],
  },
  eltwise: {
    inputs: [{ name: 'a', dims: [1, 2, 3, 3] }, { name: 'b', dims: [1, 2, 3, 3] }],
    ops: [ops.eltwise('SUM', ['a', 'b'], 's', { coeff: [1, -2] }), ops.eltwise('PROD', ['s', 'a'], 'y')],
    outputs: ['y'],
  },
  select: {
    inputs: [{ name: 'c', dims: [4], dtype: 'int32' }, { name: 'a', dims: [4] }, { name: 'b', dims: [4] }],
    ops: [raw('Select', ['c', 'a', 'b'], ['y'])],
    outputs: ['y'],
  },
  cast: unaryNet([2, 3], ops.cast('x', 'y', { from: 'float32', to: 'int32' })),
  convertTensor: unaryNet([1, 3, 2, 2], ops.convertTensor('x', 'y', { source: 'NCHW', dest: 'NHWC' })),

  // Shapes and data movement.
  shapeOps: {
    inputs: [{ name: 'x', dims: [2, 3, 4] }],
    ops: [raw('Shape', ['x'], ['shape']), raw('Rank', ['x'], ['rank'], param('Rank')), raw('Size', ['x'], ['size'], param('Size'))],
    outputs: ['shape', 'rank', 'size'],
  },
  reshapeByInput: {
    inputs: [{ name: 'x', dims: [2, 6] }],
    ops: [int32Const('dims', [3, -1]), ops.reshape(['x', 'dims'], 'y')],
    outputs: ['y'],
  },
  reshapeFlatten: {
    inputs: [{ name: 'x', dims: [2, 3, 2, 2] }],
    ops: [ops.reshape('x', 'r', { dims: [0, -1, 2] }), raw('Flatten', ['r'], ['y'], param('Flatten', { axis: 1, endAxis: 0 }))],
    outputs: ['y'],
  },
  squeezeExpand: {
    inputs: [{ name: 'x', dims: [1, 3, 1, 2] }],
    ops: [
      raw('Squeeze', ['x'], ['s'], param('SqueezeParam', { squeezeDims: [0, 2] })),
      raw('Unsqueeze', ['s'], ['u'], param('SqueezeParam', { squeezeDims: [1] })),
      raw('ExpandDims', ['u'], ['y'], param('ExpandDims', { axis: -1 })),
    ],
    outputs: ['y'],
  },
  concat: {
    inputs: [{ name: 'a', dims: [1, 2, 3] }, { name: 'b', dims: [1, 4, 3] }],
    ops: [ops.concat(['a', 'b'], 'y', { axis: 1 })],
    outputs: ['y'],
  },
  stridedSlice: {
    inputs: [{ name: 'x', dims: [4, 5, 6] }],
    ops: [
      int32Const('begin', [1, -1, 0]), int32Const('end', [4, -6, 6]), int32Const('strides', [2, -1, 3]),
      raw('StridedSlice', ['x', 'begin', 'end', 'strides'], ['y'],
        param('StridedSliceParam', { Index: 'int32', T: 'float32', beginMask: 4, endMask: 0, shrinkAxisMask: 0 })),
    ],
    outputs: ['y'],
  },
  sliceTf: {
    inputs: [{ name: 'x', dims: [3, 4] }],
    ops: [int32Const('begin', [1, 0]), int32Const('size', [-1, 2]), raw('SliceTf', ['x', 'begin', 'size'], ['y'], param('SliceTf'))],
    outputs: ['y'],
  },
  slice: {
    inputs: [{ name: 'x', dims: [1, 6, 2] }],
    ops: [raw('Slice', ['x'], ['a', 'b', 'c'], param('Slice', { axis: 1, slicePoints: [1, 4] }))],
    outputs: ['a', 'b', 'c'],
  },
  packUnpack: {
    inputs: [{ name: 'a', dims: [2, 3] }, { name: 'b', dims: [2, 3] }],
    ops: [
      raw('Pack', ['a', 'b'], ['p'], param('PackParam', { axis: 1 })),
      raw('Unpack', ['p'], ['y0', 'y1'], param('Axis', { axis: 1 })),
    ],
    outputs: ['y0', 'y1'],
  },
  permuteTranspose: {
    inputs: [{ name: 'x', dims: [2, 3, 4] }],
    ops: [
      raw('Permute', ['x'], ['p'], param('Permute', { dims: [2, 0, 1] })),
      int32Const('perm', [1, 2, 0]), raw('Transpose', ['p', 'perm'], ['y'], param('Transpose', { Tperm: 'int32' })),
    ],
    outputs: ['y'],
  },
  tileBroadcast: {
    inputs: [{ name: 'x', dims: [2, 1] }],
    ops: [
      int32Const('multiples', [2, 3]), raw('Tile', ['x', 'multiples'], ['t']),
      int32Const('shape', [2, 4, 3]), raw('BroadcastTo', ['t', 'shape'], ['y']),
    ],
    outputs: ['y'],
  },
  gather: {
    inputs: [{ name: 'x', dims: [4, 3] }, { name: 'i', dims: [2], dtype: 'int32' }],
    ops: [
      int32Const('axis', [1], []), raw('GatherV2', ['x', 'i', 'axis'], ['g'], param('GatherV2', { Tindices: 'int32' })),
      raw('Gather', ['x', 'i'], ['y'], param('Gather', { axis: 0 })),
    ],
    outputs: ['g', 'y'],
  },
  // Shapes from constant values (MNN computes no shape from an input's values).
  rangeFill: {
    inputs: [{ name: 'x', dims: [2, 3] }],
    ops: [
      int32Const('start', [0], []), int32Const('limit', [7], []), int32Const('delta', [2], []),
      raw('Range', ['start', 'limit', 'delta'], ['r'], param('Range', { Tidx: 'int32' })),
      ops.const('value', { data: [1.5], dims: [] }), int32Const('dims', [2, 3]),
      raw('Fill', ['dims', 'value'], ['f'], param('Fill')),
      ops.binary('ADD', ['f', 'x'], 's'), raw('ZerosLike', ['s'], ['z']),
    ],
    outputs: ['r', 'z'],
  },
  argTopK: {
    inputs: [{ name: 'x', dims: [3, 5] }],
    ops: [
      raw('ArgMax', ['x'], ['amax'], param('ArgMax', { axis: 1, topK: 1 })),
      raw('ArgMin', ['x'], ['amin'], param('ArgMax', { axis: 0, topK: 1 })),
      int32Const('k', [2], []), raw('TopKV2', ['x', 'k'], ['values', 'indices'], param('TopKV2', { sorted: true })),
    ],
    outputs: ['amax', 'amin', 'values', 'indices'],
  },
  reduction: unaryNet([2, 3, 4], raw('Reduction', ['x'], ['y'],
    param('ReductionParam', { operation: 'MEAN', dim: [0, 2], keepDims: true, coeff: 0 }))),
  constOnly: { ops: [ops.const('c', { data: [1, 2, 3, 4], dims: [2, 2] })], outputs: ['c'] },
};

// Knob bytes for seed i: a fixed, varied pattern, so the first runs already
// take several paths through the targets.
function knobs(i) {
  const bytes = Buffer.alloc(KNOB_BYTES);
  let state = (i * 2654435761) >>> 0;
  for (let j = 0; j < KNOB_BYTES; j++) {
    state = (state * 1103515245 + 12345) >>> 0;
    bytes[j] = state >>> 24;
  }
  return bytes;
}

function seeds() {
  const models = Object.entries(families).map(([name, desc]) => [name, writeModel(desc)]);
  for (const file of fs.existsSync(sharedModels) ? fs.readdirSync(sharedModels) : []) {
    const full = path.join(sharedModels, file);
    if (file.endsWith('.mnn') && fs.statSync(full).size <= MAX_SHARED_MODEL_BYTES) {
      models.push([path.basename(file, '.mnn'), fs.readFileSync(full)]);
    }
  }
  return models.map(([name, model], i) => [name, Buffer.concat([model, knobs(i)])]);
}

if (require.main === module) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node engine/fuzz/seeds.js OUT_DIR');
    process.exit(2);
  }
  fs.mkdirSync(out, { recursive: true });
  for (const [name, bytes] of seeds()) fs.writeFileSync(path.join(out, `${name}.seed`), bytes);
}

module.exports = { seeds, families, KNOB_BYTES };
