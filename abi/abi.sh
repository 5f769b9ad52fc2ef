#!/usr/bin/env bash
# The exported ABI of the shared libraries against the last release's, with
# libabigail (Debian's abigail-tools). The release's ABI lies beside this
# script, one file per library named after it (libQuorUsb.abi, ...).
#
#   abi.sh check LIBRARY.so HEADER_DIR...    compare a built library with its file here
#   abi.sh record LIBRARY.so HEADER_DIR...   write the library's file here (at a release)
#
# The library needs its debug information (a RelWithDebInfo or Debug build).
# Only names and types declared under the HEADER_DIRs count: the libraries
# export nothing else, and their private types may change freely.
#
# check passes when the library keeps every exported name and the types they
# reach, listing what it adds; an incompatible change passes only together
# with a new SONAME (then record the new ABI). Exit 77: abigail-tools missing.
set -euo pipefail
here=$(dirname "$(realpath "$0")")

mode=${1:-}
lib=${2:-}
[[ ( "$mode" == check || "$mode" == record ) && -f "$lib" && $# -ge 3 ]] ||
  { echo "usage: abi.sh check|record LIBRARY.so HEADER_DIR..." >&2; exit 2; }
shift 2
if ! command -v abidw >/dev/null || ! command -v abidiff >/dev/null; then
  echo "abidw or abidiff not found (Debian package abigail-tools): ABI not checked"
  exit 77
fi

headers=()
for dir in "$@"; do headers+=(--headers-dir "$dir"); done
name=$(basename "$lib")
baseline=$here/${name%%.so*}.abi

# The same options for the record and the dump it is compared with; no paths
# of the build machine in either.
dump() {
  abidw --no-corpus-path --no-comp-dir-path --short-locs --drop-private-types "${headers[@]}" "$1"
}

if [[ "$mode" == record ]]; then
  dump "$lib" >"$baseline"
  echo "recorded $baseline"
  exit 0
fi

[[ -f "$baseline" ]] || { echo "FAILED: no recorded ABI $baseline (abi.sh record at a release)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dump "$lib" >"$work/current.abi"
soname() { sed -n "s/^<abi-corpus [^>]*soname='\([^']*\)'.*/\1/p" "$1"; }
old_soname=$(soname "$baseline")
new_soname=$(soname "$work/current.abi")

# abidiff's exit code is a bit set: 1 error, 2 usage, 4 a change, 8 an
# incompatible change (a name gone). Added names are changes too, so the
# changes are looked at a second time without them: whatever remains (a name
# gone, a type of an exported name changed) breaks programs built against
# the release.
status=0
abidiff "$baseline" "$work/current.abi" >"$work/report" || status=$?
(( status & 3 )) && { cat "$work/report"; echo "FAILED: abidiff could not compare $name"; exit 1; }
breaking=0
if (( status & 8 )); then
  breaking=1
elif (( status & 4 )); then
  rest=0
  abidiff --no-added-syms "$baseline" "$work/current.abi" >"$work/rest" || rest=$?
  (( rest & 3 )) && { cat "$work/rest"; echo "FAILED: abidiff could not compare $name"; exit 1; }
  (( rest & 12 )) && breaking=1
fi

cat "$work/report"
if (( breaking )); then
  if [[ "$new_soname" != "$old_soname" ]]; then
    echo "$name: incompatible with the release, and its SONAME changed ($old_soname -> $new_soname):" \
         "record its ABI (abi.sh record, or the abi-baseline target)"
    exit 0
  fi
  echo "FAILED: $name breaks the ABI of the release but keeps its SONAME $old_soname"
  exit 1
fi
if [[ "$new_soname" != "$old_soname" ]]; then
  echo "FAILED: $name changed its SONAME ($old_soname -> $new_soname) without breaking the ABI"
  exit 1
fi
if (( status & 4 )); then
  echo "$name: compatible with the release; added since (above)"
else
  echo "$name: the release's ABI, unchanged"
fi
