/*
 * Checks how CParagraph splits text into words, lays them out in a box and stores itself in an
 * archive. RecordingDC gives text a fixed size and keeps each TextOut call, so the expected
 * positions can be worked out by hand. The archive tests write to a byte vector inside a block, so
 * that the storing archive is closed before the bytes are compared or loaded again.
 */
#include "shared/paragraph/paragraph.h"

#include <gtest/gtest.h>

namespace {
// Measures every character as 10 x 10 pixels and records what is drawn.
class RecordingDC : public CDC {
public:
    // The width counts bytes, so the expected positions hold for ASCII text. An empty string is
    // still 10 high.
    SIZE GetTextExtent(const std::string& text) const override {
        return SIZE{static_cast<LONG>(text.size()) * 10, 10};
    }
    BOOL TextOut(int x, int y, const std::string& text) override {
        lines.push_back({x, y, text});
        return TRUE;
    }
    struct Line {
        int x, y;
        std::string text;
        // Needed to compare whole vectors of lines with EXPECT_EQ.
        bool operator==(const Line& o) const { return x == o.x && y == o.y && text == o.text; }
    };
    std::vector<Line> lines;
};

std::vector<std::string> Words(const CParagraph& p) { return {p.GetWords().begin(), p.GetWords().end()}; }
} // namespace

TEST(Paragraph, WordSplitting) {
    // A word keeps one space at its end. Two spaces, or CR LF, count as a single break, but a
    // space after a lone newline becomes a word of its own. Text that ends in a break leaves an
    // empty last word.
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"Hello  world\r\nnext", {"Hello ", "world ", "next"}},
        {"   ", {" ", ""}},
        {"", {""}},
        {"a\n b", {"a ", " ", "b"}},
        {"end ", {"end ", ""}},
    };
    for (const auto& c : cases) {
        CParagraph p;
        p.SetText(c.text);
        EXPECT_EQ(Words(p), c.words) << c.text;
        EXPECT_EQ(p.GetText(), c.text);
    }
    CParagraph empty;
    RecordingDC dc;
    empty.Draw(&dc);
    EXPECT_TRUE(dc.lines.empty());
}

// Text starts 2 pixels inside the box and each line is 10 high, so lines lie at y 2 and 12. In a
// box 110 wide, "aaaa bbbb " takes 100 and the next word no longer fits. With a height of 25, a
// third line would end at 32, so the second one is cut with "...".
TEST(Paragraph, DrawsWrappedLinesAlignedAndEllipsized) {
    const struct {
        const char* name;
        const char* text;
        POINT origin;
        WORD width, height;
        // 0 is left, 1 is centre and 2 is right.
        int align;
        std::vector<RecordingDC::Line> expected;
    } cases[] = {
        // Everything fits: one line, drawn once at the end.
        {"one line", "ab cd", {0, 0}, 200, 100, 0, {{2, 2, "ab cd"}}},
        // Right alignment of a 50-pixel word in a 200-wide box at x 10: 10 + 200 - 2 - 52.
        {"right", "abcde", {10, 0}, 200, 100, 2, {{156, 2, "abcde"}}},
        {"centre", "abcde", {0, 0}, 200, 100, 1, {{(200 - 52) / 2 + 2, 2, "abcde"}}},
        // Three lines' worth in a box two lines high: the second line ends in "...".
        {"ellipsis", "aaaa bbbb cccc dddd eeee ffff", {0, 0}, 110, 25, 0,
         {{2, 2, "aaaa bbbb "}, {2, 12, "cccc ..."}}},
        // A first word wider than the box leaves the first line blank.
        {"wide first word", "abcdefghijklmnop", {0, 0}, 100, 100, 0, {{2, 2, ""}, {2, 12, "abcdefghijklmnop"}}},
    };
    for (const auto& c : cases) {
        CParagraph p(c.text, c.origin, c.width, c.height);
        p.SetAlignment(c.align);
        RecordingDC dc;
        p.Draw(&dc);
        EXPECT_EQ(dc.lines, c.expected) << c.name;
    }
}

TEST(Paragraph, ArchiveBytesAndRoundTrip) {
    CParagraph p("Hi there", POINT{-3, 7}, 300, 40);
    // The last argument asks for bold, which is stored as weight 700.
    p.SetFont("Tahoma", -12, 1);
    std::vector<uint8_t> bytes;
    {
        CArchive ar(&bytes, CArchive::store);
        p.Serialize(ar);
    }
    // Numbers are little-endian, so 300 (0x012C) is 2C 01. Each string is preceded by its length
    // in one byte.
    const std::vector<uint8_t> expected = {
        0xFD, 0xFF, 0xFF, 0xFF,                             // origin x -3
        0x07, 0x00, 0x00, 0x00,                             // origin y 7
        0x2C, 0x01, 0x28, 0x00,                             // width 300, height 40
        0x08, 'H', 'i', ' ', 't', 'h', 'e', 'r', 'e',       // text
        0x06, 'T', 'a', 'h', 'o', 'm', 'a',                 // face
        0xF4, 0xFF, 0xBC, 0x02,                             // height -12 as 0xFFF4, weight 700
    };
    EXPECT_EQ(bytes, expected);

    CParagraph loaded;
    // Set before loading, to show that Serialize leaves the alignment alone.
    loaded.SetAlignment(2);
    CArchive in(&bytes, CArchive::load);
    loaded.Serialize(in);
    EXPECT_EQ(loaded.GetText(), "Hi there");
    EXPECT_EQ(loaded.GetOrigin(), (POINT{-3, 7}));
    EXPECT_EQ(loaded.GetWidth(), 300);
    EXPECT_EQ(loaded.GetHeight(), 40);
    EXPECT_EQ(loaded.m_strFontName, "Tahoma");
    // The height is stored in 16 bits and read back unsigned: 65536 - 12 = 65524.
    EXPECT_EQ(loaded.m_nFontHeight, 65524);
    EXPECT_EQ(loaded.m_nFontWeight, 700);
    EXPECT_EQ(loaded.m_nAlign, 2); // not stored
    // Loading also splits the text again, so the words match it without a call to SetText.
    EXPECT_EQ(Words(loaded), (std::vector<std::string>{"Hi ", "there"}));

    // Cut short: the archive's end-of-file error.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 10);
    // Ten bytes cover the origin (8) and the width (2), so the data ends where the height should
    // start.
    CArchive short_in(&cut, CArchive::load);
    CParagraph partial;
    try {
        partial.Serialize(short_in);
        FAIL() << "no exception";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::endOfFile);
    }
}

TEST(Paragraph, ObjectRecordCreatesByClassName) {
    CParagraph p("x", POINT{1, 2}, 3, 4);
    std::vector<uint8_t> bytes;
    {
        CArchive ar(&bytes, CArchive::store);
        ar.WriteObject(&p);
        ar.WriteObject(&p); // a second reference is an index
    }
    // A new class starts with the tag FFFF, then the schema 0, the name length 10 and the name
    // without a terminator.
    const std::vector<uint8_t> head = {0xFF, 0xFF, 0x00, 0x00, 0x0A, 0x00, 'C', 'P', 'a', 'r', 'a', 'g', 'r', 'a', 'p', 'h'};
    ASSERT_GT(bytes.size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
    EXPECT_EQ(bytes[bytes.size() - 2], 2); // object index 2 (the class took 1)
    EXPECT_EQ(bytes[bytes.size() - 1], 0);

    CArchive in(&bytes, CArchive::load);
    CParagraph* first = nullptr;
    CParagraph* second = nullptr;
    in >> first;
    in >> second;
    ASSERT_NE(first, nullptr);
    // The index resolves to the object already read, so both pointers share one paragraph and it
    // is deleted once.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->GetText(), "x");
    EXPECT_EQ(first->m_nAlign, 0);
    EXPECT_EQ(first->m_nFontWeight, 400); // stored unset (0): not bold
    delete first;
}
