'use strict';
// Run's arguments: which values make Run throw at once (the callback is then
// never called) and which ones it takes as they come.
const test = require('node:test');
const assert = require('node:assert/strict');
const { MNNSession } = require('./load-addon');
const native = require('./native/probe');
const { reluModel, runOk, collectUntil, collectGarbage } = require('./support');

const session = new MNNSession(reluModel([1, 3]));
const data = () => new Float32Array([1, -2, 3]);

// Runs a sound request afterwards: its completion shows that a refused one was
// never queued behind it either.
async function assertRefused(label, call, expected) {
  let called = false;
  const callback = () => { called = true; };
  assert.throws(() => call(callback), expected, label);
  await runOk(session, { x: { data: data() } });
  assert.equal(called, false, `${label}: the callback was called`);
}

test('values of the wrong kind make Run throw', async () => {
  const thrown = new Error('from a getter');
  const cases = [
    ['no arguments', () => session.Run(), Error],
    ['no callback', () => session.Run({ x: { data: data() } }), Error],
    ['a callback that cannot be held', (cb) => session.Run({ x: { data: data() } }, 'callback'), Error],
    ['undefined inputs', (cb) => session.Run(undefined, cb), Error],
    ['null inputs', (cb) => session.Run(null, cb), Error],
    ['an undefined entry', (cb) => session.Run({ x: undefined }, cb), Error],
    ['a null entry', (cb) => session.Run({ x: null }, cb), Error],
    ['a type that is undefined', (cb) => session.Run({ x: { type: undefined, data: data() } }, cb), Error],
    ['a type that is a string', (cb) => session.Run({ x: { type: '1', data: data() } }, cb), Error],
    ['no data', (cb) => session.Run({ x: { shape: [1, 3] } }, cb), Error],
    ['data in an ArrayBuffer', (cb) => session.Run({ x: { data: data().buffer } }, cb), Error],
    ['data in a DataView', (cb) => session.Run({ x: { data: new DataView(data().buffer) } }, cb), Error],
    ['data in a plain array', (cb) => session.Run({ x: { data: [1, -2, 3] } }, cb), Error],
    ['a shape that is undefined', (cb) => session.Run({ x: { data: data(), shape: undefined } }, cb), Error],
    ['a shape in a typed array', (cb) => session.Run({ x: { data: data(), shape: new Int32Array([1, 3]) } }, cb), Error],
    ['a shape holding a string', (cb) => session.Run({ x: { data: data(), shape: [1, '3'] } }, cb), Error],
    ['a fault after a staged entry', (cb) => session.Run({ x: { data: data() }, y: null }, cb), Error],
    ['a throwing getter of the inputs', (cb) => session.Run({ get x() { throw thrown; } }, cb), (e) => e === thrown],
    ['a throwing getter of an entry', (cb) => session.Run({ x: { get data() { throw thrown; } } }, cb), (e) => e === thrown],
  ];
  for (const [label, call, expected] of cases) await assertRefused(label, call, expected);
});

test('inputs that list no names stage nothing, and the run still goes', async () => {
  for (const inputs of [{}, 7, true]) {
    const outputs = await runOk(session, inputs);
    assert.deepEqual(Object.keys(outputs), ['y']);
    assert.deepEqual(outputs.y.shape, [1, 3]);
  }
});

test('properties added or removed while Run reads the inputs', async () => {
  // The names come from the first listing; a name added meanwhile leaves the
  // walk running past its end, where the name reads as undefined.
  const inputs = {
    get x() {
      inputs.added = { data: data() };
      return { data: data() };
    },
  };
  await assertRefused('a growing inputs object', (cb) => session.Run(inputs, cb), Error);

  // A name removed meanwhile ends the walk early.
  const shrinking = {
    get x() {
      delete shrinking.missing;
      return { data: data() };
    },
    missing: { data: new Float32Array(1) },
  };
  const outputs = await runOk(session, shrinking);
  assert.deepEqual(Array.from(new Float32Array(outputs.y.data)), [1, 0, 3]);
});

test('a Run that throws leaves no engine session behind', { skip: native.liveSessions() === null && 'the engine keeps no session count' }, async () => {
  await collectGarbage();
  const before = native.liveSessions();
  for (let i = 0; i < 50; i++) {
    assert.throws(() => session.Run({ x: { data: data() } }));
    assert.throws(() => session.Run({ x: { data: data() }, y: null }, () => {}));
  }
  await collectUntil(() => native.liveSessions() === before);
  assert.equal(native.liveSessions(), before);
});
