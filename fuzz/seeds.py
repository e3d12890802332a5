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


# --- C call sequences: a setup byte, segment lengths, then operations
OPEN, CLOSE, SET, GET, SAVE, PROBE, DOWNLOAD, BAUD, OLD, TEXT, CANCEL = range(11)
FILE_OPEN, FILE_SET, FILE_SAVE, HOOK, FILE_GET, RENEW = range(11, 17)
A_PRG, B_PRG, C_PRG, RAW_BIN, MISSING, NULL_PATH = range(6)
COMMENT, COMMAND = 1, 2
OUT_OF_RANGE = 0xF0  # with the low 3 bits: -1, 9, 99, INT32_MIN, ...


def op(code, downloader=0, *args):
    """An operation on downloader 0 (A) or 1 (B): its byte, then its arguments."""
    byte = code if downloader == 0 else 128 + (code - 128 % 17) % 17
    assert byte % 17 == code and byte >> 7 == downloader
    return bytes([byte]) + bytes(args)


def value(text):
    return bytes([len(text)]) + text


def hook(downloader, at, *ops):
    script = b"".join(ops)
    return op(HOOK, downloader, at - 1, len(script)) + script


def calls(setup, lengths, *ops):
    return bytes([setup]) + b"".join(struct.pack(">H", n) for n in lengths) + b"".join(ops)


one = (0 << 6, [1500])
three = (2 << 6, [10, 1024, 2100])
write("c_calls", "file-edit-save-reopen",
      calls(*one, op(FILE_OPEN, 0, 0, A_PRG, 0), op(FILE_SET, 0, 0, COMMENT) + value(b"edited"),
            op(FILE_SAVE, 0, 0, C_PRG), op(FILE_OPEN, 0, 1, C_PRG, 0), op(FILE_GET, 0, 1, COMMENT, 47),
            op(FILE_SET, 0, 1, COMMENT) + value(b"ends\\"), op(FILE_SAVE, 0, 1, A_PRG)))
write("c_calls", "download", calls(*three, op(OPEN, 0, A_PRG, 0), op(PROBE), op(DOWNLOAD)))
# Save, open, close and a download of its own from inside the transfer: refused, the transfer unharmed.
write("c_calls", "busy-inside-own-download",
      calls(*three, op(OPEN, 0, A_PRG, 0),
            hook(0, 20, op(SAVE, 0, C_PRG), op(OPEN, 0, B_PRG, 0), op(CLOSE), op(DOWNLOAD), op(PROBE),
                 op(SET, 0, COMMENT) + value(b"during"), op(GET, 0, COMMENT, 47)),
            op(DOWNLOAD), op(SAVE, 0, C_PRG), op(GET, 0, COMMENT, 47)))
# B downloads whole inside A's erase; from B's transfer a file saves over A's file and A is cancelled.
write("c_calls", "nested-downloads",
      calls(*three, op(OPEN, 0, A_PRG, 0), op(OPEN, 1, B_PRG, 0),
            hook(1, 12, op(FILE_OPEN, 0, 0, B_PRG, 0), op(FILE_SAVE, 0, 0, A_PRG), op(CANCEL, 0)),
            hook(0, 6, op(DOWNLOAD, 1)), op(DOWNLOAD, 0),
            op(DOWNLOAD, 0)))
write("c_calls", "cancel-in-callback",
      calls(*one, op(OPEN, 0, A_PRG, 0), hook(0, 3, op(CANCEL, 0)), op(DOWNLOAD), op(CANCEL), op(DOWNLOAD)))
write("c_calls", "out-of-range-enums",
      calls(*one, op(OPEN, 0, A_PRG, 0), op(GET, 0, OUT_OF_RANGE, 10), op(GET, 0, OUT_OF_RANGE | 3, 10),
            op(SET, 0, OUT_OF_RANGE | 1) + value(b"x"), op(TEXT, 0, 0xFF, 0xFF, 0xFF, 0xFF),
            op(TEXT, 0, 0x80, 0, 0, 0), op(TEXT, 0, 0, 0, 0, 53), op(FILE_OPEN, 0, 0, A_PRG, 0),
            op(FILE_GET, 0, 0, OUT_OF_RANGE | 4, 20)))
write("c_calls", "naks-and-baud-rates",
      calls(3 | 2 << 3 | 1 << 6, [2048, 5], op(BAUD, 0, 9) + b"921600999", op(BAUD, 0, 10) + b"1234567890",
            op(OPEN, 0, A_PRG, 0), op(OLD, 0, 1), op(DOWNLOAD), op(OPEN, 1, B_PRG, 0), op(DOWNLOAD, 1)))
# An old bootloader: a length byte above 0x7F is refused unsent, a 7-bit data area goes.
write("c_calls", "old-bootloader-eight-bit-refused",
      calls(0 << 6, [200], op(OPEN, 0, A_PRG, 0), op(OLD, 0, 1), op(DOWNLOAD), op(FILE_OPEN, 0, 0, A_PRG, 0),
            op(OLD, 0, 0), op(DOWNLOAD)))
write("c_calls", "old-bootloader-seven-bit", calls(*three, op(OPEN, 0, A_PRG, 0), op(OLD, 0, 1), op(DOWNLOAD)))
write("c_calls", "raw-image-made-downloadable",
      calls(*one, op(OPEN, 0, RAW_BIN, 1), op(DOWNLOAD), op(SET, 0, COMMAND) + value(b"[DL(4)]"), op(DOWNLOAD),
            op(SAVE, 0, C_PRG), op(OPEN, 1, C_PRG, 0), op(DOWNLOAD, 1)))
# A file opened as a service file whose header is not whole (the data area
# alone holds no ':'): its saves are refused, in place and elsewhere.
write("c_calls", "save-without-whole-header-refused",
      calls(0 << 6, [5], op(OPEN, 0, RAW_BIN, 0), op(SET, 0, COMMAND) + value(b"[DL(4)]"), op(SAVE, 0, RAW_BIN),
            op(SAVE, 0, C_PRG), op(FILE_OPEN, 0, 0, RAW_BIN, 0), op(FILE_SET, 0, 0, COMMENT) + value(b"x"),
            op(FILE_SAVE, 0, 0, RAW_BIN), op(FILE_SAVE, 0, 0, B_PRG), op(OPEN, 0, RAW_BIN, 1), op(SAVE, 0, C_PRG)))
# Two handles on one file, both saving in place; then missing paths and NULL.
write("c_calls", "two-handles-one-file",
      calls(*one, op(FILE_OPEN, 0, 0, A_PRG, 0), op(FILE_OPEN, 0, 1, A_PRG, 0),
            op(FILE_SET, 0, 0, COMMENT) + value(b"first"), op(FILE_SAVE, 0, 0, A_PRG),
            op(FILE_SET, 0, 1, COMMENT) + value(b"second"), op(FILE_SAVE, 0, 1, A_PRG),
            op(FILE_OPEN, 0, 0, MISSING, 0), op(FILE_SAVE, 0, 0, A_PRG), op(OPEN, 0, MISSING, 0),
            op(SAVE, 0, C_PRG), op(OPEN, 0, NULL_PATH, 0), op(SAVE, 0, NULL_PATH)))
write("c_calls", "renew-and-idle-cancel",
      calls(*one, op(OPEN, 0, A_PRG, 0), op(CANCEL), op(RENEW), op(DOWNLOAD), op(OPEN, 0, B_PRG, 0),
            op(CANCEL), op(DOWNLOAD)))

# --- rfc2217: a server's bytes (form byte even) or a script (odd)
IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
opening = bytes([IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44])
answers = bytes([IAC, SB, 44, 101, 0, 1, 0xC2, 0xFF, 0xFF, IAC, SE, IAC, SB, 44, 102, 8, IAC, SE])
write("rfc2217", "ser2net-opening", b"\x00" + opening + answers + b"ACK\r" + bytes([IAC, IAC, 0x0D]))
write("rfc2217", "endless-subnegotiation", b"\x00" + opening + bytes([IAC, SB, 44]) + b"x" * 200)
write("rfc2217", "cut-off-subnegotiation", b"\x02" + opening + bytes([IAC, SB, 44, 101, 1, IAC, WILL, 24]) + b"data")
write("rfc2217", "stray-commands", b"\x04" + opening + bytes([IAC, 241, IAC, 0x41, IAC, 249, IAC]))


def run(data):
    """A data run of the script: op 6 * len, then the bytes."""
    return bytes([6 * len(data)]) + data


def request(verb, option):
    return bytes([2 + 6 * (verb - WILL), option])


def answer(command, value):
    return bytes([3 + 6 * len(value)]) + value + bytes([command])


write("rfc2217", "script-escaped-data-and-answers",
      b"\x01" + request(DO, 0) + request(WILL, 0) + request(DO, 44) + run(b"\xff\x06\r\xff")
      + answer(1, b"\x00\x0e\x10\x00") + answer(8, b"") + run(b"\x15\r") + answer(9, b"") + bytes([5, 11]))
write("rfc2217", "script-binary-withdrawn",
      b"\x03" + request(DO, 0) + request(WILL, 0) + request(DO, 44) + run(b"before") + request(WONT, 0)
      + run(b"after"))
write("rfc2217", "script-long-subnegotiation", b"\x05" + run(b"x") + bytes([4, 100]) + run(b"y"))
