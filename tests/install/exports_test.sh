#!/usr/bin/env bash
# A shared library exports exactly the names its linker version script lists:
# nothing else, nothing that no installed header declares, and every listed
# name that a public header declares.
#
#   exports_test.sh LIBRARY EXPORTS_MAP HEADER_OR_FOLDER...
set -euo pipefail
library="$1"
map="$2"
shift 2
headers=()
for h in "$@"; do  # folders stand for the headers in them
  if [[ -d "$h" ]]; then headers+=("$h"/*.h); else headers+=("$h"); fi
done

# The names of the map's global section: quoted lines are exact demangled
# names, unquoted ones patterns (C names, or C++ names with a trailing *).
mapfile -t listed < <(sed -e 's|/\*.*\*/||g' "$map" | sed -n '/global:/,/local:/p' |
  grep -vE 'global:|local:|extern|^\s*[{}];?\s*$|^\s*$' |
  sed -E 's/^\s+//; s/;\s*$//')

mapfile -t exported < <(nm -D --defined-only "$library" | c++filt | sed -E 's/^[0-9a-f]+ [A-Za-z] //' | sort -u)

# Each entry as an extended regular expression over whole names.
regex() {
  local entry="$1" exact=0
  if [[ "$entry" == \"*\" ]]; then entry="${entry:1:${#entry}-2}"; exact=1; fi
  entry=$(printf '%s' "$entry" | sed -E 's/[][\.^$*+?(){}|/]/\\&/g')
  [[ $exact -eq 1 ]] || entry="${entry//\\\*/.*}"
  printf '^%s$\n' "$entry"
}
patterns=$(mktemp)
trap 'rm -f "$patterns"' EXIT
for entry in "${listed[@]}"; do regex "$entry"; done >"$patterns"

failed=0
unlisted=$(printf '%s\n' "${exported[@]}" | grep -vE -f "$patterns" || true)
if [[ -n "$unlisted" ]]; then
  echo "exported but not listed in $(basename "$map"):"
  echo "$unlisted"
  failed=1
fi

# Every exported name is declared by an installed header: each part of its
# qualified name (namespaces, class, member) is a word of the headers' code
# (comments left out), so that nothing internal leaks out under a broad
# pattern of the map.
declared=$(perl -0pe 's{/\*.*?\*/}{ }gs; s{//[^\n]*}{}g' "${headers[@]}")
for name in "${exported[@]}"; do
  qualified="${name#vtable for }"; qualified="${qualified#typeinfo name for }"; qualified="${qualified#typeinfo for }"
  qualified="${qualified%%(*}"; qualified="${qualified%% const}"
  qualified=$(printf '%s' "$qualified" | sed -E 's/<[^>]*>//g; s/operator.*$/operator/; s/~//g')
  IFS=: read -r -a parts <<<"${qualified//::/:}"
  for part in "${parts[@]}"; do
    part="${part##* }"
    [[ -z "$part" ]] && continue
    if ! grep -qw -- "$part" <<<"$declared"; then
      echo "exported, but no installed header declares it: $name"
      failed=1
      break
    fi
  done
done

# Every listed name a public header declares is really exported.
for entry in "${listed[@]}"; do
  plain="${entry//\"/}"
  if [[ "$plain" == *::* || "$plain" == *" "* ]]; then
    # C++: a class pattern may match nothing (a class whose members are all
    # inline); an exact name must be there when its class or function is
    # declared.
    [[ "$entry" != \"*\" ]] && continue
    key="${plain%%(*}"; key="${key##*::}"; key="${key##* }"
    [[ -z "$key" ]] && continue
    grep -qwF -- "$key" "${headers[@]}" || continue
  else
    # C: a function declared at file scope (not a class member of that name).
    [[ "$plain" == *\** ]] && continue
    grep -qE "^[A-Za-z_].*\b${plain}\s*\(" "${headers[@]}" || continue
  fi
  if ! printf '%s\n' "${exported[@]}" | grep -qE "$(regex "$entry")"; then
    echo "declared in a public header and listed, but not exported: $plain"
    failed=1
  fi
done

[[ $failed -eq 0 ]] || exit 1
echo "$(basename "$library"): ${#exported[@]} names exported, all listed"
