#!/usr/bin/env bash
# usage: flat_c_test.sh PROGRAM
# Runs the C program of the flat interface on the simulated card, once in a
# folder whose "Logs/quorusb.log" holds old lines (the library empties it
# when it loads) and once in a folder without "Logs" (the library still
# loads and creates nothing).
set -euo pipefail
program="$1"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
export QUORUSB_BACKEND=sim QUORUSB_CLOCK=virtual
# Lines are compared, not line ends (a Windows program ends them with CR LF).
expected="ErrorCode2String1 start 64 5
ErrorCode2String2 Connection to card is not open/cannot be established 64 5"
passed=0

mkdir -p "$folder/with/Logs" "$folder/without"
echo "an old line" >"$folder/with/Logs/quorusb.log"
output=$(cd "$folder/with" && "$program" | tr -d '\r')
[[ "$output" == "$expected" ]] || { echo "standard output:"; echo "$output"; exit 1; }
[[ -f "$folder/with/Logs/quorusb.log" && ! -s "$folder/with/Logs/quorusb.log" ]] ||
  { echo "Logs/quorusb.log was not emptied at load"; exit 1; }
passed=$((passed + 1))

output=$(cd "$folder/without" && "$program" | tr -d '\r')
[[ "$output" == "$expected" ]] || { echo "standard output:"; echo "$output"; exit 1; }
[[ ! -e "$folder/without/Logs" ]] || { echo "a Logs folder was created"; exit 1; }
passed=$((passed + 1))
echo "$passed passed, 0 failed"
