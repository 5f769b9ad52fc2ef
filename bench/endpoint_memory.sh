#!/usr/bin/env bash
# Resident memory of kel-endpoint on the simulated card with a scripted system
# under test, for a short and a long script: a card that reads its script as
# it plays it and writes its report as it goes costs the same memory for
# both. Prints one line per run (requests, peak resident KiB, exit status,
# requests answered) and the difference; exits 1 when the two peaks are more than
# 2 MiB apart, or a run did not end with 0 or lost a request.
#
#   bench/endpoint_memory.sh BUILD_DIR [SHORT [LONG]]
#     BUILD_DIR  a build folder with bin/kel-endpoint and bin/kel-sim-image
#     SHORT      requests of the short run (default 10000)
#     LONG       requests of the long run (default 1000000)
#
# Real clock instead of the virtual one: QUORUSB_CLOCK=real bench/endpoint_memory.sh ...
set -euo pipefail
build=$(realpath "$1")
short=${2:-10000}
long=${3:-1000000}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
dump="$source_dir/tests/data/pci-config/02-nic-intel-82576.dump"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bin/kel-sim-image" >/dev/null

# CfgRd0 of the function's dwords in turn, tags counting modulo 256.
make_script() {
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; ++i)
    printf "04000001 0000%02x0f 0100%04x\n", i % 256, (i % 64) * 4 }' >"$2"
}

clock=${QUORUSB_CLOCK:-virtual}
[[ "$clock" == real ]] && clock=
peak_of() {  # peak_of REQUESTS: runs kel-endpoint, prints "KiB STATUS REPORT_LINES"
  make_script "$1" script.txt
  local status=0
  QUORUSB_BACKEND=sim QUORUSB_CLOCK=$clock QUORUSB_SIM_SUT="script:$work/script.txt" \
    QUORUSB_SIM_SUT_REPORT="$work/report.txt" \
    /usr/bin/time -f %M -o peak.txt "$build/bin/kel-endpoint" --space "$dump" --idle 1000 \
    >/dev/null 2>endpoint.err || status=$?
  # whole lines answered by the host: neither a time-out nor a note
  echo "$(cat peak.txt) $status $(grep -c -- '-> 4a000001' report.txt)"
}

read -r short_kib short_status short_lines < <(peak_of "$short")
echo "requests $short: peak resident ${short_kib} KiB, exit $short_status, answered $short_lines"
read -r long_kib long_status long_lines < <(peak_of "$long")
echo "requests $long: peak resident ${long_kib} KiB, exit $long_status, answered $long_lines"
diff_kib=$((long_kib - short_kib))
echo "difference: ${diff_kib} KiB"

ok=1
[[ $short_status == 0 && $long_status == 0 ]] || { echo "a run did not end with 0"; ok=0; }
[[ $short_lines == "$short" && $long_lines == "$long" ]] || { echo "a run lost requests (its report lacks answers)"; ok=0; }
((${diff_kib#-} <= 2048)) || { echo "the peaks are more than 2 MiB apart"; ok=0; }
((ok)) || exit 1
