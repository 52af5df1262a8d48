#!/usr/bin/env bash
# Load comparison on loopback: the same chat requests through tovarlen and through nginx as a
# reverse proxy, both in front of one fast back end (nginx answering a fixed JSON body), run side
# by side so that machine noise hits both; then tovarlen's memory while a slow client reads a
# 200 MB event stream.
# Usage: bench/load/proxy_load.sh path/to/tovarlen [seconds-per-run]
set -euo pipefail

binary=$(realpath "$1")
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

backend_port=18701 nginx_port=18702 proxy_port=18703 sse_port=18704 sse_proxy_port=18705

cat > "$work/nginx.conf" <<NGINX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  upstream backend { server 127.0.0.1:$backend_port; keepalive 128; }
  server {
    listen 127.0.0.1:$backend_port;
    location / {
      default_type application/json;
      return 200 '{"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Because index 0 does not exist."},"finish_reason":"stop"}],"usage":{"prompt_tokens":42,"completion_tokens":9}}';
    }
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
NGINX
nginx -c "$work/nginx.conf" -g "daemon off;" 2>"$work/nginx-start.log" &
pids+=($!)

cat > "$work/tovarlen.yaml" <<YAML
server:
  bind: "127.0.0.1:$proxy_port"
  upstream_url: "http://127.0.0.1:$backend_port/v1"
YAML
(cd "$work" && NO_COLOR=1 exec "$binary" -c tovarlen.yaml > "$work/tovarlen.log" 2>&1) &
pids+=($!)
sleep 1

run() {
  wrk -t2 -c64 -d"${seconds}s" -s "$here/chat_post.lua" "$1" | awk '/Requests\/sec/ {print $2}'
}
echo "chat requests, 64 connections, ${seconds}s each, alternating:"
for round in 1 2; do
  t=$(run "http://127.0.0.1:$proxy_port/v1/chat/completions")
  n=$(run "http://127.0.0.1:$nginx_port/v1/chat/completions")
  echo "  round $round: tovarlen $t req/s, nginx $n req/s, ratio $(echo "scale=2; $t / $n" | bc)"
done

# Slow reader: 200 MB event stream read at 2 MB/s for 10 s.
python3 "$here/sse_backend.py" "$sse_port" $((200 * 1024 * 1024)) 2>/dev/null &
pids+=($!)
cat > "$work/sse.yaml" <<YAML
server:
  bind: "127.0.0.1:$sse_proxy_port"
  upstream_url: "http://127.0.0.1:$sse_port/v1"
logging:
  level: warn
YAML
(cd "$work" && exec "$binary" -c sse.yaml > /dev/null 2>&1) &
proxy_pid=$!
pids+=($proxy_pid)
sleep 1
curl -s --limit-rate 2M --max-time 10 -o /dev/null -H 'Content-Type: application/json' \
  -d '{"model":"m","stream":true,"messages":[]}' "http://127.0.0.1:$sse_proxy_port/v1/chat/completions" || true &
reader=$!
samples=()
for _ in $(seq 1 10); do
  sleep 1
  samples+=($(ps -o rss= -p "$proxy_pid"))
done
wait "$reader" || true
echo "slow reader (2 MB/s of a 200 MB stream): tovarlen RSS per second (KiB): ${samples[*]}"
