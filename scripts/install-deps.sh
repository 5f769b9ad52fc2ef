#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root).
# Idempotent: asks apt only when a package is missing.
#   scripts/install-deps.sh          build + run
#   scripts/install-deps.sh --tests  also what the tests and benchmarks need
set -euo pipefail

packages=(build-essential cmake pkg-config libusb-1.0-0-dev pciutils libcli11-dev nlohmann-json3-dev)
if [[ "${1:-}" == "--tests" ]]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev tshark umockdev libumockdev-dev)
  # bench/compare.sh: Google Benchmark's comparison tool, which needs scipy
  packages+=(libbenchmark-tools python3-scipy)
  # SHA-256 of the recorded wire streams
  packages+=(libssl-dev)
  # microcontroller programs written by others, and an independent Intel HEX reader, for the loader tests
  packages+=(fxload ixo-usb-jtag hdmi2usb-fx2-firmware srecord)
  # libFuzzer and the sanitizers of clang, for scripts/fuzz.sh
  packages+=(clang libclang-rt-14-dev)
  # kel-card's tests: JSON read back, a pseudo-terminal for the progress bar
  packages+=(jq bsdutils)
  # the Python package: built and tested offline with Debian's own tools
  packages+=(python3-pytest python3-setuptools python3-wheel python3-venv)
  # the Debian package: its checker (dpkg-shlibdeps comes with build-essential)
  packages+=(lintian)
  # the API reference (docs target), its check in a browser, and the ABI check against the last release
  packages+=(doxygen chromium abigail-tools)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: ${missing[*]}. Run this script as root (or: sudo apt-get install ${missing[*]})." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
