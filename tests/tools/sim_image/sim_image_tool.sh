#!/usr/bin/env bash
# kel-sim-image: its options, its help, and the bytes of the files it writes.
#   sim_image_tool.sh KEL_SIM_IMAGE
set -uo pipefail
tool=$(realpath "$1")
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"

failed=0
check() {  # NAME GOT WANT
  if [[ "$2" != "$3" ]]; then
    echo "FAILED $1: got '$2', want '$3'"
    failed=1
  fi
}
status() { "$@" >/dev/null 2>&1; echo $?; }
header() { od -An -tx1 -N21 "$1" | tr -s ' \n' ' ' | sed 's/^ //;s/ $//'; }

# Options are options, never file names.
out=$("$tool" --version)
check version-rc $? 0
check version-text "${out%% *}" kel-sim-image
check version-writes-nothing "$(ls -A)" ""
check help-rc "$(status "$tool" --help)" 0
"$tool" --help | grep -q -- '--header-length' || { echo "FAILED help: no --header-length"; failed=1; }
check unknown-type "$(status "$tool" --type 4 x.bin)" 2
check field-without-type "$(status "$tool" --major 4 x.bin)" 2
check header-too-short "$(status "$tool" --type 2 --header-length 20 x.bin)" 2
check major-too-big "$(status "$tool" --type 2 --major 256 x.bin)" 2
check unknown-option "$(status "$tool" --fast)" 2
check nothing-written "$(ls -A)" ""
check unwritable "$(status "$tool" no/such/folder/x.bin)" 1

# The raw stream, by default into gen3_ex_kel.rbf.
check raw-rc "$(status "$tool")" 0
check raw-size "$(stat -c %s gen3_ex_kel.rbf)" 21465258
check raw-named-rc "$(status "$tool" raw.rbf)" 0
cmp -s raw.rbf gen3_ex_kel.rbf || { echo "FAILED raw-named: differs"; failed=1; }

# Image containers: magic, header length, version fields, type, 2 at byte 20.
check type3-rc "$(status "$tool" --type 3 --major 4 --minor 9 --design 0 --nibble 2 --header-length 32 img3.bin)" 0
check type3-size "$(stat -c %s img3.bin)" $((32 + 5982208))
check type3-header "$(header img3.bin)" "12 34 55 aa 00 00 00 20 00 00 00 00 04 09 00 02 03 00 00 00 02"
check type2-rc "$(status "$tool" -t 2 img2.bin)" 0
check type2-size "$(stat -c %s img2.bin)" $((64 + 4133376))
check type2-header "$(header img2.bin)" "12 34 55 aa 00 00 00 40 00 00 00 00 03 07 01 00 02 00 00 00 02"
check type5-rc "$(status "$tool" --type 5 img5.bin)" 0
check type5-size "$(stat -c %s img5.bin)" $((64 + 21465258))
check type5-header "$(header img5.bin)" "12 34 55 aa 00 00 00 40 00 00 00 00 03 07 01 00 05 00 00 00 02"
cmp -s -i 64:0 img5.bin raw.rbf || { echo "FAILED type5-payload: not the raw stream"; failed=1; }
check default-name-rc "$(status "$tool" --type 2)" 0
check default-name "$(ls image-type2.bin)" image-type2.bin

exit $failed
