#!/usr/bin/env bash
# kelcard.lua on the demo's capture, read with tshark: kel-endpoint presents
# the demo's NIC to the simulated system under test with QUORUSB_CAPTURE on.
# The dissector must show
#   - exactly the configuration requests kel-endpoint counted, by type, and
#     a completion for each;
#   - each register reply paired with its read command (checked against the
#     command bytes in the capture, in order, with runs in flight);
#   - every register name of the BIOS map (with a kelbios.ini that sets the
#     transmitter, and a second short run whose completion never goes, after
#     which the BIOS reads the error timing registers);
#   - one summary per configuration stream load (two passes: tshark -2).
# A small configuration stream keeps the capture short.
#
#   dissector_test.sh KEL_ENDPOINT KEL_SIM_IMAGE KELCARD_LUA DUMP REGISTER_MAP_H
set -euo pipefail
tool=$(realpath "$1")
image_tool=$(realpath "$2")
lua=$(realpath "$3")
dump=$(realpath "$4")
register_map=$(realpath "$5")

if ! command -v tshark >/dev/null; then
  echo "tshark (Debian package tshark) is missing: skipped"
  exit 77
fi

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
mkdir Logs
stream_bytes=4096
"$image_tool" big.rbf >/dev/null
head -c $stream_bytes big.rbf >gen3_ex_kel.rbf
rm big.rbf
cat >kelbios.ini <<'INI'
linkspeed 3
linkwidth 4
txoutputvoltage 3
txpreemphasispretap -2
txpreemphasisfirstpost 5
txpreemphasissecondpost 1
txpresetvalue 7
txprecursorcoeff 4
txdatacursorcoeff 40
txpostcursorcoeff 9
INI

export QUORUSB_BACKEND=sim QUORUSB_CLOCK=virtual QUORUSB_SIM_FPGA_STREAM_BYTES=$stream_bytes
unset QUORUSB_SIM_SUT_REPORT

failed=0
fail() {
  echo "FAILED: $*"
  failed=$((failed + 1))
}
shark() { tshark -X "lua_script:$lua" "$@" 2>tshark.err || { cat tshark.err; exit 1; }; }

QUORUSB_SIM_SUT=enumerate QUORUSB_CAPTURE=demo.pcap "$tool" --space "$dump" --idle 50 >demo.out 2>&1 ||
  { cat demo.out; fail "kel-endpoint exited with an error"; exit 1; }
count() { sed -n "s/^  *$1: *//p" demo.out; }
reads=$(count "config reads")
writes=$(count "config writes")
unsupported=$(count "unsupported (UR)")
sent=$(sed -n 's/^Completions sent: *//p' demo.out)

# One pass over the capture: every frame's endpoint, URB type, data and what
# the dissector made of it.
shark -r demo.pcap -T fields -E separator=/t -e frame.number -e usb.endpoint_address -e usb.urb_type \
  -e usb.capdata -e kelcard.cfg.type -e kelcard.cpl.status -e kelcard.register -e kelcard.register_name \
  -e kelcard.request_name -e kelcard.display_text >demo.fields

# The requests, by type, and their completions.
awk -F'\t' '$5 != "" { print $5 }' demo.fields | sort | uniq -c | awk '{ print $2, $1 }' >types.seen
{ [[ $reads -gt 0 ]] && echo "CfgRd0 $reads"; [[ $writes -gt 0 ]] && echo "CfgWr0 $writes"; } >types.counted
if [[ $unsupported -ne 0 ]] || ! diff types.counted types.seen; then
  fail "the capture shows other requests than kel-endpoint counted ($reads reads, $writes writes, $unsupported UR)"
fi
completions=$(awk -F'\t' '$6 == "0"' demo.fields | wc -l)
others=$(awk -F'\t' '$6 != "" && $6 != "0"' demo.fields | wc -l)
[[ $completions -eq $sent && $others -eq 0 ]] ||
  fail "$completions successful completions in the capture (and $others others), kel-endpoint sent $sent"

# Each reply answers the oldest read command not yet answered: the commands'
# own bytes say which register that is.
awk -F'\t' '
  function hex(s,   v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
  # a read command: bit 31 clear; the address is bits 24..0
  $2 == "0x04" && $3 == "'"'S'"'" && length($4) == 16 && hex(substr($4, 1, 1)) < 8 {
    queue[tail++] = sprintf("0x%08x", (hex(substr($4, 2, 1)) % 2) * 16777216 + hex(substr($4, 3, 6))) }
  $2 == "0x82" && $3 == "'"'C'"'" && $4 != "" {
    want = queue[head++]
    if ($7 != want) { printf "frame %s: reply shown for register %s, the oldest open read is %s\n", $1, $7, want; bad++ }
    replies++ }
  END { if (bad || replies == 0 || head != tail) { printf "%d replies, %d mispaired, %d reads left open\n", replies, bad, tail - head; exit 1 } }
' demo.fields || fail "register replies are not paired with their read commands"

# The display texts: the bring-up's first, the close's last.
texts=$(awk -F'\t' '$10 != "" { printf "[%s]", $10 }' demo.fields)
[[ "$texts" == "[Conn]"*"[Stop]" ]] || fail "display texts shown: $texts"

# A run whose completion never goes: the system under test sends its next
# request with the same tag, and at the close the BIOS reads the registers
# that time the completion and the requests.
printf '04000001 0000070f 01000000\n04000001 0000070f 01000004\n' >same-tag.script
QUORUSB_SIM_SUT=script:$folder/same-tag.script QUORUSB_SIM_COMPLETION_NEVER_SENT=1 QUORUSB_SIM_LINK_TRAINING_MS=1 \
  QUORUSB_CAPTURE=timeout.pcap "$tool" --space "$dump" --idle 1000 --timeout 200 >timeout.out 2>&1 || true
shark -r timeout.pcap -T fields -e kelcard.register_name >timeout.fields

# Every register name of the BIOS map, the series of the credits, request and
# completion words counted out.
sed -n 's/^constexpr uint32_t \([A-Z][A-Z0-9_]*\) = 0x[0-9A-Fa-f]*;.*/\1/p' "$register_map" |
  awk '/^CREDIT_[AB]0$/ { for (i = 0; i < 6; i++) print substr($0, 1, length($0) - 1) i; next }
       /^CFG_(REQUEST|COMPLETION)_WORD0$/ { for (i = 0; i < 4; i++) print substr($0, 1, length($0) - 1) i; next }
       { print }' | sort >names.map
{ cut -f8 demo.fields; cat timeout.fields; } | tr ',' '\n' | sed '/^$/d' | sort -u >names.seen
missing=$(comm -23 names.map names.seen | tr '\n' ' ')
[[ -z "$missing" ]] || fail "register names of the BIOS map not shown: $missing"

# The configuration stream: one load, summed up on its first frame once
# the first pass is through.
load=$(shark -2 -c 300 -r demo.pcap -Y kelcard.stream.chunks -T fields -E separator=' ' \
  -e kelcard.stream.load -e kelcard.stream.bytes -e kelcard.stream.chunks)
[[ "$load" == "1 $stream_bytes $((stream_bytes / 512))" ]] || fail "stream load summary: '$load'"

echo "$reads reads, $writes writes, $sent completions, $(wc -l <names.seen) register names; $failed failed"
[[ $failed -eq 0 ]]
