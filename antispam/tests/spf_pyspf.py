#!/usr/bin/python3
# Runs Debian's python3-spf over a YAML SPF test suite (the openspf.org
# form), its DNS lookup answered from each scenario's zone data (records of
# the type asked, CNAMEs followed one level, TIMEOUT entries as temporary
# failures), and counting the lookups it makes.
#
# usage: spf_pyspf.py <suite.yml.gz>            one line per test:
#            <id> <lookups> <result>
#        spf_pyspf.py <suite.yml.gz> <seconds>  checks per second over
#            the whole suite, repeated for about that long
import gzip
import socket
import sys
import time

import spf
import yaml

zone = {}
lookups = 0


def lookup(name, qtype, strict=True, timeout=None, level=0):
    global lookups
    if not level:
        lookups += 1
    return list(answers(name, qtype, level))


def answers(name, qtype, level):
    labels = []
    for label in name.split('.'):
        if label:
            if len(label) > 63:
                raise spf.TempError('DNS label too long')
            labels.append(label)
    name = '.'.join(labels)
    entries = zone.get(name.lower())
    if entries is None:
        return
    seen_type = False
    for e in entries:
        if e == 'TIMEOUT':
            if not seen_type:
                raise spf.TempError('DNS timeout')
            return
        t, v, owner = e
        if t == qtype:
            seen_type = True
        if v == 'TIMEOUT':
            if t == qtype:
                raise spf.TempError('DNS timeout')
            continue
        # Only records of the type asked (and a CNAME), as a DNS server
        # answers.
        if t != qtype and t != 'CNAME':
            continue
        if t == 'AAAA':
            v = bytes(socket.inet_pton(socket.AF_INET6, v))
        elif t in ('TXT', 'SPF'):
            v = tuple(s.encode('utf-8') for s in v)
        yield ((owner, t), v)
        if not level and t == 'CNAME':
            yield from answers(v, qtype, 1)


def records(name, entries):
    generated, txt = True, []
    for m in entries:
        if not isinstance(m, dict):
            yield m
            continue
        for t, v in m.items():
            if t in ('TXT', 'SPF') and isinstance(v, str):
                v = (v,)
            if t == 'TXT':
                generated = False
            elif t == 'SPF':
                txt.append(('TXT', v, name))
            if v != ('NONE',) and v != 'NONE' and v != ['NONE']:
                yield (t, v, name)
    if generated:
        for r in txt:
            yield r


def load(path):
    scenarios = []
    with gzip.open(path, 'rb') as fp:
        for s in yaml.safe_load_all(fp):
            z = {d.lower(): list(records(d, r)) for d, r in s.get('zonedata', {}).items()}
            tests = [(tid, t['host'], t.get('mailfrom', ''), t.get('helo', ''))
                     for tid, t in s['tests'].items()]
            scenarios.append((z, tests))
    return scenarios


def check(host, mailfrom, helo):
    q = spf.query(i=host, s=mailfrom, h=helo, strict=True)
    return q.check()[0]


def main():
    global zone, lookups
    spf.DNSLookup = lookup
    scenarios = load(sys.argv[1])
    if len(sys.argv) > 2:
        limit = float(sys.argv[2])
        n, t0 = 0, time.perf_counter()
        while time.perf_counter() - t0 < limit:
            for z, tests in scenarios:
                zone = z
                for _, host, mailfrom, helo in tests:
                    check(host, mailfrom, helo)
                    n += 1
        print(n / (time.perf_counter() - t0))
        return
    for z, tests in scenarios:
        zone = z
        for tid, host, mailfrom, helo in tests:
            lookups = 0
            res = check(host, mailfrom, helo)
            print(tid, lookups, res)


main()
