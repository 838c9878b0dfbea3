# Parses a generated message with Python's email parser and prints its
# header fields ("H", name, hex of the unfolded value), its defects ("D")
# and its payload ("B", hex), one item a line, tab-separated.
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.compat32)
for name, value in msg.items():
    unfolded = str(value).replace("\r\n", "").replace("\n", "")
    print("H\t%s\t%s" % (name, unfolded.encode("latin-1", "replace").hex()))
for defect in msg.defects:
    print("D\t%s" % type(defect).__name__)
payload = msg.get_payload(decode=False)
if isinstance(payload, str):
    print("B\t%s" % payload.encode("latin-1", "replace").hex())
