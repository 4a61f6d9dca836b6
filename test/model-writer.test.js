'use strict';
// The model writer is what every engine and addon test trusts to produce MNN
// models, so its output is read back here field by field through the raw
// FlatBuffers API, and its layouts are held against the engine's schema.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ByteBuffer } = require('flatbuffers');
const { writeModel, writeModelFile, ops, ENUMS, TABLES, UNIONS, float16Bits, bfloat16Bits } = require('./model-writer');

// Slots of the MNN format the checks below read.
const NET = { oplists: 3, outputName: 4, tensorName: 7, tensorNumber: 8 };
const OP = { inputIndexes: 0, mainType: 1, main: 2, name: 3, outputIndexes: 4, type: 5 };

// Minimal reader over a finished buffer: tables are positions, fields are slots.
function reader(bytes) {
  const bb = new ByteBuffer(bytes);
  const field = (t, slot) => bb.__offset(t, 4 + 2 * slot);
  const at = (t, slot) => {
    const o = field(t, slot);
    assert.ok(o, `slot ${slot} is present`);
    return t + o;
  };
  const vector = (t, slot, read, size) => {
    const p = at(t, slot);
    const start = bb.__vector(p);
    return Array.from({ length: bb.__vector_len(p) }, (_, i) => read(start + i * size));
  };
  return {
    root: bb.readInt32(bb.position()) + bb.position(),
    has: (t, slot) => field(t, slot) !== 0,
    int8: (t, slot) => bb.readInt8(at(t, slot)),
    int32: (t, slot) => bb.readInt32(at(t, slot)),
    float32: (t, slot) => bb.readFloat32(at(t, slot)),
    string: (t, slot) => bb.__string(at(t, slot)),
    table: (t, slot) => bb.__indirect(at(t, slot)),
    ints: (t, slot) => vector(t, slot, (p) => bb.readInt32(p), 4),
    floats: (t, slot) => vector(t, slot, (p) => bb.readFloat32(p), 4),
    bytes: (t, slot) => vector(t, slot, (p) => bb.readUint8(p), 1),
    longs: (t, slot) => vector(t, slot, (p) => bb.readInt64(p), 8),
    strings: (t, slot) => vector(t, slot, (p) => bb.__string(p), 4),
    tables: (t, slot) => vector(t, slot, (p) => bb.__indirect(p), 4),
  };
}

test('tensors are indexed by first appearance and ops refer to them by index', () => {
  const bytes = writeModel({
    inputs: [{ name: 'B', dims: [1] }, { name: 'a', dims: [1] }],
    ops: [
      ops.binary('add', ['a', '10'], '2', { name: 'sum' }),
      ops.relu('2', 'B2'),
      ops.relu('10', 7),
    ],
    tensors: ['10'],
    outputs: ['B2', '2'],
  });
  const r = reader(bytes);
  const names = r.strings(r.root, NET.tensorName);
  assert.deepEqual(names, ['10', 'B', 'a', '2', 'B2']);
  assert.deepEqual(r.strings(r.root, NET.outputName), ['B2', '2']);
  assert.equal(r.has(r.root, NET.tensorNumber), false, 'left 0, as MNN 3.0.4 converted models have it');

  const opList = r.tables(r.root, NET.oplists);
  const summary = opList.map((op) => ({
    name: r.string(op, OP.name),
    type: r.int32(op, OP.type),
    inputs: r.has(op, OP.inputIndexes) ? r.ints(op, OP.inputIndexes).map((i) => names[i] ?? i) : null,
    outputs: r.ints(op, OP.outputIndexes).map((i) => names[i] ?? i),
  }));
  assert.deepEqual(summary, [
    { name: 'B', type: 34, inputs: null, outputs: ['B'] },
    { name: 'a', type: 34, inputs: null, outputs: ['a'] },
    { name: 'sum', type: 7, inputs: ['a', '10'], outputs: ['2'] },
    { name: 'B2', type: 69, inputs: ['2'], outputs: ['B2'] },
    { name: 'op4', type: 69, inputs: ['10'], outputs: [7] },
  ]);
});

test('op parameters land in the union with their type code and slots', () => {
  const weight = Float32Array.from({ length: 3 * 2 * 2 * 1 }, (_, i) => i / 4);
  const r = reader(writeModel({
    ops: [
      ops.convolution({ input: 'x', output: 'y', weight, outputCount: 3, kernel: [2, 1], stride: [1, 2], relu6: true }),
      ops.pooling({ input: 'y', output: 'p', type: 'avg', kernel: 2, stride: 2, padType: 'same' }),
      ops.relu('p', 'q', { slope: 0 }),
    ],
  }));
  const [conv, pool, relu] = r.tables(r.root, NET.oplists);

  assert.equal(r.int32(conv, OP.type), 12);
  assert.equal(r.int8(conv, OP.mainType), 9, 'Convolution2D');
  const conv2d = r.table(conv, OP.main);
  assert.deepEqual(r.floats(conv2d, 1), Array.from(weight));
  assert.deepEqual(r.floats(conv2d, 2), [0, 0, 0], 'bias defaults to zeros');
  const common = r.table(conv2d, 0);
  // kernelX, kernelY, strideX, strideY, group, outputCount, inputCount, relu6
  assert.deepEqual([2, 3, 4, 5, 9, 10, 11].map((s) => r.int32(common, s)), [1, 2, 2, 1, 1, 3, 2]);
  assert.equal(r.int8(common, 13), 1);

  assert.equal(r.int8(pool, OP.mainType), 31, 'Pool');
  const p = r.table(pool, OP.main);
  // kernelX, kernelY, type (AVEPOOL), padType (SAME), ceilModel written as false
  assert.deepEqual([r.int32(p, 3), r.int32(p, 4), r.int8(p, 7), r.int8(p, 8), r.int8(p, 10)], [2, 2, 1, 2, 0]);

  assert.equal(r.int8(relu, OP.mainType), 51, 'Relu');
  assert.equal(r.float32(r.table(relu, OP.main), 0), 0, 'a value equal to the schema default is still written');
});

test('Input and Const ops encode type, format, dims and data', async (t) => {
  const inputCases = [
    { input: { dims: [1, -1, 0, 4], dtype: 'float16', format: 'NHWC' }, dims: [1, -1, 0, 4], dtype: 19, format: 1 },
    { input: { dims: [], dtype: 'int64', format: 'NC4HW4' }, dims: [], dtype: 9, format: 2 },
    { input: { dtype: 'bfloat16' }, dims: null, dtype: 14, format: 0 },
    { input: { dims: [2], dtype: 'float64' }, dims: [2], dtype: 2, format: 0 },
  ];
  for (const c of inputCases) {
    await t.test(`Input ${JSON.stringify(c.input)}`, () => {
      const r = reader(writeModel({ inputs: [{ name: 'x', ...c.input }] }));
      const input = r.tables(r.root, NET.oplists)[0];
      assert.equal(r.int8(input, OP.mainType), 21, 'Input');
      const main = r.table(input, OP.main);
      assert.deepEqual(r.has(main, 0) ? r.ints(main, 0) : null, c.dims);
      assert.deepEqual([r.int32(main, 1), r.int8(main, 2)], [c.dtype, c.format]);
    });
  }

  // Blob slots: 0 dims, 1 dataFormat, 2 dataType, 3 uint8s, 4 int8s, 5 int32s, 6 int64s, 7 float32s
  const constCases = [
    { dtype: 'float32', data: [1.5, -2], slot: 7, read: 'floats', stored: [1.5, -2], code: 1 },
    { dtype: 'int32', data: [7, -8], slot: 5, read: 'ints', stored: [7, -8], code: 3 },
    { dtype: 'uint8', data: [0, 255], slot: 3, read: 'bytes', stored: [0, 255], code: 4 },
    { dtype: 'int8', data: [-128, 127], slot: 4, read: 'bytes', stored: [128, 127], code: 6 },
    { dtype: 'int64', data: [-1, 2 ** 40], slot: 6, read: 'longs', stored: [-1n, 2n ** 40n], code: 9 },
    { dtype: 'float16', data: [1, -2], slot: 3, read: 'bytes', stored: [0x00, 0x3c, 0x00, 0xc0], code: 19 },
    { dtype: 'bfloat16', data: [1, -2], slot: 3, read: 'bytes', stored: [0x80, 0x3f, 0x00, 0xc0], code: 14 },
  ];
  for (const c of constCases) {
    await t.test(`Const ${c.dtype}`, () => {
      const r = reader(writeModel({ ops: [ops.const('k', { dims: [1, 2], data: c.data, dtype: c.dtype, format: 'NHWC' })] }));
      const op = r.tables(r.root, NET.oplists)[0];
      assert.equal(r.int32(op, OP.type), 11);
      assert.equal(r.has(op, OP.inputIndexes), false);
      assert.equal(r.int8(op, OP.mainType), 7, 'Blob');
      const blob = r.table(op, OP.main);
      assert.deepEqual([r.ints(blob, 0), r.int8(blob, 1), r.int32(blob, 2)], [[1, 2], 1, c.code]);
      assert.deepEqual(r[c.read](blob, c.slot), c.stored);
      const otherData = [3, 4, 5, 6, 7].filter((s) => s !== c.slot && r.has(blob, s));
      assert.deepEqual(otherData, [], 'no other data vector');
    });
  }
});

test('16-bit float patterns round to nearest even', () => {
  const half = [
    [0, 0x0000], [-0, 0x8000], [1, 0x3c00], [-2, 0xc000], [65504, 0x7bff], [65520, 0x7c00],
    [1e9, 0x7c00], [Infinity, 0x7c00], [2 ** -24, 0x0001], [2 ** -25, 0x0000], [3 * 2 ** -25, 0x0002],
    [2 ** -14, 0x0400], [1 + 2 ** -11, 0x3c00], [1 + 3 * 2 ** -11, 0x3c02], [0.1, 0x2e66],
  ];
  for (const [x, bits] of half) assert.equal(float16Bits(x), bits, `float16 ${x}`);
  assert.equal(float16Bits(NaN) & 0x7c00, 0x7c00);
  assert.notEqual(float16Bits(NaN) & 0x3ff, 0);

  const bf16 = [[1, 0x3f80], [-2, 0xc000], [1 + 2 ** -8, 0x3f80], [1 + 3 * 2 ** -8, 0x3f82], [Infinity, 0x7f80], [3.14159, 0x4049]];
  for (const [x, bits] of bf16) assert.equal(bfloat16Bits(x), bits, `bfloat16 ${x}`);
  assert.equal(bfloat16Bits(NaN), 0x7fc0);
});

test('net-level fields can be set, emptied or left out', () => {
  const base = { inputs: [{ name: 'x', dims: [1] }], ops: [ops.relu('x', 'y')] };
  let r = reader(writeModel(base));
  assert.equal(r.has(r.root, NET.outputName), false, 'no outputs given');

  r = reader(writeModel({ ...base, outputs: [] }));
  assert.deepEqual(r.strings(r.root, NET.outputName), []);

  r = reader(writeModel({ ...base, net: { tensorName: null, tensorNumber: 5, bizCode: 'biz' } }));
  assert.equal(r.has(r.root, NET.tensorName), false);
  assert.deepEqual([r.int32(r.root, NET.tensorNumber), r.string(r.root, 0)], [5, 'biz']);

  r = reader(writeModel({ ops: [ops.raw({ type: 'ReLU', inputs: ['x'], fields: { outputIndexes: null, name: null } })] }));
  const [op] = r.tables(r.root, NET.oplists);
  assert.deepEqual([r.has(op, OP.outputIndexes), r.has(op, OP.name), r.has(op, OP.mainType)], [false, false, false]);
});

test('writeModelFile writes the same bytes writeModel returns', () => {
  const desc = { inputs: [{ name: 'x', dims: [2] }], ops: [ops.unary('neg', 'x', 'y')], outputs: ['y'] };
  const file = writeModelFile(desc);
  try {
    assert.deepEqual(fs.readFileSync(file), writeModel(desc));
  } finally {
    fs.rmSync(path.dirname(file), { recursive: true });
  }
});

test('mistakes in a description are reported, not written', () => {
  const cases = [
    [() => ops.binary('plus', ['a', 'b'], 'c'), /plus is not a BinaryOpOperation/],
    [() => writeModel({ ops: [ops.raw({ type: 'NoSuchOp' })] }), /NoSuchOp is not a OpType/],
    [() => writeModel({ ops: [ops.raw({ type: 'ReLU', param: { table: 'Relu', fields: { slop: 1 } } })] }), /Relu has no field slop/],
    [() => writeModel({ ops: [ops.raw({ type: 'ReLU', param: { table: 'Net', fields: {} } })] }), /Net is not in OpParameter/],
    [() => writeModel({ ops: [ops.const('k', { data: [1], dtype: 'string' })] }), /no constant storage for string/],
    [() => ops.convolution({ input: 'x', output: 'y', weight: [1] }), /needs outputCount or bias/],
  ];
  for (const [write, message] of cases) assert.throws(write, message);
});

// The writer declares its own layouts; the engine reads through mnn.fbs. A slot
// or code that differs between the two would let both sides agree on a wrong model.
test('writer layouts agree with the engine schema', () => {
  const schema = fs.readFileSync(path.join(__dirname, '..', 'engine', 'src', 'format', 'mnn.fbs'), 'utf8')
    .replace(/\/\/.*$/gm, '');
  const unionNames = new Set([...schema.matchAll(/\bunion\s+(\w+)/g)].map((m) => m[1]));
  const engineSlots = (body) => {
    const slots = new Map();
    let slot = 0;
    for (const decl of body.split(';').map((s) => s.trim()).filter(Boolean)) {
      const [name, type] = decl.split(':').map((s) => s.trim());
      slots.set(name, slot);
      slot += unionNames.has(type.split(/\s/)[0]) ? 2 : 1;
    }
    return slots;
  };
  const tables = new Map([...schema.matchAll(/\btable\s+(\w+)\s*\{([^}]*)\}/g)].map((m) => [m[1], engineSlots(m[2])]));

  for (const [table, decl] of Object.entries(TABLES)) {
    const engine = tables.get(table);
    assert.ok(engine, `engine schema has table ${table}`);
    if (engine.size === 0) continue; // the engine never reads it
    let slot = 0;
    for (const [name, type] of decl.trim().split(/\s+/).map((d) => d.split(':'))) {
      assert.equal(engine.get(name), slot, `${table}.${name} slot`);
      slot += type in UNIONS ? 2 : 1;
    }
  }

  const union = schema.match(/\bunion\s+OpParameter\s*\{([^}]*)\}/)[1].split(',').map((s) => s.trim()).filter(Boolean);
  assert.deepEqual(UNIONS.OpParameter, union);

  const engineEnum = (name) => {
    const body = schema.match(new RegExp(`\\benum\\s+${name}\\s*:\\s*\\w+\\s*\\{([^}]*)\\}`))[1];
    const values = {};
    let next = 0;
    for (const item of body.split(',').map((s) => s.trim()).filter(Boolean)) {
      const [key, value] = item.split('=').map((s) => s.trim());
      next = value === undefined ? next : Number(value);
      values[key] = next++;
    }
    return values;
  };
  const sameNames = { Format: 'MNN_DATA_FORMAT' };
  for (const name of Object.keys(ENUMS).filter((n) => n !== 'DataType')) {
    assert.deepEqual({ ...ENUMS[name] }, engineEnum(sameNames[name] || name), `enum ${name}`);
  }
  const dataType = engineEnum('DataType');
  const engineName = { float32: 'DT_FLOAT', float64: 'DT_DOUBLE', float16: 'DT_HALF' };
  for (const [name, code] of Object.entries(ENUMS.DataType)) {
    assert.equal(dataType[engineName[name] || `DT_${name.toUpperCase()}`], code, `DataType ${name}`);
  }
});
