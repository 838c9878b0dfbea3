"""Parses generated replies (in the SMTP data form) with Python's email
package and prints what it read, for delivery/tests/responder_test.cpp.

For each file given: "== <name>", then "headers: " + the header names in
order joined by ",", "subject: " + the parsed Subject, "to: " + the parsed
To, "defects: " + the number of defects found in the message and its
headers, and "body-dot-lines: " + how many body lines are a lone ".".
Line breaks inside values are shown as \\r and \\n.
"""
import email.parser
import email.policy
import sys


def unstuff(data: bytes) -> bytes:
    if data.endswith(b"\r\n.\r\n"):
        data = data[:-3]
    lines = data.split(b"\r\n")
    return b"\r\n".join(line[1:] if line.startswith(b"..") else line for line in lines)


def show(value) -> str:
    return str(value).replace("\r", "\\r").replace("\n", "\\n")


def main() -> int:
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            raw = f.read()
        body_part = raw.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in raw else b""
        dot_lines = sum(1 for line in body_part.split(b"\r\n")[:-2] if line == b".")
        msg = email.parser.BytesParser(policy=email.policy.default).parsebytes(unstuff(raw))
        defects = len(msg.defects)
        for name in msg.keys():
            defects += len(getattr(msg[name], "defects", ()))
        print("== " + path.rsplit("/", 1)[-1])
        print("headers: " + ",".join(msg.keys()))
        print("subject: " + show(msg["subject"]))
        print("to: " + show(msg["to"]))
        print("defects: %d" % defects)
        print("body-dot-lines: %d" % dot_lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
