// The desktop-entry writer: Exec values that keep every argument whole, field codes, the
// file format checked by desktop-file-validate (desktop-file-utils), links, the MIME
// package and the desktop's selection.
#include "platform/shell/desktop_entry.h"
#include "platform/shell/shell.h"
#include "platform/shell/tests/desktop_entry_reading.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using desktop_entry_testing::ReadAll;
using desktop_entry_testing::Value;

// Empty means that the validator both exited with 0 and printed nothing, so a mere warning fails a
// check too; otherwise the status and the output come back as the failure text.
std::string Validate(const std::string& file) {
    std::string output;
    const int status = hv::testing::RunCommand({"desktop-file-validate", file}, &output);
    return status == 0 && output.empty() ? "" : "status " + std::to_string(status) + ": " + output;
}

TEST(DesktopEntry, ExecKeepsEveryArgumentWhole) {
    // Each row is a program and its arguments. Between them they hold an empty argument, the
    // quote, backslash, dollar and backtick that need escaping inside quotes, a percent sign that
    // must not become a field code, shell metacharacters and a tab.
    const std::vector<std::vector<std::string>> table = {
        {"/opt/suite/hv-launch", "ShowFindFiles"},
        {"/home/me/my suite/hv-launch", "with space", ""},
        {"/p", "quote\"d", "back\\slash", "dollar$HOME", "tick`ls`", "100%", "semi;colon&amp|pipe"},
        {"/p", "it's", "<in>", "~", "*?#()", "tab\there"},
    };
    for (const auto& args : table) {
        const std::string exec = hv::shell::ExecValue(args);
        std::vector<std::string> back;
        ASSERT_TRUE(hv::shell::ExpandExecValue(exec, {}, &back)) << exec;
        EXPECT_EQ(back, args) << exec;
        // In the file as well: written, validated, read back.
        hv::shell::DesktopEntry entry;
        entry.id = "halvorn-test";
        entry.name = "Test";
        entry.exec = args;
        const std::string text = hv::shell::DesktopEntryText(entry);
        // Two layers are undone here: Value reverts the escapes of the file's text values, then
        // ExpandExecValue splits and unquotes. As `back` still holds the first result, the
        // comparison also needs the expansion to replace the vector's contents, not append to
        // them.
        ASSERT_TRUE(hv::shell::ExpandExecValue(Value(text, "Exec"), {}, &back)) << text;
        EXPECT_EQ(back, args) << text;
    }
}

TEST(DesktopEntry, FieldCodesTakeTheFilesAndBadValuesAreRefused) {
    struct Case {
        std::string exec;
        std::vector<std::string> files;
        std::vector<std::string> expected;
    };
    // %F gives one argument per file and none without files; %f takes the first file and drops
    // "/ignored"; %U gives a URI, with the space as %20 and the two UTF-8 bytes of ü as %C3%BC;
    // %i, %c and %k vanish; %% is a plain percent sign, inside quotes too.
    const Case cases[] = {
        {"/p Show %F", {"/a", "/b c"}, {"/p", "Show", "/a", "/b c"}},
        {"/p Show %F", {}, {"/p", "Show"}},
        {"/p Mount %f", {"/d/x.HVD", "/ignored"}, {"/p", "Mount", "/d/x.HVD"}},
        {"/p Mount %f", {}, {"/p", "Mount"}},
        {"/p %U", {"/a b/ü"}, {"/p", "file:///a%20b/%C3%BC"}},
        {"/p %i %c %k 50%%", {"/a"}, {"/p", "50%"}},
        {"\"/my p\" \"%%F\"", {"/a"}, {"/my p", "%F"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        ASSERT_TRUE(hv::shell::ExpandExecValue(c.exec, c.files, &args)) << c.exec;
        EXPECT_EQ(args, c.expected) << c.exec;
    }
    // An unclosed quote, a reserved character outside quotes (";" and "$") and a field code glued
    // to other text must each make the expansion return false.
    for (const std::string bad : {"/p \"open", "/p a;b", "/p $HOME", "/p x%F"}) {
        std::vector<std::string> args;
        EXPECT_FALSE(hv::shell::ExpandExecValue(bad, {"/a"}, &args)) << bad;
    }
}

TEST(DesktopEntry, WrittenEntriesAndLinksPassTheValidator) {
    // Skips the whole test, including the link and removal checks further down that do not call
    // the validator.
    if (!hv::testing::HaveProgram("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
    const std::string apps = hv::shell::UserApplicationsFolder();
    ASSERT_EQ(apps, hv::shell::XdgDataHome() + "/applications");
    hv::shell::DesktopEntry entry;
    entry.id = "halvorn-test";
    entry.name = "Disk Mount Wizard";
    // The line break has to be written as an escape: a raw one would end the Comment line and
    // leave "or two" as a line without a key.
    entry.comment = "Mount a disk\nor two";
    entry.exec = {"/home/me/my suite/hv-launch", "SimpleMount", "%f"};
    entry.icon = "drive-harddisk";
    entry.categories = {"System", "Security"};
    entry.mime_types = {"application/x-halvorn-disk"};
    entry.no_display = true;
    ASSERT_EQ(hv::shell::WriteDesktopEntry(entry), ERROR_SUCCESS);
    const std::string file = apps + "/halvorn-test.desktop";
    EXPECT_EQ(Validate(file), "") << ReadAll(file);
    EXPECT_EQ(Value(ReadAll(file), "Comment"), "Mount a disk\nor two");
    // A list value ends in a semicolon even when it has a single element.
    EXPECT_EQ(Value(ReadAll(file), "MimeType"), "application/x-halvorn-disk;");

    // A setup's shell links: a program is started, a document opened.
    const std::string folder = hv::testing::MakeTempDir("links");
    const std::string program = folder + "/Ombrule", document = folder + "/License.txt";
    std::ofstream(program) << "#!/bin/sh\n";
    // Of the two targets only this one is made executable; the checks below expect an Exec line
    // for it and a Link entry for the document.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::ofstream(document) << "text";
    // Asked for under a .lnk name, the link is found below under the same name with .desktop in
    // its place.
    ASSERT_EQ(hv::shell::CreateShellLink(program, {"/e", "/b"}, folder + "/Mount Volume.lnk"), ERROR_SUCCESS);
    ASSERT_EQ(hv::shell::CreateShellLink(document, {}, folder + "/License.lnk"), ERROR_SUCCESS);
    const std::string started = folder + "/Mount Volume.desktop", opened = folder + "/License.desktop";
    EXPECT_EQ(Validate(started), "") << ReadAll(started);
    EXPECT_EQ(Validate(opened), "") << ReadAll(opened);
    std::vector<std::string> args;
    ASSERT_TRUE(hv::shell::ExpandExecValue(Value(ReadAll(started), "Exec"), {}, &args));
    EXPECT_EQ(args, (std::vector<std::string>{program, "/e", "/b"}));
    EXPECT_EQ(Value(ReadAll(opened), "Type"), "Link");
    EXPECT_EQ(Value(ReadAll(opened), "URL"), "file://" + document);

    // Removed by name only; a second removal is no failure; names that leave the folder are refused.
    EXPECT_EQ(hv::shell::RemoveDesktopEntry("halvorn-test"), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(hv::shell::RemoveDesktopEntry("halvorn-test"), ERROR_SUCCESS);
    EXPECT_EQ(hv::shell::RemoveDesktopEntry("../halvorn-test"), DWORD(ERROR_INVALID_NAME));
    entry.id = "../escape";
    EXPECT_EQ(hv::shell::WriteDesktopEntry(entry), DWORD(ERROR_INVALID_NAME));
}

TEST(DesktopEntry, MimePackageIsWellFormed) {
    // A raw ampersand or angle bracket in the description would break the XML, so both must come
    // out as entities, while the glob pattern is written as it stands.
    const std::string text =
        hv::shell::MimePackageText({"halvorn-disk", "application/x-halvorn-disk", "Disks & <more>", {"*.HVD"}, ""});
    EXPECT_NE(text.find("<glob pattern=\"*.HVD\"/>"), std::string::npos) << text;
    EXPECT_NE(text.find("Disks &amp; &lt;more&gt;"), std::string::npos) << text;
    EXPECT_EQ(text.find("magic"), std::string::npos);
    // The text checks above have run by now, so a machine without xmllint loses only the parse of
    // the whole document.
    if (!hv::testing::HaveProgram("xmllint")) GTEST_SKIP() << "xmllint is not installed";
    const std::string file = hv::testing::MakeTempDir("mime") + "/p.xml";
    std::ofstream(file) << text;
    EXPECT_EQ(hv::testing::RunCommand({"xmllint", "--noout", file}), 0);
}

// The selection outlives the call that sets it, so the order counts: the first check needs a
// process in which nothing has set one yet, and the last step leaves it empty again.
TEST(DesktopEntry, SelectionIsWhatWasHandedOver) {
    EXPECT_TRUE(hv::shell::DesktopSelection().empty()); // no launcher published one here
    hv::shell::SetDesktopSelection({"/a", "/b c"});
    EXPECT_EQ(hv::shell::DesktopSelection(), (std::vector<std::string>{"/a", "/b c"}));
    hv::shell::SetDesktopSelection({});
    EXPECT_TRUE(hv::shell::DesktopSelection().empty());
}

} // namespace
