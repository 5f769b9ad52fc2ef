#!/usr/bin/env bash
# A setting the library cannot use gets one line on standard error naming the
# variable and what it accepts, once per process, and the library goes on as
# documented.
#   settings_warning.sh PROBE CARD_LIBRARY
set -euo pipefail
probe=$(realpath "$1")
library=$(realpath "$2")
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
unset QUORUSB_BACKEND QUORUSB_USB_IDS QUORUSB_CAPTURE
export QUORUSB_CLOCK=virtual

failed=0
check() {  # check NAME EXPECTED_STDOUT STDERR_PATTERN -- env assignments / command
  local name="$1" want_out="$2" want_err="$3"
  shift 3
  local out err
  out=$(env "$@" 2>"$folder/err") || { echo "FAILED $name: exit status $?"; failed=$((failed + 1)); return; }
  err=$(cat "$folder/err")
  local lines
  lines=$(grep -c . "$folder/err" || true)
  if [[ "$want_err" == "" ]]; then
    [[ -z "$err" ]] || { echo "FAILED $name: unexpected standard error: $err"; failed=$((failed + 1)); }
  elif [[ "$lines" != 1 || "$err" != $want_err ]]; then
    echo "FAILED $name: standard error: '$err' (wanted one line like '$want_err')"
    failed=$((failed + 1))
  fi
  if [[ "$out" != "$want_out" ]]; then
    echo "FAILED $name: standard output: '$out' (wanted '$want_out')"
    failed=$((failed + 1))
  fi
}

sim_opened=$'cards=1 opened=1\ncards=1 opened=1'

check "well-formed settings" "$sim_opened" "" \
  QUORUSB_BACKEND=sim QUORUSB_USB_IDS=9a925d64-5475-4d52-b09e-e4519e65dc66=1209:0001, "$probe"
check "unknown backend" "$(env QUORUSB_BACKEND=libusb "$probe" 2>/dev/null)" \
  "QuorUsb: QUORUSB_BACKEND=Sim is not known; it accepts 'libusb' *'sim'*Using libusb." \
  QUORUSB_BACKEND=Sim "$probe"
# The USB IDs matter to the libusb backend (real cards; none here).
check "malformed USB IDs" "$(env QUORUSB_BACKEND=libusb "$probe" 2>/dev/null)" \
  "QuorUsb: QUORUSB_USB_IDS: '9a925d64-5475-4d52-b09e-e4519e65dc66=12090001' is not understood*GUID=VVVV:PPPP*" \
  "QUORUSB_USB_IDS=ae18aa60-7f6a-11d4-97dd-00010229b959=1209:0002,9a925d64-5475-4d52-b09e-e4519e65dc66=12090001" "$probe"
check "capture file that cannot be written" "$sim_opened" \
  "QuorUsb: QUORUSB_CAPTURE=$folder/no/such/folder/usb.pcap: the file cannot be written (No such file or directory)*" \
  QUORUSB_BACKEND=sim QUORUSB_CAPTURE="$folder/no/such/folder/usb.pcap" "$probe"

# The card library alone, without the simulated card's library beside it.
mkdir -p alone/bin alone/lib
cp "$probe" alone/bin/
cp "$library" alone/lib/
soname=$(basename "$(readlink -f "$library")")
for link in libQuorUsb.so.1 libQuorUsb.so; do ln -sf "$soname" "alone/lib/$link"; done
check "simulated card's library missing" $'cards=0 opened=0\ncards=0 opened=0' \
  "QuorUsb: QUORUSB_BACKEND=sim: the simulated card's library libQuorCardSim.so cannot be loaded (*)*No card will be found." \
  QUORUSB_BACKEND=sim LD_LIBRARY_PATH= "$folder/alone/bin/$(basename "$probe")"

[[ $failed -eq 0 ]] || exit 1
echo "settings warnings: passed"
