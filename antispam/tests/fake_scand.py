#!/usr/bin/python3
"""A stand-in scan daemon on 127.0.0.1 for the tests. Usage:
fake_scand.py PORTFILE LOGFILE MODE. Writes its port to PORTFILE, appends
every command it receives to LOGFILE, and answers each connection by MODE:
  normal  greeting of three lines (two continuation lines), "PARM" 200,
          "SCAN" 403 with a continuation line for a file holding
          "DAEMON-VIRUS", 200 otherwise;
  silent  accepts and sends nothing;
  close   accepts and closes at once."""
import socket
import socketserver
import sys

PORTFILE, LOGFILE, MODE = sys.argv[1], sys.argv[2], sys.argv[3]


def log(line):
    with open(LOGFILE, "a") as f:
        f.write(line + "\n")


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        log("connect")
        if MODE == "close":
            return
        if MODE == "silent":
            self.request.settimeout(20)
            try:
                self.request.recv(1)
            except OSError:
                pass
            return
        self.wfile.write(b"220-Fake scan daemon\r\n220-Ready\r\n"
                         b"220 scand\tver: 8.5.1 2026-12-01\r\n")
        for raw in self.rfile:
            line = raw.decode("latin-1").rstrip("\r\n")
            log(line)
            if line.startswith("PARM "):
                self.wfile.write(b"200 Parameters set\r\n")
            elif line.startswith("SCAN "):
                path = line[5:].strip().strip('"')
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    data = b""
                if b"DAEMON-VIRUS" in data:
                    self.wfile.write(b"403-Scanning\r\n403 Infected:  Fake.daemon.Virus  \r\n")
                else:
                    self.wfile.write(b"200 OK\r\n")
            else:
                self.wfile.write(b"500 Unknown\r\n")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
with open(PORTFILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(PORTFILE + ".tmp", PORTFILE)
server.serve_forever()
