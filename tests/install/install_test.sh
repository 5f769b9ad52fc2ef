#!/usr/bin/env bash
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
src="$2"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

DESTDIR="$root" cmake --install "$build" --prefix /opt/quorusb >/dev/null
prefix="$root/opt/quorusb"
lib=$(ls -d "$prefix"/lib*/ | head -n 1)
[[ -f "$root/usr/lib/udev/rules.d/60-quorusb.rules" ]] || { echo "udev rule not installed"; exit 1; }
[[ -f "$lib/cmake/QuorUsb/QuorUsbConfig.cmake" ]] || { echo "CMake package config not installed"; exit 1; }
[[ -f "$prefix/share/man/man1/kel-card.1" ]] || { echo "kel-card man page not installed"; exit 1; }
[[ -f "$prefix/share/bash-completion/completions/kel-card" ]] || { echo "kel-card completion not installed"; exit 1; }

# KelBios is bound to QuorUsb at load time: it does not load without it.
libraries=$(ldd "$lib/libKelBios.so")
[[ "$libraries" == *"libQuorUsb.so.1 => $lib"* ]] || { echo "libKelBios.so does not load libQuorUsb.so from beside it"; echo "$libraries"; exit 1; }

export PKG_CONFIG_PATH="$lib/pkgconfig"
export LD_LIBRARY_PATH="$lib"
flags=""
[[ -n "${QUORUSB_SANITIZE:-}" ]] && flags="-fsanitize=$QUORUSB_SANITIZE"

g++ -std=c++17 $flags "$src/outside_program.cpp" -o "$root/cpp_program" $(pkg-config --cflags --libs quorusb)
"$root/cpp_program" >/dev/null
gcc -std=c99 $flags "$src/outside_program.c" -o "$root/c_program" $(pkg-config --cflags --libs kelbios)
(cd "$root" && ./c_program)
gcc -std=c99 -Wall -Wextra -Wstrict-prototypes -Werror $flags "$src/outside_flat_program.c" -o "$root/c_flat_program" \
  $(pkg-config --cflags --libs quorusb)
(cd "$root" && ./c_flat_program)
echo "4 passed, 0 failed"
