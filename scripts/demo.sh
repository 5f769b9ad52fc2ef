#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job on the simulated card.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUORUSB_BUILD_TESTS=OFF -DQUORUSB_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"

# A configuration stream the simulated FPGA accepts.
build/release/bin/kel-sim-image build/release/gen3_ex_kel.rbf >/dev/null
QUORUSB_BACKEND=sim build/release/bin/kel-card --load build/release/gen3_ex_kel.rbf
