#!/usr/bin/python3
"""Compares the files our extraction wrote with what Debian's ripmime and
munpack write from the same messages. Usage: extract_compare.py MANIFEST
WORK. MANIFEST lines: message TAB name TAB our file (a line with an empty
name lists a message). Each of our named files must have a file of the same
name and the same bytes among ripmime's or munpack's; each file ripmime
writes under a name of the message must be among ours (by its bytes). Prints each
failure; exit 1 on any."""
import collections
import os
import subprocess
import sys


def peer_files(tool, message, work):
    out = os.path.join(work, tool, os.path.basename(message))
    os.makedirs(out, exist_ok=True)
    if tool == "ripmime":
        cmd = ["ripmime", "-i", message, "-d", out, "--no-nameless", "--overwrite"]
    else:
        cmd = ["munpack", "-q", "-t", "-C", out, message]
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    files = {}
    for name in os.listdir(out):
        path = os.path.join(out, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                files[name] = f.read()
    return files


def main():
    manifest, work = sys.argv[1], sys.argv[2]
    ours = collections.defaultdict(dict)
    messages = []
    with open(manifest, encoding="latin-1") as f:
        for line in f:
            message, name, path = line.rstrip("\n").split("\t")
            if not name:
                messages.append(message)
                continue
            with open(path, "rb") as g:
                ours[message][name] = g.read()
    failures = []
    compared = 0
    for message in messages:
        rip = peer_files("ripmime", message, work)
        mun = peer_files("munpack", message, work)
        for name, data in ours[message].items():
            peers = [p[name] for p in (rip, mun) if name in p]
            if not peers:
                failures.append("%s: no peer wrote %r" % (message, name))
            elif data not in peers:
                failures.append("%s: %r differs (%d bytes; peers %s)" %
                                (message, name, len(data), [len(p) for p in peers]))
            else:
                compared += 1
                print("same: %s %s" % (os.path.basename(message), name))
        # Every named file ripmime writes is among ours (by its bytes: the
        # two may take the name from name= or from filename=).
        for name, data in rip.items():
            if name.startswith(("textfile", "unknown", "default")):
                continue
            if data not in ours[message].values():
                failures.append("%s: ripmime wrote %r, we have no such file" % (message, name))
    for f in failures:
        print("FAIL " + f)
    print("%d files compared, %d failures" % (compared, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
