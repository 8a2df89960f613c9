// The fenced primitives: the fence tried with each of them, and what they do inside it.
// As in the fence tests, the sandbox root is moved one level down, so that the victims
// "outside" are still this test's own files.
#include "platform/files/changes.h"
#include "platform/files/tests/moved_sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace fs = std::filesystem;
using hv::files::UniqueFd;

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Changes : public hv::files::testing::MovedSandbox {
protected:
    void SetUp() override {
        MovedSandbox::SetUp();
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        utimensat(AT_FDCWD, victim.c_str(), old, AT_SYMLINK_NOFOLLOW);
    }

    // The victim as it was, and nothing new beside it (nor anything of ours moved away).
    void ExpectNothingChanged(const std::string& what, bool mine_stays = true) {
        EXPECT_EQ(Read(victim), "precious") << what;
        struct stat st;
        ASSERT_EQ(lstat(victim.c_str(), &st), 0) << what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << what;
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << what;
        EXPECT_LT(getxattr(victim.c_str(), "user.hv", nullptr, 0), 0) << what;
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(outer))
            names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"inner", "victim-dir", "victim.txt"})) << what;
        EXPECT_TRUE(fs::is_empty(outer + "/victim-dir")) << what;
        if (mine_stays) {
            EXPECT_EQ(Read(inner + "/mine.txt"), "mine") << what;
        }
    }

    static int OpenFolder(const std::string& path) {
        return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
};

} // namespace

TEST_F(Changes, EveryPrimitiveRefusesWhatLiesOutsideTheSandbox) {
    // Four ways to name the victim from inside: its own path, ".." in the path, a link to
    // the outer folder in the folder part and a link in the last component.
    fs::create_directory_symlink(outer, inner + "/out-link");
    const std::string last_link = inner + "/last-link";
    const std::string dangling = inner + "/dangling";
    struct Target {
        std::string what, file, folder, fresh; // the victim, its folder, a name not yet there
    };
    const std::vector<Target> targets = {
        {"outside", victim, outer + "/victim-dir", outer + "/new"},
        {"dotdot", inner + "/../victim.txt", inner + "/../victim-dir", inner + "/../new"},
        {"folder link", inner + "/out-link/victim.txt", inner + "/out-link/victim-dir",
         inner + "/out-link/new"},
        {"last link", last_link, last_link, dangling},
    };
    const UniqueFd outer_fd(OpenFolder(outer));
    const UniqueFd inner_fd(OpenFolder(inner));
    ASSERT_TRUE(outer_fd && inner_fd);

    // OpenForWriting with `flags`, on the victim or, when it may create, on a new name.
    auto Opens = [](int flags) {
        return [flags](const Target& t) {
            UniqueFd fd;
            return hv::files::OpenForWriting(flags & O_CREAT ? t.fresh : t.file, flags, 0644, &fd);
        };
    };
    struct Case {
        std::string what;
        std::function<DWORD(const Target&)> call;
        bool acts_on_link = false; // with a link in the last component: acts on the link itself
    };
    const std::vector<Case> cases = {
        {"open for writing", Opens(O_WRONLY)},
        {"open truncating", Opens(O_RDWR | O_TRUNC)},
        {"open appending", Opens(O_WRONLY | O_APPEND)},
        {"create", Opens(O_WRONLY | O_CREAT)},
        {"raw device open",
         [&](const Target& t) {
             UniqueFd fd;
             return hv::files::OpenDeviceForWriting(t.file, O_RDWR, &fd);
         }},
        {"unique file",
         [&](const Target& t) {
             UniqueFd fd;
             std::string made;
             return hv::files::CreateUniqueFile(t.fresh + "-", 0600, &fd, &made);
         },
         true},
        {"new folder", [&](const Target& t) { return hv::files::CreateFolder(t.fresh, 0700); }, true},
        {"new link", [&](const Target& t) { return hv::files::CreateSymbolicLink("/etc", t.fresh); }, true},
        {"remove file", [&](const Target& t) { return hv::files::RemoveFile(t.file); }, true},
        {"remove folder", [&](const Target& t) { return hv::files::RemoveFolder(t.folder); }, true},
        {"rename away", [&](const Target& t) { return hv::files::Rename(t.file, inner + "/stolen", false); },
         true},
        {"rename over", [&](const Target& t) { return hv::files::Rename(inner + "/mine.txt", t.file, true); },
         true},
    };

    auto relink = [&] {
        std::error_code ec;
        fs::remove(last_link, ec);
        fs::remove(dangling, ec);
        fs::remove(inner + "/stolen", ec);
        fs::create_symlink(victim, last_link);
        fs::create_symlink(outer + "/new", dangling);
        std::ofstream(inner + "/mine.txt") << "mine";
    };
    for (const Case& c : cases) {
        for (const Target& t : targets) {
            relink();
            const std::string what = c.what + " / " + t.what;
            SetLastError(0);
            const DWORD rc = c.call(t);
            const bool on_link = t.what == "last link" && c.acts_on_link;
            if (on_link) {
                // Names are made, removed and moved as they are: the link is the entry inside
                // the sandbox, never what it points to.
                EXPECT_NE(rc, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
            } else {
                EXPECT_EQ(rc, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
            }
            ExpectNothingChanged(what, !on_link);
        }
    }

    // The forms on an open folder, with the outer folder open.
    const std::vector<std::pair<std::string, std::function<DWORD()>>> at_cases = {
        {"open for writing at",
         [&] {
             UniqueFd fd;
             return hv::files::OpenForWritingAt(outer_fd.get(), "victim.txt", O_WRONLY | O_TRUNC, 0, &fd);
         }},
        {"create at",
         [&] {
             UniqueFd fd;
             return hv::files::OpenForWritingAt(outer_fd.get(), "new", O_WRONLY | O_CREAT, 0644, &fd);
         }},
        {"new folder at", [&] { return hv::files::CreateFolderAt(outer_fd.get(), "new", 0700); }},
        {"remove file at", [&] { return hv::files::RemoveFileAt(outer_fd.get(), "victim.txt"); }},
        {"remove folder at", [&] { return hv::files::RemoveFolderAt(outer_fd.get(), "victim-dir"); }},
        {"rename away at",
         [&] { return hv::files::RenameAt(outer_fd.get(), "victim.txt", inner_fd.get(), "stolen", false); }},
        {"rename over at",
         [&] { return hv::files::RenameAt(inner_fd.get(), "mine.txt", outer_fd.get(), "victim.txt", true); }},
        {"dotdot name at", [&] { return hv::files::RemoveFileAt(inner_fd.get(), ".."); }},
        {"slash name at", [&] { return hv::files::RemoveFileAt(inner_fd.get(), "../victim.txt"); }},
    };
    for (const auto& [what, call] : at_cases) {
        relink();
        EXPECT_EQ(call(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
        ExpectNothingChanged(what);
    }

    // The forms on an open file: a descriptor that may read the victim cannot change it,
    // however it was come by (here, through the link inside the sandbox).
    for (const std::string& path : {victim, last_link}) {
        relink();
        const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << path;
        const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        const std::vector<std::pair<std::string, std::function<DWORD()>>> fd_cases = {
            {"truncate", [&] { return hv::files::TruncateFile(fd.get(), 0); }},
            {"times", [&] { return hv::files::SetFileTimes(fd.get(), now); }},
            {"mode", [&] { return hv::files::SetFileMode(fd.get(), 0600); }},
            {"set attribute",
             [&] { return hv::files::SetExtendedAttribute(fd.get(), "user.hv", "x", 1, 0); }},
            {"remove attribute", [&] { return hv::files::RemoveExtendedAttribute(fd.get(), "user.hv"); }},
        };
        for (const auto& [what, call] : fd_cases) {
            EXPECT_EQ(call(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what << " / " << path;
            ExpectNothingChanged(what + " / " + path);
        }
    }
}

TEST_F(Changes, OpeningForWritingInsideTheSandbox) {
    const std::string file = inner + "/made.bin";
    UniqueFd fd;
    ASSERT_EQ(hv::files::OpenForWriting(file, O_RDWR | O_CREAT | O_EXCL, 0600, &fd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(write(fd.get(), "abc", 3), 3);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    fd.reset();
    EXPECT_EQ(hv::files::OpenForWriting(file, O_RDWR | O_CREAT | O_EXCL, 0600, &fd),
              static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(Read(file), "abc");

    // Direct I/O where the file system has it, write-through where it has not.
    ASSERT_EQ(hv::files::OpenForWriting(file, O_WRONLY | O_DIRECT, 0, &fd),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(fcntl(fd.get(), F_GETFL) & (O_DIRECT | O_DSYNC), 0);
    fd.reset();

    // A link in the last component is never opened, even to a file inside.
    fs::create_symlink(file, inner + "/link");
    EXPECT_EQ(hv::files::OpenForWriting(inner + "/link", O_WRONLY | O_TRUNC, 0, &fd),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Read(file), "abc");

    // Flags that do not belong to opening for a change, and missing folders.
    EXPECT_EQ(hv::files::OpenForWriting(file, O_WRONLY | O_PATH, 0, &fd),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(hv::files::OpenForWriting(inner + "/no/such/file", O_WRONLY | O_CREAT, 0600, &fd),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(hv::files::OpenForWriting(inner + "/missing", O_WRONLY, 0, &fd),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // A raw device opening follows a link inside the sandbox and takes only images and
    // block devices.
    ASSERT_EQ(hv::files::OpenDeviceForWriting(inner + "/link", O_RDWR, &fd),
              static_cast<DWORD>(ERROR_SUCCESS));
    struct stat a, b;
    ASSERT_EQ(fstat(fd.get(), &a), 0);
    ASSERT_EQ(stat(file.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    fd.reset();
    ASSERT_EQ(mkfifo((inner + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(hv::files::OpenDeviceForWriting(inner + "/fifo", O_RDWR | O_NONBLOCK, &fd),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(hv::files::OpenDeviceForWriting(inner, O_RDONLY, &fd), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(hv::files::OpenDeviceForWriting(file, O_RDWR | O_CREAT, &fd),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Changes, NamesInsideTheSandbox) {
    // Unique files get the mode asked for, whatever the umask.
    const mode_t old_mask = umask(077);
    UniqueFd fd;
    std::string first, second;
    ASSERT_EQ(hv::files::CreateUniqueFile(inner + "/.hive.new-", 0640, &fd, &first),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(hv::files::CreateUniqueFile(inner + "/.hive.new-", 0640, &fd, &second),
              static_cast<DWORD>(ERROR_SUCCESS));
    umask(old_mask);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(inner + "/.hive.new-", 0), 0u) << first;
    EXPECT_EQ(first.size(), (inner + "/.hive.new-").size() + 6);
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A rename that may not replace leaves both names as they were.
    std::ofstream(inner + "/a") << "a";
    std::ofstream(inner + "/b") << "b";
    EXPECT_EQ(hv::files::Rename(inner + "/a", inner + "/b", false), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(Read(inner + "/a"), "a");
    EXPECT_EQ(Read(inner + "/b"), "b");
    EXPECT_EQ(hv::files::Rename(inner + "/a", inner + "/c", false), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(hv::files::Rename(inner + "/c", inner + "/b", true), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Read(inner + "/b"), "a");
    EXPECT_FALSE(fs::exists(inner + "/c"));

    // Folders: made, refused by RemoveFile, refused while not empty, removed.
    ASSERT_EQ(hv::files::CreateFolder(inner + "/d", 0700), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(hv::files::CreateFolder(inner + "/d", 0700), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    std::ofstream(inner + "/d/f") << "f";
    EXPECT_EQ(hv::files::RemoveFile(inner + "/d"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(hv::files::RemoveFolder(inner + "/d"), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_EQ(hv::files::RemoveFolder(inner + "/d/f"), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_EQ(hv::files::RemoveFile(inner + "/d/f"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(hv::files::RemoveFolder(inner + "/d"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(fs::exists(inner + "/d"));

    // Links are made and removed as themselves.
    ASSERT_EQ(hv::files::CreateSymbolicLink(victim, inner + "/l"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(fs::read_symlink(inner + "/l").string(), victim);
    EXPECT_EQ(hv::files::CreateSymbolicLink(victim, inner + "/l"), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(hv::files::RemoveFile(inner + "/l"), static_cast<DWORD>(ERROR_SUCCESS));
    ExpectNothingChanged("links");
}

TEST_F(Changes, OpenFilesInsideTheSandbox) {
    const std::string file = inner + "/mine.txt";
    UniqueFd fd;
    ASSERT_EQ(hv::files::OpenForWriting(file, O_RDWR, 0, &fd), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(hv::files::TruncateFile(fd.get(), 2), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Read(file), "mi");
    const struct timespec times[2] = {{1200000000, 0}, {1300000000, 0}};
    EXPECT_EQ(hv::files::SetFileTimes(fd.get(), times), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(hv::files::SetFileMode(fd.get(), 0400), static_cast<DWORD>(ERROR_SUCCESS));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    // A file already removed is still one of the sandbox's.
    ASSERT_EQ(hv::files::RemoveFile(file), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(hv::files::CheckFenceFd(fd.get()), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(hv::files::TruncateFile(fd.get(), 0), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(hv::files::CheckFenceFd(-1), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}
