#!/bin/sh
# Nodes under a memory limit, as users run them: each node in a cgroup v1 memory group of its
# own, every peer a process of its own outside it, a burst sent at once. Per row and program
# (old and new side by side): what arrived, whether the node was killed, its group's peak
# (max_usage_in_bytes), the time from the first byte sent, and for the live view whether it
# answered /health during the burst and how many parts a viewer of the camera got meanwhile.
# Needs root and a writable /sys/fs/cgroup/memory.
#
#   bench/node_memory.sh [build-dir] [old-build-dir]
#
# ULMAR_MEMORY_ROWS picks rows by name (default: all). A row is one line of the table below:
#   name kind limit(bytes, 0 = none) then the kind's own fields
#   drumet: clips frames width height       clips sent at once by clip-send -count
#   pellam: connections records width height  one ingest-send per connection, records at once
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
oldbuild=${2:+$(cd "$2" && pwd)}
export ULMAR_AUTH_TOKEN=memory-bench
mem=/sys/fs/cgroup/memory
[ -w $mem ] || { echo "no writable $mem: run as root" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every peer this script starts ends with it.
trap 'kill $(jobs -p) 2> /dev/null; exit 1' INT TERM

rows="
drumet-2-256M drumet 268435456 2 10 1920 1080
drumet-16-256M drumet 268435456 16 10 1920 1080
drumet-8-none drumet 0 8 10 1920 1080
drumet-1-none drumet 0 1 10 1920 1080
pellam-64-256M pellam 268435456 64 3 1920 1080
pellam-128-256M pellam 268435456 128 3 1920 1080
pellam-128-none pellam 0 128 3 1920 1080
"
port=18500

# group limit: makes the group; its path in $group.
make_group() {
  group=$mem/ulmar-bench-$$-$port
  mkdir "$group" || return 1
  [ "$1" != 0 ] && echo "$1" > "$group/memory.limit_in_bytes"
  return 0
}
# Starts "$@" inside $group, standard error to $work/node.err; its pid in $nodepid.
start_in_group() {
  sh -c 'echo $$ > "$0" && exec "$@"' "$group/cgroup.procs" "$@" > /dev/null 2> "$work/node.err" &
  nodepid=$!
}
end_node() {
  kill $nodepid 2> /dev/null; wait $nodepid 2> /dev/null
}
peak_mib() { echo $(($(cat "$group/memory.max_usage_in_bytes") / 1048576)); }
now() { date +%s.%N; }

run_drumet() { # port bin name limit clips frames width height
  port=$1 bin=$2 name=$3 limit=$4 clips=$5 frames=$6 width=$7 height=$8
  make_group "$limit" || return
  "$bin/tools/clip-sink/clip-sink" -listen 127.0.0.1:$((port + 1)) > "$work/sink.out" 2> /dev/null &
  sinkpid=$!
  start_in_group "$bin/drumet/drumet" -listen 127.0.0.1:$port -sabrel 127.0.0.1:$((port + 1))
  for _ in $(seq 100); do grep -q "Listening on" "$work/node.err" && break; sleep 0.1; done
  start=$(now)
  # The new clip-send for both: the peer is the same, only the node differs.
  "$build/tools/clip-send/clip-send" -to 127.0.0.1:$port -frames "$frames" -width "$width" -height "$height" \
    -count "$clips" -source "$name" > /dev/null 2>&1 &
  sendpid=$!
  killed=no
  for _ in $(seq 3000); do
    if ! kill -0 $nodepid 2> /dev/null; then killed=yes; break; fi
    [ "$(grep -c "source=\"$name[-\"]" "$work/sink.out")" -ge "$clips" ] && break
    sleep 0.1
  done
  took=$(echo "$(now) - $start" | bc)
  arrived=$(grep -c "source=\"$name[-\"]" "$work/sink.out")
  peak=$(peak_mib)
  kill $sendpid 2> /dev/null; wait $sendpid 2> /dev/null
  end_node
  kill $sinkpid 2> /dev/null; wait $sinkpid 2> /dev/null
  rmdir "$group"
  printf '%-16s forwarded %2d/%-2d killed %-3s group peak %5d MiB %6.1f s\n' \
    "$name" "$arrived" "$clips" "$killed" "$peak" "$took"
}

run_pellam() { # port bin name limit connections records width height
  port=$1 bin=$2 name=$3 limit=$4 conns=$5 records=$6 width=$7 height=$8
  dir=$work/pellam-$port
  mkdir "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" > /dev/null 2>&1
  cat > "$dir/config.yaml" << EOF
cameras:
  - user: alice
    camera_id: front
    index: 0
backend:
  listen_tcp: "127.0.0.1:$port"
  listen_https: "127.0.0.1:$((port + 1))"
  cert_file: cert.pem
  key_file: key.pem
EOF
  make_group "$limit" || return
  (cd "$dir" && exec sh -c 'echo $$ > "$0" && exec "$@"' "$group/cgroup.procs" "$bin/pellam/pellam") \
    > /dev/null 2> "$work/node.err" &
  nodepid=$!
  url=https://127.0.0.1:$((port + 1))
  c="curl -s --noproxy 127.0.0.1 --cacert $dir/cert.pem"
  for _ in $(seq 100); do [ "$($c -o /dev/null -w '%{http_code}' $url/health)" = 200 ] && break; sleep 0.1; done
  send=$build/tools/ingest-send/ingest-send
  timeout 20 "$send" -addr 127.0.0.1:$port -key alice--front/0 -count 1 > /dev/null 2>&1
  $c -N "$url/stream/alice--front/0" > "$work/viewer.out" 2> /dev/null &
  viewer=$!
  sleep 2
  before=$(grep -a -c 'Content-Type: image/jpeg' "$work/viewer.out")
  start=$(now)
  pids=
  for i in $(seq "$conns"); do
    "$send" -addr 127.0.0.1:$port -key alice--front/0 -width "$width" -height "$height" -count "$records" \
      -interval 0 > /dev/null 2>&1 &
    pids="$pids $!"
  done
  health=0 asked=0 killed=no
  for _ in $(seq 600); do
    if ! kill -0 $nodepid 2> /dev/null; then killed=yes; break; fi
    asked=$((asked + 1))
    [ "$($c -m 5 -o /dev/null -w '%{http_code}' $url/health)" = 200 ] && health=$((health + 1))
    left=0
    for p in $pids; do kill -0 "$p" 2> /dev/null && left=1 && break; done
    [ $left = 0 ] && break
    sleep 0.2
  done
  took=$(echo "$(now) - $start" | bc)
  sleep 1
  parts=$(($(grep -a -c 'Content-Type: image/jpeg' "$work/viewer.out") - before))
  kill -0 $nodepid 2> /dev/null || killed=yes
  peak=$(peak_mib)
  for p in $pids; do kill "$p" 2> /dev/null; done
  kill $viewer 2> /dev/null
  wait $viewer 2> /dev/null
  end_node
  rmdir "$group"
  printf '%-16s alive %-3s health %3d/%-3d viewer parts %4d group peak %5d MiB %6.1f s\n' \
    "$name" "$([ $killed = yes ] && echo no || echo yes)" "$health" "$asked" "$parts" "$peak" "$took"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$rows" | while read -r name kind limit rest; do
  [ -z "$name" ] && continue
  [ -n "${ULMAR_MEMORY_ROWS:-}" ] && ! echo " $ULMAR_MEMORY_ROWS " | grep -q " $name " && continue
  echo "== $name ($kind, limit $([ "$limit" = 0 ] && echo none || echo $((limit / 1048576)) MiB))"
  # shellcheck disable=SC2086
  [ -n "$oldbuild" ] && "run_$kind" $port "$oldbuild" "$name" "$limit" $rest | sed 's/^/old /'
  # shellcheck disable=SC2086
  "run_$kind" $((port + 4)) "$build" "$name" "$limit" $rest | sed 's/^/new /'
  echo "   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  port=$((port + 8))
done
