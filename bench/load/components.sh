#!/usr/bin/env bash
# Instructions per request by component: tovarlen under callgrind, one load at a time (the rig's
# JSON chat request, then the same request streamed), in front of the rig's nginx back end, at INFO
# with its ledger on. Prints a table per load; the profiles stay in the printed folder.
#
# Usage: bench/load/components.sh path/to/tovarlen [seconds-per-load=20]
set -euo pipefail

die() { echo "components.sh: $*" >&2; exit 1; }
[ $# -ge 1 ] && [ $# -le 2 ] || die "usage: components.sh path/to/tovarlen [seconds-per-load=20]"
[ -f "$1" ] && [ -x "$1" ] || die "$1 is not an executable file"
binary=$(realpath "$1")
seconds=${2:-20}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || die "seconds must be a positive integer, not '$seconds'"
PATH=$PATH:/usr/sbin:/sbin
for tool in nginx wrk valgrind callgrind_annotate python3; do
  command -v "$tool" > /dev/null || die "$tool not found (scripts/install-deps bench installs it)"
done

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools="$here/rig_tools.py"
work=$(mktemp -d /tmp/tovarlen-components.XXXXXX)
chmod 711 "$work"
want_fds=4096
ulimit -n "$want_fds"
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  exit "$status"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 600); do
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
    sleep 0.1
  done
  die "nothing listens on 127.0.0.1:$1 after 60 s (see $work)"
}

read -r be_json_port be_sse_port tov_port < <(python3 "$tools" ports 3)
python3 "$tools" answers "$work"
. "$here/backend.sh"
backend_conf > "$work/backend.conf"
nginx -p "$work/backend" -e "$work/backend/error.log" -c "$work/backend.conf" -g "daemon off;" &
pids+=($!)
wait_port "$be_json_port"
wait_port "$be_sse_port"

# profile NAME SCRIPT: one load under callgrind; the table of its profile.
profile() {
  local name=$1 script=$2
  cat > "$work/$name.yaml" <<YAML
server:
  bind: "127.0.0.1:$tov_port"
  upstream_url: "http://127.0.0.1:$be_json_port/v1"
routing:
  fast_local_intents: []
logging:
  level: "info"
upstreams:
  - name: "sse"
    url: "http://127.0.0.1:$be_sse_port/v1"
    models: ["bench-stream"]
usage:
  dir: "$work/usage-$name"
YAML
  (cd "$work" && exec valgrind --tool=callgrind --callgrind-out-file="$work/$name.callgrind" \
    "$binary" -c "$name.yaml" > "$work/$name.log" 2>&1) &
  local pid=$!
  pids+=("$pid")
  wait_port "$tov_port"
  wrk -t1 -c4 -d"${seconds}s" -s "$here/$script" "http://127.0.0.1:$tov_port/v1/chat/completions" > "$work/$name.wrk"
  kill -TERM "$pid"
  wait "$pid" || true
  local requests
  requests=$(cat "$work/usage-$name"/usage-*.jsonl | wc -l)
  echo "== $name load ($script, wrk -t1 -c4 -d${seconds}s): $requests requests"
  callgrind_annotate --inclusive=yes --threshold=100 "$work/$name.callgrind" > "$work/$name.inclusive"
  callgrind_annotate --threshold=100 "$work/$name.callgrind" > "$work/$name.self"
  python3 "$tools" components "$work/$name.inclusive" "$work/$name.self" "$requests"
}

profile json chat_post.lua
profile stream chat_stream.lua
echo "profiles and annotations: $work"
