'use strict';
// Shared by the op tests (ops-*.test.js): one small model per case, run through
// the addon, its outputs compared with values that MNN 3.0.4 gives for the same
// model and inputs.
const assert = require('node:assert/strict');
const { MNNSession } = require('./load-addon');
const native = require('./native/probe');
const { writeModel } = require('./model-writer');
const { runOk } = require('./support');

// The embedded engine exports its session count; real MNN has no such symbol.
const realMnn = native.hasSymbol('mnn_engine_live_sessions') === false;

// For cases where the engine deliberately gives the sound result and MNN does not.
const skipOnRealMnn = (why) => (realMnn ? `MNN 3.0.4 differs: ${why}` : false);

// n values from -n/2 in steps of `step`: small, signed, exact in float32.
const ramp = (n, step = 0.25, from = -Math.floor(n / 2)) => Array.from({ length: n }, (_, i) => (from + i) * step);

const count = (dims) => dims.reduce((a, b) => a * b, 1);

const ARRAYS = { float32: Float32Array, int32: Int32Array, uint8: Uint8Array, int8: Int8Array };
// Run's element-type codes (index.d.ts) of the arrays outputs are read as.
const OUTPUT_ARRAYS = { 1: Float32Array, 3: Int32Array, 7: Int8Array, 8: Uint8Array };

// Each desc input may carry `data`, fed to Run as it is (the addon copies it in
// through an NCHW host tensor, whatever the input's format); without it a float
// ramp over its elements is fed.
function feedsOf(inputs = []) {
  const feeds = {};
  for (const { name, dims, dtype = 'float32', data } of inputs) {
    feeds[name] = { data: ARRAYS[dtype].from(data ?? ramp(count(dims))) };
  }
  return feeds;
}

// Runs the model of desc; resolves with { name: { shape, values } }, values
// being the output's memory as an array of its element type.
async function runModel(desc) {
  const session = new MNNSession(writeModel(desc));
  const info = session.GetOutputsInfo();
  const outputs = await runOk(session, feedsOf(desc.inputs));
  const result = {};
  for (const [name, { data, shape }] of Object.entries(outputs)) {
    result[name] = { shape, values: new OUTPUT_ARRAYS[info[name].type](data) };
  }
  return result;
}

// Relative, for float outputs; integer outputs must match exactly.
const FLOAT_TOLERANCE = 1e-5;

function sameValue(actual, expected, tolerance) {
  if (tolerance === 0) return actual === expected;
  if (Number.isNaN(expected)) return Number.isNaN(actual);
  if (!Number.isFinite(expected)) return actual === expected;
  return Math.abs(actual - expected) <= tolerance * Math.abs(expected) + 1e-7;
}

function assertValues(actual, expected, tolerance, label) {
  assert.equal(actual.length, expected.length, `${label}: element count`);
  for (let i = 0; i < expected.length; i++) {
    if (!sameValue(actual[i], expected[i], tolerance)) {
      assert.fail(`${label}: element ${i} is ${actual[i]}, expected ${expected[i]}\n` +
        `actual:   [${Array.from(actual)}]\nexpected: [${expected}]`);
    }
  }
}

// Where NCHW element i of a tensor of extents [n, c, ...spatial] lies when
// channels are packed by `pack`.
function packedOffset(i, [n, c, ...spatial], pack) {
  const plane = count(spatial);
  const p = i % plane;
  const channel = Math.floor(i / plane) % c;
  const batch = Math.floor(i / (plane * c));
  const blocks = Math.ceil(c / pack);
  return ((batch * blocks + Math.floor(channel / pack)) * plane + p) * pack + (channel % pack);
}

// The engine packs channels by four, with the padding channels zero. MNN's x86
// kernels may pack by eight or sixteen into the same byte count, so against MNN
// only the elements that fit are compared, under whichever packing they match.
function assertPacked(actual, shape, expected, tolerance, label) {
  if (!realMnn) {
    const unpacked = expected.map((_, i) => actual[packedOffset(i, shape, 4)]);
    assertValues(unpacked, expected, tolerance, label);
    const used = new Set(expected.map((_, i) => packedOffset(i, shape, 4)));
    const padding = Array.from(actual).filter((_, i) => !used.has(i));
    assert.ok(padding.every((v) => v === 0), `${label}: padding channels are not zero`);
    return;
  }
  const matches = (pack) => expected.every((e, i) => {
    const offset = packedOffset(i, shape, pack);
    return offset >= actual.length || sameValue(actual[offset], e, tolerance);
  });
  assert.ok([4, 8, 16].some(matches), `${label}: no channel packing matches [${Array.from(actual)}]`);
}

// expected: { output: [shape, values] } or [shape, values, 'NC4HW4'] for an
// output held packed; values are in row-major (NCHW) order. The model's outputs
// are the names in expected unless desc names them.
async function expectOutputs(label, desc, expected, { tolerance = FLOAT_TOLERANCE } = {}) {
  const outputs = await runModel({ outputs: Object.keys(expected), ...desc });
  assert.deepEqual(Object.keys(outputs).sort(), Object.keys(expected).sort(), `${label}: outputs`);
  for (const [name, [shape, values, layout]] of Object.entries(expected)) {
    const { shape: actualShape, values: actual } = outputs[name];
    const where = `${label}: ${name}`;
    assert.deepEqual(actualShape, shape, `${where}: shape`);
    const within = actual instanceof Float32Array ? tolerance : 0;
    if (layout === 'NC4HW4') assertPacked(actual, shape, values, within, where);
    else assertValues(actual, values, within, where);
  }
}

// Runs every [label, desc, expected, options?] of a table.
async function expectTable(cases) {
  for (const [label, desc, expected, options] of cases) await expectOutputs(label, desc, expected, options);
}

module.exports = { realMnn, skipOnRealMnn, ramp, count, expectTable };
