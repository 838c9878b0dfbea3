"""A DNS server on 127.0.0.1 that answers with crafted replies, for the
resolver's tests. Run by Debian's /usr/bin/python3 (python3-dnslib).

    dns_crafted.py <udp port>

The first label of the question name that is one of these words picks
the reply (none: "good"):
  good       A 192.0.2.1 (TTL 300)
  tc         TC set (A 192.0.2.66); nothing listens on TCP
  wrongid    a reply with another id (192.0.2.66), then the good one
  otherip    a reply from 127.0.0.2 (192.0.2.66), then the good one
  otherport  a reply from another port (192.0.2.66), then the good one
  otherq     a reply to another question (192.0.2.66), then the good one
  qrclear    a datagram with QR clear (192.0.2.66), then the good one
  qronly     a datagram with QR clear and nothing after it
  servfail   RCODE 2          nxdomain  RCODE 3        empty  NOERROR, no answer
  txtfail    RCODE 2 to a TXT question, A 127.0.0.2 to any other
  compress   A record whose owner is "www" and a pointer to the question
  loop       the answer's owner is a label and a pointer back to itself
  fwdptr     the answer's owner points forward, into the record data
  pastend    the answer's owner points past the end of the reply
  rdlen      RDLENGTH 200 with 4 data bytes
  counts     ANCOUNT 65535 with one answer
  silence    no reply
"""
import socket
import struct
import sys
import time

from dnslib import A, QTYPE, RR, DNSRecord

port = int(sys.argv[1])
main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
main.bind(("127.0.0.1", port))
other_ip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other_ip.bind(("127.0.0.2", port))
other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other_port.bind(("127.0.0.1", 0))
print("ready", flush=True)


def reply(q, ip="192.0.2.1", rcode=0, answer=True):
    r = q.reply()
    r.header.rcode = rcode
    if answer:
        r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A(ip), ttl=300))
    return r.pack()


def raw_answer(data, owner, rdlength=4, rdata=b"\xc0\x00\x02\x01", ancount=1):
    """Header and question of the query, then one answer with the given owner bytes."""
    qid = data[:2]
    question = data[12:]
    header = qid + struct.pack(">HHHHH", 0x8180, 1, ancount, 0, 0)
    record = owner + struct.pack(">HHIH", 1, 1, 300, rdlength) + rdata
    return header + question + record


KEYWORDS = {"tc", "wrongid", "otherip", "otherport", "otherq", "qrclear", "qronly",
            "servfail", "nxdomain", "empty", "txtfail", "compress", "loop", "fwdptr",
            "pastend", "rdlen", "counts", "silence"}

while True:
    data, addr = main.recvfrom(4096)
    try:
        q = DNSRecord.parse(data)
    except Exception:
        continue
    labels = str(q.q.qname).lower().split(".")
    label = next((l for l in labels if l in KEYWORDS), "good")
    good = reply(q)
    bad = reply(q, "192.0.2.66")
    answer_at = len(data)  # the answer starts right after the question
    if label == "tc":
        r = q.reply()
        r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A("192.0.2.66"), ttl=300))
        r.header.tc = 1
        main.sendto(r.pack(), addr)
    elif label == "wrongid":
        main.sendto(bytes([data[0] ^ 0x55, data[1]]) + bad[2:], addr)
        time.sleep(0.05)
        main.sendto(good, addr)
    elif label == "otherip":
        other_ip.sendto(bad, addr)
        time.sleep(0.05)
        main.sendto(good, addr)
    elif label == "otherport":
        other_port.sendto(bad, addr)
        time.sleep(0.05)
        main.sendto(good, addr)
    elif label == "otherq":
        other = DNSRecord.question("someone.else.test")
        other.header.id = q.header.id
        main.sendto(reply(other, "192.0.2.66"), addr)
        time.sleep(0.05)
        main.sendto(good, addr)
    elif label in ("qrclear", "qronly"):
        main.sendto(bad[:2] + bytes([bad[2] & 0x7F]) + bad[3:], addr)
        if label == "qrclear":
            time.sleep(0.05)
            main.sendto(good, addr)
    elif label == "servfail":
        main.sendto(reply(q, rcode=2, answer=False), addr)
    elif label == "nxdomain":
        main.sendto(reply(q, rcode=3, answer=False), addr)
    elif label == "txtfail":
        if q.q.qtype == QTYPE.TXT:
            main.sendto(reply(q, rcode=2, answer=False), addr)
        else:
            main.sendto(reply(q, "127.0.0.2"), addr)
    elif label == "empty":
        main.sendto(reply(q, answer=False), addr)
    elif label == "compress":
        main.sendto(raw_answer(data, b"\x03www\xc0\x0c"), addr)
    elif label == "loop":
        main.sendto(raw_answer(data, b"\x01a" + struct.pack(">H", 0xC000 | answer_at)), addr)
    elif label == "fwdptr":
        main.sendto(raw_answer(data, struct.pack(">H", 0xC000 | (answer_at + 12))), addr)
    elif label == "pastend":
        main.sendto(raw_answer(data, b"\xc3\xff"), addr)
    elif label == "rdlen":
        main.sendto(raw_answer(data, b"\xc0\x0c", rdlength=200), addr)
    elif label == "counts":
        main.sendto(raw_answer(data, b"\xc0\x0c", ancount=0xFFFF), addr)
    elif label == "silence":
        pass
    else:
        main.sendto(good, addr)
