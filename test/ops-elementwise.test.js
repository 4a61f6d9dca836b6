'use strict';
// Elementwise ops against MNN 3.0.4's results on the same models: UnaryOp,
// the activation op types, BinaryOp, Eltwise, Select and Cast.
const test = require('node:test');
const { ops } = require('./model-writer');
const { expectTable, skipOnRealMnn } = require('./ops-support');

const SIGNED = [-3, -1.5, -0.75, -0.25, 0, 0.5, 1.25, 2.5];
const POSITIVE = [0.125, 0.5, 1, 1.5, 2, 3.75];
const UNIT = [-0.875, -0.5, -0.125, 0, 0.25, 0.75];

// x of the given data (dims [data.length] unless given) -> makeOp -> y.
const on = (data, makeOp, { dims = [data.length], dtype, format } = {}) => ({
  inputs: [{ name: 'x', dims, dtype, format, data }],
  ops: [makeOp('x', 'y')].flat(),
});
const unary = (op, data) => on(data, (x, y) => ops.unary(op, x, y));

test('UnaryOp', async () => {
  await expectTable([
    ['abs', unary('ABS', SIGNED), { y: [[8], [3, 1.5, 0.75, 0.25, 0, 0.5, 1.25, 2.5]] }],
    ['neg', unary('NEG', SIGNED), { y: [[8], [3, 1.5, 0.75, 0.25, 0, -0.5, -1.25, -2.5]] }],
    ['floor', unary('FLOOR', SIGNED), { y: [[8], [-3, -2, -1, -1, 0, 0, 1, 2]] }],
    ['ceil', unary('CEIL', SIGNED), { y: [[8], [-3, -1, 0, 0, 0, 1, 2, 3]] }],
    ['round, halves away from zero', unary('ROUND', [-2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 0.4]),
      { y: [[7], [-3, -2, -1, 1, 2, 3, 0]] }],
    ['sign', unary('SIGN', SIGNED), { y: [[8], [-1, -1, -1, -1, 0, 1, 1, 1]] }],
    ['square', unary('SQUARE', SIGNED), { y: [[8], [9, 2.25, 0.5625, 0.0625, 0, 0.25, 1.5625, 6.25]] }],
    ['sqrt', unary('SQRT', POSITIVE),
      { y: [[6], [0.35355338, 0.70710677, 1, 1.2247449, 1.4142135, 1.9364917]] }],
    ['rsqrt', unary('RSQRT', POSITIVE),
      { y: [[6], [2.828427, 1.4142135, 1, 0.8164966, 0.70710677, 0.5163978]] }],
    ['reciprocal', unary('RECIPROCAL', POSITIVE),
      { y: [[6], [7.9999995, 1.9999999, 0.99999994, 0.6666667, 0.49999997, 0.26666665]] }],
    ['exp', unary('EXP', SIGNED),
      { y: [[8], [0.049787063, 0.22313018, 0.47236657, 0.7788008, 1, 1.6487212, 3.4903433, 12.182493]] }],
    ['expm1', unary('EXPM1', SIGNED),
      { y: [[8], [-0.95021296, -0.77686983, -0.5276334, -0.22119921, 0, 0.6487212, 2.4903433, 11.182493]] }],
    ['log', unary('LOG', POSITIVE),
      { y: [[6], [-2.0794415, -0.6931472, 0, 0.40546516, 0.6931472, 1.3217559]] }],
    ['log1p', unary('LOG1P', POSITIVE),
      { y: [[6], [0.117783055, 0.40546516, 0.6931472, 0.9162907, 1.0986123, 1.5581446]] }],
    ['sin', unary('SIN', SIGNED),
      { y: [[8], [-0.14112, -0.997495, -0.6816388, -0.24740396, 0, 0.47942555, 0.9489846, 0.5984722]] }],
    ['cos', unary('COS', SIGNED),
      { y: [[8], [-0.9899925, 0.0707372, 0.73168886, 0.9689124, 1, 0.87758255, 0.31532237, -0.80114365]] }],
    ['tan', unary('TAN', UNIT),
      { y: [[6], [-1.1974217, -0.54630244, -0.12565514, 0, 0.25534192, 0.93159646]] }],
    ['asin', unary('ASIN', UNIT),
      { y: [[6], [-1.0654359, -0.5235988, -0.12532783, 0, 0.25268024, 0.8480621]] }],
    ['acos', unary('ACOS', UNIT),
      { y: [[6], [2.6362324, 2.0943952, 1.6961242, 1.5707964, 1.3181161, 0.7227343]] }],
    ['atan', unary('ATAN', SIGNED),
      { y: [[8], [-1.2490458, -0.98279375, -0.6435011, -0.24497867, 0, 0.46364763, 0.8960554, 1.19029]] }],
    ['sinh', unary('SINH', SIGNED),
      { y: [[8], [-10.017876, -2.1292794, -0.82231677, -0.25261232, 0, 0.5210953, 1.601919, 6.0502043]] }],
    ['cosh', unary('COSH', SIGNED),
      { y: [[8], [10.067662, 2.3524096, 1.2946833, 1.0314131, 1, 1.127626, 1.8884239, 6.1322894]] }],
    ['asinh', unary('ASINH', SIGNED),
      { y: [[8], [-1.8184465, -1.1947632, -0.6931472, -0.24746647, 0, 0.4812118, 1.047593, 1.6472311]] }],
    ['acosh', unary('ACOSH', [1, 1.5, 2, 3.75]), { y: [[4], [0, 0.9624237, 1.316958, 1.9966315]] }],
    ['atanh', unary('ATANH', UNIT),
      { y: [[6], [-1.3540251, -0.54930615, -0.12565722, 0, 0.25541282, 0.9729551]] }],
    ['erf', unary('ERF', SIGNED),
      { y: [[8], [-0.9999779, -0.96610516, -0.71115565, -0.2763264, 0, 0.5204999, 0.92290014, 0.999593]] }],
    ['erfc', unary('ERFC', SIGNED),
      { y: [[8], [1.999978, 1.9661051, 1.7111557, 1.2763264, 1, 0.47950011, 0.077099875, 0.00040695202]] }],
    ['erfinv', unary('ERFINV', UNIT),
      { y: [[6], [-1.084787, -0.47693628, -0.11123545, 0, 0.22531207, 0.8134198]] }],
    ['bnll', unary('BNLL', SIGNED),
      { y: [[8], [0.04858735, 0.20141327, 0.386871, 0.5759395, 0.6931472, 0.974077, 1.501929, 2.5788898]] }],
    ['sigmoid', unary('SIGMOID', SIGNED),
      { y: [[8], [
        0.047425862, 0.1824255, 0.32082134, 0.43782347, 0.49999997, 0.6224593, 0.77729994, 0.92414176,
      ]] }],
    ['tanh', unary('TANH', SIGNED),
      { y: [[8], [-0.9950548, -0.9051482, -0.63514894, -0.24491863, 0, 0.46211717, 0.8482836, 0.98661435]] }],
    ['hard-swish', unary('HARDSWISH', [-4, ...SIGNED, 3.5]),
      { y: [[10], [0, 0, -0.375, -0.28125, -0.114583336, 0, 0.2916667, 0.88541675, 2.2916667, 3.5]] }],
    ['gelu', unary('GELU', SIGNED),
      { y: [[8], [-0.0036329627, -0.10042852, -0.17003945, -0.100324646, 0, 0.345714, 1.1177142, 2.4849157]] }],
    ['gelu, standard (erf)', unary('GELU_STANDARD', SIGNED),
      { y: [[8], [
        -0.0040496932, -0.10021079, -0.16997051, -0.10032342, 0, 0.34573123, 1.1179378, 2.4844759,
      ]] }],
    ['silu', unary('SILU', SIGNED),
      { y: [[8], [-0.14227758, -0.27363825, -0.24061601, -0.10945587, 0, 0.31122965, 0.9716249, 2.3103545]] }],
    ['int32 abs, neg, square, sign', {
      inputs: [{ name: 'x', dims: [5], dtype: 'int32', data: [-7, -1, 0, 2, 9] }],
      ops: ['ABS', 'NEG', 'SQUARE', 'SIGN'].map((op) => ops.unary(op, 'x', op.toLowerCase(), { dtype: 'int32' })),
    },
      {
        abs: [[5], [7, 1, 0, 2, 9]],
        neg: [[5], [7, 1, 0, -2, -9]],
        sign: [[5], [-1, -1, 0, 1, 1]],
        square: [[5], [49, 1, 0, 4, 81]],
      }],
    ['abs on an NC4HW4 input of 3 channels', on([-1, 2, -3, 4, -5, 6], (x, y) => ops.unary('ABS', x, y),
      { dims: [1, 3, 1, 2], format: 'NC4HW4' }), { y: [[1, 3, 1, 2], [1, 2, 3, 4, 5, 6], 'NC4HW4'] }],
  ]);
});

test('Sigmoid, TanH, ReLU, ReLU6, PReLU, ELU and Selu op types', async () => {
  const typed = (type, param) => (x, y) => ops.raw({ type, inputs: [x], outputs: [y], param });
  // MNN runs PReLU on NC4HW4 only (an NCHW input corrupts its memory), as converted models hold it.
  const prelu = (slope) => (x, y) => [
    ops.convertTensor(x, 'xp', { source: 'NCHW', dest: 'NC4HW4' }),
    typed('PReLU', { table: 'PRelu', fields: { slopeCount: slope.length, slope } })('xp', 'yp'),
    ops.convertTensor('yp', y, { source: 'NC4HW4', dest: 'NCHW' }),
  ];
  const channels = { dims: [1, 2, 2, 2] };
  await expectTable([
    ['Sigmoid', on(SIGNED, typed('Sigmoid')),
      { y: [[8], [
        0.047425862, 0.1824255, 0.32082134, 0.43782347, 0.49999997, 0.6224593, 0.77729994, 0.92414176,
      ]] }],
    ['TanH', on(SIGNED, typed('TanH')),
      { y: [[8], [-0.9950548, -0.9051482, -0.63514894, -0.24491863, 0, 0.46211717, 0.8482836, 0.98661435]] }],
    ['ReLU', on(SIGNED, (x, y) => ops.relu(x, y)), { y: [[8], [0, 0, 0, 0, 0, 0.5, 1.25, 2.5]] }],
    ['ReLU, slope 0.1', on(SIGNED, (x, y) => ops.relu(x, y, { slope: 0.1 })),
      { y: [[8], [-0.3, -0.15, -0.075, -0.025, 0, 0.5, 1.25, 2.5]] }],
    ['ReLU6', on([-1, 0, 3, 6, 7.5, 100], (x, y) => ops.relu6(x, y)), { y: [[6], [0, 0, 3, 6, 6, 6]] }],
    ['ReLU6, bounds [-1, 1]', on(SIGNED, (x, y) => ops.relu6(x, y, { min: -1, max: 1 })),
      { y: [[8], [-1, -1, -0.75, -0.25, 0, 0.5, 1, 1]] }],
    ['PReLU, one slope per channel', on(SIGNED, prelu([0.5, -2]), channels),
      { y: [[1, 2, 2, 2], [-1.5, -0.75, -0.375, -0.125, 0, 0.5, 1.25, 2.5]] }],
    ['PReLU, one shared slope', on(SIGNED, prelu([0.25]), channels),
      { y: [[1, 2, 2, 2], [-0.75, -0.375, -0.1875, -0.0625, 0, 0.5, 1.25, 2.5]] }],
    ['PReLU, 5 channels',
      on([...SIGNED, ...SIGNED.slice(0, 2)], prelu([0.5, -2, 1, 0, 0.125]), { dims: [1, 5, 2, 1] }),
      { y: [[1, 5, 2, 1], [-1.5, -0.75, 1.5, 0.5, 0, 0.5, 1.25, 2.5, -0.375, -0.1875]] }],
    ['ELU, alpha 0.5', on(SIGNED, typed('ELU', { table: 'ELU', fields: { alpha: 0.5 } })),
      { y: [[8], [-0.47510648, -0.38843492, -0.2638167, -0.11059961, 0, 0.5, 1.25, 2.5]] }],
    ['Selu', on(SIGNED, typed('Selu', { table: 'Selu', fields: { scale: 1.0507, alpha: 1.6733 } })),
      { y: [[8], [-1.6706039, -1.365843, -0.92765146, -0.38889837, 0, 0.52535, 1.313375, 2.62675]] }],
  ]);
});

// a (and b) -> BinaryOp -> y; b is a constant of dims bDims.
function binary(op, a, aDims, b, bDims, dtype = 'float32') {
  return {
    inputs: [{ name: 'a', dims: aDims, dtype, data: a }],
    ops: [ops.const('b', { data: b, dims: bDims, dtype }), ops.binary(op, ['a', 'b'], 'y', { dtype })],
  };
}

test('BinaryOp: arithmetic and broadcasting', async () => {
  const a = [-3.5, -2, -0.5, 0.75, 1, 2.5];
  const b = [2, -1.5, 0.5, -2, 1.5, 3];
  await expectTable([
    ['add [2, 3] + [3]', binary('ADD', a, [2, 3], [10, 20, 30], [3]),
      { y: [[2, 3], [6.5, 18, 29.5, 10.75, 21, 32.5]] }],
    ['add [2, 1, 3] + [4, 1]', binary('ADD', a, [2, 1, 3], [1, 2, 3, 4], [4, 1]),
      { y: [[2, 4, 3], [
        -2.5, -1, 0.5, -1.5, 0, 1.5, -0.5, 1, 2.5, 0.5, 2, 3.5, 1.75, 2, 3.5, 2.75, 3, 4.5, 3.75, 4, 5.5,
        4.75, 5, 6.5,
      ]] }],
    ['mul by a scalar', binary('MUL', a, [2, 3], [-2], []), { y: [[2, 3], [7, 4, 1, -1.5, -2, -5]] }],
    ['sub, the constant first', {
      inputs: [{ name: 'a', dims: [2, 3], data: a }],
      ops: [ops.const('b', { data: [1, 2], dims: [2, 1] }), ops.binary('SUB', ['b', 'a'], 'y')],
    }, { y: [[2, 3], [4.5, 3, 1.5, 1.25, 1, -0.5]] }],
    ['realdiv', binary('REALDIV', a, [6], b, [6]),
      { y: [[6], [-1.7499999, 1.3333334, -0.99999994, -0.37499997, 0.6666667, 0.8333334]] }],
    ['pow', binary('POW', [0.5, 2, 3, 1.5, 4, 2], [6], [2, -1, 0.5, 3, 0, 1.5], [6]),
      { y: [[6], [0.25, 0.5, 1.7320508, 3.375, 1, 2.828427]] }],
    ['pow of negatives to whole powers', binary('POW', [-2, -3, -0.5], [3], [2, 3, -2], [3]),
      { y: [[3], [4, -27, 4]] }],
    ['floordiv', binary('FLOORDIV', a, [6], b, [6]), { y: [[6], [-2, 1, -1, -1, 0, 0]] }],
    ['floormod', binary('FLOORMOD', a, [6], b, [6]), { y: [[6], [0.5, -0.5, 0, -1.25, 1, 2.5]] }],
    ['mod', binary('MOD', a, [6], b, [6]), { y: [[6], [-1.5, -0.5, 0, 0.75, 1, 2.5]] }],
    ['maximum', binary('MAXIMUM', a, [6], b, [6]), { y: [[6], [2, -1.5, 0.5, 0.75, 1.5, 3]] }],
    ['minimum', binary('MINIMUM', a, [6], b, [6]), { y: [[6], [-3.5, -2, -0.5, -2, 1, 2.5]] }],
    ['squared difference', binary('SquaredDifference', a, [6], b, [6]),
      { y: [[6], [30.25, 0.25, 1, 7.5625, 0.25, 0.25]] }],
    ['atan2', binary('ATAN2', a, [6], b, [6]),
      { y: [[6], [-1.0516503, -2.2142975, -0.7853981, 2.7828221, 0.5880026, 0.69473827]] }],
  ]);
});

test('BinaryOp: comparisons give int32', async () => {
  const a = [-1, 0, 0.5, 2, 2, 7];
  const b = [0, 0, 1, 2, 1.5, 8];
  await expectTable([
    ['greater', binary('GREATER', a, [6], b, [6]), { y: [[6], [0, 0, 0, 0, 1, 0]] }],
    ['greater or equal', binary('GREATER_EQUAL', a, [6], b, [6]), { y: [[6], [0, 1, 0, 1, 1, 0]] }],
    ['less', binary('LESS', a, [6], b, [6]), { y: [[6], [1, 0, 1, 0, 0, 1]] }],
    ['less or equal', binary('LESS_EQUAL', a, [6], b, [6]), { y: [[6], [1, 1, 1, 1, 0, 1]] }],
    ['equal', binary('EQUAL', a, [6], b, [6]), { y: [[6], [0, 1, 0, 1, 0, 0]] }],
    ['not equal', binary('NOTEQUAL', a, [6], b, [6]), { y: [[6], [1, 0, 1, 0, 1, 1]] }],
    ['less, broadcast [2, 3] < [3]', binary('LESS', a, [2, 3], [0, 1, 2], [3]),
      { y: [[2, 3], [1, 1, 1, 0, 0, 0]] }],
  ]);
});

test('BinaryOp on int32', async () => {
  const a = [-7, -6, -1, 0, 5, 9];
  const b = [2, -4, 3, 5, -2, 4];
  const int = (op) => binary(op, a, [6], b, [6], 'int32');
  await expectTable([
    ['add', int('ADD'), { y: [[6], [-5, -10, 2, 5, 3, 13]] }],
    ['sub', int('SUB'), { y: [[6], [-9, -2, -4, -5, 7, 5]] }],
    ['mul', int('MUL'), { y: [[6], [-14, 24, -3, 0, -10, 36]] }],
    ['realdiv', int('REALDIV'), { y: [[6], [-3, 1, 0, 0, -2, 2]] }],
    ['floordiv', int('FLOORDIV'), { y: [[6], [-4, 1, -1, 0, -3, 2]] }],
    ['floormod', int('FLOORMOD'), { y: [[6], [-1, -2, -1, 0, 1, 1]] }],
    ['mod', int('MOD'), { y: [[6], [1, -2, 2, 0, -1, 1]] }],
    ['maximum', int('MAXIMUM'), { y: [[6], [2, -4, 3, 5, 5, 9]] }],
    ['minimum', int('MINIMUM'), { y: [[6], [-7, -6, -1, 0, -2, 4]] }],
    ['squared difference', int('SquaredDifference'), { y: [[6], [81, 4, 16, 25, 49, 25]] }],
    ['pow', binary('POW', [2, -3, 5, 1], [4], [3, 3, 0, 7], [4], 'int32'), { y: [[4], [8, -27, 1, 1]] }],
    ['less', int('LESS'), { y: [[6], [1, 1, 1, 1, 0, 0]] }],
    ['equal', binary('EQUAL', a, [6], [-7, 6, -1, 1, 5, 8], [6], 'int32'), { y: [[6], [1, 0, 1, 0, 1, 0]] }],
    ['bitwise and', int('BITWISE_AND'), { y: [[6], [0, -8, 3, 0, 4, 0]] }],
    ['bitwise or', int('BITWISE_OR'), { y: [[6], [-5, -2, -1, 5, -1, 13]] }],
    ['bitwise xor', int('BITWISE_XOR'), { y: [[6], [-5, 6, -4, 5, -5, 13]] }],
    ['logical or', binary('LOGICALOR', [0, 1, 0, 3], [4], [0, 0, 2, 1], [4], 'int32'),
      { y: [[4], [0, 1, 1, 1]] }],
  ]);
});

function eltwise3(type, coeff) {
  return {
    inputs: [
      { name: 'a', dims: [1, 2, 1, 2], data: [1, -2, 3, -4] },
      { name: 'b', dims: [1, 2, 1, 2], data: [0.5, 0.25, -1, 2] },
      { name: 'c', dims: [1, 2, 1, 2], data: [2, 2, -2, -2] },
    ],
    ops: [ops.eltwise(type, ['a', 'b', 'c'], 'y', { coeff })],
  };
}

test('Eltwise: sum, product, maximum, subtraction', async () => {
  await expectTable([
    ['sum', eltwise3('SUM'), { y: [[1, 2, 1, 2], [3.5, 0.25, 0, -4]] }],
    ['sum, coefficients [1, 0]: the first input', eltwise3('SUM', [1, 0]),
      { y: [[1, 2, 1, 2], [1, -2, 3, -4]] }],
    ['prod', eltwise3('PROD'), { y: [[1, 2, 1, 2], [1, -1, 6, 16]] }],
    ['maximum', eltwise3('MAXIMUM'), { y: [[1, 2, 1, 2], [2, 2, 3, 2]] }],
    ['sub', {
      inputs: [{ name: 'a', dims: [4], data: [1, 2, 3, 4] }, { name: 'b', dims: [4], data: [0.5, 4, -1, 4] }],
      ops: [ops.eltwise('SUB', ['a', 'b'], 'y')],
    }, { y: [[4], [0.5, -2, 4, 0]] }],
  ]);
});

test('Eltwise: a sum with other coefficients weights its inputs',
  { skip: skipOnRealMnn('its CPU kernel fails to run any coefficients but [1, 0]') }, async () => {
    await expectTable([['sum, coefficients [1, -2, 0.5]', eltwise3('SUM', [1, -2, 0.5]),
      { y: [[1, 2, 1, 2], [1, -1.5, 4, -9]] }]]);
  });

test('Select: picks from x where the condition is non-zero, else from y', async () => {
  const select = (cond, condDims, x, xDims, y, yDims) => ({
    inputs: [{ name: 'cond', dims: condDims, dtype: 'int32', data: cond }, { name: 'x', dims: xDims, data: x }],
    ops: [
      ops.const('other', { data: y, dims: yDims }),
      ops.raw({ type: 'Select', inputs: ['cond', 'x', 'other'], outputs: ['out'] }),
    ],
  });
  await expectTable([
    ['same shapes', select([1, 0, 0, 5], [4], [1, 2, 3, 4], [4], [-1, -2, -3, -4], [4]),
      { out: [[4], [1, -2, -3, 4]] }],
    ['a scalar y', select([0, 1, 1, 0], [4], [1, 2, 3, 4], [4], [9], []), { out: [[4], [9, 2, 3, 9]] }],
    ['a condition broadcast over rows',
      select([1, 0, 1], [3], [1, 2, 3, 4, 5, 6], [2, 3], [0, 0, 0, 0, 0, 0], [2, 3]),
      { out: [[2, 3], [1, 0, 3, 4, 0, 6]] }],
  ]);
});

test('Cast between float32, int32 and uint8', async () => {
  const cast = (data, from, to) => on(data, (x, y) => ops.cast(x, y, { from, to }), { dtype: from });
  await expectTable([
    ['float32 -> int32 truncates', cast([-2.75, -0.5, 0, 0.5, 1.99, 7], 'float32', 'int32'),
      { y: [[6], [-2, 0, 0, 0, 1, 7]] }],
    ['int32 -> float32', cast([-3, 0, 16777217, 5], 'int32', 'float32'), { y: [[4], [-3, 0, 16777216, 5]] }],
    ['float32 -> bool', cast([-1, 0, 0.25, 3], 'float32', 'bool'), { y: [[4], [1, 0, 1, 1]] }],
    ['int32 -> uint8', cast([0, 1, 200, 255], 'int32', 'uint8'), { y: [[4], [0, 1, 200, 255]] }],
    ['uint8 -> float32', cast([0, 7, 128, 255], 'uint8', 'float32'), { y: [[4], [0, 7, 128, 255]] }],
  ]);
});
