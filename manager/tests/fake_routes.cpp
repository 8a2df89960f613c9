/*
 * Turns the calls the program makes into text that a test can compare, with no real window,
 * program or document behind them. What a call reports back comes from fields the test sets
 * beforehand: message_answer, open_answer with open_error, and chosen_drive. The lines keep the
 * order of the calls and pile up until the test clears them.
 */
#include "manager/tests/fake_routes.h"

namespace hv::manager::testing {

std::string RecordingRoutes::Owner(HWND owner) const {
    if (!owner) return "none";
    return owner == expected_owner ? "owner" : "other";
}

int RecordingRoutes::CallExport(const std::string& library, const std::string& name, HWND owner, int arg) {
    calls.push_back("export " + library + " " + name + " " + Owner(owner) + " " + std::to_string(arg));
    return 0;
}

void RecordingRoutes::StartProgram(const std::string& program, const std::vector<std::string>& args) {
    std::string line = "start " + program;
    for (const auto& a : args)
        line += " " + a;
    calls.push_back(line);
}

bool RecordingRoutes::OpenDocument(const std::string& path) {
    calls.push_back("open " + path);
    // Set as the last step before returning, so that the caller can read open_error from
    // GetLastError.
    if (!open_answer) SetLastError(open_error);
    return open_answer;
}

int RecordingRoutes::Message(const std::string& text, UINT) {
    calls.push_back("message " + text);
    return message_answer;
}

bool RecordingRoutes::ChooseDrive(HWND owner, std::string* root) {
    calls.push_back("drive-dialog " + Owner(owner));
    if (chosen_drive.empty()) return false;
    *root = chosen_drive;
    return true;
}

void RecordingRoutes::ShowDiskSpace(HWND owner) {
    calls.push_back("disk-space " + Owner(owner));
}
void RecordingRoutes::ShowHelp(const std::string& file) {
    calls.push_back("help " + file);
}
void RecordingRoutes::ShowMobileSetup(HWND owner) {
    calls.push_back("mobile-setup " + Owner(owner));
}
void RecordingRoutes::ShowCustomize(HWND owner) {
    calls.push_back("customize " + Owner(owner));
}
void RecordingRoutes::DismountAllForced(HWND owner) {
    calls.push_back("dismount-all-forced " + Owner(owner));
}

} // namespace hv::manager::testing
