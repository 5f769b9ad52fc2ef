#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
#   scripts/test.sh                          normal build (build/test), then the Debian
#                                            package (build/package) installed, tried, removed
#   QUORUSB_SANITIZE=address,undefined scripts/test.sh   sanitizer build (build/sanitize)
#   QUORUSB_SANITIZE=thread scripts/test.sh  ThreadSanitizer build (build/tsan), only the
#                                            tests labelled `threads`
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tests

sanitize="${QUORUSB_SANITIZE:-}"
only=()
if [[ "$sanitize" == thread ]]; then
  dir=build/tsan
  type=Debug
  only=(-L threads)
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
elif [[ -n "$sanitize" ]]; then
  dir=build/sanitize
  type=Debug
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
else
  dir=build/test
  type=RelWithDebInfo
fi

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DQUORUSB_SANITIZE="$sanitize" \
  -DQUORUSB_BUILD_BENCHMARKS="$([[ -n "$sanitize" ]] && echo OFF || echo ON)" >/dev/null
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "${only[@]}"

# The Debian package, built from a release build, installed on this machine,
# tried and removed again (root only, normal run only).
if [[ -z "$sanitize" && $(id -u) -eq 0 ]]; then
  deb=$(scripts/package.sh | tail -n 1)
  tests/package/package_test.sh "$deb" .
elif [[ -z "$sanitize" ]]; then
  echo "The Debian package test is skipped: installing a package needs root."
fi
