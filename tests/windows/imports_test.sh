#!/usr/bin/env bash
# The installed DLLs and programs import nothing but our own DLLs and
# Windows' own: no MinGW runtime DLL (libstdc++, libgcc, winpthread) that a
# Windows machine would lack.
#
#   imports_test.sh OBJDUMP INSTALLED_BIN_FOLDER
set -euo pipefail
objdump="$1" bin="$2"
ours='^(QuorUsb|KelBios|QuorCardSim)\.dll$'
windows='^(KERNEL32|msvcrt|USER32|ADVAPI32|SETUPAPI|WINUSB|WINMM|ole32|SHELL32|WS2_32|bcrypt|ntdll)\.dll$|^api-ms-win-'

failed=0
count=0
for file in "$bin"/*.dll "$bin"/*.exe; do
  [[ -e "$file" ]] || continue
  count=$((count + 1))
  while read -r name; do
    if ! grep -qiE "$ours" <<<"$name" && ! grep -qiE "$windows" <<<"$name"; then
      echo "$(basename "$file") imports $name, which is neither ours nor part of Windows"
      failed=1
    fi
  done < <("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
done
[[ $count -gt 0 ]] || { echo "nothing installed in $bin"; exit 1; }
[[ $failed -eq 0 ]] || exit 1
echo "$count files import only our DLLs and Windows' own"
