#include "platform/shell/shell.h"
#include "platform/files/locations.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {

bool IsDir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(SpecialFolders, LieUnderTheXdgFoldersOfTheSandbox) {
    const std::string data = getenv("XDG_DATA_HOME");
    const std::string cache = getenv("XDG_CACHE_HOME");
    struct Case {
        int csidl;
        std::string expected;
    } cases[] = {
        {CSIDL_FAVORITES, data + "/halvorn/inet/Favorites"},
        {CSIDL_RECENT, data + "/halvorn/Recent"},
        {CSIDL_NETHOOD, data + "/halvorn/NetHood"},
        {CSIDL_INTERNET_CACHE, cache + "/halvorn/inet/Cache"},
        {CSIDL_COOKIES, data + "/halvorn/inet/Cookies"},
        {CSIDL_HISTORY, data + "/halvorn/inet/History"},
    };
    for (const Case& c : cases) {
        char path[MAX_PATH] = "x";
        ASSERT_TRUE(SHGetSpecialFolderPath(nullptr, path, c.csidl, FALSE)) << c.csidl;
        EXPECT_EQ(path, c.expected);
        EXPECT_EQ(std::string(path).rfind(hv::testing::SandboxDir(), 0), 0u);
        EXPECT_FALSE(IsDir(path)) << "made without being asked: " << path;
        ASSERT_TRUE(SHGetSpecialFolderPath(nullptr, path, c.csidl | CSIDL_FLAG_CREATE, FALSE));
        EXPECT_TRUE(IsDir(path));
    }
}

TEST(SpecialFolders, UnknownIdFailsWithEmptyPath) {
    char path[MAX_PATH] = "x";
    EXPECT_FALSE(SHGetSpecialFolderPath(nullptr, path, 0x7F, TRUE));
    EXPECT_STREQ(path, "");
}

TEST(SpecialFolders, UserDirsFileNamesTheDesktop) {
    const std::string home = getenv("HOME");
    EXPECT_EQ(hv::shell::SpecialFolderPath(CSIDL_DESKTOPDIRECTORY), home + "/Desktop");
    ASSERT_TRUE(hv::locations::EnsureDirectory(hv::shell::XdgConfigHome()));
    std::ofstream(hv::shell::XdgConfigHome() + "/user-dirs.dirs")
        << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
    EXPECT_EQ(hv::shell::SpecialFolderPath(CSIDL_DESKTOPDIRECTORY), home + "/Schreibtisch");
    EXPECT_EQ(hv::shell::SpecialFolderPath(CSIDL_PERSONAL), "/srv/docs");
}

} // namespace
