// MS-DOS device names: raw-target names that open what they name, defined and removed by
// their own user only.
#include "platform/files/dos_devices.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// The temporary stream is closed at the end of its statement, so the text is in the file before
// the path is returned.
std::string NewFile(const std::string& text) {
    const std::string path = hv::testing::MakeTempDir("dos") + "/disk.img";
    std::ofstream(path) << text;
    return path;
}

TEST(DosDevices, ARawNameOpensWhatItNamesUntilItsDefinitionGoes) {
    const std::string disk = NewFile("sector zero");
    ASSERT_TRUE(DefineDosDevice(DDD_RAW_TARGET_PATH, "hvformat1", disk.c_str())) << GetLastError();
    char target[4096];
    // The count covers the text and two terminating nulls, because the result is a list of strings
    // closed by an empty one.
    ASSERT_EQ(QueryDosDevice("hvformat1", target, sizeof target), disk.size() + 2);
    EXPECT_EQ(std::string(target), disk);
    // One byte short: there is room for the text and its own null but not for the null that ends
    // the list, so the query fails instead of cutting the result.
    EXPECT_EQ(QueryDosDevice("hvformat1", target, static_cast<DWORD>(disk.size() + 1)), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    const HANDLE h = CreateFile("\\\\.\\hvformat1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    char read_back[16] = {};
    DWORD n = 0;
    // Reading at most 15 bytes into the zeroed 16 keeps a final null, which the string comparison
    // below needs.
    ASSERT_TRUE(ReadFile(h, read_back, sizeof read_back - 1, &n, nullptr));
    EXPECT_STREQ(read_back, "sector zero");
    CloseHandle(h);

    // Removing it with another target leaves it; with its own it goes.
    const DWORD exact = DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE;
    // With the exact-match flag the target must be the one defined. /dev/null exists but is not
    // it, so the answer is "not found" and the definition stays for the next call to remove.
    EXPECT_FALSE(DefineDosDevice(exact, "hvformat1", "/dev/null"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(DefineDosDevice(exact, "hvformat1", disk.c_str()));
    EXPECT_EQ(QueryDosDevice("hvformat1", target, sizeof target), 0u);
    EXPECT_EQ(CreateFile("\\\\.\\hvformat1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DefineDosDevice(exact, "hvformat1", disk.c_str()));
}

// Each row has one thing wrong: the name, the missing raw-target flag, or a target that is
// relative, absent or empty.
TEST(DosDevices, RefusesWhatCannotBeANameOrATarget) {
    const std::string disk = NewFile("x");
    const struct {
        DWORD flags;
        const char* name;
        std::string target;
        DWORD error;
    } rows[] = {
        {DDD_RAW_TARGET_PATH, "", disk, ERROR_INVALID_NAME},
        {DDD_RAW_TARGET_PATH, "../escape", disk, ERROR_INVALID_NAME},
        {DDD_RAW_TARGET_PATH, ".hidden", disk, ERROR_INVALID_NAME},
        {DDD_RAW_TARGET_PATH, "a\\b", disk, ERROR_INVALID_NAME},
        {0, "hvformat2", disk, ERROR_INVALID_PARAMETER},
        {DDD_RAW_TARGET_PATH, "hvformat2", "relative/disk.img", ERROR_INVALID_PARAMETER},
        {DDD_RAW_TARGET_PATH, "hvformat2", "/nonexistent/disk.img", ERROR_FILE_NOT_FOUND},
        {DDD_RAW_TARGET_PATH, "hvformat2", "", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& row : rows) {
        // The inner parentheses make a std::string first; adding the two character pointers
        // directly would not compile.
        SCOPED_TRACE(row.name + (" -> " + row.target));
        EXPECT_FALSE(DefineDosDevice(row.flags, row.name, row.target.c_str()));
        EXPECT_EQ(GetLastError(), row.error);
    }
    char target[64];
    // No refused row may leave a definition behind under the name that most of them share.
    EXPECT_EQ(QueryDosDevice("hvformat2", target, sizeof target), 0u);
}

TEST(DosDevices, AnotherUsersDefinitionStaysHis) {
    if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: acting as a second user";
    const std::string disk = NewFile("mine");
    ASSERT_TRUE(DefineDosDevice(DDD_RAW_TARGET_PATH, "hvformat3", disk.c_str()));
    // Opens the folders to the second user, so that a refusal comes from the check of who owns the
    // definition and not from folder permissions.
    chmod(hv::locations::RunDir().c_str(), 0755);
    chmod((hv::locations::RunDir() + "/dosdevices").c_str(), 0777);
    // The number returned tells which step went wrong; 0 means that all of them went as expected.
    const int rc = hv::testing::RunAsUnprivileged([&] {
        if (DefineDosDevice(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION, "hvformat3", disk.c_str())) return 1;
        if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
        if (DefineDosDevice(DDD_RAW_TARGET_PATH, "hvformat3", "/dev/null")) return 3;
        // His own name, planted for the first user, is never followed by her.
        if (!DefineDosDevice(DDD_RAW_TARGET_PATH, "hvformat4", "/dev/null")) return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    char target[4096];
    ASSERT_NE(QueryDosDevice("hvformat3", target, sizeof target), 0u);
    EXPECT_EQ(std::string(target), disk);
    // Without the exact-match flag the owner can remove the definition with no target given.
    EXPECT_TRUE(DefineDosDevice(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION, "hvformat3", nullptr));
    // The second user did define hvformat4, yet for the first user it neither resolves nor opens.
    EXPECT_EQ(QueryDosDevice("hvformat4", target, sizeof target), 0u);
    EXPECT_EQ(CreateFile("\\\\.\\hvformat4", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

} // namespace
