'use strict';
// Input staging: how each input entry is checked against the run's session,
// resized and copied, and which message a run reports when one is not.
const test = require('node:test');
const assert = require('node:assert/strict');
const { MNNSession } = require('./load-addon');
const { writeModel, ops } = require('./model-writer');
const { realModel, reluModel, run } = require('./support');

const f32 = (...values) => new Float32Array(values);
const bytes = (typed) => new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);

const models = {
  relu3: reluModel([1, 3]),
  relu4: reluModel([1, 4]),
  scalar: reluModel([]),
  open: reluModel([1, -1]),
  // Runs only at its own shape: the reshape fixes the element count at four.
  fixed: writeModel({ inputs: [{ name: 'x', dims: [1, 4] }], ops: [ops.reshape('x', 'y', { dims: [2, 2] })], outputs: ['y'] }),
};

// What a run delivered: the message of its Error, or y's shape and values.
async function outcome(model, inputs) {
  const { args: [error, outputs] } = await run(new MNNSession(model), inputs);
  if (error) return error.message;
  return { shape: outputs.y.shape, y: Array.from(new Float32Array(outputs.y.data)) };
}

async function check(cases) {
  for (const [label, model, inputs, expected] of cases) {
    assert.deepEqual(await outcome(models[model], inputs), expected, label);
  }
}

const sizeMismatch = 'input name #x data size not matched';
const typeMismatch = 'input name #x data type not matched';
const shapeInvalid = 'input name #x shape not valid';

test('the type code chooses the width the byte count is checked with', () => check([
  ['code 0 keeps the tensor type', 'relu3', { x: { type: 0, data: f32(-1, 2, -3) } }, { shape: [1, 3], y: [0, 2, 0] }],
  ['code 11 keeps the tensor type', 'relu3', { x: { type: 11, data: f32(-1, 2, -3) } }, { shape: [1, 3], y: [0, 2, 0] }],
  ['code -1 keeps the tensor type', 'relu3', { x: { type: -1, data: f32(-1, 2, -3) } }, { shape: [1, 3], y: [0, 2, 0] }],
  ['code 1 names the tensor type', 'relu3', { x: { type: 1, data: f32(4, -4, 1) } }, { shape: [1, 3], y: [4, 0, 1] }],
  ['12 bytes in a Uint8Array pass as well', 'relu3', { x: { data: bytes(f32(-1, 2, -3)) } }, { shape: [1, 3], y: [0, 2, 0] }],
  ['one byte more', 'relu3', { x: { data: new Uint8Array(13) } }, sizeMismatch],
  ['one byte less', 'relu3', { x: { data: new Uint8Array(11) } }, sizeMismatch],
  ['code 8 expects 4 bytes, not 16', 'relu4', { x: { type: 8, data: f32(1, 2, 3, 4) } }, sizeMismatch],
  ['code 8 with 4 bytes: right size, wrong type', 'relu4', { x: { type: 8, data: new Uint8Array(4) } }, typeMismatch],
  ['2.9 is code 2: 24 bytes, wrong type', 'relu3', { x: { type: 2.9, data: new Float64Array(3) } }, typeMismatch],
  ['2.9 is code 2: 12 bytes are too few', 'relu3', { x: { type: 2.9, data: f32(1, 2, 3) } }, sizeMismatch],
]));

test('a given shape is checked first, and only a matching input resizes', () => check([
  ['extents of 1 add nothing', 'relu3', { x: { data: f32(1, -2, 3), shape: [1, 3, 1, 1] } }, { shape: [1, 3, 1, 1], y: [1, 0, 3] }],
  ['an extent of 0 adds nothing', 'relu3', { x: { data: new Float32Array(6), shape: [2, 0, 3] } }, { shape: [2, 0, 3], y: [] }],
  ['an empty shape is no shape', 'relu3', { x: { data: f32(-1, 1, 2), shape: [] } }, { shape: [1, 3], y: [0, 1, 2] }],
  ['fractions are truncated', 'relu3', { x: { data: f32(5, -5, 5, -5, 5, -5), shape: [2, 3.5] } }, { shape: [2, 3], y: [5, 0, 5, 0, 5, 0] }],
  ['an open extent resized away', 'open', { x: { data: f32(-1, 0, 1), shape: [1, 3] } }, { shape: [1, 3], y: [0, 0, 1] }],
  ['the type is compared after the resize', 'open', { x: { type: 8, data: new Uint8Array(3), shape: [1, 3] } }, typeMismatch],
  ['a negative extent', 'relu3', { x: { data: f32(1, 2, 3), shape: [-1, 3] } }, shapeInvalid],
  ['ten extents', 'relu3', { x: { data: f32(1, 2, 3), shape: [1, 1, 1, 1, 1, 1, 1, 1, 1, 3] } }, shapeInvalid],
  ['nine extents are allowed', 'relu3', { x: { data: f32(1, 2, 3), shape: [1, 1, 1, 1, 1, 1, 1, 1, 3] } },
    { shape: [1, 1, 1, 1, 1, 1, 1, 1, 3], y: [1, 2, 3] }],
  ['a shape far too large for its data', 'relu3', { x: { data: f32(1, 2, 3), shape: [1, 3, 1e9, 1e9] } }, sizeMismatch],
  ['a shape whose byte count overflows', 'relu3', { x: { data: f32(1, 2, 3), shape: [2 ** 31 - 1, 2 ** 31 - 1, 2 ** 31 - 1] } }, sizeMismatch],
  // Had the mismatching shape been applied, the reshape could not run at all.
  ['a mismatch leaves the session unresized', 'fixed', { x: { data: new Float32Array(4), shape: [1, 3] } }, sizeMismatch],
  ['a match resizes, here into a session that cannot run', 'fixed', { x: { data: new Float32Array(3), shape: [1, 3] } }, 'Run session failed'],
]));

test('without a shape the tensor\'s own extents count', () => check([
  ['a scalar takes exactly one element', 'scalar', { x: { data: f32(-3) } }, { shape: [], y: [0] }],
  ['a scalar refuses two', 'scalar', { x: { data: f32(1, 2) } }, sizeMismatch],
  ['a scalar refuses none', 'scalar', { x: { data: new Float32Array(0) } }, sizeMismatch],
  // Nothing is copied into an open extent; the run then cannot execute.
  ['an open extent', 'open', { x: { data: f32(1) } }, 'Run session failed'],
]));

test('a 224 model given [1, 3, 112, 112] expects 150528 bytes', async () => {
  const { file, input } = realModel('mobilenetv2ish');
  const session = new MNNSession(file);
  const shape = [1, 3, 112, 112];
  const small = await run(session, { input: { data: input.subarray(0, 3 * 112 * 112), shape } });
  assert.equal(small.args[0], undefined);
  assert.deepEqual(small.args[1].logits.shape, [1, 1000]);
  const full = await run(session, { input: { data: input, shape } });
  assert.equal(full.args[0].message, 'input name #input data size not matched');
});

test('of several faults the last one recorded wins, and a failed run beats them all', () => check([
  ['two missing names', 'relu3', { a: { data: f32(1) }, b: { data: f32(1) } }, 'input name #b not exists'],
  ['a fault, then a sound input', 'relu3', { a: { data: f32(1) }, x: { data: f32(1, 2, 3) } }, 'input name #a not exists'],
  ['a sound input, then a fault', 'relu3', { x: { data: f32(1, 2, 3) }, b: { data: f32(1) } }, 'input name #b not exists'],
  ['a size fault, then a missing name', 'relu3', { x: { data: f32(1) }, z: { data: f32(1) } }, 'input name #z not exists'],
  ['a staging fault, then a run that fails', 'fixed', { a: { data: f32(1) }, x: { data: f32(1, 2, 3), shape: [1, 3] } }, 'Run session failed'],
]));

test('which properties are staged', () => {
  const entry = { data: f32(-7, 8, -9) };
  const inherited = Object.create({ x: entry });
  const hidden = { x: entry };
  Object.defineProperty(hidden, 'missing', { value: { data: f32(1) }, enumerable: false });
  const symbolKeyed = { x: entry, [Symbol('missing')]: { data: f32(1) } };
  return check([
    ['an inherited enumerable property', 'relu3', inherited, { shape: [1, 3], y: [0, 8, 0] }],
    ['not a non-enumerable one', 'relu3', hidden, { shape: [1, 3], y: [0, 8, 0] }],
    ['not a symbol-keyed one', 'relu3', symbolKeyed, { shape: [1, 3], y: [0, 8, 0] }],
    ['a name up to its NUL', 'relu3', { 'x\u0000tail': entry }, { shape: [1, 3], y: [0, 8, 0] }],
  ]);
});

test('a "shape" getter that detaches the data buffer leaves nothing to copy', async () => {
  const data = f32(-1, 2, -3);
  const entry = {
    data,
    get shape() {
      structuredClone(data.buffer, { transfer: [data.buffer] });
      return [1, 3];
    },
  };
  assert.equal(await outcome(models.relu3, { x: entry }), sizeMismatch);
});

test('a shape whose element getters keep appending is read only past the limit', async () => {
  // Reading element i defines element i + 1, so the array never ends.
  const shape = [1];
  const grow = (i) => Object.defineProperty(shape, i, { get() { grow(i + 1); return 1; }, enumerable: true });
  grow(1);
  assert.equal(await outcome(models.relu3, { x: { data: f32(-1, 2, -3), shape } }), shapeInvalid);
});
