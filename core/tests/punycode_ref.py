"""Reference Punycode from Python's built-in codec, for the IDN tests.

    punycode_ref.py <input file>

Each input line is a label as space-separated hexadecimal code points; each
output line is its Punycode (RFC 3492) as Python's "punycode" codec writes it.
"""
import sys

with open(sys.argv[1]) as f:
    for line in f:
        label = "".join(chr(int(h, 16)) for h in line.split())
        print(label.encode("punycode").decode("ascii"))
