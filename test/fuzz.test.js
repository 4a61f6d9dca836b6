'use strict';
// Random values for the public surface: the MNNSession constructor, its methods, and
// Run's inputs object, entries and callback. Every call either throws or calls back
// exactly once, and the process survives. The calls run in a child process (this file,
// started with --child), because a callback that throws or cannot be called surfaces
// as an uncaught exception there, and a crash must not take the test runner with it.
const { spawnSync } = require('node:child_process');

const CALLS = 20000;
const SEED = 0x6d6e6e; // fixed: a failure reproduces with the same values

if (process.argv[2] === '--child') {
  runChild(Number(process.argv[3]), Number(process.argv[4]));
} else {
  const test = require('node:test');
  const assert = require('node:assert/strict');

  // A real MNN crashes in its own loader on some of the model bytes generated here; the
  // embedded engine is the one that must survive them.
  const realMnn = require('./native/probe').hasSymbol('mnn_engine_live_sessions') === false;
  test('random values for the constructor, the methods and Run: a throw or one callback each',
    { skip: realMnn && 'a real MNN does not survive arbitrary model bytes' }, () => {
    const child = spawnSync(process.execPath, ['--expose-gc', __filename, '--child', String(SEED), String(CALLS)], {
      encoding: 'utf8', maxBuffer: 1 << 26, timeout: 60000, // a hang fails the test too
    });
    const report = child.stdout.slice(child.stdout.lastIndexOf('\n{') + 1);
    assert.ok(child.status === 0 && report.startsWith('{'),
      `the process did not survive: status ${child.status}, signal ${child.signal}\n${child.stderr.slice(-4000)}`);
    const result = JSON.parse(report);
    assert.deepEqual(result.violations, []);
    // The mix reached every outcome, so the checks above had something to check.
    for (const outcome of ['threw', 'calledBack', 'failedInCallback', 'succeeded', 'uncallable']) {
      assert.ok(result.counts[outcome] > 0, `no call ${outcome}: ${JSON.stringify(result.counts)}`);
    }
    assert.equal(result.unexplainedUncaught, 0, JSON.stringify(result.uncaughtSamples));
    if (result.sessionsLeft !== null) assert.equal(result.sessionsLeft, 0, 'engine sessions left after collection');
  });
}

// ---------------------------------------------------------------------------
// The child: generates the calls, records what each one did, reports at exit.

function runChild(seed, calls) {
  const { MNNSession } = require('./load-addon');
  const native = require('./native/probe');
  const { writeModel, ops } = require('./model-writer');
  const rng = mulberry32(seed);
  const gen = generators(rng);
  const models = testModels(writeModel, ops);
  const modelBytes = Object.values(models);

  const records = [];
  const violations = [];
  const uncaught = [];
  const counts = { threw: 0, calledBack: 0, failedInCallback: 0, succeeded: 0, uncallable: 0 };
  const baseline = native.liveSessions();

  process.on('uncaughtException', (error) => uncaught.push(error));

  // A callback that records its calls and checks their form; some throw afterwards.
  function makeCallback(record) {
    record.throws = rng() < 0.1;
    const callback = function (...args) {
      record.calls++;
      if (record.calls > 1) violations.push(`call ${record.id}: called back ${record.calls} times`);
      if (this !== undefined) violations.push(`call ${record.id}: this is not undefined`);
      checkResult(record, args);
      if (record.throws) throw new CallbackThrow(record.id);
    };
    if (rng() < 0.15) {
      // Callable proxies, which Node-API calls like the function they wrap.
      return new Proxy(callback, { apply: (target, self, args) => Reflect.apply(target, undefined, args) });
    }
    return callback;
  }

  function checkResult(record, args) {
    const [error, outputs] = args;
    if (args.length !== 2) violations.push(`call ${record.id}: ${args.length} arguments`);
    if (error !== undefined) {
      counts.failedInCallback++;
      if (!(error instanceof Error) || typeof error.message !== 'string' || outputs !== undefined) {
        violations.push(`call ${record.id}: malformed error ${String(error)}`);
      }
      return;
    }
    counts.succeeded++;
    if (outputs === null || typeof outputs !== 'object') {
      violations.push(`call ${record.id}: outputs are ${typeof outputs}`);
      return;
    }
    for (const [name, entry] of Object.entries(outputs)) {
      const shapeOk = Array.isArray(entry.shape) && entry.shape.every((d) => Number.isInteger(d) && d >= 0);
      if (!(entry.data instanceof ArrayBuffer) || !shapeOk) violations.push(`call ${record.id}: malformed output ${name}`);
    }
  }

  // Calls `call(callback)` with a recording callback, or with `uncallable` when given.
  function attempt(kind, call, uncallable = {}) {
    const record = { id: records.length, kind, calls: 0, threw: false, throws: false };
    records.push(record);
    try {
      call('value' in uncallable ? uncallable.value : makeCallback(record));
    } catch {
      record.threw = true;
      counts.threw++;
    }
    if (!record.threw && 'value' in uncallable) counts.uncallable++;
  }

  const sessions = () => [gen.pick(modelBytes), gen.pick(modelBytes), null].map((bytes) => {
    try {
      return bytes ? new MNNSession(bytes) : new MNNSession(gen.any());
    } catch {
      return null;
    }
  }).filter(Boolean);

  let pool = sessions();
  for (let i = 0; i < calls; i++) {
    if (i % 200 === 0) pool = sessions(); // earlier objects become garbage with runs pending
    const session = gen.pick(pool);
    const choice = rng();
    if (choice < 0.15) {
      attempt('constructor', () => gen.construct(MNNSession, modelBytes));
    } else if (choice < 0.2) {
      attempt('method', () => gen.callMethod(session, MNNSession));
    } else if (choice < 0.3) {
      // Callbacks that are not functions: refused at once, or reported when the run completes.
      attempt('uncallable', (value) => session.Run(gen.inputsFor(session), value), { value: gen.notCallable() });
    } else {
      attempt('run', (cb) => session.Run(gen.inputsFor(session), cb));
    }
  }
  pool = null;

  process.once('beforeExit', async () => {
    for (let i = 0; i < 10; i++) {
      global.gc();
      await new Promise(setImmediate);
    }
    for (const r of records) {
      if (r.kind !== 'run') continue;
      if (r.threw && r.calls > 0) violations.push(`call ${r.id}: threw and called back`);
      if (!r.threw && r.calls !== 1) violations.push(`call ${r.id}: called back ${r.calls} times`);
      if (r.calls === 1) counts.calledBack++;
    }
    // Each accepted uncallable callback and each callback that threw leaves one exception.
    const thrownByCallbacks = uncaught.filter((e) => e instanceof CallbackThrow).length;
    const others = uncaught.filter((e) => !(e instanceof CallbackThrow));
    const unexplained = others.filter((e) => !(e instanceof Error)).length + Math.abs(others.length - counts.uncallable);
    const thrownExpected = records.reduce((n, r) => n + (r.throws ? r.calls : 0), 0);
    if (thrownByCallbacks !== thrownExpected) {
      violations.push(`${thrownByCallbacks} exceptions from callbacks that threw ${thrownExpected} times`);
    }
    const left = native.liveSessions();
    const report = {
      counts,
      violations: violations.slice(0, 50),
      unexplainedUncaught: unexplained,
      uncaughtSamples: others.slice(0, 5).map((e) => String(e && e.message !== undefined ? e.message : e)),
      sessionsLeft: left === null || baseline === null ? null : left - baseline,
    };
    process.stdout.write(`\n${JSON.stringify(report)}\n`);
  });
}

class CallbackThrow {
  constructor(id) {
    this.id = id;
  }
}

// ---------------------------------------------------------------------------
// Models: one of each kind of input the binding stages.

function testModels(writeModel, ops) {
  const relu = (dims, dtype = 'float32', format = 'NCHW') => writeModel({
    inputs: [{ name: 'x', dims, dtype, format }], ops: [ops.relu('x', 'y')], outputs: ['y'],
  });
  return {
    plain: relu([1, 3]),
    scalar: relu([]),
    open: relu([1, -1]),
    int32: relu([2, 2], 'int32'),
    packed: relu([1, 3, 2, 2], 'float32', 'NC4HW4'),
    twoInputs: writeModel({
      inputs: [{ name: 'a', dims: [2, 3] }, { name: '0', dims: [1, 3] }],
      ops: [ops.binary('add', ['a', '0'], 'y')],
      outputs: ['y'],
    }),
    conv: writeModel({
      inputs: [{ name: 'x', dims: [1, 2, 4, 4] }],
      ops: [ops.convolution({ input: 'x', output: 'y', kernel: 3, pad: 1, outputCount: 3, weight: new Float32Array(54).fill(0.1) })],
      outputs: ['y'],
    }),
    // Its session cannot run: the reshape fixes the element count at four.
    fixed: writeModel({ inputs: [{ name: 'x', dims: [1, 4] }], ops: [ops.reshape('x', 'y', { dims: [2, 2] })], outputs: ['y'] }),
  };
}

// ---------------------------------------------------------------------------
// Value generators.

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const TYPED_ARRAYS = [Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array, Uint32Array,
  Float32Array, Float64Array, BigInt64Array, BigUint64Array];

const EXTENTS = [0, 1, 2, 3, 4, -1, -2, 2 ** 31 - 1, -(2 ** 31), 2 ** 31, 2 ** 32, 2 ** 32 + 3, 1e9, 65536, 46341,
  2 ** 53, -0, 0.5, 2.9, NaN, Infinity, -Infinity];

const TYPE_CODES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -1, 2 ** 31, 1.5, NaN, Infinity];

function generators(rng) {
  const int = (n) => Math.floor(rng() * n);
  const pick = (list) => list[int(list.length)];
  const chance = (p) => rng() < p;

  function detach(buffer) {
    try {
      structuredClone(buffer, { transfer: [buffer] });
    } catch {
      // already detached
    }
  }

  function typedArray(length = int(20)) {
    const Kind = pick(TYPED_ARRAYS);
    const shared = chance(0.1);
    const buffer = shared ? new SharedArrayBuffer((length + 2) * Kind.BYTES_PER_ELEMENT)
      : new ArrayBuffer((length + 2) * Kind.BYTES_PER_ELEMENT);
    const offset = int(3) * Kind.BYTES_PER_ELEMENT;
    const array = new Kind(buffer, offset, Math.min(length, buffer.byteLength / Kind.BYTES_PER_ELEMENT - offset / Kind.BYTES_PER_ELEMENT));
    if (!shared && chance(0.1)) detach(buffer);
    return array;
  }

  function primitive() {
    return pick([undefined, null, true, false, 0, -0, 1, -1, NaN, Infinity, 2 ** 31, 2 ** 53, 1.5, 1n, -1n, '', 'x',
      '\u0000', 'data', 'shape', '1', 'a'.repeat(1000), Symbol('s'), Symbol.iterator]);
  }

  function throwing() {
    return { get data() { throw new Error('data getter'); }, get shape() { throw new Error('shape getter'); } };
  }

  function proxy(target) {
    const traps = ['get', 'has', 'ownKeys', 'getOwnPropertyDescriptor', 'getPrototypeOf'];
    const handler = {};
    for (const trap of traps) if (chance(0.3)) handler[trap] = () => { throw new Error(`${trap} trap`); };
    if (chance(0.2)) {
      const { proxy: p, revoke } = Proxy.revocable(target, handler);
      revoke();
      return p;
    }
    return new Proxy(target, handler);
  }

  function any(depth = 0) {
    const r = rng();
    if (r < 0.3 || depth > 2) return primitive();
    if (r < 0.5) return typedArray();
    if (r < 0.55) return pick([new ArrayBuffer(8), new DataView(new ArrayBuffer(8)), Buffer.from('abc')]);
    if (r < 0.65) return Array.from({ length: int(4) }, () => any(depth + 1));
    if (r < 0.75) return proxy(chance(0.5) ? {} : [1, 3]);
    if (r < 0.8) return throwing();
    if (r < 0.85) return pick([() => {}, class {}, new Date(0), /x/, new Map(), Promise.resolve(), new Error('e')]);
    const object = {};
    for (let i = int(4); i > 0; i--) object[pick(['data', 'shape', 'type', 'x', 'a', '0'])] = any(depth + 1);
    return object;
  }

  // An array whose every element, when read, appends another: reading it to its end never ends.
  function growingArray() {
    const array = [];
    const define = (i) => Object.defineProperty(array, i, {
      get: () => { define(i + 1); return 1; }, enumerable: true, configurable: true,
    });
    define(0);
    return array;
  }

  function shape(likely) {
    if (chance(0.3)) return likely;
    if (chance(0.1)) return any();
    if (chance(0.02)) return growingArray();
    const array = Array.from({ length: pick([0, 1, 2, 3, 4, 9, 10, 40]) }, () => (chance(0.6) ? int(5) : pick(EXTENTS)));
    if (chance(0.05)) array.length += 2 ** 20; // holes
    return array;
  }

  // What a sound entry for an input with these extents would hold.
  function soundData(info) {
    const count = (info ? info.shape : [1]).reduce((a, b) => a * Math.max(b, 0), 1);
    const Kind = info && info.type === 3 ? Int32Array : Float32Array;
    return new Kind(Math.min(count, 1 << 16));
  }

  // Entries whose getters change what is being read: the entry, the inputs object, or
  // the memory of the data already read.
  function mutatingEntry(inputs, info) {
    const resizable = new ArrayBuffer(soundData(info).byteLength, { maxByteLength: 1 << 20 });
    const data = chance(0.3) ? new (info && info.type === 3 ? Int32Array : Float32Array)(resizable) : soundData(info);
    const other = soundData(info);
    const entry = {};
    const mutation = pick([
      () => resizable.resize(0),
      () => delete entry.data,
      () => { entry.data = other; },
      () => { inputs[`added${int(3)}`] = { data: other }; },
      () => { for (const key of Object.keys(inputs)) delete inputs[key]; },
      () => detach(data.buffer),
      () => { detach(data.buffer); global.gc(); },
    ]);
    Object.defineProperty(entry, 'data', { get: () => data, enumerable: true, configurable: true });
    Object.defineProperty(entry, 'shape', {
      get: () => { mutation(); return info ? info.shape : [1]; }, enumerable: true, configurable: true,
    });
    if (chance(0.5)) Object.defineProperty(entry, 'type', { get: () => { mutation(); return 0; }, enumerable: true });
    return entry;
  }

  function entry(inputs, info) {
    const r = rng();
    if (r < 0.05) return any();
    if (r < 0.15) return mutatingEntry(inputs, info);
    if (r < 0.2) return proxy({ data: soundData(info) });
    const result = {};
    if (chance(0.95)) result.data = chance(0.85) ? soundData(info) : any();
    if (chance(0.4)) result.shape = shape(info ? info.shape : [1]);
    if (chance(0.2)) result.type = chance(0.8) ? pick(TYPE_CODES) : any();
    return result;
  }

  function describe(session) {
    try {
      return session.GetInputsInfo();
    } catch {
      return {};
    }
  }

  function inputsFor(session) {
    const r = rng();
    if (r < 0.1) return any();
    if (r < 0.15) return proxy({ x: { data: new Float32Array(3) } });
    const info = describe(session);
    const names = [...Object.keys(info), 'missing', '', '\u0000x', '__proto__'];
    const own = {};
    const inputs = chance(0.1) ? Object.create(own) : own; // inherited entries are read too
    for (let i = int(4); i > 0; i--) {
      const name = chance(0.8) ? pick(Object.keys(info).concat('missing')) : pick(names);
      if (name !== undefined) own[name] = entry(inputs, info[name]);
    }
    if (chance(0.1)) own[Symbol('hidden')] = { data: new Float32Array(1) };
    return inputs;
  }

  function notCallable() {
    return pick([null, undefined, 1, 'callback', Symbol('cb'), {}, [], new Float32Array(1),
      Proxy.revocable({}, {}).proxy, (() => { const p = Proxy.revocable(() => {}, {}); p.revoke(); return p.proxy; })()]);
  }

  function modelView(bytes) {
    const r = rng();
    if (r < 0.3) return bytes;
    if (r < 0.5) { // the same bytes at an offset inside a larger buffer, in another element type
      const Kind = pick([Uint8Array, Int8Array, Uint8ClampedArray]);
      const copy = new Kind(bytes.length + 8);
      copy.set(bytes, 8);
      return copy.subarray(8);
    }
    if (r < 0.7) { // a few bytes changed
      const copy = Uint8Array.from(bytes);
      for (let i = 1 + int(8); i > 0; i--) copy[int(copy.length)] = int(256);
      return copy;
    }
    if (r < 0.8) return bytes.subarray(0, int(bytes.length)); // truncated
    if (r < 0.9) return pick(['', '/nonexistent/model.mnn', '/', '\u0000', __filename]);
    return any();
  }

  function construct(MNNSession, modelBytes) {
    const session = chance(0.05) ? MNNSession(modelView(pick(modelBytes))) : new MNNSession(modelView(pick(modelBytes)), any());
    for (const method of ['GetInputsInfo', 'GetOutputsInfo']) {
      try {
        session[method](any());
      } catch {
        // a session without a model throws here
      }
    }
  }

  // A method called on a receiver that is no session, or with stray arguments.
  function callMethod(session, MNNSession) {
    const method = pick(['GetInputsInfo', 'GetOutputsInfo', 'Run']);
    const receiver = chance(0.5) ? any() : session;
    MNNSession.prototype[method].call(receiver, any(), () => {});
  }

  return { pick, any, inputsFor, notCallable, construct, callMethod };
}
