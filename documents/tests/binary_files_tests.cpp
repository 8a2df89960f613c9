// The binary document types: their common body, sections and trailing parts against the
// layout tables, their edge cases and a table of damaged and hostile files.
#include "documents/binary_files.h"
#include "documents/tests/document_test_support.h"

#include "certificates/engine_protected_data.h"

#include <cstring>
#include <memory>

namespace {
using namespace documents_testing;

constexpr size_t H = 21; // body offset 0 in the file

// A serialized signer entry with one signed message (the layout's minimum plus the item).
Bytes SignerItem(const std::string& message) {
    // The stamp takes 2354 bytes, then come the signer flag and the 255-byte name, 2610 bytes in
    // all; flag and name stay zero.
    Bytes b(2354 + 1 + 255, 0);
    // The stamp flag sits right behind the stamp's 255-byte date text, hence index 255.
    b[255] = 1;
    b.insert(b.end(), {0, 0, 0, 0}); // L1
    // 2558 = 1024 + 1024 + 255 + 255, the four fixed text fields between the two blobs, all left
    // empty.
    b.insert(b.end(), 2558, 0);
    b.insert(b.end(), {0, 0, 0, 0}); // L2
    // One signed message, counted as a big-endian number; the item follows under its own length.
    // With a 14-byte message the entry comes to 5176 + 4 + 4 + 14 = 5198 bytes.
    b.insert(b.end(), {0, 0, 0, 1});
    // Just the lowest byte of the length is filled, so a message has to stay below 256 bytes.
    b.insert(b.end(), {0, 0, 0, static_cast<uint8_t>(message.size())});
    b.insert(b.end(), message.begin(), message.end());
    return b;
}

// Fills the parts that the three document types share with values that can be told apart, so that
// a shifted or swapped field shows up in the layout checks. The type's own trailing part is left
// to the caller.
void FillEverything(CKavexBinaryBase& f) {
    CBinaryDocumentRecord& d = f.m_Document;
    // As long as the field itself: the text fills its 255 bytes and leaves no room for a closing
    // zero.
    d.m_strFirst = std::string(255, 'a');
    d.m_strSecond = "second";
    d.m_strThird = "third \xE2\x82\xAC";
    d.m_bContentFlag = 1;
    d.m_Signer.m_Options = {1, 0, 1, 0, 0, 1};
    d.m_Signer.m_CipherInfo.m_nCipherId = 4;
    d.m_Signer.m_CipherInfo.m_nKeyLengthCode = 5;
    d.m_Signer.m_Stamp.m_strDate = "3/4/2026 1:05:00 PM";
    // Signers are kept as serialized bytes and are decoded when ParseSignerListItem asks for one.
    d.m_Signer.m_Signers.Add(Buffer(SignerItem("signed message")));
    d.m_Signer.m_Signers.Add(Buffer(SignerItem("second signer")));
    // This flag also decides about the signers: with the first entry section off, the signer list
    // above would not be written.
    d.m_FirstEntries.m_bEnabled = 1;
    d.m_FirstEntries.m_First.Add("row one");
    // Fills a 50-byte column to its last byte; a row is three such columns, 150 bytes.
    d.m_FirstEntries.m_Second.Add(std::string(50, 'B'));
    d.m_FirstEntries.m_Third.Add("c");
    // The first column now has two texts and the others one, so row two has to be written with
    // empty second and third columns.
    d.m_FirstEntries.m_First.Add("row two");
    d.m_FirstEntries.m_bClosing = 1;
    d.m_FirstEntries.m_Content = Buffer("first content");
    // This section gets content but no rows, which covers a row count of 0 next to the two rows of
    // the first section.
    d.m_SecondEntries.m_bEnabled = 1;
    d.m_SecondEntries.m_bSecondFlag = 1;
    d.m_SecondEntries.m_Content = Buffer("second content");
    d.m_Envelope = Buffer("envelope");
    // Needed for the envelope to be written at all; the flag ends up in header byte 9.
    f.m_bHasEnvelope = 1;
    f.m_nHeaderNumber = 0x1234;
    f.m_nHeaderByte12 = 0x12;
    f.m_nHeaderByte13 = 0x13;
}

TEST(BinaryDocument, CommonBodyLayoutAndRoundTrip) {
    CKavexBinaryFile f;
    FillEverything(f);
    const std::string path = hv::testing::MakeTempDir("bin") + "/b.doc";
    ASSERT_TRUE(f.Save(path.c_str()));
    const Bytes file = ReadFile(path);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "BVRD");
    // Byte 9 is the envelope flag, bytes 10 and 11 the header number in big-endian order, and 12
    // and 13 the two single header bytes.
    EXPECT_EQ(Bytes(file.begin() + 9, file.begin() + 14), (Bytes{1, 0x12, 0x34, 0x12, 0x13}));
    EXPECT_EQ(std::string(file.begin() + H, file.begin() + H + 255), std::string(255, 'a'));
    // Three 255-byte texts end at 765. The four marker bytes follow, then the content flag, and at
    // 770 the length of the signer section.
    EXPECT_EQ(Bytes(file.begin() + H + 765, file.begin() + H + 770), (Bytes{1, 0, 0, 1, 1}));
    const uint32_t item1 = static_cast<uint32_t>(SignerItem("signed message").size());
    const uint32_t item2 = static_cast<uint32_t>(SignerItem("second signer").size());
    const uint32_t la = Be32(file, H + 770);
    // 3397 fixed bytes and a 4-byte count, then each signer under a 4-byte length: 3401 + 4 + 5198
    // + 4 + 5197 = 13804.
    EXPECT_EQ(la, 3401u + 4 + item1 + 4 + item2);
    const size_t s = H + 774;
    EXPECT_EQ(Bytes(file.begin() + s, file.begin() + s + 7), (Bytes{1, 0, 1, 0, 0, 1, 1}));
    // The explicit length of 10 keeps the zero padding in the comparison; without it the literal
    // would end at its first zero.
    EXPECT_EQ(std::string(file.begin() + s + 7, file.begin() + s + 17), std::string("SHA-1\0\0\0\0\0", 10));
    // 0x03FE is 1022, the size of the cipher information that follows at s + 21.
    EXPECT_EQ(Bytes(file.begin() + s + 17, file.begin() + s + 21), (Bytes{0, 0, 0x03, 0xFE}));
    EXPECT_EQ(file[s + 21 + 255], 4);
    EXPECT_EQ(file[s + 21 + 256], 5);
    // The stamp begins behind the cipher information, at 21 + 1022 = 1043, and its date text comes
    // first.
    EXPECT_EQ(std::string(file.begin() + s + 1043, file.begin() + s + 1043 + 19), "3/4/2026 1:05:00 PM");
    // The fixed part ends at 1043 + 2354 = 3397. The signer count is one byte followed by three
    // zeros, not a big-endian number.
    EXPECT_EQ(Bytes(file.begin() + s + 3397, file.begin() + s + 3401), (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(Be32(file, s + 3401), item1);
    const size_t lbAt = s + la;
    const uint32_t lb = Be32(file, lbAt);
    // Two rows of 150, 13 bytes of content and 8 of framing: enabled flag 1, row count 2, closing
    // flag 1, content length 4. That makes 321.
    EXPECT_EQ(lb, 150u * 2 + 13 + 8);
    const size_t e1 = lbAt + 4;
    EXPECT_EQ(Bytes(file.begin() + e1, file.begin() + e1 + 3), (Bytes{1, 0, 2}));
    EXPECT_EQ(std::string(file.begin() + e1 + 3, file.begin() + e1 + 10), "row one");
    EXPECT_EQ(std::string(file.begin() + e1 + 53, file.begin() + e1 + 103), std::string(50, 'B'));
    EXPECT_EQ(std::string(file.begin() + e1 + 153, file.begin() + e1 + 160), "row two");
    EXPECT_EQ(file[e1 + 303], 1) << "closing flag";
    EXPECT_EQ(Be32(file, e1 + 304), 13u);
    const size_t lcAt = e1 + lb;
    const uint32_t lc = Be32(file, lcAt);
    // The second section has one flag more than the first, so its framing is 9 bytes: 14 + 9 = 23.
    EXPECT_EQ(lc, 14u + 9);
    EXPECT_EQ(Bytes(file.begin() + lcAt + 4, file.begin() + lcAt + 8), (Bytes{1, 1, 0, 0}));
    const size_t e = lcAt + 4 + lc;
    EXPECT_EQ(Be32(file, e), 8u);
    EXPECT_EQ(std::string(file.begin() + e + 4, file.begin() + e + 12), "envelope");
    EXPECT_EQ(e + 12 + 20, file.size()) << "the digest follows the envelope";
    // The end offset counts from the start of the body and stops before the digest.
    EXPECT_EQ(f.m_nEndOffset, e + 12 - H);
    const std::string sum = Sha1sumOfBody(path);
    // An empty result means there is no independent sum to compare with, and the check is left
    // out.
    if (!sum.empty()) {
        EXPECT_EQ(Trailer(path), sum);
    }

    CKavexBinaryFile g;
    ASSERT_TRUE(g.Load(path.c_str()));
    const CBinaryDocumentRecord& d = g.m_Document;
    EXPECT_EQ(d.m_strFirst, f.m_Document.m_strFirst);
    EXPECT_EQ(d.m_strThird, f.m_Document.m_strThird);
    // FillEverything does not set the marker; saving puts it in.
    EXPECT_EQ(d.m_FormatMarker, (std::array<BYTE, 4>{1, 0, 0, 1}));
    EXPECT_EQ(d.m_bContentFlag, 1);
    EXPECT_EQ(d.m_Signer.m_Options, f.m_Document.m_Signer.m_Options);
    EXPECT_EQ(d.m_Signer.m_CipherInfo.m_nCipherId, 4);
    EXPECT_EQ(d.m_Signer.m_Stamp.m_strDate, "3/4/2026 1:05:00 PM");
    ASSERT_EQ(d.m_Signer.m_Signers.GetCount(), 2u);
    EXPECT_EQ(d.m_FirstEntries.m_First.GetAt(1), "row two");
    EXPECT_EQ(d.m_FirstEntries.m_Second.GetAt(0), std::string(50, 'B'));
    // The missing third text of row two comes back as an empty one, so the columns have equal
    // length after loading.
    EXPECT_EQ(d.m_FirstEntries.m_Third.GetAt(1), "");
    EXPECT_EQ(Of(d.m_FirstEntries.m_Content), Of(Buffer("first content")));
    EXPECT_EQ(d.m_SecondEntries.m_bSecondFlag, 1);
    EXPECT_EQ(Of(d.m_SecondEntries.m_Content), Of(Buffer("second content")));
    EXPECT_EQ(Of(d.m_Envelope), Of(Buffer("envelope")));
    EXPECT_EQ(g.m_bHasEnvelope, 1);
    EXPECT_EQ(g.m_nHeaderNumber, 0x1234);
    EXPECT_EQ(g.m_nHeaderByte13, 0x13);
    EXPECT_EQ(g.m_nEndOffset, f.m_nEndOffset);
    CSignerEntry entry;
    ASSERT_TRUE(g.ParseSignerListItem(1, entry));
    CByteBuffer message;
    ASSERT_TRUE(entry.m_SignedMessages.GetAt(0, message));
    EXPECT_EQ(Of(message), Of(Buffer("second signer")));
    // With two signers the valid indexes are 0 and 1.
    EXPECT_FALSE(g.ParseSignerListItem(2, entry));
    CByteBuffer digest;
    // TRUE asks for the comparison with the stored digest, so this result also shows that the
    // loaded trailer matches the body.
    EXPECT_TRUE(g.ComputeDigest(digest, TRUE, DIGEST_WITHOUT_STORED));
    CByteBuffer a, b;
    EXPECT_EQ(g.GetPrefixWords(a, b), E_FAIL);
    EXPECT_EQ(g.m_bHasPrefixWords, 0);
}

TEST(BinaryDocument, EdgeCases) {
    {
        // Everything empty or disabled: the signer section alone, zero entry lengths.
        CKavexBinaryFile f;
        CByteBuffer image;
        ASSERT_TRUE(f.SaveToBuffer(image));
        const Bytes b = Of(image);
        // 782 is the 774 bytes up to the signer section plus two 4-byte entry lengths, both 0. The
        // whole image is 21 + 782 + 3397 + 20 = 4220 bytes.
        ASSERT_EQ(b.size(), H + 782 + 3397 + 20);
        EXPECT_EQ(Be32(b, H + 770), 3397u);
        EXPECT_EQ(Be32(b, H + 774 + 3397), 0u);
        EXPECT_EQ(Be32(b, H + 778 + 3397), 0u);
        EXPECT_EQ(b[9], 0) << "no envelope flag";
        CKavexBinaryFile g;
        EXPECT_TRUE(g.LoadImage(image)) << "TRUE through the signer section";
    }
    {
        // The first entry section disabled: the signer list is neither written nor read.
        CKavexBinaryFile f;
        f.m_Document.m_Signer.m_Signers.Add(Buffer(SignerItem("x")));
        CByteBuffer image;
        ASSERT_TRUE(f.SaveToBuffer(image));
        // Without the section even the 4-byte signer count is missing: 3397 instead of 3401.
        EXPECT_EQ(Be32(Of(image), H + 770), 3397u);
        CKavexBinaryFile g;
        ASSERT_TRUE(g.LoadImage(image));
        EXPECT_EQ(g.m_Document.m_Signer.m_Signers.GetCount(), 0u);
    }
    {
        // A has-envelope flag of 0 leaves header byte 9 and writes no envelope; an empty
        // envelope is not written even with the flag.
        CKavexBinaryFile f;
        // The last type byte is header byte 9, the same place the envelope flag uses.
        f.m_Header.typeBytes[3] = 7;
        f.m_Document.m_Envelope = Buffer("env");
        CByteBuffer image;
        ASSERT_TRUE(f.SaveToBuffer(image));
        EXPECT_EQ(image.GetByte(9), 7u);
        EXPECT_EQ(image.GetLength(), H + 782 + 3397 + 20);
        CKavexBinaryFile g;
        g.m_bHasEnvelope = 1;
        ASSERT_TRUE(g.SaveToBuffer(image));
        EXPECT_EQ(image.GetByte(9), 1u);
        EXPECT_EQ(image.GetLength(), H + 782 + 3397 + 20);
    }
    {
        // Entry sections with no rows and an empty blob: 8 and 9 bytes; the first parses
        // FALSE for its empty blob, the second TRUE.
        CKavexBinaryFile f;
        f.m_Document.m_FirstEntries.m_bEnabled = 1;
        f.m_Document.m_SecondEntries.m_bEnabled = 1;
        CByteBuffer image;
        ASSERT_TRUE(f.SaveToBuffer(image));
        const Bytes b = Of(image);
        EXPECT_EQ(Be32(b, H + 770), 3401u) << "the empty signer list's count";
        EXPECT_EQ(Be32(b, H + 774 + 3401), 8u);
        EXPECT_EQ(Be32(b, H + 778 + 3401 + 8), 9u);
        CKavexBinaryFile g;
        EXPECT_TRUE(g.LoadImage(image));
        // The first argument picks the section: false for the first, true for the second.
        // LoadImage above still succeeds although the first section alone parses FALSE.
        EXPECT_FALSE(g.ParseEntrySection(false, b.data() + H + 778 + 3401, 8));
        EXPECT_TRUE(g.ParseEntrySection(true, b.data() + H + 782 + 3401 + 8, 9));
    }
    {
        // The Tapwise body ends in the 8 bytes of an empty pair.
        CTapwiseFile f;
        CByteBuffer image;
        ASSERT_TRUE(f.SaveToBuffer(image));
        const Bytes b = Of(image);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ZCLK");
        ASSERT_EQ(b.size(), H + 782 + 3397 + 8 + 20);
        // The pair lies right before the 20-byte digest: two zero counts, each with three zero
        // bytes.
        EXPECT_EQ(Bytes(b.end() - 28, b.end() - 20), Bytes(8, 0));
        CTapwiseFile g;
        EXPECT_TRUE(g.LoadImage(image));
    }
    {
        // The encrypted document with an empty payload ends in its three parameter bytes.
        CEncryptedKavexBinaryFile f;
        f.m_nFirstParameter = 4;
        f.m_nSecondParameter = 5;
        f.m_nThirdParameter = 2;
        CByteBuffer image;
        ASSERT_TRUE(f.SaveToBuffer(image));
        const Bytes b = Of(image);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ZEVD");
        ASSERT_EQ(b.size(), H + 782 + 3397 + 3 + 20);
        EXPECT_EQ(Bytes(b.end() - 23, b.end() - 20), (Bytes{4, 5, 2}));
        CEncryptedKavexBinaryFile g;
        ASSERT_TRUE(g.LoadImage(image));
        EXPECT_EQ(g.m_nFirstParameter, 4);
        EXPECT_EQ(g.m_nThirdParameter, 2);
        EXPECT_EQ(g.m_Payload.GetLength(), 0u);
        // Loading into the same object again has to replace the empty payload of the first load.
        f.m_Payload = Buffer("payload");
        ASSERT_TRUE(f.SaveToBuffer(image));
        ASSERT_TRUE(g.LoadImage(image));
        EXPECT_EQ(Of(g.m_Payload), Of(Buffer("payload")));
    }
    {
        // 256 signers (with the first section on) or pair items are refused.
        CKavexBinaryFile f;
        // Without this the signers would not be written and their number would not matter.
        f.m_Document.m_FirstEntries.m_bEnabled = 1;
        for (int i = 0; i < 256; ++i)
            f.m_Document.m_Signer.m_Signers.Add(Buffer("s"));
        CByteBuffer image;
        EXPECT_FALSE(f.SaveToBuffer(image));
        // 255 is the largest number the count byte can hold. The one-byte items are no valid
        // signer entries, yet saving takes them as they are.
        f.m_Document.m_Signer.m_Signers.Items().pop_back();
        EXPECT_TRUE(f.SaveToBuffer(image));
        CTapwiseFile t;
        for (int i = 0; i < 256; ++i)
            t.m_Document.m_Pair.m_First.Add(Buffer("p"));
        EXPECT_FALSE(t.SaveToBuffer(image));
    }
}

TEST(BinaryDocument, FormatVersionTwoGivesMarkerTwo) {
    // Saving the document reads the format version from these stored settings, so they have to be
    // in place before SaveToBuffer.
    CProtectedDataSettings settings(HKEY_CURRENT_USER, "%s", kProtectedDataKey);
    settings.m_nFormatVersion = 2;
    ASSERT_EQ(settings.Save(), ERROR_SUCCESS);
    CKavexBinaryFile f;
    CByteBuffer image;
    ASSERT_TRUE(f.SaveToBuffer(image));
    EXPECT_EQ(Bytes(image.GetData() + H + 765, image.GetData() + H + 769), (Bytes{1, 0, 0, 2}));
    EXPECT_EQ(f.m_Document.m_FormatMarker, (std::array<BYTE, 4>{1, 0, 0, 2}));
}

TEST(BinaryDocument, DamagedAndHostileFilesAreRefused) {
    struct Type {
        const char* name;
        CBasePelloryFile* (*make)();
    };
    const Type types[] = {{"BVRD", &CKavexBinaryFile::CreateObject},
                          {"ZCLK", &CTapwiseFile::CreateObject},
                          {"ZEVD", &CEncryptedKavexBinaryFile::CreateObject}};
    for (const auto& t : types) {
        std::unique_ptr<CBasePelloryFile> source(t.make());
        // The cast holds for each entry of the table, since all three types derive from
        // CKavexBinaryBase.
        auto* doc = static_cast<CKavexBinaryBase*>(source.get());
        FillEverything(*doc);
        if (auto* tap = dynamic_cast<CTapwiseFile*>(doc)) tap->m_Document.m_Pair.m_Second.Add(Buffer("pair item"));
        if (auto* enc = dynamic_cast<CEncryptedKavexBinaryFile*>(doc)) enc->m_Payload = Buffer("payload");
        CByteBuffer image;
        ASSERT_TRUE(source->SaveToBuffer(image)) << t.name;
        const Bytes good = Of(image);
        {
            std::unique_ptr<CBasePelloryFile> f(t.make());
            // The undamaged image has to load first; otherwise the refusals below would prove
            // nothing.
            ASSERT_TRUE(f->LoadImage(image)) << t.name;
        }
        // The offsets are followed through the lengths stored in the good image: la is 791, lb 795
        // + 13804 = 14599, lc 14599 + 4 + 321 = 14924 and ld 14924 + 4 + 23 = 14951.
        const size_t la = H + 770;
        const size_t lb = H + 774 + Be32(good, la);
        const size_t lc = lb + 4 + Be32(good, lb);
        const size_t ld = lc + 4 + Be32(good, lc);
        const size_t signerCount = H + 774 + 3397;
        const size_t firstItem = signerCount + 4;
        const size_t rows = lb + 4 + 1;
        const size_t firstContent = lb + 4 + 3 + 2 * 150 + 1;  // two rows
        const size_t secondContent = lc + 4 + 4 + 0 * 150 + 1; // no rows
        const size_t pair = ld + 4 + 8;                         // after the 8-byte envelope
        // Guards the offset sums above: if the layout moves, the damage would land in other bytes
        // and the test would lose its meaning.
        ASSERT_EQ(Be32(good, firstContent), 13u) << t.name;
        ASSERT_EQ(Be32(good, secondContent), 14u) << t.name;

        // Truncated at every byte of the header and at each section boundary (and one
        // byte either side).
        std::vector<size_t> cuts;
        for (size_t n = 0; n <= H; ++n)
            cuts.push_back(n);
        for (size_t at : {la, la + 4, lb, lb + 4, lc, lc + 4, ld, ld + 4, good.size() - 20, good.size() - 1})
            for (size_t n : {at - 1, at, at + 1})
                cuts.push_back(n);
        for (size_t n : cuts) {
            std::unique_ptr<CBasePelloryFile> f(t.make());
            // The limit keeps at least one byte missing, because the last cut, size - 1 + 1, would
            // otherwise be the whole image.
            const Bytes cut(good.begin(), good.begin() + static_cast<long>(std::min(n, good.size() - 1)));
            const BOOL ok = f->LoadImage(Buffer(cut));
            // A cut inside the trailing part of a type may still leave a readable document
            // (a type reads what it can there); never one cut before the envelope's end.
            if (n < ld + 4 + 8) {
                EXPECT_FALSE(ok) << t.name << " cut at " << n;
            }
        }
        const uint32_t past = static_cast<uint32_t>(good.size());
        const struct {
            size_t at;
            bool byte;
            const char* what;
        } fields[] = {{la, false, "LA"},
                      {lb, false, "LB"},
                      {lc, false, "LC"},
                      {ld, false, "LD"},
                      {rows, true, "row count"},
                      {firstItem, false, "signer item length"},
                      {signerCount, true, "signer count"},
                      {firstContent, false, "first content length"},
                      {secondContent, false, "second content length"},
                      {pair + 4, true, "pair's second count"},
                      {pair + 8, false, "pair item length"}};
        for (const auto& field : fields) {
            // The pair exists in the ZCLK type alone; in the others these offsets fall into
            // different data.
            const bool pairField = std::string(field.what).rfind("pair", 0) == 0;
            if (pairField && std::string(t.name) != "ZCLK") continue;
            // The values near 2^32 wrap when an offset is added in 32 bits; the rest are too long
            // without wrapping.
            for (uint32_t value : {0xFFFFFFFFu, 0xFFFFFFF0u, past, past + 1u, 0x00FFFFFFu}) {
                Bytes bad = good;
                if (field.byte) {
                    bad[field.at] = 0xFF;
                    // With both bytes set the section claims 65535 rows of 150 bytes, nearly ten
                    // million bytes, far more than the image holds.
                    if (std::string(field.what) == "row count") bad[field.at + 1] = 0xFF; // 16 bits
                } else {
                    SetBe32(bad, field.at, value);
                }
                std::unique_ptr<CBasePelloryFile> f(t.make());
                EXPECT_FALSE(f->LoadImage(Buffer(bad))) << t.name << " " << field.what << " = " << value;
            }
        }
        // The prefixed load takes L from bytes 21 to 24 (the first text here): past the
        // file, all ones and wrapping values are refused before anything is read again.
        for (uint32_t value : {0xFFFFFFFFu, 0xFFFFFFF0u, past - 24u, 0u}) {
            Bytes bad = good;
            SetBe32(bad, H, value);
            std::unique_ptr<CBasePelloryFile> f(t.make());
            EXPECT_FALSE(f->LoadPrefixedImage(Buffer(bad))) << t.name << " L = " << value;
            // A refused length must not have made the image larger than its source.
            EXPECT_LE(f->m_Image.GetLength(), bad.size());
        }
    }
}

} // namespace
