// MD5 and HMAC-MD5 against the published vectors; the exchanged HMAC-MD5 derivation
// against Python's hmac module, and apart from hashlib's standard PBKDF2.
#include "legacy/md5.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Checks the legacy MD5 code by comparing digests as lower-case hex text, either with constants in
// the tables or with what a Python child process prints. Hex and Md5 turn the raw 16-byte results
// into that text, and Unhex goes the other way for keys. The Python-backed tests run one process
// for a whole batch and match its output to the C++ cases purely by position, so both sides must
// list their cases in the same order. Where python3 is missing those tests are skipped, while the
// tests on fixed vectors still run.
std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // The high nibble goes first and leading zeros stay, so byte 0x0b gives "0b" and n bytes
        // always give 2n characters.
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Hashes the text in one update when piece is 0, otherwise in updates of piece bytes with a
// shorter last one. With piece 7 the tenth update covers bytes 63 to 69, so it straddles the
// 64-byte block boundary and exercises the context's buffering. An empty text in pieces makes no
// update call at all, so init followed directly by final must give the digest of empty input.
std::string Md5(const std::string& text, size_t piece = 0) {
    Md5Context context;
    md5Init(&context);
    if (piece == 0) {
        md5Update(&context, text.data(), text.size());
    } else {
        for (size_t i = 0; i < text.size(); i += piece)
            md5Update(&context, text.data() + i, std::min(piece, text.size() - i));
    }
    uint8_t digest[16];
    md5Final(digest, &context);
    return Hex(digest, sizeof digest);
}

// Decodes two digits at a time and ignores an odd last digit. The result may hold zero bytes, so
// callers must go by its size; std::stoi throws if a pair does not start with a hex digit.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(Md5, Rfc1321Vectors) {
    struct Case {
        std::string input, digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Md5(c.input), c.digest) << c.input;
        EXPECT_EQ(Md5(c.input, 7), c.digest) << "in pieces: " << c.input;
    }
}

TEST(Md5, Rfc2202HmacVectors) {
    struct Case {
        std::string key, data, mac;
    };
    // The 80-byte keys exceed MD5's 64-byte block, so HMAC must first hash them down to 16 bytes;
    // the shorter keys are only padded with zeros.
    const Case cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const Case& c : cases) {
        uint8_t mac[16];
        // The message comes before the key here, the reverse of Python's hmac.new.
        hmacMd5(c.data.data(), c.data.size(), c.key.data(), c.key.size(), mac);
        EXPECT_EQ(Hex(mac, sizeof mac), c.mac) << c.data;
    }
}

// The exchanged derivation written out with Python's hmac, and hashlib's standard PBKDF2 on
// the same inputs, "exchanged standard" per case.
const char kReference[] = R"(
import hashlib, hmac, sys
def exchanged(pw, salt, it, n):
    out = b''
    i = 1
    while len(out) < n:
        u = hmac.new(salt + i.to_bytes(4, 'big'), pw, 'md5').digest()
        block = bytearray(u)
        for _ in range(it - 1):
            u = hmac.new(u, pw, 'md5').digest()
            block = bytearray(a ^ b for a, b in zip(block, u))
        out += bytes(block)
        i += 1
    return out[:n]
for pw, salt, it, n in [(b'password', b'salt', 1, 16), (b'password', b'salt', 2, 16),
                        (b'pass\x00word', bytes(range(20)), 1000, 256), (b'', b'salt', 3, 33),
                        (b'x' * 100, b'', 5, 17), (b'y' * 55, b'salt', 3, 16), (b'z' * 56, b'salt', 3, 16),
                        (b'w' * 119, b'salt', 3, 16), (b'v' * 120, b'salt', 3, 16)]:
    print(exchanged(pw, salt, it, n).hex(), hashlib.pbkdf2_hmac('md5', pw, salt, it, n).hex())
)";

TEST(Md5, ExchangedDerivationMatchesPythonAndDiffersFromStandardPbkdf2) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({"python3", "-c", kReference}, &output), 0) << output;
    struct Case {
        std::string password, salt;
        int iterations;
        size_t length;
    };
    // The same bytes 0 to 19 as range(20) in the script; the first is zero, so this salt works
    // only when passed with its length.
    std::string salt20;
    for (int i = 0; i < 20; ++i)
        salt20 += static_cast<char>(i);
    // Must follow the script's list entry by entry. The explicit 9 keeps the zero byte inside
    // "pass\0word", which would otherwise end at "pass". Lengths 33 and 17 each need one byte of a
    // further 16-byte block, so they test the cut of the last block.
    const Case cases[] = {{"password", "salt", 1, 16},
                          {"password", "salt", 2, 16},
                          {std::string("pass\0word", 9), salt20, 1000, 256},
                          {"", "salt", 3, 33},
                          {std::string(100, 'x'), "", 5, 17},
                          // The password with its padding fills one block, then spills into
                          // a second; two blocks, then a third.
                          {std::string(55, 'y'), "salt", 3, 16},
                          {std::string(56, 'z'), "salt", 3, 16},
                          {std::string(119, 'w'), "salt", 3, 16},
                          {std::string(120, 'v'), "salt", 3, 16}};
    size_t at = 0;
    for (const Case& c : cases) {
        // Each case consumes one line; a missing line stops the test here instead of comparing
        // against the wrong text.
        const size_t end = output.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        const std::string expected = line.substr(0, line.find(' '));
        const std::string standard = line.substr(line.find(' ') + 1);
        std::string out(c.length, '\0');
        pbkdf2HmacMd5(c.password.data(), c.password.size(), c.salt.data(), c.salt.size(), c.iterations,
                      reinterpret_cast<uint8_t*>(out.data()), out.size());
        const std::string ours = Hex(reinterpret_cast<const uint8_t*>(out.data()), out.size());
        EXPECT_EQ(ours, expected) << c.iterations;
        // Standard PBKDF2 keys the HMAC with the password, whereas here the salt and then each
        // previous result are the key. Swapping the two would break this derivation, and this
        // check would show it.
        EXPECT_NE(ours, standard) << c.iterations;
    }
}

TEST(Md5, OneIterationIsHmacKeyedWithSaltAndIndex) {
    const std::string salt = "salt";
    // The block index is appended as four big-endian bytes, so index 1 is 00 00 00 01. The length
    // 4 is needed because the literal starts with a zero byte.
    const std::string key = salt + std::string("\0\0\0\1", 4);
    uint8_t mac[16], block[16];
    hmacMd5("pw", 2, key.data(), key.size(), mac);
    // With a single iteration there is nothing further to XOR in, so the block must equal the
    // plain HMAC.
    pbkdf2HmacMd5Block("pw", 2, salt.data(), salt.size(), 1, block, 1);
    EXPECT_EQ(Hex(block, 16), Hex(mac, 16));
}

} // namespace

// The padding edges (one block exactly full, the length field spilling into a second block)
// on random bytes against Python's hashlib, whole and fed in uneven pieces.
TEST(Md5, PaddingEdgesMatchPythonHashlib) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937_64 rng(1321);
    std::vector<std::string> inputs;
    std::vector<std::string> argv = {"python3", "-c",
                                     "import hashlib,sys\n"
                                     "for a in sys.argv[1:]: print(hashlib.md5(bytes.fromhex(a[1:])).hexdigest())"};
    for (size_t length : {0, 55, 56, 63, 64, 65, 1000}) {
        std::string input(length, '\0');
        for (auto& c : input)
            c = static_cast<char>(rng());
        inputs.push_back(input);
        // A leading 'x' keeps the empty input an argument of its own.
        argv.push_back("x" + Hex(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    }
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand(argv, &output), 0) << output;
    // Each digest takes 32 digits and a newline, so seven inputs give 231 characters. Checking
    // this first keeps the substr offsets below in range.
    ASSERT_EQ(output.size(), inputs.size() * 33) << output;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string expected = output.substr(33 * i, 32);
        // Reports the length on failure, since the input is random binary and the length is what
        // selects the padding case.
        EXPECT_EQ(Md5(inputs[i]), expected) << inputs[i].size();
        EXPECT_EQ(Md5(inputs[i], 7), expected) << inputs[i].size();
    }
}
