#!/bin/sh
# Installs the dependencies, builds, and runs the whole test suite, fuzzes each fuzz target for a
# few seconds; then the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
# A test that fails gets one more run. One that passes only then still passes the suite, but is
# named at the end, so that an intermittent test shows instead of being lost in the log.
log="build/ctest-output.txt"
{
  status=0
  ctest --test-dir build -j "$(nproc)" --output-on-failure --timeout 600 --repeat until-pass:2 ||
    status=$?
  echo "$status" >build/ctest-status
} 2>&1 | tee "$log"
status=$(cat build/ctest-status)
second=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*.*/\1/p' "$log" | sort -u)
if [ -n "$second" ]; then
  echo "Failed on the first run (see above); passed on the second unless listed as failed:"
  echo "$second" | sed 's/^/  /'
fi
[ "$status" -eq 0 ] || exit "$status"
node --test web/test
# Every fuzz target briefly from its seed corpus (the corpora were replayed above as tests).
scripts/fuzz.sh 10
scripts/build.sh build-asan -DQUILLMARK_SANITIZE=ON -DQUILLMARK_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit -j "$(nproc)" --output-on-failure --timeout 600
