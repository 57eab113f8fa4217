#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite twice through ctest:
# once as built for release, once under AddressSanitizer and UndefinedBehaviorSanitizer; then the
# fuzz targets over their corpora in a clang build of their own.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)
bash scripts/print_skips.sh build

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j"$jobs" --timeout 900)
bash scripts/print_skips.sh build-asan

# Every fuzz target over its committed corpus (fuzz/corpus/), then a short bounded run of each,
# in a clang build tree of its own (build-fuzz).
bash fuzz/ci_fuzz.sh "${TARN_FUZZ_SECONDS:-10}"
