#!/usr/bin/env bash
# The Windows package (the zip scripts/windows.sh makes before the tests run)
# holds the driver's INF at driver/quorusb.inf, and the INF in it binds the
# card's USB IDs to WinUSB with the card's GUIDs (driver_inf_test, run on the
# copy taken out of the zip).
#
#   driver_package_test.sh ZIP DRIVER_INF_TEST
set -euo pipefail
zip="$1"
checker="$2"
[[ -f "$zip" ]] || { echo "no package $zip (scripts/windows.sh makes it)"; exit 1; }
entry=$(unzip -Z1 "$zip" | grep -E '^[^/]+/driver/quorusb\.inf$' || true)
if [[ -z "$entry" ]]; then
  echo "$zip holds no driver/quorusb.inf; it holds:"
  unzip -Z1 "$zip"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -p "$zip" "$entry" >"$work/quorusb.inf"
QUORUSB_DRIVER_INF="$work/quorusb.inf" "$checker"
