#!/bin/sh
# The classifier node under a memory limit: each case sends four clips at once (clip-send) into
# a sabrel that runs in a cgroup v1 memory group of its own, with a downstream (clip-sink) that
# prints what arrives. Per node program and case: clips that arrived, detections, whether the
# node was killed, its peak (VmHWM; the group's max_usage beside it) and bare OpenCV's peak for
# one such frame; then the same clip sent alone to the same node, and whether every clip of the
# burst carried the hits of that one (same-hits). Needs root and a writable
# /sys/fs/cgroup/memory.
#
#   bench/sabrel_memory.sh [build-dir] [old-sabrel]
#
# ULMAR_MEMORY_CASES picks cases by name (default: all).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
old=${2:-}
send=$build/tools/clip-send/clip-send
sink=$build/tools/clip-sink/clip-sink
bench=$build/bench/sabrel_bench
cascades=/usr/share/opencv4/haarcascades
export ULMAR_AUTH_TOKEN=memory-bench
mem=/sys/fs/cgroup/memory
[ -w $mem ] || { echo "no writable $mem: run as root" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/three"
for f in frontalface_default eye profileface; do cp $cascades/haarcascade_$f.xml "$work/three/"; done
mkdir "$work/body"
for f in upperbody fullbody eye_tree_eyeglasses; do cp $cascades/haarcascade_$f.xml "$work/body/"; done
mkdir "$work/one"
cp $cascades/haarcascade_frontalface_default.xml "$work/one/"

# name limit(bytes, 0 = none) cascades(one|three|body) frames width height channels clips
cases="
1080p-body-512M 536870912 body 6 1920 1080 3 4
4096-grey-512M 536870912 one 1 4096 4096 1 4
1080p-three-1G 1073741824 three 10 1920 1080 3 4
4096-grey-2G 2147483648 one 1 4096 4096 1 4
8192-grey-none 0 one 1 8192 8192 1 4
1080p-three-none 0 three 10 1920 1080 3 3
"
port=18300

run_case() { # program name limit set frames width height channels clips
  prog=$1 name=$2 limit=$3 set=$4 frames=$5 width=$6 height=$7 channels=$8 clips=$9
  port=$((port + 2))
  group=$mem/ulmar-bench-$$-$port
  mkdir "$group" || return
  [ "$limit" != 0 ] && echo "$limit" > "$group/memory.limit_in_bytes"
  "$sink" -listen 127.0.0.1:$((port + 1)) > "$work/sink.out" 2> /dev/null &
  sinkpid=$!
  sh -c 'echo $$ > "$0" && exec "$@"' "$group/cgroup.procs" "$prog" -listen 127.0.0.1:$port \
    -sendoff 127.0.0.1:$((port + 1)) -classifiers "$work/$set/*.xml" > /dev/null 2> "$work/node.err" &
  nodepid=$!
  for _ in $(seq 100); do grep -q "Listening on" "$work/node.err" && break; sleep 0.1; done
  start=$(date +%s.%N)
  "$send" -to 127.0.0.1:$port -frames "$frames" -width "$width" -height "$height" -channels "$channels" \
    -count "$clips" -source "$name" > /dev/null 2>&1
  peak=0 killed=no
  for _ in $(seq 6000); do
    if ! kill -0 $nodepid 2> /dev/null; then killed=yes; break; fi
    hwm=$(awk '/VmHWM/ {print $2}' /proc/$nodepid/status 2> /dev/null)
    [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
    [ "$(grep -c "source=\"$name-" "$work/sink.out")" -ge "$clips" ] && break
    sleep 0.1
  done
  took=$(echo "$(date +%s.%N) - $start" | bc)
  arrived=$(grep -c "source=\"$name-" "$work/sink.out")
  same=no
  if [ "$killed" = no ]; then
    "$send" -to 127.0.0.1:$port -frames "$frames" -width "$width" -height "$height" -channels "$channels" \
      -count 1 -source "alone$name" > /dev/null 2>&1
    for _ in $(seq 3000); do grep -q "source=\"alone$name" "$work/sink.out" && break; sleep 0.1; done
    alone=$(grep "source=\"alone$name" "$work/sink.out" | sed 's/.*detections=//')
    kinds=$(grep "source=\"$name-" "$work/sink.out" | sed 's/.*detections=//' | sort -u)
    [ -n "$alone" ] && [ "$kinds" = "$alone" ] && [ "$arrived" -eq "$clips" ] && same=yes
  fi
  dets=$(grep "source=\"$name-" "$work/sink.out" | grep -o ' [0-9]*:"[^"]*":' | wc -l)
  lines=$(grep -c "DetectClassifiers" "$work/node.err")
  usage=$(cat "$group/memory.max_usage_in_bytes")
  kill $nodepid 2> /dev/null; wait $nodepid 2> /dev/null
  kill $sinkpid 2> /dev/null; wait $sinkpid 2> /dev/null
  rmdir "$group"
  printf '%-17s arrived %d/%d detections %4d same-hits %-3s detect-lines %d killed %-3s peak %5d MiB group %5d MiB %6.1f s\n' \
    "$name" "$arrived" "$clips" "$dets" "$same" "$lines" "$killed" $((peak / 1024)) $((usage / 1048576)) "$took"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in $(echo "$cases" | tr ' ' ','); do
  set -- $(echo "$c" | tr ',' ' ')
  [ -n "${ULMAR_MEMORY_CASES:-}" ] && ! echo " $ULMAR_MEMORY_CASES " | grep -q " $1 " && continue
  n=1; [ "$3" = three ] && n=3
  [ "$3" = body ] && n=body
  bare=$("$bench" --bare-peak-picture $n "$5" "$6" "$7")
  echo "== $1: bare OpenCV peak for one frame $((bare / 1024)) MiB"
  [ -n "$old" ] && run_case "$old" "$@" | sed 's/^/old /'
  run_case "$here/sabrel/sabrel" "$@" | sed 's/^/new /'
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
