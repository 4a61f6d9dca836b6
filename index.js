'use strict';
// The native addon, exported as it is: { MNNSession, __release__ }.
module.exports = require('./build/Release/mnn.node');
