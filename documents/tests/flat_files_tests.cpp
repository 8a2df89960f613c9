// The signature file and the audit log file, against their layout tables, sha1sum and a
// table of damaged and hostile files.
#include "documents/flat_files.h"
#include "documents/tests/document_test_support.h"

#include <cstring>
#include <memory>

namespace {
using namespace documents_testing;

// Builds signature and audit log objects in memory, saves them to a temporary file or a buffer,
// and compares the bytes with positions worked out by hand; a second, fresh object then loads the
// same bytes and its members are compared. The tests of damage take such saved images, cut them or
// overwrite their length field, and expect the load to fail. The registry test looks classes up by
// their first four bytes, which needs RegisterDocumentClasses to run first. Put copies text
// without a terminator and does not grow the array, so position plus text length must stay inside
// it.
void Put(Bytes& b, size_t at, const std::string& text) {
    std::copy(text.begin(), text.end(), b.begin() + static_cast<long>(at));
}

// A fixed date lets the header bytes be written out by hand. The second is not set here, so it
// keeps the value the object was constructed with.
void SetDate(CBasePelloryFile& f) {
    f.m_Header.year = 2026;
    f.m_Header.month = 3;
    f.m_Header.day = 4;
    f.m_Header.hour = 13;
    f.m_Header.minute = 5;
}

TEST(SignatureFile, LayoutRoundTripAndDigest) {
    const std::string dir = hv::testing::MakeTempDir("sig");
    CSignatureFile f;
    EXPECT_EQ(std::memcmp(f.m_Header.magic, "ZSGR", 4), 0) << "the magic comes from the class entry";
    SetDate(f);
    // Exactly 50 characters fill the field at 21 to 70 and leave no room for a terminator, so the
    // load has to stop at the field width and not run on into "second" at 71.
    f.m_strFirstShort = std::string(50, 'A');
    f.m_strSecondShort = "second";
    f.m_bDetails = 1;
    f.m_strFirstDetail = "one";
    f.m_strSecondDetail = std::string(255, 'D');
    f.m_strThirdDetail = "three";
    // The explicit length 13 is needed because the text holds a zero byte at index 3; built from
    // the literal alone, the string would end after three bytes.
    f.m_Signature = Buffer(std::string("\x30\x82\x01\x00signature", 13));
    const std::string path = dir + "/s.sig";
    ASSERT_TRUE(f.Save(path.c_str()));
    const Bytes file = ReadFile(path);
    // The fixed part is 21 header bytes, two texts of 50, one flag, three texts of 255 and a
    // four-byte length: 21 + 100 + 1 + 765 + 4 = 891. The 13 signature bytes and the 20-byte
    // digest follow.
    ASSERT_EQ(file.size(), 891u + 13 + 20);
    Bytes expected(891, 0);
    Put(expected, 0, "ZSGR");
    // The year is stored high byte first: 2026 is 0x07EA, so 0x07 goes to 14 and 0xEA to 15.
    expected[14] = 0x07, expected[15] = 0xEA, expected[16] = 3, expected[17] = 4, expected[18] = 13, expected[19] = 5;
    Put(expected, 21, std::string(50, 'A'));
    Put(expected, 71, "second");
    expected[121] = 1;
    Put(expected, 122, "one");
    Put(expected, 377, std::string(255, 'D'));
    Put(expected, 632, "three");
    SetBe32(expected, 887, 13);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 891), expected);
    EXPECT_EQ(Bytes(file.begin() + 891, file.end() - 20), Of(f.m_Signature));
    // The sum starts at byte 21, so the header lies outside the digest. An empty sum means the
    // program could not be used, and the comparison is skipped.
    const std::string sum = Sha1sumOfBody(path);
    if (!sum.empty()) {
        EXPECT_EQ(Trailer(path), sum);
    }

    CSignatureFile g;
    ASSERT_TRUE(g.Load(path.c_str()));
    EXPECT_EQ(g.m_strFirstShort, f.m_strFirstShort) << "50 characters without terminator read back whole";
    EXPECT_EQ(g.m_strSecondShort, "second");
    EXPECT_EQ(g.m_bDetails, 1);
    EXPECT_EQ(g.m_strFirstDetail, "one");
    EXPECT_EQ(g.m_strSecondDetail, f.m_strSecondDetail);
    EXPECT_EQ(g.m_strThirdDetail, "three");
    EXPECT_EQ(Of(g.m_Signature), Of(f.m_Signature));
    EXPECT_EQ(Hex(g.GetStoredDigest(), 20), Trailer(path));
    CByteBuffer digest;
    EXPECT_TRUE(g.ComputeDigest(digest, TRUE, DIGEST_WITHOUT_STORED));
    EXPECT_TRUE(g.IsDateValid());
    EXPECT_TRUE(g.IsTimeValid());

    // The two words are the four-byte groups at 25 and 29, counted from the start of the file, so
    // they begin four bytes after the 21-byte header.
    CByteBuffer a, b;
    ASSERT_EQ(g.GetPrefixWords(a, b), S_OK);
    EXPECT_EQ(Of(a), Bytes(file.begin() + 25, file.begin() + 29));
    EXPECT_EQ(Of(b), Bytes(file.begin() + 29, file.begin() + 33));

    Bytes flipped = file;
    // Byte 500 lies in the second detail text (377 to 631), inside the digested part. Load still
    // succeeds because it does not compare the digest; a caller learns of the change from the
    // result of ComputeDigest.
    flipped[500] ^= 0x80;
    WriteFile(path, flipped);
    CSignatureFile h;
    EXPECT_TRUE(h.Load(path.c_str()));
    EXPECT_FALSE(h.ComputeDigest(digest, TRUE, DIGEST_WITHOUT_STORED));
}

TEST(SignatureFile, DetailsClearAndEmptyBlob) {
    CSignatureFile f;
    // m_bDetails stays at its initial 0, so Save must leave these texts out while keeping their
    // space: 1 flag byte and 3 * 255 text bytes make the 766 zeros, and the blob length stays at
    // 887.
    f.m_strFirstDetail = "not written";
    f.m_strSecondDetail = "nor this";
    CByteBuffer image;
    ASSERT_TRUE(f.SaveToBuffer(image));
    const Bytes b = Of(image);
    ASSERT_EQ(b.size(), 891u + 20);
    EXPECT_EQ(Bytes(b.begin() + 121, b.begin() + 887), Bytes(766, 0)) << "flag 0 and zeros at 122 to 886";
    EXPECT_EQ(Be32(b, 887), 0u);
    CSignatureFile g;
    ASSERT_TRUE(g.LoadImage(image));
    EXPECT_EQ(g.m_bDetails, 0);
    EXPECT_TRUE(g.m_strFirstDetail.empty() && g.m_strSecondDetail.empty() && g.m_strThirdDetail.empty());
    EXPECT_EQ(g.m_Signature.GetLength(), 0u);
    EXPECT_EQ(Hex(g.GetStoredDigest(), 20), Hex(b.data() + 891, 20)) << "the digest follows at 891";
}

TEST(AuditLogFile, LayoutAndRoundTrip) {
    CAuditLogFile empty;
    EXPECT_EQ(std::memcmp(empty.m_Header.magic, "ZALF", 4), 0);
    CByteBuffer image;
    ASSERT_TRUE(empty.SaveToBuffer(image));
    EXPECT_EQ(image.GetLength(), 45u) << "21 + 4 + 20";

    CAuditLogFile f;
    CAuditRecord r;
    r.m_strFirst = "who";
    r.m_strShort = "short";
    r.m_strSecond = "what";
    r.m_strLong = std::string(1024, 'l');
    f.m_Records.Add(r);
    // The same record object is changed and added again, so the second record differs from the
    // first in this one text.
    r.m_strFirst = "again";
    f.m_Records.Add(r);
    const std::string path = hv::testing::MakeTempDir("audit") + "/a.log";
    ASSERT_TRUE(f.Save(path.c_str()));
    const Bytes file = ReadFile(path);
    // A record takes 255 + 255 + 50 + 1024 = 1584 bytes, so two records give 25 + 3168 + 20 =
    // 3213. The second one starts at 25 + 1584.
    ASSERT_EQ(file.size(), 25u + 2 * 1584 + 20);
    EXPECT_EQ(Be32(file, 21), 2u);
    EXPECT_EQ(std::string(file.begin() + 25 + 1584, file.begin() + 25 + 1584 + 5), "again");
    EXPECT_EQ(std::string(file.begin() + 25 + 255, file.begin() + 25 + 259), "what");
    EXPECT_EQ(std::string(file.begin() + 25 + 510, file.begin() + 25 + 515), "short");
    const std::string sum = Sha1sumOfBody(path);
    if (!sum.empty()) {
        EXPECT_EQ(Trailer(path), sum);
    }
    CAuditLogFile g;
    ASSERT_TRUE(g.Load(path.c_str()));
    ASSERT_EQ(g.m_Records.GetCount(), 2u);
    CAuditRecord back;
    g.m_Records.GetAt(1, back);
    EXPECT_EQ(back.m_strFirst, "again");
    EXPECT_EQ(back.m_strShort, "short");
    EXPECT_EQ(back.m_strSecond, "what");
    EXPECT_EQ(back.m_strLong, r.m_strLong);
    CByteBuffer a, b;
    ASSERT_EQ(g.GetPrefixWords(a, b), S_OK);
    EXPECT_EQ(Of(a), Bytes(file.begin() + 25, file.begin() + 29));
}

// Every truncation and every length field set to a hostile value: each load answers FALSE
// and no buffer grows past the input.
TEST(FlatFiles, DamagedAndHostileFilesAreRefused) {
    CSignatureFile sig;
    sig.m_bDetails = 1;
    sig.m_Signature = Buffer("signature bytes");
    CByteBuffer sigImage;
    ASSERT_TRUE(sig.SaveToBuffer(sigImage));
    CAuditLogFile log;
    log.m_Records.Add(CAuditRecord());
    CByteBuffer logImage;
    ASSERT_TRUE(log.SaveToBuffer(logImage));

    const struct {
        const char* name;
        Bytes image;
        // Offset of the four-byte field that says how much follows: the blob length in a signature
        // file, the record count in an audit log.
        size_t lengthAt;
        CBasePelloryFile* (*make)();
    } types[] = {{"ZSGR", Of(sigImage), 887, &CSignatureFile::CreateObject},
                 {"ZALF", Of(logImage), 21, &CAuditLogFile::CreateObject}};
    for (const auto& t : types) {
        // Stops one byte before the full size, so the intact image is not among the cuts. A new
        // object for each cut keeps an earlier load from affecting the result.
        for (size_t n = 0; n < t.image.size(); ++n) {
            std::unique_ptr<CBasePelloryFile> f(t.make());
            EXPECT_FALSE(f->LoadImage(Buffer(Bytes(t.image.begin(), t.image.begin() + static_cast<long>(n)))))
                << t.name << " cut at " << n;
        }
        const uint32_t past = static_cast<uint32_t>(t.image.size());
        // For the signature image 0xFFFFFFF0 added to the blob start 891 would wrap in 32 bits to
        // 875, which looks in range, so a plain sum cannot be the check. Two is wrong for the log,
        // which holds one record and has no bytes for a second.
        for (uint32_t value : {0xFFFFFFFFu, 0xFFFFFFF0u, past, 0x7FFFFFFFu, 2u}) {
            Bytes bad = t.image;
            SetBe32(bad, t.lengthAt, value);
            if (value == 2 && t.lengthAt == 887) continue; // a shorter blob is a valid file
            std::unique_ptr<CBasePelloryFile> f(t.make());
            EXPECT_FALSE(f->LoadImage(Buffer(bad))) << t.name << " length " << value;
            std::unique_ptr<CBasePelloryFile> g(t.make());
            // The prefixed load is tried just with the three values larger than the whole image.
            if (value > past) {
                EXPECT_FALSE(g->LoadPrefixedImage(Buffer(bad))) << t.name;
            }
        }
        // The unchanged image has to load, which ties the refusals above to the damage and not to
        // a bad sample.
        std::unique_ptr<CBasePelloryFile> f(t.make());
        EXPECT_TRUE(f->LoadImage(Buffer(t.image))) << t.name;
    }
}

TEST(FlatFiles, ClassEntriesAndFactories) {
    RegisterDocumentClasses();
    const CFileClassRegistry& registry = GetFileClassRegistry();
    for (const char* magic : {"ZSGR", "ZALF"}) {
        const CFileClassEntry* entry = registry.FindByMagic(magic);
        ASSERT_NE(entry, nullptr) << magic;
        // Entries are compared by address: both classes point to the one base entry, and an object
        // made by the factory returns the very entry that was looked up. The caller owns that
        // object.
        EXPECT_EQ(entry->m_pBase, &g_BasePelloryFileEntry);
        std::unique_ptr<CBasePelloryFile> f(entry->m_pfnFactory());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->GetClassEntry(), entry);
        EXPECT_EQ(std::memcmp(f->m_Header.magic, magic, 4), 0);
        EXPECT_EQ(f->m_bHasPrefixWords, 1);
    }
    EXPECT_STREQ(g_SignatureFileEntry.m_pszName, "CSignatureFile");
    EXPECT_STREQ(g_AuditLogFileEntry.m_pszName, "CAuditLogFile");
    EXPECT_EQ(registry.FindByMagic("XXXX"), nullptr);
}

} // namespace
