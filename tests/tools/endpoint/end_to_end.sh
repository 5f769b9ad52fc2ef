#!/usr/bin/env bash
# kel-endpoint on the simulated card, with the simulated system under test
# enumerating the function, once for every dump: the space the system under
# test reads back must equal the dump byte for byte, decode the same with
# `lspci -F`, and come with no wrong completion.
#
#   end_to_end.sh KEL_ENDPOINT KEL_SIM_IMAGE DUMP_FOLDER
set -euo pipefail
tool=$(realpath "$1")
image_tool=$(realpath "$2")
dumps=$(realpath "$3")

if ! command -v lspci >/dev/null; then
  echo "lspci (Debian package pciutils) is missing: skipped"
  exit 77
fi

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
mkdir Logs
"$image_tool" >/dev/null

export QUORUSB_BACKEND=sim QUORUSB_CLOCK=virtual QUORUSB_SIM_SUT=enumerate
# Under wine, a run has now and then ended with status 1 and no output at all,
# never reproduced by hand: wine's process and loader trace goes into each
# run's output, so that a failure shows whether the program ever started.
if grep -q 'exec wine' "$tool" 2>/dev/null; then
  export WINEDEBUG=+process,+loaddll
fi
unset QUORUSB_CAPTURE

rows() { grep -E '^[0-9a-f]{2,3}: ' "$1" || true; }
# The device part of a report or dump: up to its first empty line.
device() { sed '/^$/q' "$1" | sed '/^$/d'; }
# lspci's decoding, with the slot replaced: the dump keeps the slot of the
# machine it came from, the system under test sees the card at 01:00.0.
decode() {
  lspci -F "$1" -vvv 2>/dev/null | sed -E 's/^([0-9a-f]{4,}:)?[0-9a-f]{2}:[0-9a-f]{2}\.[0-7] /SLOT /'
}

passed=0
failed=0
fail() {
  echo "FAILED $1: $2"
  failed=$((failed + 1))
}

for dump in "$dumps"/*.dump; do
  name=$(basename "$dump" .dump)
  report="$folder/$name.report"
  status=0
  QUORUSB_SIM_SUT_REPORT="$report" "$tool" --space "$dump" --idle 1000 >"$name.out" 2>&1 || status=$?
  if [[ $status -ne 0 ]]; then
    # Its output first (empty when it never got as far as describing the
    # dump), then the BIOS log's end (the log of an earlier dump when this
    # run never loaded the BIOS).
    fail "$name" "kel-endpoint exited with status $status; its output ($(wc -c <"$name.out") bytes):"
    cat "$name.out"
    echo "--- the end of Logs/kelbios.log:"
    tail -n 20 Logs/kelbios.log || true
    continue
  fi
  # What the system under test must read: the dump, with the Link Status of
  # the link that really trained (kel-endpoint says where and what).
  expected="$name.expected"
  if read -r at value < <(sed -n 's/^Link Status at 0x\([0-9a-f]*\) presents the trained link: \([0-9a-f]*\) .*/\1 \2/p' "$name.out"); then
    awk -v at=$((16#$at)) -v value=$((16#$value)) '
      BEGIN { row = at - at % 16; col = at % 16
              label = sprintf(row < 256 ? "%02x:" : "%03x:", row)
              lo = sprintf("%02x", value % 256); hi = sprintf("%02x", int(value / 256)) }
      $1 == label { $(col + 2) = lo; $(col + 3) = hi }
      { print }' "$dump" >"$expected"
  else
    cp "$dump" "$expected"
  fi
  if [[ ! -s "$report" ]]; then
    fail "$name" "the system under test wrote no report (is QUORUSB_SIM_SUT=enumerate known to the simulated card?)"
    continue
  fi
  if ! diff <(rows "$expected") <(rows "$report") >"$name.diff"; then
    fail "$name" "the space read back differs from the dump (< dump, > read back):"
    head -n 20 "$name.diff"
    continue
  fi
  wrong=$(sed -n 's/^wrong completions: //p' "$report")
  if [[ "$wrong" != "0" ]]; then
    fail "$name" "the system under test counted ${wrong:-no line of} wrong completions"
    continue
  fi
  device "$expected" >"$name.dump.device"
  device "$report" >"$name.report.device"
  decode "$name.dump.device" >"$name.dump.lspci"
  decode "$name.report.device" >"$name.report.lspci"
  if [[ ! -s "$name.dump.lspci" ]]; then
    fail "$name" "lspci -F decoded nothing from the dump"
    continue
  fi
  if ! diff "$name.dump.lspci" "$name.report.lspci" >"$name.lspci.diff"; then
    fail "$name" "lspci -F decodes the two differently (< dump, > read back):"
    head -n 20 "$name.lspci.diff"
    continue
  fi
  passed=$((passed + 1))
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 && $passed -gt 0 ]]
