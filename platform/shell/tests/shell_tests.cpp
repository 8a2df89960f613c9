/*
 * Checks where the special folders lie, how a mail with attachments is handed to xdg-email, and
 * how byte counts are shortened for display. The mail tests mostly replace the process launcher
 * through a scope object and inspect the request it receives, while one runs the real script
 * against a stub mailer. Several tests depend on environment variables and on a program look-up
 * that can outlast a test, so they clear the look-up first and put back what they change.
 */
#include "platform/shell/shell.h"
#include "platform/shell/mail.h"
#include "platform/files/locations.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// Gives a percent sign and two upper-case hex digits, so a blank becomes "%20"; with the
// terminator that fills the four bytes. Without the cast a byte above 0x7F could be widened as a
// negative number and print as FFFFFF.. instead of its own two digits.
std::string StrHex(char c) {
    char buf[4];
    snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
    return buf;
}

// Uses stat, so a link to a folder counts as a folder and a missing path is simply false.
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
        {CSIDL_PROGRAMS, data + "/applications"},
        {CSIDL_FAVORITES, data + "/halvorn/inet/Favorites"},
        {CSIDL_RECENT, data + "/halvorn/Recent"},
        {CSIDL_NETHOOD, data + "/halvorn/NetHood"},
        {CSIDL_INTERNET_CACHE, cache + "/halvorn/inet/Cache"},
        {CSIDL_COOKIES, data + "/halvorn/inet/Cookies"},
        {CSIDL_HISTORY, data + "/halvorn/inet/History"},
    };
    for (const Case& c : cases) {
        // Starts with a non-empty text, so a call that leaves the buffer untouched is noticed.
        char path[MAX_PATH] = "x";
        ASSERT_TRUE(SHGetSpecialFolderPath(nullptr, path, c.csidl, FALSE)) << c.csidl;
        EXPECT_EQ(path, c.expected);
        EXPECT_EQ(std::string(path).rfind(hv::testing::SandboxDir(), 0), 0u);
        // Has to come before the call with CSIDL_FLAG_CREATE, which makes the folder.
        EXPECT_FALSE(IsDir(path)) << "made without being asked: " << path;
        ASSERT_TRUE(SHGetSpecialFolderPath(nullptr, path, c.csidl | CSIDL_FLAG_CREATE, FALSE));
        EXPECT_TRUE(IsDir(path));
    }
}

// The buffer is emptied on failure as well, so a caller that ignores the result does not go on
// with an old path.
TEST(SpecialFolders, UnknownIdFailsWithEmptyPath) {
    char path[MAX_PATH] = "x";
    EXPECT_FALSE(SHGetSpecialFolderPath(nullptr, path, 0x7F, TRUE));
    EXPECT_STREQ(path, "");
}

TEST(SpecialFolders, UserDirsFileNamesTheDesktop) {
    const std::string home = getenv("HOME");
    EXPECT_EQ(hv::shell::SpecialFolderPath(CSIDL_DESKTOPDIRECTORY), home + "/Desktop");
    // An output stream does not make folders, so the configuration folder must exist before the
    // file is written.
    ASSERT_TRUE(hv::locations::EnsureDirectory(hv::shell::XdgConfigHome()));
    std::ofstream(hv::shell::XdgConfigHome() + "/user-dirs.dirs")
        << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
    // The same question as before the file existed now has another answer, so the file must be
    // read again and not remembered as absent. $HOME is expanded, while an absolute path is taken
    // as it stands.
    EXPECT_EQ(hv::shell::SpecialFolderPath(CSIDL_DESKTOPDIRECTORY), home + "/Schreibtisch");
    EXPECT_EQ(hv::shell::SpecialFolderPath(CSIDL_PERSONAL), "/srv/docs");
}


// Replaces the process launcher for one test and restores it.
class LauncherScope {
public:
    explicit LauncherScope(win32::ProcessLauncher l) : previous_(win32::SetProcessLauncher(std::move(l))) {}
    // Runs on early returns too, such as a failed ASSERT. Scopes must end in reverse order of
    // their creation, because each one puts back the launcher it found.
    ~LauncherScope() { win32::SetProcessLauncher(previous_); }

private:
    win32::ProcessLauncher previous_;
};

TEST(MailComposer, ArgumentVectorsThroughTheLauncherSeam) {
    if (!hv::testing::HaveProgram("xdg-email")) GTEST_SKIP() << "needs xdg-email (xdg-utils)";
    hv::shell::ForgetMailComposer();
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> args;
    };
    // Each file gets its own --attach, in the order given and not sorted (/b comes before /a),
    // with blanks and shell characters unchanged.
    const Case cases[] = {
        {{}, {}},
        {{"/data/Report.txt"}, {"--attach", "/data/Report.txt"}},
        {{"/b/2 two.txt", "/a/1;$(x).doc", "/c/3"},
         {"--attach", "/b/2 two.txt", "--attach", "/a/1;$(x).doc", "--attach", "/c/3"}},
    };
    for (const Case& c : cases) {
        // Declared before the scope so that it outlives the lambda that writes to it.
        win32::ProcessRequest seen;
        LauncherScope scope([&](const win32::ProcessRequest& r) {
            seen = r;
            return win32::ProcessResult{ERROR_SUCCESS, 1, 0};
        });
        EXPECT_TRUE(hv::shell::ComposeMail(c.files));
        EXPECT_EQ(seen.program, win32::FindProgram("xdg-email"));
        EXPECT_EQ(seen.args, c.args);
        EXPECT_TRUE(seen.wait);
        EXPECT_EQ(seen.wait_ms, hv::shell::kMailComposerWaitMs) << "a bounded wait";
    }
}

TEST(MailComposer, StatusMapping) {
    if (!hv::testing::HaveProgram("xdg-email")) GTEST_SKIP() << "needs xdg-email (xdg-utils)";
    hv::shell::ForgetMailComposer();
    struct Case {
        win32::ProcessResult result;
        BOOL expected;
    };
    // Clean success gives TRUE and the values 1 to 4 give FALSE. A set last member gives TRUE in
    // spite of the -1, and an error in the first member gives FALSE.
    const Case cases[] = {
        {{ERROR_SUCCESS, 1, 0, false}, TRUE},   {{ERROR_SUCCESS, 1, 1, false}, FALSE},
        {{ERROR_SUCCESS, 1, 2, false}, FALSE},  {{ERROR_SUCCESS, 1, 3, false}, FALSE},
        {{ERROR_SUCCESS, 1, 4, false}, FALSE},  {{ERROR_SUCCESS, 1, -1, true}, TRUE},
        {{ERROR_FILE_NOT_FOUND, 0, -1, false}, FALSE},
    };
    for (const Case& c : cases) {
        LauncherScope scope([&](const win32::ProcessRequest&) { return c.result; });
        EXPECT_EQ(hv::shell::ComposeMail({"/x"}), c.expected) << c.result.exit_code;
    }
}

TEST(MailComposer, NoProgramIsFalseAndTheLookUpIsRetried) {
    const char* old_path = getenv("PATH");
    // Copied, because the pointer from getenv need not survive the setenv below.
    const std::string saved = old_path ? old_path : "";
    const std::string empty = hv::testing::MakeTempDir("empty-path");
    int launched = 0;
    LauncherScope scope([&](const win32::ProcessRequest&) {
        ++launched;
        return win32::ProcessResult{ERROR_SUCCESS, 1, 0};
    });
    hv::shell::ForgetMailComposer();
    setenv("PATH", empty.c_str(), 1);
    EXPECT_FALSE(hv::shell::ComposeMail({}));
    // Put back before any check or skip, so that later look-ups see the normal path again.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(launched, 0);
    if (!hv::testing::HaveProgram("xdg-email")) GTEST_SKIP() << "needs xdg-email (xdg-utils)";
    // ForgetMailComposer is deliberately not called in between: the earlier failure must not have
    // been remembered.
    EXPECT_TRUE(hv::shell::ComposeMail({})) << "a failed look-up is tried again";
    EXPECT_EQ(launched, 1);
}

TEST(MailComposer, TheRealXdgEmailHandsTheMailerAMailtoWithEachAttachment) {
    if (!hv::testing::HaveProgram("xdg-email")) GTEST_SKIP() << "needs xdg-email (xdg-utils)";
    hv::shell::ForgetMailComposer();
    const std::string dir = hv::testing::MakeTempDir("mail");
    const std::string out = dir + "/received";
    const std::string stub = dir + "/mailer";
    {
        std::ofstream s(stub);
        // The stub stores its first argument without a trailing newline, which allows an exact
        // comparison.
        s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out << "'\n";
    }
    chmod(stub.c_str(), 0755);
    std::vector<std::string> files;
    for (const char* name : {"b.txt", "a b.txt"}) {
        files.push_back(dir + "/" + name);
        std::ofstream(files.back()) << name;
    }
    // xdg-email runs the program named in MAILER. The variable is removed again before the first
    // check that could end the test.
    setenv("MAILER", stub.c_str(), 1);
    const BOOL ok = hv::shell::ComposeMail(files);
    unsetenv("MAILER");
    ASSERT_TRUE(ok);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // xdg-email percent-encodes each path; the blank becomes %20.
    std::string encoded_dir;
    for (char ch : dir) {
        if (isalnum(static_cast<unsigned char>(ch)) || strchr("/-_.~", ch)) encoded_dir += ch;
        else encoded_dir += StrHex(ch);
    }
    EXPECT_EQ(text.str(), "mailto:?attach=" + encoded_dir + "/b.txt&attach=" + encoded_dir + "/a%20b.txt");
}

} // namespace

TEST(ShellByteSize, ShortTextsAsTheListsShowThem) {
    // Values are cut to three digits, not rounded: 1340 / 1024 is 1.308 and shows as 1.30, and
    // 1023999 / 1024 is just under 1000 and shows as 999. The unit changes at 1000 rather than
    // 1024, which is why 1000 bytes appear as 0.97 KB.
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {{0, "0 bytes"},          {532, "532 bytes"},        {999, "999 bytes"},
                 {1000, "0.97 KB"},       {1024, "1.00 KB"},         {1340, "1.30 KB"},
                 {23506, "22.9 KB"},      {1023999, "999 KB"},       {2400016, "2.28 MB"},
                 {2400000000, "2.23 GB"}, {3221225472LL, "3.00 GB"}, {5LL << 40, "5.00 TB"}};
    for (const auto& c : cases) {
        char buffer[64];
        EXPECT_STREQ(StrFormatByteSize64(c.bytes, buffer, sizeof buffer), c.text) << c.bytes;
    }
    // Four bytes hold three characters and the terminator, so "532 bytes" is cut to "532" and
    // still ends properly.
    char tiny[4];
    EXPECT_STREQ(StrFormatByteSize64(532, tiny, sizeof tiny), "532");
}
