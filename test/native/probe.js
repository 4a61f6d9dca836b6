'use strict';
// Native facts about the loaded addon, read by the probe module built beside
// it. Without the probe every fact is null, and tests that need one skip.
const path = require('node:path');
const addon = require('../load-addon');

const addonFile = Object.keys(require.cache).find(
  (file) => file.endsWith('.node') && require.cache[file].exports === addon,
);

function loadProbe() {
  try {
    return require(path.join(path.dirname(addonFile), 'mnn_probe.node'));
  } catch {
    return null;
  }
}
const probe = loadProbe();

module.exports = {
  addonFile,
  available: probe !== null,
  hasSymbol: (name) => (probe ? probe.hasSymbol(addonFile, name) : null),
  callInt: (name) => (probe ? probe.callInt(addonFile, name) : null),
  // Sessions the embedded engine holds now; null for an engine that keeps no count.
  liveSessions: () => (probe ? probe.callInt(addonFile, 'mnn_engine_live_sessions') : null),
};
