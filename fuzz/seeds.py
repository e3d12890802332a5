#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ (they are committed; run this
again only to change them). Findings kept as regression cases are not
written here: they are committed as they were found."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def segment(length, lead=0xA5, seed=1):
    chunks = 1 if length == 0 else (length + 1023) // 1024
    body = bytes(((i * 31 + seed * 7) & 0xFF) for i in range(length + chunks))
    return bytes([lead]) + struct.pack(">I", length) + b"\x11\x22\x33\x44" + body


def data_area(lengths):
    return b"".join(segment(n, seed=i + 1) for i, n in enumerate(lengths)) + segment(0, 0x5A, 0)


def packets(lengths):
    """How many packets the data area takes, final segment included."""
    return sum(1 if n == 0 else (n + 1023) // 1024 for n in lengths) + 1


# --- the reader: whole files
data100 = bytes(range(100))
write("reader", "valid", b"note:cmd:0-1:123:V1:T:S:" + data100)
write("reader", "empty-command", b"::0-1:1:2:3:4:" + data100)
write("reader", "six-terminators", b"a:b:c:d:e:f:")
write("reader", "seven-colons", b":::::::")
write("reader", "escaped", b"a\\:b:c\\md:0\\:1:\\\\:x:y:PREFIX=A;:" + b"::data:")
write("reader", "prefix", b"c:[DL(4)]:00000000-0001FFFF:o:s:d:XPREFIX=Q;:" + segment(0))
write("reader", "header-2048", b"x" * 2033 + b":cmd:a:b:c:d:e:" + b"\x00\xff")
write("reader", "header-2049", b"x" * 2034 + b":cmd:a:b:c:d:e:" + b"\x00\xff")
write("reader", "empty", b"")

# --- the command list: Command fields
for name, field in [
    ("three", b"[P(1)][Q(2)][R(3)]"),
    ("plain", b"A;B"),
    ("empty-entry", b"[A][][C]"),
    ("split", b"[X(a;b)]"),
    ("gap", b"[A] [B]"),
    ("unclosed", b"[AB"),
    ("double-close", b"[A]]"),
    ("parens", b"[X(1)(2)]"),
    ("empty", b""),
]:
    write("command_list", name, field)


# --- the download: flags, file, answers
def answer(data, advance=0):
    assert len(data) < 64
    return bytes([advance << 6 | len(data)]) + data


def download(flags, file, answers):
    return bytes([flags]) + struct.pack(">H", len(file)) + file + b"".join(answers)


HEADER = b"c:[DL(4)]:0-1FFFF:1:2:3:4:"
ACK, NAK = b"\x06", b"\x15"
ready = answer(b"NOW IN DOWNLOAD MODE\r")
lengths = [10, 1024, 1025]
area = data_area(lengths)
acks = [answer(ACK)] * packets(lengths)

write("download", "success", download(0, HEADER + area, [ready, answer(ACK)] + acks))
write("download", "probe-old-bootloader",
      download(1 | 8, HEADER + area,
               [answer(bytes(b | 0x80 if bin(b).count("1") % 2 else b for b in b"No Program"))]
               + [answer(b""), answer(b""), answer(b""), ready, answer(ACK)] + acks))
write("download", "nak-then-ack",
      download(0, HEADER + area, [ready, answer(b"\r"), answer(ACK), answer(NAK + b"\r")] + acks))
write("download", "erase-late",
      download(0, HEADER + area, [ready] + [answer(b"busy", 3)] * 4 + [answer(ACK)] + acks))
write("download", "segment-too-long",
      download(0, HEADER + segment(4) + b"\x00\x79\x00\x00\x00" + b"\x00" * 8,
               [ready, answer(ACK)] + [answer(ACK)] * 3))
write("download", "length-byte-120",
      download(0, HEADER + b"\x00\x78\x00\x00\x00\x11\x22\x33\x44" + bytes(3000),
               [ready, answer(ACK), answer(ACK), answer(ACK)]))
write("download", "nul-before-ack", download(0, HEADER + area, [ready, answer(ACK), answer(b"\x00\x06")]))
write("download", "raw-image", download(4, area, [ready, answer(ACK)] + acks))
write("download", "silent", download(0, HEADER + area, []))
# The host cancels inside the 8th and the 16th callback: in the erase and in the transfer.
write("download", "cancel-in-erase",
      download(1 << 4, HEADER + area, [ready] + [answer(b"busy", 1)] * 8 + [answer(ACK)] + acks))
write("download", "cancel-in-transfer", download(2 << 4, HEADER + area, [ready, answer(ACK)] + acks))


# --- edit and save: flags, seven length-prefixed fields (255: not set), data
def save(flags, fields, data):
    out = bytes([flags])
    for f in fields:
        out += b"\xff" if f is None else bytes([len(f)]) + f
    return out + data


write("save", "new-name", save(0, [b"a:b", b"[DL(4)]", b"0-1FFFF", b"1", b"V1", b"T", b"PREFIX=B;"], area))
write("save", "in-place", save(2, [b"x", None, b"1FFFF", None, b"\\:", None, b""], area))
write("save", "raw-image", save(1, [None, b"[DL(4)]", b"A-B-C", b"", b"", b"", b""], data100))
write("save", "empty-command", save(1, [b"c", b"", None, None, None, None, None], data100))
write("save", "trailing-backslash", save(0, [None, None, None, b"x\\", None, None, None], data100))
write("save", "long-header", save(0, [b":" * 254] * 5 + [None, None], b""))
