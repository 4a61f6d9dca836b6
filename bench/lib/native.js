'use strict';
// The C++ bench program (bench/engine_bench.cpp): built with CMake against the
// embedded engine and, when MNN_ROOT names an installation, against real MNN;
// run as a child process whose "@bench <json>" lines are its results.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { repoDir } = require('./addon');

// MNN_NODE_BENCH_BUILD moves the build trees (default: build/ in the package).
const buildRoot = () => path.resolve(process.env.MNN_NODE_BENCH_BUILD || path.join(repoDir, 'build'));

function realMnnRoot() {
  const root = process.env.MNN_ROOT;
  if (!root) return null;
  const usable = fs.existsSync(path.join(root, 'include', 'MNN', 'Interpreter.hpp')) &&
                 fs.existsSync(path.join(root, 'lib', 'libMNN.so'));
  return usable ? path.resolve(root) : null;
}

// The builds to compare: { key, label, dir, mnnRoot }.
function cppBuilds() {
  const builds = [{ key: 'engine', label: 'embedded engine', dir: path.join(buildRoot(), 'bench-engine'), mnnRoot: null }];
  const mnnRoot = realMnnRoot();
  if (mnnRoot) builds.push({ key: 'mnn', label: `MNN at ${mnnRoot}`, dir: path.join(buildRoot(), 'bench-mnn'), mnnRoot });
  return builds;
}

// The top-level CMakeLists reads MNN_ROOT from the environment too, so each
// build sees exactly its own (a re-configure during a build included).
function buildEnv(build) {
  const env = { ...process.env };
  delete env.MNN_ROOT;
  if (build.mnnRoot) env.MNN_ROOT = build.mnnRoot;
  return env;
}

// The compiler's first errors, or the end of the log when it names none.
function buildErrors(log, count = 4) {
  const lines = log.trim().split('\n');
  const errors = lines.filter((line) => /\berror\b/i.test(line) && !/^ninja: build stopped/.test(line));
  return (errors.length ? errors.slice(0, count) : lines.slice(-count)).join('\n');
}

function hasNinja() {
  return spawnSync('ninja', ['--version']).status === 0;
}

// Configures the tree once and brings engine_bench up to date; returns
// { exe } or { error }.
function ensureBuilt(build, log) {
  const env = buildEnv(build);
  const run = (args) => spawnSync('cmake', args, { cwd: repoDir, env, encoding: 'utf8' });
  if (!fs.existsSync(path.join(build.dir, 'CMakeCache.txt'))) {
    log(`configuring ${build.dir}`);
    const args = ['-S', repoDir, '-B', build.dir, '-DMNN_NODE_BENCH=ON', '-DCMAKE_BUILD_TYPE=Release'];
    if (hasNinja()) args.push('-G', 'Ninja');
    if (build.mnnRoot) args.push(`-DMNN_ROOT=${build.mnnRoot}`);
    const configured = run(args);
    if (configured.status !== 0) return { error: `cmake configure failed:\n${buildErrors(configured.stdout + configured.stderr)}` };
  }
  const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL || String(Math.min(6, os.availableParallelism()));
  log(`building engine_bench in ${build.dir}`);
  const built = run(['--build', build.dir, '--target', 'engine_bench', '-j', jobs]);
  if (built.status !== 0) return { error: `build failed:\n${buildErrors(built.stdout + built.stderr)}` };
  return { exe: path.join(build.dir, 'bench', 'engine_bench') };
}

// Lines "@bench <json>" of a child's output, parsed.
function benchLines(stdout) {
  return stdout.split('\n').filter((line) => line.startsWith('@bench ')).map((line) => JSON.parse(line.slice(7)));
}

// The last line a child printed that was not a result: usually the engine's reason for a failure.
function lastRemark(result) {
  const lines = `${result.stdout || ''}\n${result.stderr || ''}`.split('\n')
    .filter((line) => line.trim() && !line.startsWith('@bench '));
  return lines.length ? lines[lines.length - 1].trim() : '';
}

// Describes a child that ended without a result line.
function childFailure(result) {
  if (result.error) return result.error.message;
  const how = result.signal ? `killed by ${result.signal}` : `exit status ${result.status}`;
  const remark = lastRemark(result);
  return remark ? `${how}: ${remark}` : how;
}

// Runs engine_bench with `options` ({ model, input, ref, shape, modes, seconds, ... });
// returns { [mode]: result } or { error }.
function runEngineBench(exe, options, timeoutMs) {
  const args = [];
  for (const [key, value] of Object.entries(options)) {
    if (value === undefined || value === null) continue;
    const flag = `--${key.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`;
    args.push(flag, Array.isArray(value) ? value.join(',') : String(value));
  }
  const result = spawnSync(exe, args, { encoding: 'utf8', timeout: timeoutMs });
  const lines = benchLines(result.stdout || '');
  const failed = lines.find((line) => line.error);
  if (failed) return { error: withRemark(failed.error, result) };
  if (!lines.length) return { error: childFailure(result) };
  return Object.fromEntries(lines.map((line) => [line.mode, line]));
}

function withRemark(message, result) {
  const remark = lastRemark(result);
  return remark && remark !== message ? `${message} (${remark})` : message;
}

// Which engine an addon build links: real MNN's shared library, or the embedded one.
function addonEngine(addonFile) {
  const readelf = spawnSync('readelf', ['-d', addonFile], { encoding: 'utf8' });
  if (readelf.status === 0) return /\[libMNN\.so\]/.test(readelf.stdout) ? 'mnn' : 'engine';
  try {
    return fs.readFileSync(addonFile).includes('libMNN.so\0') ? 'mnn' : 'engine';
  } catch {
    return 'engine';
  }
}

module.exports = { cppBuilds, ensureBuilt, runEngineBench, benchLines, childFailure, withRemark, addonEngine };
