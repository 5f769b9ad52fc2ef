#!/usr/bin/env bash
# Record and replay through kel-endpoint and the simulated card: for every
# dump, a run with the system under test enumerating writes a record; the
# same function replayed from it answers alike (0 differing, exit 0), and the
# record replayed against another dump shows its differences (exit 1). A
# record with a bad line stops the replay with the line named.
#
#   replay.sh KEL_ENDPOINT KEL_SIM_IMAGE DUMP_FOLDER
set -euo pipefail
tool=$(realpath "$1")
image_tool=$(realpath "$2")
dumps=$(realpath "$3")

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
mkdir Logs
"$image_tool" >/dev/null

export QUORUSB_BACKEND=sim QUORUSB_CLOCK=virtual
unset QUORUSB_CAPTURE QUORUSB_SIM_SUT_REPORT

passed=0
failed=0
fail() {
  echo "FAILED $1: $2"
  failed=$((failed + 1))
}
# A Windows build's output (under wine) ends its lines with CR LF.
unix_lines() { sed -i 's/\r$//' "$@"; }

for dump in "$dumps"/*.dump; do
  name=$(basename "$dump" .dump)
  if ! QUORUSB_SIM_SUT=enumerate "$tool" --space "$dump" --idle 1000 --record "$name.record" >"$name.out" 2>&1; then
    fail "$name" "recording: kel-endpoint exited with an error"
    cat "$name.out"
    continue
  fi
  unix_lines "$name.out"
  served=$(sed -n 's/^Requests served: *//p' "$name.out")
  lines=$(grep -c -v '^#' "$name.record" || true)
  if [[ "$(head -n 1 "$name.record")" != "# kel-endpoint exchanges, format 1" || "$lines" != "$served" ]]; then
    fail "$name" "the record has $lines exchanges for $served requests served (or no header line)"
    continue
  fi
  if ! QUORUSB_SIM_SUT="replay:$name.record" "$tool" --space "$dump" --idle 1000 >"$name.replay" 2>&1; then
    fail "$name" "replaying against the same dump: kel-endpoint exited with an error"
    cat "$name.replay"
    continue
  fi
  unix_lines "$name.replay"
  if ! grep -qx "replayed $served, differing 0" "$name.replay"; then
    fail "$name" "no 'replayed $served, differing 0' line:"
    tail -n 5 "$name.replay"
    continue
  fi
  passed=$((passed + 1))
done

# A record replayed against another function: exit 1, the summary line and
# the first difference (request, expected, got) on standard error.
records=("$folder"/*.record)
other="$dumps/01-nvme-samsung-pm174x.dump"
set +e
QUORUSB_SIM_SUT="replay:$folder/02-nic-intel-82576.record" "$tool" --space "$other" --idle 1000 >cross.out 2>cross.err
status=$?
set -e
unix_lines cross.out cross.err
if [[ $status -ne 1 ]] || ! grep -Eq '^kel-endpoint: the replay differs from the record: replayed [0-9]+, differing [1-9][0-9]*$' cross.err ||
   ! grep -Eq '^line 3: request 04000001 0000000f 01000000 00000000$' cross.err ||
   ! grep -Eq '^  expected 4a000001 01000004 00000000 8680c910$' cross.err ||
   ! grep -Eq '^  got      4a000001 01000004 00000000 [0-9a-f]{8}$' cross.err; then
  fail "cross" "replaying the NIC's record against the NVMe drive: exit $status, expected 1 and the differences:"
  cat cross.err
else
  passed=$((passed + 1))
fi

# A bad line: the replay stops there, kel-endpoint exits 1 naming the line.
{ head -n 4 "$folder/02-nic-intel-82576.record"; echo "12 04000001 zz -> 0a000000"; } >bad.record
set +e
QUORUSB_SIM_SUT="replay:$folder/bad.record" "$tool" --space "$dumps/02-nic-intel-82576.dump" --idle 1000 >bad.out 2>bad.err
status=$?
set -e
unix_lines bad.out bad.err
if [[ $status -ne 1 ]] || ! grep -q "^replay stopped: $folder/bad.record line 5: request word 'zz' is not 1 to 8 hex digits" bad.err; then
  fail "bad line" "exit $status, expected 1 and the line named:"
  cat bad.err
else
  passed=$((passed + 1))
fi

echo "$passed passed, $failed failed (${#records[@]} records)"
[[ $failed -eq 0 && $passed -gt 0 ]]
