#!/usr/bin/python3
"""Fetches every inbox message of a dovecot user in both wire forms, byte
for byte. Usage: dovecot_forms.py POP3PORT IMAPPORT USER PASSWORD FOLDER
Writes FOLDER/<n>.pop3 (the RETR answer after its status line, end line
included) and FOLDER/<n>.imap (the FETCH BODY[] literal) for n = 1, 2, ...
"""
import os
import re
import socket
import sys

pop3_port, imap_port, user, password, folder = sys.argv[1:6]


class Peer:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def until(self, mark):
        while mark not in self.buf:
            self.fill()
        at = self.buf.index(mark) + len(mark)
        data, self.buf = self.buf[:at], self.buf[at:]
        return data

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")


def ok(line):
    if not line.startswith(b"+OK"):
        raise RuntimeError(line)


pop = Peer(pop3_port)
ok(pop.line())
pop.send("USER " + user)
ok(pop.line())
pop.send("PASS " + password)
ok(pop.line())
pop.send("STAT")
status = pop.line()
ok(status)
count = int(status.split()[1])
for n in range(1, count + 1):
    pop.send("RETR %d" % n)
    ok(pop.line())
    # The answer ends with the line "."; a message may begin with it only
    # stuffed, so the first line is looked at on its own.
    data = b""
    if not pop.buf.startswith(b".\r\n"):
        data = pop.until(b"\r\n.\r\n")
    else:
        data = pop.take(3)
    with open(os.path.join(folder, "%d.pop3" % n), "wb") as f:
        f.write(data)
pop.send("QUIT")

imap = Peer(imap_port)
imap.line()
imap.send('a LOGIN "%s" "%s"' % (user, password))
while not imap.line().startswith(b"a OK"):
    pass
imap.send("b SELECT INBOX")
while not imap.line().startswith(b"b OK"):
    pass
for n in range(1, count + 1):
    imap.send("c FETCH %d BODY.PEEK[]" % n)
    head = imap.line()
    size = int(re.search(rb"\{(\d+)\}$", head).group(1))
    with open(os.path.join(folder, "%d.imap" % n), "wb") as f:
        f.write(imap.take(size))
    while not imap.line().startswith(b"c OK"):
        pass
imap.send("z LOGOUT")
