# Sourced by the load scripts: the mock back end's nginx configuration. Expects $work (the run's
# folder, holding the answers rig_tools.py wrote), $want_fds, $be_json_port and $be_sse_port.

# nginx_common NAME WORKERS: the head of an nginx configuration living in $work/NAME.
nginx_common() {
  local name=$1 workers=$2
  mkdir -p "$work/$name"
  cat <<NGINX
worker_processes $workers;
worker_rlimit_nofile $want_fds;
pid $work/$name/nginx.pid;
error_log $work/$name/error.log warn;
events { worker_connections 8192; }
http {
  client_body_temp_path $work/$name/body;
  proxy_temp_path $work/$name/proxy;
  fastcgi_temp_path $work/$name/fastcgi;
  uwsgi_temp_path $work/$name/uwsgi;
  scgi_temp_path $work/$name/scgi;
  keepalive_requests 1000000;
NGINX
}

# The back end: a JSON chat completion on one port, whole event streams on the other.
backend_conf() {
  nginx_common backend 2
  cat <<NGINX
  access_log off;
  server {
    listen 127.0.0.1:$be_json_port;
    location = /v1/chat/completions { default_type application/json; include $work/chat_answer.inc; }
    location / { return 404; }
  }
  server {
    listen 127.0.0.1:$be_sse_port;
    default_type text/event-stream;
    add_header Cache-Control no-cache;
    location = /v1/chat/completions { include $work/stream_answer.inc; }
    location = /v1/messages { include $work/messages_answer.inc; }
    location = /v1/responses { include $work/responses_answer.inc; }
    location / { return 404; }
  }
}
NGINX
}
