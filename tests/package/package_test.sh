#!/usr/bin/env bash
# The Debian package on this machine: lintian finds no error; it installs
# (dpkg -i) where nothing of it is yet; the installed kel-card runs on the
# simulated card; C programs and a CMake project build against the installed
# files with pkg-config and find_package alone; and dpkg -r takes it all away
# again, leaving nothing behind. Needs root.
#
#   package_test.sh PACKAGE.deb SOURCE_DIR
set -euo pipefail
deb=$(realpath "$1")
src=$(realpath "$2")

passed=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAILED: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || fail "installing a package needs root"
name=$(dpkg-deb -f "$deb" Package)

# One run at a time on this machine.
exec 9>/run/lock/quorusb-package-test.lock
flock -n 9 || fail "another package test is running"

lint=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
[[ -n "$lint" ]] && echo "$lint"
! grep -q '^E:' <<<"$lint" || fail "lintian reports errors"
pass

# The package's files and links, and the folders only it brings (those not
# on the machine before).
listing=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv)
mapfile -t owned < <(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | sed 's|^\.||')
mapfile -t dirs < <(awk '$1 ~ /^d/ { print $6 }' <<<"$listing" | sed 's|^\.||; s|/$||' | grep .)
fresh_dirs=()
for d in "${dirs[@]}"; do
  [[ -e "$d" ]] || fresh_dirs+=("$d")
done
[[ ${#owned[@]} -gt 20 && ${#dirs[@]} -gt 10 ]] || fail "could not list the package's files"

# Nothing of it may be on the machine yet: neither the package nor a file
# installed some other way (cmake --install --prefix /usr), which dpkg would
# overwrite and then remove.
status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
[[ -z "$status" || "$status" == not-installed ]] || fail "$name is already installed ($status); remove it first: dpkg -r $name"
for f in "${owned[@]}"; do
  [[ ! -e "$f" && ! -L "$f" ]] || fail "$f is already on this machine; the package would overwrite it"
done

work=$(mktemp -d)
cleanup() {
  local s
  s=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
  if [[ -n "$s" && "$s" != not-installed ]]; then dpkg -r "$name" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -i "$deb" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log"; fail "dpkg -i"; }
for f in "${owned[@]}"; do
  [[ -e "$f" || -L "$f" ]] || fail "$f not installed"
done
pass

# Nothing from a build tree: only what the package put in place.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH KELCARD_LIB_DIR QUORUSB_CAPTURE
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=/usr/lib/$multiarch
for link in libQuorUsb.so.1 libQuorUsb.so libKelBios.so.3 libKelBios.so; do
  [[ -L "$libdir/$link" && -e "$libdir/$link" ]] || fail "$libdir/$link is not a link to the library"
done
[[ -f /usr/lib/udev/rules.d/60-quorusb.rules ]] || fail "udev rule not in /usr/lib/udev/rules.d"
[[ -f /usr/share/man/man1/kel-card.1.gz ]] || fail "kel-card man page not installed"
[[ -f /usr/share/bash-completion/completions/kel-card ]] || fail "kel-card bash completion not installed"
# Wireshark loads the dissector from the package's place without being told.
if command -v tshark >/dev/null; then
  tshark -G plugins 2>/dev/null | grep -q "kelcard.lua" || fail "tshark does not load the installed kelcard.lua"
fi
# The library a program loads, as a real path.
loads() { realpath "$(ldd "$1" | sed -n "s/^\s*$2 => \(\S*\) .*/\1/p")"; }
[[ "$(loads /usr/bin/kel-card libQuorUsb.so.1)" == "$(realpath "$libdir/libQuorUsb.so.1")" ]] \
  || { ldd /usr/bin/kel-card; fail "kel-card does not use the installed library"; }
(cd "$work" && QUORUSB_BACKEND=sim QUORUSB_CLOCK=virtual /usr/bin/kel-card --sim info >"$work/info.out" 2>&1) \
  || { cat "$work/info.out"; fail "kel-card --sim info"; }
grep -q KELSIM0000000001 "$work/info.out" || { cat "$work/info.out"; fail "kel-card --sim info shows no simulated card"; }
pass

for pc in kelbios quorusb; do
  [[ "$(pkg-config --variable=libdir $pc)" == "$libdir" ]] || fail "pkg-config does not find the installed $pc.pc"
done
gcc -std=c99 -Wstrict-prototypes -Werror "$src/tests/install/outside_program.c" -o "$work/c_program" \
  $(pkg-config --cflags --libs kelbios)
gcc -std=c99 -Wall -Wextra -Wstrict-prototypes -Werror "$src/tests/install/outside_flat_program.c" \
  -o "$work/c_flat_program" $(pkg-config --cflags --libs quorusb)
(cd "$work" && ./c_program && ./c_flat_program) || fail "C programs built with pkg-config"
[[ "$(loads "$work/c_program" libKelBios.so.3)" == "$(realpath "$libdir/libKelBios.so.3")" ]] \
  || fail "the C program does not use the installed library"
cmake -S "$src/tests/install/consumer" -B "$work/consumer" >"$work/consumer.log" 2>&1 \
  && cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log"; fail "find_package(QuorUsb) against the installed package"; }
(cd "$work" && "$work/consumer/c_consumer") || fail "find_package C consumer"
pass

# The Python package finds the installed libraries by itself.
found=$(cd "$work" && PYTHONPATH="$src/python/src" PYTHONDONTWRITEBYTECODE=1 QUORUSB_BACKEND=sim QUORUSB_CLOCK=virtual \
  /usr/bin/python3 -c 'import kelcard; c = kelcard.Card(); print(kelcard.library_version(), hex(c.id_codes()[0]))') \
  || fail "the Python package on the installed libraries"
[[ "$found" == "$(dpkg-deb -f "$deb" Version) 0xab1c0dd" ]] || fail "the Python package found '$found'"
pass

dpkg -r "$name" >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; fail "dpkg -r"; }
status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
[[ -z "$status" || "$status" == not-installed ]] || fail "after dpkg -r the package is still known to dpkg ($status)"
for f in "${owned[@]}" "${fresh_dirs[@]}"; do
  [[ ! -e "$f" && ! -L "$f" ]] || fail "$f is left behind after dpkg -r"
done
left=$(ls /var/lib/dpkg/info/"$name".* /var/lib/dpkg/info/"$name":* 2>/dev/null || true)
[[ -z "$left" ]] || fail "dpkg keeps files of the package: $left"
pass

echo "$passed passed, 0 failed"
