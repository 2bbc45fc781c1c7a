#!/bin/sh
# Builds one fuzz target with clang, replays the kept regressions, then fuzzes from the seed
# corpus for a bounded time. Usage: run.sh SOURCE_DIR WORK_DIR SECONDS [TARGET]
# TARGET is record_decoder (the default), pipeline or liveview; the fuzzer is TARGET_fuzz.
# Seeds: those record_seeds writes for the decoder, else the files of seeds/TARGET/ and
# the repository's own files of that kind. Regressions: regressions/TARGET/ (and, for the
# decoder, the files directly in regressions/).
set -eu
src=$1 work=$2 seconds=$3 target=${4:-record_decoder}
here=$src/tests/fuzz
fuzz="$work/build/${target}_fuzz"

cmake -S "$here/project" -B "$work/build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DULMAR_SOURCE_DIR="$src" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
targets="${target}_fuzz"
[ "$target" = record_decoder ] && targets="$targets record_seeds"
# shellcheck disable=SC2086
cmake --build "$work/build" -j4 --target $targets >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

rm -rf "$work/seeds" "$work/corpus" "$work/artifacts"
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
options="-rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=10"
# The YAML inputs stay small: their aliases make them large enough.
yaml="-dict=$here/yaml.dict -max_len=4096"
case $target in
  record_decoder)
    "$work/build/record_seeds" "$work/seeds" ;;
  pipeline)
    cp "$here/seeds/pipeline/"* "$src/pipeline.yaml" "$work/seeds/"
    cp "$src/demo/pipeline.yaml" "$work/seeds/demo-pipeline.yaml"
    options="$options $yaml" ;;
  liveview)
    cp "$here/seeds/liveview/"* "$src/pellam/config.yaml" "$work/seeds/"
    options="$options $yaml" ;;
  *)
    echo "run.sh: unknown target $target" >&2; exit 2 ;;
esac

# Inputs that once failed stay as regressions.
set --
for f in "$here/regressions/$target"/*; do [ -f "$f" ] && set -- "$@" "$f"; done
if [ "$target" = record_decoder ]; then
  for f in "$here/regressions"/*; do [ -f "$f" ] && set -- "$@" "$f"; done
fi
if [ $# -gt 0 ]; then
  # shellcheck disable=SC2086
  "$fuzz" $options "$@"
fi
# shellcheck disable=SC2086
if ! "$fuzz" $options -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds"; then
  echo "fuzzing found a failure; keep the input from $work/artifacts/ in $here/regressions/$target/" >&2
  exit 1
fi
