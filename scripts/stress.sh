#!/usr/bin/env bash
# Runs the timing-sensitive tests (CTest label `timing`) many times over
# while busy loops load every core, so that a race shows here before CI
# meets it by chance. Each run is the test's own CTest command line (under
# umockdev, with the sanitizer's runtime where the build has one).
#   scripts/stress.sh [RUNS]                  normal build (build/test), 200 runs each
#   QUORUSB_SANITIZE=address,undefined scripts/stress.sh   the sanitizer build (build/sanitize)
#   STRESS_FILTER='*HeldReply*'               only these tests of each program (gtest filter)
#   STRESS_TESTS='queued_register_test'       only these CTest tests (regex; default: label timing)
#   STRESS_LOAD=N                             busy loops beside the tests (default: one per core)
# Prints the failures of each test program; exits 1 if any run failed.
# The build must exist: run scripts/test.sh (with the same QUORUSB_SANITIZE) first.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-200}"
if [[ -n "${QUORUSB_SANITIZE:-}" ]]; then dir=build/sanitize; else dir=build/test; fi
if [[ ! -f "$dir/CTestTestfile.cmake" ]]; then
  echo "No build in $dir: run scripts/test.sh first (with the same QUORUSB_SANITIZE)." >&2
  exit 2
fi
cmake --build "$dir" -j"$(nproc)" >/dev/null

select=(-L timing)
[[ -n "${STRESS_TESTS:-}" ]] && select=(-R "${STRESS_TESTS}")
mapfile -t tests < <(ctest --test-dir "$dir" -N "${select[@]}" | sed -n 's/^ *Test *#[0-9]*: //p')
if [[ ${#tests[@]} -eq 0 ]]; then
  echo "No tests selected in $dir." >&2
  exit 2
fi
[[ -n "${STRESS_FILTER:-}" ]] && export GTEST_FILTER="$STRESS_FILTER"
[[ "${QUORUSB_SANITIZE:-}" == *address* ]] && export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"

load="${STRESS_LOAD:-$(nproc)}"
loaders=()
stop_load() { for p in "${loaders[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for ((i = 0; i < load; i++)); do
  (while :; do :; done) &
  loaders+=($!)
done

logs="$dir/stress"
mkdir -p "$logs"
failed=0
for t in "${tests[@]}"; do
  fails=0
  start=$SECONDS
  for ((r = 1; r <= runs; r++)); do
    if ! ctest --test-dir "$dir" -R "^${t}\$" --output-on-failure >"$logs/$t.last" 2>&1; then
      fails=$((fails + 1))
      cp "$logs/$t.last" "$logs/$t.failure-$r"
    fi
  done
  echo "$t: $runs runs, $fails failed ($((SECONDS - start)) s, $load busy loops${GTEST_FILTER:+, filter $GTEST_FILTER})"
  if [[ $fails -gt 0 ]]; then
    echo "  output of the failed runs: $logs/$t.failure-*"
    failed=1
  fi
done
exit "$failed"
