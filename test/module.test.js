'use strict';
// The module as Node.js sees it: exports, the class, its methods, the entry
// points in the module file, and registration in more than one environment.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const mnn = require('./load-addon');
const native = require('./native/probe');
const { writeModelFile } = require('./model-writer');
const { reluDesc, reluModel, runOk } = require('./support');

const METHODS = ['GetInputsInfo', 'GetOutputsInfo', 'Run'];

test('the exports hold __release__ and then MNNSession, as plain data properties', () => {
  assert.deepEqual(Reflect.ownKeys(mnn), ['__release__', 'MNNSession']);
  assert.equal(mnn.__release__, '1.0.6');
  for (const key of Reflect.ownKeys(mnn)) {
    const { writable, enumerable, configurable } = Object.getOwnPropertyDescriptor(mnn, key);
    assert.deepEqual({ writable, enumerable, configurable }, { writable: true, enumerable: true, configurable: true }, key);
  }
});

test('the class carries three non-enumerable methods and nothing static', () => {
  const { MNNSession } = mnn;
  assert.equal(typeof MNNSession, 'function');
  assert.equal(MNNSession.name, 'MNNSession');
  // Where V8 lists "constructor" among them is the runtime's affair.
  const own = Object.getOwnPropertyNames(MNNSession.prototype);
  assert.deepEqual(own.filter((name) => name !== 'constructor'), METHODS);
  assert.equal(MNNSession.prototype.constructor, MNNSession);
  for (const name of METHODS) {
    const descriptor = Object.getOwnPropertyDescriptor(MNNSession.prototype, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.deepEqual(
      [descriptor.writable, descriptor.enumerable, descriptor.configurable], [true, false, true], name);
  }
  const statics = Object.getOwnPropertyNames(MNNSession)
    .filter((name) => typeof Object.getOwnPropertyDescriptor(MNNSession, name).value === 'function');
  assert.deepEqual(statics, []);
  const instance = new MNNSession(reluModel());
  const enumerated = [];
  for (const key in instance) enumerated.push(key);
  assert.deepEqual(enumerated, []);
});

test('calling the class without new throws a TypeError', () => {
  assert.throws(() => mnn.MNNSession(reluModel()), {
    name: 'TypeError',
    message: "Class constructors cannot be invoked without 'new'",
  });
});

test('methods called on an object that wraps no session throw before doing anything', () => {
  const foreign = [{}, Object.create(mnn.MNNSession.prototype), function notASession() {}];
  for (const self of foreign) {
    for (const name of METHODS) {
      let called = false;
      assert.throws(
        () => mnn.MNNSession.prototype[name].call(self, {}, () => { called = true; }),
        Error, `${name} on ${typeof self}`);
      assert.equal(called, false);
    }
  }
});

test('the module file exports its entry points', { skip: !native.available && 'no probe module' }, () => {
  assert.equal(native.hasSymbol('napi_register_module_v1'), true);
  assert.equal(native.callInt('node_api_module_get_api_version_v1'), 8);
  assert.equal(native.hasSymbol('_Z13InstallMNNAPIN4Napi3EnvENS_6ObjectE'), true);
});

test('a failing assignment to the exports makes loading fail with that exception', () => {
  const thrown = new Error('no assignment here');
  for (const refused of ['__release__', 'MNNSession']) {
    const exports = new Proxy({}, {
      set(target, key, value) {
        if (key === refused) throw thrown;
        target[key] = value;
        return true;
      },
    });
    assert.throws(() => process.dlopen({ exports }, native.addonFile), (error) => error === thrown, refused);
  }
});

test('a worker thread registers a class of its own and runs with it', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const mnn = require(workerData.addonFile);
    const session = new mnn.MNNSession(workerData.model);
    session.Run({ x: { data: new Float32Array([-1, 5, -2]) } }, (error, outputs) => {
      parentPort.postMessage({
        keys: Object.keys(mnn),
        inputs: session.GetInputsInfo(),
        error: error && error.message,
        y: Array.from(new Float32Array(outputs.y.data)),
      });
    });`;
  const worker = new Worker(source, { eval: true, workerData: { addonFile: native.addonFile, model: reluModel() } });
  const [message] = await Promise.all([
    new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.deepEqual(message, {
    keys: ['__release__', 'MNNSession'],
    inputs: { x: { name: 'x', shape: [1, 3], type: 1 } },
    error: undefined,
    y: [0, 5, 0],
  });
  // The worker's environment is gone; this one's class is untouched.
  const outputs = await runOk(new mnn.MNNSession(reluModel()), { x: { data: new Float32Array([3, -3, 1]) } });
  assert.deepEqual(Array.from(new Float32Array(outputs.y.data)), [3, 0, 1]);
});

// V8 caches the class for its context, so the environment's own reference to
// it cannot be told apart from outside; what must hold is that the class does
// not depend on the exports property.
test('the class keeps working after the exports drop it', () => {
  const script = `
    const mnn = require(process.argv[1]);
    const survivor = new mnn.MNNSession(process.argv[2]);
    delete mnn.MNNSession;
    setImmediate(() => {
      global.gc();
      setImmediate(() => {
        const again = new survivor.constructor(process.argv[2]);
        again.Run({}, (error, outputs) => process.stdout.write('\\n' + JSON.stringify([
          'MNNSession' in mnn, Object.keys(again.GetInputsInfo()), error, Object.keys(outputs)])));
      });
    });`;
  const model = writeModelFile(reluDesc());
  const out = execFileSync(process.execPath, ['--expose-gc', '-e', script, native.addonFile, model], { encoding: 'utf8' });
  assert.deepEqual(JSON.parse(out.trim().split('\n').pop()), [false, ['x'], null, ['y']]);
});
