#!/usr/bin/env bash
# Both logs start afresh when the libraries load, but a non-empty log of an
# earlier run is kept (name.1.log, older ones moved up to name.3.log, the
# oldest dropped); an empty log replaces nothing.
#   log_generations.sh PROGRAM   (a program linking the BIOS library)
set -euo pipefail
program="$1"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
mkdir Logs

failed=0
expect() {  # expect FILE CONTENT
  local got
  # Lines, not line ends: a Windows program's log ends them with CR LF.
  got=$(tr -d '\r' <"$1" 2>/dev/null || echo "<missing>")
  if [[ "$got" != "$2" ]]; then
    echo "FAILED: $1: expected '$2', got '$got'"
    failed=$((failed + 1))
  fi
}
run() { "$program" >/dev/null; }

echo "run 0 bios" >Logs/kelbios.log
echo "run 0 card" >Logs/quorusb.log
run
expect Logs/kelbios.log "PCIEKELCloseHardwareDriver"
expect Logs/kelbios.1.log "run 0 bios"
expect Logs/quorusb.1.log "run 0 card"
[[ ! -s Logs/quorusb.log ]] || { echo "FAILED: quorusb.log not emptied"; failed=$((failed + 1)); }

# An empty log moves nothing: quorusb.1.log still holds run 0.
run
expect Logs/quorusb.1.log "run 0 card"
[[ ! -e Logs/quorusb.2.log ]] || { echo "FAILED: an empty quorusb.log was kept"; failed=$((failed + 1)); }

# Generations move up and the oldest beyond three goes.
echo "run A" >Logs/kelbios.log; run
echo "run B" >Logs/kelbios.log; run
echo "run C" >Logs/kelbios.log; run
expect Logs/kelbios.1.log "run C"
expect Logs/kelbios.2.log "run B"
expect Logs/kelbios.3.log "run A"
[[ ! -e Logs/kelbios.4.log ]] || { echo "FAILED: more than three generations kept"; failed=$((failed + 1)); }

[[ $failed -eq 0 ]] || exit 1
echo "log generations: passed"
