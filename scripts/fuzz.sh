#!/bin/sh
# Builds the libFuzzer targets (clang-14, ASan + UBSan, build-fuzz/) and fuzzes each one in turn
# for the given seconds (default 60), starting from its seed corpus. New inputs go to
# build-fuzz/corpus/<target>/ (the repository's seeds are never written to); a crash, leak or
# time-out stops the script with the reproducer in build-fuzz/findings/. Inputs in
# fuzz/pending/<target>/ still fail until their mend lands; try them with
# build-fuzz/fuzz/<target>_fuzz fuzz/pending/<target>/*.
# Usage: scripts/fuzz.sh [seconds-per-target] [target-name...]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
dir=build-fuzz
CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S . -B "$dir" -G Ninja -DQUILLMARK_FUZZ=ON \
  -DQUILLMARK_TESTS=OFF -DQUILLMARK_BENCH=OFF >/dev/null
names=${*:-$(ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz\.cpp$||')}
targets=$(for n in $names; do printf '%s_fuzz ' "$n"; done)
# shellcheck disable=SC2086
cmake --build "$dir" -j "$(nproc)" --target $targets
mkdir -p "$dir/findings"
for name in $names; do
  work="$dir/corpus/$name"
  mkdir -p "$work"
  echo "== $name: $seconds s"
  # -close_fd_mask=1: some parsers print to standard output by design.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/${name}-" "$work" "fuzz/corpus/$name"
done
