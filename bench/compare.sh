#!/usr/bin/env bash
# Runs the simulated card's benchmarks (quor_bench, user_program_bench) and
# prints each figure beside its baseline in bench/baseline/ with Google
# Benchmark's own comparison tool, then lists every figure more than 25%
# worse than its baseline. Report only: shared machines are noisy, so a flag
# is something to look at, not a failure; the exit status is 0 unless a
# benchmark could not run.
#   bench/compare.sh [BUILD_DIR]            default build/test (built by scripts/test.sh)
#   bench/compare.sh --record [BUILD_DIR]   write this tree's figures as the new baseline
# A change to a hot path records its table (and, when it means to move the
# figures, a new baseline) in its note.
set -euo pipefail
cd "$(dirname "$0")/.."

record=0
if [[ "${1:-}" == "--record" ]]; then
  record=1
  shift
fi
dir="${1:-build/test}"
baseline=bench/baseline
# Debian's python3 (the tool needs its scipy), whatever python3 comes first on PATH.
python=/usr/bin/python3
compare=/usr/share/benchmark/compare.py
if [[ ! -f "$compare" ]] || ! "$python" -c 'import scipy' 2>/dev/null; then
  echo "bench/compare.sh needs libbenchmark-tools and python3-scipy: scripts/install-deps.sh --tests installs them." >&2
  exit 2
fi

out="$dir/bench"
mkdir -p "$out"
status=0
for program in quor_bench user_program_bench; do
  binary="$dir/bin/$program"
  if [[ ! -x "$binary" ]]; then
    echo "$binary is missing: build the benchmarks first (scripts/test.sh)." >&2
    exit 2
  fi
  # The programs' own chatter (the BIOS's lines) goes to the log, not the table.
  "$binary" --benchmark_out="$out/$program.json" --benchmark_out_format=json >"$out/$program.log" 2>&1 || {
    echo "$program failed; its output: $out/$program.log" >&2
    exit 1
  }
  if [[ $record -eq 1 ]]; then
    cp "$out/$program.json" "$baseline/$program.json"
    echo "recorded $baseline/$program.json"
    continue
  fi
  if [[ ! -f "$baseline/$program.json" ]]; then
    echo "no baseline for $program: bench/compare.sh --record writes one" >&2
    status=1
    continue
  fi
  echo "== $program: baseline ($baseline/$program.json) against this tree"
  "$python" "$compare" --no-color --no-utest -d "$out/$program.compare.json" \
    benchmarks "$baseline/$program.json" "$out/$program.json" | sed '/^Comparing/d'
  "$python" - "$out/$program.compare.json" <<'PY'
import json, sys
worse = []
for entry in json.load(open(sys.argv[1])):
    for m in entry.get("measurements", []):
        for key, what in (("time", "wall time"), ("cpu", "CPU time")):
            if m.get(key, 0) > 0.25:
                worse.append("  %s: %s %+.0f%%" % (entry["name"], what, 100 * m[key]))
print("more than 25% worse than the baseline:" if worse else "nothing more than 25% worse than the baseline")
print("\n".join(worse))
PY
done
exit $status
