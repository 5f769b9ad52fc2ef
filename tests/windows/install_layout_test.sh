#!/usr/bin/env bash
# The installed tree (scripts/windows.sh installs before the tests run): the
# DLLs and programs in bin/, both kinds of import library in lib/, the
# headers in include/, the driver's INF and its README in driver/, the Wireshark dissector
# in wireshark/plugins/, the API reference in doc/html/, the licence and the
# changelog at the top.
#
#   install_layout_test.sh PREFIX
set -euo pipefail
prefix="$1"
missing=0
for f in bin/QuorUsb.dll bin/KelBios.dll bin/QuorCardSim.dll bin/kel-card.exe bin/kel-endpoint.exe \
         bin/kel-sim-image.exe lib/QuorUsb.dll.a lib/KelBios.dll.a lib/QuorUsb.lib lib/KelBios.lib \
         include/QuorUsb.h include/QuorUsbFlat.h include/KelBios.h include/quorusb/version.h \
         driver/quorusb.inf driver/README.md wireshark/plugins/kelcard.lua doc/html/index.html doc/html/classCQuorUSBDevice.html \
         LICENSE CHANGELOG.md; do
  [[ -f "$prefix/$f" ]] || { echo "not installed: $f"; missing=1; }
done
[[ $missing -eq 0 ]] || exit 1
echo "installed tree complete"
