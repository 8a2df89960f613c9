// The windows of the legacy core's procedural front end: its dialog class (every box of the
// core is one: the core's icon, and the wait cursor the core shows stays shown over it),
// its splash class (the version in red), the usage box, the device choice, the open-file
// dialog for volumes, the password fields, a plain box and a notice whose check box
// decides its answer; and the start-up and clean-up that register and unregister the two
// classes. Templates, icon and control numbers are HVRes's (resources/HVRes/legacy_ids.h).
#pragma once

#include "legacy/client/core_utils.h"
#include "platform/ui/wnd.h"
#include "resources/HVRes/legacy_ids.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// ---- the two window classes -------------------------------------------------------------------------
inline constexpr char kCoreDialogClass[] = "COREDLG";
inline constexpr char kCoreSplashClass[] = "CORESPLASH";
// Registers both classes; FALSE (ERROR_CLASS_ALREADY_EXISTS) when they already are.
BOOL coreRegisterClasses();
void coreUnregisterClasses();
bool coreClassRegistered(const char* name);

// The splash class: paints "Version V1.0.1" in red on a transparent ground, 65/4 dialog
// base units across and 5 down. Binds to a "CORESPLASH" control of a template.
class CCoreSplash : public CWnd {
public:
    static std::string VersionText();
    BOOL OnEraseBkgnd(CDC* dc) override;
    void OnPaint() override;
};

// The core's dialog class. A box of an unregistered class does not open: DoModal answers
// -1 with ERROR_CANNOT_FIND_WND_CLASS.
class CCoreDialog : public CDialog {
public:
    explicit CCoreDialog(UINT templateId, CWnd* parent = nullptr);
    INT_PTR DoModal() override;
    BOOL OnInitDialog() override;
    // The cursor the core shows now over the box (the wait cursor while the core works).
    void ShowCurrentCursor();

private:
    std::vector<std::unique_ptr<CCoreSplash>> splashes_;
};

// ---- the boxes ------------------------------------------------------------------------------------------
// The usage box: one line per option, long and short name, in edit control 1025. Closing
// it or any button ends it.
INT_PTR argumentUsageDialog(CWnd* parent, const LegacyOption* table, int count);

// The device choice: the partitions the driver can open ("\Device\Harddisk%d\Partition%d")
// and the floppy drives. None at all shows the system's text for the last error and text
// 25014 and cancels. OK, or a double click on the list, answers IDOK with the device
// (at most 260 characters).
INT_PTR coreDeviceDialog(LegacyCoreContext& core, CWnd* parent, std::string* device);

// The open-file dialog for volumes ("Halvorn Files (*.vol)", default extension "vol", the
// folder must exist, so a new volume may be named too), its title the text `titleId`. TRUE
// with the chosen path.
BOOL coreOpenFileDialog(CWnd* parent, UINT titleId, std::string* path);

// The password fields: OK is enabled while the two entries (at most 100 characters each)
// agree and are long enough for the header family (corePasswordFieldsAcceptable). On OK
// both entries are copied out (zero-terminated, 101 bytes each) and every copy the box
// made is wiped, the fields emptied.
INT_PTR corePasswordDialog(CWnd* parent, int volumeType, char password[kLegacyCorePasswordMax + 1],
                           char repeated[kLegacyCorePasswordMax + 1]);

// A plain box of the core (OK, Cancel or closing end it), such as the splash box.
INT_PTR corePlainDialog(CWnd* parent, UINT templateId);
// A notice: `text` in control 25201; however it is closed, the answer is IDOK when check box
// 25200 is ticked, else IDCANCEL.
INT_PTR coreNoticeDialog(CWnd* parent, const char* text);

// ---- painting helpers ----------------------------------------------------------------------------------
// Draws bitmap `bitmapId` of the resource library at (x, y) through a memory device context.
// The context keeps the bitmap among its drawing objects until the clean-up.
BOOL coreDrawBitmap(LegacyCoreContext& core, CDC* dc, UINT bitmapId, int x, int y);
// The drawing objects the context keeps (the clean-up deletes them): at most five.
inline constexpr int kCoreGdiObjects = LegacyCoreContext::kGdiObjects;
int coreGdiObjectCount(const LegacyCoreContext& core);

// ---- help ----------------------------------------------------------------------------------------------
// The help file the start-up found, in the help window (one per process); its window.
HWND coreShowHelp(LegacyCoreContext& core, HWND owner);
// Closes the help window the context opened, when it is still open.
void coreCloseHelp(LegacyCoreContext& core);

// ---- start-up and clean-up --------------------------------------------------------------------------
// The procedural start-up: the system version (25047), the two window classes (25008), the
// program's named mutex (25017; 25018 when another instance holds it), the driver (its
// result is the caller's to ask again), the help file "MANUAL.hlp" beside the program and
// the helper service (25015), all kept in `core`. Each failure is fatal: a beep, the text,
// exit code 1.
void coreStartup(LegacyCoreContext& core);
// Closes the device and the mutex, deletes the context's drawing objects, unregisters both
// classes and clears the module state.
void coreCleanup(LegacyCoreContext& core);
