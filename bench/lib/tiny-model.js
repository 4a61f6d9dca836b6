'use strict';
// The tiny model for binding overhead: y = relu(x) over 16 floats, written by
// the project's model writer, with its input and reference output.
const fs = require('node:fs');
const path = require('node:path');
const { writeModelFile, ops } = require('../../test/model-writer');

const LENGTH = 16;

function writeTinyModel(dir) {
  const model = writeModelFile(
    { inputs: [{ name: 'x', dims: [LENGTH] }], ops: [ops.relu('x', 'y')], outputs: ['y'] }, dir, 'tiny.mnn');
  const x = Float32Array.from({ length: LENGTH }, (_, i) => i - LENGTH / 2);
  const y = x.map((v) => Math.max(v, 0));
  const input = path.join(dir, 'tiny.in.bin');
  const ref = path.join(dir, 'tiny.ref.bin');
  fs.writeFileSync(input, Buffer.from(x.buffer));
  fs.writeFileSync(ref, Buffer.from(y.buffer));
  return { name: `tiny (ReLU over ${LENGTH} floats)`, model, input, ref, shape: [LENGTH] };
}

module.exports = { writeTinyModel };
