#!/usr/bin/env bash
# A DLL exports exactly the names its .def file lists: nothing else, nothing
# missing, and the C names undecorated.
#
#   def_exports_test.sh OBJDUMP DLL DEF
set -euo pipefail
objdump="$1" dll="$2" def="$3"

# The export table: the rows after "[Ordinal/Name Pointer] Table".
mapfile -t exported < <("$objdump" -p "$dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s*\[ *[0-9]+\]' | awk '{print $NF}' | sort -u)
# The .def's names: the lines after EXPORTS, comments (;) dropped.
mapfile -t listed < <(sed -e 's/;.*//' "$def" | sed -n '/^EXPORTS/,$p' | grep -v '^EXPORTS' |
  awk 'NF {print $1}' | sort -u)

failed=0
extra=$(comm -23 <(printf '%s\n' "${exported[@]}") <(printf '%s\n' "${listed[@]}"))
missing=$(comm -13 <(printf '%s\n' "${exported[@]}") <(printf '%s\n' "${listed[@]}"))
if [[ -n "$extra" ]]; then
  echo "exported by $(basename "$dll") but not listed in $(basename "$def"):"
  echo "$extra"
  failed=1
fi
if [[ -n "$missing" ]]; then
  echo "listed in $(basename "$def") but not exported by $(basename "$dll"):"
  echo "$missing"
  failed=1
fi
[[ ${#exported[@]} -gt 0 ]] || { echo "no export table in $dll"; exit 1; }
[[ $failed -eq 0 ]] || exit 1
echo "$(basename "$dll"): ${#exported[@]} names exported, all listed in $(basename "$def")"
