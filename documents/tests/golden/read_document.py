#!/usr/bin/env python3
"""Reads a binary document (BVRD, ZCLK or ZEVD) from its byte layout alone, without the
library, and writes what a verifier needs into OUTDIR: the first entry section's content as
content.bin and each signer entry's signed messages as signer-<entry>-<message>.der. It
checks the body's trailing SHA-1 and that every length stays inside what holds it, and
prints the number of signer entries.

Usage: read_document.py DOCUMENT OUTDIR
"""
import hashlib
import os
import struct
import sys

HEADER = 4 + 1 + 1 + 8 + 7  # magic, two flags, the type bytes, the date
TEXT, LONG_TEXT, SHORT_TEXT = 255, 1024, 50
STAMP = TEXT + 1 + LONG_TEXT + LONG_TEXT + SHORT_TEXT
CIPHER_INFO = 255 + 2 + 765
ROW = 3 * SHORT_TEXT


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise ValueError("a length runs past its end at offset %d" % self.at)
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def blob(self):
        return self.take(self.u32())

    def left(self):
        return len(self.data) - self.at


def signer_entry(data):
    r = Reader(data)
    r.take(STAMP + 1 + TEXT)
    r.blob()
    r.take(2 * LONG_TEXT + 2 * TEXT)
    for _ in range(r.u32()):
        r.blob()
    return [r.blob() for _ in range(r.u32())]


def signer_list(section):
    r = Reader(section)
    r.take(6 + 1 + 10 + 4 + CIPHER_INFO + STAMP)
    if r.left() == 0:
        return []
    count = r.u8()
    r.take(3)
    return [r.blob() for _ in range(count)]


def first_content(section):
    r = Reader(section)
    r.u8()  # enabled
    r.take(r.u16() * ROW)
    r.u8()  # closing flag
    return r.blob()


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] not in (b"BVRD", b"ZCLK", b"ZEVD"):
        raise ValueError("not a binary document")
    body, digest = data[HEADER:-20], data[-20:]
    if hashlib.sha1(body).digest() != digest:
        raise ValueError("the body's SHA-1 does not match")
    r = Reader(body)
    r.take(3 * TEXT + 4 + 1)
    signers = signer_list(r.blob())
    content = first_content(r.blob())
    return content, [signer_entry(item) for item in signers]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    content, entries = read(sys.argv[1])
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "content.bin"), "wb") as f:
        f.write(content)
    for i, messages in enumerate(entries):
        for j, message in enumerate(messages):
            with open(os.path.join(out, "signer-%d-%d.der" % (i, j)), "wb") as f:
                f.write(message)
    print(len(entries))


if __name__ == "__main__":
    main()
