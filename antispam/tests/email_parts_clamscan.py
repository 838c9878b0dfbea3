#!/usr/bin/python3
"""The verdict of Debian's clamscan on the parts Python's email package
extracts from a message. Usage: email_parts_clamscan.py MESSAGE FOLDER
DATABASE. Every part that is not a container is written decoded
(get_payload(decode=True)) into FOLDER, then clamscan scans the folder with
DATABASE alone. Prints "infected N" or "clean N" (N the parts written);
exit 0, or 2 when clamscan itself failed."""
import email
import os
import subprocess
import sys


def main():
    message, folder, database = sys.argv[1:4]
    os.makedirs(folder, exist_ok=True)
    with open(message, "rb") as f:
        msg = email.message_from_binary_file(f)
    count = 0
    for part in msg.walk():
        if part.is_multipart():
            continue
        data = part.get_payload(decode=True)
        if data is None:
            continue
        count += 1
        with open(os.path.join(folder, "part%04d" % count), "wb") as g:
            g.write(data)
    r = subprocess.run(["clamscan", "--no-summary", "-r", "-d", database, folder],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    if r.returncode not in (0, 1):
        print("clamscan failed (%d): %s" % (r.returncode, r.stdout.decode(errors="replace")))
        return 2
    print("%s %d" % ("infected" if r.returncode == 1 else "clean", count))
    return 0


if __name__ == "__main__":
    sys.exit(main())
