#!/usr/bin/python3
"""Reads delivery status notifications with Python's email package and
flufl.bounce. Usage: dsn_check.py FILE... Prints one line per file:
FILE, then tab-separated key=value items:
  type         the top-level content type
  report-type  its report-type parameter
  mime         the MIME-Version header
  parts        the content types of the top-level parts, ","-joined
  recipients   per-recipient blocks as final-recipient/action/status, ";"-joined
  bounced      the addresses flufl.bounce finds failed, sorted, ","-joined
  defects      the number of defects the parser found in any part
"""
import email
import email.policy
import sys

from flufl.bounce import scan_message


def text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    defects = sum(len(p.defects) for p in msg.walk())
    parts = []
    recipients = []
    if msg.is_multipart():
        for part in msg.get_payload():
            parts.append(part.get_content_type())
            if part.get_content_type() == "message/delivery-status":
                blocks = part.get_payload()
                for block in blocks[1:]:
                    final = block.get("Final-Recipient", "")
                    address = final.split(";", 1)[-1].strip()
                    recipients.append("%s/%s/%s" % (address, block.get("Action", "").strip(),
                                                    block.get("Status", "").strip()))
    bounced = sorted(text(a) for a in scan_message(msg))
    print("\t".join([
        path,
        "type=" + msg.get_content_type(),
        "report-type=" + (msg.get_param("report-type") or ""),
        "mime=" + (msg.get("MIME-Version") or "").strip(),
        "parts=" + ",".join(parts),
        "recipients=" + ";".join(recipients),
        "bounced=" + ",".join(bounced),
        "defects=%d" % defects,
    ]))
