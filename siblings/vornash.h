// Vornash, the shredding program the suite starts by name: its command line and its run over
// the shredder engine's task interface, in a window (the progress dialog, the results
// report) or on the console (a line per phase and item, the report on standard output).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hv::vornash {

struct Options {
    std::vector<std::string> files;  // -file: absolute native paths, in the given order
    std::vector<std::string> drives; // -disk: drive roots ("X:\"), or every fixed drive
    bool recycled = false;           // -recycled: everything in the user's trash
    bool results = false;            // -results: the report at the end in any case
    // -identity after a single -disk: who that drive was when it was chosen (see
    // hv::files::DriveIdentity); the drive is wiped only while its letter still names it.
    std::vector<std::pair<std::string, std::string>> identities; // drive root, identity
};

// Exit statuses.
constexpr int kExitSucceeded = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Reads the arguments after the program name. False with `error` set for a usage error: an
// unknown option, an option without its argument, a drive that does not exist, or nothing
// to do. "-disk" takes one drive root, or " :\" (also ":\") for all fixed drives; "-identity"
// right after a single drive names who it must still be.
bool ParseArguments(const std::vector<std::string>& args, Options* options, std::string* error);

// The drives " :\" stands for: the fixed drives; under a test root only those whose folder
// lies inside it, so a test never touches the machine's own drives.
std::vector<std::string> AllFixedDrives();

// Whether a window can be shown: a desktop session, or a Qt platform that draws somewhere.
bool CanShowWindow();

// Runs every task the options ask for (files, then the trash, then drives) and answers the
// exit status. `window` runs the progress dialog and results report (a QApplication and the
// resource libraries must be set up, see SetUp); otherwise it reports on the console.
int Run(const Options& options, bool window);

// Loads the resource and text libraries beside the program and binds the engine to them.
// False when the resource library is missing (windows cannot be shown then).
bool SetUp();

} // namespace hv::vornash
