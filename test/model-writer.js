'use strict';
// Writes MNN-format model files (FlatBuffers, root table Net) from a compact
// description, so tests can build exactly the model a case needs.
//
//   writeModel({
//     inputs: [{ name: 'x', dims: [1, 3, 4, 4] }],
//     ops: [ops.relu('x', 'y')],
//     outputs: ['y'],
//   })
//
// Tensors are named; indexes follow first appearance (desc.tensors first,
// then each op's inputs and outputs in order). A number in place of a name is
// written as a raw tensor index. Fields that are undefined or null are left
// out of the buffer; every other value is written, even a schema default.
//
// The table layouts below are declared here rather than read from the engine's
// schema, so a slot mistake in one cannot hide the same mistake in the other.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const flatbuffers = require('flatbuffers');

// 'A B C @10 D' -> { A: 0, B: 1, C: 2, D: 10 }
function enumOf(names) {
  const values = {};
  let next = 0;
  for (const word of names.trim().split(/\s+/)) {
    if (word.startsWith('@')) next = Number(word.slice(1));
    else values[word] = next++;
  }
  return Object.freeze(values);
}

const ENUMS = {
  // MNN's DT_ names in lower case, with float32, float64 and float16 for DT_FLOAT, DT_DOUBLE and DT_HALF.
  DataType: enumOf(`invalid float32 float64 int32 uint8 int16 int8 string complex64 int64
    bool qint8 quint8 qint32 bfloat16 qint16 quint16 uint16 complex128 float16`),
  Format: enumOf('NCHW NHWC NC4HW4 NHWC4 UNKNOWN'),
  OpType: enumOf(`AbsVal QuantizedAdd ArgMax AsString InstanceNorm BatchToSpaceND Copy
    BinaryOp Bnll Cast Concat Const Convolution ConvolutionDepthwise Crop CropAndResize
    ImageProcess Deconvolution DeconvolutionDepthwise Dequantize DetectionOutput Dropout
    Eltwise ELU Unique Exp ExpandDims Fill Flatten Im2Col Gather GatherV2 Im2Seq
    InnerProduct Input Interp Log LRN LSTM MatMul MVN NonMaxSuppression
    NonMaxSuppressionV2 Normalize Pack Padding Permute Pooling Power PReLU PriorBox
    Proposal QuantizedAvgPool QuantizedBiasAdd QuantizedConcat QuantizedDepthwiseConv2D
    QuantizedLogistic RasterAndInterpolate QuantizedMaxPool Texture RasterDiff
    QuantizedReshape QuantizedSoftmax QuantizeMaxMin QuantizeV2 Range Rank ReduceJoin
    Reduction ReLU ReLU6 RequantizationRange Requantize Reshape Resize RNN ROIPooling
    Scale Selu Seq2Out Shape Sigmoid Size Slice SliceTf Softmax SpaceToBatchND
    SpatialProduct Col2Im Segment Squeeze StridedSlice CastLike StringSplit
    StringToNumber TanH TfQuantizedConv2D Threshold Tile TopKV2 Transpose UnaryOp Unpack
    Where Moments RNNSequenceGRU BatchMatMul Unsqueeze CosineSimilarity DepthToSpace
    SpaceToDepth ReverseSequence Pooling3D Convolution3D MatrixBandPart GatherND
    DetectionPostProcess UnravelIndex ScatterNd OneHot BroadcastTo Dilation2D Interp3D
    @128 Raster ConvertTensor ArgMin LinSpace RandomUniform TensorArray TensorArraySize
    TensorArrayRead TensorArrayWrite TensorArrayGather TensorArrayScatter TensorArraySplit
    TensorArrayConcat LSTMBlockCell Reverse ROIAlign RandomNormal TensorArrayInsert
    TensorArrayErase EyeLike CumSum Det CumProd ScatterElements GatherElements Svd
    Histogram DynamicQuant Stft
    @256 Plugin Select ZerosLike Broastcast SetDiff1D ReluGrad Identity PoolGrad
    SoftmaxGrad Conv2DBackPropFilter TrainableParam BatchNorm ConvTranspose3D ZeroGrad
    @299 Attention FmhaV2 Fmhca SeqLen2Spatial SplitGeLU GroupNorm
    @512 Extra ConvInt8 Int8ToFloat DepthwiseConvInt8 PoolInt8 FloatToInt8 EltwiseInt8
    @600 While If @603 LayerNorm GridSample`),
  PadMode: enumOf('CAFFE VALID SAME'),
  PoolType: enumOf('MAXPOOL AVEPOOL'),
  PoolPadType: enumOf('CAFFE VALID SAME'),
  AvgPoolCountType: enumOf('DEFAULT INCLUDE_PADDING EXCLUDE_PADDING'),
  EltwiseType: enumOf('PROD SUM MAXIMUM SUB'),
  BinaryOpOperation: enumOf(`ADD SUB MUL DIV MAX_TEMP MIN_TEMP POW REALDIV MINIMUM MAXIMUM
    GREATER GREATER_EQUAL LESS FLOORDIV SquaredDifference EQUAL LESS_EQUAL FLOORMOD
    @19 MOD ATAN2 LOGICALOR NOTEQUAL BITWISE_AND BITWISE_OR BITWISE_XOR LOGICALXOR
    LEFTSHIFT RIGHTSHIFT`),
  UnaryOpOperation: enumOf(`ABS NEG FLOOR CEIL SQUARE SQRT RSQRT EXP LOG SIN COS TAN ASIN
    ACOS ATAN RECIPROCAL LOG1P BNLL ACOSH SINH ASINH ATANH SIGN ROUND COSH ERF ERFC ERFINV
    EXPM1 SIGMOID TANH HARDSWISH GELU GELU_STANDARD SILU`),
  ReductionType: enumOf('SUM ASUM SUMSQ MEAN MAXIMUM MINIMUM PROD ANY ALL'),
};
// Storage width of each enum; the rest of the enums are one byte.
const INT_ENUMS = new Set(['DataType', 'OpType', 'BinaryOpOperation', 'UnaryOpOperation']);

// Member order fixes each member's type code (first member = 1; 0 is NONE).
const OP_PARAMETER = `QuantizedAdd ArgMax AsString Axis BatchNorm BinaryOp Blob CastParam
  Convolution2D Crop CropAndResize Dequantize DetectionOutput Eltwise ExpandDims Fill
  Flatten Gather GatherV2 InnerProduct Input Interp LRN LSTM MatMul NonMaxSuppressionV2
  Normalize PackParam Permute Plugin Pool PRelu PriorBox Proposal QuantizedAvgPool
  QuantizedBiasAdd QuantizedConcat QuantizedLogistic QuantizedMatMul QuantizedMaxPool
  QuantizedRelu QuantizedRelu6 QuantizedReshape QuantizedSoftmax QuantizeMaxMin QuantizeV2
  Range Rank ReduceJoin ReductionParam Relu Relu6 RequantizationRange Requantize Reshape
  Resize RoiParameters Scale Selu Size Slice SliceTf SpaceBatch SqueezeParam
  StridedSliceParam TensorConvertInfo TfQuantizedConv2D TopKV2 Transpose UnaryOp
  MomentsParam RNNParam BatchMatMulParam QuantizedFloatParam DepthSpaceParam EltwiseInt8
  ReverseSequenceParam Extra Pool3D Convolution3D ELU DetectionPostProcessParam
  OneHotParam PadParam WhileParam IfParam RandomUniform LayerNorm TensorArray
  LSTMBlockCell GridSample LoopParam ImageProcessParam CumSum GroupNorm FmhaV2Param
  FmhcaParam AttentionParam StftParam`.trim().split(/\s+/);
const UNIONS = { OpParameter: OP_PARAMETER };

// Fields in slot order as 'name:type'. A union field takes two slots (its type
// code, then the value); '-' marks a slot this writer never fills. Union
// members missing here are written as empty tables.
const TABLES = {
  Net: `bizCode:string extraTensorDescribe:- extraInfo:- oplists:[Op] outputName:[string]
    preferForwardType:byte sourceType:byte tensorName:[string] tensorNumber:int usage:byte`,
  Op: `inputIndexes:[int] main:OpParameter name:string outputIndexes:[int] type:OpType
    defaultDimentionFormat:Format`,
  Blob: `dims:[int] dataFormat:Format dataType:DataType uint8s:[ubyte] int8s:[byte]
    int32s:[int] int64s:[long] float32s:[float]`,
  Input: 'dims:[int] dtype:DataType dformat:Format',
  Convolution2DCommon: `padX:int padY:int kernelX:int kernelY:int strideX:int strideY:int
    dilateX:int dilateY:int padMode:PadMode group:int outputCount:int inputCount:int
    relu:bool relu6:bool pads:[int] outPads:[int] hasOutputShape:bool`,
  IDSTQuan: `buffer:[byte] alpha:[float] type:int useInt32:bool quantScale:float
    scaleIn:float scaleOut:float aMax:int aMin:int readType:int has_scaleInt:bool
    shapeInt32:bool weightSize:uint index:[uint]`,
  QuantizedFloatParam: `weight:[byte] bias:[int] scale:[float] tensorScale:[float]
    method:byte nbits:int zeroPoint:byte outputZeroPoint:byte clampMin:byte clampMax:byte
    winogradAttr:[int] outputDataType:DataType floatzeros:[float]`,
  Convolution2D: `common:Convolution2DCommon weight:[float] bias:[float]
    quanParameter:IDSTQuan symmetricQuan:QuantizedFloatParam`,
  InnerProduct: `outputCount:int biasTerm:int weightSize:int weight:[float] bias:[float]
    axis:int transpose:bool quanParameter:IDSTQuan`,
  Pool: `padX:int padY:int isGlobal:bool kernelX:int kernelY:int strideX:int strideY:int
    type:PoolType padType:PoolPadType dataType:DataType ceilModel:bool pads:[int]
    countType:AvgPoolCountType`,
  Pool3D: 'strides:[int] kernels:[int] pads:[int] type:PoolType padType:PoolPadType isGlobal:bool',
  Relu: 'slope:float',
  Relu6: 'minValue:float maxValue:float',
  PRelu: 'slopeCount:int slope:[float]',
  ELU: 'alpha:float',
  Selu: 'scale:float alpha:float',
  LRN: 'regionType:int localSize:int alpha:float beta:float bias:float',
  ArgMax: 'outMaxVal:int topK:int axis:int softmaxThreshold:int',
  Axis: 'axis:int',
  Slice: 'axis:int slicePoints:[int] sourceType:byte',
  BatchNorm: `channels:int slopeData:[float] meanData:[float] varData:[float]
    biasData:[float] Adata:[float] Bdata:[float] epsilon:float`,
  Scale: 'channels:int scaleData:[float] biasData:[float]',
  Eltwise: 'type:EltwiseType coeff:[float]',
  Flatten: 'axis:int endAxis:int',
  Permute: 'dims:[int]',
  Reshape: 'dims:[int] dimType:Format',
  Interp: `widthScale:float heightScale:float outputWidth:int outputHeight:int
    resizeType:int alignCorners:bool halfPixelCenters:bool widthOffset:float
    heightOffset:float cubicCoeffA:float ctm:byte depthScale:float outputDepth:int
    depthOffset:float`,
  Normalize: 'acrossSpatial:int channelShared:int eps:float scale:[float]',
  CumSum: 'exclusive:bool reverse:bool',
  BinaryOp: 'opType:BinaryOpOperation T:DataType activationType:int',
  PackParam: 'dataType:DataType axis:int',
  StridedSliceParam: `Index:DataType T:DataType beginMask:int endMask:int ellipsisMask:int
    newAxisMask:int shrinkAxisMask:int fromType:int`,
  SqueezeParam: 'squeezeDims:[int]',
  CastParam: 'srcT:DataType dstT:DataType',
  ReductionParam: 'operation:ReductionType dim:[int] coeff:float keepDims:bool dType:DataType',
  Gather: 'Tindices:DataType Tparams:DataType validateIndices:bool axis:int',
  ExpandDims: 'T:DataType Tdim:DataType axis:int',
  UnaryOp: 'opType:UnaryOpOperation T:DataType tableInt8:[byte]',
  TopKV2: 'T:DataType sorted:bool largest:bool',
  GatherV2: 'Taxis:DataType Tindices:DataType Tparams:DataType',
  Range: 'Tidx:DataType',
  Size: 'outputDataType:DataType',
  Transpose: 'Tperm:DataType',
  SliceTf: 'T:DataType',
  Crop: 'axis:int offset:[int]',
  MatMul: 'T:DataType transposeA:bool transposeB:bool weight:[float] bias:[float]',
  MomentsParam: 'dim:[int] keepDims:bool dType:DataType',
  BatchMatMulParam: 'adjX:bool adjY:bool',
  DepthSpaceParam: 'blockSize:int mode:byte',
  OneHotParam: 'dType:DataType axis:int',
  PadParam: 'mode:byte',
  LayerNorm: `axis:[int] epsilon:float gamma:[float] beta:[float] group:int external:-
    useRMSNorm:bool`,
  GroupNorm: 'axis:int epsilon:float gamma:[float] beta:[float] group:int bSwish:int',
  TensorConvertInfo: 'source:Format dest:Format',
  GridSample: 'mode:byte paddingMode:byte alignCorners:bool backward:bool',
};

// Byte size and Builder call of each scalar kind.
const SCALARS = {
  bool: { size: 1, add: (b, v) => b.addInt8(v ? 1 : 0), field: (b, s, v) => b.addFieldInt8(s, v ? 1 : 0) },
  byte: { size: 1, add: (b, v) => b.addInt8(v), field: (b, s, v) => b.addFieldInt8(s, v) },
  ubyte: { size: 1, add: (b, v) => b.addInt8(v), field: (b, s, v) => b.addFieldInt8(s, v) },
  int: { size: 4, add: (b, v) => b.addInt32(v), field: (b, s, v) => b.addFieldInt32(s, v) },
  uint: { size: 4, add: (b, v) => b.addInt32(v), field: (b, s, v) => b.addFieldInt32(s, v) },
  long: { size: 8, add: (b, v) => b.addInt64(BigInt(v)), field: (b, s, v) => b.addFieldInt64(s, BigInt(v)) },
  float: { size: 4, add: (b, v) => b.addFloat32(v), field: (b, s, v) => b.addFieldFloat32(s, v) },
};

const layouts = new Map();

// name -> { slot, kind, type }; kind is scalar | enum | string | table | union | vector.
function layoutOf(tableName) {
  if (layouts.has(tableName)) return layouts.get(tableName);
  if (!(tableName in TABLES) && !OP_PARAMETER.includes(tableName)) {
    throw new Error(`model-writer: unknown table ${tableName}`);
  }
  const fields = new Map();
  let slot = 0;
  for (const decl of (TABLES[tableName] || '').trim().split(/\s+/).filter(Boolean)) {
    const [name, type] = decl.split(':');
    const field = { slot, ...classify(type) };
    slot += field.kind === 'union' ? 2 : 1;
    if (type !== '-') fields.set(name, field);
  }
  const layout = { fields, slots: slot };
  layouts.set(tableName, layout);
  return layout;
}

function classify(type) {
  if (type.startsWith('[')) return { kind: 'vector', element: classify(type.slice(1, -1)) };
  if (type in SCALARS) return { kind: 'scalar', type };
  if (type in ENUMS) return { kind: 'enum', type, scalar: INT_ENUMS.has(type) ? 'int' : 'byte' };
  if (type in UNIONS) return { kind: 'union', type };
  if (type === 'string' || type === '-') return { kind: type };
  return { kind: 'table', type };
}

// Accepts a number, an exact enum name or the name in any letter case.
function enumValue(enumName, value) {
  if (typeof value === 'number') return value;
  const values = ENUMS[enumName];
  if (value in values) return values[value];
  const key = Object.keys(values).find((k) => k.toLowerCase() === String(value).toLowerCase());
  if (key === undefined) throw new Error(`model-writer: ${value} is not a ${enumName}`);
  return values[key];
}

// Writes everything a table points at, then the table itself; returns its offset.
function writeTable(b, tableName, fields) {
  const { fields: layout, slots } = layoutOf(tableName);
  const present = [];
  for (const [name, value] of Object.entries(fields)) {
    const field = layout.get(name);
    if (!field) throw new Error(`model-writer: ${tableName} has no field ${name}`);
    if (value !== undefined && value !== null) present.push({ field, value, offset: writeChild(b, field, value) });
  }
  b.startObject(slots);
  for (const { field, value, offset } of present) {
    if (field.kind === 'scalar') SCALARS[field.type].field(b, field.slot, value);
    else if (field.kind === 'enum') SCALARS[field.scalar].field(b, field.slot, enumValue(field.type, value));
    else if (field.kind === 'union') {
      b.addFieldInt8(field.slot, UNIONS[field.type].indexOf(value.table) + 1);
      b.addFieldOffset(field.slot + 1, offset);
    } else b.addFieldOffset(field.slot, offset);
  }
  return b.endObject();
}

// Offset of a field's out-of-line value (undefined for inline scalars).
function writeChild(b, field, value) {
  switch (field.kind) {
    case 'string': return b.createString(value);
    case 'table': return writeTable(b, field.type, value);
    case 'union':
      if (!UNIONS[field.type].includes(value.table)) {
        throw new Error(`model-writer: ${value.table} is not in ${field.type}`);
      }
      return writeTable(b, value.table, value.fields || {});
    case 'vector': return writeVector(b, field.element, Array.from(value));
    default: return undefined;
  }
}

function writeVector(b, element, values) {
  if (element.kind === 'scalar' || element.kind === 'enum') {
    const scalar = SCALARS[element.kind === 'enum' ? element.scalar : element.type];
    b.startVector(scalar.size, values.length, scalar.size);
    for (let i = values.length - 1; i >= 0; i--) {
      scalar.add(b, element.kind === 'enum' ? enumValue(element.type, values[i]) : values[i]);
    }
    return b.endVector();
  }
  const offsets = values.map((v) => writeChild(b, element, v));
  b.startVector(4, offsets.length, 4);
  for (let i = offsets.length - 1; i >= 0; i--) b.addOffset(offsets[i]);
  return b.endVector();
}

// ---- floats stored as 16-bit patterns ----

const f32 = new Float32Array(1);
const u32 = new Uint32Array(f32.buffer);

function bfloat16Bits(x) {
  f32[0] = x;
  const bits = u32[0];
  if (Number.isNaN(x)) return 0x7fc0;
  return ((bits + 0x7fff + ((bits >>> 16) & 1)) >>> 16) & 0xffff; // round half to even
}

function float16Bits(x) {
  f32[0] = x;
  const bits = u32[0];
  const sign = (bits >>> 16) & 0x8000;
  const exponent = (bits >>> 23) & 0xff;
  const mantissa = bits & 0x7fffff;
  if (exponent === 0xff) return sign | 0x7c00 | (mantissa ? 0x200 : 0);
  const e = exponent - 127 + 15;
  if (e >= 0x1f) return sign | 0x7c00;
  if (e <= 0) {
    if (e < -10) return sign;
    const m = mantissa | 0x800000;
    const shift = 14 - e;
    const half = 1 << (shift - 1);
    const rest = m & ((1 << shift) - 1);
    let out = m >>> shift;
    if (rest > half || (rest === half && (out & 1))) out++;
    return sign | out;
  }
  let out = (e << 10) | (mantissa >>> 13);
  const rest = mantissa & 0x1fff;
  if (rest > 0x1000 || (rest === 0x1000 && (out & 1))) out++; // may carry into the exponent, as it should
  return sign | out;
}

function halfBytes(values, toBits) {
  const bits = Uint16Array.from(values, toBits);
  return new Uint8Array(bits.buffer); // little-endian hosts only, like the engine
}

// Blob vector that holds a constant of each data type, and how values become its elements.
const CONST_STORAGE = {
  float32: { field: 'float32s' },
  float64: { field: 'float32s' },
  int32: { field: 'int32s' },
  bool: { field: 'int32s' },
  int64: { field: 'int64s' },
  uint8: { field: 'uint8s' },
  int8: { field: 'int8s' },
  float16: { field: 'uint8s', encode: (v) => halfBytes(v, float16Bits) },
  bfloat16: { field: 'uint8s', encode: (v) => halfBytes(v, bfloat16Bits) },
};

// ---- ops ----

const pair = (v) => (Array.isArray(v) ? v : [v, v]); // [height, width]

function op(type, inputs, outputs, param, extra = {}) {
  return { type, inputs, outputs, param, ...extra };
}

function convolutionOp(type, o) {
  const [kernelY, kernelX] = pair(o.kernel ?? 1);
  const [strideY, strideX] = pair(o.stride ?? 1);
  const [dilateY, dilateX] = pair(o.dilation ?? 1);
  const [padY, padX] = pair(o.pad ?? 0);
  const outputCount = o.outputCount ?? o.bias?.length;
  if (outputCount === undefined) throw new Error('model-writer: convolution needs outputCount or bias');
  const group = o.group ?? (type === 'ConvolutionDepthwise' ? outputCount : 1);
  const inputCount = o.inputCount ?? (o.weight.length * group) / (outputCount * kernelX * kernelY);
  const common = {
    padX, padY, kernelX, kernelY, strideX, strideY, dilateX, dilateY,
    padMode: o.padMode ?? 'CAFFE', group, outputCount, inputCount,
    relu: o.relu ?? false, relu6: o.relu6 ?? false, pads: o.pads,
  };
  const bias = o.bias === undefined ? new Float32Array(outputCount) : o.bias;
  return op(type, [o.input], [o.output],
    { table: 'Convolution2D', fields: { common, weight: o.weight, bias } }, { name: o.name });
}

const ops = {
  input(name, { dims, dtype = 'float32', format = 'NCHW', opName } = {}) {
    return op('Input', [], [name], { table: 'Input', fields: { dims, dtype, dformat: format } }, { name: opName });
  },

  // data: numbers in the tensor's row-major order; dims defaults to [data.length].
  // MNN 3.0.4 itself cannot load int64, float64 or bool constants, and reads an
  // NC4HW4 constant's data as packed NC4HW4 memory.
  const(name, { data, dims = [data.length], dtype = 'float32', format = 'NCHW', opName }) {
    const storage = CONST_STORAGE[dtype];
    if (!storage) throw new Error(`model-writer: no constant storage for ${dtype}`);
    const values = storage.encode ? storage.encode(data) : data;
    const fields = { dims, dataFormat: format, dataType: dtype, [storage.field]: values };
    return op('Const', [], [name], { table: 'Blob', fields }, { name: opName });
  },

  // kernel, stride, dilation, pad: a number or [height, width]; pads: [top, left, bottom, right].
  // weight: [outputCount, inputCount / group, kh, kw] ([inputCount, outputCount / group, kh, kw]
  // for deconvolution); bias defaults to zeros, null leaves it out.
  convolution: (o) => convolutionOp('Convolution', o),
  convolutionDepthwise: (o) => convolutionOp('ConvolutionDepthwise', o),
  deconvolution: (o) => convolutionOp('Deconvolution', o),

  // type: 'max' | 'avg' (or a PoolType); padType: 'CAFFE' | 'VALID' | 'SAME'; ceil defaults to false.
  pooling(o) {
    const [kernelY, kernelX] = pair(o.kernel ?? 1);
    const [strideY, strideX] = pair(o.stride ?? 1);
    const [padY, padX] = pair(o.pad ?? 0);
    const fields = {
      padX, padY, kernelX, kernelY, strideX, strideY,
      isGlobal: o.global ?? false,
      type: { max: 'MAXPOOL', avg: 'AVEPOOL' }[o.type ?? 'max'] ?? o.type,
      padType: o.padType ?? 'CAFFE',
      ceilModel: o.ceil ?? false,
      pads: o.pads,
      countType: o.countType,
    };
    return op('Pooling', [o.input], [o.output], { table: 'Pool', fields }, { name: o.name });
  },

  relu: (input, output, { slope = 0, name } = {}) =>
    op('ReLU', [input], [output], { table: 'Relu', fields: { slope } }, { name }),

  relu6: (input, output, { min = 0, max = 6, name } = {}) =>
    op('ReLU6', [input], [output], { table: 'Relu6', fields: { minValue: min, maxValue: max } }, { name }),

  // operation: a BinaryOpOperation name in any case ('add', 'MAXIMUM', ...) or code.
  binary: (operation, inputs, output, { dtype = 'float32', name } = {}) =>
    op('BinaryOp', inputs, [output],
      { table: 'BinaryOp', fields: { opType: enumValue('BinaryOpOperation', operation), T: dtype } }, { name }),

  unary: (operation, input, output, { dtype, name } = {}) =>
    op('UnaryOp', [input], [output],
      { table: 'UnaryOp', fields: { opType: enumValue('UnaryOpOperation', operation), T: dtype } }, { name }),

  // type: 'PROD' | 'SUM' | 'MAXIMUM' | 'SUB'.
  eltwise: (type, inputs, output, { coeff, name } = {}) =>
    op('Eltwise', inputs, [output], { table: 'Eltwise', fields: { type, coeff } }, { name }),

  softmax: (input, output, { axis = 1, name } = {}) =>
    op('Softmax', [input], [output], { table: 'Axis', fields: { axis } }, { name }),

  // input: a tensor, or [tensor, shapeTensor] for the two-input form.
  reshape: (input, output, { dims, dimType = 'NCHW', name } = {}) =>
    op('Reshape', Array.isArray(input) ? input : [input], [output],
      { table: 'Reshape', fields: { dims, dimType } }, { name }),

  concat: (inputs, output, { axis = 1, name } = {}) =>
    op('Concat', inputs, [output], { table: 'Axis', fields: { axis } }, { name }),

  convertTensor: (input, output, { source = 'NCHW', dest = 'NC4HW4', name } = {}) =>
    op('ConvertTensor', [input], [output], { table: 'TensorConvertInfo', fields: { source, dest } }, { name }),

  cast: (input, output, { to, from, name } = {}) =>
    op('Cast', [input], [output], { table: 'CastParam', fields: { srcT: from, dstT: to } }, { name }),

  // Any op: type is an OpType name or code; param is { table, fields } or absent;
  // fields overrides Op fields directly (null leaves one out).
  raw: ({ type, name, inputs = [], outputs = [], param, format, fields }) =>
    op(type, inputs, outputs, param, { name, format, fields }),
};

// ---- the net ----

function tensorIndexer(seed) {
  const names = [];
  const indexes = new Map();
  const indexOf = (ref) => {
    if (typeof ref === 'number') return ref;
    if (!indexes.has(ref)) {
      indexes.set(ref, names.length);
      names.push(ref);
    }
    return indexes.get(ref);
  };
  seed.forEach(indexOf);
  return { names, indexOf };
}

// desc: { inputs?, ops, outputs?, tensors?, net? }
//   inputs: [{ name, dims, dtype, format }], written as Input ops before desc.ops;
//   outputs: Net.outputName (left out when absent);
//   tensors: names to index first, e.g. tensors no op uses;
//   net: Net fields to set or (with null) leave out, e.g. { tensorName: null }.
// Returns a Buffer that owns its memory.
function writeModel(desc) {
  const inputOps = (desc.inputs || []).map((i) => ops.input(i.name, i));
  const allOps = [...inputOps, ...(desc.ops || [])];
  const { names, indexOf } = tensorIndexer(desc.tensors || []);
  const opFields = allOps.map((o, i) => {
    const inputIndexes = o.inputs.map(indexOf);
    const outputIndexes = o.outputs.map(indexOf);
    const firstOutput = o.outputs.find((t) => typeof t === 'string');
    return {
      inputIndexes: inputIndexes.length ? inputIndexes : undefined, // as MNN's converter leaves it
      main: o.param,
      name: o.name ?? firstOutput ?? `op${i}`,
      outputIndexes,
      type: o.type,
      defaultDimentionFormat: o.format,
      ...o.fields,
    };
  });
  const b = new flatbuffers.Builder(1024);
  const net = writeTable(b, 'Net', {
    oplists: opFields,
    outputName: desc.outputs,
    tensorName: names,
    ...desc.net,
  });
  b.finish(net);
  const bytes = b.asUint8Array();
  const out = Buffer.alloc(bytes.length);
  out.set(bytes);
  return out;
}

let fileCount = 0;

// Writes the model into dir (a fresh temporary directory by default); returns its path.
function writeModelFile(desc, dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mnn-model-')), fileName) {
  const file = path.join(dir, fileName || `model-${process.pid}-${++fileCount}.mnn`);
  fs.writeFileSync(file, writeModel(desc));
  return file;
}

module.exports = { writeModel, writeModelFile, ops, ENUMS, TABLES, UNIONS, float16Bits, bfloat16Bits };
