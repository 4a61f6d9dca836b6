'use strict';
// Under valgrind: after every object has been collected, no interpreter, session
// or worker is left unreachable. Slow, so it runs only when MNN_NODE_LEAK_CHECK
// is set.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const native = require('./native/probe');
const { writeModelFile, ops } = require('./model-writer');
const { reluDesc } = require('./support');

const valgrind = spawnSync('valgrind', ['--version']).status === 0;
const skip = (!process.env.MNN_NODE_LEAK_CHECK && 'set MNN_NODE_LEAK_CHECK=1 to run it')
  || (!valgrind && 'valgrind is not installed');

// Every way a session object, a run or a refused run can end.
const script = `
  const [addonFile, model, unsessionable] = process.argv.slice(1);
  const { MNNSession } = require(addonFile);
  const tick = () => new Promise(setImmediate);
  const run = (session, inputs) => new Promise((resolve) => session.Run(inputs, resolve));
  async function round() {
    const session = new MNNSession(model);
    session.GetInputsInfo();
    session.GetOutputsInfo();
    await Promise.all([
      run(session, { x: { data: new Float32Array(3) } }),
      run(session, { missing: { data: new Float32Array(1) } }),
      run(session, { x: { data: new Float32Array(2), shape: [1, 2] } }),
    ]);
    try { session.Run({ x: { data: new Float32Array(3) } }); } catch {}
    try { session.Run({ x: null }, () => {}); } catch {}
    session.Run({ x: { data: new Float32Array(3) } }, () => {});
    const withoutSession = new MNNSession(unsessionable);
    try { withoutSession.GetInputsInfo(); } catch {}
    await run(withoutSession, {});
    new MNNSession(new Uint8Array(16));
  }
  (async () => {
    for (let i = 0; i < 10; i++) await round();
    for (let i = 0; i < 10; i++) { global.gc(); await tick(); }
  })();`;

test('nothing the binding made is lost once its objects are collected', { skip, timeout: 600000 }, () => {
  const unsessionable = writeModelFile({
    inputs: [{ name: 'x', dims: [4] }, { name: 'shape', dims: [2], dtype: 'int32' }],
    ops: [ops.reshape(['x', 'shape'], 'y')],
    outputs: ['y'],
  });
  const result = spawnSync('valgrind', [
    '--leak-check=full', '--show-leak-kinds=definite,indirect', '--num-callers=40',
    process.execPath, '--expose-gc', '-e', script, native.addonFile, writeModelFile(reluDesc()), unsessionable,
  ], { encoding: 'utf8', maxBuffer: 1 << 28 });
  const summary = result.stderr.slice(result.stderr.lastIndexOf('LEAK SUMMARY'));
  assert.match(summary, /definitely lost: 0 bytes/, summary);
  assert.match(summary, /indirectly lost: 0 bytes/, summary);
});
