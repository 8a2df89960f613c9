// Hives shared between processes: concurrent writers, and another user's view of the
// machine hive. Children are forked only after every hive is closed (an SQLite connection
// must not cross a fork).
#include "platform/registry/registry.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A child killed by a signal gives 128 plus the signal number, for example 139 for signal 11, so a
// crash can't be mistaken for exit code 0.
int WaitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Blocks until the other end of the pipe is closed or written to.
void WaitPipe(int fd) {
    char c;
    // End of file makes read return 0 and ends the loop. It arrives only when every copy of the
    // write end is closed, including the ones inherited across fork.
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
}

LONG SetDword(HKEY key, const std::string& name, DWORD value) {
    return RegSetValueEx(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value);
}

// The parameter is the root key, so each test in this suite runs once per hive listed at the
// instantiation below.
class SharedHive : public ::testing::TestWithParam<HKEY> {
protected:
    // Runs even when an ASSERT leaves the test early, so the next test does not fork with a hive
    // still open.
    void TearDown() override { hv::registry::CloseHives(); }
};

// Two processes start on a hive that does not exist yet and write to the same keys at
// once. Every write must land, and the file must stay sound.
TEST_P(SharedHive, TwoProcessesWriteOneHiveAtOnce) {
    // Checked first because the integrity check at the end depends on the program.
    if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    constexpr int kWriters = 2, kWrites = 250;
    const HKEY root = GetParam();
    hv::registry::CloseHives();

    // A starting gate: nothing is ever written to this pipe. The children block on reading it
    // until the parent closes the write end, which releases them together.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        // Empties the stdio buffers, so that pending output is not duplicated into the child.
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child has to drop its own copy of the write end, or its read would never see end
            // of file.
            close(start[1]);
            WaitPipe(start[0]);
            int failures = 0;
            // Counts every failure but prints only the first, and returns false so that the &&
            // chain below skips the remaining steps of that round.
            const auto check = [&](LONG rc, const char* what, int i) {
                if (rc == ERROR_SUCCESS) return true;
                if (failures++ == 0)
                    fprintf(stderr, "writer %d, write %d: %s gave %d\n", w, i, what, int(rc));
                return false;
            };
            for (int i = 0; i < kWrites; ++i) {
                HKEY shared = nullptr, own = nullptr;
                // Writer and round are both in the name, as in "w1-17", so the two processes never
                // write the same value name. They do contend for the same key and the same
                // database.
                const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                const std::string own_path =
                    "Software\\Shared\\Writer" + std::to_string(w) + "\\Item" + std::to_string(i);
                (void)(check(RegCreateKeyEx(root, "Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                            &shared, nullptr),
                             "create shared", i) &&
                       check(SetDword(shared, name, static_cast<DWORD>(i)), "set shared", i) &&
                       check(RegCreateKeyEx(root, own_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                            &own, nullptr),
                             "create own", i) &&
                       check(SetDword(own, "i", static_cast<DWORD>(i)), "set own", i));
                // A handle is still null here when the chain stopped before opening it; the
                // results of these calls are not checked.
                RegCloseKey(shared);
                RegCloseKey(own);
            }
            // _exit runs no destructors or exit handlers, so the hive has to be closed explicitly.
            hv::registry::CloseHives();
            // Leaving by _exit keeps the child from returning into the test framework and running
            // the parent's remaining tests.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(start[0]);
    // This is the last write end outside the children, and all of them have been forked by now, so
    // closing it starts both.
    close(start[1]); // off they go
    for (pid_t pid : children)
        EXPECT_EQ(WaitChild(pid), 0) << "a writer saw a failed call";

    // The parent opens the hive for the first time since the forks, after both writers have
    // exited, so it sees their final state.
    HKEY shared = nullptr;
    ASSERT_EQ(RegOpenKeyEx(root, "Software\\Shared", 0, KEY_READ, &shared), ERROR_SUCCESS);
    DWORD values = 0, sub_keys = 0;
    ASSERT_EQ(RegQueryInfoKey(shared, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, &values,
                              nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Two writers with 250 rounds each make 500 values.
    EXPECT_EQ(values, DWORD(kWriters * kWrites));
    // Only Writer0 and Writer1 lie directly below the key; the Item keys are one level further
    // down and are not counted.
    EXPECT_EQ(sub_keys, DWORD(kWriters));
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
            DWORD value = 0, size = sizeof value;
            // The totals alone would not show a value stored under the wrong name or with the
            // wrong data, so each one is read back.
            ASSERT_EQ(RegQueryValueEx(shared, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                      &size),
                      ERROR_SUCCESS)
                << name;
            EXPECT_EQ(value, DWORD(i));
            HKEY own = nullptr;
            const std::string own_path = "Writer" + std::to_string(w) + "\\Item" + std::to_string(i);
            // The path is relative to `shared` and spans two levels, such as "Writer0\Item5".
            ASSERT_EQ(RegOpenKeyEx(shared, own_path.c_str(), 0, KEY_READ, &own), ERROR_SUCCESS) << own_path;
            RegCloseKey(own);
        }
    RegCloseKey(shared);
    // Closed before the sqlite3 program opens the same file, so this process holds no connection
    // during the check.
    hv::registry::CloseHives();

    std::string output;
    EXPECT_EQ(
        hv::testing::RunCommand({"sqlite3", hv::registry::HivePath(root), "PRAGMA integrity_check"}, &output),
        0);
    // SQLite answers integrity_check with the single row "ok" when it finds no problem.
    EXPECT_EQ(output, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Hives, SharedHive, ::testing::Values(HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE),
                         [](const auto& hive) {
                             // Test names may hold only letters, digits and underscores, so the
                             // key is mapped to a word instead of being printed as a pointer.
                             return hive.param == HKEY_CURRENT_USER ? "CurrentUser" : "LocalMachine";
                         });

class MachineHive : public ::testing::Test {
protected:
    void TearDown() override { hv::registry::CloseHives(); }
};

// What an unprivileged process may do with the machine hive; 0 when all is as it should be,
// else the number of the first check that failed.
int UnprivilegedChecks(bool hive_exists) {
    // Root is not held back by file modes, so the checks would mean nothing; 99 tells this apart
    // from a failed check.
    if (geteuid() == 0) return 99;
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value;
    const DWORD one = 1;
    // Before anything is written, reading must report a missing key, while creating one must
    // report denied access.
    if (!hive_exists) {
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, KEY_READ, &key) != ERROR_FILE_NOT_FOUND)
            return 1;
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                           nullptr) != ERROR_ACCESS_DENIED)
            return 2;
        return 0;
    }
    // Spelled in lower case on purpose of the lookup: root creates "SOFTWARE\Test", and names
    // compare without regard to case.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\test", 0, KEY_READ, &key) != ERROR_SUCCESS) return 10;
    if (RegQueryValueEx(key, "Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
        ERROR_SUCCESS)
        return 11;
    if (value != 42) return 12;
    RegCloseKey(key);
    // Asking for write access opens the key, but every write is refused.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return 13;
    if (RegSetValueEx(key, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4) !=
        ERROR_ACCESS_DENIED)
        return 14;
    if (RegDeleteValue(key, "Value") != ERROR_ACCESS_DENIED) return 15;
    // A null subkey asks to delete the contents of `key` itself, so this covers the value as well
    // as anything below.
    if (RegDeleteTree(key, nullptr) != ERROR_ACCESS_DENIED) return 16;
    RegCloseKey(key);
    // This key does not exist, so the call would have to write, unlike the call for the existing
    // key further down.
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                       nullptr) != ERROR_ACCESS_DENIED)
        return 17;
    // Writing straight to the predefined root, with no key opened first, must be refused too.
    if (RegSetValueEx(HKEY_LOCAL_MACHINE, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4) !=
        ERROR_ACCESS_DENIED)
        return 18;
    // Creating a key that exists only opens it, and that is allowed.
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, nullptr, 0, KEY_READ, nullptr, &key,
                       &disposition) != ERROR_SUCCESS ||
        disposition != REG_OPENED_EXISTING_KEY)
        return 19;
    RegCloseKey(key);
    // The value is still what root wrote.
    size = sizeof value;
    // Reads through a newly opened key, to show that none of the refused calls above changed the
    // stored value.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, KEY_READ, &key) != ERROR_SUCCESS ||
        RegQueryValueEx(key, "Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        value != 42)
        return 20;
    RegCloseKey(key);
    hv::registry::CloseHives();
    return 0;
}

TEST_F(MachineHive, OtherUsersSeeItReadOnly) {
    if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: to look as another user";
    hv::registry::CloseHives();
    // This phase has to come before the writer is forked, since it expects SOFTWARE\Test to be
    // missing.
    EXPECT_EQ(hv::testing::RunAsUnprivileged([] { return UnprivilegedChecks(false); }), 0)
        << "before root wrote";

    // A root process writes and stays open, its last commit still in the WAL file.
    int ready[2], done[2];
    // `ready` carries one byte from the writer to the parent once the value is set; `done` tells
    // the writer, by being closed, that it may finish.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    fflush(nullptr);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(ready[0]);
        // Without this the writer would hold a write end of `done` itself and wait forever in
        // WaitPipe.
        close(done[1]);
        HKEY key = nullptr;
        const DWORD value = 42;
        const bool ok = RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", &key) == ERROR_SUCCESS &&
                        RegSetValueEx(key, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) ==
                            ERROR_SUCCESS;
        (void)!write(ready[1], ok ? "y" : "n", 1);
        // Holds the hive open while the parent runs the unprivileged checks against it.
        WaitPipe(done[0]);
        RegCloseKey(key);
        hv::registry::CloseHives();
        _exit(ok ? 0 : 1);
    }
    // With the parent's copy closed, a writer that dies early makes the read below return 0 and
    // fail the test, instead of blocking it.
    close(ready[1]);
    close(done[0]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(hv::testing::RunAsUnprivileged([] { return UnprivilegedChecks(true); }), 0)
        << "while root has it open";
    // Lets the writer close its hive and exit; it must be reaped before the next checks, which are
    // about a hive nobody has open.
    close(done[1]);
    EXPECT_EQ(WaitChild(writer), 0);
    close(ready[0]);

    // And after the last writer has gone.
    EXPECT_EQ(hv::testing::RunAsUnprivileged([] { return UnprivilegedChecks(true); }), 0)
        << "after root closed it";

    const std::string path = hv::registry::HivePath(HKEY_LOCAL_MACHINE);
    // SQLite normally deletes the -wal and -shm files when the last connection closes. They are
    // required to remain here, because a user who can't write to the folder could not create them
    // to read a database in WAL mode.
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, 0u) << file;
        // The mask removes the file type but keeps the setuid, setgid and sticky bits, so the mode
        // must be exactly 0644.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
    }
}

// Two processes editing one INI file at once: each rewrite starts from the other's last one.
TEST(SharedProfile, TwoProcessesWriteOneFileAtOnce) {
    // The 60 rounds rotate over three sections, so each writer puts 20 keys in each, and every
    // section ends with 40 keys from both.
    constexpr int kWriters = 2, kWrites = 60;
    const std::string file = hv::testing::MakeTempDir() + "/shared.ini";
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(start[1]);
            // The same starting gate as in the hive test: closing the pipe releases both writers.
            WaitPipe(start[0]);
            int failures = 0;
            for (int i = 0; i < kWrites; ++i) {
                const std::string section = "Writer" + std::to_string(i % 3);
                const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
                // Each call replaces the whole file, so a rewrite based on a stale copy would
                // silently drop the other writer's key while still reporting success. Only the
                // read-back at the end can show that.
                if (!WritePrivateProfileString(section.c_str(), key.c_str(), std::to_string(i).c_str(),
                                               file.c_str()))
                    ++failures;
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    for (pid_t pid : children)
        EXPECT_EQ(WaitChild(pid), 0);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kWrites; ++i) {
            const std::string section = "Writer" + std::to_string(i % 3);
            const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
            // The default of -1 becomes the largest UINT, which no expected number from 0 to 59
            // equals, so a lost key can't pass as a stored one.
            EXPECT_EQ(GetPrivateProfileInt(section.c_str(), key.c_str(), -1, file.c_str()), UINT(i)) << key;
        }
}

} // namespace
