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
    // The file managers' action on a selection is written with them.
    const std::string action = hv::shell::UserFileManagerActionsFolder() + "/halvorn-shred.desktop";
    EXPECT_TRUE(std::filesystem::exists(action)) << said;
    // Only the user's folders are written: the data home of the sandbox.
    EXPECT_EQ(apps_.rfind(hv::testing::SandboxDir(), 0), 0u) << apps_;
    EXPECT_EQ(action.rfind(hv::testing::SandboxDir(), 0), 0u) << action;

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
    EXPECT_FALSE(std::filesystem::exists(action));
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

// A key's value in one group of a desktop-entry style file ("" when absent).
std::string GroupValue(const std::string& text, const std::string& group, const std::string& key) {
    std::istringstream lines(text);
    std::string in_group, body;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[') {
            in_group = line.substr(1, line.find(']') - 1);
            continue;
        }
        if (in_group == group) body += line + "\n";
    }
    return Value(body, key);
}

// The running programs whose command line is exactly `args` (the test's own, by their ids).
std::vector<pid_t> ProcessesRunning(const std::vector<std::string>& args) {
    std::vector<pid_t> found;
    std::string wanted;
    for (const std::string& a : args)
        wanted += a + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (ReadAll(entry.path().string() + "/cmdline") == wanted) found.push_back(std::stoi(name));
    }
    return found;
}

// Shredding is what a file manager offers for a selection: a file-manager action
// (Type=Action, read here as the file managers read it) whose command, started with the
// selection, shows the Shredder Wizard.
TEST_F(SuiteDesktopEntries, ShreddingIsAnActionOnASelection) {
    hv::testing::XvfbServer server;
    const std::string unavailable = server.Start();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    Install();
    const std::string folder = hv::testing::MakeTempDir("selection");
    const std::string a = folder + "/old notes.txt", b = folder + "/plan.txt";
    std::ofstream(a) << "notes";
    std::ofstream(b) << "plan";

    const std::string action = ReadAll(hv::shell::UserFileManagerActionsFolder() + "/halvorn-shred.desktop");
    EXPECT_EQ(GroupValue(action, "Desktop Entry", "Type"), "Action") << action;
    EXPECT_EQ(GroupValue(action, "Desktop Entry", "Name"), "Shred") << action;
    const std::string profiles = GroupValue(action, "Desktop Entry", "Profiles");
    ASSERT_FALSE(profiles.empty()) << action;
    const std::string profile = "X-Action-Profile " + profiles.substr(0, profiles.find(';'));
    // Any local file or folder, one or more.
    EXPECT_EQ(GroupValue(action, profile, "MimeTypes"), "all/all;") << action;
    EXPECT_EQ(GroupValue(action, profile, "Schemes"), "file;") << action;
    EXPECT_EQ(GroupValue(action, profile, "SelectionCount"), ">0") << action;
    std::vector<std::string> args;
    ASSERT_TRUE(hv::shell::ExpandExecValue(GroupValue(action, profile, "Exec"), {a, b}, &args)) << action;
    ASSERT_EQ(args,
              (std::vector<std::string>{kBin + "/hv-launch", "--selection", "ShowShredderWizard", a, b}));
    {
        const std::string errors = folder + "/action.stderr";
        bool seen = false, ended = false;
        int status = 0;
        pid_t pid = -1;
        // Started again when it found the shared server refusing its connection, as the
        // menu entries' row does.
        for (int attempt = 0; attempt < 6 && !seen; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
            pid = Spawn(args, DesktopEnvironment(server), errors);
            ASSERT_GT(pid, 0);
            ended = false;
            for (int i = 0; i < 600 && !seen && !ended; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ended = waitpid(pid, &status, WNOHANG) == pid;
                for (const std::string& title : server.ShownWindows())
                    seen = seen || title.find("Shredder Wizard") != std::string::npos;
            }
            if (!ended || ReadAll(errors).find("could not connect to display") == std::string::npos) break;
        }
        EXPECT_TRUE(seen) << ReadAll(errors);
        if (seen) server.SaveScreen("desktop_shred_action");
        if (!ended) End(pid);
    }
    // Nothing is shredded before the wizard is finished.
    EXPECT_EQ(ReadAll(a), "notes");
    EXPECT_EQ(ReadAll(b), "plan");
}

// After "Open With" > "Shred" a file manager may have made the menu entry a file type's
// program (pcmanfm writes this line into the user's mimeapps.list). GLib's lookup, which
// such a file manager asks for a double-click, then names it; yet the double-click (gio
// open, which starts the program as GLib does) shows no shredder, only a box saying why, and
// leaves the file as it was.
TEST_F(SuiteDesktopEntries, NoDoubleClickReachesTheShredder) {
    hv::testing::XvfbServer server;
    const std::string unavailable = server.Start();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    Install();
    const std::string folder = hv::testing::MakeTempDir("double-click");
    const std::string a = folder + "/old notes.txt";
    std::ofstream(a) << "notes";

    if (!hv::testing::HaveProgram("gio")) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    std::filesystem::create_directories(hv::shell::XdgConfigHome());
    std::ofstream(hv::shell::XdgConfigHome() + "/mimeapps.list") << "[Added Associations]\n"
                                                                    "text/plain=halvorn-shred.desktop;\n";
    std::string lookup;
    ASSERT_EQ(hv::testing::RunCommand({"gio", "mime", "text/plain"}, &lookup), 0) << lookup;
    // The file manager's store is in force: the menu entry is the type's program.
    const std::string default_line = lookup.substr(0, lookup.find('\n'));
    EXPECT_NE(default_line.find("Default application"), std::string::npos) << lookup;
    EXPECT_NE(default_line.find(": halvorn-shred.desktop"), std::string::npos) << lookup;

    const std::vector<std::string> opened = {kBin + "/hv-launch", "ShowShredderWizard", a};
    const std::string errors = folder + "/double-click.stderr";
    int status = 0;
    bool told = false, wizard = false, gio_ended = false;
    pid_t gio = -1;
    std::vector<std::string> titles;
    // As for the menu entries above: a program that found the shared server refusing its
    // connection at start (a loaded machine) is started again, five times at most.
    for (int attempt = 0; attempt < 6 && !told && !wizard; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
            if (!gio_ended) waitpid(gio, &status, 0);
        }
        gio = Spawn({win32::FindProgram("gio"), "open", a}, DesktopEnvironment(server), errors);
        ASSERT_GT(gio, 0);
        gio_ended = false;
        bool refused = false;
        for (int i = 0; i < 600 && !told && !wizard && !refused; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!gio_ended) gio_ended = waitpid(gio, &status, WNOHANG) == gio;
            titles = server.ShownWindows();
            for (const std::string& title : titles) {
                told = told || title == "Shred";
                wizard = wizard || title.find("Shredder Wizard") != std::string::npos;
            }
            // The program it started gave up on the display: nothing more will show.
            refused = gio_ended && ProcessesRunning(opened).empty() &&
                      ReadAll(errors).find("could not connect to display") != std::string::npos;
        }
        if (!refused) break;
    }
    std::string all;
    for (const std::string& t : titles)
        all += "'" + t + "' ";
    EXPECT_TRUE(told) << all << "\n" << ReadAll(errors);
    EXPECT_FALSE(wizard) << all;
    if (told) {
        server.SaveScreen("desktop_shred_double_click");
        server.CloseWindow("Shred");
    }
    // The box closed, the program the double-click started ends; any left is ended by its id.
    for (int i = 0; i < 100 && !ProcessesRunning(opened).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const pid_t left : ProcessesRunning(opened)) {
        ADD_FAILURE() << "the program a double-click started did not end: " << left;
        kill(left, SIGKILL);
    }
    if (!gio_ended) waitpid(gio, &status, 0);
    EXPECT_EQ(ReadAll(a), "notes");
}

} // namespace
