/*
 * Provides the modal boxes, the drawing and help helpers, and the start-up and clean-up of the
 * legacy client. Start-up registers two window class names, and the core's boxes refuse to open
 * while theirs is missing, so coreStartup has to run before any of them. The boxes share one base
 * that sets the icon, attaches the splash painters and keeps the cursor current; free functions
 * wrap each box and hand back its result. Bitmaps, the help window and the instance mutex are kept
 * through the core context, which coreCleanup releases at the end.
 */
#include "legacy/client/core_dialogs.h"

#include "legacy/client/legacy_driver_client.h"
#include "platform/ui/help.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/resources.h"
#include "platform/win32/mutex.h"
#include "shared/core/os_version.h"
#include "shared/lists/file_dialogs.h"
#include "volume/client/driver_client.h"
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"
#include "volume/secure_wipe.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace {

// Also the name of the mutex that detects a second instance, so a changed caption would no longer
// match a running copy that uses the old one.
constexpr char kCaption[] = "Halvorn 1.0";
constexpr char kVersion[] = "V1.0.1";
constexpr DWORD kErrorCannotFindClass = 1407;  // ERROR_CANNOT_FIND_WND_CLASS
constexpr DWORD kErrorClassAlreadyExists = 1410; // ERROR_CLASS_ALREADY_EXISTS
constexpr WORD kComboDoubleClick = 2;          // CBN_DBLCLK
// Caps both the device name picked from the list and the buffer length given to the file dialog.
constexpr size_t kDevicePathMax = 260;

// The window classes registered, as the window system keeps them for the process (a class
// belongs to the process, not to one front end's state).
std::set<std::string> g_classes;

// Calls `action` on the events of a widget that a window procedure would have seen.
class EventHook : public QObject {
public:
    // The parent owns the hook and deletes it with itself, so callers create it with new and keep
    // no pointer. The action must stay callable for as long as the parent lives.
    EventHook(QObject* parent, std::set<QEvent::Type> types, std::function<void()> action)
        : QObject(parent), types_(std::move(types)), action_(std::move(action)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (types_.count(event->type())) action_();
        // Returning false lets the event go on to the widget, so the hook only observes.
        return false;
    }

private:
    std::set<QEvent::Type> types_;
    std::function<void()> action_;
};

// The text is overwritten before clear(), because clear() sets the size to 0 and would leave
// nothing for the two fills to cover.
void WipeString(std::string& text) {
    hv::SecureFill(text.data(), 0xFF, text.size());
    hv::SecureWipe(text.data(), text.size());
    text.clear();
}

} // namespace

// ---- the two window classes -------------------------------------------------------------------------
BOOL coreRegisterClasses() {
    // One name already present is enough to fail, and the set is then left as it was. A second
    // start-up without a clean-up in between ends here.
    if (g_classes.count(kCoreDialogClass) || g_classes.count(kCoreSplashClass)) {
        SetLastError(kErrorClassAlreadyExists);
        return FALSE;
    }
    g_classes = {kCoreDialogClass, kCoreSplashClass};
    return TRUE;
}

void coreUnregisterClasses() { g_classes.clear(); }

// A null name counts as not registered.
bool coreClassRegistered(const char* name) { return name && g_classes.count(name) != 0; }

CCoreDialog::CCoreDialog(UINT templateId, CWnd* parent) : CDialog(templateId, parent) {}

// Fails with -1 before the base class is asked to open anything, as a dialog does when its window
// class is unknown. All boxes below inherit this check.
INT_PTR CCoreDialog::DoModal() {
    if (!coreClassRegistered(kCoreDialogClass)) {
        SetLastError(kErrorCannotFindClass);
        return -1;
    }
    return CDialog::DoModal();
}

BOOL CCoreDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    if (HICON icon = LoadIcon(m_hResource, IDI_LEGACY_CORE)) {
        SetIcon(icon, TRUE);
        DestroyIcon(icon);
    }
    QWidget* box = widget();
    // The class's own painters take over their controls, as a registered class paints
    // every window made of it.
    if (coreClassRegistered(kCoreSplashClass))
        for (QWidget* child : box->findChildren<QWidget*>())
            if (child->property("hvClass").toString().compare(kCoreSplashClass, Qt::CaseInsensitive) == 0) {
                // The dialog owns the painters, which keeps them alive after this loop while the
                // controls they took over still need painting.
                splashes_.push_back(std::make_unique<CCoreSplash>());
                splashes_.back()->SubclassWindow(hv::ui::HwndOf(child));
            }
    // The remembered cursor can change while the box is open, so it is looked up again when the
    // box is shown and when the mouse enters or moves.
    box->installEventFilter(new EventHook(box, {QEvent::Enter, QEvent::MouseMove, QEvent::Show},
                                          [this] { ShowCurrentCursor(); }));
    // Sets the cursor once at opening, without waiting for the first mouse event.
    ShowCurrentCursor();
    return TRUE;
}

void CCoreDialog::ShowCurrentCursor() {
    QWidget* box = widget();
    if (!box) return;
    switch (RememberedCursor()) {
    case VolumeCursor::Busy: box->setCursor(Qt::WaitCursor); break;
    case VolumeCursor::Starting: box->setCursor(Qt::BusyCursor); break;
    // Any other state drops the box's own cursor, so it shows the inherited one again.
    default: box->unsetCursor();
    }
}

std::string CCoreSplash::VersionText() { return std::string("Version ") + kVersion; }

// TRUE reports the background as handled, so none is painted under the text.
BOOL CCoreSplash::OnEraseBkgnd(CDC*) { return TRUE; } // the box shows through

void CCoreSplash::OnPaint() {
    CPaintDC dc(this);
    const QFontMetrics metrics(widget()->font());
    dc.SetTextColor(RGB(255, 0, 0));
    dc.SetBkMode(TRANSPARENT);
    // The control is a strip of its own above the icon and the name: the line sits in its middle.
    const int y = std::max(0, (widget()->height() - metrics.height()) / 2);
    // The left edge is 65 horizontal dialog units, each a quarter of the average character width:
    // with 8-pixel characters that is 130 pixels. The vertical position is clamped to 0 when the
    // text is taller than the control.
    dc.TextOut(65 * metrics.averageCharWidth() / 4, y, VersionText());
}

// ---- the boxes ------------------------------------------------------------------------------------------
namespace {

// The option table is borrowed, not copied, so it must stay valid while the box opens and builds
// its text.
class CUsageDialog : public CCoreDialog {
public:
    CUsageDialog(CWnd* parent, const LegacyOption* table, int count)
        : CCoreDialog(IDD_LEGACY_USAGE, parent), table_(table), count_(count) {}
    BOOL OnInitDialog() override {
        CCoreDialog::OnInitDialog();
        SetDlgItemText(IDC_LEGACY_USAGE_TEXT, argumentUsageText(table_, count_).c_str());
        return TRUE;
    }
    BOOL OnCommand(WPARAM wp, LPARAM) override {
        // Every button ends the box; the text's own notifications do not.
        if (HIWORD(wp) != BN_CLICKED) return FALSE;
        // The id of the pressed button becomes the result of DoModal, and so of
        // argumentUsageDialog.
        EndDialog(LOWORD(wp));
        return TRUE;
    }

private:
    const LegacyOption* table_;
    int count_;
};

// Offers partitions and floppies in one list and leaves the chosen name in device, which the
// caller reads once DoModal has returned.
class CDeviceDialog : public CCoreDialog {
public:
    CDeviceDialog(LegacyCoreContext& core, CWnd* parent) : CCoreDialog(IDD_LEGACY_DEVICE, parent), core_(core) {}
    BOOL OnInitDialog() override {
        CCoreDialog::OnInitDialog();
        LegacyTextList devices;
        coreFillPartitionList(core_, devices);
        // Saved at once, because filling the floppy list may change the last error before it is
        // reported below.
        const DWORD error = GetLastError();
        coreFillFloppyList(core_, devices);
        if (devices.empty()) {
            SetLastError(error);
            ShowLastWin32Error(m_hWnd);
            ShowVolumeMessage(m_hWnd, 25014, DriverClientMessageText(25014), kCaption, VOLUME_MB_ICONERROR);
            // With nothing to choose from, the box ends during its own set-up and the caller sees
            // an ordinary cancel.
            EndDialog(IDCANCEL);
            return TRUE;
        }
        combo_.SubclassDlgItem(IDC_LEGACY_DEVICE_COMBO, this);
        for (const std::string& name : devices) combo_.AddString(name.c_str());
        combo_.SetCurSel(0);
        // A double click on the list chooses, as OK does.
        QWidget* list = combo_.widget();
        // Packs the control id and the notification code the way OnCommand takes them apart, so a
        // double click runs the same path as a combo box notification.
        auto doubleClick = [this] { OnCommand(MAKEWPARAM(IDC_LEGACY_DEVICE_COMBO, kComboDoubleClick), 0); };
        list->installEventFilter(new EventHook(list, {QEvent::MouseButtonDblClick}, doubleClick));
        // The drop-down list is a separate view whose viewport receives the mouse events, so the
        // hook on the combo box alone would miss double clicks there.
        if (auto* box = qobject_cast<QComboBox*>(list))
            box->view()->viewport()->installEventFilter(
                new EventHook(box->view(), {QEvent::MouseButtonDblClick}, doubleClick));
        return TRUE;
    }
    BOOL OnCommand(WPARAM wp, LPARAM lp) override {
        if (LOWORD(wp) == IDC_LEGACY_DEVICE_COMBO && HIWORD(wp) == kComboDoubleClick) {
            OnOK();
            return TRUE;
        }
        return CCoreDialog::OnCommand(wp, lp);
    }
    void OnOK() override {
        const int selected = combo_.GetCurSel();
        // Without a selection the index is negative and device keeps its earlier content, which is
        // empty on a first use.
        if (selected >= 0) combo_.GetLBText(selected, device);
        if (device.size() > kDevicePathMax) device.resize(kDevicePathMax);
        EndDialog(IDOK);
    }
    CString device;

private:
    LegacyCoreContext& core_;
    CComboBox combo_;
};

// Takes a password and its repetition and copies them to the caller's buffers only when
// corePasswordFieldsAcceptable agrees for this volume type. Each temporary copy is wiped before
// the method that made it returns.
class CPasswordDialog : public CCoreDialog {
public:
    CPasswordDialog(CWnd* parent, int volumeType) : CCoreDialog(IDD_LEGACY_PASSWORD, parent), type_(volumeType) {}
    BOOL OnInitDialog() override {
        CCoreDialog::OnInitDialog();
        password_.SubclassDlgItem(IDC_LEGACY_PASSWORD, this);
        repeated_.SubclassDlgItem(IDC_LEGACY_PASSWORD_REPEAT, this);
        password_.LimitText(static_cast<int>(kLegacyCorePasswordMax));
        repeated_.LimitText(static_cast<int>(kLegacyCorePasswordMax));
        // Sets the OK button for the fields as they stand at opening; later changes reach Update
        // through EN_CHANGE.
        Update();
        return TRUE;
    }
    BOOL OnCommand(WPARAM wp, LPARAM lp) override {
        if (HIWORD(wp) == EN_CHANGE &&
            (LOWORD(wp) == IDC_LEGACY_PASSWORD || LOWORD(wp) == IDC_LEGACY_PASSWORD_REPEAT)) {
            Update();
            return TRUE;
        }
        return CCoreDialog::OnCommand(wp, lp);
    }
    void OnOK() override {
        CString first, second;
        password_.GetWindowText(first);
        repeated_.GetWindowText(second);
        // Tests again here instead of relying on the state of the OK button.
        const bool acceptable = corePasswordFieldsAcceptable(type_, first, second);
        if (acceptable) {
            // Writes at most kLegacyCorePasswordMax characters and a terminator, which is the size
            // corePasswordDialog declares for both buffers.
            snprintf(out_first, kLegacyCorePasswordMax + 1, "%s", first.c_str());
            snprintf(out_second, kLegacyCorePasswordMax + 1, "%s", second.c_str());
        }
        // The wipes come before the early return, so a refused entry leaves no copy in these
        // strings either.
        WipeString(first);
        WipeString(second);
        if (!acceptable) return;
        Clear();
        EndDialog(IDOK);
    }
    // Leaves the output buffers as the caller passed them, so only IDOK means that they were
    // filled.
    void OnCancel() override {
        Clear();
        EndDialog(IDCANCEL);
    }
    // Both point to buffers owned by the caller and must be set before DoModal, since OnOK writes
    // through them.
    char* out_first = nullptr;
    char* out_second = nullptr;

private:
    void Update() {
        CString first, second;
        password_.GetWindowText(first);
        repeated_.GetWindowText(second);
        if (CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(corePasswordFieldsAcceptable(type_, first, second));
        WipeString(first);
        WipeString(second);
    }
    // The fields are emptied before the box goes, so no entry outlives it on screen.
    void Clear() {
        password_.SetWindowText("");
        repeated_.SetWindowText("");
    }
    int type_;
    CEdit password_, repeated_;
};

class CNoticeDialog : public CCoreDialog {
public:
    // Keeps its own copy of the text, with null turned into an empty one.
    CNoticeDialog(CWnd* parent, const char* text) : CCoreDialog(IDD_LEGACY_NOTICE, parent), text_(text ? text : "") {}
    BOOL OnInitDialog() override {
        CCoreDialog::OnInitDialog();
        SetDlgItemText(IDC_LEGACY_NOTICE_TEXT, text_.c_str());
        return TRUE;
    }
    void OnOK() override { Answer(); }
    void OnCancel() override { Answer(); }

private:
    // Both ways of closing the box lead here, so the result tells whether the check box was ticked
    // and not which button was used: a ticked box closed with Cancel still gives IDOK.
    void Answer() { EndDialog(IsDlgButtonChecked(IDC_LEGACY_NOTICE_CHECK) == BST_CHECKED ? IDOK : IDCANCEL); }
    std::string text_;
};

} // namespace

INT_PTR argumentUsageDialog(CWnd* parent, const LegacyOption* table, int count) {
    CUsageDialog dialog(parent, table, count);
    return dialog.DoModal();
}

INT_PTR coreDeviceDialog(LegacyCoreContext& core, CWnd* parent, std::string* device) {
    CDeviceDialog dialog(core, parent);
    const INT_PTR result = dialog.DoModal();
    // The string is changed only on IDOK, and a null pointer is accepted from a caller that needs
    // just the result.
    if (result == IDOK && device) *device = dialog.device;
    return result;
}

BOOL coreOpenFileDialog(CWnd* parent, UINT titleId, std::string* path) {
    CFileDialogEx dialog(TRUE, "vol", nullptr, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST,
                         "Halvorn Files (*.vol)|*.vol||", parent);
    // Kept in a local because m_ofn stores only a pointer to the characters, which must stay valid
    // until DoModal returns.
    const std::string title = LoadResourceText(titleId);
    dialog.m_ofn.lpstrTitle = title.c_str();
    dialog.m_ofn.nMaxFile = kDevicePathMax;
    // A cancelled or failed dialog gives FALSE and leaves path alone.
    if (dialog.DoModal() != IDOK) return FALSE;
    if (path) *path = dialog.GetPathName();
    return TRUE;
}

INT_PTR corePasswordDialog(CWnd* parent, int volumeType, char password[kLegacyCorePasswordMax + 1],
                           char repeated[kLegacyCorePasswordMax + 1]) {
    CPasswordDialog dialog(parent, volumeType);
    dialog.out_first = password;
    dialog.out_second = repeated;
    return dialog.DoModal();
}

// Suits templates that need nothing beyond the standard handling of the base class.
INT_PTR corePlainDialog(CWnd* parent, UINT templateId) {
    CCoreDialog dialog(templateId, parent);
    return dialog.DoModal();
}

INT_PTR coreNoticeDialog(CWnd* parent, const char* text) {
    CNoticeDialog dialog(parent, text);
    return dialog.DoModal();
}

// ---- painting helpers ----------------------------------------------------------------------------------
BOOL coreDrawBitmap(LegacyCoreContext& core, CDC* dc, UINT bitmapId, int x, int y) {
    // FALSE is returned for a missing device context or bitmap before any slot of the core is
    // used.
    if (!dc) return FALSE;
    HBITMAP handle = LoadBitmap(nullptr, bitmapId);
    if (!handle) return FALSE;
    CBitmap bitmap;
    bitmap.Attach(handle);
    CDC memory;
    memory.CreateCompatibleDC(dc);
    CBitmap* previous = memory.SelectObject(&bitmap);
    const SIZE size = bitmap.GetSize();
    const BOOL drawn = dc->BitBlt(x, y, size.cx, size.cy, &memory, 0, 0, SRCCOPY);
    // The bitmap must be out of the memory context before it is given away or deleted, as GDI does
    // not delete a bitmap that is still selected.
    memory.SelectObject(previous);
    // The core keeps what it drew with until the clean-up; with every place taken the
    // bitmap goes at once.
    for (void*& slot : core.gdiObjects)
        if (!slot) {
            // Detach passes ownership to the core, so the destructor of bitmap no longer deletes
            // the handle. Every successful load takes a new slot, even for the same bitmap id.
            slot = bitmap.Detach();
            break;
        }
    return drawn;
}

int coreGdiObjectCount(const LegacyCoreContext& core) {
    int count = 0;
    // The comparison adds 1 for a filled slot and 0 for a free one.
    for (void* slot : core.gdiObjects) count += slot != nullptr;
    return count;
}

// ---- help ----------------------------------------------------------------------------------------------
HWND coreShowHelp(LegacyCoreContext& core, HWND owner) {
    core.helpWindow = HtmlHelp(owner, coreHelpFile(core).c_str(), HH_DISPLAY_TOPIC, 0);
    return core.helpWindow;
}

void coreCloseHelp(LegacyCoreContext& core) {
    // The user may have closed the help window already, so the stored handle is tested before use.
    if (core.helpWindow && IsWindow(core.helpWindow))
        if (QWidget* window = hv::ui::WidgetOf(core.helpWindow)) window->close();
    // Cleared in every case, which makes a second call do nothing.
    core.helpWindow = nullptr;
}

// ---- start-up and clean-up --------------------------------------------------------------------------
void coreStartup(LegacyCoreContext& core) {
    OsVersionInfo info{};
    if (!COsVersion().GetVersionInfo(info)) coreFatalError(25047);
    if (!coreRegisterClasses()) coreFatalError(25008);
    // Asks for initial ownership under a fixed name, through which another running instance is
    // noticed.
    HANDLE mutex = CreateMutex(nullptr, TRUE, kCaption);
    if (!mutex) coreFatalError(25017);
    // CreateMutex returns a valid handle even when the name already exists, so only the last error
    // tells the two cases apart. It has to be read before another call can replace it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) coreFatalError(25018);
    // Hands the mutex and the manual's path over to the core context before the driver is opened
    // with that same context.
    coreStartupState(core, LegacyOsClass(), mutex, win32::ProgramFolder() + "/MANUAL.hlp");
    coreOpenDriver(core);
    // Only the value 1 counts as a started helper service; any other result is fatal.
    if (coreStartHelperService() != 1) coreFatalError(25015);
}

void coreCleanup(LegacyCoreContext& core) {
    for (void*& slot : core.gdiObjects) {
        if (slot) DeleteObject(slot);
        // Emptying each slot keeps a repeated clean-up from deleting the same object twice.
        slot = nullptr;
    }
    // From here on the core's boxes fail to open until the classes are registered again, so none
    // should be needed later in the shutdown.
    coreUnregisterClasses();
    coreReleaseState(core);
}
