#!/usr/bin/python3
"""Checks rewritten messages against their originals with Python's email
package: every leaf part decodes to the original's text, or to the header
text + the original's text + the footer text (line breaks aside), and parts
that are not text decode to the same bytes. Usage: mime_oracle.py FOLDER,
holding orig_N.eml / new_N.eml pairs. Prints each failure; exit 1 on any."""
import email
import glob
import os
import sys

HEADS = [b"", b"HEAD line\n", b"<p>HEAD</p>\n",
         b"<HTML><BODY><PRE>\nHEAD line\n</PRE></BODY></HTML>\n"]
FOOTS = [b"", b"FOOT line\n", b"<p>FOOT</p>\n",
         b"<HTML><BODY><PRE>\nFOOT line\n</PRE></BODY></HTML>\n"]


def flat(b):
    return b.replace(b"\r", b"").replace(b"\n", b"")


def leaves(m):
    return [p for p in m.walk() if not p.is_multipart()]


def decoded(p):
    b = p.get_payload(decode=True)
    return b if b is not None else b""


def added(p):
    return (p.get("Content-Transfer-Encoding", "") == "7bit" and
            flat(decoded(p)) in {flat(h) for h in HEADS[1:] + FOOTS[1:]})


def check(orig, new):
    with open(orig, "rb") as f:
        o = email.message_from_binary_file(f)
    with open(new, "rb") as f:
        n = email.message_from_binary_file(f)
    ol, nl = leaves(o), leaves(n)
    if len(nl) > len(ol):
        nl = [p for p in nl if not added(p)]
    if len(nl) != len(ol):
        return "parts %d -> %d" % (len(ol), len(nl))
    for i, (a, b) in enumerate(zip(ol, nl)):
        da, db = decoded(a), decoded(b)
        if da == db:
            continue
        if a.get_content_maintype() != "text" or a.get_filename():
            return "part %d (%s) changed" % (i, a.get_content_type())
        if not any(flat(db) == flat(h + da + f) for h in HEADS for f in FOOTS):
            return "part %d text is not header + original + footer: %r" % (i, db[:200])
    return None


def main():
    failures = 0
    pairs = sorted(glob.glob(os.path.join(sys.argv[1], "orig_*.eml")))
    for orig in pairs:
        new = orig.replace("orig_", "new_")
        why = check(orig, new)
        if why:
            failures += 1
            print("%s: %s" % (os.path.basename(orig), why))
    print("checked %d messages, %d failures" % (len(pairs), failures))
    return 1 if failures or not pairs else 0


if __name__ == "__main__":
    sys.exit(main())
