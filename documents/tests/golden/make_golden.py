#!/usr/bin/env python3
"""Writes the document files of the golden set, one of each of the five types with known
members and one of each with everything empty or disabled, from the byte layouts alone
(struct for the numbers, hashlib for the trailing SHA-1 of the body).

With --signed it makes binary documents whose signed messages, encrypted content, envelopes
and payload come from the openssl command line, over a PKI that holds signer.crt/.key,
plainleaf.crt/.key, recipient.crt/.key and root.crt; every openssl output is kept beside them
under its own name.

Usage: make_golden.py OUTDIR
       make_golden.py --signed PKIDIR OUTDIR
"""
import hashlib
import os
import struct
import subprocess
import sys

DATE = struct.pack(">H5B", 2026, 3, 4, 13, 5, 0)


def text(value, width):
    """UTF-8 text cut at the last whole character that fits, zero-padded to the width."""
    out = b""
    for ch in value:
        encoded = ch.encode("utf-8")
        if len(out) + len(encoded) > width:
            break
        out += encoded
    return out + b"\0" * (width - len(out))


def be32(n):
    return struct.pack(">I", n)


def items(blobs):
    return b"".join(be32(len(b)) + b for b in blobs)


def header(magic, first=0, second=0, type_bytes=b"\0" * 8):
    assert len(magic) == 4 and len(type_bytes) == 8
    return magic + bytes([first, second]) + type_bytes + DATE


def document(head, body):
    """Header, body and the SHA-1 of the body; a body of nothing is the header alone."""
    if not body:
        return head
    return head + body + hashlib.sha1(body).digest()


def stamp(date="", flag=1, first="", second="", short=""):
    return text(date, 255) + bytes([flag]) + text(first, 1024) + text(second, 1024) + text(short, 50)


def cipher_info(fourth=b"", cipher=0xFF, key=0xFF):
    return fourth.ljust(255, b"\0") + bytes([cipher, key]) + b"\0" * 765


def signer_entry(name, first_blob, messages):
    """A signer entry as read by the library (nothing in it writes one)."""
    return (stamp("1/2/2026 3:04:05 PM", 1, "signer stamp") + bytes([1]) + text(name, 255) +
            be32(len(first_blob)) + first_blob + text("first long", 1024) + text("second long", 1024) +
            text("first short", 255) + text("second short", 255) + be32(0) +
            be32(len(messages)) + items(messages))


# ---- the flat types ----------------------------------------------------------------------------

SIGNATURE_BLOB = bytes(range(256)) * 2


def signature_file(full):
    if full:
        body = (text("A" * 50, 50) + text("b" * 49 + "\u00e9", 50) + bytes([1]) + text("detail one", 255) +
                text("D" * 255, 255) + text("trois \u00e9t\u00e9", 255) + be32(len(SIGNATURE_BLOB)) +
                SIGNATURE_BLOB)
        return document(header(b"ZSGR", 1, 0), body)
    return document(header(b"ZSGR"), text("", 50) * 2 + bytes([0]) + b"\0" * 765 + be32(0))


def audit_record(first, short, second, long):
    return text(first, 255) + text(second, 255) + text(short, 50) + text(long, 1024)


def audit_log_file(full):
    records = [audit_record("who", "short", "what", "L" * 1024),
               audit_record("again \u20ac", "s" * 50, "w" * 255, "")] if full else []
    return document(header(b"ZALF", 0, 1 if full else 0), be32(len(records)) + b"".join(records))


# ---- the binary types --------------------------------------------------------------------------

def entry_section(second, enabled, rows, closing, content, second_flag=0):
    out = bytes([enabled]) + (bytes([second_flag]) if second else b"")
    out += struct.pack(">H", len(rows))
    for row in rows:
        out += b"".join(text(cell, 50) for cell in row)
    return out + bytes([closing]) + be32(len(content)) + content


def signer_section(options, algorithm, hash_name, cipher, stamp_bytes, signers, with_list):
    out = bytes(options) + bytes([algorithm]) + hash_name.ljust(10, b"\0") + struct.pack(">HH", 0, 1022)
    out += cipher + stamp_bytes
    if with_list:
        out += bytes([len(signers)]) + b"\0\0\0" + items(signers)
    return out


SIGNERS = [signer_entry("signer one", b"\x01\x02\x03", [b"signed message one"]),
           signer_entry("signer two \u00e9", b"", [b"", b"signed message two"])]
PAIR = ([b"first pair item", b"x"], [b"second pair item"])


def binary_body(full):
    """The common body and the header's type bytes (6 to 13)."""
    if full:
        texts = text("T" * 255, 255) + text("second document text", 255) + text("third \u20ac", 255)
        signer = signer_section([1, 0, 1, 0, 0, 1], 1, b"SHA-1", cipher_info(b"cipher four", 4, 5),
                                stamp("3/4/2026 1:05:00 PM", 1, "stamp first", "", "short"), SIGNERS, True)
        first = entry_section(False, 1, [("row one", "B" * 50, "c"), ("row two", "", "z" * 49 + "\u00e9")], 1,
                              b"first content")
        second = entry_section(True, 1, [("x", "y", "z")], 0, b"second content", second_flag=1)
        envelope = b"envelope blob"
        body = (texts + bytes([1, 0, 0, 1]) + bytes([1]) + be32(len(signer)) + signer + be32(len(first)) + first +
                be32(len(second)) + second + be32(len(envelope)) + envelope)
        return body, bytes([0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78])
    signer = signer_section([0] * 6, 1, b"SHA-1", cipher_info(), stamp("3/4/2026 1:05:00 PM"), [], False)
    body = text("", 255) * 3 + bytes([1, 0, 0, 1]) + bytes([0]) + be32(len(signer)) + signer + be32(0) + be32(0)
    return body, b"\0" * 8


def pair_bytes(first, second):
    return bytes([len(first)]) + b"\0\0\0" + items(first) + bytes([len(second)]) + b"\0\0\0" + items(second)


def binary_file(magic, full):
    body, type_bytes = binary_body(full)
    if magic == b"ZCLK":
        body += pair_bytes(*PAIR) if full else pair_bytes([], [])
    elif magic == b"ZEVD":
        body += bytes([4, 5, 2]) + (b"encrypted payload" if full else b"")
    return document(header(magic, 0, 0, type_bytes), body)


FILES = {
    "signature.zsgr": signature_file(True),
    "signature-empty.zsgr": signature_file(False),
    "audit.zalf": audit_log_file(True),
    "audit-empty.zalf": audit_log_file(False),
    "binary.bvrd": binary_file(b"BVRD", True),
    "binary-empty.bvrd": binary_file(b"BVRD", False),
    "tapwise.zclk": binary_file(b"ZCLK", True),
    "tapwise-empty.zclk": binary_file(b"ZCLK", False),
    "encrypted.zevd": binary_file(b"ZEVD", True),
    "encrypted-empty.zevd": binary_file(b"ZEVD", False),
}


# ---- documents signed and encrypted by openssl --------------------------------------------------

PLAIN = b"The plain content that every signer signed.\n" * 20
KEY_MATERIAL = "6a1f0c3d9e8b7a6152433425160708f9e0d1c2b3a4958677685a4b3c2d1e0f10"

# (file, command after "openssl") for each detached signature over the plain content.
SIGNATURES = [
    ("sig-cms-sha1.der", ["cms", "-sign", "-binary", "-outform", "DER", "-md", "sha1"]),
    ("sig-cms-sha1-noattr.der", ["cms", "-sign", "-binary", "-outform", "DER", "-md", "sha1", "-noattr"]),
    ("sig-cms-sha256.der", ["cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256"]),
    ("sig-cms-sha256-noattr.der", ["cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-noattr"]),
    ("sig-smime.der", ["smime", "-sign", "-binary", "-outform", "DER"]),
]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def binary_document(magic, signers, first_content, second, envelope=b"", trailer=b""):
    """A binary document: the first entry section on (so the signer list travels), the
    second on when asked, an envelope when given (header byte 9 set), then the trailer."""
    texts = text("signed document", 255) + text("", 255) * 2
    signer = signer_section([0] * 6, 1, b"SHA-1", cipher_info(b"", 4, 5), stamp("3/4/2026 1:05:00 PM"), signers,
                            True)
    first = entry_section(False, 1, [("content", "", "")], 0, first_content)
    second_section = entry_section(True, 1, [], 0, b"") if second else b""
    body = (texts + bytes([1, 0, 0, 1]) + bytes([1]) + be32(len(signer)) + signer + be32(len(first)) + first +
            be32(len(second_section)) + second_section)
    if envelope:
        body += be32(len(envelope)) + envelope
    type_bytes = bytes([0, 0, 0, 1 if envelope else 0, 0, 0, 0, 0])
    return document(header(magic, 0, 0, type_bytes), body + trailer)


def signed_documents(pki, out):
    os.makedirs(out, exist_ok=True)
    path = lambda name: os.path.join(out, name)
    with open(path("plain.bin"), "wb") as f:
        f.write(PLAIN)
    with open(path("key.txt"), "w") as f:
        f.write(KEY_MATERIAL)
    signer = ["-signer", os.path.join(pki, "signer.crt"), "-inkey", os.path.join(pki, "signer.key")]
    for name, command in SIGNATURES:
        openssl(*command, *signer, "-in", path("plain.bin"), "-out", path(name))
    for name in ("content.der", "payload.der"):
        openssl("cms", "-encrypt", "-binary", "-aes256", "-pwri_password", KEY_MATERIAL, "-outform", "DER",
                "-in", path("plain.bin"), "-out", path(name))
    openssl("cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in", path("key.txt"),
            "-recip", os.path.join(pki, "recipient.crt"), "-out", path("envelope-cms.der"))
    openssl("smime", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in", path("key.txt"),
            "-out", path("envelope-smime.der"), os.path.join(pki, "recipient.crt"))

    def read(name):
        with open(path(name), "rb") as f:
            return f.read()

    signers = [signer_entry("signer %d" % i, b"", [read(name)]) for i, (name, _) in enumerate(SIGNATURES)]
    # A second signer whose certificate another CA of the root issued (the trust checks' "mid").
    other = ["-signer", os.path.join(pki, "plainleaf.crt"), "-inkey", os.path.join(pki, "plainleaf.key")]
    openssl("cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", *other, "-in", path("plain.bin"),
            "-out", path("sig-other.der"))
    first = signer_entry("signer", b"", [read("sig-cms-sha256.der")])
    second = signer_entry("other signer", b"", [read("sig-other.der")])
    files = {
        "signed.bvrd": binary_document(b"BVRD", signers, PLAIN, False),
        "signed-one.bvrd": binary_document(b"BVRD", [first], PLAIN, False),
        "signed-two.bvrd": binary_document(b"BVRD", [first, second], PLAIN, False),
        "signed-other.bvrd": binary_document(b"BVRD", [second], PLAIN, False),
        "enveloped-cms.bvrd": binary_document(b"BVRD", signers, read("content.der"), True, read("envelope-cms.der")),
        "enveloped-smime.zclk": binary_document(b"ZCLK", signers, read("content.der"), True,
                                                read("envelope-smime.der"), pair_bytes([], [])),
        "payload.zevd": binary_document(b"ZEVD", signers, PLAIN, False, b"",
                                        bytes([4, 5, 2]) + read("payload.der")),
    }
    for name, data in files.items():
        with open(path(name), "wb") as f:
            f.write(data)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--signed":
        signed_documents(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in FILES.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
