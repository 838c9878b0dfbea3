# For each message file given: the attachment file names and the numbers of
# text/plain and text/html parts without a file name, as Python's email
# package sees them. One line per file: path TAB names joined by "|" TAB
# text parts TAB html parts. Names are printed as Latin-1 bytes.
# The status blocks of a message/delivery-status part are header blocks,
# not MIME parts: Python's parser gives each a default type, they are not
# counted.
import email
import sys

for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        msg = email.message_from_binary_file(f)
    names, text, html = [], 0, 0

    def walk(m):
        yield m
        if m.get_content_type() == 'message/delivery-status':
            return
        if m.is_multipart():
            for sub in m.get_payload():
                yield from walk(sub)

    for part in walk(msg):
        if part.is_multipart():
            continue
        name = part.get_filename()
        ctype = part.get_content_type()
        if name:
            names.append(name)
        elif ctype == 'text/html':
            html += 1
        elif ctype == 'text/plain':
            text += 1
    line = '%s\t%s\t%d\t%d\n' % (path, '|'.join(names), text, html)
    sys.stdout.buffer.write(line.encode('latin-1', 'replace'))
