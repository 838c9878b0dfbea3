#!/usr/bin/python3
# Turns a YAML SPF test suite (the openspf.org form) into a flat table that
# the C++ test reads. Zone data is served as the suite's own Python driver
# serves it: an SPF entry also answers TXT when the name has no TXT entry,
# a value NONE makes the name exist without that record, TIMEOUT as a value
# is a temporary failure of that type, and TIMEOUT alone one of every type
# not answered by an entry before it.
#
# Output, one item a line, fields separated by spaces, each field
# percent-encoded after a leading "=" (so that none is empty):
#   S <scenario description>
#   N <name>                      the name exists
#   R <name> <type> <value>...    a record (TXT: one field per string;
#                                 MX: preference and host); type TIMEOUT-<t>
#                                 makes lookups of type <t> time out
#   T <id> <host> <mailfrom> <helo> <result>...
import gzip
import sys
import urllib.parse

import yaml


def enc(v):
    return '=' + urllib.parse.quote(str(v), safe='')


def out(*fields):
    sys.stdout.write(' '.join(enc(f) for f in fields) + '\n')


def records(name, entries):
    gen = True
    spf = []
    seen = set()
    for m in entries:
        if m == 'TIMEOUT':
            # Lookups of the types answered before it still answer.
            for t in ('A', 'AAAA', 'MX', 'PTR', 'TXT', 'CNAME'):
                if t not in seen:
                    out('R', name, 'TIMEOUT-' + t)
            continue
        for t, v in m.items():
            if v not in ('TIMEOUT', 'NONE', ['NONE']):
                seen.add(t)
            if t in ('TXT', 'SPF') and isinstance(v, str):
                v = [v]
            if t == 'TXT':
                gen = False
            elif t == 'SPF':
                spf.append(v)
                continue
            if v == 'TIMEOUT':
                out('R', name, 'TIMEOUT-' + t)
            elif v in (['NONE'], 'NONE'):
                pass
            elif t == 'MX':
                out('R', name, t, v[0], v[1])
            elif t == 'TXT':
                out('R', name, t, *v)
            else:
                out('R', name, t, v)
    if gen:
        for v in spf:
            if v == 'TIMEOUT':
                out('R', name, 'TIMEOUT-TXT')
            elif v != ['NONE']:
                out('R', name, 'TXT', *v)


def main():
    with gzip.open(sys.argv[1], 'rb') as fp:
        for s in yaml.safe_load_all(fp):
            out('S', s.get('description', ''))
            for name, entries in s.get('zonedata', {}).items():
                out('N', name)
                records(name, entries)
            for tid, t in s['tests'].items():
                res = t['result']
                if isinstance(res, str):
                    res = [res]
                out('T', tid, t['host'], t.get('mailfrom', ''), t.get('helo', ''), *res)


main()
