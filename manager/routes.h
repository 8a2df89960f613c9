// Everything the main program hands on: the exports of the two libraries, sibling
// programs, documents, messages and its few dialogs. The frame holds one of these; the
// program's is LibraryRoutes, tests give a recording one, so one table shows every route.
#pragma once

#include "platform/ui/win_types.h"

#include <string>
#include <vector>

namespace hv::manager {

class IManagerRoutes {
public:
    virtual ~IManagerRoutes() = default;
    // An export of the components library ("QPNComponents") or of the UI extension library
    // ("HV_UIEXT") by name. `owner` goes to the exports that take a window, `arg` to the
    // one int argument of the others (FormatDisk: the drive number); exports with an
    // output argument get a local one. Returns the export's result (-1 for no such export).
    virtual int CallExport(const std::string& library, const std::string& name, HWND owner = nullptr,
                           int arg = 0) = 0;
    // Starts a program (a path, or a bare name looked up beside our programs and on the
    // path) with an argument vector, never through a shell and never waited for.
    virtual void StartProgram(const std::string& program, const std::vector<std::string>& args) = 0;
    // Opens a document or folder with the user's programs; false when no opener could be
    // started.
    virtual bool OpenDocument(const std::string& path) = 0;
    // A message box of the program (the application's DoMessageBox).
    virtual int Message(const std::string& text, UINT type) = 0;
    // The drive selection dialog with its system-drive refusal; TRUE with the root on OK.
    virtual bool ChooseDrive(HWND owner, std::string* root) = 0;
    virtual void ShowDiskSpace(HWND owner) = 0;
    virtual void ShowHelp(const std::string& file) = 0;
    virtual void ShowMobileSetup(HWND owner) = 0;
    // The command bars' customise sheet.
    virtual void ShowCustomize(HWND owner) = 0;
    // The driver client's dismount of every volume with force (idle and session end).
    virtual void DismountAllForced(HWND owner) = 0;
};

// The program's routes: the libraries loaded with it, the process start, the document
// opener and the program's own dialogs.
class LibraryRoutes : public IManagerRoutes {
public:
    int CallExport(const std::string& library, const std::string& name, HWND owner, int arg) override;
    void StartProgram(const std::string& program, const std::vector<std::string>& args) override;
    bool OpenDocument(const std::string& path) override;
    int Message(const std::string& text, UINT type) override;
    bool ChooseDrive(HWND owner, std::string* root) override;
    void ShowDiskSpace(HWND owner) override;
    void ShowHelp(const std::string& file) override;
    void ShowMobileSetup(HWND owner) override;
    void ShowCustomize(HWND owner) override;
    void DismountAllForced(HWND owner) override;
};

// The folder of the loaded components library, ending in '/' ("" when it is not loaded).
std::string ComponentsFolder();

} // namespace hv::manager
