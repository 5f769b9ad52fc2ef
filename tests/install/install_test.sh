#!/usr/bin/env bash
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
src="$2"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

passed=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAILED: $*"; exit 1; }

DESTDIR="$root" cmake --install "$build" --prefix /opt/quorusb >/dev/null
prefix="$root/opt/quorusb"
lib=$(ls -d "$prefix"/lib*/ | head -n 1)
lib="${lib%/}"
# Everything under the prefix, so that an install as a normal user into a
# folder of one's own succeeds; the udev rule too.
[[ -f "$prefix/lib/udev/rules.d/60-quorusb.rules" ]] || fail "udev rule not installed under the prefix"
leftovers=$(cd "$root" && find . -mindepth 1 -maxdepth 2 ! -path ./opt ! -path ./opt/quorusb)
[[ -z "$leftovers" ]] || fail "installed outside the prefix: $leftovers"
[[ -f "$lib/cmake/QuorUsb/QuorUsbConfig.cmake" ]] || fail "CMake package config not installed"
[[ -f "$prefix/include/quorusb/version.h" ]] || fail "version header not installed"
[[ -f "$prefix/share/man/man1/kel-card.1" ]] || fail "kel-card man page not installed"
[[ -f "$prefix/share/bash-completion/completions/kel-card" ]] || fail "kel-card completion not installed"
[[ -f "$lib/wireshark/plugins/kelcard.lua" ]] || fail "the Wireshark dissector is not among the Lua plugins"
pass

# KelBios is bound to QuorUsb at load time: it does not load without it.
libraries=$(ldd "$lib/libKelBios.so")
[[ "$libraries" == *"libQuorUsb.so.1 => $lib/"* ]] || { echo "$libraries"; fail "libKelBios.so does not load libQuorUsb.so from beside it"; }
pass

# The installed tools start without LD_LIBRARY_PATH and find the installed
# libraries, not the build tree's.
unset LD_LIBRARY_PATH
for tool in kel-card kel-endpoint kel-sim-image; do
  [[ -x "$prefix/bin/$tool" ]] || fail "$tool not installed"
  found=$(ldd "$prefix/bin/$tool")
  [[ "$found" != *"not found"* ]] || { echo "$found"; fail "$tool cannot find its libraries"; }
  [[ "$found" != *"$build"* ]] || { echo "$found"; fail "$tool uses the build tree's libraries"; }
done
"$prefix/bin/kel-endpoint" --help >/dev/null || fail "installed kel-endpoint --help"
"$prefix/bin/kel-card" --help >/dev/null || fail "installed kel-card --help"
# The simulated card is found beside the installed card library.
(cd "$root" && QUORUSB_CLOCK=virtual "$prefix/bin/kel-card" --sim info >"$root/kel-card.out" 2>&1) \
  || { cat "$root/kel-card.out"; fail "installed kel-card --sim"; }
pass

export PKG_CONFIG_PATH="$lib/pkgconfig"
flags=""
[[ -n "${QUORUSB_SANITIZE:-}" ]] && flags="-fsanitize=$QUORUSB_SANITIZE"

# pkg-config users, as the README shows them.
g++ -std=c++17 $flags "$src/outside_program.cpp" -o "$root/cpp_program" $(pkg-config --cflags --libs quorusb)
"$root/cpp_program" >/dev/null || fail "C++ program built with pkg-config"
gcc -std=c99 -Wstrict-prototypes -Werror $flags "$src/outside_program.c" -o "$root/c_program" $(pkg-config --cflags --libs kelbios)
(cd "$root" && ./c_program) || fail "C program built with pkg-config"
gcc -std=c99 -Wall -Wextra -Wstrict-prototypes -Werror $flags "$src/outside_flat_program.c" -o "$root/c_flat_program" \
  $(pkg-config --cflags --libs quorusb)
(cd "$root" && ./c_flat_program) || fail "C program on the flat interface built with pkg-config"
pass

# A CMake project with find_package; it asks for C++11 and gets C++17 from
# the library's target.
consumer="$root/consumer-build"
cmake_flags=()
[[ -n "$flags" ]] && cmake_flags+=("-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags")
cmake -S "$src/consumer" -B "$consumer" -DCMAKE_PREFIX_PATH="$prefix" "${cmake_flags[@]}" >"$root/consumer.log" 2>&1 \
  || { cat "$root/consumer.log"; fail "find_package(QuorUsb)"; }
cmake --build "$consumer" >>"$root/consumer.log" 2>&1 || { cat "$root/consumer.log"; fail "building the find_package consumer"; }
"$consumer/cpp_consumer" >/dev/null || fail "find_package C++ consumer"
(cd "$root" && "$consumer/c_consumer") || fail "find_package C consumer"
pass

echo "$passed passed, 0 failed"
