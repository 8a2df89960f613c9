/*
 * Exercises volume headers from creation to password change. Some tests build a header in memory
 * and hand it to the reader; others create container files and work through the header at offset 0
 * and the one 1536 bytes before the end. To inspect or alter single fields, the helpers derive the
 * header key themselves, decrypt the header into a clear copy and can encrypt it again under the
 * same key. Creation needs the random pool, which the fixture keeps running for the whole suite,
 * so a test that stops it has to start it again. The tests of failing writes also swap a
 * process-wide write function and must put the former one back.
 */
#include "volume/header.h"

#include "platform/files/locations.h"
#include "platform/testing/sandbox.h"
#include "volume/container_io.h"
#include "volume/client/creation.h"
#include "volume/crypto.h"
#include "volume/endian.h"
#include "volume/hashes.h"
#include "volume/client/password_change.h"
#include "volume/random_pool.h"
#include "volume/volume_results.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Header = std::vector<uint8_t>;

class HeaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }
};

// Passes a null key area, so the key material is drawn from the random pool and two calls never
// share it on purpose. With `out` the caller takes ownership of the key data; without it the data
// is freed here. A nonzero `hiddenSize` yields a header that opens as a hidden volume of that
// size.
Header NewHeader(int algorithm, int prf, const char* password, KeyData** out = nullptr,
                 uint64_t hiddenSize = 0) {
    Header h(HEADER_SIZE);
    KeyData* key = nullptr;
    EXPECT_EQ(CreateVolumeHeader(h.data(), algorithm, password, prf, nullptr, 0, &key, hiddenSize), 0);
    if (out)
        *out = key;
    else if (key)
        FreeKeyData(key);
    return h;
}

// The header area in the clear, by deriving the header key as the format defines it
// (PBKDF2 over the salt, 152 bytes, IV seed first, keys after it).
struct Opened {
    // Kept beside the clear bytes so that Seal can encrypt an altered header without running the
    // key derivation again.
    uint8_t key[HEADER_KEY_SIZE];
    Header plain;
};

// Transforms bytes 64 to 511 in place (64 + 448 = 512) and leaves the 64-byte salt in front as it
// is, since the salt must be readable before any key exists. The key bytes are used as the format
// lays them out: the IV seed fills the first 32, the cipher keys start at 32.
void HeaderPass(Header& h, const uint8_t* headerKey, int algorithm, bool encrypt) {
    KeyData* kd = AllocKeyData();
    ASSERT_NE(kd, nullptr);
    ScheduleAlgorithmKeys(algorithm, headerKey + 32, kd->keySchedule);
    uint32_t iv[4], whitening[2];
    for (int i = 0; i < 4; ++i)
        iv[i] = hv::LoadLe32(headerKey + 4 * i);
    // Whitening shares bytes 8 to 15 with the IV: whitening[0] equals iv[2] and whitening[1]
    // equals iv[3].
    whitening[0] = hv::LoadLe32(headerKey + 8);
    whitening[1] = hv::LoadLe32(headerKey + 12);
    if (encrypt)
        EXPECT_TRUE(EncryptHeaderArea(h.data() + 64, 448, kd->keySchedule, iv, whitening, algorithm));
    else
        EXPECT_TRUE(DecryptHeaderArea(h.data() + 64, 448, kd->keySchedule, iv, whitening, algorithm));
    FreeKeyData(kd);
}

// Nothing here tells whether the password, PRF or algorithm was right: wrong ones give meaningless
// bytes, not an error, so the caller has to compare fields such as the magic. Any `prf` other than
// 1 is taken as RIPEMD-160.
Opened Open(const Header& h, const char* password, int prf, int algorithm) {
    Opened o;
    if (prf == 1)
        DeriveKeySha1(password, strlen(password), h.data(), 64, 2000, o.key, sizeof o.key);
    else
        DeriveKeyRipemd160(password, strlen(password), h.data(), 64, 2000, o.key, sizeof o.key);
    o.plain = h;
    HeaderPass(o.plain, o.key, algorithm, false);
    return o;
}

// The salt is still in the first 64 bytes of the clear copy, so the result opens with the same
// password as the header it came from.
Header Seal(const Opened& o, int algorithm) {
    Header h = o.plain;
    HeaderPass(h, o.key, algorithm, true);
    return h;
}

// The most significant byte comes first: six zero bytes followed by 01 02 give 0x0102, or 258.
uint64_t Be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

// A file that ends too early sets the stream's fail state and so fails the test, while a read that
// stops exactly at the end of the file still counts as good. The latter matters for headers close
// to the end.
Header ReadAt(const std::string& path, int64_t offset) {
    Header h(HEADER_SIZE);
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(h.data()), HEADER_SIZE);
    EXPECT_TRUE(in.good());
    return h;
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Each call makes its own temporary directory, so the fixed file name cannot collide between
// tests. No file system is put inside, as these tests look at headers alone.
std::string NewContainer(const char* password, int64_t size = 65536, int algorithm = 1, int prf = 1) {
    const std::string path = hv::testing::MakeTempDir("volumes") + "/container.hvd";
    VolumeCreationParams p;
    p.containerPath = path;
    p.size = size;
    p.password = password;
    p.algorithmId = algorithm;
    p.prfId = prf;
    p.quickFormat = TRUE;
    p.fileSystem = FILESYS_NONE;
    EXPECT_EQ(CreateVolume(&p), 0);
    return path;
}

// Hands over both candidate headers, whether or not the container has a hidden volume. For the
// default size of 65536 the second one is read at 64000, where a plain container merely holds
// other bytes.
int OpenFile(const std::string& path, const char* password, KeyData** out) {
    const int64_t size = FileSize(path);
    const Header normal = ReadAt(path, 0);
    const Header hidden = ReadAt(path, size - 1536);
    return ReadVolumeHeader(normal.data(), hidden.data(), password, out);
}

} // namespace

// Runs each algorithm with both PRFs. The reader is told neither, so the ids it reports show that
// it found the right combination by itself.
TEST_F(HeaderTest, EveryAlgorithmAndPrfCreatesAndReopens) {
    uint8_t sector[512];
    for (int prf = 1; prf <= 2; ++prf) {
        for (int algorithm = FirstAlgorithmId(); algorithm != 0; algorithm = NextAlgorithmId(algorithm)) {
            SCOPED_TRACE(::testing::Message() << "PRF " << prf << ", algorithm " << algorithm);
            KeyDataPtr created, opened;
            const Header h = NewHeader(algorithm, prf, "correct horse", OutKeyData(created));
            ASSERT_NE(created, nullptr);
            EXPECT_EQ(created->algorithmId, algorithm);
            ASSERT_EQ(ReadVolumeHeader(h.data(), nullptr, "correct horse", OutKeyData(opened)), 0);
            EXPECT_EQ(opened->algorithmId, algorithm);
            EXPECT_EQ(opened->prfId, prf);
            EXPECT_EQ(opened->iterations, 2000);
            EXPECT_EQ(opened->hiddenVolume, 0);
            EXPECT_EQ(memcmp(opened->ivSeed, created->ivSeed, 32), 0);
            // The opened master keys read what the created ones wrote.
            for (int i = 0; i < 512; ++i)
                sector[i] = static_cast<uint8_t>(i * 7);
            // Encrypting with one key set and decrypting with the other proves that the two agree,
            // which comparing the IV seeds alone would not. Both calls must name the same sector
            // number, 5.
            ASSERT_TRUE(EncryptVolumeSectors(sector, 5, 1, created->keySchedule, created->ivSeed, algorithm));
            ASSERT_TRUE(DecryptVolumeSectors(sector, 5, 1, opened->keySchedule, opened->ivSeed, algorithm));
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ(sector[i], static_cast<uint8_t>(i * 7));
            // The layout of the plain header.
            const Opened o = Open(h, "correct horse", prf, algorithm);
            EXPECT_EQ(memcmp(o.plain.data() + 64, "TRUE", 4), 0);
            // The big-endian word at 68 holds two 16-bit fields: 0x00020100 splits into format
            // version 2 in the upper half and program version 0x0100 in the lower.
            EXPECT_EQ(hv::LoadBe32(o.plain.data() + 68) >> 16, 2u);
            EXPECT_EQ(hv::LoadBe32(o.plain.data() + 68) & 0xFFFF, 0x0100u);
            // The checksum covers just the key area, bytes 256 to 511. The fields before it can
            // therefore change without making it wrong, which the version test relies on.
            EXPECT_EQ(hv::LoadBe32(o.plain.data() + 72), ComputeCrc32(o.plain.data() + 256, 256));
            EXPECT_EQ(memcmp(o.plain.data() + 256, opened->keyArea, 256), 0);
            EXPECT_EQ(memcmp(o.plain.data() + 256, created->ivSeed, 32), 0);
        }
    }
}

// Uses the highest algorithm and PRF ids that header creation accepts, so a search that stopped
// one short would miss them.
TEST_F(HeaderTest, LastCombinationIsFoundAndWrongPasswordIsRefused) {
    const Header h = NewHeader(13, 2, "pw");
    KeyDataPtr k;
    ASSERT_EQ(ReadVolumeHeader(h.data(), nullptr, "pw", OutKeyData(k)), 0);
    EXPECT_EQ(k->prfId, 2);
    EXPECT_EQ(k->algorithmId, 13);

    // A non-null marker that is never dereferenced. Finding null afterwards proves that the failed
    // call cleared the pointer, which starting from null could not show.
    KeyData* none = reinterpret_cast<KeyData*>(1);
    EXPECT_EQ(ReadVolumeHeader(h.data(), h.data(), "PW", &none), VOLUME_RESULT_WRONG_PASSWORD);
    EXPECT_EQ(none, nullptr);
}

TEST_F(HeaderTest, NormalHeaderWinsOverHiddenAndEachOpensWithItsOwnPassword) {
    KeyDataPtr a, b, c, d;
    const Header normal = NewHeader(1, 1, "same");
    // Same password as the normal header, so both would open, and the reported hidden flag tells
    // which one was chosen.
    const Header hidden = NewHeader(1, 1, "same", nullptr, 1 << 20);
    ASSERT_EQ(ReadVolumeHeader(normal.data(), hidden.data(), "same", OutKeyData(a)), 0);
    EXPECT_EQ(a->hiddenVolume, 0);
    EXPECT_EQ(a->hiddenVolumeSize, 0u);

    // Differs from the normal header in password, algorithm and PRF, so the search has to start
    // afresh for the second header. The size is 3 << 20, or 3145728 bytes.
    const Header secret = NewHeader(9, 2, "inner", nullptr, 3 << 20);
    ASSERT_EQ(ReadVolumeHeader(normal.data(), secret.data(), "inner", OutKeyData(b)), 0);
    EXPECT_EQ(b->hiddenVolume, 1);
    EXPECT_EQ(b->hiddenVolumeSize, 3u << 20);
    EXPECT_EQ(b->algorithmId, 9);
    ASSERT_EQ(ReadVolumeHeader(normal.data(), secret.data(), "same", OutKeyData(c)), 0);
    EXPECT_EQ(c->hiddenVolume, 0);
    // Random bytes where a hidden header would be do not open.
    Header noise(512);
    ASSERT_TRUE(GetRandomBytes(noise.data(), 256, FALSE));
    ASSERT_TRUE(GetRandomBytes(noise.data() + 256, 256, FALSE));
    ASSERT_EQ(ReadVolumeHeader(normal.data(), noise.data(), "same", OutKeyData(d)), 0);
    EXPECT_EQ(d->hiddenVolume, 0);
}

// Alters one field at a time in the clear copy, encrypts it again and checks the reader's verdict.
// The limit lies between 0x031A, which opens, and 0x031B, which is reported as a newer version; a
// different format version at 68 has no effect. Damage to the magic, checksum or key area looks
// the same as a wrong password.
TEST_F(HeaderTest, VersionCrcAndFormatFields) {
    const Header h = NewHeader(6, 1, "versions");
    const Opened o = Open(h, "versions", 1, 6);
    // `bytes` overwrite the clear header from `offset`, counted from the start of the header with
    // its salt.
    struct Case {
        const char* what;
        int offset;
        std::vector<uint8_t> bytes;
        int expected;
    } cases[] = {
        {"highest program version accepted", 70, {0x03, 0x1A}, 0},
        {"newer program version", 70, {0x03, 0x1B}, VOLUME_RESULT_NEWER_VERSION},
        {"another format version", 68, {0x00, 0x07}, 0},
        {"corrupted CRC", 72, {0xDE, 0xAD}, VOLUME_RESULT_WRONG_PASSWORD},
        {"corrupted key area", 300, {0x00, 0x00, 0x01}, VOLUME_RESULT_WRONG_PASSWORD},
        {"corrupted magic", 64, {'T', 'R', 'U', 'F'}, VOLUME_RESULT_WRONG_PASSWORD},
    };
    for (const Case& c : cases) {
        Opened changed = o;
        for (size_t i = 0; i < c.bytes.size(); ++i)
            changed.plain[c.offset + i] = c.bytes[i];
        // The loop has just set this byte to 0x00, so it becomes 0xFF and the three bytes end up
        // as FF 00 01.
        if (c.offset == 300) changed.plain[c.offset] ^= 0xFF;
        const Header sealed = Seal(changed, 6);
        KeyDataPtr k;
        EXPECT_EQ(ReadVolumeHeader(sealed.data(), nullptr, "versions", OutKeyData(k)), c.expected) << c.what;
        // Key data must be handed out exactly when the header opens.
        EXPECT_EQ(k != nullptr, c.expected == 0) << c.what;
    }
}

// Covers the empty password, the full 64 bytes and a text whose length in bytes differs from its
// length in characters: the UTF-8 one has 8 characters but 10 bytes.
TEST_F(HeaderTest, PasswordsOfAnyLengthUpTo64Bytes) {
    const std::string longest(64, 'x');
    const std::string utf8 = "p\xC3\xA4ssw\xC3\xB6rd";
    for (const std::string& password : {std::string(), longest, utf8}) {
        const Header h = NewHeader(2, 1, password.c_str());
        KeyDataPtr k;
        EXPECT_EQ(ReadVolumeHeader(h.data(), nullptr, password.c_str(), OutKeyData(k)), 0) << password.size();
    }
    // Filled with a nonzero pattern first, so the zeros found after "abc" must have been written
    // by the call and were not there by chance.
    PasswordRecord record;
    memset(&record, 0x5A, sizeof record);
    SetHeaderPassword(&record, reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(record.length, 3);
    EXPECT_EQ(memcmp(record.text, "abc", 3), 0);
    for (int i = 3; i < 64; ++i)
        ASSERT_EQ(record.text[i], 0);
}

// The buffer starts as 0x77 throughout, so any byte written before the failure is noticed. The
// pool is started again halfway, both for the remaining checks here and for the tests that follow.
TEST_F(HeaderTest, NoHeaderWithoutRandomBytes) {
    StopRandomPool();
    Header h(HEADER_SIZE, 0x77);
    KeyData* key = nullptr;
    EXPECT_NE(CreateVolumeHeader(h.data(), 1, "pw", 1, nullptr, 0, &key, 0), 0);
    EXPECT_EQ(key, nullptr);
    for (uint8_t v : h)
        ASSERT_EQ(v, 0x77) << "the header buffer was touched";
    ASSERT_EQ(StartRandomPool(), 0);
    // A given key area needs no key-area bytes, but the salt is random all the same.
    EXPECT_EQ(CreateVolumeHeader(h.data(), 1, "pw", 1, h.data(), 0, &key, 0), 0);
    FreeKeyData(key);
    // Algorithms and PRFs outside the tables make no header.
    EXPECT_EQ(CreateVolumeHeader(h.data(), 14, "pw", 1, nullptr, 0, &key, 0), VOLUME_RESULT_OS_ERROR);
    EXPECT_EQ(CreateVolumeHeader(h.data(), 1, "pw", 3, nullptr, 0, &key, 0), VOLUME_RESULT_OS_ERROR);
}

// Changes PRF 1 to PRF 2 along with the password. The volume data stays readable only if the key
// area survives unchanged, so the old and new headers are compared in the clear; their encrypted
// forms differ anyway because of the new salt.
TEST_F(HeaderTest, PasswordChangeKeepsTheVolumeAndRenewsTheHeader) {
    const std::string path = NewContainer("old password", 65536, 10, 1);
    const Header before = ReadAt(path, 0);
    const Opened oldPlain = Open(before, "old password", 1, 10);
    // Known file times, to see them restored.
    const struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    ASSERT_EQ(ChangeVolumePassword(path.c_str(), "old password", "new password", 2, nullptr), 0);
    struct stat st {};
    // The times have to be taken before ReadAt opens the file again, since reading may itself move
    // the access time.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
    const Header after = ReadAt(path, 0);
    EXPECT_NE(memcmp(before.data(), after.data(), 64), 0) << "the salt is renewed";
    const Opened newPlain = Open(after, "new password", 2, 10);
    EXPECT_EQ(memcmp(newPlain.plain.data() + 64, "TRUE", 4), 0);
    EXPECT_EQ(memcmp(newPlain.plain.data() + 256, oldPlain.plain.data() + 256, 256), 0) << "key area kept";
    EXPECT_EQ(memcmp(newPlain.plain.data() + 72, oldPlain.plain.data() + 72, 4), 0) << "CRC kept";
    EXPECT_EQ(Be64(newPlain.plain.data() + 76), Be64(oldPlain.plain.data() + 76)) << "creation time kept";
    // This time need not stay the same, but it must not run backwards; an equal value passes.
    EXPECT_GE(Be64(newPlain.plain.data() + 84), Be64(oldPlain.plain.data() + 84));

    KeyDataPtr k;
    EXPECT_EQ(OpenFile(path, "old password", OutKeyData(k)), VOLUME_RESULT_WRONG_PASSWORD);
    ASSERT_EQ(OpenFile(path, "new password", OutKeyData(k)), 0);
    EXPECT_EQ(k->prfId, 2);
    EXPECT_EQ(k->algorithmId, 10);

    EXPECT_EQ(ChangeVolumePassword(path.c_str(), "wrong", "x", 0, nullptr), VOLUME_RESULT_WRONG_PASSWORD);
    EXPECT_EQ(ChangeVolumePassword((path + ".missing").c_str(), "new password", "x", 0, nullptr),
              VOLUME_RESULT_OS_ERROR);
}

namespace {
// Counts calls for both replacement functions below. WriteFunctionScope resets it, so each scope
// again treats its first write as the one to spoil.
int g_writeCalls = 0;
// The first write puts part of the new header on disk and then fails.
int64_t FailFirstWriteHalfway(int file, const void* data, size_t length) {
    if (g_writeCalls++ == 0) {
        // For a 512-byte header this writes 170 bytes: the whole new salt and some of the
        // encrypted fields, which leaves a mix that neither password opens.
        if (write(file, data, length / 3) < 0) return -1;
        SetLastError(ERROR_DISK_FULL);
        return -1;
    }
    return ::write(file, data, length);
}
// The first write reports success but the medium keeps something else.
int64_t CorruptFirstWrite(int file, const void* data, size_t length) {
    if (g_writeCalls++ == 0) {
        std::vector<uint8_t> garbage(static_cast<const uint8_t*>(data),
                                     static_cast<const uint8_t*>(data) + length);
        // Flips a single bit and still returns the full length, so the damage can be found only by
        // looking at what was stored. The data must be longer than 300 bytes.
        garbage[300] ^= 0x40; // in the key area
        return ::write(file, garbage.data(), length);
    }
    return ::write(file, data, length);
}
// Restores the previous write function on leaving the scope, even when an assertion returns early;
// otherwise later tests would write through the failing one.
struct WriteFunctionScope {
    explicit WriteFunctionScope(VolumeWriteFunction f) : previous(SetContainerWriteFunction(f)) {
        g_writeCalls = 0;
    }
    ~WriteFunctionScope() { SetContainerWriteFunction(previous); }
    VolumeWriteFunction previous;
};
} // namespace

// Both failures strike the first write and let later ones through, so the old header can be put
// back. The second case expects the same result code although its write claimed success. Both
// rounds use one container, so the second also depends on the first having restored it.
TEST_F(HeaderTest, FailedPasswordChangeLeavesTheOldPasswordWorking) {
    const std::string path = NewContainer("keep me");
    const Header original = ReadAt(path, 0);
    for (VolumeWriteFunction failure : {&FailFirstWriteHalfway, &CorruptFirstWrite}) {
        {
            WriteFunctionScope scope(failure);
            EXPECT_EQ(ChangeVolumePassword(path.c_str(), "keep me", "lost", 0, nullptr),
                      VOLUME_RESULT_SHORT_HEADER_WRITE);
        }
        EXPECT_EQ(ReadAt(path, 0), original) << "the old header is back";
        KeyDataPtr k;
        EXPECT_EQ(OpenFile(path, "lost", OutKeyData(k)), VOLUME_RESULT_WRONG_PASSWORD);
        EXPECT_EQ(OpenFile(path, "keep me", OutKeyData(k)), 0);
    }
}

// The hidden volume is created inside the existing outer container. The password "inner" matches
// the header at 1048576 - 1536 = 1047040, so that one has to change while the one at offset 0
// stays identical byte for byte.
TEST_F(HeaderTest, HiddenPasswordChangeRewritesOnlyTheHiddenHeader) {
    const int64_t host = 1 << 20;
    const std::string path = NewContainer("outer", host);
    VolumeCreationParams p;
    p.containerPath = path;
    p.hidden = TRUE;
    p.size = 256 * 1024;
    p.hostSize = host;
    p.password = "inner";
    p.algorithmId = 4;
    p.prfId = 2;
    p.fileSystem = FILESYS_FAT;
    ASSERT_EQ(CreateVolume(&p), 0);

    const Header normalBefore = ReadAt(path, 0);
    const Header hiddenBefore = ReadAt(path, host - 1536);
    ASSERT_EQ(ChangeVolumePassword(path.c_str(), "inner", "inner 2", 0, nullptr), 0);
    EXPECT_EQ(ReadAt(path, 0), normalBefore);
    EXPECT_NE(ReadAt(path, host - 1536), hiddenBefore);
    KeyDataPtr k, outer;
    ASSERT_EQ(OpenFile(path, "inner 2", OutKeyData(k)), 0);
    EXPECT_EQ(k->hiddenVolume, 1);
    EXPECT_EQ(k->hiddenVolumeSize, 256u * 1024);
    // The password change was given PRF 0, which keeps the one the header already had.
    EXPECT_EQ(k->prfId, 2);
    ASSERT_EQ(OpenFile(path, "outer", OutKeyData(outer)), 0);
    EXPECT_EQ(outer->hiddenVolume, 0);
}

// Both headers are read before the file times are set, and the times are checked before the
// headers are read again, so the test's own reads cannot disturb the access time it examines.
TEST_F(HeaderTest, PasswordCheckReadsOnlyAndKnowsBothHeaders) {
    const int64_t host = 1 << 20;
    const std::string path = NewContainer("outer", host);
    VolumeCreationParams p;
    p.containerPath = path;
    p.hidden = TRUE;
    p.size = 256 * 1024;
    p.hostSize = host;
    p.password = "inner";
    p.algorithmId = 4;
    p.fileSystem = FILESYS_FAT;
    ASSERT_EQ(CreateVolume(&p), 0);
    const Header normal = ReadAt(path, 0), hidden = ReadAt(path, host - 1536);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    EXPECT_EQ(VerifyVolumePassword(path.c_str(), "outer"), 0);
    EXPECT_EQ(VerifyVolumePassword(path.c_str(), "inner"), 0);
    EXPECT_EQ(VerifyVolumePassword(path.c_str(), "wrong"), VOLUME_RESULT_WRONG_PASSWORD);
    EXPECT_EQ(VerifyVolumePassword((path + ".missing").c_str(), "outer"), VOLUME_RESULT_OS_ERROR);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec); // not even read time for the owner
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
    // Without write permission (an ordinary user cannot write the file at all).
    EXPECT_EQ(hv::testing::RunAsUnprivileged([&] { return VerifyVolumePassword(path.c_str(), "outer") == 0 ? 0 : 1; }),
              0);
    // After the run without privileges just the modification time is compared; an unchanged access
    // time is asked of the owner's checks alone.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(ReadAt(path, 0), normal);
    EXPECT_EQ(ReadAt(path, host - 1536), hidden);
}

TEST_F(HeaderTest, PasswordChangeThroughADeviceName) {
    // A device path is opened through a temporary name that is gone afterwards. A loop
    // device is used where the machine has one; the fence must allow its node.
    const std::string unavailable = hv::testing::LoopDevicesUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    const std::string image = NewContainer("device old", 1 << 20);
    std::string device;
    if (hv::testing::RunCommand({"losetup", "--find", "--show", image}, &device) != 0 || device.empty())
        GTEST_SKIP() << "no loop device available: " << device;
    // losetup ends its output with a newline, which would otherwise become part of the path:
    // "/dev/loop0\n" is cut to "/dev/loop0".
    while (!device.empty() && (device.back() == '\n' || device.back() == ' '))
        device.pop_back();
    hv::locations::AllowDestructiveRoot(device);
    // The result is kept and asserted after the detach, because a failing assertion here would
    // return and leave the loop device attached.
    const int result = ChangeVolumePassword(device.c_str(), "device old", "device new", 0, nullptr);
    hv::testing::RunCommand({"losetup", "-d", device});
    ASSERT_EQ(result, 0);
    KeyDataPtr k;
    // Opens the image file and not the device, which shows that the new header reached the file
    // behind it.
    EXPECT_EQ(OpenFile(image, "device new", OutKeyData(k)), 0);
}
