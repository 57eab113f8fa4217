#!/usr/bin/env bash
# Sets up the machine, builds the three programs and assembles the package directory build/package.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if [ -f package/assemble.sh ]; then
  bash package/assemble.sh build build/package
fi
