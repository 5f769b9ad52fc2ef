#!/usr/bin/env bash
# Runs the program built with Microsoft's toolchain on the simulated card, in
# a folder with the FPGA image and no Logs folder.
#
#   msvc_abi_test.sh PROGRAM KEL_SIM_IMAGE
set -euo pipefail
program="$1" image_tool="$2"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
"$image_tool" >/dev/null
export QUORUSB_BACKEND=sim QUORUSB_CLOCK=virtual
rc=0
output=$("$program" | tr -d '\r') || rc=$?
if [[ $rc -ne 0 ]]; then
  echo "the program stopped at step $rc; its output:"
  echo "$output"
  exit 1
fi
for line in "msvc-abi: BIOS bring-up through KelBios.dll" "msvc-abi: serial KELSIM0000000001" \
            "msvc-abi: flat interface through QuorUsb.dll"; do
  grep -qxF "$line" <<<"$output" || { echo "missing line: $line"; echo "$output"; exit 1; }
done
echo "3 passed, 0 failed"
