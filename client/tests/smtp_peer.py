#!/usr/bin/python3
"""The SMTP server of the client tests: aiosmtpd on 127.0.0.1 at a free port.

    smtp_peer.py <folder> [--user U --password P] [--mechanisms M,...]
                 [--tls CERT KEY] [--refuse ADDRESS]

Writes "<port>" to <folder>/port once it accepts. Each accepted message
goes to <folder>/<n>.eml (the data as received, transparency undone) and
<folder>/<n>.env (lines: sender, one per recipient, "auth <login>" or
"auth -", "tls yes" or "tls no"). With a user, AUTH is offered (also
without TLS) with LOGIN, PLAIN and this script's own CRAM-MD5, limited to
--mechanisms when given."""
import argparse
import asyncio
import base64
import hmac
import os
import socket
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

parser = argparse.ArgumentParser()
parser.add_argument("folder")
parser.add_argument("--user")
parser.add_argument("--password")
parser.add_argument("--mechanisms")
parser.add_argument("--tls", nargs=2)
parser.add_argument("--refuse")
args = parser.parse_args()


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if args.refuse and address == args.refuse:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(args.folder, str(self.count))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        login = session.login_data.decode() if session.login_data else "-"
        tls = "yes" if session.ssl else "no"
        with open(base + ".env", "w") as f:
            f.write("\n".join([envelope.mail_from] + envelope.rcpt_tos +
                              ["auth " + login, "tls " + tls]) + "\n")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 Message accepted"

    async def auth_CRAM__MD5(self, server, mech_args):
        challenge = ("<%d.%d@peer.test>" % (os.getpid(), time.time_ns())).encode()
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes):
            return AuthResult(success=False, handled=False)
        user, _, digest = answer.partition(b" ")
        expected = hmac.new(args.password.encode(), challenge, "md5").hexdigest().encode()
        ok = user.decode() == args.user and hmac.compare_digest(digest, expected)
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user, b"") if ok else None)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
          and auth_data.password.decode() == args.password)
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


kwargs = {}
if args.user:
    kwargs["authenticator"] = authenticator
    kwargs["auth_require_tls"] = False
    if args.mechanisms:
        wanted = set(args.mechanisms.split(","))
        kwargs["auth_exclude_mechanism"] = [m for m in ("LOGIN", "PLAIN", "CRAM-MD5") if m not in wanted]
if args.tls:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.tls[0], args.tls[1])
    kwargs["tls_context"] = context

probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
controller = Controller(Handler(), hostname="127.0.0.1", port=port, server_hostname="peer.test",
                        **kwargs)
controller.start()
with open(os.path.join(args.folder, "port.tmp"), "w") as f:
    f.write(str(port))
os.rename(os.path.join(args.folder, "port.tmp"), os.path.join(args.folder, "port"))
try:
    while True:
        time.sleep(3600)
except KeyboardInterrupt:
    pass
finally:
    controller.stop()
