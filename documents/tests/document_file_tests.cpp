// The document file base: header, save and load, the digest, the prefixed load, the date and
// time checks and the class registry, on a small type of the test's own.
#include "documents/document_file.h"
#include "documents/tests/document_test_support.h"

#include "documents/coding.h"

#include <algorithm>
#include <cstring>

namespace {
using namespace documents_testing;

// A type whose body is one free-form payload, so the base is seen on its own.
class CPayloadFile : public CBasePelloryFile {
public:
    explicit CPayloadFile(BOOL prefixWords = TRUE) : CBasePelloryFile(prefixWords) {}
    // Starts from an empty body on each call, so repeated saves do not pile up. The result is the
    // 21-byte header with the payload behind it; the digest is added later by the base class.
    BOOL Build() override {
        // Passes the test's choice on to the base, which appends a digest only when this is set.
        m_bDigestEnabled = m_bDigest;
        m_Body.Free();
        if (m_bFailBuild) return FALSE;
        if (!m_Body.Allocate(21, true) || !WriteHeader(m_Body.GetData())) return FALSE;
        m_Body.Append(static_cast<DWORD>(m_strPayload.size()), m_strPayload.data());
        return TRUE;
    }
    BOOL Parse(BOOL) override {
        // The body must hold at least a digest; with less, the subtraction below would wrap to a
        // huge length.
        if (!ReadHeader(nullptr) || m_Body.GetLength() < 20) return FALSE;
        // After a load the body begins behind the header, unlike after Build, so the payload
        // starts at offset 0 and ends 20 bytes before the end.
        m_strPayload.assign(reinterpret_cast<const char*>(m_Body.GetData()), m_Body.GetLength() - 20);
        std::memcpy(m_Stored, m_Body.GetData() + m_Body.GetLength() - 20, 20);
        return TRUE;
    }
    const BYTE* GetStoredDigest() const override { return m_Stored; }

    std::string m_strPayload;
    BYTE m_bDigest = 1;
    bool m_bFailBuild = false;
    BYTE m_Stored[20] = {};
};

// Leaves the date and time valid and gives each of their fields its own value, so that swapped
// bytes are noticed.
void FillHeader(CBasePelloryFile& f) {
    std::memcpy(f.m_Header.magic, "TEST", 4);
    f.m_Header.firstFlag = 1;
    f.m_Header.secondFlag = 0;
    f.m_Header.typeBytes[3] = 7;
    f.m_Header.year = 2026;
    f.m_Header.month = 12;
    f.m_Header.day = 16;
    f.m_Header.hour = 23;
    f.m_Header.minute = 59;
    f.m_Header.second = 58;
}

TEST(DocumentFile, SaveWritesHeaderBodyAndTheBodysDigest) {
    const std::string path = hv::testing::MakeTempDir("doc") + "/a.doc";
    CPayloadFile f;
    FillHeader(f);
    f.m_strPayload = "hello, body";
    ASSERT_TRUE(f.Save(path.c_str()));
    const Bytes file = ReadFile(path);
    ASSERT_EQ(file.size(), 21u + 11 + 20);
    // Magic in bytes 0 to 3, the two flags, four type bytes, four bytes left at 0, then the year
    // in big-endian order (0x07EA is 2026) and one byte each for month, day, hour, minute and
    // second.
    const Bytes header{'T', 'E', 'S', 'T', 1, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0x07, 0xEA, 12, 16, 23, 59, 58};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 21), header);
    EXPECT_EQ(std::string(file.begin() + 21, file.end() - 20), "hello, body");
    const std::string sum = Sha1sumOfBody(path);
    // Skipped when the helper returns no sum.
    if (!sum.empty()) {
        EXPECT_EQ(Trailer(path), sum);
    }

    // Repeated saves of unchanged members write the same bytes.
    ASSERT_TRUE(f.Save(path.c_str()));
    EXPECT_EQ(ReadFile(path), file);
    CByteBuffer image;
    ASSERT_TRUE(f.SaveToBuffer(image));
    // Both ways of saving have to give the same bytes, header and digest included.
    EXPECT_EQ(Of(image), file);

    CPayloadFile g;
    ASSERT_TRUE(g.Load(path.c_str()));
    EXPECT_EQ(g.m_strPayload, "hello, body");
    EXPECT_EQ(std::memcmp(g.m_Header.magic, "TEST", 4), 0);
    EXPECT_EQ(g.m_Header.year, 2026);
    EXPECT_EQ(g.m_Header.typeBytes[3], 7);
    EXPECT_TRUE(g.IsFirstFlagSet());
    EXPECT_FALSE(g.IsSecondFlagSet());
    EXPECT_EQ(g.m_strPath, path);
    EXPECT_EQ(g.m_strFileName, "a.doc");
}

TEST(DocumentFile, DigestCompareSeesAFlippedByteThatLoadDoesNot) {
    const std::string path = hv::testing::MakeTempDir("doc") + "/d.doc";
    CPayloadFile f;
    FillHeader(f);
    f.m_strPayload = std::string(300, 'x');
    ASSERT_TRUE(f.Save(path.c_str()));
    CByteBuffer digest;
    // Save leaves the body with its digest appended: mode 0 hashes it without the digest.
    EXPECT_TRUE(f.ComputeDigest(digest, FALSE, DIGEST_WITHOUT_STORED));
    EXPECT_EQ(Hex(digest.GetData(), 20), Trailer(path));

    CPayloadFile g;
    ASSERT_TRUE(g.Load(path.c_str()));
    // Hashes the loaded body without its last 20 bytes and compares the result with the digest
    // that Parse kept. The header is not part of the body here, so the digest does not cover it.
    EXPECT_TRUE(g.ComputeDigest(digest, TRUE, DIGEST_WITHOUT_STORED));
    EXPECT_EQ(Hex(digest.GetData(), 20), Trailer(path));

    Bytes file = ReadFile(path);
    // Lands in the middle of the 300-byte payload, so the header and the trailer stay intact and
    // the digest alone can tell.
    file[21 + 150] ^= 0x01;
    WriteFile(path, file);
    CPayloadFile h;
    EXPECT_TRUE(h.Load(path.c_str())) << "loading does not check the digest";
    EXPECT_FALSE(h.ComputeDigest(digest, TRUE, DIGEST_WITHOUT_STORED));
}

TEST(DocumentFile, DigestEdges) {
    CPayloadFile f;
    CByteBuffer out;
    EXPECT_FALSE(f.ComputeDigest(out, FALSE, DIGEST_WHOLE_BODY)) << "empty body";
    // A body that is only a digest has nothing to compare: never a match unchecked.
    f.m_Body.Write(20, std::string(20, 'a').data(), 0);
    // Body and stored digest are made equal on purpose: a comparison that skipped the hashing
    // would report a match.
    std::memcpy(f.m_Stored, f.m_Body.GetData(), 20);
    EXPECT_FALSE(f.ComputeDigest(out, TRUE, DIGEST_WITHOUT_STORED));
    // The same 20 bytes count as content in this mode and are hashed.
    EXPECT_TRUE(f.ComputeDigest(out, FALSE, DIGEST_WHOLE_BODY));
    EXPECT_EQ(Hex(out.GetData(), 20), "38666b8ba500faa5c2406f4575d42a92379844c2"); // sha1 of 20 'a'
}

TEST(DocumentFile, SaveEdges) {
    const std::string dir = hv::testing::MakeTempDir("doc");
    {
        // A body of 21 bytes or fewer is saved as the header alone, without digest.
        CPayloadFile f;
        FillHeader(f);
        ASSERT_TRUE(f.Save((dir + "/h.doc").c_str()));
        // With an empty payload Build leaves just the header, and no 20 bytes are added to it.
        EXPECT_EQ(ReadFile(dir + "/h.doc").size(), 21u);
    }
    {
        // A failing Build writes no file and leaves an existing one as it was.
        CPayloadFile f;
        f.m_bFailBuild = true;
        EXPECT_FALSE(f.Save((dir + "/none.doc").c_str()));
        EXPECT_TRUE(ReadFile(dir + "/none.doc").empty());
        WriteFile(dir + "/old.doc", Bytes{1, 2, 3});
        EXPECT_FALSE(f.Save((dir + "/old.doc").c_str()));
        EXPECT_EQ(ReadFile(dir + "/old.doc"), (Bytes{1, 2, 3}));
    }
    {
        // Without the digest the image is the body as Build left it.
        CPayloadFile f;
        f.m_bDigest = 0;
        f.m_strPayload = "abc";
        CByteBuffer image;
        ASSERT_TRUE(f.SaveToBuffer(image));
        // 21 header bytes and 3 of payload, without the 20 of a digest.
        EXPECT_EQ(image.GetLength(), 24u);
    }
    {
        // A folder that does not exist: FALSE, nothing made.
        CPayloadFile f;
        f.m_strPayload = "abc";
        EXPECT_FALSE(f.Save((dir + "/missing/x.doc").c_str()));
    }
}

TEST(DocumentFile, PathsSplitAtTheLastSlash) {
    // Only the forward slash separates; a backslash stays part of the name, and a path ending in a
    // slash gives an empty name.
    const struct {
        const char* path;
        const char* name;
    } cases[] = {{"/a/b/c.doc", "c.doc"}, {"c.doc", "c.doc"}, {"dir\\c.doc", "dir\\c.doc"}, {"/a/", ""}, {"", ""}};
    for (const auto& c : cases) {
        CPayloadFile f;
        f.SetPath(c.path);
        EXPECT_EQ(f.m_strPath, c.path);
        EXPECT_EQ(f.m_strFileName, c.name) << c.path;
    }
}

TEST(DocumentFile, DateAndTimeValidity) {
    // Each limit is tried on its last valid value and one step beyond: years 1996 to 9999, months
    // 1 to 12, days 1 to 31, hours to 23, minutes and seconds to 59. Date and time are judged
    // apart, so a bad date leaves the time valid.
    const struct {
        unsigned year, month, day, hour, minute, second;
        bool date, time;
    } cases[] = {
        {1996, 1, 1, 0, 0, 0, true, true},        {9999, 12, 31, 23, 59, 59, true, true},
        {1995, 6, 15, 12, 0, 0, false, true},     {10000, 6, 15, 12, 0, 0, false, true},
        {2000, 0, 15, 12, 0, 0, false, true},     {2000, 13, 15, 12, 0, 0, false, true},
        {2000, 6, 0, 12, 0, 0, false, true},      {2000, 6, 32, 12, 0, 0, false, true},
        {2000, 6, 15, 24, 0, 0, true, false},     {2000, 6, 15, 23, 60, 0, true, false},
        {2000, 6, 15, 23, 59, 60, true, false},
    };
    for (const auto& c : cases) {
        CPayloadFile f;
        Bytes image(21, 0);
        // The year is split by hand into big-endian bytes; 10000 is 0x2710 and still fits in the
        // two.
        image[14] = static_cast<uint8_t>(c.year >> 8);
        image[15] = static_cast<uint8_t>(c.year);
        image[16] = static_cast<uint8_t>(c.month);
        image[17] = static_cast<uint8_t>(c.day);
        image[18] = static_cast<uint8_t>(c.hour);
        image[19] = static_cast<uint8_t>(c.minute);
        image[20] = static_cast<uint8_t>(c.second);
        // The checks read the raw image, so neither a load nor ReadHeader is needed before them.
        f.m_Image.Assign(Buffer(image));
        EXPECT_EQ(bool(f.IsDateValid()), c.date) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_EQ(bool(f.IsTimeValid()), c.time) << c.hour << ":" << c.minute << ":" << c.second;
    }
    CPayloadFile shortImage;
    // One byte short of a header. Even the date is refused, although its own bytes are present.
    shortImage.m_Image.Assign(Buffer(Bytes(20, 1)));
    EXPECT_FALSE(shortImage.IsDateValid());
    EXPECT_FALSE(shortImage.IsTimeValid());
    EXPECT_FALSE(shortImage.ReadHeader(nullptr));
}

TEST(DocumentFile, PrefixedLoad) {
    const std::string dir = hv::testing::MakeTempDir("doc");
    // 21 header bytes, a 4-byte length of 30 and 40 bytes of data: 65 in all, 10 more than the
    // length asks for.
    Bytes file(21, 0);
    std::memcpy(file.data(), "TEST", 4);
    file.insert(file.end(), {0, 0, 0, 30});
    file.insert(file.end(), 40, 'p');
    WriteFile(dir + "/p.doc", file);
    {
        // Reads 21 + 30 + 4 bytes of the 65.
        CPayloadFile f;
        ASSERT_TRUE(f.LoadPrefixed((dir + "/p.doc").c_str()));
        EXPECT_EQ(f.m_Image.GetLength(), 55u);
        // The body length is the stored number itself, without its own 4 bytes.
        EXPECT_EQ(f.GetBodyLength(), 30u);
    }
    // For 41 the need is 21 + 41 + 4 = 66 bytes of 65. 0xFFFFFFF0 + 25 would be 9 in 32-bit
    // arithmetic and would seem to fit, so the sum must not wrap.
    const struct {
        uint32_t length;
        const char* why;
    } refused[] = {{0, "zeros at 21 to 24"}, {0xFFFFFFFFu, "all ones"}, {0xFFFFFFF0u, "wraps in 32 bits"},
                   {41, "one past the end"}, {100, "past the end"}};
    for (const auto& c : refused) {
        Bytes bad = file;
        SetBe32(bad, 21, c.length);
        WriteFile(dir + "/bad.doc", bad);
        CPayloadFile f;
        EXPECT_FALSE(f.LoadPrefixed((dir + "/bad.doc").c_str())) << c.why;
        EXPECT_LE(f.m_Image.GetLength(), bad.size()) << c.why;
        // The load from memory has to refuse the same lengths as the load from a file.
        EXPECT_FALSE(f.LoadPrefixedImage(Buffer(bad))) << c.why;
    }
    SetBe32(file, 21, 40);
    WriteFile(dir + "/exact.doc", file);
    CPayloadFile exact;
    EXPECT_TRUE(exact.LoadPrefixed((dir + "/exact.doc").c_str())) << "21 + L + 4 equal to the size";
    CPayloadFile shortFile;
    // The length occupies bytes 21 to 24, so 24 bytes cut off its last one.
    WriteFile(dir + "/short.doc", Bytes(file.begin(), file.begin() + 24));
    EXPECT_FALSE(shortFile.LoadPrefixed((dir + "/short.doc").c_str()));
    EXPECT_FALSE(shortFile.LoadPrefixed((dir + "/none.doc").c_str()));
}

TEST(DocumentFile, LoadsThatFail) {
    const std::string dir = hv::testing::MakeTempDir("doc");
    CPayloadFile f;
    EXPECT_FALSE(f.Load((dir + "/missing").c_str()));
    EXPECT_FALSE(f.LoadHeader((dir + "/missing").c_str()));
    WriteFile(dir + "/empty", {});
    EXPECT_FALSE(f.Load((dir + "/empty").c_str()));
    // 41 is the header plus a digest, the least that Parse accepts. LoadHeader needs the 21 header
    // bytes only and does not judge them: the year here is 0x0101, or 257.
    for (size_t n = 1; n < 41; ++n) {
        WriteFile(dir + "/cut", Bytes(n, 1));
        CPayloadFile g;
        EXPECT_FALSE(g.Load((dir + "/cut").c_str())) << n;
        EXPECT_EQ(bool(g.LoadHeader((dir + "/cut").c_str())), n >= 21) << n;
    }
}

TEST(DocumentFile, PrefixWordsAndBodyLength) {
    Bytes image(40, 0);
    // Each byte holds its own offset, so the expected values below show directly where they were
    // read.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i);
    CPayloadFile with(TRUE), without(FALSE);
    with.m_Image.Assign(Buffer(image));
    without.m_Image.Assign(Buffer(image));
    CByteBuffer a, b;
    EXPECT_EQ(with.GetPrefixWords(a, b), S_OK);
    EXPECT_EQ(Of(a), (Bytes{25, 26, 27, 28}));
    EXPECT_EQ(Of(b), (Bytes{29, 30, 31, 32}));
    EXPECT_EQ(without.GetPrefixWords(a, b), E_FAIL);
    // Bytes 21 to 24 read as one big-endian number; in decimal they are 21, 22, 23 and 24.
    EXPECT_EQ(with.GetBodyLength(), 0x15161718u);
    CPayloadFile shortImage(TRUE);
    // The second word ends with byte 32, so 33 bytes are needed and 32 are one too few.
    shortImage.m_Image.Assign(Buffer(Bytes(32, 1)));
    EXPECT_EQ(shortImage.GetPrefixWords(a, b), E_FAIL) << "the second word would reach past the image";
    EXPECT_EQ(CPayloadFile().GetBodyLength(), 0u);
}

class CRecordingProcessor : public CDocumentProcessor {
public:
    // The counter belongs to the caller and has to outlive the processor, whose destructor still
    // writes to it.
    explicit CRecordingProcessor(int* destroyed) : m_pDestroyed(destroyed) {}
    ~CRecordingProcessor() override { ++*m_pDestroyed; }
    // Returns the flag unchanged, so the result of RunProcessor shows that the argument was passed
    // on and the answer handed back.
    BOOL Prepare(CBasePelloryFile*, BOOL flag) override { return flag; }
    // Gives back the whole image, header included. That makes a body longer than a plain load
    // would leave, which the test uses to see who supplied it.
    BOOL Extract(CBasePelloryFile* file, CByteBuffer& body) override {
        // A processor that hands the image back reversed, as a stand-in for decoding.
        body.Assign(file->m_Image);
        return TRUE;
    }
    int GetLastError() override { return 42; }
    int* m_pDestroyed;
};

TEST(DocumentFile, ProcessorHook) {
    CPayloadFile f;
    EXPECT_FALSE(f.RunProcessor(TRUE)) << "no processor attached";
    int destroyed = 0;
    {
        CPayloadFile g;
        // Handing over a unique_ptr makes the file the owner; the overload that takes a reference,
        // used further down, leaves ownership with the caller.
        g.AttachProcessor(std::make_unique<CRecordingProcessor>(&destroyed));
        EXPECT_TRUE(g.RunProcessor(TRUE));
        EXPECT_FALSE(g.RunProcessor(FALSE));
        EXPECT_EQ(g.m_nLastProcessorError, 42);
        Bytes image(21, 0);
        image.insert(image.end(), 20, 'z');
        EXPECT_TRUE(g.LoadImage(Buffer(image)));
        // 21 + 20 = 41 bytes; a load without the processor would have left the 20 behind the
        // header.
        EXPECT_EQ(g.m_Body.GetLength(), 41u) << "the processor's body, not the image's tail";
    }
    EXPECT_EQ(destroyed, 1) << "an owned processor goes with its file";
    // Declared after the counter and so destroyed before it, which keeps the pointer in its
    // destructor valid.
    CRecordingProcessor kept(&destroyed);
    {
        CPayloadFile g;
        g.AttachProcessor(kept);
    }
    // Checked while kept is still alive: the file that used it is gone and the count has not
    // moved.
    EXPECT_EQ(destroyed, 1);
}

TEST(DocumentFile, UserFlagAndHeaderSize) {
    CPayloadFile f;
    EXPECT_EQ(f.GetHeaderSize(), 21u);
    EXPECT_FALSE(f.GetUserFlag());
    f.SetUserFlag(TRUE);
    EXPECT_TRUE(f.GetUserFlag());
    EXPECT_FALSE(f.WriteHeader(nullptr));
    // The test's type registers no class entry of its own, so it reports the one of its base.
    EXPECT_EQ(f.GetClassEntry(), &g_BasePelloryFileEntry);
    EXPECT_TRUE(f.HasClassEntry());
    EXPECT_STREQ(g_BasePelloryFileEntry.m_pszName, "CBasePelloryFile");
    // The base is abstract and cannot be created by name, so its entry carries no factory; it is
    // also the root of the chain.
    EXPECT_EQ(g_BasePelloryFileEntry.m_pfnFactory, nullptr);
    EXPECT_EQ(g_BasePelloryFileEntry.m_pBase, nullptr);
    EXPECT_EQ(f.GetStoredDigest() != nullptr, true);
    CByteBuffer body;
    f.m_Body.Write(3, "abc", 0);
    EXPECT_TRUE(f.GetBody(body));
    EXPECT_EQ(Of(body), (Bytes{'a', 'b', 'c'}));
}

TEST(DocumentCoding, TextsAreCutAtWholeCharacters) {
    // A text that is too long is cut between characters, never inside a UTF-8 sequence, and the
    // rest of the field is filled with zeros. In the last case the second sign would need bytes 4
    // to 6 of a 5-byte field.
    const struct {
        std::string text;
        DWORD width;
        Bytes expected;
    } cases[] = {
        {"abc", 5, {'a', 'b', 'c', 0, 0}},
        {"abcde", 5, {'a', 'b', 'c', 'd', 'e'}},
        {"abcdef", 5, {'a', 'b', 'c', 'd', 'e'}},
        {"abcd\xC3\xA9", 5, {'a', 'b', 'c', 'd', 0}},                      // é does not fit
        {"abc\xC3\xA9", 5, {'a', 'b', 'c', 0xC3, 0xA9}},                   // é fills the field
        {"a\xE2\x82\xAC\xE2\x82\xAC", 5, {'a', 0xE2, 0x82, 0xAC, 0}},      // one € of two
    };
    for (const auto& c : cases) {
        CByteBuffer b;
        ASSERT_TRUE(hv::documents::PutText(b, 0, c.text, c.width));
        EXPECT_EQ(Of(b), c.expected) << c.text;
        std::string back;
        ASSERT_TRUE(hv::documents::CFieldReader(b).Text(0, c.width, &back));
        // Reading stops at the first zero, or at the width when the text fills the field.
        EXPECT_EQ(back, std::string(c.expected.begin(), std::find(c.expected.begin(), c.expected.end(), 0)));
    }
    const Bytes three{'a', 'b', 'c'};
    const hv::documents::CFieldReader r(three.data(), three.size());
    std::string t;
    // Offset 1 plus width 3 ends at 4, one more than the three bytes there are.
    EXPECT_FALSE(r.Text(1, 3, &t)) << "a field past the end";
    DWORD v = 0;
    EXPECT_FALSE(r.Be32(0, &v));
    EXPECT_FALSE(r.Fits(4, 0));
    EXPECT_TRUE(r.Fits(3, 0));
    // 1 plus this value wraps to 0 in 64 bits, so a check that simply adds the two would accept
    // it.
    EXPECT_FALSE(r.Fits(1, 0xFFFFFFFFFFFFFFFFull));
}

} // namespace
