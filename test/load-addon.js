'use strict';
// The addon under test: the package itself, or the mnn.node that MNN_NODE_ADDON
// names, so that one suite can check several builds.
const path = require('node:path');

module.exports = require(process.env.MNN_NODE_ADDON ? path.resolve(process.env.MNN_NODE_ADDON) : '..');
