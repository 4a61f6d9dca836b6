#!/usr/bin/env bash
# The engine and the addon built with AddressSanitizer and UndefinedBehaviorSanitizer,
# then the engine's C++ tests and the addon's test suite run against that build with
# LeakSanitizer on. Clean means every test passes and no sanitizer reports anything
# (a report aborts the process that hit it, which fails its test).
# Needs what .ci/run installs (g++, cmake, ninja, flatbuffers, gtest); installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
out=${MNN_SANITIZE_OUT:-build}  # where the two sanitizer builds go
addon_build=$out/sanitize
engine_build=$out/sanitize-engine

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/.ci/lsan.supp:print_suppressions=0

# The engine's own tests, linked with the sanitizers directly.
cmake -S . -B "$engine_build" -G Ninja -DMNN_ENGINE_TESTS=ON -DMNN_NODE_SANITIZE=ON >/dev/null
cmake --build "$engine_build" -j "$jobs" --target engine_tests
"$engine_build/engine/engine_tests" --gtest_brief=1

# The addon: g++ links the sanitizer runtimes dynamically, and ASan's must be loaded
# before anything else in node, which is not built with it.
npx cmake-js compile --out "$addon_build" --CDMNN_NODE_SANITIZE=ON --parallel "$jobs" >/dev/null
runtimes="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
LD_PRELOAD="$runtimes" MNN_NODE_ADDON="$addon_build/Release/mnn.node" \
  node --expose-gc --test --test-concurrency=4 test/
