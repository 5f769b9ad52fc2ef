#!/usr/bin/env bash
# What a user of kel-endpoint sees when something is missing or goes wrong:
# the exit status and the line that says what to do. Runs on the simulated
# card and the virtual clock.
#
#   cli.sh KEL_ENDPOINT KEL_SIM_IMAGE DUMP_FOLDER
set -uo pipefail
tool=$(realpath "$1")
image_tool=$(realpath "$2")
dumps=$(realpath "$3")
dump="$dumps/09-usb-intel-ich10-uhci-256.dump"

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
mkdir Logs empty

export QUORUSB_BACKEND=sim QUORUSB_CLOCK=virtual QUORUSB_SIM_SUT=enumerate
unset QUORUSB_CAPTURE QUORUSB_SIM_SUT_REPORT

# The Windows build runs the programs under wine, through wrappers named
# like the .exe files.
under_wine=0
[[ "$tool" == *.exe ]] && under_wine=1

passed=0
failed=0
# expect NAME STATUS TEXT -- COMMAND...: COMMAND exits with STATUS and its
# output holds TEXT.
expect() {
  local name="$1" status="$2" text="$3"
  shift 4
  local out rc
  # Lines are compared, not line ends (a Windows program ends them with CR LF).
  out=$("$@" 2>&1 | tr -d '\r')
  rc=$?
  if [[ $rc -ne $status || "$out" != *"$text"* ]]; then
    echo "FAILED $name: exit $rc (wanted $status), output:"
    echo "$out"
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
}

printf '00: 86 80 34 3a\n' >short.dump

expect no-space 2 "kel-endpoint: --space FILE is needed" -- "$tool"
expect bad-idle 2 "--idle wants milliseconds (0 to 4294967295), not '5s'" -- "$tool" --space "$dump" --idle 5s
expect unknown-argument 2 "unknown argument '--fast'" -- "$tool" --space "$dump" --fast
expect short-row 2 "short.dump: line 1: row 0x0 has 4 bytes; a row has 16" -- "$tool" --space short.dump
expect missing-space 2 "nothing.dump: No such file or directory" -- "$tool" --space nothing.dump
expect no-image 1 "For the simulated card, make
one here with: kel-sim-image" -- env -C empty "$tool" --sim --space "$dump"
expect help 0 "QUORUSB_SIM_SUT_REPORT=FILE" -- "$tool" --help

"$image_tool" >/dev/null
expect no-card 1 "kel-endpoint: no KEL card found (0x80000004)." -- env QUORUSB_SIM_PRESENT=0 "$tool" --space "$dump" --timeout 0
expect no-link 1 "kel-endpoint: the card did not come up (0x80000004)" -- \
  env QUORUSB_SIM_SUT_POWERED=0 "$tool" --space "$dump" --timeout 100
expect no-request 1 "kel-endpoint: no configuration request came within 100 ms" -- \
  env QUORUSB_SIM_SUT=none "$tool" --space "$dump" --idle 100
# Another program holds the card: said at once, not after retrying for the
# whole --timeout.
expect in-use 4 "kel-endpoint: the KEL card is in use by another program" -- \
  env QUORUSB_SIM_HELD_ELSEWHERE=1 "$tool" --space "$dump" --timeout 30000
# The advice about reaching a real card is each system's own: USB IDs and
# the udev rule on Linux, the WinUSB driver on Windows.
if [[ $under_wine -eq 0 ]]; then
  expect no-card-usb-ids 1 "  With a real card: check the USB cable; if the card has other USB IDs than the
  defaults, name them with QUORUSB_USB_IDS (see README)." -- \
    env QUORUSB_SIM_PRESENT=0 "$tool" --space "$dump" --timeout 0
  expect help-usb-ids 0 "QUORUSB_USB_IDS=GUID=VVVV:PPPP  which USB IDs are the card" -- "$tool" --help
  expect not-opened-udev 1 "cannot be opened; check
    the udev rule 60-quorusb.rules and that no other program holds the card." -- \
    env QUORUSB_SIM_SUT_POWERED=0 "$tool" --space "$dump" --timeout 100
  unwanted=WinUSB
else
  expect in-use-or-driver 4 "If no other program
  has it open, the card's driver is not WinUSB (Windows refuses both the same
  way): install driver/quorusb.inf (see driver/README.md), then replug the card." -- \
    env QUORUSB_SIM_HELD_ELSEWHERE=1 "$tool" --space "$dump" --timeout 30000
  expect no-card-driver 1 "  With a real card: check the USB cable, and that Device Manager shows the card
  with the WinUSB driver of driver/quorusb.inf (see README, \"Windows: driver\")." -- \
    env QUORUSB_SIM_PRESENT=0 "$tool" --space "$dump" --timeout 0
  expect help-backend 0 "QUORUSB_BACKEND=winusb|sim   real card (default) or the simulated card" -- "$tool" --help
  expect not-opened-driver 1 "cannot be opened; check
    that the card's driver is WinUSB (driver/quorusb.inf) and that no other
    program holds the card." -- env QUORUSB_SIM_SUT_POWERED=0 "$tool" --space "$dump" --timeout 100
  unwanted=udev
fi
out=$(env QUORUSB_SIM_PRESENT=0 "$tool" --space "$dump" --timeout 0 2>&1; "$tool" --help 2>&1
  env QUORUSB_SIM_SUT_POWERED=0 "$tool" --space "$dump" --timeout 100 2>&1)
if [[ "$out" == *"$unwanted"* ]]; then
  echo "FAILED other-system advice: $unwanted in:"
  echo "$out"
  failed=$((failed + 1))
else
  passed=$((passed + 1))
fi
# Rows that run past the 4096-byte space are refused with their line, also
# after a blank line.
{ cat "$dumps/01-nvme-samsung-pm174x.dump"; printf '\n1000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n'; } >past.dump
expect rows-past-4096 2 "row offset '1000' is beyond the 4096-byte configuration space" -- "$tool" --space past.dump

expect record-unwritable 2 "kel-endpoint: cannot write the record no-such-folder/run.rec:" -- \
  "$tool" --space "$dump" --record no-such-folder/run.rec

# The record is written as the run goes: a run killed while it waits for more
# requests has every exchange so far in it, each line whole.
printf '04000001 0000000f 01000000\n04000001 0000010f 01000008\n44000001 00000203 01000004 06000000\n' >three.txt
rm -f killed.rec
QUORUSB_SIM_SUT=script:three.txt "$tool" --space "$dump" --idle 4000000000 --record killed.rec >killed.out 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  [[ -f killed.rec && $(grep -c -- '->' killed.rec) -ge 3 ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null || true
lines=$(tr -d '\r' <killed.rec | grep -cE '^[0-9]+ 04000001 0000000f 01000000 00000000 -> 4a000001 |^[0-9]+ 04000001 0000010f 01000008 00000000 -> 4a000001 |^[0-9]+ 44000001 00000203 01000004 06000000 -> 0a000000 ' || true)
if [[ "$(head -n 1 killed.rec | tr -d '\r')" != "# kel-endpoint exchanges, format 1" || $lines -ne 3 || -n "$(tail -c 1 killed.rec)" ]]; then
  echo "FAILED killed-record: the record of a killed run is not whole:"
  cat killed.rec
  failed=$((failed + 1))
else
  passed=$((passed + 1))
fi
# So is what it printed: the lines up to the serving stay in its output.
if ! grep -q "^Serving configuration requests" killed.out; then
  echo "FAILED killed-output: a killed run's output lost the lines it had printed:"
  cat killed.out
  failed=$((failed + 1))
else
  passed=$((passed + 1))
fi

# A whole run: every request gets exactly one completion.
out=$("$tool" --space "$dump" --idle 100 2>&1 | tr -d '\r')
rc=$?
served=$(sed -n 's/^Requests served: *//p' <<<"$out")
sent=$(sed -n 's/^Completions sent: *//p' <<<"$out")
if [[ $rc -ne 0 || -z "$served" || "$served" -eq 0 || "$served" != "$sent" ]]; then
  echo "FAILED summary: exit $rc, output:"
  echo "$out"
  failed=$((failed + 1))
else
  passed=$((passed + 1))
fi

# Signals in every phase, as a user sends them: the exit status, what the
# tool says, and the BIOS log written out with the lines of the phase the
# signal came in (they were still in its buffer).
#
# signal_case NAME SIGNALS STATUS WAIT_FILE WAIT_TEXT SAID LOGGED -- [VAR=VALUE...] [ARGUMENT...]
#   runs kel-endpoint with the variables and arguments, waits until WAIT_FILE
#   exists and holds WAIT_TEXT, sends each of SIGNALS (blank-separated; after
#   the first, each waits for the tool's line that it is closing the card), and
#   expects STATUS, SAID in the output and LOGGED in Logs/kelbios.log.
signal_case() {
  local name="$1" signals="$2" status="$3" wait_file="$4" wait_text="$5" said="$6" logged="$7"
  shift 8
  if [[ $under_wine -eq 1 && " $signals " == *" TERM "* ]]; then
    # wine takes SIGTERM itself and ends the Windows program without a
    # console event, so the program never sees it (exit 143, nothing said).
    echo "SKIPPED $name: under wine SIGTERM does not reach the Windows program"
    return
  fi
  local vars=()
  while [[ $# -gt 0 && "$1" == QUORUSB_*=* ]]; do vars+=("$1"); shift; done
  rm -f signal.out report.txt Logs/kelbios*.log
  env "${vars[@]}" "$tool" --space "$dump" "$@" >signal.out 2>&1 &
  local pid=$! ready=0
  for _ in $(seq 1 300); do
    if [[ -f "$wait_file" ]] && grep -qF -- "$wait_text" "$wait_file"; then ready=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  local sig first=1
  for sig in $signals; do
    if [[ $first -eq 0 ]]; then
      for _ in $(seq 1 100); do
        grep -q "Closing the card" signal.out && break
        sleep 0.1
      done
    fi
    first=0
    kill -"$sig" "$pid" 2>/dev/null
  done
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    wait "$pid"
    echo "FAILED $name: still running 10 s after $signals (ready $ready), output:"
    cat signal.out
    failed=$((failed + 1))
    return
  fi
  wait "$pid"
  local rc=$?
  if [[ $ready -ne 1 || $rc -ne $status ]] || ! grep -qF -- "$said" signal.out ||
     ! grep -qF -- "$logged" Logs/kelbios.log; then
    echo "FAILED $name: exit $rc (wanted $status), ready $ready, output:"
    cat signal.out
    echo "--- end of Logs/kelbios.log:"
    tail -c 600 Logs/kelbios.log
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
}

printf '04000001 0000010f 01000000\n' >one-request.txt
busy=(QUORUSB_SIM_SUT=script:one-request.txt QUORUSB_SIM_SUT_REPORT=report.txt QUORUSB_SIM_COMPLETION_NEVER_SENT=1)
# The bring-up runs on the real clock here: its waits would fill the log at
# the virtual clock's pace.
signal_case bring-up-connection INT 130 signal.out "*** Quorant KEL Bios" \
  "interrupted (Ctrl-C) while bringing the card up" "*** Quorant KEL Bios" -- \
  QUORUSB_CLOCK= QUORUSB_SIM_PRESENT=0 --timeout 4294967295
signal_case bring-up-link-training TERM 143 signal.out "Linktraining started" \
  "interrupted (SIGTERM) while bringing the card up" "Linktraining started(timeout=4294967295ms)" -- \
  QUORUSB_CLOCK= QUORUSB_SIM_SUT_POWERED=0 --timeout 4294967295
# Serving: the run ends at the next request boundary (the wait would go on
# for days), the card is closed, and the tool says so.
signal_case serving-ctrl-c INT 130 signal.out "Serving configuration requests" \
  "kel-endpoint: interrupted (Ctrl-C) after 0 requests; the card was closed." "Device closed" -- \
  QUORUSB_SIM_SUT=none --idle 4000000000
signal_case serving-sigterm TERM 143 signal.out "Serving configuration requests" \
  "kel-endpoint: interrupted (SIGTERM) after 0 requests; the card was closed." "Device closed" -- \
  QUORUSB_SIM_SUT=none --idle 4000000000
# A completion that never goes out (the report is written once the system
# under test gave up on it): the library does not come back, so the tool
# ends by itself, and at once at a second Ctrl-C.
signal_case completion-wait-sigterm TERM 143 report.txt "timeout" \
  "interrupted (SIGTERM) while the card was busy" "PCIEKELWriteConfigCompletion (timeout=4294967295ms)" -- \
  "${busy[@]}" --timeout 4294967295 --idle 4000000000
signal_case completion-wait-ctrl-c INT 130 report.txt "timeout" \
  "interrupted (Ctrl-C) while the card was busy" "PCIEKELWriteConfigCompletion (timeout=4294967295ms)" -- \
  "${busy[@]}" --timeout 4294967295 --idle 4000000000
# A second Ctrl-C does not wait for the close (a second's pause on the real
# clock) and still writes the log out.
signal_case second-ctrl-c "INT INT" 130 signal.out "Serving configuration requests" \
  "interrupted (Ctrl-C) while closing the card" "PCIEKELCloseHardwareDriver" -- \
  QUORUSB_CLOCK= QUORUSB_SIM_SUT=none --idle 4000000000

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
