// The built libHV_UIEXT.so as a file: what it exports, what loading it into a program does
// and its exports called by a program. Each load happens in a child process, as a program
// start would.
#include "platform/registry/registry.h"
#include "platform/testing/library_load.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {
using hv::testing::LoadLibraryInChild;

std::string LibraryPath() {
    return std::string(HV_BINARY_DIR) + "/bin/libHV_UIEXT.so";
}
// Run as "load <library>" it exits 0 once dlopen succeeds and 3 when dlopen fails; a library that
// refuses to start ends it with 1 from its own static initialisation. With "exports" it prints one
// line per export called.
std::string ChildProgram() {
    return std::string(HV_BINARY_DIR) + "/bin/uiext_library_child";
}
std::string DecoyFolder() {
    return std::string(UIEXT_DECOY_DIR);
}

// Looks the value up by name alone in the current user's hive file. This process's hives are
// closed first, because the value may have been written by a child process.
std::string HiveValue(const char* name) {
    hv::registry::CloseHives();
    return hv::testing::HiveFileValueText(hv::registry::HivePath(HKEY_CURRENT_USER), name);
}

using hv::testing::UsePapersAsDocuments;

// The documents folder as xdg-user-dir names it (the test's own reading when it is missing).
std::string XdgDocuments(const std::string& fallback) {
    // Returning the fallback makes the caller's comparison with that same folder pass, so a
    // machine without the tool still runs the rest of the test.
    if (!hv::testing::HaveProgram("xdg-user-dir")) return fallback;
    std::string out;
    if (hv::testing::RunCommand({"xdg-user-dir", "DOCUMENTS"}, &out) != 0) return fallback;
    // The command ends its output with a newline, which would make the comparison of paths fail.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The ASSERT macros need a function returning void, and a failure leaves only this helper: the
// calling test goes on, so it reads the value back itself.
void SetVirtualDiskFolderValue(const char* text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\Brevolt\\HalvornVirtualStore", 0, nullptr,
                             0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value counts the closing null: "/somewhere/else" has 15 characters and
    // is stored as 16 bytes.
    ASSERT_EQ(RegSetValueEx(key, "VirtualDiskFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                            static_cast<DWORD>(strlen(text) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Closed before a child process loads the library and works on the same hive.
    hv::registry::CloseHives();
}

// The sets are compared whole, so a lost export and an additional visible symbol both fail. A new
// export has to be added here as well as to the header.
TEST(UiExtLibraryFile, ExportsExactlyTheTwelve) {
    if (!hv::testing::HaveProgram("nm")) GTEST_SKIP() << "nm is not installed";
    const std::set<std::string> names = hv::testing::ExportedNames(LibraryPath());
    const std::set<std::string> expected = {
        "DiskMountWizard",        "DisplayAboutBox",     "DriverWizard",       "ShowCleanupWizard",
        "ShowDiskCreationWizard", "ShowDriverWizard",    "ShowFileCompare",    "ShowFindFiles",
        "ShowHalvornProfile",     "ShowShredderOptions", "ShowShredderWizard", "ShredUnusedSpace",
    };
    // A set drops a name listed twice without a word; the count catches that slip in the list
    // itself.
    EXPECT_EQ(expected.size(), 12u);
    EXPECT_EQ(names, expected);
}

TEST(UiExtLibraryFile, LoadingMakesTheFolderInTheDocumentsFolderAndWritesItsValue) {
    if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    const std::string docs = UsePapersAsDocuments();
    ASSERT_EQ(XdgDocuments(docs), docs);
    const std::string folder = docs + "/My Secure Virtual Disks";
    std::string errors;
    // Loaded in a child because a failed start calls _exit(1), which would end the test program
    // too.
    ASSERT_EQ(LoadLibraryInChild(LibraryPath(), &errors), 0) << errors;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(HiveValue("VirtualDiskFolder"), folder);
    EXPECT_TRUE(errors.empty()) << errors;
}

TEST(UiExtLibraryFile, ANewUserWithoutADocumentsFolderGetsItWithTheDiskFolder) {
    const std::string docs = UsePapersAsDocuments();
    // Removes a directory only when it is empty, and throws otherwise, so nothing may be put in
    // the documents folder before this.
    std::filesystem::remove(docs);
    std::string errors;
    ASSERT_EQ(LoadLibraryInChild(LibraryPath(), &errors), 0) << errors;
    EXPECT_TRUE(std::filesystem::is_directory(docs + "/My Secure Virtual Disks"));
}

TEST(UiExtLibraryFile, AnExistingFolderIsReusedAndTheEditedValueOverwritten) {
    if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    const std::string folder = UsePapersAsDocuments() + "/My Secure Virtual Disks";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/disk.HVD") << "kept";
    SetVirtualDiskFolderValue("/somewhere/else");
    EXPECT_EQ(HiveValue("VirtualDiskFolder"), "/somewhere/else");
    // The first load replaces the edited value, the second meets the library's own; both must end
    // with the same folder, as Load writes the value without reading it.
    for (int load = 0; load < 2; ++load) {
        std::string errors;
        ASSERT_EQ(LoadLibraryInChild(LibraryPath(), &errors), 0) << errors;
        EXPECT_EQ(HiveValue("VirtualDiskFolder"), folder) << load;
    }
    std::ifstream in(folder + "/disk.HVD");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "kept");
    // The edited path must not have been taken as the place to make the folder.
    EXPECT_FALSE(std::filesystem::exists("/somewhere/else"));
}

TEST(UiExtLibraryFile, AFileInPlaceOfTheDocumentsFolderEndsTheProgramSayingWhichAndWhy) {
    // Not even root can make a folder below a regular file.
    const std::string docs = UsePapersAsDocuments();
    std::filesystem::remove(docs);
    std::ofstream(docs) << "not a folder";
    std::string errors;
    // 1 is the library's own exit after Load returned false; a plain dlopen failure would not give
    // the message checked below.
    EXPECT_EQ(LoadLibraryInChild(LibraryPath(), &errors), 1);
    // Which folder could not be made, why, and what stands in its way.
    EXPECT_NE(errors.find("HV_UIEXT: the folder for the secure virtual disks cannot be made: " + docs +
                          "/My Secure Virtual Disks ("),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("; " + docs + " is a file, not a folder: move it away and start again"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(std::filesystem::is_regular_file(docs));
}

TEST(UiExtLibraryFile, WithoutTheResourceLibraryTheProgramEndsSilently) {
    UsePapersAsDocuments();
    const std::string alone = hv::testing::MakeTempDir("alone");
    // Load looks for libHVRes.so in the folder of the library's own file, so a copy alone in a new
    // folder finds none. It then returns false with the error text still empty, and nothing is
    // printed.
    std::filesystem::copy_file(LibraryPath(), alone + "/libHV_UIEXT.so");
    std::string errors;
    EXPECT_EQ(LoadLibraryInChild(alone + "/libHV_UIEXT.so", &errors), 1);
    EXPECT_TRUE(errors.empty()) << errors;
}

TEST(UiExtLibraryFile, AResourceLibraryOfTheSameNameElsewhereIsNeverLoaded) {
    if (!hv::testing::HaveProgram("env")) GTEST_SKIP() << "env is not installed";
    UsePapersAsDocuments();
    const std::string decoy = DecoyFolder();
    // Without the decoy in place the marker could never appear and the test would pass while
    // proving nothing.
    ASSERT_TRUE(std::filesystem::exists(decoy + "/libHVRes.so"));
    const std::string marker = hv::testing::MakeTempDir("marker") + "/loaded";
    const std::string alone = hv::testing::MakeTempDir("alone");
    std::filesystem::copy_file(LibraryPath(), alone + "/libHV_UIEXT.so");
    // The decoy is in the current folder and on the loader's search path, for the library
    // without its own resource library and for the one with it.
    const struct {
        std::string library;
        int status;
    } cases[] = {{alone + "/libHV_UIEXT.so", 1}, {LibraryPath(), 0}};
    for (const auto& c : cases) {
        std::string out;
        // The status tells the failures apart: 1 means the library was loaded and refused to
        // start, 3 that dlopen itself failed.
        EXPECT_EQ(hv::testing::RunCommand({"env", "-C", decoy, "LD_LIBRARY_PATH=" + decoy,
                                           "HV_DECOY_MARKER=" + marker, ChildProgram(), "load", c.library},
                                          &out),
                  c.status)
            << c.library << ": " << out;
        // Both cases share one marker path, so a marker left by the first would fail the second as
        // well.
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.library;
    }
}

TEST(UiExtLibraryFile, EveryExportReturnsOneAndClearsItsOutValue) {
    UsePapersAsDocuments();
    std::string out;
    // The child sets each out value to 7 before the call, so a 0 here was stored by the export. An
    // export it cannot find prints -1 and leaves the 7.
    ASSERT_EQ(hv::testing::RunCommand({ChildProgram(), "exports", LibraryPath()}, &out), 0) << out;
    // The find and compare dialogs are closed with Cancel, which their out values report.
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"ShowShredderWizard", {"1", "0"}},  {"ShowCleanupWizard", {"1", "0"}},
        {"ShowFindFiles", {"1", "1"}},       {"ShowFileCompare", {"1", "1"}},
        {"ShredUnusedSpace", {"1", "0"}},    {"ShowDiskCreationWizard", {"1", "0"}},
        {"DiskMountWizard", {"1", "0"}},     {"ShowDriverWizard", {"1", "0"}},
        {"ShowShredderOptions", {"1", "-"}}, {"DisplayAboutBox", {"1", "-"}},
        {"ShowHalvornProfile", {"1", "-"}},
    };
    std::map<std::string, std::pair<std::string, std::string>> results;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, result, value;
        // Lines with fewer than three fields or an unknown name are skipped, so other output does
        // no harm: "ShowFindFiles 1 1" becomes {"1", "1"} under its name. An export whose line is
        // absent still fails the comparison of the whole maps.
        if (fields >> name >> result >> value && expected.count(name)) results[name] = {result, value};
    }
    EXPECT_EQ(results, expected) << out;
}

} // namespace
