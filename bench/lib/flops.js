'use strict';
// Counts a model's floating-point operations from its file: 2 per
// multiply-add of every convolution and inner product (the work that
// dominates these networks), with each convolution's output extent found by
// following N, C, H, W from the input through convolutions, pooling and
// elementwise ops. Reshapes keep only the element count, which is enough for
// the 1x1 convolutions that fully connected layers become.
const fs = require('node:fs');
const flatbuffers = require('flatbuffers');
const { ENUMS, TABLES, UNIONS } = require('../../test/model-writer');

// Field slots of a table, from the model writer's declaration; a union takes two.
function slotsOf(table) {
  const slots = {};
  let slot = 0;
  for (const decl of TABLES[table].trim().split(/\s+/)) {
    const [name, type] = decl.split(':');
    slots[name] = slot;
    slot += type in UNIONS ? 2 : 1;
  }
  return slots;
}

// Reads tables of a FlatBuffers model by field name.
class Reader {
  constructor(bytes) {
    this.bb = new flatbuffers.ByteBuffer(new Uint8Array(bytes));
    this.slots = {};
  }

  root() {
    return { table: 'Net', pos: this.bb.readInt32(this.bb.position()) + this.bb.position() };
  }

  slot(t, field) {
    this.slots[t.table] = this.slots[t.table] || slotsOf(t.table);
    const slot = this.slots[t.table][field];
    if (slot === undefined) throw new Error(`${t.table} has no field ${field}`);
    return slot;
  }

  offset(t, field, slotShift = 0) {
    return this.bb.__offset(t.pos, 4 + 2 * (this.slot(t, field) + slotShift));
  }

  int(t, field, fallback = 0) {
    const o = this.offset(t, field);
    return o ? this.bb.readInt32(t.pos + o) : fallback;
  }

  byte(t, field, fallback = 0) {
    const o = this.offset(t, field);
    return o ? this.bb.readInt8(t.pos + o) : fallback;
  }

  table(t, field, table) {
    const o = this.offset(t, field);
    return o ? { table, pos: this.bb.__indirect(t.pos + o) } : null;
  }

  ints(t, field) {
    const o = this.offset(t, field);
    if (!o) return [];
    const start = this.bb.__vector(t.pos + o);
    return Array.from({ length: this.bb.__vector_len(t.pos + o) }, (_, i) => this.bb.readInt32(start + 4 * i));
  }

  vectorLength(t, field) {
    const o = this.offset(t, field);
    return o ? this.bb.__vector_len(t.pos + o) : 0;
  }

  tables(t, field, table) {
    const o = this.offset(t, field);
    if (!o) return [];
    const start = this.bb.__vector(t.pos + o);
    return Array.from({ length: this.bb.__vector_len(t.pos + o) },
      (_, i) => ({ table, pos: this.bb.__indirect(start + 4 * i) }));
  }

  // An Op's parameter table when it is of the expected member, else null.
  param(op, member) {
    if (this.byte(op, 'main') !== UNIONS.OpParameter.indexOf(member) + 1) return null;
    const o = this.offset(op, 'main', 1); // a union's value follows its type code
    return o ? { table: member, pos: this.bb.__indirect(op.pos + o) } : null;
  }
}

const OP = ENUMS.OpType;
const SHAPE_KEEPING = new Set(['BinaryOp', 'Eltwise', 'UnaryOp', 'ReLU', 'ReLU6', 'PReLU', 'Sigmoid',
  'TanH', 'ELU', 'Selu', 'ConvertTensor', 'Softmax', 'Dropout', 'Scale', 'BatchNorm', 'Cast'].map((n) => OP[n]));
const COUNT_KEEPING = new Set(['Reshape', 'Flatten', 'Squeeze', 'Unsqueeze', 'ExpandDims', 'Permute',
  'Transpose'].map((n) => OP[n]));
// Heavy ops this counter has no rule for; a model with one cannot be counted.
const UNCOUNTED = new Set(['Deconvolution', 'DeconvolutionDepthwise', 'MatMul', 'BatchMatMul',
  'Convolution3D', 'LSTM', 'RNN', 'Attention'].map((n) => OP[n]));

const elements = (v) => (v.dims ? v.dims.reduce((a, b) => a * b, 1) : v.count);

// Output extent of a window of size k (dilated by d) over `size` with stride s.
function windowExtent(size, k, s, d, padBegin, padEnd, mode, ceil = false) {
  const span = d * (k - 1) + 1;
  if (mode === 'SAME') return Math.ceil(size / s);
  if (mode === 'VALID') return Math.ceil((size - span + 1) / s);
  const round = ceil ? Math.ceil : Math.floor;
  return round((size + padBegin + padEnd - span) / s) + 1;
}

function convolutionFlops(r, op, input, isDepthwise) {
  const param = r.param(op, 'Convolution2D');
  const common = param && r.table(param, 'common', 'Convolution2DCommon');
  if (!common) throw new Error('a convolution without parameters');
  const get = (f, fallback) => r.int(common, f, fallback);
  const [kx, ky, sx, sy, dx, dy] = [get('kernelX', 1), get('kernelY', 1), get('strideX', 1),
    get('strideY', 1), get('dilateX', 1), get('dilateY', 1)];
  const outC = get('outputCount', 0);
  const mode = Object.keys(ENUMS.PadMode)[r.byte(common, 'padMode')];
  const pads = r.ints(common, 'pads'); // [top, left, bottom, right] when present
  const [pt, pl, pb, pr] = pads.length === 4 ? pads : [get('padY', 0), get('padX', 0), get('padY', 0), get('padX', 0)];
  let n;
  let inC;
  let oh;
  let ow;
  if (input.dims) {
    let h;
    let w;
    [n, inC, h, w] = input.dims;
    oh = windowExtent(h, ky, sy, dy, pt, pb, mode);
    ow = windowExtent(w, kx, sx, dx, pl, pr, mode);
  } else {
    if (kx !== 1 || ky !== 1 || sx !== 1 || sy !== 1 || pt + pl + pb + pr !== 0) {
      throw new Error('a spatial convolution after a reshape');
    }
    inC = get('inputCount', 0) || r.vectorLength(param, 'weight') / outC;
    [n, oh, ow] = [1, input.count / inC, 1];
  }
  const perOutput = (isDepthwise ? 1 : inC / get('group', 1)) * kx * ky;
  return { flops: 2 * n * outC * oh * ow * perOutput, output: { dims: [n, outC, oh, ow] } };
}

function poolOutput(r, op, input) {
  const [n, c, h, w] = input.dims;
  if (op.type === OP.Pooling3D) {
    const pool = r.param(op, 'Pool3D');
    if (r.byte(pool, 'isGlobal')) return { dims: [n, c, 1, 1] };
    const [k, s, pads] = [r.ints(pool, 'kernels'), r.ints(pool, 'strides'), r.ints(pool, 'pads')];
    const at = (v, i, fallback) => (v.length ? v[v.length - 2 + i] : fallback);
    return { dims: [n, c, windowExtent(h, at(k, 0), at(s, 0, 1), 1, at(pads, 0, 0), at(pads, 0, 0)),
      windowExtent(w, at(k, 1), at(s, 1, 1), 1, at(pads, 1, 0), at(pads, 1, 0))] };
  }
  const pool = r.param(op, 'Pool');
  if (r.byte(pool, 'isGlobal')) return { dims: [n, c, 1, 1] };
  const mode = Object.keys(ENUMS.PoolPadType)[r.byte(pool, 'padType')];
  const ceil = r.byte(pool, 'ceilModel', 1) !== 0;
  const pads = r.ints(pool, 'pads');
  const [pt, pl, pb, pr] = pads.length === 4 ? pads : [r.int(pool, 'padY'), r.int(pool, 'padX'), r.int(pool, 'padY'), r.int(pool, 'padX')];
  return { dims: [n, c,
    windowExtent(h, r.int(pool, 'kernelY'), r.int(pool, 'strideY', 1), 1, pt, pb, mode, ceil),
    windowExtent(w, r.int(pool, 'kernelX'), r.int(pool, 'strideX', 1), 1, pl, pr, mode, ceil)] };
}

// FLOPs of one run of the model at `inputShape` ([N, C, H, W]).
function countFlops(modelFile, inputShape) {
  const r = new Reader(fs.readFileSync(modelFile));
  const shapes = new Map(); // tensor index -> { dims: [n, c, h, w] } | { count }
  let flops = 0;
  for (const op of r.tables(r.root(), 'oplists', 'Op')) {
    op.type = r.int(op, 'type');
    const inputs = r.ints(op, 'inputIndexes').map((i) => shapes.get(i));
    const known = inputs.filter(Boolean);
    const typeName = Object.keys(OP).find((k) => OP[k] === op.type);
    let output = null;
    if (op.type === OP.Input) {
      output = { dims: inputShape };
    } else if (op.type === OP.Convolution || op.type === OP.ConvolutionDepthwise) {
      if (!inputs[0]) throw new Error(`no input extent for ${typeName}`);
      const conv = convolutionFlops(r, op, inputs[0], op.type === OP.ConvolutionDepthwise);
      flops += conv.flops;
      output = conv.output;
    } else if (op.type === OP.InnerProduct) {
      const param = r.param(op, 'InnerProduct');
      const outputCount = r.int(param, 'outputCount');
      flops += 2 * (r.int(param, 'weightSize') || r.vectorLength(param, 'weight'));
      output = { dims: [1, outputCount, 1, 1] };
    } else if ((op.type === OP.Pooling || op.type === OP.Pooling3D) && inputs[0]?.dims) {
      output = poolOutput(r, op, inputs[0]);
    } else if (SHAPE_KEEPING.has(op.type) && known.length) {
      output = known.reduce((a, b) => (elements(b) > elements(a) ? b : a));
    } else if (COUNT_KEEPING.has(op.type) && inputs[0]) {
      output = { count: elements(inputs[0]) };
    } else if (UNCOUNTED.has(op.type)) {
      throw new Error(`FLOPs of ${typeName} are not counted`);
    }
    const outputIndex = r.ints(op, 'outputIndexes')[0];
    if (output && outputIndex !== undefined) shapes.set(outputIndex, output);
  }
  return flops;
}

module.exports = { countFlops };
