# Reads message files (one path a line in the file named by argv[1]) with
# Python's email package and prints, per message, the decoded From, To and
# Subject values and the address and display name of From, as hex bytes
# separated by tabs. Encoded words give their bytes undecoded by charset.
import email
import email.header
import email.policy
import email.utils
import sys


def decoded(value):
    if value is None:
        return b""
    unfolded = str(value).replace("\r\n", "").replace("\n", "")
    out = b""
    for part, charset in email.header.decode_header(unfolded):
        out += part if isinstance(part, bytes) else part.encode("latin-1")
    return out


def main():
    with open(sys.argv[1]) as names:
        for name in names.read().split():
            with open(name, "rb") as f:
                msg = email.message_from_binary_file(f, policy=email.policy.compat32)
            frm = decoded(msg["From"])
            display, address = email.utils.parseaddr(frm.decode("latin-1"))
            fields = [frm, decoded(msg["To"]), decoded(msg["Subject"]),
                      address.encode("latin-1"), display.encode("latin-1")]
            print("\t".join(f.hex() for f in fields))


main()
