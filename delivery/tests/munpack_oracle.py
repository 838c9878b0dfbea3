#!/usr/bin/python3
"""Checks rewritten messages against their originals with munpack (Debian
mpack), a MIME decoder of its own: every part munpack writes from a new
message holds the same bytes as the original's part, or, for a text part
without a file name, the header text + the original text + the footer text
(line breaks aside); parts that hold only an inserted text are the ones the
rewriting added. Usage: munpack_oracle.py FOLDER, holding orig_N.eml /
new_N.eml pairs (CR LF lines; munpack is given them with LF lines, the form
it reads correctly). Prints each failure; exit 1 on any."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

HEADS = [b"", b"HEAD line\n", b"<p>HEAD</p>\n",
         b"<HTML><BODY><PRE>\nHEAD line\n</PRE></BODY></HTML>\n"]
FOOTS = [b"", b"FOOT line\n", b"<p>FOOT</p>\n",
         b"<HTML><BODY><PRE>\nFOOT line\n</PRE></BODY></HTML>\n"]
LINE = re.compile(r"^(.+) \(([^()]*)\)$")


def flat(b):
    return b.replace(b"\r", b"").replace(b"\n", b"")


INSERTED = {flat(t) for t in HEADS[1:] + FOOTS[1:]}


def unpack(munpack, path, work):
    """The parts munpack writes, in order: (name, content type, bytes)."""
    with open(path, "rb") as f:
        data = f.read().replace(b"\r\n", b"\n")
    os.makedirs(work)
    src = os.path.join(work, "..", os.path.basename(work) + ".eml")
    with open(src, "wb") as f:
        f.write(data)
    r = subprocess.run([munpack, "-t", "-q", "-C", os.path.abspath(work), os.path.abspath(src)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    parts = []
    for line in r.stdout.decode("latin-1").splitlines():
        m = LINE.match(line)
        if not m:
            continue
        name = os.path.join(work, m.group(1))
        if os.path.isfile(name):
            with open(name, "rb") as f:
                parts.append((m.group(1), m.group(2).lower(), f.read()))
    return parts


def textual(name, ctype):
    # munpack names parts without a file name "partN", and calls a part
    # without a Content-Type application/octet-stream (RFC 2045: text/plain).
    return (re.fullmatch(r"part\d+", name) is not None and
            (ctype.startswith("text/") or ctype == "application/octet-stream"))


def munpack_text(b):
    # munpack writes a byte 255 (its end-of-input value) for a soft line
    # break on the last line of a quoted-printable part; that line is the
    # original's last, so only the original shows it.
    return b[:-1] if b.endswith(b"\xff") else b


def check(munpack, orig, new, work, counts):
    o = unpack(munpack, orig, os.path.join(work, "o"))
    n = unpack(munpack, new, os.path.join(work, "n"))
    counts[0] += len(o)
    if len(n) > len(o):
        n = [p for p in n if not (p[1].startswith("text/") and flat(p[2]) in INSERTED)]
    if len(n) != len(o):
        return "parts %d -> %d: %s / %s" % (len(o), len(n), [p[0] for p in o], [p[0] for p in n])
    for i, (a, b) in enumerate(zip(o, n)):
        if a[2] == b[2]:
            continue
        if not textual(a[0], a[1]):
            return "part %d (%s, %s) changed" % (i, a[0], a[1])
        if not any(flat(b[2]) == flat(h + munpack_text(a[2]) + f) for h in HEADS for f in FOOTS):
            return "part %d text is not header + original + footer: %r" % (i, b[2][:200])
    return None


def main():
    munpack = shutil.which("munpack")
    if not munpack:
        print("munpack is missing (Debian package mpack)")
        return 1
    failures = 0
    counts = [0]
    pairs = sorted(glob.glob(os.path.join(sys.argv[1], "orig_*.eml")))
    for orig in pairs:
        with tempfile.TemporaryDirectory() as work:
            why = check(munpack, orig, orig.replace("orig_", "new_"), work, counts)
        if why:
            failures += 1
            print("%s: %s" % (os.path.basename(orig), why))
    print("checked %d messages, %d parts, %d failures" % (len(pairs), counts[0], failures))
    return 1 if failures or not counts[0] else 0


if __name__ == "__main__":
    sys.exit(main())
