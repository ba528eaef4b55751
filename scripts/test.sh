#!/bin/sh
# Installs the dependencies, builds, and runs the whole test suite, fuzzes each fuzz target for a
# few seconds; then the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
ctest --test-dir build -j "$(nproc)" --output-on-failure --timeout 600
node --test web/test
# Every fuzz target briefly from its seed corpus (the corpora were replayed above as tests).
scripts/fuzz.sh 10
scripts/build.sh build-asan -DQUILLMARK_SANITIZE=ON -DQUILLMARK_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit -j "$(nproc)" --output-on-failure --timeout 600
