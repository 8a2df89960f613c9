#!/usr/bin/env python3
"""Independent reference for volume sector and header-area encryption.

Written from the format's formulas alone: the per-sector IV and whitening (CRC-32 from
zlib), CBC with whitening, and the three modes. The block ciphers come straight from
OpenSSL's libcrypto through ctypes (AES, Blowfish, CAST-128, Triple DES), so nothing of
the code under test is used. Serpent and Twofish have no outside implementation here;
algorithms using them are refused.

Usage:
  crypto_sector_reference.py sectors ALG KEYHEX SEEDHEX FIRST DATAHEX
  crypto_sector_reference.py header ALG KEYHEX IVSEEDHEX DATAHEX
  crypto_sector_reference.py batch FILE   (one of the above per line, without the script)
Prints the encrypted data as hex, one line per job.
"""
import ctypes
import ctypes.util
import struct
import sys
import zlib

AES, BLOWFISH, CAST, SERPENT, TRIPLEDES, TWOFISH = 1, 2, 3, 4, 5, 6
KEY_SIZE = {AES: 32, BLOWFISH: 56, CAST: 16, SERPENT: 32, TRIPLEDES: 21, TWOFISH: 32}
BLOCK_SIZE = {AES: 16, BLOWFISH: 8, CAST: 8, SERPENT: 16, TRIPLEDES: 8, TWOFISH: 16}
ALGORITHMS = {
    1: ([AES], 1), 2: ([BLOWFISH], 1), 3: ([CAST], 1), 4: ([SERPENT], 1),
    5: ([TRIPLEDES], 1), 6: ([TWOFISH], 1), 7: ([BLOWFISH, AES], 3),
    8: ([SERPENT, BLOWFISH, AES], 3), 9: ([TWOFISH, AES], 2),
    10: ([SERPENT, TWOFISH, AES], 2), 11: ([AES, SERPENT], 2),
    12: ([AES, TWOFISH, SERPENT], 2), 13: ([SERPENT, TWOFISH], 2),
}

try:
    libcrypto = ctypes.CDLL("libcrypto.so.3")
except OSError:
    libcrypto = ctypes.CDLL(ctypes.util.find_library("crypto"))


class Cipher:
    """One keyed block cipher: encrypt(bytes) -> bytes of one block."""

    def __init__(self, cipher_id, key):
        self.id = cipher_id
        self.block = BLOCK_SIZE[cipher_id]
        if cipher_id == AES:
            self.ks = ctypes.create_string_buffer(512)
            assert libcrypto.AES_set_encrypt_key(key[:32], 256, self.ks) == 0
        elif cipher_id == BLOWFISH:
            self.ks = ctypes.create_string_buffer(8192)
            libcrypto.BF_set_key(self.ks, 56, key[:56])
        elif cipher_id == CAST:
            self.ks = ctypes.create_string_buffer(512)
            libcrypto.CAST_set_key(self.ks, 16, key[:16])
        elif cipher_id == TRIPLEDES:
            # Three DES keys from 24 bytes, although the key counts 21.
            self.ks = [ctypes.create_string_buffer(256) for _ in range(3)]
            for i in range(3):
                libcrypto.DES_set_key_unchecked(key[8 * i:8 * i + 8], self.ks[i])
        else:
            raise SystemExit("no outside implementation of cipher %d" % cipher_id)

    def encrypt(self, block):
        out = ctypes.create_string_buffer(self.block)
        if self.id == AES:
            libcrypto.AES_encrypt(block, out, self.ks)
        elif self.id == BLOWFISH:
            # Blowfish on the block's two little-endian words.
            data = (ctypes.c_uint32 * 2)(*struct.unpack("<2I", block))
            libcrypto.BF_encrypt(data, self.ks)
            return struct.pack("<2I", data[0], data[1])
        elif self.id == CAST:
            libcrypto.CAST_ecb_encrypt(block, out, self.ks, 1)
        elif self.id == TRIPLEDES:
            libcrypto.DES_ecb3_encrypt(block, out, self.ks[0], self.ks[1], self.ks[2], 1)
        return out.raw


def crc_of_word(w):
    return zlib.crc32(struct.pack("<I", w)) & 0xFFFFFFFF


def sector_iv(seed, sector, block):
    s = struct.unpack("<8I", seed)
    lo, hi = sector & 0xFFFFFFFF, (sector >> 32) & 0xFFFFFFFF
    t = [s[i] ^ (hi if i & 1 else lo) for i in range(8)]
    if block == 8:
        iv = struct.pack("<2I", t[0], t[1])
        w = (crc_of_word(t[5]) ^ crc_of_word(t[2]), crc_of_word(t[4]) ^ crc_of_word(t[3]))
    else:
        iv = struct.pack("<4I", *t[:4])
        w = (crc_of_word(t[4]) ^ crc_of_word(t[7]), crc_of_word(t[5]) ^ crc_of_word(t[6]))
    return iv, w


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def cbc_whitened(ciphers, iv, whitening, data):
    block = ciphers[0].block
    pattern = struct.pack("<2I", *whitening) * (block // 8)
    chain = iv[:block]
    out = bytearray()
    for i in range(len(data) // block):
        x = xor(data[i * block:(i + 1) * block], chain)
        for c in ciphers:
            x = c.encrypt(x)
        chain = x
        out += xor(x, pattern)
    return bytes(out) + data[len(out):]


def keyed(alg, key):
    ids, mode = ALGORITHMS[alg]
    ciphers, offset = [], 0
    for c in ids:
        ciphers.append(Cipher(c, key[offset:]))
        offset += KEY_SIZE[c]
    return ciphers, mode


def encrypt_sectors(alg, key, seed, first, data):
    ciphers, mode = keyed(alg, key)
    out = bytearray()
    for n in range(len(data) // 512):
        sector = (first + n) & 0xFFFFFFFFFFFFFFFF
        buf = data[n * 512:(n + 1) * 512]
        if mode == 2:
            iv, w = sector_iv(seed, sector, ciphers[0].block)
            buf = cbc_whitened(ciphers, iv, w, buf)
        else:
            for c in ciphers:
                iv, w = sector_iv(seed, sector, c.block)
                buf = cbc_whitened([c], iv, w, buf)
        out += buf
    return bytes(out)


def encrypt_header(alg, key, iv_seed, data):
    # The header IV is the seed's first bytes; the whitening its bytes 8 to 15.
    ciphers, mode = keyed(alg, key)
    w = struct.unpack("<2I", iv_seed[8:16])
    if mode == 2:
        return cbc_whitened(ciphers, iv_seed, w, data)
    for c in ciphers:
        data = cbc_whitened([c], iv_seed, w, data)
    return data


def run(args):
    what = args[0]
    if what == "sectors":
        alg, key, seed, first, data = (int(args[1]), bytes.fromhex(args[2]),
                                       bytes.fromhex(args[3]), int(args[4]),
                                       bytes.fromhex(args[5]))
        print(encrypt_sectors(alg, key, seed, first, data).hex())
    elif what == "header":
        alg, key, seed, data = (int(args[1]), bytes.fromhex(args[2]),
                                bytes.fromhex(args[3]), bytes.fromhex(args[4]))
        print(encrypt_header(alg, key, seed, data).hex())
    else:
        raise SystemExit(__doc__)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "batch":
        with open(sys.argv[2]) as jobs:
            for line in jobs:
                if line.strip():
                    run(line.split())
    else:
        run(sys.argv[1:])


if __name__ == "__main__":
    main()
