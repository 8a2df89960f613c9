// The application object of the main program: start-up, message boxes as HTML pages, help,
// the document and child frames of the two views.
#pragma once

#include "manager/command_line.h"
#include "manager/main_frame.h"
#include "platform/ui/app.h"
#include "platform/ui/doc_manager.h"
#include "platform/ui/frame.h"

#include <functional>
#include <memory>
#include <vector>

namespace hv::manager {

class CBriefcaseDoc : public CDocument {
public:
    DECLARE_DYNCREATE(CBriefcaseDoc)
    int GetProperty() const { return property_; }
    void SetProperty(int value) { property_ = value; }

private:
    int property_ = 0;
};

class CChildFrame : public CMDIChildWnd {
public:
    DECLARE_DYNCREATE(CChildFrame)
    CChildFrame();
    // The program's two views live as long as its frame: their tabs offer no Close and
    // refuse to be closed (Ctrl+W), since nothing could open them again.
    BOOL CreateChild(CMDIFrameWnd* frame, const CString& title) override;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    // The check of the colour menu's items: the item whose colour is current.
    bool IsColourChecked(UINT command) const;
    UINT m_nTabColour;
    // The next colour a new child frame takes.
    static UINT& NextColour();
};

class CView2Frame : public CChildFrame {
public:
    DECLARE_DYNCREATE(CView2Frame)
};

class CBriefcaseApp : public CWinApp {
public:
    CBriefcaseApp();
    ~CBriefcaseApp() override;

    // The routes and clock the frame gets (set before InitInstance; without a clock the
    // desktop's is looked for).
    IManagerRoutes* routes = nullptr;
    IInputClock* clock = nullptr;
    // The arguments (argv[0] first).
    std::vector<std::string> arguments;
    // Finds the folder of the loaded components library ("" when it is not loaded).
    std::function<std::string()> find_components;

    BOOL InitInstance() override;
    int ExitInstance() override;
    int DoMessageBox(LPCTSTR text, UINT type, UINT help_id) override;
    void WinHelp(DWORD_PTR data, UINT command);
    void OnFileNew();
    bool OnAppCommand(UINT id, bool query);
    // The class library's profile of the program: Software\Pellory\<application name>.
    std::string ProfileKey() const;

    CMainFrame* MainFrame() const { return frame_; }
    const std::string& BaseFolder() const { return base_folder_; }
    bool StartVisible() const { return start_visible_; }
    const std::vector<std::unique_ptr<CMultiDocTemplate>>& Templates() const {
        return documents_.Templates();
    }
    // The templates, the default open and print setup commands and the recent-file list.
    CDocManager& Documents() { return documents_; }

private:
    std::string base_folder_;
    bool start_visible_ = false;
    CMainFrame* frame_ = nullptr;
    CDocManager documents_;
    std::unique_ptr<IInputClock> own_clock_;
};

} // namespace hv::manager
