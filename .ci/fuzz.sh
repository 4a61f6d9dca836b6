#!/usr/bin/env bash
# Builds the engine's libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a minute, both at once, on a seed corpus the model writer produces.
# Fails on any crash, sanitizer report, leak, timeout or out-of-memory; the input that
# caused it is kept under $out/artifacts (replay: MNN_FUZZ_TRACE=1 <target> <file>).
# Needs clang and libFuzzer's runtime (Debian: clang, libclang-rt-dev) besides what
# .ci/run installs; installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
out=${MNN_FUZZ_OUT:-build/fuzz}
seconds=${MNN_FUZZ_SECONDS:-60}
seed=${MNN_FUZZ_SEED:-1}  # fixed, so that a failure here reproduces with the same command
targets=(load_fuzzer param_fuzzer)

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMNN_ENGINE_FUZZ=ON >/dev/null
cmake --build "$out" -j "$jobs" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node engine/fuzz/seeds.js "$work/seeds"
mkdir -p "$out/artifacts"

# A model may declare tensors of any size; allocations past 1 GiB fail (as a machine
# without the memory would fail them) instead of counting as the fuzzer's out-of-memory.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/corpus-$target"
  "$out/engine/fuzz/$target" -seed="$seed" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" \
    "$work/corpus-$target" "$work/seeds" >"$work/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$target: $(grep -m1 'stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') runs, no failure"
  else
    status=1
    echo "$target FAILED; the report:"
    # The engine prints a line for every model it refuses; show the fuzzer's own report.
    sed -n '/ERROR: \|runtime error: \|==ERROR\|SUMMARY:/,$p' "$work/$target.log" | head -80
  fi
done
exit $status
