/*
 * Exercises two ways out of the program: handing a document to the desktop's opener, and moving
 * files into the freedesktop trash. The opener tests swap the process launcher or the whole opener
 * for a lambda that records what it is given, then put the former state back, because both
 * replacements outlive a single call. The trash tests work on real files in temporary folders and
 * compare the stored item, its record and the listing. They expect exact item counts, so each
 * needs a trash that is empty when it starts. The test for a second file system runs in a forked
 * child and reports through its exit status.
 */
#include "platform/shell/opener.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_execute.h"
#include "platform/shell/trash.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file is there.
std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call looks at it. Missing parent folders are not made and a failed write is not reported.
void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Uses lstat so that a symbolic link counts by itself: a dangling link exists, and a link that was
// moved away is gone even though its target remains.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

TEST(DocumentOpener, StartsTheDesktopOpenerWithOneArgument) {
    std::vector<win32::ProcessRequest> seen;
    // The launcher captures this by reference, so assigning it further down changes what the next
    // start reports.
    DWORD answer = ERROR_SUCCESS;
    const auto previous = win32::SetProcessLauncher([&](const win32::ProcessRequest& request) {
        seen.push_back(request);
        win32::ProcessResult result;
        result.error = answer;
        return result;
    });
    // Blanks and shell characters must arrive unchanged in a single argument, since no shell is
    // meant to split or interpret them. The one path that is altered begins with a dash.
    const struct {
        std::string path, argument;
    } cases[] = {
        {"/home/u/My Documents/a b.pdf", "/home/u/My Documents/a b.pdf"},
        {"-n", "./-n"}, // never read as an option of the opener
        {"/tmp/x; rm -rf ~", "/tmp/x; rm -rf ~"},
    };
    for (const auto& c : cases) {
        seen.clear();
        EXPECT_TRUE(hv::shell::OpenDocument(c.path));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].program, "xdg-open");
        EXPECT_EQ(seen[0].args, std::vector<std::string>{c.argument});
        // The caller must not block until the user closes the document.
        EXPECT_FALSE(seen[0].wait);
    }
    // A failed start has to surface twice: as a false return and as the launcher's own code in the
    // last error.
    answer = ERROR_FILE_NOT_FOUND;
    EXPECT_FALSE(hv::shell::OpenDocument("/x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The real launcher is back from here on, so the replacement set next is what keeps the last
    // call from starting a program.
    win32::SetProcessLauncher(previous);

    // The opener seam replaces the whole start.
    std::string opened;
    hv::shell::SetDocumentOpener([&](const std::string& path) {
        opened = path;
        return true;
    });
    EXPECT_TRUE(hv::shell::OpenDocument("/a/b"));
    EXPECT_EQ(opened, "/a/b");
    // An empty function takes the replacement out. The lambda refers to a local string, so it must
    // not stay installed after the test returns.
    hv::shell::SetDocumentOpener({});
}

TEST(DocumentOpener, ShellExecuteOpensThroughIt) {
    std::vector<std::string> opened;
    // Switched off near the end of the test to make the same opener fail.
    bool starts = true;
    hv::shell::SetDocumentOpener([&](const std::string& path) {
        opened.push_back(path);
        if (!starts) SetLastError(ERROR_FILE_NOT_FOUND);
        return starts;
    });
    const struct {
        const char* verb;
        const char* file;
        const char* parameters;
        intptr_t answer; // above 32: opened as `expected`
        const char* expected;
    } rows[] = {
        {"open", "/home/u/a b.txt", nullptr, 42, "/home/u/a b.txt"},
        {nullptr, "/home/u/folder", "", 42, "/home/u/folder"},
        {"open", "file:///home/u/c.pdf", nullptr, 42, "/home/u/c.pdf"},
        {"print", "/home/u/a b.txt", nullptr, SE_ERR_NOASSOC, nullptr},
        {"open", "/usr/bin/rm", "-rf /", SE_ERR_ACCESSDENIED, nullptr},
        {"open", "", nullptr, SE_ERR_FNF, nullptr},
        {"open", "file://", nullptr, SE_ERR_FNF, nullptr},
        {"open", "file://Q:\\", nullptr, SE_ERR_FNF, nullptr}, // no drive Q: in this sandbox
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        opened.clear();
        EXPECT_EQ(reinterpret_cast<intptr_t>(ShellExecute(nullptr, row.verb, row.file, row.parameters, nullptr,
                                                          SW_SHOWNORMAL)),
                  row.answer);
        if (row.expected) {
            EXPECT_EQ(opened, std::vector<std::string>{row.expected});
        } else {
            // A refused row must be turned down before the opener is called, not after.
            EXPECT_TRUE(opened.empty());
        }
    }
    // The opener fails with ERROR_FILE_NOT_FOUND, yet the caller must get SE_ERR_NOASSOC and not
    // SE_ERR_FNF: what is missing is the opener, not the document.
    starts = false;
    EXPECT_EQ(reinterpret_cast<intptr_t>(ShellExecute(nullptr, "open", "/x", nullptr, nullptr, SW_SHOWNORMAL)),
              SE_ERR_NOASSOC)
        << "no opener on this machine";
    hv::shell::SetDocumentOpener({});
}

// A folder is handed to the opener only where the desktop names a program for folders (asked
// of the real xdg-mime over the test's own desktop folders): on a desktop without a file
// manager the opener would start and fail unseen, so the caller hears of it instead.
TEST(DocumentOpener, AFolderWithoutAFileManagerIsRefusedAndSaid) {
    if (!hv::testing::HaveProgram("xdg-mime")) GTEST_SKIP() << "needs xdg-mime (xdg-utils)";
    const std::string data_dirs = hv::testing::MakeTempDir("data-dirs"),
                      config_dirs = hv::testing::MakeTempDir("config-dirs");
    // The optional keeps an unset variable apart from one set to an empty string, so that both can
    // be put back exactly.
    std::map<std::string, std::optional<std::string>> saved;
    // The xdg-utils scripts read the desktop variables to find out which desktop is running.
    // Without them the answer does not depend on the session the test runs in.
    for (const char* v : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION"}) {
        // The value is copied into the map before unsetenv, because the pointer from getenv need
        // not stay valid once the environment changes.
        const char* old = getenv(v);
        saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
        unsetenv(v);
    }
    // Only the test's folders: the machine's own file manager, if any, is not asked.
    setenv("XDG_DATA_DIRS", data_dirs.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", config_dirs.c_str(), 1);
    std::vector<win32::ProcessRequest> seen;
    const auto previous = win32::SetProcessLauncher([&](const win32::ProcessRequest& request) {
        seen.push_back(request);
        return win32::ProcessResult{};
    });
    const std::string folder = hv::testing::MakeTempDir("to-open");

    // Cleared first, so the code checked below can only come from this call.
    SetLastError(0);
    EXPECT_FALSE(hv::shell::OpenDocument(folder));
    EXPECT_EQ(GetLastError(), hv::shell::ERROR_NO_FOLDER_PROGRAM);
    EXPECT_TRUE(seen.empty()) << "the opener was started for a folder nobody opens";
    // A file is still the opener's to place.
    Write(folder + "/notes.txt", "notes");
    EXPECT_TRUE(hv::shell::OpenDocument(folder + "/notes.txt"));
    EXPECT_EQ(seen.size(), 1u);

    // With a file manager named for folders, the folder goes to the opener.
    seen.clear();
    // XDG_DATA_HOME must be set here, since a string cannot be built from a null pointer.
    const std::string apps = std::string(getenv("XDG_DATA_HOME")) + "/applications";
    std::filesystem::create_directories(apps);
    // Two pieces are needed: a desktop entry that claims inode/directory, and below it the default
    // that points to this entry by its file name.
    Write(apps + "/files.desktop", "[Desktop Entry]\nType=Application\nName=Files\nExec=true %U\n"
                                   "MimeType=inode/directory;\n");
    Write(std::string(getenv("XDG_CONFIG_HOME")) + "/mimeapps.list",
          "[Default Applications]\ninode/directory=files.desktop\n");
    EXPECT_TRUE(hv::shell::OpenDocument(folder));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].program, "xdg-open");
    EXPECT_EQ(seen[0].args, std::vector<std::string>{folder});

    // Put back before the environment, which then gets each saved value again or loses the
    // variable if it had none.
    win32::SetProcessLauncher(previous);
    for (const auto& [name, value] : saved)
        value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
}

TEST(TrashInfo, RoundTripsAndRefusesWhatIsNotARecord) {
    // Picks characters that need escaping: the blank becomes %20, the percent sign %25, the two
    // UTF-8 bytes of ü %C3%BC, the newline %0A and the semicolon %3B, while slashes stay as they
    // are.
    const std::string odd = "/home/u/a b%c/ü\n;x";
    std::string path;
    time_t when = 0;
    const time_t now = time(nullptr);
    const std::string text = hv::shell::TrashInfoText(odd, now);
    // Searching backwards from position 0 is a test for a prefix. The date after it varies, so it
    // is checked through the parser instead.
    EXPECT_EQ(text.rfind("[Trash Info]\nPath=/home/u/a%20b%25c/%C3%BC%0A%3Bx\nDeletionDate=", 0), 0u) << text;
    ASSERT_TRUE(hv::shell::ParseTrashInfo(text, &path, &when));
    EXPECT_EQ(path, odd);
    EXPECT_EQ(when, now);

    // CRLF line ends, a missing date and a relative path are accepted. A wrong or missing header,
    // a cut-off escape such as %2, an encoded NUL and an empty path are refused.
    const struct {
        const char* text;
        bool ok;
        const char* path;
    } cases[] = {
        {"[Trash Info]\r\nPath=/a/b\r\nDeletionDate=2004-08-31T22:32:08\r\n", true, "/a/b"},
        {"[Trash Info]\nPath=rel/x\n", true, "rel/x"},
        {"[Other]\nPath=/a\n", false, ""},
        {"Path=/a\n", false, ""},
        {"[Trash Info]\nPath=/a%2\n", false, ""},
        {"[Trash Info]\nPath=/a%00b\n", false, ""},
        {"[Trash Info]\nPath=\n", false, ""},
    };
    for (const auto& c : cases) {
        // Cleared so that a path left by the previous case cannot pass for this one's result.
        path.clear();
        EXPECT_EQ(hv::shell::ParseTrashInfo(c.text, &path, &when), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(path, c.path);
        }
    }
}

TEST(Trash, MovesFilesFoldersAndLinksAndListsThem) {
    const std::string dir = hv::testing::MakeTempDir("trash");
    Write(dir + "/a.txt", "first");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    Write(dir + "/sub/inner", "12345");
    Write(dir + "/target", "kept");
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);

    ASSERT_EQ(hv::shell::MoveToTrash(dir + "/a.txt"), 0u);
    // Same name again while the first copy is in the trash: the first keeps the stored name a.txt
    // and this one becomes a.txt.2, both with the same original path.
    Write(dir + "/a.txt", "second");
    ASSERT_EQ(hv::shell::MoveToTrash(dir + "/a.txt"), 0u);
    // The trailing slash must not end up in the stored name, which is looked up as "sub" below.
    ASSERT_EQ(hv::shell::MoveToTrash(dir + "/sub/"), 0u);
    ASSERT_EQ(hv::shell::MoveToTrash(dir + "/link"), 0u);
    for (const char* gone : {"/a.txt", "/sub", "/link"}) EXPECT_FALSE(Exists(dir + gone)) << gone;
    EXPECT_EQ(Read(dir + "/target"), "kept");

    const std::string trash = hv::shell::XdgDataHome() + "/Trash";
    EXPECT_EQ(hv::shell::TrashFolders(), std::vector<std::string>{trash});
    const auto items = hv::shell::ListTrash();
    ASSERT_EQ(items.size(), 4u);
    // Keyed by the stored name, because two of the items share their original path.
    std::map<std::string, hv::shell::TrashItem> by_name;
    for (const auto& item : items) by_name[item.name] = item;
    EXPECT_EQ(Read(trash + "/files/a.txt"), "first");
    EXPECT_EQ(Read(trash + "/files/a.txt.2"), "second");
    EXPECT_EQ(by_name["a.txt.2"].original_path, dir + "/a.txt");
    // A folder's size is that of the files in it, here the five bytes of "12345".
    EXPECT_EQ(by_name["sub"].size, 5u);
    EXPECT_TRUE(by_name["sub"].is_folder);
    EXPECT_EQ(by_name["link"].original_path, dir + "/link");
    EXPECT_LE(std::abs(by_name["link"].deleted - time(nullptr)), 5);

    // What another program of the desktop reads from the same trash.
    if (hv::testing::HaveProgram("trash-list")) {
        std::string listed;
        const int rc = hv::testing::RunTrashList(&listed);
        // This status stands for a reader that was held up, which says nothing about the trash, so
        // the test is skipped rather than failed.
        if (rc == 137) GTEST_SKIP() << "trash-list was held by a file system that stopped answering";
        ASSERT_EQ(rc, 0) << listed;
        for (const char* name : {"/a.txt", "/sub", "/link"})
            EXPECT_NE(listed.find(dir + name), std::string::npos) << listed;
    }
}

TEST(Trash, ErrorsLeaveNoRecord) {
    const std::string dir = hv::testing::MakeTempDir("trash-errors");
    EXPECT_EQ(hv::shell::MoveToTrash(dir + "/missing"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(hv::shell::MoveToTrash("relative/name"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(hv::shell::MoveToTrash("/"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The trash itself is not put into the trash.
    Write(dir + "/x", "x");
    // Trashing a real file first makes sure the Trash folder exists, so the refusal below is not
    // just a missing path. The final count of one then shows that none of the refused calls left a
    // record.
    ASSERT_EQ(hv::shell::MoveToTrash(dir + "/x"), 0u);
    EXPECT_EQ(hv::shell::MoveToTrash(hv::shell::XdgDataHome() + "/Trash"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(hv::shell::ListTrash().size(), 1u);
}

TEST(Trash, ReadsWhatTrashPutWrote) {
    if (!hv::testing::HaveProgram("trash-put")) GTEST_SKIP() << "needs trash-put (trash-cli)";
    const std::string dir = hv::testing::MakeTempDir("trash-put");
    // The blank in the name checks that an escape written by the other program is decoded.
    Write(dir + "/from put", "x");
    ASSERT_EQ(hv::testing::RunCommand({"trash-put", dir + "/from put"}), 0);
    const auto items = hv::shell::ListTrash();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].original_path, dir + "/from put");
    EXPECT_LE(std::abs(items[0].deleted - time(nullptr)), 5);
}

// A file on another file system goes to that file system's own trash, recorded relative to
// its top folder, and is listed from there.
TEST(Trash, AnotherFileSystemHasItsOwnTrash) {
    const std::string top = hv::testing::MakeTempDir("drive");
    // The mount must not reach the test process, so a child does the work. It leaves with _exit,
    // which skips the parent's exit handlers, and answers 77 for "cannot mount", 10 for a failed
    // move, or a sum of the bits below: 5 would mean wrong contents and wrong permissions.
    const pid_t child = fork();
    if (child == 0) {
        if (!hv::testing::EnterPrivateMountNamespace() || mount("tmpfs", top.c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(77);
        Write(top + "/doc.txt", "on the drive");
        int failures = 0;
        if (hv::shell::MoveToTrash(top + "/doc.txt") != 0) _exit(10);
        const std::string trash = top + "/.Trash-" + std::to_string(geteuid());
        if (Read(trash + "/files/doc.txt") != "on the drive") failures |= 1;
        // The newlines on both sides pin the whole line, so an absolute path ending in doc.txt
        // would not match.
        if (Read(trash + "/info/doc.txt.trashinfo").find("\nPath=doc.txt\n") == std::string::npos) failures |= 2;
        struct stat st {};
        if (lstat(trash.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) failures |= 4;
        _exit(failures);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit status to read, so that case fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs a mount namespace of its own to mount a tmpfs";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
