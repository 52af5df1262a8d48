#!/usr/bin/env bash
# Load comparison on loopback: the same chat requests through tovarlen and through nginx as a
# reverse proxy, both in front of one mock back end (nginx answering fixed bodies), run in turn over
# several rounds so that machine noise hits both; then tovarlen's memory while 1,000 slow streams
# are read slowly.
#
# Usage: bench/load/rig.sh path/to/tovarlen [rounds] [seconds-per-run]    (defaults: 3 rounds, 10 s)
# Two more proxies may join every round, each with a table of its own against tovarlen (per load,
# tovarlen's req/s over theirs in each round: median, lowest and highest):
#        RIG_LEDGER_OFF=1      "no-ledger": the same binary with usage.enabled: false (the ledger's cost)
#        RIG_CHAIN=1           "chain": the same binary with failover on, a fallback chain for every model
#                              and retries, whose first candidate always answers (failover's cost)
#        RIG_DASHBOARD=1       "no-ui": the same binary with ui.enabled: false, and "viewed": the same
#                              binary with one dashboard page's feed (/ui/events) read throughout (the
#                              dashboard's cost, unwatched and watched)
#        RIG_BEFORE=path       "before": an earlier build, on the chat loads only (it may not serve
#                              Messages or Responses; it warns about the configuration keys it lacks)
#
# Processes (all on 127.0.0.1, ports picked free at start, stopped by PID on exit):
# - back end: one nginx, worker_processes 2. Two server blocks: one answers POST
#   /v1/chat/completions with a JSON chat completion carrying usage, the other with whole event
#   streams: on /v1/chat/completions 20 chat completion chunks (the last with usage, then
#   data: [DONE]), on /v1/messages a Messages stream (message_start with usage, 18 text deltas and a
#   ping, message_delta with usage, message_stop), on /v1/responses a Responses stream (18 text
#   deltas between response.created and response.completed with the whole output and usage). Two workers although
#   it uses well under one core (the per-run lines print its share): with a single worker the
#   reference nginx lost 10-25% of its requests per second (h2c most), its requests queueing behind
#   the one back-end process whenever that waited for a CPU on this 2-core machine; tovarlen's
#   numbers did not change. One worker would flatter the ratio.
# - reference proxy: a second nginx, worker_processes 2 (the machine has 2 cores), keep-alive pools
#   of 128 connections to both back-end blocks; HTTP/1.1 on one port, h2c (prior knowledge) on a
#   second, and a third port relaying to the event-stream block with proxy_buffering off (nginx
#   cannot route on the model named in the body, tovarlen does that), with a 16 KiB
#   proxy_buffer_size so that a whole answer fits one buffer (with the default 4 KiB its p99 on the
#   stream load wandered between 26 and 90 ms against 20 ms). Access log on, as shipped.
#   keepalive_requests is raised (here and in the back end) so that nginx does not close a client or
#   pool connection after every 1,000 requests, which tovarlen does not do either.
# - tovarlen: JSON back end as server.upstream_url, the model "bench-stream" sent to the
#   event-stream back end through `upstreams` (its `url` and its `anthropic_url`), INFO logging to
#   standard output in a file, HTTP/1.1 and h2c on its one port, its usage ledger in the rig's
#   temporary folder (one line per request, as shipped).
#
# Loads, each run against both proxies in every round (the order of the two alternates by round):
#   h1 c1       wrk -t1 -c1, chat POST (chat_post.lua, the 1,976-byte chat_body.json), one request at
#               a time; also sent straight to the back end ("direct"), for the latency each proxy adds
#   h1 c8       wrk -t2 -c8, same request
#   h1 c64      wrk -t2 -c64, same request
#   h2c c8 m8   h2load -t2 -c8 -m8, same body
#   sse c64     wrk -t2 -c64, the same request with "stream": true for bench-stream (chat_stream.lua)
#   msg c64     wrk -t2 -c64, the same conversation as a streaming Messages request
#               (messages_stream.lua, messages_body.json), relayed byte for byte
#   resp c64    wrk -t2 -c64, the same conversation as a streaming Responses request
#               (responses_stream.lua, responses_body.json), relayed byte for byte
#   tr c64      wrk -t2 -c64, the streaming Messages request for "bench-translated", whose upstream
#               speaks only chat (messages_translated.lua): tovarlen translates it to the chat stream
#               request of sse c64 and the chat stream back to Messages; nginx, which cannot
#               translate, relays the chat stream request of sse c64, the same work at the back end
# (wrk gets a 10 s time-out, so that slow answers count in the latency and not as errors.) Each
# proxy first gets 1 s of every load, not counted.
# Per run: req/s, p50/p99 latency, errors (wrk: socket errors + non-2xx/3xx; h2load: "failed",
# which includes "errored"), CPU time of the proxy processes per completed request (utime+stime
# from /proc; nginx: master and workers), peak RSS (nginx: sum of the workers). The line printed
# for each run also shows the back end's share of one core and how idle the whole machine was.
#
# Then the slow-stream check: a fresh tovarlen, 1,000 streaming requests at once from
# slow_stream_client.py (512 bytes read every 250 ms from a 4 KiB receive buffer) to
# slow_stream_backend.py (an event every 100 ms for 10 s); tovarlen's peak RSS during it.
set -euo pipefail

die() { echo "rig.sh: $*" >&2; exit 1; }

[ $# -ge 1 ] && [ $# -le 3 ] || die "usage: rig.sh path/to/tovarlen [rounds=3] [seconds-per-run=10]"
[ -f "$1" ] && [ -x "$1" ] || die "$1 is not an executable file (build it first, e.g. make bench or make build)"
binary=$(realpath "$1")
rounds=${2:-3}
seconds=${3:-10}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "rounds must be a positive integer, not '$rounds'"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || die "seconds must be a positive integer, not '$seconds'"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Tools. nginx lives in /usr/sbin, which a non-root PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
need() {
  command -v "$1" > /dev/null || die "$1 not found: install the Debian package $2 (scripts/install-deps bench installs everything the rig needs)"
}
need nginx nginx-light
need wrk wrk
need h2load nghttp2-client
need python3 python3
need curl curl
need getconf libc-bin
curl -V | grep -qw HTTP2 || die "this curl has no HTTP/2 support (needed for the h2c check)"

# 1,000 slow streams take a descriptor each on the client, two in tovarlen, one in the back end;
# the load runs need far fewer. Every process started below inherits this limit.
want_fds=65536
hard_fds=$(ulimit -Hn)
if [ "$hard_fds" != unlimited ] && [ "$hard_fds" -lt "$want_fds" ]; then
  want_fds=$hard_fds
fi
[ "$want_fds" -ge 4096 ] || die "the hard descriptor limit is $hard_fds; the slow-stream check needs at least 4096 (raise it in /etc/security/limits.conf or run as root)"
ulimit -n "$want_fds"

clk_tck=$(getconf CLK_TCK)
tools="$here/rig_tools.py"
work=$(mktemp -d /tmp/tovarlen-rig.XXXXXX)
chmod 711 "$work"  # nginx workers may run as another user and still need to reach their temp dirs

pids=()
cleanup() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2> /dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2> /dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until the process PID accepts connections on a loopback port; on failure shows the end of
# LOG (the temporary directory goes away with the rig).
wait_port() {
  local port=$1 what=$2 pid=$3 log=${4:-/dev/null}
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2> /dev/null; then
      tail -n 20 "$log" >&2
      die "$what exited at start"
    fi
    if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then
      return 0
    fi
    sleep 0.1
  done
  tail -n 20 "$log" >&2
  die "$what does not listen on 127.0.0.1:$port after 10 s"
}

# Forgets a process that has ended and been waited for, so that its id is never signalled again.
forget_pid() {
  local i
  for i in "${!pids[@]}"; do
    if [ "${pids[i]}" = "$1" ]; then unset 'pids[i]'; fi
  done
  pids=("${pids[@]}")
}

stop_pid() {
  kill "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
  forget_pid "$1"
}

# Runs a command in the background and waits for it, so that an interrupt reaches the cleanup at
# once and the cleanup stops the command too. Functions run this way end in exec, so the id
# recorded is the tool's own.
tracked() {
  local pid status=0
  "$@" &
  pid=$!
  pids+=("$pid")
  wait "$pid" || status=$?
  forget_pid "$pid"
  return "$status"
}

# CPU clock ticks of the given processes, all and in the kernel: the sums of utime+stime and of
# stime, fields 14 and 15 of /proc/PID/stat, counted after the parenthesised command name.
cpu_ticks() {
  local total=0 kernel=0 pid fields
  for pid in "$@"; do
    read -ra fields < <(sed 's/^.*) //' "/proc/$pid/stat") || die "process $pid is gone"
    total=$((total + fields[11] + fields[12]))
    kernel=$((kernel + fields[12]))
  done
  echo "$total $kernel"
}

# start_rss_sampler PID...: samples the processes' peak RSS into $work/rss.peak until stopped
# (stop_pid "$sampler"). Returns once the first sample is written: a sampler stopped before Python
# has set up its handler would die without writing the peak, which a busy machine makes likely.
start_rss_sampler() {
  rm -f "$work/rss.peak"
  python3 "$tools" sample-rss "$work/rss.peak" "$@" &
  sampler=$!
  pids+=("$sampler")
  for _ in $(seq 1 300); do
    [ -s "$work/rss.peak" ] && return 0
    sleep 0.1
  done
  die "the RSS sampler wrote nothing in 30 s"
}

# per_request_us TICKS REQUESTS: clock ticks spread over the requests, in µs each.
per_request_us() {
  awk -v t="$1" -v hz="$clk_tck" -v n="$2" 'BEGIN {printf("%.1f", (n > 0) ? t * 1e6 / hz / n : 0)}'
}

# Idle and total clock ticks of the whole machine, from the cpu line of /proc/stat.
machine_ticks() {
  awk '/^cpu / {total = 0; for (i = 2; i <= NF; i++) total += $i; print $5 + $6, total}' /proc/stat
}

vm_rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

mib() {
  awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'
}

ledger_off=${RIG_LEDGER_OFF:-0}
[[ "$ledger_off" =~ ^[01]$ ]] || die "RIG_LEDGER_OFF must be 0 or 1, not '$ledger_off'"
chain=${RIG_CHAIN:-0}
[[ "$chain" =~ ^[01]$ ]] || die "RIG_CHAIN must be 0 or 1, not '$chain'"
dashboard=${RIG_DASHBOARD:-0}
[[ "$dashboard" =~ ^[01]$ ]] || die "RIG_DASHBOARD must be 0 or 1, not '$dashboard'"
before_binary=${RIG_BEFORE:-}
if [ -n "$before_binary" ]; then
  [ -f "$before_binary" ] && [ -x "$before_binary" ] || die "RIG_BEFORE: $before_binary is not an executable file"
  before_binary=$(realpath "$before_binary")
fi
read -r be_json_port be_sse_port ngx_h1_port ngx_h2_port ngx_sse_port tov_port slow_be_port slow_tov_port off_port \
  before_port chain_port no_ui_port viewed_port < <(python3 "$tools" ports 13)
python3 "$tools" answers "$work"

# Back end and reference proxy: two nginx instances, each in the foreground of its own process.
. "$here/backend.sh"
backend_conf > "$work/backend.conf"

{
  nginx_common proxy 2
  cat <<NGINX
  access_log $work/proxy/access.log;
  upstream chat_backend { server 127.0.0.1:$be_json_port; keepalive 128; keepalive_requests 1000000; }
  upstream stream_backend { server 127.0.0.1:$be_sse_port; keepalive 128; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$ngx_h1_port;
    listen 127.0.0.1:$ngx_h2_port http2;
    location / {
      proxy_pass http://chat_backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
  server {
    listen 127.0.0.1:$ngx_sse_port;
    location / {
      proxy_pass http://stream_backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_buffer_size 16k;
      proxy_busy_buffers_size 16k;
    }
  }
}
NGINX
} > "$work/proxy.conf"

for name in backend proxy; do
  nginx -t -q -p "$work/$name" -e "$work/$name/error.log" -c "$work/$name.conf" \
    || die "nginx refused $work/$name.conf (see above)"
done
nginx -p "$work/backend" -e "$work/backend/error.log" -c "$work/backend.conf" -g "daemon off;" &
backend_pid=$!
pids+=("$backend_pid")
nginx -p "$work/proxy" -e "$work/proxy/error.log" -c "$work/proxy.conf" -g "daemon off;" &
nginx_pid=$!
pids+=("$nginx_pid")

# tovarlen_config PORT LEDGER [VARIANT]: the load configuration on PORT, with its ledger on or off;
# VARIANT "chain" adds a fallback for every model, "no-ui" turns the dashboard off.
tovarlen_config() {
  cat <<YAML
server:
  bind: "127.0.0.1:$1"
  upstream_url: "http://127.0.0.1:$be_json_port/v1"
routing:
  fast_local_intents: []   # no local model here: every request takes the remote path
logging:
  level: "info"
upstreams:
  - name: "sse"
    url: "http://127.0.0.1:$be_sse_port/v1"
    anthropic_url: "http://127.0.0.1:$be_sse_port"
    models: ["bench-stream"]
  - name: "chat-only"
    url: "http://127.0.0.1:$be_sse_port/v1"
    protocols: ["chat"]
    models: ["bench-translated"]
usage:
  enabled: $2
  dir: "$work/usage"
YAML
  if [ "${3:-}" = chain ]; then
    cat <<YAML
fallbacks:
  - {match: "*", models: ["bench-never-needed"]}
retries: {attempts: 2, max_wait_secs: 10}
YAML
  fi
  if [ "${3:-}" = no-ui ]; then
    printf 'ui:\n  enabled: false\n'
  fi
}
# The tovarlen instances by name: their port and process.
declare -A port_of pid_of
# start_tovarlen NAME BINARY PORT LEDGER [VARIANT]: one instance, logging to $work/NAME.log.
start_tovarlen() {
  tovarlen_config "$3" "$4" "${5:-}" > "$work/$1.yaml"
  (cd "$work" && exec "$2" -c "$1.yaml" > "$work/$1.log" 2>&1) &
  pid_of[$1]=$!
  port_of[$1]=$3
  pids+=("${pid_of[$1]}")
}
start_tovarlen tovarlen "$binary" "$tov_port" true
tov_pid=${pid_of[tovarlen]}
proxies=(tovarlen nginx direct)
if [ "$ledger_off" = 1 ]; then
  start_tovarlen no-ledger "$binary" "$off_port" false
  proxies+=(no-ledger)
fi
if [ "$chain" = 1 ]; then
  start_tovarlen chain "$binary" "$chain_port" true chain
  proxies+=(chain)
fi
if [ "$dashboard" = 1 ]; then
  start_tovarlen no-ui "$binary" "$no_ui_port" true no-ui
  start_tovarlen viewed "$binary" "$viewed_port" true
  proxies+=(no-ui viewed)
fi
if [ -n "$before_binary" ]; then
  start_tovarlen before "$before_binary" "$before_port" true
  proxies+=(before)
fi

wait_port "$be_json_port" "the back-end nginx" "$backend_pid" "$work/backend/error.log"
wait_port "$be_sse_port" "the back-end nginx" "$backend_pid" "$work/backend/error.log"
wait_port "$ngx_h1_port" "the reference nginx" "$nginx_pid" "$work/proxy/error.log"
wait_port "$ngx_h2_port" "the reference nginx" "$nginx_pid" "$work/proxy/error.log"
wait_port "$ngx_sse_port" "the reference nginx" "$nginx_pid" "$work/proxy/error.log"
for name in "${!pid_of[@]}"; do
  wait_port "${port_of[$name]}" "$name" "${pid_of[$name]}" "$work/$name.log"
done
if [ "$dashboard" = 1 ]; then
  # One dashboard page's feed, read throughout by curl as a page would.
  curl -sN "http://127.0.0.1:$viewed_port/ui/events" > "$work/viewer.out" &
  pids+=("$!")
fi
sleep 0.5
if [ "$dashboard" = 1 ]; then
  grep -q '^event: snapshot' "$work/viewer.out" || die "the viewed tovarlen's /ui/events sent no snapshot"
fi
tov_idle_rss=$(vm_rss_kib "$tov_pid")
nginx_workers=$(ps -o pid= --ppid "$nginx_pid" | xargs)
[ -n "$nginx_workers" ] || die "the reference nginx has no worker processes"
read -ra backend_workers <<< "$(ps -o pid= --ppid "$backend_pid" | xargs)"

# Every path answers as it should before anything is measured.
check() {
  local label=$1 kind=$2
  shift 2
  local code
  code=$(curl -sS --max-time 5 -o "$work/check.body" -w '%{http_code}' -H 'Content-Type: application/json' \
    -H 'Authorization: Bearer bench-client' "$@") || die "$label: request failed"
  [ "$code" = 200 ] || die "$label: status $code: $(head -c 300 "$work/check.body")"
  python3 "$tools" check-answer "$kind" "$work/check.body" || die "$label: wrong answer"
}
sed 's/"model":"bench-remote"/"model":"bench-stream","stream":true/' "$here/chat_body.json" > "$work/stream_body.json"
grep -q '"stream":true' "$work/stream_body.json" || die "chat_body.json no longer names the model bench-remote"
chat_path=/v1/chat/completions
check "tovarlen HTTP/1.1" json --data-binary "@$here/chat_body.json" "http://127.0.0.1:$tov_port$chat_path"
check "tovarlen h2c" json --http2-prior-knowledge --data-binary "@$here/chat_body.json" "http://127.0.0.1:$tov_port$chat_path"
check "tovarlen stream" sse --data-binary "@$work/stream_body.json" "http://127.0.0.1:$tov_port$chat_path"
check "nginx HTTP/1.1" json --data-binary "@$here/chat_body.json" "http://127.0.0.1:$ngx_h1_port$chat_path"
check "nginx h2c" json --http2-prior-knowledge --data-binary "@$here/chat_body.json" "http://127.0.0.1:$ngx_h2_port$chat_path"
check "nginx stream" sse --data-binary "@$work/stream_body.json" "http://127.0.0.1:$ngx_sse_port$chat_path"
for name in "${!pid_of[@]}"; do
  check "$name HTTP/1.1" json --data-binary "@$here/chat_body.json" "http://127.0.0.1:${port_of[$name]}$chat_path"
  check "$name stream" sse --data-binary "@$work/stream_body.json" "http://127.0.0.1:${port_of[$name]}$chat_path"
done
for port in "$tov_port" "$ngx_sse_port"; do
  check "Messages stream on $port" messages --data-binary "@$here/messages_body.json" "http://127.0.0.1:$port/v1/messages?beta=true"
  check "Responses stream on $port" responses --data-binary "@$here/responses_body.json" "http://127.0.0.1:$port/v1/responses"
done
sed 's/"model":"bench-stream"/"model":"bench-translated"/' "$here/messages_body.json" > "$work/translated_body.json"
check "tovarlen translated Messages stream" translated --data-binary "@$work/translated_body.json" \
  "http://127.0.0.1:$tov_port/v1/messages?beta=true"

chat_loads=("h1 c1" "h1 c8" "h1 c64" "h2c c8 m8" "sse c64")
loads=("${chat_loads[@]}" "msg c64" "resp c64" "tr c64")

# Whether PROXY takes part in LOAD: the earlier build only in the chat loads, the back end itself
# ("direct", what the proxies add to) only in the one-at-a-time load.
takes_part() {
  case $2 in
    before) [[ " ${chat_loads[*]} " == *" $1 "* ]] ;;
    direct) [ "$1" = "h1 c1" ] ;;
  esac
}

# run_load LOAD PROXY DURATION OUT: becomes the load tool (run it through tracked), which leaves its
# output in OUT (and its per-request log in OUT.log for h2load).
run_load() {
  local load=$1 proxy=$2 duration=$3 out=$4 h1 h2 sse
  if [ -n "${port_of[$proxy]:-}" ]; then
    h1=${port_of[$proxy]} h2=${port_of[$proxy]} sse=${port_of[$proxy]}
  elif [ "$proxy" = direct ]; then
    h1=$be_json_port
  else
    h1=$ngx_h1_port h2=$ngx_h2_port sse=$ngx_sse_port
  fi
  case $load in
    "h1 c1") exec wrk -t1 -c1 -d"${duration}s" --timeout 10s --latency -s "$here/chat_post.lua" \
      "http://127.0.0.1:$h1$chat_path" > "$out" ;;
    "h1 c8") exec wrk -t2 -c8 -d"${duration}s" --timeout 10s --latency -s "$here/chat_post.lua" \
      "http://127.0.0.1:$h1$chat_path" > "$out" ;;
    "h1 c64") exec wrk -t2 -c64 -d"${duration}s" --timeout 10s --latency -s "$here/chat_post.lua" \
      "http://127.0.0.1:$h1$chat_path" > "$out" ;;
    "h2c c8 m8") exec h2load -t2 -c8 -m8 -D "$duration" -d "$here/chat_body.json" -H 'content-type: application/json' \
      -H 'authorization: Bearer bench-client' --log-file="$out.log" "http://127.0.0.1:$h2$chat_path" > "$out" ;;
    "sse c64") exec wrk -t2 -c64 -d"${duration}s" --timeout 10s --latency -s "$here/chat_stream.lua" \
      "http://127.0.0.1:$sse$chat_path" > "$out" ;;
    "msg c64") exec wrk -t2 -c64 -d"${duration}s" --timeout 10s --latency -s "$here/messages_stream.lua" \
      "http://127.0.0.1:$sse" > "$out" ;;
    "resp c64") exec wrk -t2 -c64 -d"${duration}s" --timeout 10s --latency -s "$here/responses_stream.lua" \
      "http://127.0.0.1:$sse" > "$out" ;;
    "tr c64") if [ "$proxy" = nginx ]; then
        exec wrk -t2 -c64 -d"${duration}s" --timeout 10s --latency -s "$here/chat_stream.lua" \
          "http://127.0.0.1:$sse$chat_path" > "$out"
      fi
      exec wrk -t2 -c64 -d"${duration}s" --timeout 10s --latency -s "$here/messages_translated.lua" \
        "http://127.0.0.1:$sse" > "$out" ;;
    *) die "unknown load '$load'" ;;
  esac
}

# measure LOAD PROXY ROUND: one measured run; appends its line to the results.
measure() {
  local load=$1 proxy=$2 round=$3 out="$work/run.out" cpu_pids rss_pids before after sampler parsed
  local requests rps p50 p99 errors cpu_us kernel_us rss backend_before backend_after backend_load
  local kernel_before kernel_after
  local idle_before total_before idle_after total_after machine_idle
  if [ -n "${pid_of[$proxy]:-}" ]; then
    cpu_pids=("${pid_of[$proxy]}") rss_pids=("${pid_of[$proxy]}")
  elif [ "$proxy" = direct ]; then
    cpu_pids=("$backend_pid" "${backend_workers[@]}") rss_pids=("${backend_workers[@]}")
  else
    read -ra rss_pids <<< "$nginx_workers"
    cpu_pids=("$nginx_pid" "${rss_pids[@]}")
  fi
  rm -f "$out" "$out.log"
  start_rss_sampler "${rss_pids[@]}"
  read -r before kernel_before < <(cpu_ticks "${cpu_pids[@]}")
  read -r backend_before _ < <(cpu_ticks "$backend_pid" "${backend_workers[@]}")
  read -r idle_before total_before < <(machine_ticks)
  tracked run_load "$load" "$proxy" "$seconds" "$out" || die "$load against $proxy failed: $(cat "$out")"
  read -r after kernel_after < <(cpu_ticks "${cpu_pids[@]}")
  read -r backend_after _ < <(cpu_ticks "$backend_pid" "${backend_workers[@]}")
  read -r idle_after total_after < <(machine_ticks)
  stop_pid "$sampler"
  if [ "$load" = "h2c c8 m8" ]; then
    parsed=$(python3 "$tools" parse-h2load "$out" "$out.log")
  else
    parsed=$(python3 "$tools" parse-wrk "$out")
  fi
  read -r requests rps p50 p99 errors <<< "$parsed"
  cpu_us=$(per_request_us $((after - before)) "$requests")
  kernel_us=$(per_request_us $((kernel_after - kernel_before)) "$requests")
  rss=$(cat "$work/rss.peak")
  # The back end's share of one core, to see that it is not what limits a run.
  backend_load=$(awk -v t=$((backend_after - backend_before)) -v hz="$clk_tck" -v s="$seconds" \
    'BEGIN {printf "%.0f", 100 * t / hz / s}')
  # Idle share of the whole machine: near 0 means the run was bound by the machine, not the proxy.
  machine_idle=$(awk -v i=$((idle_after - idle_before)) -v t=$((total_after - total_before)) \
    'BEGIN {printf "%.0f", (t > 0) ? 100 * i / t : 0}')
  printf '%s %s %s %s %s %s %s %s %s %s %s\n' "${load// /_}" "$proxy" "$round" "$requests" "$rps" "$p50" "$p99" \
    "$errors" "$cpu_us" "$kernel_us" "$rss" >> "$work/results"
  printf '  %-10s %-9s %6.0f req/s  p50 %6.2f ms  p99 %6.2f ms  errors %-3s %4.0f µs CPU/req (kernel %3.0f)  RSS %4.1f MiB  back end %3s%% of a core  machine idle %3s%%\n' \
    "$load" "$proxy" "$rps" "$p50" "$p99" "$errors" "$cpu_us" "$kernel_us" "$(mib "$rss")" "$backend_load" \
    "$machine_idle"
}

echo "tovarlen: $binary ($(stat -c '%s bytes, modified %y' "$binary" | cut -d. -f1), sha256 $(sha256sum "$binary" | head -c 12))"
echo "rounds: $rounds, ${seconds} s per run; $(nproc) CPUs shared by the proxies, the back end and the load generators"
echo "load average before the rig: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews every number)"
echo "tovarlen idle RSS before the loads: $(mib "$tov_idle_rss") MiB"

echo "warm-up (1 s per load and proxy, not counted)"
for load in "${loads[@]}"; do
  for proxy in "${proxies[@]}"; do
    takes_part "$load" "$proxy" || continue
    tracked run_load "$load" "$proxy" 1 "$work/warmup.out" || die "warm-up $load against $proxy failed: $(cat "$work/warmup.out")"
  done
done

: > "$work/results"
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds"
  # Each round starts with the next proxy, so that none always runs first.
  shift_by=$(((round - 1) % ${#proxies[@]}))
  order=("${proxies[@]:shift_by}" "${proxies[@]:0:shift_by}")
  for load in "${loads[@]}"; do
    for proxy in "${order[@]}"; do
      takes_part "$load" "$proxy" || continue
      measure "$load" "$proxy" "$round"
    done
  done
done

tov_log_lines=$(wc -l < "$work/tovarlen.log")
tov_log_problems=$(grep -cE ' (WARN|ERROR) ' "$work/tovarlen.log" || true)
tov_after_rss=$(vm_rss_kib "$tov_pid")
# The load tovarlen is done; the slow-stream check below starts its own.
for name in "${!pid_of[@]}"; do
  stop_pid "${pid_of[$name]}"
done
ledger_lines=$(cat "$work"/usage/usage-*.jsonl 2> /dev/null | wc -l)

echo
echo "Load comparison, $rounds round(s) of ${seconds} s per load and proxy, on loopback."
echo "req/s, p50, p99 and CPU/request: median over the rounds; ratio t/n: median of the per-round ratios"
echo "tovarlen/nginx; errors: summed over the rounds; RSS: peak over the rounds (nginx: its 2 workers summed)."
echo
python3 "$tools" table "$work/results" "${loads[@]// /_}" | sed 's/_/ /g'
echo
echo "Per round: tovarlen/nginx req/s; and one request at a time (h1 c1), the p50 each proxy adds to the"
echo "back end's own (direct) p50 in the same round"
python3 "$tools" rounds "$work/results" "${loads[@]// /_}" | sed 's/_/ /g'
echo
printf "tovarlen RSS: idle before the loads %s MiB, after them %s MiB\n" \
  "$(mib "$tov_idle_rss")" "$(mib "$tov_after_rss")"
echo "tovarlen log: $tov_log_lines lines, $tov_log_problems of them WARN or ERROR; usage ledger: $ledger_lines lines"
if [ "$tov_log_problems" -gt 0 ]; then
  echo "first of them:"
  grep -E ' (WARN|ERROR) ' "$work/tovarlen.log" | head -3 | sed 's/\x1b\[[0-9;]*m//g; s/^/  /'
fi

if [ "$ledger_off" = 1 ]; then
  echo
  echo "The ledger's cost: tovarlen (ledger on) against no-ledger (usage.enabled: false), same binary and rounds"
  python3 "$tools" ab-table "$work/results" tovarlen no-ledger "${loads[@]// /_}" | sed 's/_/ /g'
fi
if [ "$chain" = 1 ]; then
  echo
  echo "Failover's cost: tovarlen against chain (a fallback chain for every model, first candidate answering)"
  python3 "$tools" ab-table "$work/results" tovarlen chain "${loads[@]// /_}" | sed 's/_/ /g'
fi
if [ "$dashboard" = 1 ]; then
  echo
  echo "The dashboard's cost, unwatched: tovarlen (ui on, no page open) against no-ui (ui.enabled: false)"
  python3 "$tools" ab-table "$work/results" tovarlen no-ui "${loads[@]// /_}" | sed 's/_/ /g'
  echo
  echo "The dashboard's cost, watched: tovarlen (no page open) against viewed (one page's feed read throughout;"
  echo "$(wc -c < "$work/viewer.out") bytes of events received)"
  python3 "$tools" ab-table "$work/results" tovarlen viewed "${loads[@]// /_}" | sed 's/_/ /g'
fi
if [ -n "$before_binary" ]; then
  echo
  echo "Against the earlier build: tovarlen against before ($before_binary), same rounds, chat loads"
  python3 "$tools" ab-table "$work/results" tovarlen before "${chat_loads[@]// /_}" | sed 's/_/ /g'
fi

# Slow streams: 1,000 streams held at once through a fresh tovarlen, the back end sending an event
# every 100 ms for 10 s, the client reading 512 bytes every 250 ms from a 4 KiB receive buffer.
echo
echo "Slow streams: 1000 concurrent streaming requests through tovarlen, an event every 100 ms for 10 s, read slowly"
python3 "$here/slow_stream_backend.py" "$slow_be_port" 0.1 100 &
slow_be_pid=$!
pids+=("$slow_be_pid")
cat > "$work/slow.yaml" <<YAML
server:
  bind: "127.0.0.1:$slow_tov_port"
  upstream_url: "http://127.0.0.1:$slow_be_port/v1"
routing:
  fast_local_intents: []
logging:
  level: "info"
YAML
(cd "$work" && exec "$binary" -c slow.yaml > "$work/tovarlen-slow.log" 2>&1) &
slow_tov_pid=$!
pids+=("$slow_tov_pid")
wait_port "$slow_be_port" "the slow back end" "$slow_be_pid"
wait_port "$slow_tov_port" tovarlen "$slow_tov_pid" "$work/tovarlen-slow.log"
sleep 0.5
slow_idle_rss=$(vm_rss_kib "$slow_tov_pid")
start_rss_sampler "$slow_tov_pid"
tracked python3 "$here/slow_stream_client.py" "$slow_tov_port" 1000 512 0.25 25 > "$work/slow.summary" \
  || die "the slow-stream client failed"
stop_pid "$sampler"
slow_after_rss=$(vm_rss_kib "$slow_tov_pid")
echo "  client: $(cat "$work/slow.summary")"
printf "  tovarlen RSS: idle %s MiB, peak during the streams %s MiB, after them %s MiB\n" \
  "$(mib "$slow_idle_rss")" "$(mib "$(cat "$work/rss.peak")")" \
  "$(mib "$slow_after_rss")"
slow_problems=$(grep -cE ' (WARN|ERROR) ' "$work/tovarlen-slow.log" || true)
echo "  tovarlen log: $(wc -l < "$work/tovarlen-slow.log") lines, $slow_problems of them WARN or ERROR"
if [ "$slow_problems" -gt 0 ]; then
  grep -E ' (WARN|ERROR) ' "$work/tovarlen-slow.log" | head -3 | sed 's/\x1b\[[0-9;]*m//g; s/^/  /'
fi
