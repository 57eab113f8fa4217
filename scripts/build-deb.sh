#!/usr/bin/env bash
# Builds the Debian package of Tarnwick from this tree: sets up the machine, builds the programs
# for the installed layout (prefix /usr), assembles the package directory and packs
# build/tarnwick_<version>_amd64.deb. Install it with: sudo apt install ./build/tarnwick_*_amd64.deb
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build -j"$(nproc)"
bash package/assemble.sh build build/package >/dev/null
rm -f build/tarnwick_*_amd64.deb
(cd build && cpack -G DEB >/dev/null)
ls build/tarnwick_*_amd64.deb
