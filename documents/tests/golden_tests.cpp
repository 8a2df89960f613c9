// The golden files: written by an independent script from the layout tables alone
// (golden/make_golden.py). Our Build and Save write the same bytes, our Load reads them back
// into the same members, each trailer is sha1sum of the body, and the script still writes
// the committed files.
#include "documents/binary_files.h"
#include "documents/flat_files.h"
#include "documents/tests/document_test_support.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

namespace {
using namespace documents_testing;

// Compares the classes with committed sample files in both directions. Make turns a file name into
// a filled object, whose saved bytes must equal the sample; the other way, the sample's first four
// bytes select a class from the registry, and the loaded object must save to the same bytes again.
// The names in kNames tie it together, since they are file names and also tell Make which class
// and contents to build. The values set here and those in the script therefore have to change
// together, along with the samples.
const std::string kGolden = std::string(HV_SOURCE_DIR) + "/documents/tests/golden";

// All date members are fixed, the second included, because the whole header takes part in the byte
// comparison.
void SetDate(CBasePelloryFile& f) {
    f.m_Header.year = 2026;
    f.m_Header.month = 3;
    f.m_Header.day = 4;
    f.m_Header.hour = 13;
    f.m_Header.minute = 5;
    f.m_Header.second = 0;
}

// Lays out one signer entry by hand, since the signer list stores entries as ready-made bytes. The
// fixed parts add up to 5180; "signer one" has a 3-byte blob and one message of 18 bytes, so it
// takes 5180 + 3 + 4 + 18 = 5205.
Bytes SignerEntry(const std::string& name, const Bytes& firstBlob, const std::vector<std::string>& messages) {
    // Pads with zeros up to the width and cuts longer text at the byte, without regard to
    // multi-byte characters.
    auto text = [](const std::string& s, size_t width) {
        Bytes b(width, 0);
        std::copy(s.begin(), s.begin() + static_cast<long>(std::min(s.size(), width)), b.begin());
        return b;
    };
    auto append = [](Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); };
    auto be32 = [](uint32_t v) {
        return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v)};
    };
    Bytes b;
    append(b, text("1/2/2026 3:04:05 PM", 255));
    b.push_back(1);
    append(b, text("signer stamp", 1024));
    // The stamp's second long text (1024) and short text (50) stay empty, which completes its 2354
    // bytes; the next byte is the signer flag.
    append(b, Bytes(1024 + 50, 0));
    b.push_back(1);
    append(b, text(name, 255));
    append(b, be32(static_cast<uint32_t>(firstBlob.size())));
    append(b, firstBlob);
    append(b, text("first long", 1024));
    append(b, text("second long", 1024));
    append(b, text("first short", 255));
    append(b, text("second short", 255));
    // Length 0 for the second blob, so the message count follows directly.
    append(b, be32(0));
    append(b, be32(static_cast<uint32_t>(messages.size())));
    for (const auto& m : messages) {
        append(b, be32(static_cast<uint32_t>(m.size())));
        b.insert(b.end(), m.begin(), m.end());
    }
    return b;
}

void FillBinary(CKavexBinaryBase& f, bool full) {
    SetDate(f);
    CBinaryDocumentRecord& d = f.m_Document;
    // Set before the early return because a new stamp takes its date text from the current time;
    // without this line the empty variants would differ on each run.
    d.m_Signer.m_Stamp.m_strDate = "3/4/2026 1:05:00 PM";
    if (!full) return;
    d.m_strFirst = std::string(255, 'T');
    d.m_strSecond = "second document text";
    d.m_strThird = "third \xE2\x82\xAC";
    d.m_bContentFlag = 1;
    d.m_Signer.m_Options = {1, 0, 1, 0, 0, 1};
    // Copies 11 bytes without the terminator into the fourth array, the one of the four that is
    // written out.
    std::memcpy(d.m_Signer.m_CipherInfo.m_Texts[3].data(), "cipher four", 11);
    d.m_Signer.m_CipherInfo.m_nCipherId = 4;
    d.m_Signer.m_CipherInfo.m_nKeyLengthCode = 5;
    d.m_Signer.m_Stamp.m_strFirst = "stamp first";
    d.m_Signer.m_Stamp.m_strShort = "short";
    d.m_Signer.m_Signers.Add(Buffer(SignerEntry("signer one", {1, 2, 3}, {"signed message one"})));
    // The first message is empty. It takes four length bytes in the entry but adds no item when
    // the entry is parsed.
    d.m_Signer.m_Signers.Add(Buffer(SignerEntry("signer two \xC3\xA9", {}, {"", "signed message two"})));
    CEntrySection& first = d.m_FirstEntries;
    first.m_bEnabled = 1;
    // The three lists are filled in step, one call to each per row, so row two gets a second text
    // even though it is empty.
    first.m_First.Add("row one");
    first.m_Second.Add(std::string(50, 'B'));
    first.m_Third.Add("c");
    first.m_First.Add("row two");
    first.m_Second.Add("");
    first.m_Third.Add(std::string(49, 'z') + "\xC3\xA9"); // é does not fit: cut before it
    first.m_bClosing = 1;
    first.m_Content = Buffer("first content");
    CEntrySection& second = d.m_SecondEntries;
    second.m_bEnabled = 1;
    second.m_bSecondFlag = 1;
    second.m_First.Add("x");
    second.m_Second.Add("y");
    second.m_Third.Add("z");
    second.m_Content = Buffer("second content");
    d.m_Envelope = Buffer("envelope blob");
    f.m_bHasEnvelope = 1;
    // The four byte values 12, 34, 56 and 78 all differ, so a swapped order or position shows up
    // in the comparison.
    f.m_nHeaderNumber = 0x1234;
    f.m_nHeaderByte12 = 0x56;
    f.m_nHeaderByte13 = 0x78;
}

// The start of the name picks the class and "-empty" anywhere in it leaves out the optional
// contents. A name with none of the four known beginnings falls through to the encrypted class, so
// a new kind of file needs its own branch before the end.
std::unique_ptr<CBasePelloryFile> Make(const std::string& name) {
    const bool full = name.find("-empty") == std::string::npos;
    if (name.rfind("signature", 0) == 0) {
        auto f = std::make_unique<CSignatureFile>();
        SetDate(*f);
        if (full) {
            f->m_Header.firstFlag = 1;
            f->m_strFirstShort = std::string(50, 'A');
            // 49 + 2 = 51 bytes do not fit the field of 50. The two-byte character is dropped
            // whole, so the last byte of the field is zero and the text reads back as 49 letters.
            f->m_strSecondShort = std::string(49, 'b') + "\xC3\xA9";
            f->m_bDetails = 1;
            f->m_strFirstDetail = "detail one";
            f->m_strSecondDetail = std::string(255, 'D');
            f->m_strThirdDetail = "trois \xC3\xA9t\xC3\xA9";
            // Holds each byte value twice, zero included. The length 512 is stored as 00 00 02 00,
            // so it also shows the byte order of the length field.
            Bytes blob;
            for (int round = 0; round < 2; ++round)
                for (int i = 0; i < 256; ++i)
                    blob.push_back(static_cast<uint8_t>(i));
            f->m_Signature = Buffer(blob);
        }
        return f;
    }
    if (name.rfind("audit", 0) == 0) {
        auto f = std::make_unique<CAuditLogFile>();
        SetDate(*f);
        if (full) {
            f->m_Header.secondFlag = 1;
            CAuditRecord r;
            r.m_strFirst = "who";
            r.m_strShort = "short";
            r.m_strSecond = "what";
            r.m_strLong = std::string(1024, 'L');
            f->m_Records.Add(r);
            r.m_strFirst = "again \xE2\x82\xAC";
            r.m_strShort = std::string(50, 's');
            r.m_strSecond = std::string(255, 'w');
            // The record still carries the 1024 letters of the first one, so the long text must be
            // cleared to be written as zeros.
            r.m_strLong.clear();
            f->m_Records.Add(r);
        }
        return f;
    }
    if (name.rfind("binary", 0) == 0) {
        auto f = std::make_unique<CKavexBinaryFile>();
        FillBinary(*f, full);
        return f;
    }
    if (name.rfind("tapwise", 0) == 0) {
        auto f = std::make_unique<CTapwiseFile>();
        FillBinary(*f, full);
        if (full) {
            f->m_Document.m_Pair.m_First.Add(Buffer("first pair item"));
            f->m_Document.m_Pair.m_First.Add(Buffer("x"));
            f->m_Document.m_Pair.m_Second.Add(Buffer("second pair item"));
        }
        return f;
    }
    auto f = std::make_unique<CEncryptedKavexBinaryFile>();
    FillBinary(*f, full);
    // The three parameters are set in the empty variant too; just the payload depends on full.
    f->m_nFirstParameter = 4;
    f->m_nSecondParameter = 5;
    f->m_nThirdParameter = 2;
    if (full) f->m_Payload = Buffer("encrypted payload");
    return f;
}

const char* const kNames[] = {"signature.zsgr", "signature-empty.zsgr", "audit.zalf",          "audit-empty.zalf",
                              "binary.bvrd",    "binary-empty.bvrd",    "tapwise.zclk",        "tapwise-empty.zclk",
                              "encrypted.zevd", "encrypted-empty.zevd"};

TEST(GoldenFiles, SaveWritesTheScriptsBytes) {
    const std::string dir = hv::testing::MakeTempDir("golden");
    for (const char* name : kNames) {
        const Bytes golden = ReadFile(kGolden + "/" + name);
        // ReadFile gives an empty result for a file it cannot open, so a missing sample is
        // reported here and not as a difference in bytes.
        ASSERT_FALSE(golden.empty()) << name;
        auto f = Make(name);
        const std::string path = dir + "/" + name;
        ASSERT_TRUE(f->Save(path.c_str())) << name;
        EXPECT_EQ(ReadFile(path), golden) << name;
        // Checks the sample itself: its trailer must agree with a separate program as well as with
        // Save.
        const std::string sum = Sha1sumOfBody(kGolden + "/" + name);
        if (!sum.empty()) {
            EXPECT_EQ(Trailer(kGolden + "/" + name), sum) << name;
        }
    }
}

TEST(GoldenFiles, LoadReadsTheSameMembers) {
    RegisterDocumentClasses();
    for (const char* name : kNames) {
        const std::string path = kGolden + "/" + name;
        const Bytes golden = ReadFile(path);
        // The lookup below reads the magic straight from the file's bytes, so four of them must be
        // there.
        ASSERT_GE(golden.size(), 4u);
        const CFileClassEntry* entry = GetFileClassRegistry().FindByMagic(golden.data());
        ASSERT_NE(entry, nullptr) << name;
        std::unique_ptr<CBasePelloryFile> f(entry->m_pfnFactory());
        ASSERT_TRUE(f->Load(path.c_str())) << name;
        CByteBuffer digest;
        EXPECT_TRUE(f->ComputeDigest(digest, TRUE, DIGEST_WITHOUT_STORED)) << name;
        // Every member read back: saving what was loaded writes the file again.
        CByteBuffer again;
        ASSERT_TRUE(f->SaveToBuffer(again)) << name;
        EXPECT_EQ(Of(again), golden) << name;
    }
    CSignatureFile sig;
    ASSERT_TRUE(sig.Load((kGolden + "/signature.zsgr").c_str()));
    EXPECT_EQ(sig.m_strSecondShort, std::string(49, 'b')) << "the cut character is not read back";
    EXPECT_EQ(sig.m_strThirdDetail, "trois \xC3\xA9t\xC3\xA9");
    CTapwiseFile tap;
    ASSERT_TRUE(tap.Load((kGolden + "/tapwise.zclk").c_str()));
    EXPECT_EQ(tap.m_Document.m_Pair.m_First.GetCount(), 2u);
    CSignerEntry entry;
    // Index 1 is the second signer, parsed on demand from the bytes kept in the list.
    ASSERT_TRUE(tap.ParseSignerListItem(1, entry));
    EXPECT_EQ(entry.m_strName, "signer two \xC3\xA9");
    EXPECT_EQ(entry.m_SignedMessages.GetCount(), 1u) << "the empty message adds nothing";
    CEncryptedKavexBinaryFile enc;
    ASSERT_TRUE(enc.Load((kGolden + "/encrypted.zevd").c_str()));
    EXPECT_EQ(Of(enc.m_Payload), Of(Buffer("encrypted payload")));
    EXPECT_EQ(Of(enc.m_Document.m_Envelope), Of(Buffer("envelope blob")));
}

TEST(GoldenFiles, TheScriptStillWritesTheCommittedFiles) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "needs python3";
    const std::string dir = hv::testing::MakeTempDir("regenerated");
    // Writes into a temporary directory, so the committed samples are left alone and can be
    // compared afterwards.
    ASSERT_EQ(hv::testing::RunCommand({"python3", kGolden + "/make_golden.py", dir}), 0);
    for (const char* name : kNames)
        EXPECT_EQ(ReadFile(dir + "/" + name), ReadFile(kGolden + "/" + name)) << name;
}

} // namespace
