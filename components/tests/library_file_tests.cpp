// The built libQPNComponents.so as a file: what it exports, and what loading it into a
// program does. Each load happens in a child process, as a program start would.
#include "components/qpn_components.h"
#include "platform/registry/registry.h"
#include "platform/testing/library_load.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

std::string LibraryPath() { return std::string(HV_BINARY_DIR) + "/bin/libQPNComponents.so"; }

using hv::testing::ChildLogFile;
using hv::testing::LoadLibraryInChild;

// Closes the hives this process holds open and then reads the value out of the current user's hive
// file itself. The answer is therefore what is stored on disk, also when the value was written by
// the child process that loaded the library.
std::string HiveValue(const char* name) {
    hv::registry::CloseHives();
    return hv::testing::HiveFileValueText(hv::registry::HivePath(HKEY_CURRENT_USER), name);
}

// Call this before the library is loaded: the load makes the disk folder below the documents
// folder, and the tests look for it under the path answered here.
std::string DocumentsFolder() { return hv::testing::UsePapersAsDocuments(); }

TEST(ComponentsLibraryFile, ExportsExactlyTheTable) {
    if (!hv::testing::HaveProgram("nm")) GTEST_SKIP() << "nm is not installed";
    const std::set<std::string> names = hv::testing::ExportedNames(LibraryPath());
    const std::set<std::string> expected = {
        "Automount",          "BackupBriefcase",         "ChangePassword",          "ChangePasswordForDisk",
        "CloseBriefcase",     "ConfigSmartcards",        "CreateBriefcase",         "DeleteBriefcase",
        "DismountAll",        "DisplayBriefcaseOptions", "DisplayNewAboutBox",      "ExportBriefcase",
        "FormatDisk",         "ImportBriefcase",         "InstallNewDriverWizard",  "LaunchBriefcase",
        "MediaPack",          "NewDiskMountWizard",      "QuickMount",              "QuickMountEx",
        "RestoreBriefcase",   "ShowConfiguration",       "ShowHalvornConfigManager", "ShowNewDiskCreationWizard",
        "ShowNewHalvornProfile", "ShowPartitionDlg",     "SimpleCreateDisk",        "SimpleDismount",
        "SimpleMount",        "SimpleTrayStart",         "StartDeviceManager",      "StartDiskDefrag",
        "StartDiskManagement", "StartSharedFolders",     "StartSysInfo",            "UninstallNewDriverWizard",
    };
    // A std::set swallows duplicates, so a name typed twice in the table would go unnoticed by the
    // comparison below; the count of 36 (nine rows of four) catches it.
    EXPECT_EQ(expected.size(), 36u);
    // Equality of the sets works both ways: a new export that is not in the table fails the test
    // just as a lost one does.
    EXPECT_EQ(names, expected);
}

TEST(ComponentsLibraryFile, LoadingMakesTheVirtualDiskFolderAndWritesItsValue) {
    if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    const std::string docs = DocumentsFolder();
    std::string expected_docs = docs;
    // When xdg-user-dir is installed it gives a second opinion on where the documents folder is.
    // Without it expected_docs stays equal to docs and the comparison below holds trivially.
    if (hv::testing::HaveProgram("xdg-user-dir")) {
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"xdg-user-dir", "DOCUMENTS"}, &out), 0);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        expected_docs = out;
    }
    EXPECT_EQ(expected_docs, docs);
    const std::string folder = expected_docs + "/My Secure Virtual Disks";
    std::string errors;
    ASSERT_EQ(LoadLibraryInChild(LibraryPath(), &errors), 0) << errors;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(HiveValue("VirtualDiskFolder"), folder);

    // A value edited by hand is overwritten at the next load and changes nothing.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\Brevolt\\HalvornVirtualStore", 0, nullptr, 0,
                             KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char edited[] = "/somewhere/else";
    // sizeof counts the terminating null, as REG_SZ data should: 15 characters and the null make
    // 16 bytes.
    ASSERT_EQ(RegSetValueEx(key, "VirtualDiskFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(edited), sizeof edited),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(HiveValue("VirtualDiskFolder"), "/somewhere/else");
    // The folder exists already at this second load, so status 0 also shows that finding it there
    // is no error.
    ASSERT_EQ(LoadLibraryInChild(LibraryPath(), &errors), 0) << errors;
    EXPECT_EQ(HiveValue("VirtualDiskFolder"), folder);
    EXPECT_FALSE(std::filesystem::exists("/somewhere/else"));
}

TEST(ComponentsLibraryFile, AnUnwritableDocumentsFolderEndsTheProgramSayingWhichAndWhy) {
    const std::string docs = DocumentsFolder();
    // Only root can write there; the load runs as an unprivileged user (or as ourselves
    // when we are not root, after taking the write permission away).
    ASSERT_EQ(chmod(docs.c_str(), 0555), 0);
    const std::string log = ChildLogFile();
    const std::string said =
        "QPNComponents: the folder for the secure virtual disks cannot be made: " + docs +
        "/My Secure Virtual Disks (Access is denied.); make it, or let this user write to " + docs +
        ", and start again";
    const int status = hv::testing::RunAsUnprivileged([&] {
        std::string errors;
        // Two facts travel home in one number: the plain load status when the message was right,
        // 90 more when it was not. A load that ended with 1 but said something else comes back as
        // 91 and fails the comparison with 1.
        const int loaded = LoadLibraryInChild(LibraryPath(), &errors, log);
        // The folder and the reason of the failed load, and status 1.
        if (errors.find(said) == std::string::npos) return 90 + loaded;
        return loaded;
    });
    // The write permission comes back before the checks, so the folder is left writable whatever
    // they find.
    chmod(docs.c_str(), 0755);
    EXPECT_EQ(status, 1) << said;
    EXPECT_FALSE(std::filesystem::exists(docs + "/My Secure Virtual Disks"));
}

TEST(ComponentsLibraryFile, AMissingResourceLibraryEndsTheProgram) {
    // Called for its effect alone: with a usable documents folder the load has no reason to end
    // there, and the status 1 below belongs to the missing resource library.
    DocumentsFolder();
    const std::string alone = hv::testing::MakeTempDir("alone");
    // Only this one file is copied into the fresh folder, so no libHVRes.so lies beside the
    // library when it is loaded from there.
    std::filesystem::copy_file(LibraryPath(), alone + "/libQPNComponents.so");
    std::string errors;
    EXPECT_EQ(LoadLibraryInChild(alone + "/libQPNComponents.so", &errors), 1);
    EXPECT_NE(errors.find("libHVRes.so"), std::string::npos) << errors;
}

} // namespace
