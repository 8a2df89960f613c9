// The path splitter and the multibyte substring search, as a table each.
#include "shared/paths/path_parts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One path and the four parts expected from it. The drive keeps its colon, the directory its last
// separator and the extension its dot, so the parts joined together give the path again.
struct SplitCase {
    const char* name;
    const char* path; // nullptr: no path
    const char* drive;
    const char* dir;
    const char* file;
    const char* ext;
};

// Only a dot after the last separator starts an extension, and the last such dot counts:
// "c.tar.gz" gives "c.tar" and ".gz", while ".profile" is all extension.
TEST(PathParts, SplitsAsTheRunTimeLibraryDoes) {
    const SplitCase cases[] = {
        {"null", nullptr, "", "", "", ""},
        {"empty", "", "", "", "", ""},
        {"drive path", "C:\\dir\\name.ext", "C:", "\\dir\\", "name", ".ext"},
        {"native path, last dot", "/a/b/c.tar.gz", "", "/a/b/", "c.tar", ".gz"},
        {"dot-file", "/home/u/.profile", "", "/home/u/", "", ".profile"},
        {"no extension", "/usr/bin/env", "", "/usr/bin/", "env", ""},
        {"folder only", "/var/log/", "", "/var/log/", "", ""},
        {"dot in a folder only", "/a.b/c", "", "/a.b/", "c", ""},
        {"UNC path", "\\\\server\\share\\dir\\f.txt", "", "\\\\server\\share\\dir\\", "f", ".txt"},
        {"drive alone", "D:", "D:", "", "", ""},
        {"multibyte name", "/daten/Übersicht.tär", "", "/daten/", "Übersicht", ".tär"},
    };
    for (const SplitCase& c : cases) {
        CPathParts parts(c.path);
        EXPECT_EQ(parts.GetDrive(), c.drive) << c.name;
        EXPECT_EQ(parts.GetDirectory(), c.dir) << c.name;
        EXPECT_EQ(parts.GetFileName(), c.file) << c.name;
        EXPECT_EQ(parts.GetExtension(), c.ext) << c.name;
        CPathParts again;
        // Split reports 0 for a null path alone; an empty path counts as split and gives 1.
        EXPECT_EQ(again.Split(c.path), c.path ? 1 : 0) << c.name;
        EXPECT_EQ(again.GetFileName(), c.file) << c.name;
    }
}

TEST(PathParts, ALongPathIsCutAt259Bytes) {
    // 300 bytes: "/", 250 'd', "/", 44 'n' and ".ext".
    const std::string path = "/" + std::string(250, 'd') + "/" + std::string(44, 'n') + ".ext";
    ASSERT_EQ(path.size(), 300u);
    CPathParts parts(path.c_str());
    EXPECT_EQ(std::string(parts.GetPath()), path.substr(0, 259));
    EXPECT_EQ(std::string(parts.GetDirectory()), path.substr(0, 252));
    // The directory takes 1 + 250 + 1 = 252 bytes, which leaves 7 of the 259 for the name. The
    // extension lies beyond the cut and is lost.
    EXPECT_EQ(std::string(parts.GetFileName()), std::string(7, 'n'));
    EXPECT_EQ(std::string(parts.GetExtension()), "");
}

struct FindCase {
    const char* name;
    const char* text;
    const char* pattern;
    // Counted in bytes, not characters: "Größe→" is 1 + 1 + 2 + 2 + 1 + 3 = 10.
    int offset; // -1: no match
};

TEST(FindMultibyteSubstring, FindsWholeCharacters) {
    // In the "across characters" case the pattern is written as two literals because "\xA9a" would
    // be read as one longer hex escape.
    const FindCase cases[] = {
        {"ASCII", "open \"%1\" now", "%1", 6},
        {"multibyte before and after", "Größe→%1←Maß", "%1", 10},
        {"multibyte pattern", "naïve café crème", "café", 7},
        {"pattern at the end", "run %1", "%1", 4},
        {"empty pattern", "anything", "", 0},
        {"no match", "Übersicht", "%1", -1},
        // The last byte of "é" (C3 A9) is not the start of a character: no match inside it.
        {"no match inside a character", "café", "\xA9", -1},
        {"no match across characters", "éa",
         "\xA9"
         "a",
         -1},
        {"no match ending inside a character", "aé", "a\xC3", -1},
    };
    for (const FindCase& c : cases) {
        const char* found = FindMultibyteSubstring(c.text, c.pattern);
        if (c.offset < 0) {
            EXPECT_EQ(found, nullptr) << c.name;
        } else {
            // Stops here on null, since the subtraction below needs a pointer into c.text.
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_EQ(found - c.text, c.offset) << c.name;
        }
    }
    EXPECT_EQ(FindMultibyteSubstring(nullptr, "x"), nullptr);
    EXPECT_EQ(FindMultibyteSubstring("x", nullptr), nullptr);
}

} // namespace
