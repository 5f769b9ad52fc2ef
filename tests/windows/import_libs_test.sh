#!/usr/bin/env bash
# An import library for Microsoft's toolchain offers every C export its .def
# file lists (the C++ names are GCC's and not for that toolchain).
#
#   import_libs_test.sh LLVM_NM LIB DEF
set -euo pipefail
nm="$1" lib="$2" def="$3"
symbols=$("$nm" "$lib" 2>/dev/null)
count=0
failed=0
while read -r name; do
  count=$((count + 1))
  grep -qE "^\s*[0-9a-fA-F]* *[A-Z] __imp_${name}$" <<<"$symbols" ||
    { echo "$(basename "$lib") lacks $name"; failed=1; }
done < <(sed -e 's/;.*//' "$def" | sed -n '/^EXPORTS/,$p' | awk 'NF && $1 != "EXPORTS" && $1 !~ /^_Z/ {print $1}')
[[ $count -gt 0 ]] || { echo "no C names in $def"; exit 1; }
[[ $failed -eq 0 ]] || exit 1
echo "$(basename "$lib"): all $count C exports of $(basename "$def")"
