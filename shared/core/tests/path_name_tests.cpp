/*
 * Checks CPathName and the two slash helpers by comparing results with literal text. The tests
 * take a path apart, edit the switches of a command line, resolve paths against a base and put
 * questions to the file system. Apart from the file questions and the test on the running program,
 * they work on plain strings, so those paths need not exist. The file questions use a temporary
 * folder of their own.
 */
#include "shared/core/path_name.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs each row through one constructor call and compares every part. A last component counts as
// the file name unless asDirectory is TRUE, which turns "/Data/report.v2" into a folder with no
// extension. Only the last dot splits name from extension, and a leading dot does not split at
// all. A backslash is an ordinary character here.
TEST(PathName, ParseTable) {
    struct Case {
        const char* text;
        BOOL asDirectory;
        const char* directory;
        const char* name;
        const char* extension;
        std::vector<std::string> components;
        BOOL relative;
    };
    const Case cases[] = {
        {"/Data/report.txt", FALSE, "/Data/", "report", "txt", {"Data"}, FALSE},
        {"//srv/share/a/b.doc", FALSE, "//srv/share/a/", "b", "doc", {"srv", "share", "a"}, FALSE},
        {"dir/sub/file", FALSE, "dir/sub/", "file", "", {"dir", "sub"}, TRUE},
        {"/Data/report", TRUE, "/Data/report/", "", "", {"Data", "report"}, FALSE},
        {"/Data/report.v2", TRUE, "/Data/report.v2/", "", "", {"Data", "report.v2"}, FALSE},
        {"/home/u/.profile", FALSE, "/home/u/", ".profile", "", {"home", "u"}, FALSE},
        {"/a/archive.tar.gz", FALSE, "/a/", "archive.tar", "gz", {"a"}, FALSE},
        {"\"/My Files/x.hvd\"", FALSE, "/My Files/", "x", "hvd", {"My Files"}, FALSE},
        {"plain.txt", FALSE, "", "plain", "txt", {}, TRUE},
        {"/", FALSE, "/", "", "", {}, FALSE},
        {"/a\\b/c", FALSE, "/a\\b/", "c", "", {"a\\b"}, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CPathName p(c.text, c.asDirectory, FALSE);
        EXPECT_EQ(p.GetDirectory(), c.directory);
        EXPECT_EQ(p.GetName(), c.name);
        EXPECT_EQ(p.GetExtension(), c.extension);
        EXPECT_EQ(p.IsRelative(), c.relative);
        EXPECT_FALSE(p.HasDrive());
        ASSERT_EQ(p.GetDirectoryCount(), static_cast<int>(c.components.size()));
        for (size_t i = 0; i < c.components.size(); ++i)
            EXPECT_EQ(p.GetDirectoryComponent(static_cast<int>(i)), c.components[i]);
        // Index -1 stands for the whole directory text, while an index past the end gives an empty
        // string instead of failing.
        EXPECT_EQ(p.GetDirectoryComponent(-1), c.directory);
        EXPECT_EQ(p.GetDirectoryComponent(99), "");
    }
    CPathName p("/Data/report.txt", FALSE, FALSE);
    EXPECT_EQ(p.GetFileName(), "report.txt");
    EXPECT_EQ(p.GetExtensionWithDot(), ".txt");
    EXPECT_EQ(p.GetPath(), "/Data/report.txt");
    // Assigning an empty string must reset the parts already parsed, not only the stored path.
    p = "";
    EXPECT_EQ(p.GetName(), "") << "nothing of the earlier path is left";
    EXPECT_EQ(p.GetDirectory(), "");
}

TEST(PathName, Slashes) {
    EXPECT_EQ(AddTrailingSlash("a"), "a/");
    EXPECT_EQ(AddTrailingSlash("a", FALSE), "a\\");
    EXPECT_EQ(AddTrailingSlash("a/"), "a/");
    // An empty path stays empty, since a slash added to it would turn "no directory" into the
    // root.
    EXPECT_EQ(AddTrailingSlash(""), "");
    // Only one slash is taken off per call.
    EXPECT_EQ(RemoveTrailingSlash("a//"), "a/");
    EXPECT_EQ(RemoveTrailingSlash("a"), "a");
}

TEST(PathName, CommandLineSwitchesRoundTrip) {
    // With TRUE as the third argument the text is a command line: the quoted program becomes the
    // path and the rest becomes switches. "-x v" forms one switch with a value, and a bare
    // argument becomes a switch with an empty name.
    CPathName p("\"/opt/my tools/prog\" /s -x v \"two words\"", FALSE, TRUE);
    EXPECT_EQ(p.GetPath(), "/opt/my tools/prog");
    ASSERT_EQ(p.GetSwitchCount(), 3);
    EXPECT_EQ(p.GetSwitch(0, TRUE), "s");
    EXPECT_EQ(p.GetSwitch(0, FALSE), "");
    EXPECT_EQ(p.GetSwitch(1, TRUE), "x");
    EXPECT_EQ(p.GetSwitch(1, FALSE), "v");
    EXPECT_EQ(p.GetSwitch(2, TRUE), "");
    EXPECT_EQ(p.GetSwitch(2, FALSE), "two words");
    EXPECT_EQ(p.FindSwitch("-X"), 1) << "names compare without case";
    // A lone prefix leaves no name to look for, and it must not match the unnamed third switch.
    EXPECT_EQ(p.FindSwitch("/"), -1);

    // Rebuilt from the switches, the argument text is the same sequence again.
    p.RemoveSwitch(5);
    p.SetArguments("");
    EXPECT_EQ(p.GetSwitchCount(), 0);
    // The prefix passed in is kept for the rebuilt text, and a value holding a space gets quotes.
    p.SetSwitch("/s", "");
    p.SetSwitch("-x", "v");
    p.SetSwitch("", "two words");
    EXPECT_EQ(p.GetArguments(), "/s -x v \"two words\"");
    EXPECT_EQ(p.GetPath(TRUE), "/opt/my tools/prog /s -x v \"two words\"");
    // The name is found without prefix or case, so this changes the existing "-x" in place and
    // keeps its spelling and position.
    p.SetSwitch("X", "w");
    EXPECT_EQ(p.GetArguments(), "/s -x w \"two words\"") << "a changed value shows in the text";
    p.RemoveSwitch(0);
    EXPECT_EQ(p.GetArguments(), "-x w \"two words\"");
    // This form still returns the command line as first given, with "/s" and the old value "v", so
    // edits to the switches must not touch that text.
    EXPECT_EQ(p.GetPath(FALSE, TRUE), "\"/opt/my tools/prog\" /s -x v \"two words\"");
}

TEST(PathName, ThisProcess) {
    // Selector 1 gives the running program's path, 0 its command line, and any other number tried
    // here an empty path.
    CPathName program(1);
    EXPECT_TRUE(program.FileExists());
    EXPECT_EQ(program.GetName(), "shared_core_tests");
    CPathName line(0);
    EXPECT_EQ(line.GetName(), "shared_core_tests");
    CPathName none(2);
    EXPECT_EQ(none.GetPath(), "");
}

TEST(PathName, RelativeAndAbsolute) {
    CPathName rel("sub/../docs/./a.txt", FALSE, FALSE);
    // The base is joined first and the dots are resolved after: "sub/.." cancels out and "."
    // drops, leaving docs/a.txt below the base.
    EXPECT_EQ(rel.GetAbsolutePath("/base/dir"), "/base/dir/docs/a.txt");
    EXPECT_EQ(rel.GetAbsolutePath(""), "");
    EXPECT_EQ(rel.GetRelativePath("/base"), "") << "only for an absolute path";
    CPathName abs("/base/dir/docs/a.txt", FALSE, FALSE);
    EXPECT_EQ(abs.GetAbsolutePath("/x"), "");
    EXPECT_EQ(abs.GetRelativePath("/base/dir"), "docs/a.txt");
    // The shared part is /base, so one ".." leaves "other" and the rest of the path follows.
    EXPECT_EQ(abs.GetRelativePath("/base/other/"), "../dir/docs/a.txt");
    CPathName folder("/base/dir/docs", TRUE, FALSE);
    EXPECT_EQ(folder.GetRelativePath("/base"), "dir/docs/");
}

TEST(PathName, FileQuestions) {
    const std::string dir = hv::testing::MakeTempDir("files");
    const std::string file = dir + "/big.bin";
    // A sparse file of 4 GiB + 1 byte: its size must not lose the high part.
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The low 32 bits of this size are 1, so a result built from them alone would be 1 and fail
    // the comparison below.
    ASSERT_EQ(ftruncate(fd, (1LL << 32) + 1), 0);
    close(fd);

    CPathName p(file, FALSE, FALSE);
    EXPECT_TRUE(p.FileExists());
    EXPECT_TRUE(p.DirectoryExists());
    ULONGLONG size = 0;
    ASSERT_TRUE(p.GetFileSize(&size));
    EXPECT_EQ(size, (1ULL << 32) + 1);
    FILETIME written{};
    ASSERT_TRUE(p.GetFileTime(&written, 2));
    EXPECT_NE(win32::ToU64(written), 0u);
    EXPECT_EQ(p.GetShortPath(), file);

    CPathName missing(dir + "/none.txt", FALSE, FALSE);
    EXPECT_FALSE(missing.FileExists());
    // DirectoryExists asks about the directory part only, so a missing file in an existing folder
    // still gives TRUE.
    EXPECT_TRUE(missing.DirectoryExists());
    EXPECT_FALSE(missing.GetFileSize(&size));
    // The variable held the big file's size until now, so this shows that a failed call sets it to
    // zero.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(missing.GetShortPath(), "");
    CPathName folder(dir, TRUE, FALSE);
    EXPECT_FALSE(folder.FileExists()) << "a folder has no file name";

    CPathName share("//fileserver/public/a/b.doc", FALSE, FALSE);
    EXPECT_EQ(share.GetVolumeLabel(TRUE), "fileserver");
}

} // namespace
