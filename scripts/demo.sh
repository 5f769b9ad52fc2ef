#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job on the simulated card:
# the endpoint emulator presents a real device's configuration space (an Intel
# 82576 NIC from the test data) to a simulated system under test, which
# enumerates it through the card; then the system under test's view is shown.
# Every USB transfer goes into build/demo/demo.pcap, and every exchange into
# build/demo/demo.rec (kel-endpoint --record).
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
rm -f sut-view.txt demo.pcap

QUORUSB_SIM_SUT_REPORT=sut-view.txt QUORUSB_CAPTURE=demo.pcap \
  ../release/bin/kel-endpoint --sim --idle 1000 --record demo.rec --space ../../tests/data/pci-config/02-nic-intel-82576.dump

echo
echo "=== What the system under test found ($(tail -n 1 sut-view.txt)), decoded by lspci -F:"
lspci -F sut-view.txt -vv 2>/dev/null
echo "=== BIOS log (every request and completion, decoded): $run/Logs/kelbios.log"
grep -m 8 -E '^Completion: .*(CfgRead|CfgWrite)' Logs/kelbios.log | sed 's/^Completion: [0-9a-f ]*//'
echo "..."
echo "=== The record of every exchange: $run/demo.rec; replay it with"
echo "    (cd $run && QUORUSB_SIM_SUT=replay:demo.rec ../release/bin/kel-endpoint --sim --idle 1000 --space ../../tests/data/pci-config/02-nic-intel-82576.dump)"
echo "=== The USB capture, decoded by the card's Wireshark dissector:"
echo "    wireshark -X lua_script:build/release/bin/kelcard.lua $run/demo.pcap"
echo "    tshark -r $run/demo.pcap -X lua_script:build/release/bin/kelcard.lua -Y 'kelcard.cfg.type || kelcard.cpl.status'"
