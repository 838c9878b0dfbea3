#!/usr/bin/python3
"""Compares a message with its copy after attachment removal. Usage:
removal_compare.py ORIGINAL RESULT NAME  (NAME "*": every named part)
Both are read with Python's email package. The result must parse with no
more defects than the original (none when it had none), no part may still
carry a removed name, and every other leaf part must decode to the bytes it
had (text parts holding uuencoded blocks are passed over when every name
goes: the blocks are attachments too). The empty part that stands in for a
removed one is no leaf of the message. Prints FAIL lines; exit 1 on any."""
import email
import email.policy
import re
import sys

orig_path, result_path, name = sys.argv[1:4]
every = name == "*"
UU = re.compile(rb"^begin [0-7]{3,4} ", re.M)


def read(path):
    with open(path, "rb") as f:
        return email.message_from_bytes(f.read(), policy=email.policy.compat32)


def clean(n):
    return "".join(c for c in n if ord(c) >= 32 and c not in '"*/:<>?\\|').lower()


def removed(part):
    fn = part.get_filename()
    return bool(fn) and (every or clean(fn) == clean(name))


def leaves(msg, skip_uu):
    """The leaf parts outside every removed part (a removed container, such
    as a named message/external-body, takes its inner parts with it)."""
    out = []

    def visit(part):
        if removed(part):
            return
        if part.is_multipart():
            for sub in part.get_payload():
                visit(sub)
            return
        payload = part.get_payload(decode=True)
        if payload is None:
            payload = b""
        if not part.get_filename() and payload == b"" and not list(part.keys()):
            return  # a part with no header and no text (the stand-in)
        if skip_uu and UU.search(payload):
            return
        out.append((part.get_content_type(), payload))

    visit(msg)
    return out


original, result = read(orig_path), read(result_path)
failures = []
od = sum(len(p.defects) for p in original.walk())
rd = sum(len(p.defects) for p in result.walk())
if rd > od:
    failures.append("defects: %d in the result, %d before: %s" % (
        rd, od, [type(d).__name__ for p in result.walk() for d in p.defects]))
for part in result.walk():
    if removed(part):
        failures.append("still there: %s" % part.get_filename())
a, b = leaves(original, every), leaves(result, every)
if a != b:
    failures.append("kept parts differ: %s vs %s" % (
        [(t, len(p)) for t, p in a], [(t, len(p)) for t, p in b]))
for f in failures:
    print("FAIL %s: %s" % (orig_path, f))
sys.exit(1 if failures else 0)
