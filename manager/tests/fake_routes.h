// A recording stand-in for the program's routes: every call becomes one line.
#pragma once

#include "manager/routes.h"

#include <string>
#include <vector>

namespace hv::manager::testing {

class RecordingRoutes : public IManagerRoutes {
public:
    int CallExport(const std::string& library, const std::string& name, HWND owner, int arg) override;
    void StartProgram(const std::string& program, const std::vector<std::string>& args) override;
    bool OpenDocument(const std::string& path) override;
    bool open_answer = true; // what OpenDocument returns
    DWORD open_error = ERROR_FILE_NOT_FOUND; // its last error when it fails
    int Message(const std::string& text, UINT type) override;
    bool ChooseDrive(HWND owner, std::string* root) override;
    void ShowDiskSpace(HWND owner) override;
    void ShowHelp(const std::string& file) override;
    void ShowMobileSetup(HWND owner) override;
    void ShowCustomize(HWND owner) override;
    void DismountAllForced(HWND owner) override;

    // "export HV_UIEXT ShowFindFiles", "export QPNComponents LaunchBriefcase owner 0",
    // "start /dir/Satchmake", "open /dir/Help/x.pdf", "message <text>", "drive-dialog owner",
    // "format ..."; "owner" when the frame's window was passed, "none" for no window.
    std::vector<std::string> calls;
    HWND expected_owner = nullptr;
    // Answers.
    int message_answer = IDOK;
    std::string chosen_drive; // empty: the drive dialog is cancelled

private:
    std::string Owner(HWND owner) const;
};

} // namespace hv::manager::testing
