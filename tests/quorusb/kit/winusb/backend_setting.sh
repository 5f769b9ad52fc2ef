#!/usr/bin/env bash
# QUORUSB_BACKEND on Windows: WinUSB by default and by name, the simulated
# card by "sim", and any other name one line on standard error saying what
# this system accepts (then WinUSB). Under wine no card is bound to WinUSB,
# so WinUSB finds none.
#   backend_setting.sh PROBE
set -euo pipefail
probe="$1"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
unset QUORUSB_BACKEND QUORUSB_USB_IDS QUORUSB_CAPTURE
export QUORUSB_CLOCK=virtual

failed=0
check() {  # check NAME EXPECTED_STDOUT EXPECTED_STDERR -- env assignments
  local name="$1" want_out="$2" want_err="$3"
  shift 3
  local out err
  out=$(env "$@" "$probe" 2>"$folder/err" | tr -d '\r') || { echo "FAILED $name: exit status"; failed=1; return; }
  err=$(tr -d '\r' <"$folder/err")
  [[ "$out" == "$want_out" ]] || { echo "FAILED $name: standard output '$out' (wanted '$want_out')"; failed=1; }
  [[ "$err" == "$want_err" ]] || { echo "FAILED $name: standard error '$err' (wanted '$want_err')"; failed=1; }
}

none=$'cards=0 opened=0\ncards=0 opened=0'
check "default" "$none" "" QUORUSB_CLOCK=virtual
check "winusb" "$none" "" QUORUSB_BACKEND=winusb
check "sim" $'cards=1 opened=1\ncards=1 opened=1' "" QUORUSB_BACKEND=sim
check "unknown" "$none" \
  "QuorUsb: QUORUSB_BACKEND=libusb is not known; it accepts 'winusb' (real cards, the default) or 'sim' (the simulated card), in lower case. Using winusb." \
  QUORUSB_BACKEND=libusb
[[ $failed -eq 0 ]] || exit 1
echo "QUORUSB_BACKEND: default, winusb, sim and an unknown name as documented"
