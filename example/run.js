'use strict';
// Describes a model, runs it once and prints what comes out.
//
//   npm run example                       the shared MobileNetV2-style model
//   node example/run.js model.mnn [in]    any model; `in` holds the raw bytes of its
//                                         first input (zeros when absent)
//
// Without an argument and without the shared models, it builds a tiny model.
const fs = require('node:fs');
const path = require('node:path');
const { MNNSession, __release__ } = require('..');

const sharedModel = path.join(__dirname, '..', '..', 'shared', 'models', 'mobilenetv2ish.mnn');

// Typed-array kinds by element-type code, for reading inputs and outputs.
const ARRAY_OF_CODE = {
  1: Float32Array, 2: Float64Array, 3: Int32Array, 4: Uint32Array, 5: Int16Array,
  6: Uint16Array, 7: Int8Array, 8: Uint8Array, 9: BigInt64Array, 10: BigUint64Array,
};

// The model (a path or bytes) and the bytes of its first input, if any.
function chooseModel([modelArg, inputArg]) {
  if (modelArg) return { model: modelArg, firstInput: inputArg && fs.readFileSync(inputArg) };
  if (fs.existsSync(sharedModel)) {
    return { model: sharedModel, firstInput: fs.readFileSync(sharedModel.replace(/\.mnn$/, '.in.bin')) };
  }
  return buildTinyModel();
}

// y = relu(x) over a 1x4 input, written with the tests' model writer.
function buildTinyModel() {
  const { writeModel, ops } = require('../test/model-writer');
  const model = writeModel({ inputs: [{ name: 'x', dims: [1, 4] }], ops: [ops.relu('x', 'y')], outputs: ['y'] });
  return { model, firstInput: Buffer.from(new Float32Array([-2, -0.5, 0.5, 2]).buffer) };
}

// The first input gets the given bytes (or zeros); any others get zeros.
function makeInputs(inputsInfo, firstInput) {
  const inputs = {};
  Object.values(inputsInfo).forEach((info, index) => {
    const Kind = ARRAY_OF_CODE[info.type] || Uint8Array;
    const count = info.shape.reduce((product, extent) => product * Math.max(extent, 1), 1);
    const bytes = index === 0 && firstInput ? firstInput : Buffer.alloc(count * Kind.BYTES_PER_ELEMENT);
    inputs[info.name] = { data: new Kind(bytes.buffer, bytes.byteOffset, bytes.byteLength / Kind.BYTES_PER_ELEMENT) };
  });
  return inputs;
}

function describe(title, infos) {
  console.log(`${title}:`);
  for (const { name, shape, type } of Object.values(infos)) console.log(`  ${name}  shape [${shape}]  type ${type}`);
}

function printOutput(name, { data, shape }, type) {
  const Kind = ARRAY_OF_CODE[type] || Uint8Array;
  const values = new Kind(data, 0, Math.floor(data.byteLength / Kind.BYTES_PER_ELEMENT));
  console.log(`  ${name}  shape [${shape}]  ${data.byteLength} bytes`);
  console.log(`    first values: ${Array.from(values.subarray(0, 8)).join(', ')}`);
  if (values.length > 1 && typeof values[0] === 'number') {
    let best = 0;
    for (let i = 1; i < values.length; i++) if (values[i] > values[best]) best = i;
    console.log(`    largest: ${values[best]} at index ${best}`);
  }
}

function main() {
  const { model, firstInput } = chooseModel(process.argv.slice(2));
  console.log(`mnn-node ${__release__}; model: ${typeof model === 'string' ? model : 'built in memory'}`);
  const session = new MNNSession(model);
  const inputsInfo = session.GetInputsInfo();
  const outputsInfo = session.GetOutputsInfo();
  describe('inputs', inputsInfo);
  describe('outputs', outputsInfo);
  session.Run(makeInputs(inputsInfo, firstInput), (error, outputs) => {
    if (error) {
      console.error(`run failed: ${error.message}`);
      process.exitCode = 1;
      return;
    }
    console.log('results:');
    for (const [name, output] of Object.entries(outputs)) printOutput(name, output, outputsInfo[name]?.type);
  });
}

main();
