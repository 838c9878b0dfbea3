#!/usr/bin/python3
"""HTTP server for the download tests: records every request (request line
and header lines) in a log file and answers by path. Also serves as the
proxy of the tests: a request line holding an absolute URL is answered
with "proxied".

usage: http_peer.py <address> <port> <log file>
"""
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDRESS, PORT, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def record(self):
        with lock, open(LOG, "a", encoding="latin-1") as f:
            f.write("REQ " + self.requestline + "\n")
            for k, v in self.headers.items():
                f.write("H " + k + ": " + v + "\n")
            f.write("END\n")

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_POST(self):
        self.do_GET()

    def do_GET(self):
        self.record()
        if self.path.startswith("http://"):
            return self.reply(200, b"proxied")
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        p = url.path
        if p == "/":
            return self.reply(200, b"root")
        if p == "/auth":
            if "Authorization" not in self.headers:
                return self.reply(401, b"no", [("WWW-Authenticate", 'Basic realm="t"')])
            return self.reply(200, b"auth ok")
        if p.startswith("/redirect"):
            headers = [("Location", q.get("location", ""))]
            if "cookie" in q:
                headers.append(("Set-Cookie", q["cookie"]))
            return self.reply(int(q.get("code", "302")), b"moved", headers)
        if p.startswith("/sub/dir/page"):
            return self.reply(302, b"", [("Location", "next/../here?y=2")])
        if p == "/nolocation":
            return self.reply(302, b"")
        if p == "/ctl":
            return self.reply(302, b"", [("Location", "/a\tb")])
        if p.startswith("/loop/"):
            n = int(p[6:])
            if n >= 40:
                return self.reply(200, b"end of loop")
            return self.reply(302, b"", [("Location", "/loop/%d" % (n + 1))])
        if p == "/empty":
            return self.reply(200)
        if p == "/endless":
            self.wfile.write(b"HTTP/1.0 200 OK\r\n")
            try:
                for i in range(20000):
                    self.wfile.write(b"X-Fill-%d: %s\r\n" % (i, b"a" * 60))
            except OSError:
                pass
            return
        if p.startswith("/file/"):
            return self.reply(200, (("content of %s;" % p[6:]) * 2000).encode())
        self.reply(404, b"missing")


server = ThreadingHTTPServer((ADDRESS, PORT), Handler)
server.daemon_threads = True
print("ready", flush=True)
server.serve_forever()
