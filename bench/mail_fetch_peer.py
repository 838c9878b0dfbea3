#!/usr/bin/python3
# Python's own mail clients fetching a whole mailbox, as the download
# benchmark compares them: prints "<seconds> <messages> <bytes>" for the
# time from connecting to logging out.
#
#   mail_fetch_peer.py imap-bulk PORT USER PASSWORD   one FETCH 1:* (UID RFC822)
#   mail_fetch_peer.py imap-examine PORT USER PASSWORD the same in a read-only
#                                                     EXAMINE (no \Seen flags set)
#   mail_fetch_peer.py imap-each PORT USER PASSWORD   FETCH n UID, FETCH n RFC822
#   mail_fetch_peer.py pop3 PORT USER PASSWORD        UIDL, then RETR n each
import imaplib
import poplib
import sys
import time


def imap(port, user, password, bulk, readonly=False):
    messages = size = 0
    c = imaplib.IMAP4("127.0.0.1", port)
    c.login(user, password)
    # Read-write, as a migration that deletes selects, unless asked for.
    typ, data = c.select("INBOX", readonly=readonly)
    count = int(data[0])
    if bulk:
        typ, data = c.fetch("1:*", "(UID RFC822)")
        for item in data:
            if isinstance(item, tuple):
                messages += 1
                size += len(item[1])
    else:
        for n in range(1, count + 1):
            c.fetch(str(n), "UID")
            typ, data = c.fetch(str(n), "RFC822")
            messages += 1
            size += len(data[0][1])
    c.logout()
    return messages, size


def pop3(port, user, password):
    messages = size = 0
    c = poplib.POP3("127.0.0.1", port)
    c.user(user)
    c.pass_(password)
    resp, listing, _ = c.uidl()
    for n in range(1, len(listing) + 1):
        resp, lines, octets = c.retr(n)
        messages += 1
        size += octets
    c.quit()
    return messages, size


def main():
    mode, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    start = time.perf_counter()
    if mode == "pop3":
        messages, size = pop3(port, user, password)
    else:
        messages, size = imap(port, user, password, mode != "imap-each",
                              mode == "imap-examine")
    print("%.6f %d %d" % (time.perf_counter() - start, messages, size))


if __name__ == "__main__":
    main()
