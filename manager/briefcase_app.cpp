/*
 * Starts the program and keeps it tied to its main frame. InitInstance checks that the components
 * folder and the routes are there, settles title, profile and clock, registers two document
 * templates, loads the frame and opens one document per template. The child frames hold a tab
 * colour each and refuse to be closed. The app and the frame share frame_ and m_pMainWnd, which
 * are cleared together whenever the window goes, while the frame object itself is deleted later
 * from the event loop. Commands reach the app through the frame's app_command callback.
 */
#include "manager/briefcase_app.h"

#include "manager/manager_ids.h"
#include "manager/manager_resources.h"
#include "manager/views.h"
#include "platform/ui/help.h"
#include "shared/html/html_dialog.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QMdiSubWindow>
#include <QWidget>

namespace hv::manager {

// The templates in InitInstance name the document and CView2Frame through RUNTIME_CLASS, so those
// classes must stay creatable by their runtime class.
IMPLEMENT_DYNCREATE(CBriefcaseDoc)
IMPLEMENT_DYNCREATE(CChildFrame)
IMPLEMENT_DYNCREATE(CView2Frame)

// ---- child frames ------------------------------------------------------------------------------------
UINT& CChildFrame::NextColour() {
    // One counter shared by all child frames. It is returned by reference so that the constructor
    // can both read and advance it.
    static UINT next = kFirstTabColour;
    return next;
}

// Takes the current colour, then advances the shared counter, going back to kFirstTabColour after
// kLastTabColour. Colours therefore repeat once there are more frames than colours.
CChildFrame::CChildFrame() : m_nTabColour(NextColour()) {
    NextColour() = NextColour() == kLastTabColour ? kFirstTabColour : NextColour() + 1;
}

namespace {
// Swallows close events of the object it watches. Returning true keeps the event from the
// sub-window itself, and other events pass on as usual.
class RefuseClose : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
        event->ignore();
        return true;
    }
};
} // namespace

BOOL CChildFrame::CreateChild(CMDIFrameWnd* frame, const CString& title) {
    if (!CMDIChildWnd::CreateChild(frame, title)) return FALSE;
    if (QMdiSubWindow* sub = subWindow()) {
        // Without its window menu the tab has no context menu and no Close shortcut.
        sub->setSystemMenu(nullptr);
        // The filter is a child of the sub-window, so Qt deletes it together with the window.
        sub->installEventFilter(new RefuseClose(sub));
    }
    return TRUE;
}

LRESULT CChildFrame::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kTabColourQuery) return m_nTabColour;
    if (msg == 133) return 1; // WM_NCPAINT: no frame of our own to draw
    return CMDIChildWnd::WindowProc(msg, wp, lp);
}

// Handles the colour menu: the offset from ID_TAB_BLUE is added to kFirstTabColour, so ID_TAB_BLUE
// + 2 gives kFirstTabColour + 2. This needs the command ids and the colours to run in the same
// order without gaps; IsColourChecked relies on the same mapping.
BOOL CChildFrame::OnCommand(WPARAM wp, LPARAM lp) {
    const UINT id = LOWORD(wp);
    if (id >= ID_TAB_BLUE && id <= ID_TAB_MAGENTA)
        m_nTabColour = kFirstTabColour + (id - ID_TAB_BLUE);
    else if (id == ID_TAB_NONE)
        m_nTabColour = kNoTabColour;
    else
        return CMDIChildWnd::OnCommand(wp, lp);
    // The frame has to recalculate the tab colours, since m_nTabColour alone changes nothing on
    // screen.
    if (CWinApp* app = AfxGetApp())
        if (auto* frame = dynamic_cast<CMDIFrameWnd*>(app->m_pMainWnd)) frame->RecalcTabColours();
    return TRUE;
}

bool CChildFrame::IsColourChecked(UINT command) const {
    if (command == ID_TAB_NONE) return m_nTabColour == kNoTabColour;
    return command >= ID_TAB_BLUE && command <= ID_TAB_MAGENTA &&
           m_nTabColour == kFirstTabColour + (command - ID_TAB_BLUE);
}

// ---- application -------------------------------------------------------------------------------------
CBriefcaseApp::CBriefcaseApp() : CWinApp(kProductTitle) {}

// The members are cleared before DestroyWindow, so a destroyed handler that runs during the call
// no longer matches frame_ and just queues the delete.
CBriefcaseApp::~CBriefcaseApp() {
    if (CMainFrame* frame = frame_) {
        frame_ = nullptr;
        m_pMainWnd = nullptr;
        frame->DestroyWindow(); // its deletion is queued
    }
}

// Returns FALSE when the program cannot start. The order matters: resources are registered before
// the title is read from them, and the title is set before the profile is loaded, because
// ProfileKey is built from it.
BOOL CBriefcaseApp::InitInstance() {
    std::vector<const char*> argv;
    for (const auto& a : arguments)
        argv.push_back(a.c_str());
    CommandLineOptions options;
    // "-s" asks for a visible start whatever the saved setting says.
    if (options.Parse(static_cast<int>(argv.size()), argv.data()) > 0 && options.Has("-s"))
        start_visible_ = true;

    base_folder_ = find_components ? find_components() : std::string();
    if (base_folder_.empty() || !routes) return FALSE;
    // Later code appends file names directly, so the folder must end in a slash.
    if (base_folder_.back() != '/') base_folder_ += '/';

    RegisterManagerResources();
    const std::string title = LoadStringText(kAppTitleString);
    if (!title.empty()) m_pszAppName = title.c_str();

    // A clock set by the caller wins. Otherwise own_clock_ owns the desktop's one and clock merely
    // points to it.
    if (!clock) {
        own_clock_ = MakeDesktopInputClock();
        clock = own_clock_.get();
    }

    // The recent-file list of four, in the profile under the registry key "Pellory".
    documents_.LoadStdProfileSettings(ProfileKey(), 4);
    documents_.AddDocTemplate(
        std::make_unique<CMultiDocTemplate>(kAboutTemplateId, RUNTIME_CLASS(CBriefcaseDoc),
                                            RUNTIME_CLASS(CView2Frame), RUNTIME_CLASS(CAboutView)));
    documents_.AddDocTemplate(
        std::make_unique<CMultiDocTemplate>(kControlPanelTemplateId, RUNTIME_CLASS(CBriefcaseDoc),
                                            RUNTIME_CLASS(CView2Frame), RUNTIME_CLASS(CPlintharView)));

    auto* frame = new CMainFrame(*routes, base_folder_, clock);
    // Set before LoadFrame, so the frame can already pass commands to the app while it loads.
    frame->app_command = [this](UINT id, bool query) { return OnAppCommand(id, query); };
    m_pMainWnd = frame;
    frame_ = frame;
    if (!frame->LoadFrame(kMainFrameResource, 0xCF8000)) {
        // Its window is gone already.
        m_pMainWnd = nullptr;
        frame_ = nullptr;
        // The destroyed handler below is not connected yet on this path, so the delete has to be
        // queued here.
        QTimer::singleShot(0, qApp, [frame] { delete frame; });
        return FALSE;
    }
    // The frame object goes after its window, once the event loop is back.
    QObject::connect(frame->widget(), &QObject::destroyed, qApp, [this, frame] {
        // The test keeps the handler from clearing the members when the app has already let go of
        // this frame.
        if (frame_ == frame) {
            m_pMainWnd = nullptr;
            frame_ = nullptr;
        }
        QTimer::singleShot(0, qApp, [frame] { delete frame; });
    });

    OnFileNew();

    // The saved setting or "-s" shows the window. Otherwise it starts minimised, through the
    // system command when there is a notification area.
    const MountListState state = PurgeAndReloadMountList();
    if (state.show_tray_startup == 1 || start_visible_) {
        frame->ShowWindow(SW_SHOW);
        frame->UpdateWindow();
    } else if (frame->HasTray()) {
        frame->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
    } else {
        // Without a notification area the hidden start is a minimised window.
        frame->widget()->showMinimized();
    }
    m_pszHelpFilePath = (base_folder_ + "QUOVAN.chm").c_str();
    return TRUE;
}

int CBriefcaseApp::ExitInstance() {
    documents_.SaveStdProfileSettings();
    return CWinApp::ExitInstance();
}

std::string CBriefcaseApp::ProfileKey() const {
    return std::string("Software\\Pellory\\") + m_pszAppName.c_str();
}

void CBriefcaseApp::OnFileNew() {
    for (auto& t : documents_.Templates())
        t->OpenDocumentFile(nullptr, TRUE);
}

// Answers whether the app knows the command. With query set nothing is run, so the frame can ask
// without side effects; false leaves the command to others.
bool CBriefcaseApp::OnAppCommand(UINT id, bool query) {
    switch (id) {
    case ID_APP_ABOUT:
        if (!query && frame_) frame_->Router().OnCommand(ID_APP_ABOUT);
        return true;
    case ID_FILE_NEW:
        if (!query) OnFileNew();
        return true;
    case ID_FILE_OPEN:
        if (!query) documents_.OnFileOpen(frame_ ? frame_->GetSafeHwnd() : nullptr);
        return true;
    case ID_FILE_PRINT_SETUP:
        if (!query) documents_.OnFilePrintSetup(frame_ ? frame_->GetSafeHwnd() : nullptr);
        return true;
    default:
        return false;
    }
}

// Box types the HTML pages have no buttons for go to the class library's own box.
int CBriefcaseApp::DoMessageBox(LPCTSTR text, UINT type, UINT help_id) {
    if (!hv::shared::HtmlPagesShowButtons(type)) return CWinApp::DoMessageBox(text, type, help_id);
    // The pages beep, read "HELP/mbox.htm" or "HELP/mboxyesno.htm" from the base folder,
    // and a yes-no box answers IDYES or IDNO only.
    hv::ui::ModuleState state = hv::ui::CurrentModuleState();
    // The scope must live until the box has closed, since the pages are read relative to this
    // folder; the earlier state applies again afterwards.
    state.module_folder = base_folder_;
    hv::ui::ModuleStateScope scope(state);
    // The low four bits hold the button set: MB_YESNO | MB_ICONQUESTION is 0x24, which leaves 4
    // and means yes-no, while MB_OK | MB_ICONINFORMATION is 0x40 and leaves 0.
    const bool yes_no = (type & 0xF) != MB_OK;
    const int result = hv::shared::ShowHtmlMessageBox(GetActiveWindow(), text ? text : "", yes_no);
    return yes_no ? result : IDOK;
}

void CBriefcaseApp::WinHelp(DWORD_PTR, UINT) {
    HtmlHelp(nullptr, m_pszHelpFilePath.c_str(), HH_DISPLAY_TOPIC, 0);
}

} // namespace hv::manager
