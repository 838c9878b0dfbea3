#!/usr/bin/python3
"""Reads messages with Python's email package and checks them. Usage:
check_messages.py CHECK... where each CHECK is a message file, optionally
followed by "::" and NAME=FILE items separated by "::": the message's
attachment NAME must decode to the bytes of FILE. Every message and every
part must parse without defects. Prints each failure and, per message, the
attachment names and the Subject; exit 1 on any failure."""
import email
import email.policy
import sys

failures = []
for check in sys.argv[1:]:
    items = check.split("::")
    path, wanted = items[0], dict(i.split("=", 1) for i in items[1:])
    with open(path, "rb") as f:
        data = f.read()
    msg = email.message_from_bytes(data, policy=email.policy.compat32)
    names = []
    for part in msg.walk():
        for d in part.defects:
            failures.append("%s: %s in part %s" % (path, type(d).__name__, part.get_content_type()))
        name = part.get_filename()
        if name:
            names.append(name)
            if name in wanted:
                with open(wanted.pop(name), "rb") as g:
                    if part.get_payload(decode=True) != g.read():
                        failures.append("%s: %s does not decode to its bytes" % (path, name))
    for name in wanted:
        failures.append("%s: no attachment %s" % (path, name))
    print("%s\tnames=%s\tsubject=%s" % (path, "|".join(names), msg.get("Subject", "")))
for f in failures:
    print("FAIL " + f)
sys.exit(1 if failures else 0)
