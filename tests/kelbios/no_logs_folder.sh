#!/usr/bin/env bash
# Runs the plain C program in a folder without "Logs": the BIOS must load,
# log to standard output, and mirror nothing (each line once).
set -euo pipefail
program="$1"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
# Lines are compared, not line ends (a Windows program ends them with CR LF).
output=$("$program" | tr -d '\r')
expected="PCIEKELCloseHardwareDriver"
if [[ "$output" != "$expected" ]]; then
  echo "expected standard output: '$expected'"
  echo "got: '$output'"
  exit 1
fi
[[ ! -e Logs ]] || { echo "a Logs folder was created"; exit 1; }
echo "1 passed, 0 failed"
