#!/usr/bin/env bash
# Cross-builds the Windows DLLs and programs with MinGW-w64, installs them into
# build/windows/install (with the API reference, made by the host's doxygen),
# packs the installed tree as a zip (build/package/) and
# runs the Windows tests under wine.
#   scripts/windows.sh            everything
#   QUORUSB_WINDOWS_TEST_RUNS=N   run the Windows tests N times (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ $(id -u) -eq 0 ]]; then sudo=(); else sudo=(sudo); fi
need=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 cmake ninja-build ccache googletest libcli11-dev
      nlohmann-json3-dev clang lld llvm zip doxygen)
missing=()
for p in "${need[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p"); done
if [[ ${#missing[@]} -gt 0 ]]; then
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build=$root/build/windows
deps=$build/deps
toolchain=$root/cmake/mingw-w64-x86_64.cmake
mkdir -p "$build"

# Dependencies for the cross build: GoogleTest from its Debian sources, built
# with the same toolchain; CLI11 and nlohmann-json are header-only and are
# copied with their CMake package files (never the host's /usr/include).
if [[ ! -f $deps/.done ]]; then
  rm -rf "$deps" "$build/googletest"
  cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$build/googletest" -j2 >/dev/null
  cmake --install "$build/googletest" >/dev/null
  mkdir -p "$deps/include" "$deps/share/cmake"
  cp -r /usr/include/CLI /usr/include/nlohmann "$deps/include/"
  cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$deps/share/cmake/"
  touch "$deps/.done"
fi

cmake -S . -B "$build/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUORUSB_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORUSB_BUILD_BENCHMARKS=ON \
  -DCMAKE_INSTALL_PREFIX="$build/install" >/dev/null
cmake --build "$build/build" -j2
rm -rf "$build/install"
cmake --install "$build/build" --strip >/dev/null
(cd "$build/build" && cpack -G ZIP -B "$root/build/package/windows" >/dev/null)
rm -rf "$root/build/package/windows/_CPack_Packages"
mv "$root"/build/package/windows/*.zip "$root/build/package/"
rmdir "$root/build/package/windows"

# A fresh wine prefix under the build folder, quiet. Its services start with
# the first wine process and would keep ctest's output pipe open, so the
# server and one program run before ctest; the server stops afterwards.
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1
runs=${QUORUSB_WINDOWS_TEST_RUNS:-1}
for ((run = 1; run <= runs; run++)); do
  ctest --test-dir "$build/build" --output-on-failure -j2
done
