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

# Ctrl-C while waiting for a request: the run ends at the next request
# boundary with status 130 and says so (the wait would go on for days).
env QUORUSB_SIM_SUT=none "$tool" --space "$dump" --idle 4000000000 >ctrl-c.out 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  grep -q "Link active" ctrl-c.out && break
  sleep 0.1
done
sleep 0.2
kill -INT "$pid"
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  echo "FAILED ctrl-c: still running 30 s after Ctrl-C"
  failed=$((failed + 1))
else
  wait "$pid"
  rc=$?
  if [[ $rc -ne 130 ]] || ! grep -q "kel-endpoint: interrupted (Ctrl-C) after 0 requests; the card was closed." ctrl-c.out; then
    echo "FAILED ctrl-c: exit $rc (wanted 130), output:"
    cat ctrl-c.out
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
