#!/usr/bin/python3
"""A small BEEP server for the client's tests (RFC 3080 framing, RFC 3620
TLS profile). Usage: beep_peer.py <folder> <mode> [<cert> <key>]

It listens on 127.0.0.1 at a free port (written to <folder>/port), greets
(offering the TLS profile when a certificate is given), switches to TLS on a
<start> request, and answers each calendar call with an RPY frame whose body
is "reply:" + the decoded call fields, surrounded by blanks. Every frame it
reads is appended to <folder>/frames.log. Modes change the answer:
  normal    as above
  err       an ERR frame instead of RPY
  split     the reply written in three pieces with pauses
  join      two reply frames in one write (the second answers the next call)
  stall     no answer
  oversize  a header announcing 2,000,000,000 bytes, then data
  endless   bytes without any line end, until the client goes
  garbage   a line that is no frame header
  trailer   the reply frame with "BAD" CR LF in place of its trailer
  longer    the reply frame with one payload byte more than announced
"""
import base64
import os
import socket
import ssl
import sys
import time

folder, mode = sys.argv[1], sys.argv[2]
cert = sys.argv[3] if len(sys.argv) > 4 else None
key = sys.argv[4] if len(sys.argv) > 4 else None
TLS_URI = "http://iana.org/beep/TLS"


def log(text):
    with open(os.path.join(folder, "frames.log"), "ab") as f:
        f.write(text)


def frame(kind, body, content="application/beep+xml"):
    payload = ("Content-Type: %s\r\n\r\n" % content).encode() + body if content else body
    return b"%s 0 0 . 0 %d\r\n" % (kind.encode(), len(payload)) + payload + b"END\r\n"


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def read_frame(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                return None
            self.buf += data
        line, _, rest = self.buf.partition(b"\n")
        size = int(line.split()[5])
        need = len(line) + 1 + size + 5
        while len(self.buf) < need:
            data = self.sock.recv(4096)
            if not data:
                return None
            self.buf += data
        whole, self.buf = self.buf[:need], self.buf[need:]
        log(whole)
        return whole


def greeting():
    profile = b'<profile uri="%s" />' % TLS_URI.encode() if cert else b""
    return frame("RPY", b"<greeting>" + profile + b"</greeting>\r\n")


def answer(conn, text):
    body = text.split(b"\r\n\r\n", 1)[1]
    body = body[: body.rfind(b"END")].strip()
    fields = [base64.b64decode(f).decode("latin-1") for f in body.split(b";")]
    reply = ("  \r\n reply:" + "|".join(fields) + " \r\n").encode("latin-1")
    kind = "ERR" if mode == "err" else "RPY"
    data = frame(kind, reply, "application/quorvel-calendar")
    s = conn.sock
    if mode == "stall":
        time.sleep(30)
    elif mode == "split":
        for part in (data[:3], data[3:len(data) // 2], data[len(data) // 2:]):
            s.sendall(part)
            time.sleep(0.2)
    elif mode == "join":
        second = frame(kind, b"second", "application/quorvel-calendar")
        s.sendall(data + second)
        conn.joined = True
    elif mode == "oversize":
        s.sendall(b"RPY 0 0 . 0 2000000000\r\n")
        try:
            while True:
                s.sendall(b"x" * 65536)
        except OSError:
            pass
    elif mode == "endless":
        try:
            while True:
                s.sendall(b"A" * 65536)
        except OSError:
            pass
    elif mode == "garbage":
        s.sendall(b"HELLO THERE\r\nEND\r\n")
    elif mode == "trailer":
        s.sendall(data[:-5] + b"BAD\r\n")
    elif mode == "longer":
        s.sendall(data[:-5] + b"!END\r\n")
    else:
        s.sendall(data)


def serve(sock):
    conn = Conn(sock)
    conn.joined = False
    sock.sendall(greeting())
    while True:
        f = conn.read_frame()
        if f is None:
            return
        if b"<start" in f:
            conn.sock.sendall(frame("RPY", b'<proceed />\r\n'))
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            conn.sock = ctx.wrap_socket(conn.sock, server_side=True)
            conn.buf = b""
            conn.sock.sendall(greeting())
        elif b"quorvel-calendar" in f:
            if conn.joined:
                continue
            answer(conn, f)


def main():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(5)
    with open(os.path.join(folder, "port.tmp"), "w") as p:
        p.write(str(srv.getsockname()[1]))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    while True:
        sock, _ = srv.accept()
        try:
            serve(sock)
        except (OSError, ssl.SSLError, ValueError, IndexError) as e:
            log(b"! " + repr(e).encode() + b"\r\n")
        finally:
            sock.close()


main()
