#!/bin/sh
# Builds the record decoder fuzzer with clang, replays the kept regressions, then fuzzes
# from the seed corpus for a bounded time. Usage: run.sh SOURCE_DIR WORK_DIR SECONDS
set -eu
src=$1 work=$2 seconds=$3
here=$src/tests/fuzz

cmake -S "$here/project" -B "$work/build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DULMAR_SOURCE_DIR="$src" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j4 >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

rm -rf "$work/seeds" "$work/corpus" "$work/artifacts"
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
"$work/build/record_seeds" "$work/seeds"

fuzz="$work/build/record_decoder_fuzz"
limits="-rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=10"
# Inputs that once failed stay as regressions.
set -- "$here"/regressions/*
if [ -e "$1" ]; then
  # shellcheck disable=SC2086
  "$fuzz" $limits "$@"
fi
# shellcheck disable=SC2086
if ! "$fuzz" $limits -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds"; then
  echo "fuzzing found a failure; keep the input from $work/artifacts/ in $here/regressions/" >&2
  exit 1
fi
