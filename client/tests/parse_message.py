#!/usr/bin/python3
"""Parses a message file with Python's email package and reports, one line
each: "defects <n>" for the whole message and its parts, then
"part <content type> <MD5 of the decoded payload, lower-case hex>" for every
non-multipart part."""
import email
import email.policy
import hashlib
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_bytes(f.read(), policy=email.policy.default)
defects = 0
for part in msg.walk():
    defects += len(part.defects)
print("defects", defects)
for part in msg.walk():
    if part.is_multipart():
        continue
    payload = part.get_payload(decode=True) or b""
    print("part", part.get_content_type(), hashlib.md5(payload).hexdigest())
