// The records and lists inside documents, against layouts written out by hand here.
#include "documents/records.h"
#include "documents/tests/document_test_support.h"

#include <cstdlib>
#include <ctime>
#include <regex>

namespace {
using namespace documents_testing;

// Checks each record type against a byte array put together by hand: the object is built or
// serialized, the bytes are compared, and a fresh object parses them back. The parsers take a
// pointer and a length, and the tests also give them lengths that are too short or inner length
// fields that point past the end, which must yield FALSE. Fixed-width records need their full
// size, while blob pairs and signer entries carry counts and lengths that are checked along the
// way. Put overwrites in place and needs room for the text; AppendBe32 and the signer helper grow
// the array.
void Put(Bytes& b, size_t at, const std::string& text) {
    std::copy(text.begin(), text.end(), b.begin() + static_cast<long>(at));
}

void AppendBe32(Bytes& b, uint32_t v) {
    b.insert(b.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                       static_cast<uint8_t>(v)});
}

TEST(StampRecord, LayoutAndLengths) {
    CStampRecord s;
    s.m_strDate = "12/16/2026 1:05:00 AM";
    s.m_strFirst = std::string(1024, 'f');
    s.m_strSecond = "second";
    s.m_strShort = std::string(60, 's'); // cut to its 50 bytes
    s.m_bStampFlag = 1;
    CByteBuffer target;
    // Builds at offset 3, so the buffer ends up with three zero bytes in front and 3 + 2354 = 2357
    // in all. The record itself is 255 date, 1 flag, 1024 + 1024 long texts and 50 short text.
    ASSERT_TRUE(s.Build(target, 3));
    const Bytes b = Of(target);
    ASSERT_EQ(b.size(), 3u + 2354);
    Bytes expected(2357, 0);
    Put(expected, 3, s.m_strDate);
    expected[3 + 255] = 1;
    Put(expected, 3 + 256, s.m_strFirst);
    Put(expected, 3 + 1280, "second");
    Put(expected, 3 + 2304, std::string(50, 's'));
    EXPECT_EQ(b, expected);

    CStampRecord back;
    EXPECT_FALSE(back.Parse(b.data() + 3, 2353)) << "one byte short";
    EXPECT_FALSE(back.Parse(nullptr, 2354));
    ASSERT_TRUE(back.Parse(b.data() + 3, 2354));
    EXPECT_EQ(back.m_strDate, s.m_strDate);
    EXPECT_EQ(back.m_strFirst, s.m_strFirst) << "a field filled exactly reads back whole";
    EXPECT_EQ(back.m_strSecond, "second");
    EXPECT_EQ(back.m_strShort, std::string(50, 's'));
    EXPECT_EQ(back.m_bStampFlag, 1);
    Bytes flagTwo = expected;
    flagTwo[3 + 255] = 2;
    // Parses into an object whose flag is already 1, so the result shows that Parse also clears
    // the flag.
    ASSERT_TRUE(back.Parse(flagTwo.data() + 3, 2354));
    EXPECT_EQ(back.m_bStampFlag, 0) << "a flag is set only when it is 1";
}

TEST(StampRecord, DateTextIsTheCreationTimeInTheUsersForm) {
    // The environment has to be ready before the record is constructed, because the constructor
    // makes the date text. LC_ALL is removed since it would override LC_TIME, and tzset makes the
    // new TZ take effect.
    unsetenv("LC_ALL");
    setenv("LC_TIME", "C", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    const CStampRecord s;
    const SYSTEMTIME& t = s.m_stCreated;
    // Maps the 24-hour value to a 12-hour clock: 0 and 12 give 12, 13 gives 1. So 13:05:00 is
    // expected as "1:05:00 PM".
    const unsigned hour12 = t.wHour % 12 == 0 ? 12 : t.wHour % 12;
    char expected[64];
    snprintf(expected, sizeof expected, "%u/%u/%u %u:%02u:%02u %s", t.wMonth, t.wDay, t.wYear, hour12, t.wMinute,
             t.wSecond, t.wHour < 12 ? "AM" : "PM");
    // At exactly midnight the text is the date alone, which is also why the time part of the
    // pattern below is optional.
    if (t.wHour || t.wMinute || t.wSecond)
        EXPECT_EQ(s.m_strDate, expected);
    else
        EXPECT_EQ(s.m_strDate, std::to_string(t.wMonth) + "/" + std::to_string(t.wDay) + "/" + std::to_string(t.wYear));
    EXPECT_TRUE(std::regex_match(s.m_strDate, std::regex(R"(\d{1,2}/\d{1,2}/\d{4}( \d{1,2}:\d{2}:\d{2} [AP]M)?)")))
        << s.m_strDate;
    EXPECT_EQ(s.m_bStampFlag, 1);
    EXPECT_TRUE(s.m_strFirst.empty() && s.m_strSecond.empty() && s.m_strShort.empty());
}

TEST(CipherInfoRecord, OnlyTheFourthArrayTravels) {
    CCipherInfoRecord c;
    EXPECT_EQ(c.m_nCipherId, 0xFF);
    EXPECT_EQ(c.m_nKeyLengthCode, 0xFF);
    // Every array gets visible contents, so bytes leaking from the first three would show up where
    // zeros are expected.
    for (auto& array : c.m_Texts)
        array.fill('x');
    // The values 0 to 254 start with a zero byte, so a copy that treated the array as text would
    // stop at once.
    for (size_t i = 0; i < 255; ++i)
        c.m_Texts[3][i] = static_cast<BYTE>(i);
    c.m_nCipherId = 4;
    c.m_nKeyLengthCode = 5;
    CByteBuffer target;
    // Old contents are put in first to show that this Build replaces the buffer, unlike the
    // stamp's, which writes at a given offset.
    target.Write(3, "old", 0);
    ASSERT_TRUE(c.Build(target));
    const Bytes b = Of(target);
    // The size has room for all four arrays and the two codes: 4 * 255 + 2 = 1022. The fourth
    // array comes first, the codes follow at 255 and 256, and the remaining 3 * 255 = 765 bytes
    // are zero.
    ASSERT_EQ(b.size(), 1022u) << "the target is emptied first";
    for (size_t i = 0; i < 255; ++i)
        EXPECT_EQ(b[i], i);
    EXPECT_EQ(b[255], 4);
    EXPECT_EQ(b[256], 5);
    EXPECT_EQ(Bytes(b.begin() + 257, b.end()), Bytes(765, 0));

    CCipherInfoRecord back;
    EXPECT_FALSE(back.Parse(b.data(), 1021));
    ASSERT_TRUE(back.Parse(b.data(), 1022));
    EXPECT_EQ(back.m_Texts[3], c.m_Texts[3]);
    EXPECT_EQ(back.m_Texts[0], (std::array<BYTE, 255>{})) << "the other arrays stay as they were";
    EXPECT_EQ(back.m_nCipherId, 4);
    EXPECT_EQ(back.m_nKeyLengthCode, 5);
}

TEST(AuditRecord, FileOrderDiffersFromMemoryOrder) {
    CAuditRecord r;
    r.m_strFirst = "first";
    r.m_strShort = std::string(50, 'S');
    r.m_strSecond = std::string(255, '2');
    r.m_strLong = "long";
    CByteBuffer b;
    ASSERT_TRUE(r.Build(b, 0));
    // The second text comes before the short one in the file: 0, 255, 510 and 560 are the starts,
    // and 560 + 1024 = 1584. Two of the fields are filled to their last byte, so a wrong start
    // would overwrite a neighbour.
    Bytes expected(1584, 0);
    Put(expected, 0, "first");
    Put(expected, 255, std::string(255, '2'));
    Put(expected, 510, std::string(50, 'S'));
    Put(expected, 560, "long");
    EXPECT_EQ(Of(b), expected);
    CAuditRecord back;
    EXPECT_FALSE(back.Parse(expected.data(), 1583));
    ASSERT_TRUE(back.Parse(expected.data(), 1584));
    EXPECT_EQ(back.m_strFirst, "first");
    EXPECT_EQ(back.m_strShort, r.m_strShort);
    EXPECT_EQ(back.m_strSecond, r.m_strSecond);
    EXPECT_EQ(back.m_strLong, "long");
    back.Clear();
    EXPECT_TRUE(back.m_strFirst.empty() && back.m_strShort.empty() && back.m_strSecond.empty() &&
                back.m_strLong.empty());
}

TEST(BlobListPair, SerializeAndParse) {
    CBlobListPair empty;
    CByteBuffer b;
    ASSERT_TRUE(empty.Serialize(b));
    // Even an empty list writes its four-byte head, so two lists take 8 bytes.
    EXPECT_EQ(Of(b), Bytes(8, 0));
    EXPECT_EQ(empty.GetSerializedSize(), 8u);

    CBlobListPair pair;
    pair.m_First.Add(Buffer("ab"));
    pair.m_First.Add(Buffer("cde"));
    pair.m_Second.Add(Buffer("Z"));
    ASSERT_TRUE(pair.Serialize(b));
    // Each list starts with its count in one byte and three zero bytes; each item is a four-byte
    // length, high byte first, and its data. Here that is 4 + 6 + 7 = 17 bytes for the first list
    // and 4 + 5 = 9 for the second.
    const Bytes expected{2, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 3, 'c', 'd', 'e',
                         1, 0, 0, 0, 0, 0, 0, 1, 'Z'};
    EXPECT_EQ(Of(b), expected);
    EXPECT_EQ(pair.GetSerializedSize(), expected.size());

    CBlobListPair back;
    ASSERT_TRUE(back.ParseFrom(expected.data(), static_cast<DWORD>(expected.size())));
    ASSERT_EQ(back.m_First.GetCount(), 2u);
    ASSERT_EQ(back.m_Second.GetCount(), 1u);
    CByteBuffer item;
    ASSERT_TRUE(back.m_First.GetAt(1, item));
    EXPECT_EQ(Of(item), (Bytes{'c', 'd', 'e'}));
    EXPECT_FALSE(back.m_First.GetAt(2, item));

    // Items of length 0 add nothing; the empty pair reads back empty.
    const Bytes withEmpty{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'q', 0, 0, 0, 0};
    // The object still holds two items and one item from the parse above, so the counts of 1 and 0
    // show that ParseFrom replaces the old contents.
    ASSERT_TRUE(back.ParseFrom(withEmpty.data(), static_cast<DWORD>(withEmpty.size())));
    EXPECT_EQ(back.m_First.GetCount(), 1u);
    EXPECT_EQ(back.m_Second.GetCount(), 0u);

    // A count that a byte cannot hold is refused rather than written as another number.
    CBlobListPair many;
    for (int i = 0; i < 256; ++i)
        many.m_Second.Add(Buffer("x"));
    EXPECT_FALSE(many.Serialize(b));
    CByteBuffer none;
    // With one item removed the count is 255, the largest a byte holds. The empty first list takes
    // bytes 0 to 3, so the second count is at 4.
    many.m_Second.Items().pop_back();
    EXPECT_TRUE(many.Serialize(none));
    EXPECT_EQ(none.GetByte(4), 255u);
}

TEST(BlobListPair, HostileLengthsAreRefused) {
    // The first item's length is at 4 and the second list's at 14. After the first length 11 bytes
    // remain, so 12 is one too many; after the second just 1 remains, so 2 is one too many.
    const Bytes good{1, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 1, 0, 0, 0, 0, 0, 0, 1, 'c'};
    const struct {
        size_t at;
        uint32_t length;
    } cases[] = {{4, 0xFFFFFFFFu}, {4, 0xFFFFFFF0u}, {4, 12}, {14, 0xFFFFFFFFu}, {14, 2}};
    for (const auto& c : cases) {
        Bytes bad = good;
        SetBe32(bad, c.at, c.length);
        CBlobListPair p;
        EXPECT_FALSE(p.ParseFrom(bad.data(), static_cast<DWORD>(bad.size()))) << c.at << " " << c.length;
    }
    Bytes manyItems = good;
    // The count claims 200 items but one is there. The next length is then read at 10 from the
    // second list's head, 01 00 00 00, which is 16777216 and far past the end.
    manyItems[0] = 200;
    CBlobListPair p;
    EXPECT_FALSE(p.ParseFrom(manyItems.data(), static_cast<DWORD>(manyItems.size())));
    for (size_t n = 1; n < good.size(); ++n) {
        CBlobListPair cut;
        // Cut right after the first list, the second count reads as 0 (past the end): what
        // could be read is the first list, and that is TRUE.
        EXPECT_EQ(bool(cut.ParseFrom(good.data(), static_cast<DWORD>(n))), n == 10) << n;
    }
}

// A serialized signer entry as the layout table draws it.
Bytes SignerEntryBytes(const std::vector<std::string>& items, uint32_t l1 = 3, uint32_t l2 = 2) {
    // The stamp takes bytes 0 to 2353, with its flag at 255. After it come the signer flag at
    // 2354, the name at 2355 and the first blob length at 2610.
    Bytes b(2354, 0);
    Put(b, 0, "1/2/2026 3:04:05 PM");
    b[255] = 1;
    Put(b, 256, "stamp first");
    b.push_back(1); // signer flag
    Bytes name(255, 0);
    Put(name, 0, "signer");
    b.insert(b.end(), name.begin(), name.end());
    AppendBe32(b, l1);
    b.insert(b.end(), l1, 0xB1);
    // Four texts in one block: two of 1024 at 0 and 1024, two of 255 at 2048 and 2303, 2558 bytes
    // together. The second of each pair fills its field without a terminator.
    Bytes texts(2558, 0);
    Put(texts, 0, "first long");
    Put(texts, 1024, std::string(1024, 'L'));
    Put(texts, 2048, "first short");
    Put(texts, 2303, std::string(255, 'w'));
    b.insert(b.end(), texts.begin(), texts.end());
    AppendBe32(b, l2);
    b.insert(b.end(), l2, 0xB2);
    AppendBe32(b, static_cast<uint32_t>(items.size()));
    for (const auto& item : items) {
        AppendBe32(b, static_cast<uint32_t>(item.size()));
        b.insert(b.end(), item.begin(), item.end());
    }
    return b;
}

TEST(SignerEntry, ParsesTheLayout) {
    const Bytes b = SignerEntryBytes({"message one", "", "two"});
    CSignerEntry e;
    // FALSE gives 0 for an entry with nothing in it, while TRUE gives the size it would take when
    // written, 5180.
    EXPECT_EQ(e.GetSerializedSize(FALSE), 0u);
    EXPECT_EQ(e.GetSerializedSize(TRUE), 5180u);
    ASSERT_TRUE(e.Parse(b.data(), static_cast<DWORD>(b.size())));
    EXPECT_EQ(e.m_Stamp.m_strDate, "1/2/2026 3:04:05 PM");
    EXPECT_EQ(e.m_Stamp.m_strFirst, "stamp first");
    EXPECT_EQ(e.m_bSignerFlag, 1);
    EXPECT_EQ(e.m_strName, "signer");
    EXPECT_EQ(Of(e.m_FirstBlob), Bytes(3, 0xB1));
    EXPECT_EQ(e.m_strFirstLong, "first long");
    EXPECT_EQ(e.m_strSecondLong, std::string(1024, 'L'));
    EXPECT_EQ(e.m_strFirstShort, "first short");
    EXPECT_EQ(e.m_strSecondShort, std::string(255, 'w'));
    EXPECT_EQ(Of(e.m_SecondBlob), Bytes(2, 0xB2));
    ASSERT_EQ(e.m_SignedMessages.GetCount(), 2u) << "the item of length 0 adds nothing";
    CByteBuffer item;
    e.m_SignedMessages.GetAt(1, item);
    EXPECT_EQ(Of(item), (Bytes{'t', 'w', 'o'}));
    // The sum is 5207, four less than the 5211 bytes parsed, because the empty message was not
    // kept and its length field goes with it.
    EXPECT_EQ(e.GetSerializedSize(TRUE), 5176u + 3 + 2 + 4 + (4 + 11) + (4 + 3));

    const Bytes empty = SignerEntryBytes({}, 0, 0);
    ASSERT_EQ(empty.size(), 5180u);
    CSignerEntry f;
    EXPECT_TRUE(f.Parse(empty.data(), 5180));
    EXPECT_FALSE(f.Parse(empty.data(), 5179));
    EXPECT_FALSE(f.Parse(nullptr, 5180));
}

TEST(SignerEntry, HostileLengthsAreRefused) {
    const Bytes b = SignerEntryBytes({"abc"}, 3, 2);
    // With blobs of 3 and 2 bytes the fields are at 2610 for L1, 5175 for L2, 5181 for the count
    // and 5185 for the item length; the entry ends at 5192. L2 = 12 would use 12 of the 13 bytes
    // after its length field and leave one for the four-byte count.
    const size_t l1At = 2354 + 256, q = 2354 + 260 + 3, l2At = q + 2558, nAt = q + 2562 + 2, itemAt = nAt + 4;
    const struct {
        size_t at;
        uint32_t value;
        const char* what;
    } cases[] = {
        {l1At, 0xFFFFFFFFu, "L1 all ones"}, {l1At, 0xFFFFFFF0u, "L1 wrapping"}, {l1At, 100000, "L1 past the end"},
        {l2At, 0xFFFFFFFFu, "L2 all ones"}, {l2At, 12, "L2 past the end"},      {nAt, 0xFFFFFFFFu, "N all ones"},
        {nAt, 2, "N one more"},             {itemAt, 4, "item one past"},       {itemAt, 0xFFFFFFF0u, "item wrapping"},
    };
    for (const auto& c : cases) {
        Bytes bad = b;
        SetBe32(bad, c.at, c.value);
        CSignerEntry e;
        EXPECT_FALSE(e.Parse(bad.data(), static_cast<DWORD>(bad.size()))) << c.what;
    }
    // Starts at 5180, the size of an entry without blobs or messages, so these cuts pass a check
    // of the minimum size and must be caught by the inner lengths.
    for (size_t n = 5180; n < b.size(); ++n) {
        CSignerEntry e;
        EXPECT_FALSE(e.Parse(b.data(), static_cast<DWORD>(n))) << n;
    }
}

TEST(Lists, GettersCopy) {
    CTextList texts;
    texts.Add("one");
    std::string t;
    EXPECT_TRUE(texts.GetAt(0, t));
    EXPECT_EQ(t, "one");
    EXPECT_FALSE(texts.GetAt(1, t));
    CAuditRecordList records;
    CAuditRecord r;
    r.m_strLong = "x";
    records.Add(r);
    // Changes the caller's record after Add; the list must still return "x", as it holds its own
    // copy.
    r.m_strLong = "y";
    CAuditRecord out;
    ASSERT_TRUE(records.GetAt(0, out));
    EXPECT_EQ(out.m_strLong, "x");
    CCertificateList certificates;
    certificates.Add(CPkiCertificate());
    CPkiCertificate c;
    EXPECT_TRUE(certificates.GetAt(0, c));
    EXPECT_FALSE(certificates.GetAt(1, c));
    CBlobList blobs;
    CByteBuffer blob = Buffer("abc");
    blobs.Add(blob);
    // Overwrites the source buffer in place, which would show through if the list shared its
    // memory.
    blob.Fill('z', 0, 3);
    CByteBuffer got;
    blobs.GetAt(0, got);
    EXPECT_EQ(Of(got), (Bytes{'a', 'b', 'c'}));
}

} // namespace
