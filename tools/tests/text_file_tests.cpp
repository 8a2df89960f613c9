/*
 * Writes small reports through the text writer into fresh sandbox folders and compares the bytes
 * on disk. Each successful run goes through Create, WriteString and Close, and the file is read
 * back after Close, since text may still be buffered before it. The failing cases check that a
 * refused Create leaves the writer closed.
 */
#include "tools/text_file.h"

#include "platform/files/files.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Read(const std::string& path) {
    std::string data;
    EXPECT_EQ(hv::files::ReadFileContents(path, &data), static_cast<DWORD>(ERROR_SUCCESS));
    return data;
}

TEST(TextFileWriter, LineFeedsBecomeCrLfAndFileSaysSo) {
    const std::string dir = hv::testing::MakeTempDir("text");
    const std::string path = dir + "/report.txt";
    CTextFileWriter out;
    ASSERT_TRUE(out.Create(path));
    EXPECT_TRUE(out.WriteString("SOURCE FILES:\n"));
    EXPECT_TRUE(out.WriteString("\"/a/x.txt\"\n"));
    EXPECT_TRUE(out.WriteString("no end"));
    EXPECT_TRUE(out.WriteString("\n\n"));
    EXPECT_TRUE(out.Close());
    EXPECT_EQ(Read(path), "SOURCE FILES:\r\n\"/a/x.txt\"\r\nno end\r\n\r\n");
    if (hv::testing::HaveProgram("file")) {
        std::string kind;
        ASSERT_EQ(hv::testing::RunCommand({"file", "-b", path}, &kind), 0);
        EXPECT_EQ(kind, "ASCII text, with CRLF line terminators\n");
    }
    // An existing file is replaced; a large text goes through several flushes.
    ASSERT_TRUE(out.Create(path));
    const std::string line(999, 'x');
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(out.WriteString(line + "\n"));
    ASSERT_TRUE(out.Close());
    EXPECT_EQ(Read(path).size(), 200u * 1001u);
}

TEST(TextFileWriter, LinksAreNotFollowedAndMissingFoldersFail) {
    const std::string dir = hv::testing::MakeTempDir("text");
    const std::string victim = dir + "/victim";
    ASSERT_EQ(hv::files::ReplaceFileContents(victim, std::string("keep")), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/link").c_str()), 0);
    CTextFileWriter out;
    EXPECT_FALSE(out.Create(dir + "/link"));
    // After a refused Create there is no open file, so writing fails too and the link's target
    // keeps its text.
    EXPECT_FALSE(out.WriteString("x\n"));
    EXPECT_EQ(Read(victim), "keep");
    EXPECT_FALSE(out.Create(dir + "/no/such/folder/file"));
    EXPECT_FALSE(out.IsOpen());
}

} // namespace
