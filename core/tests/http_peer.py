#!/usr/bin/python3
"""HTTP server for the download tests: records every request (request line
and header lines) in a log file and answers by path. Also serves as the
proxy of the tests: a request line holding an absolute URL is answered
with "proxied".

With a certificate and key it serves HTTPS (TLS 1.3, which sends its
session tickets right after the handshake).

Paths of the transfer tests: /cut (fewer bytes than Content-Length, then a
close), /reset (a connection reset mid-body), /stall (part of the body,
then silence), /chunked and /chunked-cut (a chunked body, and one without
its last chunk), /noclose (a body without length ended by a close; over TLS
without close_notify), /late?ms=N (the answer after N ms), /big?mb=N
(N MiB with Content-Length), /contentloc and /notecookie (misleading
headers).

usage: http_peer.py <address> <port> <log file> [<cert> <key>]
"""
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDRESS, PORT, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3]
TLS = len(sys.argv) > 5
lock = threading.Lock()
BODY = bytes(range(256)) * 1024  # 256 KiB


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    # A connection the handler ended itself has nothing left to flush.
    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (OSError, ValueError):
            self.close_connection = True

    def finish(self):
        try:
            super().finish()
        except (OSError, ValueError):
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

    def head(self, status, headers):
        out = status + "\r\n" + "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        self.wfile.write(out.encode("latin-1"))
        self.wfile.flush()

    def abort(self, clean):
        """Ends the connection at once: cleanly (a close; over TLS after
        close_notify) or not (a reset for plain sockets, no close_notify
        over TLS)."""
        self.wfile.flush()
        sock = self.connection
        if TLS and clean:
            sock = sock.unwrap()
        elif not TLS and not clean:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.rfile.close()
        self.wfile.close()
        sock.close()
        self.close_connection = True

    def transfer(self, p, q):
        if p == "/cut":  # over TLS without close_notify
            self.head("HTTP/1.0 200 OK", [("Content-Length", len(BODY))])
            self.wfile.write(BODY[: len(BODY) // 2])
            return self.abort(not TLS)
        if p == "/reset":
            self.head("HTTP/1.0 200 OK", [])
            self.wfile.write(BODY[:50000])
            time.sleep(0.2)
            return self.abort(False)
        if p == "/stall":
            self.head("HTTP/1.0 200 OK", [("Content-Length", len(BODY))])
            self.wfile.write(BODY[:1000])
            self.wfile.flush()
            time.sleep(float(q.get("s", "20")))
            return self.abort(True)
        if p in ("/chunked", "/chunked-cut"):
            self.head("HTTP/1.1 200 OK", [("Transfer-Encoding", "chunked")])
            pos, size = 0, 1
            while pos < len(BODY):
                part = BODY[pos : pos + size]
                self.wfile.write(b"%x;ext=1\r\n" % len(part) + part + b"\r\n")
                pos += len(part)
                size = size * 3 + 7
            if p == "/chunked":
                self.wfile.write(b"0\r\nX-Trailer: 1\r\n\r\n")
            return self.abort(True)
        if p in ("/noclose", "/notify"):
            self.head("HTTP/1.0 200 OK", [])
            self.wfile.write(BODY)
            return self.abort(p == "/notify" or not TLS)
        if p == "/late":
            time.sleep(int(q.get("ms", "0")) / 1000.0)
            self.head("HTTP/1.0 200 OK", [("Content-Length", 4)])
            self.wfile.write(b"late")
            return self.abort(True)
        if p == "/big":
            size = int(q.get("mb", "1")) << 20
            self.head("HTTP/1.0 200 OK", [("Content-Length", size)])
            block = BODY * 4
            while size > 0:
                n = min(size, len(block))
                self.wfile.write(block[:n])
                size -= n
            return self.abort(True)
        if p == "/contentloc":
            self.head("HTTP/1.0 302 Found", [("Content-Location", "/file/wrong"),
                                             ("Location", "/file/right")])
            return self.abort(True)
        if p == "/notecookie":
            self.head("HTTP/1.0 302 Found", [("X-Note", "no set-cookie: evil=1 here"),
                                             ("Location", "/file/next")])
            return self.abort(True)
        return False

    def do_GET(self):
        self.record()
        if self.path.startswith("http://"):
            return self.reply(200, b"proxied")
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        p = url.path
        if self.transfer(p, q) is not False:
            return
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
if TLS:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
