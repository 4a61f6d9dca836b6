'use strict';
// The addon under measurement, the models it runs and the requests it serves.
const fs = require('node:fs');
const path = require('node:path');
const { nowNs, elapsedUs } = require('./timing');

const repoDir = path.join(__dirname, '..', '..');
const modelsDir = path.join(repoDir, '..', 'shared', 'models');

// MNN_NODE_ADDON names another build of mnn.node to compare; the default is the package.
const addonPath = process.env.MNN_NODE_ADDON
  ? path.resolve(process.env.MNN_NODE_ADDON)
  : path.join(repoDir, 'build', 'Release', 'mnn.node');
const loadAddon = () => require(process.env.MNN_NODE_ADDON ? addonPath : repoDir);

// The real models, each fed its seeded input at the shape given here.
const MODELS = [
  { name: 'mobilenetv2ish', shape: [1, 3, 224, 224], onnx: true },
  { name: 'resnetish', shape: [1, 3, 128, 128], onnx: true },
  { name: 'ch_ppocr_mobile_v2.0_cls_infer', shape: [1, 3, 48, 192], onnx: false },
];

const modelFile = (name, suffix) => path.join(modelsDir, `${name}${suffix}`);

function readFloats(file) {
  const bytes = fs.readFileSync(file);
  return new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
}

// Largest absolute difference, or NaN when the lengths differ.
function maxAbsDiff(actual, reference) {
  if (actual.length !== reference.length) return NaN;
  let worst = 0;
  for (let i = 0; i < reference.length; i++) {
    const diff = Math.abs(actual[i] - reference[i]);
    if (!(diff <= worst)) worst = diff; // keeps NaN
  }
  return worst;
}

// A loaded session with the Run inputs for its model's one input.
// Throws, with the engine's reason where it gave one, when the model does not load.
function openModel(file, data, shape) {
  const { MNNSession } = loadAddon();
  const session = new MNNSession(file);
  const inputNames = Object.keys(session.GetInputsInfo()); // throws "model not loaded"
  if (inputNames.length !== 1) throw new Error(`${path.basename(file)}: expected one input`);
  return { session, inputs: { [inputNames[0]]: { data, shape } } };
}

// One Run; resolves with its outputs, rejects with its error.
function runOnce(session, inputs) {
  return new Promise((resolve, reject) => {
    session.Run(inputs, (error, outputs) => (error ? reject(error) : resolve(outputs)));
  });
}

// One Run timed from the call to the callback's entry; resolves with
// microseconds. `callTimes`, when given, collects how long each Run call
// itself held the JavaScript thread.
function timedRun(session, inputs, callTimes) {
  return new Promise((resolve, reject) => {
    const start = nowNs();
    session.Run(inputs, (error) => {
      const us = elapsedUs(start);
      if (error) reject(error);
      else resolve(us);
    });
    if (callTimes) callTimes.push(elapsedUs(start));
  });
}

// The first output as float32 values.
const firstOutput = (outputs) => new Float32Array(Object.values(outputs)[0].data);

module.exports = {
  repoDir, modelsDir, addonPath, loadAddon, MODELS, modelFile, readFloats, maxAbsDiff,
  openModel, runOnce, timedRun, firstOutput,
};
