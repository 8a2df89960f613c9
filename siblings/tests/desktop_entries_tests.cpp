// The suite's desktop entries installed as scripts/run installs them (hv-desktop-entries)
// into the test's own XDG_DATA_HOME: every file passes desktop-file-validate, a disk file
// gets our MIME type (GLib's gio reads the user's database) whose default program by
// xdg-mime is the mount dialog, each entry's Exec line shows its window on an X server of
// the test's own, and removal takes everything out again.
#include "platform/shell/desktop_entry.h"
#include "platform/shell/shell.h"
#include "platform/shell/tests/desktop_entry_reading.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/xvfb.h"
#include "siblings/desktop_entries.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

const std::string kBin = std::string(HV_BINARY_DIR) + "/bin";

using desktop_entry_testing::ReadAll;
using desktop_entry_testing::Value;

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class SuiteDesktopEntries : public ::testing::Test {
protected:
    void SetUp() override {
        // The generic desktop: no session's own defaults decide for xdg-mime.
        unsetenv("XDG_CURRENT_DESKTOP");
        unsetenv("KDE_FULL_SESSION");
        unsetenv("GNOME_DESKTOP_SESSION_ID");
        unsetenv("DESKTOP_SESSION");
        apps_ = hv::shell::UserApplicationsFolder();
    }
    std::string Install() {
        std::string output;
        EXPECT_EQ(hv::testing::RunCommand({kBin + "/hv-desktop-entries", "install"}, &output), 0) << output;
        return output;
    }
    std::string apps_;
};

TEST_F(SuiteDesktopEntries, InstalledForTheUserValidatedFoundByTypeAndRemoved) {
    const std::string said = Install();
    const auto entries = hv::siblings::SuiteDesktopEntries(kBin);
    ASSERT_FALSE(entries.empty());
    const bool validator = hv::testing::HaveProgram("desktop-file-validate");
    for (const auto& entry : entries) {
        const std::string file = apps_ + "/" + entry.id + ".desktop";
        ASSERT_TRUE(std::filesystem::exists(file)) << file << "\n" << said;
        // Exec names a program of the program folder, which is there.
        std::vector<std::string> args;
        ASSERT_TRUE(hv::shell::ExpandExecValue(Value(ReadAll(file), "Exec"), {}, &args)) << file;
        EXPECT_EQ(access(args.at(0).c_str(), X_OK), 0) << args[0];
        if (validator) {
            std::string output;
            EXPECT_EQ(hv::testing::RunCommand({"desktop-file-validate", file}, &output), 0) << output;
            EXPECT_EQ(output, "") << file;
        }
    }
    // Only the user's folders are written: the data home of the sandbox.
    EXPECT_EQ(apps_.rfind(hv::testing::SandboxDir(), 0), 0u) << apps_;

    // A disk file is of our type, whatever the case of its extension.
    const std::string folder = hv::testing::MakeTempDir("disks");
    for (const std::string name : {"Travel.HVD", "lower.hvd"}) std::ofstream(folder + "/" + name) << "random";
    if (hv::testing::HaveProgram("gio")) {
        for (const std::string name : {"Travel.HVD", "lower.hvd"}) {
            std::string output;
            ASSERT_EQ(hv::testing::RunCommand({"gio", "info", "-a", "standard::content-type", folder + "/" + name},
                                              &output),
                      0)
                << output;
            EXPECT_NE(output.find(hv::siblings::kDiskMimeType), std::string::npos) << name << ": " << output;
        }
    }
    if (!hv::testing::HaveProgram("xdg-mime") || !hv::testing::HaveProgram("update-desktop-database")) {
        GTEST_SKIP() << "xdg-mime (xdg-utils) or update-desktop-database (desktop-file-utils) is not installed";
    }
    std::string answer;
    ASSERT_EQ(hv::testing::RunCommand({"xdg-mime", "query", "default", hv::siblings::kDiskMimeType}, &answer), 0);
    EXPECT_EQ(Trim(answer), "halvorn-open-disk.desktop");

    // Removed again: the entries, the type and the default.
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({kBin + "/hv-desktop-entries", "remove"}, &output), 0) << output;
    for (const auto& entry : entries)
        EXPECT_FALSE(std::filesystem::exists(apps_ + "/" + entry.id + ".desktop")) << entry.id;
    EXPECT_FALSE(std::filesystem::exists(hv::shell::UserMimeFolder() + "/packages/halvorn-disk.xml"));
    answer.clear();
    hv::testing::RunCommand({"xdg-mime", "query", "default", hv::siblings::kDiskMimeType}, &answer);
    EXPECT_EQ(Trim(answer), "");
    // A second removal finds nothing to do and is no failure.
    EXPECT_EQ(hv::testing::RunCommand({kBin + "/hv-desktop-entries", "remove"}, &output), 0) << output;
    EXPECT_EQ(hv::testing::RunCommand({kBin + "/hv-desktop-entries", "bogus"}, &output), 2) << output;
}

// The UI extension library's wizards of the older driver generation are reached from the
// menu too: each entry runs its export through the launcher.
TEST_F(SuiteDesktopEntries, OlderDriverWizardsRunTheirExportsThroughTheLauncher) {
    Install();
    const std::pair<const char*, const char*> rows[] = {
        {"halvorn-legacy-driver-setup", "ShowDriverWizard"},
        {"halvorn-legacy-create-disk", "ShowDiskCreationWizard"},
        {"halvorn-legacy-mount-disk", "DiskMountWizard"},
        {"halvorn-legacy-profile", "ShowHalvornProfile"},
    };
    for (const auto& [id, name] : rows) {
        const std::string text = ReadAll(apps_ + "/" + id + ".desktop");
        std::vector<std::string> args;
        ASSERT_TRUE(hv::shell::ExpandExecValue(Value(text, "Exec"), {}, &args)) << id << ": " << text;
        EXPECT_EQ(args, (std::vector<std::string>{kBin + "/hv-launch", name})) << id;
        // Shown in the menu, apart from the current generation's wizards of the same name.
        EXPECT_NE(Value(text, "Name").find("older driver"), std::string::npos) << text;
        EXPECT_EQ(Value(text, "NoDisplay"), "") << text;
    }
}

// The environment of this process for a program shown on `server`.
std::vector<std::string> DesktopEnvironment(const hv::testing::XvfbServer& server) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
            entry.rfind("WAYLAND_DISPLAY=", 0) != 0)
            environment.push_back(entry);
    }
    environment.push_back("DISPLAY=" + server.DisplayName());
    environment.push_back("QT_QPA_PLATFORM=xcb");
    return environment;
}

// Started with its standard error into `errors`, for the failure message.
pid_t Spawn(std::vector<std::string> args, std::vector<std::string> environment, const std::string& errors) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? pid : -1;
}

void End(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

struct Shown {
    const char* id;
    const char* title; // a shown window's title holds this
    // Connects to the driver service first: an ordinary user, who may not install it, is
    // told so in an error box before anything else.
    bool service = false;
    // Pictured; not where the window is the same as an earlier row's (its first page is).
    bool pictured = true;
};

TEST_F(SuiteDesktopEntries, EachExecLineShowsItsWindow) {
    hv::testing::XvfbServer server;
    const std::string unavailable = server.Start();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    Install();
    const std::string folder = hv::testing::MakeTempDir("handed");
    const std::string disk = folder + "/Travel.HVD", file = folder + "/old notes.txt";
    std::ofstream(disk) << "random";
    std::ofstream(file) << "notes";
    const Shown table[] = {
        {"halvorn-manager", "QUOVAN Manager"},
        {"halvorn-create-disk", "Disk Creation Wizard"},
        {"halvorn-mount-disk", "Disk Mount Wizard"},
        {"halvorn-open-disk", "Launch", true},
        {"halvorn-profile", "Halvorn Profile", true},
        {"halvorn-configuration", "QUOVAN Configuration"},
        {"halvorn-shred", "Shredder Wizard"},
        {"halvorn-find-files", "Find"},
        {"halvorn-file-compare", "Compare"},
        {"halvorn-cleanup", "Internet Cleanup Manager"},
        {"halvorn-burner", "CD/DVD"},
        // The UI extension library's wizards of the older driver generation.
        {"halvorn-legacy-driver-setup", "Driver Setup Wizard"},
        {"halvorn-legacy-create-disk", "Disk Creation Wizard", false, false},
        {"halvorn-legacy-mount-disk", "Disk Mount Wizard", false, false},
        {"halvorn-legacy-profile", "Halvorn Profile"},
    };
    ASSERT_EQ(std::size(table), hv::siblings::SuiteDesktopEntries(kBin).size());
    for (const Shown& row : table) {
        const std::string text = ReadAll(apps_ + "/" + row.id + ".desktop");
        const char* expected = row.service && geteuid() != 0 ? "Error" : row.title;
        // The files a file manager hands over: a disk file to the disk files' program, else
        // the selection.
        const bool disk_program = Value(text, "MimeType").find(hv::siblings::kDiskMimeType) != std::string::npos;
        std::vector<std::string> args;
        ASSERT_TRUE(hv::shell::ExpandExecValue(Value(text, "Exec"), {disk_program ? disk : file}, &args)) << row.id;
        const std::string errors = folder + "/" + row.id + ".stderr";
        std::vector<std::string> titles;
        bool seen = false, ended = false;
        int status = 0;
        pid_t pid = -1;
        // A program that found the server refusing its connection at start is started
        // again, five times at most and a little later each time (the server is shared by one
        // program after another, and on a loaded machine it can be busy for seconds).
        for (int attempt = 0; attempt < 6 && !seen; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
            pid = Spawn(args, DesktopEnvironment(server), errors);
            ASSERT_GT(pid, 0) << row.id;
            ended = false;
            for (int i = 0; i < 600 && !seen && !ended; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ended = waitpid(pid, &status, WNOHANG) == pid;
                titles = server.ShownWindows();
                for (const std::string& title : titles) seen = seen || title.find(expected) != std::string::npos;
            }
            if (!ended || ReadAll(errors).find("could not connect to display") == std::string::npos) break;
        }
        std::string all;
        for (const std::string& t : titles) all += "'" + t + "' ";
        EXPECT_TRUE(seen) << row.id << " showed " << all
                          << (ended ? "and ended with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                                                           : 1000 + WTERMSIG(status))
                                    : std::string())
                          << "\n" << ReadAll(errors);
        if (seen && row.pictured) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            server.SaveScreen(row.id);
        }
        if (!ended) End(pid);
    }
}

} // namespace
