#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# in build/fuzz and runs one of them, or each in turn, for SECONDS seconds.
#   scripts/fuzz.sh TARGET SECONDS     e.g. scripts/fuzz.sh ini 60
#   scripts/fuzz.sh all SECONDS
# Targets are fuzz/<name>_fuzz.cpp; each starts from the seeds in
# fuzz/corpus/<name>/ (kept as they are: new finds go to build/fuzz/corpus/<name>/).
# A crash leaves its input in build/fuzz/artifacts/ and fails the run: make it a
# regression test, then add it to the target's seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -ne 2 || ! "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS" >&2
  exit 2
fi
target="$1"
seconds="$2"

scripts/install-deps.sh --tests

dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQUORUSB_SANITIZE=address,undefined \
  -DQUORUSB_FUZZ=ON -DQUORUSB_BUILD_TESTS=OFF -DQUORUSB_BUILD_BENCHMARKS=OFF >/dev/null
mapfile -t known < "$dir/fuzzers.txt"
if [[ "$target" == all ]]; then
  targets=("${known[@]}")
else
  [[ " ${known[*]} " == *" $target "* ]] || { echo "unknown fuzz target '$target' (known: ${known[*]})" >&2; exit 2; }
  targets=("$target")
fi
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$dir/artifacts"
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  echo "== fuzzing $t for ${seconds}s"
  rc=0
  "$dir/bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/${t}-" "$dir/corpus/$t" "fuzz/corpus/$t" >"$dir/$t.log" 2>&1 || rc=$?
  grep -E "^(INFO: seed corpus|#[0-9]+ *DONE|stat::number_of_executed_units|SUMMARY|==[0-9]+==ERROR)" "$dir/$t.log" || true
  if [[ $rc -ne 0 ]]; then
    tail -n 40 "$dir/$t.log" >&2
    echo "fuzz target $t failed (exit $rc): input in $dir/artifacts/, log in $dir/$t.log" >&2
    exit 1
  fi
done
