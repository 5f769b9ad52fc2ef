#!/usr/bin/env bash
# kel-card as a user drives it, on the simulated card and the virtual clock:
# each command's output and exit code, --json read back with jq, the bytes
# the card received (from --capture), the progress bar only on a terminal,
# and the errors for bad arguments and files that are not what they claim.
#
#   kel_card_test.sh KEL_CARD SOURCE_DIR
set -uo pipefail
tool=$(realpath "$1")
source_dir=$(realpath "$2")
transfers="$source_dir/tests/tools/kel-card/out_transfers.py"
# The release's version, from its one home.
version=$(sed -n 's/^project(QuorUsb VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

export QUORUSB_BACKEND=sim QUORUSB_CLOCK=virtual QUORUSB_SIM_FPGA_STREAM_BYTES=100000
unset QUORUSB_CAPTURE QUORUSB_SIM_SUT_REPORT QUORUSB_USB_IDS

# The Windows build runs the program under wine, through wrappers named like
# the .exe files; a few things differ there (see the per-system cases).
under_wine=0
[[ "$tool" == *.exe ]] && under_wine=1

passed=0
failed=0
fail() {
  echo "FAILED $1"
  shift
  printf '%s\n' "$@"
  failed=$((failed + 1))
}

# Stream and file fixtures.
head -c 100000 /dev/urandom | tr '\000' '\001' >stream.rbf     # binary, no container magic
: >empty.rbf
printf ':10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n' >firmware.hex
printf '\x12\x34\x55\xaa' >container.img; head -c 1000 /dev/zero >>container.img
head -c 70000 /dev/zero >big.bin
printf 'KEL!' >four.bin
long_text=$(printf 'x%.0s' {1..65})

# NAME STATUS TEXT [ENV=VALUE...] -- ARGS...: kel-card ARGS exits with STATUS
# and its output (stdout and stderr) holds TEXT.
run_case() {
  local name="$1" status="$2" text="$3"
  shift 3
  local env=()
  while [[ "$1" != "--" ]]; do env+=("$1"); shift; done
  shift
  local out rc
  # Lines are compared, not line ends (a Windows program ends them with CR LF).
  out=$(env "${env[@]}" "$tool" "$@" 2>&1 | tr -d '\r')
  rc=$?
  if [[ $rc -ne $status || "$out" != *"$text"* ]]; then
    fail "$name: exit $rc (wanted $status), wanted \"$text\" in:" "$out"
  else
    passed=$((passed + 1))
  fi
}

trim() {
  local s="$1"
  s="${s#"${s%%[![:space:]]*}"}"
  printf '%s' "${s%"${s##*[![:space:]]}"}"
}

# A table of cases on standard input, one a line:
# name | exit | text in the output | environment | arguments
run_table() {
  local name status text env args
  while IFS='|' read -r name status text env args; do
    name=$(trim "$name")
    [[ -z "$name" || "$name" == \#* ]] && continue
    status=$(trim "$status") text=$(trim "$text") env=$(trim "$env") args=$(trim "$args")
    # shellcheck disable=SC2086 # the table's fields are word lists
    run_case "$name" "$status" "$text" $env -- $args
  done
}

run_table <<TABLE
# name                | exit | text in the output                                        | environment | arguments
help                  | 0 | 130  interrupted (Ctrl-C)                                      | | --help
version               | 0 | QuorUsb $version                                               | | --version
no-command            | 2 | A subcommand is required                                       | | --sim
unknown-command       | 2 | 'infp' is not a kel-card command; did you mean 'info'?         | | infp
unknown-subcommand    | 2 | 'erasee' is not a kel-card prom command; did you mean 'erase'? | | prom erasee 2
capture-no-folder     | 2 | --capture no/such/folder.pcap cannot be written                | | --capture no/such/folder.pcap info
capture-folder        | 2 | --capture . is a folder                                        | | --capture . list
unknown-option        | 2 | --bogus                                                        | | --bogus list
list                  | 0 | 0     001:002   1209:0001  KELSIM0000000001  KEL card          | | list
list-path             | 0 | KELSIM0000000001  KEL card          sim:0                     | | list
list-serial           | 0 | KELSIM-0000-0042                                               | QUORUSB_SIM_SERIAL=KELSIM-0000-0042 | list
list-no-card          | 3 | no KEL card found                                              | QUORUSB_SIM_PRESENT=0 | list
info-no-card          | 3 | no KEL card found                                              | QUORUSB_SIM_PRESENT=0 | info
info                  | 0 | ID codes        0x0ab1c0dd                                     | | info
info-unconfigured     | 0 | FPGA            not configured (done pin low)                  | | info
info-configured       | 0 | FPGA_VERSION    0x03071005: 3.7, exerciser design, image type 5 (gen3) | QUORUSB_SIM_FPGA_CONFIGURED=1 | info
info-link             | 0 | PCIe link       down                                           | QUORUSB_SIM_FPGA_CONFIGURED=1 | info
info-tarnwing         | 0 | Board           Tarnwing, revision 1                           | QUORUSB_SIM_BOARD_VARIANT_BIT=0 | info
info-revision         | 0 | revision 7                                                     | QUORUSB_SIM_I2C_STATUS_A=c0 QUORUSB_SIM_I2C_STATUS_B=40 | info
card-0                | 0 | Serial          KELSIM0000000001                               | | --card 0 info
card-1                | 3 | there is no card 1 (attached: card 0 (bus 1 address 2, serial KELSIM0000000001)) | | --card 1 info
card-range            | 2 | --card                                                         | | --card 256 info
serial                | 0 | Serial          KELSIM0000000001                               | | --serial KELSIM0000000001 info
serial-unknown        | 3 | no card with serial number NOPE                                | | --serial NOPE info
card-and-serial       | 2 | excludes                                                       | | --card 0 --serial X info
in-use                | 4 | card 0 (bus 1 address 2, serial KELSIM0000000001) is in use by another program; close it and try again | QUORUSB_SIM_HELD_ELSEWHERE=1 | info
three-cards-list      | 0 | 2     001:004   1209:0001  KELSIM0000000003  KEL card          | QUORUSB_SIM_CARDS=3 | list
three-cards-card      | 0 | Card            1 (bus 1 address 3, 1209:0001, KEL card)      | QUORUSB_SIM_CARDS=3 | --card 1 info
three-cards-serial    | 0 | Card            2 (bus 1 address 4, 1209:0001, KEL card)      | QUORUSB_SIM_CARDS=3 | --serial KELSIM0000000003 info
three-cards-missing   | 3 | there is no card 3 (attached: card 0 (bus 1 address 2, serial KELSIM0000000001); card 1 | QUORUSB_SIM_CARDS=3 | --card 3 info
bad-card-count        | 0 | QuorUsb: QUORUSB_SIM_CARDS=0 is not understood and is ignored  | QUORUSB_SIM_CARDS=0 | list
sim-flag              | 0 | KELSIM0000000001                                               | QUORUSB_BACKEND=libusb QUORUSB_USB_IDS=9a925d64-5475-4d52-b09e-e4519e65dc66=ffff:fffe | --sim list
reg-roundtrip         | 0 | 0000101: 00000002                                              | | reg 0x100=1,2,3 100.3
reg-fixed             | 0 | 0000200: 00000009                                              | | reg --fixed 0x200=7,8,9 0x200
reg-last-address      | 0 | 1ffffff: 00000000                                              | | reg 0x1ffffff
reg-past-end          | 2 | '0x1ffffff.2' runs past the last register address 0x1ffffff    | | reg 0x1ffffff.2
reg-fixed-past-end    | 2 | '0x1ffffff.3' runs past the last register address 0x1ffffff (the card library checks ADDR + COUNT - 1 also with --fixed) | | reg --fixed 0x1ffffff.3
reg-fixed-last        | 0 | 1ffffff: 00000000                                              | | reg --fixed 0x1ffffff.1
reg-address-range     | 2 | register address wants a hexadecimal number from 0 to 0x1ffffff, not '2000000' | | reg 2000000
reg-count-zero        | 2 | the count must be at least 1                                   | | reg 0x10.0
reg-bad-value         | 2 | register value wants a hexadecimal number from 0 to 0xffffffff, not 'zz' | | reg 0x10=zz
reg-value-too-big     | 2 | not '100000000'                                                | | reg 0x10=100000000
reg-write-count       | 2 | a write takes no .COUNT                                        | | reg 0x10.2=5
reg-nothing           | 2 | OPERATION is required                                          | | reg
eeprom-serial         | 0 | fc08: 4b 45 4c 53 49 4d 30 30 30 30 30 30 30 30 30 31  | | eeprom read 0xfc08 16
eeprom-last-byte      | 0 | ffff: ff                                                       | | eeprom read 0xffff 1
eeprom-past-end       | 2 | runs past the end of the 64 KiB EEPROM                         | | eeprom read 0xffff 2
eeprom-too-long       | 2 | LEN wants a number from 0 to 0xffff, not '65536'               | | eeprom read 0 65536
eeprom-zero-length    | 2 | LEN must be at least 1                                         | | eeprom read 0 0
eeprom-to-file        | 0 | read 16 bytes into serial.bin                                  | | eeprom read 0xfc08 16 -o serial.bin
eeprom-write          | 0 | wrote 4 bytes at 0x0100                                        | | eeprom write 0x100 four.bin
eeprom-write-big      | 2 | big.bin has 70000 bytes; at most 65535 fit                     | | eeprom write 0 big.bin
eeprom-write-end      | 2 | runs past the end                                              | | eeprom write 0xfffe four.bin
eeprom-write-empty    | 2 | empty.rbf is empty                                             | | eeprom write 0 empty.rbf
eeprom-write-missing  | 2 | nothing.bin                                                    | | eeprom write 0 nothing.bin
display               | 0 | display: "Conn"                                                | | display Conn
display-too-long      | 2 | the display takes at most 64 characters; this text has 65      | | display $long_text
i2c-status            | 0 | c0                                                             | QUORUSB_SIM_I2C_STATUS_B=c0 | i2c read 0x27 1 --reg 0
i2c-write             | 0 | wrote 3 byte(s) to I2C device 0x50                             | | i2c write 0x50 0 0xab 0xcd
i2c-bad-byte          | 2 | BYTE wants a number from 0 to 0xff, not '256'                  | | i2c write 0x50 256
i2c-zero-length       | 2 | LEN must be at least 1                                         | | i2c read 0x50 0
i2c-no-subcommand     | 2 | A subcommand is required                                       | | i2c
cpld-read             | 0 | 0: 0x40                                                        | | cpld read
cpld-write            | 0 | CPLD register 2 := 0x01                                        | | cpld write 2 1
cpld-bad-register     | 2 | REG wants a number from 0 to 0x3, not '4'                      | | cpld write 4 0
refclk                | 0 | reference clocks := 0x01020304                                 | | refclk 0x01020304
refclk-too-big        | 2 | SETTING wants a number from 0 to 0xffffffff                    | | refclk 0x100000000
idcodes               | 0 | 0x0ab1c0dd                                                     | | idcodes
idcodes-two           | 0 | 0x00000002                                                     | QUORUSB_SIM_ID_CODES=1,2 | idcodes
listen                | 0 | interrupt 2                                                    | QUORUSB_SIM_INTERRUPT_MS=5 | listen --count 2
load                  | 0 | FPGA configured from stream.rbf (100000 bytes                  | | load stream.rbf
load-version          | 0 | FPGA_VERSION 0x03071005                                        | | load stream.rbf
load-quiet            | 0 |                                                                | | --quiet load stream.rbf
load-done-pin-low     | 1 | configuring the FPGA from stream.rbf: the FPGA's done pin never rose, so stream.rbf is not a configuration stream for this card's FPGA, or it is damaged; check the file, then load it again (card error 6) | QUORUSB_SIM_DONE_PIN_NEVER=1 | load stream.rbf
load-empty            | 2 | empty.rbf is empty                                             | | load empty.rbf
load-text             | 2 | firmware.hex is text (an Intel HEX file?), not an FPGA configuration stream | | load firmware.hex
load-bad-container    | 2 | container.img is not a valid FPGA image                        | | load container.img
load-missing          | 2 | nothing.rbf                                                    | | load nothing.rbf
load-folder           | 2 | .                                                              | | load .
TABLE

# What depends on the system: choosing a card by USB bus and address is
# Linux's (Windows refuses it, whatever the command, and names the choices
# that work everywhere), and the advice about reaching a card names the udev
# rule on Linux and the WinUSB driver on Windows.
if [[ $under_wine -eq 0 ]]; then
  run_table <<TABLE
usb                   | 0 | Serial                                                         | | --usb 1:2 info
usb-unknown           | 3 | no card at USB 1:3                                             | | --usb 1:3 info
usb-malformed         | 2 | --usb wants BUS:ADDR, not '12'                                 | | --usb 12 info
three-cards-usb       | 0 | Serial          KELSIM0000000002                               | QUORUSB_SIM_CARDS=3 | --usb 1:3 info
help-udev             | 0 | 4    no permission to open the card (install udev/60-quorusb.rules), or the card is busy | | --help
help-usb-ids          | 0 | QUORUSB_USB_IDS=GUID=VVVV:PPPP                                 | | --help
no-card-usb-ids       | 3 | no KEL card found (check the USB cable; cards with other USB IDs need QUORUSB_USB_IDS; | QUORUSB_SIM_PRESENT=0 | list
TABLE
else
  run_table <<TABLE
usb-refused           | 2 | --usb: selects a card by Linux's USB bus number and device address, which Windows does not give; use --serial S or --card N | | --usb 1:2 info
usb-refused-list      | 2 | which work on every system                                     | | --usb 1:2 list
usb-refused-malformed | 2 | which Windows does not give                                    | | --usb 12 info
usb-refused-no-card   | 2 | which Windows does not give                                    | QUORUSB_SIM_PRESENT=0 | --usb 1:2 info
usb-help              | 0 | Linux only: the card at USB bus BUS, address ADDR (use --serial or --card) | | --help
help-winusb           | 0 | 4    the card cannot be opened: its driver must be WinUSB (driver/quorusb.inf), or another program holds it | | --help
help-backend          | 0 | QUORUSB_BACKEND=winusb                                         | | --help
no-card-driver        | 3 | no KEL card found (check the USB cable, and that Device Manager shows the card with the WinUSB driver of driver/quorusb.inf; --sim uses the simulated card) | QUORUSB_SIM_PRESENT=0 | list
in-use-or-driver      | 4 | close it and try again (or, if no other program has it open, the card's driver is not WinUSB: install driver/quorusb.inf, see driver/README.md) | QUORUSB_SIM_HELD_ELSEWHERE=1 | info
TABLE
fi
# Each system's texts, and not the other's.
help_out=$("$tool" --help 2>&1 | tr -d '\r')
if [[ $under_wine -eq 0 ]]; then unwanted=WinUSB; else unwanted=udev; fi
[[ "$help_out" != *"$unwanted"* ]] && passed=$((passed + 1)) || fail "--help names $unwanted" "$help_out"

# The EEPROM bytes went into the file as they are.
[[ "$(cat serial.bin)" == "KELSIM0000000001" ]] && passed=$((passed + 1)) || fail "eeprom -o file" "$(od -c serial.bin)"
# --quiet shows no notes.
out=$("$tool" --quiet load stream.rbf 2>&1)
[[ -z "$out" ]] && passed=$((passed + 1)) || fail "quiet load says nothing" "$out"

# --json: one document per command, read back with jq.
# NAME JQ_TEST STATUS [ENV...] -- ARGS...: the document satisfies the jq test.
json_case() {
  local name="$1" test="$2" status="$3"
  shift 3
  local env=()
  while [[ "$1" != "--" ]]; do env+=("$1"); shift; done
  shift
  local out rc
  out=$(env "${env[@]}" "$tool" --json "$@" 2>/dev/null)
  rc=$?
  if [[ $rc -ne $status ]] || ! jq -e "$test" >/dev/null 2>&1 <<<"$out"; then
    fail "json $name: exit $rc (wanted $status), jq '$test' on:" "$out"
  else
    passed=$((passed + 1))
  fi
}
json_case list '.cards | length == 1 and .[0].serial == "KELSIM0000000001" and .[0].bus == 1 and .[0].address == 2 and .[0].vendor_id == 4617 and .[0].path == "sim:0"' 0 -- list
json_case list-empty '.cards == [] and .error.exit_code == 3' 3 QUORUSB_SIM_PRESENT=0 -- list
json_case info '.serial == "KELSIM0000000001" and .fpga.configured == false and .cpld == [64,0,0,0] and .id_codes == [179421405] and .board.revision == 1 and .card.path == "sim:0"' 0 -- info
json_case info-version '.fpga.version.major == 3 and .fpga.version.minor == 7 and .fpga.version.design == "exerciser" and .fpga.version.image_type == 5 and .link.up == false' 0 QUORUSB_SIM_FPGA_CONFIGURED=1 -- info
json_case reg '.writes == [{"address":256,"values":[1,2]}] and .reads == [{"address":256,"values":[1,2]}]' 0 -- reg 0x100=1,2 0x100.2
json_case eeprom '.address == 64520 and .length == 4 and .data == "4b454c53"' 0 -- eeprom read 0xfc08 4
json_case i2c '.device == 39 and .register == 0 and .data == [192]' 0 QUORUSB_SIM_I2C_STATUS_B=c0 -- i2c read 0x27 1 --reg 0
json_case cpld '.registers == [64,0,0,0]' 0 -- cpld read
json_case idcodes '.id_codes == [1,2]' 0 QUORUSB_SIM_ID_CODES=1,2 -- idcodes
json_case load '.configured == true and .bytes == 100000 and .kind == "raw" and .fpga_version.word == 50794501' 0 -- load stream.rbf
json_case card-failure '.error.exit_code == 1 and .error.card_error == 6' 1 QUORUSB_SIM_DONE_PIN_NEVER=1 -- load stream.rbf
json_case no-such-card '.error.exit_code == 3 and (.error.message | test("no card with serial"))' 3 -- --serial NOPE info
json_case usage-after-parse '.error.exit_code == 2' 2 -- reg 0x2000000

# What the card received (from --capture): golden bytes, and nothing written by info.
# NAME EXPECTED ARGS...: the host-to-card transfers are exactly EXPECTED.
wire_case() {
  local name="$1" expected="$2"
  shift 2
  rm -f capture.pcap
  "$tool" --capture capture.pcap "$@" >/dev/null 2>&1
  local got
  [[ -f capture.pcap ]] && got=$(python3 "$transfers" capture.pcap) || got=
  [[ "$got" == "$expected" ]] && passed=$((passed + 1)) || fail "wire $name: wanted" "$expected" "got" "$got"
}
wire_case reg-write "bulk 04 800000100000000112345678" reg 0x10=12345678
wire_case reg-fixed "$(printf 'bulk 04 c00000200000000100000001\nbulk 04 c00000200000000100000002')" reg --fixed 0x20=1,2
wire_case reg-read "bulk 04 0000001000000001" reg 0x10
wire_case display "ctrl 40 b1 0000 0000 61622020" display ab
wire_case cpld-write "ctrl 40 b7 0201 0000 00" cpld write 2 1
wire_case refclk "ctrl 40 b9 0304 0102 04030201" refclk 0x01020304
wire_case eeprom-write "ctrl 40 a2 0100 0000 4b454c21" eeprom write 0x100 four.bin
wire_case i2c-write "ctrl 40 ad 0050 0000 00abcd" i2c write 0x50 0 0xab 0xcd
# info reads only: the one thing it sends is the board-revision port's byte select.
wire_case info-reads-only "$(printf 'ctrl 40 ad 0027 0000 01\nctrl 40 ad 0027 0000 00')" info
wire_case info-configured-reads-only "$(printf 'ctrl 40 ad 0027 0000 01\nctrl 40 ad 0027 0000 00')" \
  info --card 0 --json
wire_case list-sends-nothing "" list

# The progress bar: on a terminal only, never with --quiet.
# (A Windows program's console under wine draws with cursor escapes between
# the characters: they are dropped before looking.)
no_escapes() { sed -E 's/\x1b\[[0-9;?]*[A-Za-z]//g'; }
tty_out=$(script -qec "$tool load stream.rbf" /dev/null 2>&1 | no_escapes)
[[ "$tty_out" == *"100%"*"MiB/s"* ]] && passed=$((passed + 1)) || fail "progress bar on a terminal" "$tty_out"
# The line's end is a sequence the terminal takes, never text it shows (a
# Windows console without virtual terminal processing prints "[K").
[[ "$tty_out" != *"[K"* ]] && passed=$((passed + 1)) || fail "no stray [K on a terminal" "$tty_out"
pipe_err=$("$tool" load stream.rbf 2>&1 >/dev/null)
[[ "$pipe_err" != *"MiB/s"* && "$pipe_err" != *$'\r'* ]] && passed=$((passed + 1)) ||
  fail "no progress bar without a terminal" "$pipe_err"
quiet_tty=$(script -qec "$tool --quiet load stream.rbf" /dev/null 2>&1 | no_escapes)
[[ "$quiet_tty" != *"MiB/s"* ]] && passed=$((passed + 1)) || fail "no progress bar with --quiet" "$quiet_tty"

# Microcontroller firmware.
printf '\x12\x34\x55\xaa\x01\x00\x00\x00firmware body' >fw.img
printf '\x12\x34\x55\xaa\x02\x00\x00\x00firmware body' >fw2.img
head -c 64 /dev/urandom >program.bin
srec_cat program.bin -binary -o program16.hex -Intel -Output_Block_Size=16
srec_cat program.bin -binary -o program32.hex -Intel -Output_Block_Size=32
run_table <<TABLE
fw-version            | 0 | 0x01000000                                                     | | firmware version
fw-version-other      | 0 | 0x01020304                                                     | QUORUSB_SIM_FIRMWARE_VERSION=01020304 | firmware version
fw-check-same         | 0 | same: fw.img holds 0x01000000, the card runs 0x01000000        | | firmware check fw.img
fw-check-differs      | 1 | Update is needed (card error 9)                                | | firmware check fw2.img
fw-check-not-image    | 2 | program.bin is not a firmware image                            | | firmware check program.bin
fw-run                | 0 | running program16.hex                                          | | firmware run program16.hex
fw-run-long-records   | 2 | srec_cat program32.hex -Intel -o OUT.hex -Intel -Output_Block_Size=16 | | firmware run program32.hex
fw-run-binary         | 2 | program.bin                                                    | | firmware run program.bin
fw-run-empty          | 2 | empty.rbf holds no Intel HEX records                           | | firmware run empty.rbf
fw-update             | 0 | firmware 0x01000000 written                                    | | firmware update four.bin program16.hex fw.img
fw-update-big-eeprom  | 2 | big.bin has 70000 bytes; at most 65535 fit                     | | firmware update big.bin program16.hex fw.img
fw-update-long-loader | 2 | Output_Block_Size=16                                           | | firmware update four.bin program32.hex fw.img
fw-update-not-image   | 2 | program.bin is not a firmware image                            | | firmware update four.bin program16.hex program.bin
TABLE
json_case fw-version '.version == 16909060' 0 QUORUSB_SIM_FIRMWARE_VERSION=01020304 -- firmware version
json_case fw-check '.same == false and .file_version == 33554432 and .running_version == 16777216 and .error.card_error == 9' 1 -- firmware check fw2.img
# The advice works: the re-recorded file loads.
srec_cat program32.hex -Intel -o OUT.hex -Intel -Output_Block_Size=16
run_case fw-run-re-recorded 0 "running OUT.hex" -- firmware run OUT.hex
# A file the card cannot load sends nothing (the 8051 is not left held in reset).
wire_case fw-run-long-sends-nothing "" firmware run program32.hex
wire_case fw-run-holds-loads-releases "$(python3 - <<'PY'
data = open('program.bin', 'rb').read()
lines = ['ctrl 40 a0 e600 0000 01']
lines += ['ctrl 40 a0 %04x 0000 %s' % (a, data[a:a + 16].hex()) for a in range(0, 64, 16)]
lines += ['ctrl 40 a0 e600 0000 00']
print('\n'.join(lines))
PY
)" firmware run program16.hex

# FPGA image containers and PROMs.
image_tool="$(dirname "$tool")/kel-sim-image"
"$image_tool" --type 2 gen2.img >/dev/null
"$image_tool" --type 5 gen3.img >/dev/null
run_table <<TABLE
load-gen2             | 0 | PROM 2: 4133376 bytes written                                  | | load gen2.img
load-gen3             | 0 | FPGA configured from gen3.img                                  | | load gen3.img
load-other-design     | 1 | the image is for another design or image type than the one running | QUORUSB_SIM_FPGA_CONFIGURED=1 QUORUSB_SIM_FPGA_VERSION=03070002 | load gen3.img
load-forced           | 0 | FPGA configured from gen3.img                                  | QUORUSB_SIM_FPGA_CONFIGURED=1 QUORUSB_SIM_FPGA_VERSION=03070002 | load --force gen3.img
prom-erase            | 0 | PROM 2 erased                                                  | | prom erase 2
prom-write            | 0 | PROM 2: wrote 4 bytes from four.bin                            | | prom write 2 four.bin
prom-write-too-big    | 2 | at most 4194304 fit                                            | | prom write 2 gen3.img
prom-bad-number       | 2 | PROM wants a number from 0 to 0xff, not '256'                  | | prom erase 256
TABLE
json_case load-gen2 '.kind == "container" and .image_type == 2 and .proms == [{"prom":2,"bytes":4133376}]' 0 -- load gen2.img
wire_case prom-write "$(printf 'ctrl 40 b5 0000 0000 02\nbulk 08 4b454c21%s\nctrl 40 b6 0000 0000 00' "$(printf 'ff%.0s' {1..508})")" prom write 2 four.bin

# Ctrl-C, as a user presses it: the tool runs until its output shows the
# phase, gets SIGINT, and ends at once with the exit status and the message.
# Its stdout comes through a named pipe read line by line, so nothing waits
# for a fixed time; the bounds only catch a tool that does not end.
# NAME PHASE STATUS TEXT [ENV=VALUE...] -- ARGS...: TEXT is on stderr.
ctrl_c_case() {
  local name="$1" phase="$2" status="$3" text="$4"
  shift 4
  local env=()
  while [[ "$1" != "--" ]]; do env+=("$1"); shift; done
  shift
  rm -f ctrl-c.pipe ctrl-c.err
  mkfifo ctrl-c.pipe
  env "${env[@]}" "$tool" "$@" >ctrl-c.pipe 2>ctrl-c.err &
  local pid=$! fd line seen=0
  exec {fd}<ctrl-c.pipe
  while IFS= read -r -t 60 -u "$fd" line; do
    if [[ "$line" == *"$phase"* ]]; then seen=1; break; fi
  done
  kill -INT "$pid" 2>/dev/null
  # The rest of its output, up to its end (end of file on the pipe).
  local ended=0
  while :; do
    IFS= read -r -t 30 -u "$fd" line && continue
    [[ $? -le 128 ]] && ended=1  # end of file, not the time-out
    break
  done
  exec {fd}<&-
  if [[ $ended -eq 0 ]]; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    fail "Ctrl-C $name: still running 30 s after Ctrl-C" "$(cat ctrl-c.err)"
    return
  fi
  wait "$pid"
  local rc=$?
  if [[ $seen -eq 0 ]]; then
    fail "Ctrl-C $name: the output never showed \"$phase\" (exit $rc)" "$(cat ctrl-c.err)"
  elif [[ $rc -ne $status || "$(cat ctrl-c.err)" != *"$text"* ]]; then
    fail "Ctrl-C $name: exit $rc (wanted $status), wanted \"$text\" on stderr:" "$(cat ctrl-c.err)"
  else
    passed=$((passed + 1))
  fi
}
head -c 21465258 /dev/zero | tr '\000' '\001' >full.rbf
# The real clock where the card must really take its time: a PROM erase that
# never finishes (the card library polls it every 2 s for two minutes), the
# 1 s pause and the stream of a full load.
never_erased="QUORUSB_CLOCK= QUORUSB_SIM_PROM_ERASE_STATUS=1"
ctrl_c_case prom-erase "erasing PROM 2" 130 \
  "interrupted: PROM 2 is left as the card has it (its erase may still be running); erase or write it again" \
  $never_erased -- prom erase 2
ctrl_c_case prom-write-erasing "erasing PROM 2" 130 "interrupted: PROM 2 is left as the card has it" \
  $never_erased -- prom write 2 four.bin
ctrl_c_case load-gen2-erasing "erasing PROM 2" 130 "interrupted: PROM 2 is left as the card has it" \
  $never_erased -- load gen2.img
ctrl_c_case load-stream "loading full.rbf into the FPGA" 130 "interrupted: the FPGA is not configured" \
  QUORUSB_CLOCK= QUORUSB_SIM_FPGA_STREAM_BYTES=21465258 -- load full.rbf
# A long register read shows its words as they come, and stops: the reader
# takes one line and leaves the rest in the pipe until after Ctrl-C, so the
# card sees only the reads of the words shown or about to be.
rm -f ctrl-c.pcap
ctrl_c_case reg-long-read "0000000: " 130 "interrupted" -- --capture ctrl-c.pcap reg 0.65536
reads=$(python3 "$transfers" ctrl-c.pcap | grep -c '^bulk 04 0000')
[[ $reads -gt 0 && $reads -lt 65536 ]] && passed=$((passed + 1)) ||
  fail "Ctrl-C reg: the card saw $reads reads (wanted some, and fewer than all 65536)"
# listen ends with Ctrl-C as planned.
ctrl_c_case listen "interrupt 1" 0 "" QUORUSB_SIM_INTERRUPT_MS=5 -- listen

# On a terminal a PROM pass shows the erase, with the time elapsed, and then
# the write moving.
# (Under wine a console draws the spaces between words as cursor moves: they
# become spaces again, and every other escape is dropped.)
console_text() { perl -pe 's/\e\[(\d*)C/" " x ($1 || 1)/ge; s/\e\[[0-9;?]*[A-Za-z]//g'; }
prom_tty=$(script -qec "$tool prom write 2 four.bin" /dev/null 2>&1 | console_text)
[[ "$prom_tty" == *"erasing PROM 2 ... 0:00 elapsed"*"PROM 2 ["*"100%"* ]] && passed=$((passed + 1)) ||
  fail "PROM erase, then write, on a terminal" "$prom_tty"
erase_tty=$(script -qec "$tool prom erase 2" /dev/null 2>&1 | console_text)
[[ "$erase_tty" == *"erasing PROM 2 ... 0:00 elapsed"*"PROM 2 erased"* ]] && passed=$((passed + 1)) ||
  fail "PROM erase on a terminal" "$erase_tty"

# The man page and the completion know every command --help lists.
commands=$("$tool" --help | tr -d '\r' | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
for c in $commands; do
  grep -q "^\.BI\? \"\?$c\b" "$source_dir/tools/kel-card/kel-card.1" || { fail "man page lacks $c"; continue; }
  grep -qw "$c" "$source_dir/tools/kel-card/kel-card.bash" || { fail "completion lacks $c"; continue; }
  passed=$((passed + 1))
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
