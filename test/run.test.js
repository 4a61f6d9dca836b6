'use strict';
// Run's results: the outputs' bytes and shapes, the forms of the callback,
// runs in flight together, and callbacks that throw.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { MNNSession } = require('./load-addon');
const native = require('./native/probe');
const { writeModel, writeModelFile, ops } = require('./model-writer');
const { realModel, relativeError, reluDesc, reluModel, run, runOk, collectUntil } = require('./support');

const bytesOf = (floats) => Buffer.from(new Float32Array(floats).buffer);

test('a plain float32 output arrives byte for byte in a fresh ArrayBuffer', async () => {
  const session = new MNNSession(reluModel([1, 3]));
  const outputs = await runOk(session, { x: { data: new Float32Array([-1.5, 0, 2.25]) } });
  assert.deepEqual(Object.keys(outputs), ['y']);
  const entry = outputs.y;
  assert.deepEqual(Object.keys(entry), ['data', 'shape']);
  assert.ok(entry.data instanceof ArrayBuffer);
  assert.deepEqual(Buffer.from(entry.data), bytesOf([0, 0, 2.25]));
  assert.deepEqual(entry.shape, [1, 3]);
});

// The engine counts an NC4HW4 tensor's bytes with its channels rounded up to
// four. MNN's own AVX2 kernels pack channels by eight in memory, so there the
// same count covers fewer pixels; either way the bytes are the engine's own.
test('an NC4HW4 output of three channels arrives packed, as the engine holds it', async () => {
  const session = new MNNSession(writeModel({
    inputs: [{ name: 'x', dims: [1, 3, 2, 2] }],
    ops: [ops.convertTensor('x', 'y', { source: 'NCHW', dest: 'NC4HW4' })],
    outputs: ['y'],
  }));
  const x = Float32Array.from({ length: 12 }, (_, i) => i + 1);
  const { y } = await runOk(session, { x: { data: x } });
  assert.deepEqual(y.shape, [1, 3, 2, 2]);
  assert.equal(y.data.byteLength, 4 * 2 * 2 * 4);
  const packed = new Float32Array(y.data);
  const packedBy = (pack) => {
    for (let c = 0; c < 3; c++) {
      for (let pixel = 0; pixel * pack + c < packed.length; pixel++) {
        if (packed[pixel * pack + c] !== x[c * 4 + pixel]) return false;
      }
    }
    return true;
  };
  assert.ok(packedBy(4) || packedBy(8), `not a packed layout: ${Array.from(packed)}`);
});

test('the real models agree with their references', async () => {
  const cases = [
    ['mobilenetv2ish', 'input', 'logits', undefined],
    ['resnetish', 'input', 'logits', undefined],
    ['ch_ppocr_mobile_v2.0_cls_infer', 'x', 'softmax_0.tmp_0', [1, 3, 48, 192]],
  ];
  for (const [name, input, output, shape] of cases) {
    const { file, input: data, reference } = realModel(name);
    const outputs = await runOk(new MNNSession(file), { [input]: shape ? { data, shape } : { data } });
    assert.deepEqual(outputs[output].shape.reduce((a, b) => a * b), reference.length, name);
    assert.ok(relativeError(new Float32Array(outputs[output].data), reference) < 1e-4, name);
  }
});

test('outputs of every size and name', async () => {
  const cases = [
    ['no outputs at all', { inputs: [{ name: 'x', dims: [2] }], ops: [], outputs: [] }, {}, {}],
    ['a scalar: empty shape, one element', { inputs: [{ name: 'x', dims: [] }], ops: [ops.relu('x', 'y')], outputs: ['y'] },
      { x: { data: new Float32Array([-4]) } }, { y: [[], bytesOf([0])] }],
    ['an extent of 0: empty data', { inputs: [{ name: 'x', dims: [2, 0, 3] }], ops: [ops.relu('x', 'y')], outputs: ['y'] },
      {}, { y: [[2, 0, 3], Buffer.alloc(0)] }],
    ['names in byte order: capitals, then prefixes first', {
      inputs: [{ name: 'x', dims: [1] }],
      ops: [ops.relu('x', 'y'), ops.relu('x', 'Y'), ops.relu('x', 'ya'), ops.relu('x', 'a')],
      outputs: ['y', 'ya', 'a', 'Y'],
    }, { x: { data: new Float32Array([3]) } },
    { Y: [[1], bytesOf([3])], a: [[1], bytesOf([3])], y: [[1], bytesOf([3])], ya: [[1], bytesOf([3])] }],
  ];
  for (const [label, desc, inputs, expected] of cases) {
    const outputs = await runOk(new MNNSession(writeModel(desc)), inputs);
    assert.deepEqual(Object.keys(outputs), Object.keys(expected), label);
    for (const [name, [shape, bytes]] of Object.entries(expected)) {
      assert.deepEqual(outputs[name].shape, shape, `${label}: ${name}`);
      assert.deepEqual(Buffer.from(outputs[name].data), bytes, `${label}: ${name}`);
    }
  }
});

test('the callback gets (undefined, outputs) or (Error, undefined), with this undefined', async () => {
  const session = new MNNSession(reluModel());
  const ok = await run(session, { x: { data: new Float32Array(3) } });
  assert.equal(ok.self, undefined);
  assert.equal(ok.args.length, 2);
  assert.equal(ok.args[0], undefined);
  assert.deepEqual(Object.keys(ok.args[1]), ['y']);

  const failed = await run(session, { missing: { data: new Float32Array(3) } });
  assert.equal(failed.self, undefined);
  assert.equal(failed.args.length, 2);
  const [error, outputs] = failed.args;
  assert.equal(outputs, undefined);
  assert.ok(error instanceof Error);
  assert.equal(Object.getPrototypeOf(error), Error.prototype);
  assert.equal(error.message, 'input name #missing not exists');
  assert.deepEqual(Object.keys(error), []);
  assert.equal(error.code, undefined);
});

test("an error's message ends at a NUL in the input's name", async () => {
  const session = new MNNSession(reluModel());
  const failed = await run(session, { 'gone\u0000away': { data: new Float32Array(3) } });
  assert.equal(failed.args[0].message, 'input name #gone');
});

test('outputs belong to JavaScript: they outlive the run, and writing to them changes nothing', async () => {
  const session = new MNNSession(reluModel());
  const x = new Float32Array([1, -2, 3]);
  const first = await runOk(session, { x: { data: x } });
  new Float32Array(first.y.data).fill(-9);
  const second = await runOk(session, { x: { data: x } });
  await collectUntil(() => false, 3);
  assert.deepEqual(Array.from(new Float32Array(first.y.data)), [-9, -9, -9]);
  assert.deepEqual(Array.from(new Float32Array(second.y.data)), [1, 0, 3]);
});

test('runs in flight together each get their own inputs back', async () => {
  const relu = new MNNSession(reluModel([1, 4]));
  const inputs = [[1, -1, 2, -2], [-5, 6, -7, 8], [0.5, 0.25, -0.5, 9]];
  const results = await Promise.all(inputs.map((x) => runOk(relu, { x: { data: new Float32Array(x) } })));
  results.forEach((outputs, i) => {
    assert.deepEqual(Array.from(new Float32Array(outputs.y.data)), inputs[i].map((v) => Math.max(v, 0)));
  });

  const { file, input, reference } = realModel('resnetish');
  const sessions = Array.from({ length: 4 }, () => new MNNSession(file));
  const all = await Promise.all(sessions.flatMap((s) => [runOk(s, { input: { data: input } }), runOk(s, { input: { data: input } })]));
  for (const outputs of all) assert.ok(relativeError(new Float32Array(outputs.logits.data), reference) < 1e-4);
});

test('arrays overwritten as soon as Run returns do not reach the run', async () => {
  const session = new MNNSession(reluModel([1, 4]));
  const x = new Float32Array([4, -3, 2, -1]);
  const pending = runOk(session, { x: { data: x } });
  x.fill(-100);
  const outputs = await pending;
  assert.deepEqual(Array.from(new Float32Array(outputs.y.data)), [4, 0, 2, 0]);
});

// A callback's exception stays pending after the completion, so it surfaces
// as the process's uncaught exception; a child process keeps that apart.
test('an exception from the callback is left pending, and the run is still released', () => {
  const script = `
    const [addonFile, probeFile, model] = process.argv.slice(1);
    const mnn = require(addonFile);
    const probe = probeFile ? require(probeFile) : null;
    const live = () => probe && probe.callInt(addonFile, 'mnn_engine_live_sessions');
    const session = new mnn.MNNSession(model);
    const before = live();
    const seen = [];
    let calls = 0;
    process.on('uncaughtException', (error) => {
      seen.push(typeof error === 'object' ? [error.constructor.name, error.message] : error);
      if (seen.length === 3) {
        setImmediate(() => process.stdout.write('\\n' + JSON.stringify({ seen, calls, before, after: live() })));
      }
    });
    const x = { x: { data: new Float32Array(3) } };
    session.Run(x, () => { calls++; throw 42; });
    session.Run(x, () => { calls++; throw new RangeError('from the callback'); });
    session.Run(x, { notAFunction: true });`;
  const probeFile = native.available ? path.join(path.dirname(native.addonFile), 'mnn_probe.node') : '';
  const out = execFileSync(process.execPath, ['-e', script, native.addonFile, probeFile, writeModelFile(reluDesc())],
    { encoding: 'utf8' });
  const result = JSON.parse(out.trim().split('\n').pop());
  assert.equal(result.calls, 2);
  // Completions come in any order; a callback that is no function fails to be called.
  const seen = result.seen.map((value) => JSON.stringify(value)).sort();
  assert.deepEqual(seen, [42, ['Error', 'Invalid argument'], ['RangeError', 'from the callback']]
    .map((value) => JSON.stringify(value)).sort());
  if (result.before !== null) assert.equal(result.after, result.before);
});
