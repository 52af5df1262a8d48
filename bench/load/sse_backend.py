"""A back end that answers every POST with a long server-sent-event stream, as fast as it can."""
import http.server
import sys

EVENT = b'data: {"choices":[{"delta":{"content":"' + b"x" * 200 + b'"}}]}\n\n'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        total = int(sys.argv[2])
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(total // len(EVENT) * len(EVENT)))
        self.end_headers()
        block = EVENT * 64
        for _ in range(total // len(block)):
            self.wfile.write(block)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
