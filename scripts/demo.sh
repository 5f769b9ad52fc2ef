#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job on the simulated card:
# the endpoint emulator presents a real device's configuration space (an Intel
# 82576 NIC from the test data) to a simulated system under test, which
# enumerates it through the card; then the system under test's view is shown.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUORUSB_BUILD_TESTS=OFF -DQUORUSB_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"

run=build/demo
mkdir -p "$run/Logs"
cd "$run"
# A configuration stream the simulated FPGA accepts.
../release/bin/kel-sim-image gen3_ex_kel.rbf >/dev/null
rm -f sut-view.txt

QUORUSB_SIM_SUT_REPORT=sut-view.txt \
  ../release/bin/kel-endpoint --sim --idle 1000 --space ../../tests/data/pci-config/02-nic-intel-82576.dump

echo
echo "=== What the system under test found ($(tail -n 1 sut-view.txt)), decoded by lspci -F:"
lspci -F sut-view.txt -vv 2>/dev/null
echo "=== BIOS log (every request and completion, decoded): $run/Logs/kelbios.log"
grep -m 8 -E '^Completion: .*(CfgRead|CfgWrite)' Logs/kelbios.log | sed 's/^Completion: [0-9a-f ]*//'
echo "..."
