"""Peak memory of the proxy holding request bodies while their attempts wait.

N concurrent requests of S MiB each go to a primary that answers 500 with a retry-after of 1 s
(tried twice), then to a fallback that answers. Prints the growth of the proxy's peak resident
memory against the bodies' total.

    python3 bench/load/held_bodies.py chat|messages|translated N S build/release/src/tovarlen
"""
import http.client, http.server, os, socket, socketserver, subprocess, sys, tempfile, threading, time

kind = sys.argv[1]  # chat | messages (relayed) | translated (Messages to a chat back end)
N, S = int(sys.argv[2]), int(sys.argv[3]) * 1024 * 1024
binary = sys.argv[4]

CHAT_OK = b'{"id":"a","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]}'

def handler(status):
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def do_POST(self):
            n = int(self.headers.get("content-length", 0))
            left = n
            while left:
                left -= len(self.rfile.read(min(left, 1 << 20)))
            body = b'{"error":"down"}' if status == 500 else CHAT_OK
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            if status == 500:
                self.send_header("retry-after", "1")
            self.end_headers()
            self.wfile.write(body)
        def log_message(self, *a): pass
    return H

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256

servers = []
for status in (500, 200):
    s = Server(("127.0.0.1", 0), handler(status))
    threading.Thread(target=s.serve_forever, daemon=True).start()
    servers.append(s)
p_port, s_port = servers[0].server_address[1], servers[1].server_address[1]
anth = kind != "translated"
def up(name, port, model):
    a = f', anthropic_url: "http://127.0.0.1:{port}"' if anth else ""
    return f'  - {{name: {name}, url: "http://127.0.0.1:{port}/v1"{a}, models: [{model}]}}\n'
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
cfg = f"""server:
  bind: "127.0.0.1:{port}"
llm:
  endpoint: "http://127.0.0.1:9/v1/chat/completions"
upstreams:
{up("primary", p_port, "p-model")}{up("secondary", s_port, "s-model")}fallbacks:
  - {{match: "p-*", models: [s-model]}}
retries: {{attempts: 2, max_wait_secs: 5}}
"""
home = tempfile.mkdtemp()
open(f"{home}/config.yaml", "w").write(cfg)
env = dict(os.environ, HOME=home, XDG_DATA_HOME=home, XDG_STATE_HOME=home)
proc = subprocess.Popen([binary, "-c", f"{home}/config.yaml"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        env=env)
for _ in range(100):
    try:
        http.client.HTTPConnection("127.0.0.1", port, timeout=1).request("GET", "/health"); break
    except OSError:
        time.sleep(0.1)
time.sleep(0.5)
def hwm():
    for line in open(f"/proc/{proc.pid}/status"):
        if line.startswith("VmHWM"):
            return int(line.split()[1]) * 1024
before = hwm()
head = b'{"model":"p-model","messages":[{"role":"user","content":"'
tail = b'"}]}'
statuses = []
def one(i):
    body = head + bytes([97 + i % 26]) * (S - len(head) - len(tail)) + tail
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    path = "/v1/chat/completions" if kind == "chat" else "/v1/messages"
    c.request("POST", path, body, {"content-type": "application/json"})
    statuses.append(c.getresponse().status)
t0 = time.time()
threads = [threading.Thread(target=one, args=(i,)) for i in range(N)]
for t in threads: t.start()
for t in threads: t.join()
grown = hwm() - before
print(f"{kind}: {N} x {S>>20} MiB = {N*S>>20} MiB of bodies; statuses {sorted(set(statuses))} ({statuses.count(200)} ok); "
      f"peak growth {grown>>20} MiB ({grown/(N*S):.2f} x bodies); {time.time()-t0:.0f} s")
proc.terminate(); proc.wait()
