// The class library's window objects on Qt widgets. A CWnd is attached to one widget
// (its m_hWnd, see hwnd.h); messages sent to the window reach CWnd::WindowProc, which
// dispatches commands, notifications, timers and help to the virtual handlers.
//
// Commands: a control's click or change is sent to the nearest ancestor window that has
// a CWnd as WM_COMMAND (id and notification code in wParam, the control's handle in
// lParam). OnCommand first offers it to the control's own CWnd (OnChildNotify: the
// reflection custom controls use), then to the handlers registered with OnCommandId /
// OnNotifyId (the message-map entries of the class), then answers FALSE.
//
// Keys: every key press inside a window that has a CWnd goes through PreTranslateMessage
// of each CWnd from the focused widget up to its top-level window, before the focused
// widget sees it; TRUE swallows the key.
#pragma once

#include "platform/ui/cstring.h"
#include "platform/ui/gdi.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

#include <QtCore/qnamespace.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QWidget;
class QTimer;
class CWnd;

class CObject {
public:
    virtual ~CObject() = default;
};

class CCmdTarget : public CObject {
public:
    // Looks up a registered handler for the command (code 0 for menu and button commands).
    virtual BOOL OnCmdMsg(UINT id, int code, void* extra, void* handler_info);
    void OnCommandId(UINT id, std::function<void()> handler);
    void OnNotifyId(UINT id, UINT code, std::function<void()> handler);
    void OnCommandRange(UINT first, UINT last, std::function<void(UINT)> handler);

private:
    std::map<std::pair<UINT, int>, std::function<void()>> handlers_;
    std::vector<std::tuple<UINT, UINT, std::function<void(UINT)>>> ranges_;
};

class CWnd : public CCmdTarget {
public:
    CWnd();
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }
    QWidget* widget() const;

    // The CWnd of a handle: the attached object, or a temporary one that the widget owns.
    static CWnd* FromHandle(HWND h);
    static CWnd* FromHandlePermanent(HWND h);
    BOOL Attach(HWND h);
    HWND Detach();
    // Binds the object to an existing window. A class that paints itself puts a widget of
    // its own in place of the template control (CreateControlWidget); the new widget
    // takes over the id, position, size, text, style and tab order.
    BOOL SubclassWindow(HWND h);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND UnsubclassWindow() { return Detach(); }

    // Creates a window of a class ("Button", "Edit", "Static"... or nullptr/"" for a plain
    // window that this object paints). A child when a parent is given.
    virtual BOOL CreateEx(DWORD ex_style, LPCTSTR class_name, LPCTSTR window_name, DWORD style, int x, int y,
                          int cx, int cy, HWND parent, UINT id);
    BOOL CreateEx(DWORD ex_style, LPCTSTR class_name, LPCTSTR window_name, DWORD style, const RECT& r,
                  CWnd* parent, UINT id);
    virtual BOOL Create(LPCTSTR class_name, LPCTSTR window_name, DWORD style, const RECT& r, CWnd* parent,
                        UINT id);
    virtual BOOL DestroyWindow();

    // ---- messages ----
    LRESULT SendMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0);
    BOOL PostMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0);
    virtual LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp);
    virtual LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp);
    virtual BOOL OnCommand(WPARAM wp, LPARAM lp);
    virtual BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result);
    virtual BOOL OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
    virtual BOOL PreTranslateMessage(MSG* msg);
    virtual void OnTimer(UINT_PTR id);
    virtual void OnPaint();
    virtual BOOL OnEraseBkgnd(CDC* dc);
    virtual void OnSize(UINT type, int cx, int cy);
    virtual void OnShowWindow(BOOL show, UINT status);
    virtual void OnLButtonDown(UINT flags, POINT p);
    virtual void OnLButtonUp(UINT flags, POINT p);
    virtual void OnLButtonDblClk(UINT flags, POINT p);
    virtual void OnRButtonUp(UINT flags, POINT p);
    virtual void OnMouseMove(UINT flags, POINT p);
    virtual void OnMouseLeave();
    virtual void OnSetFocus(HWND old);
    virtual void OnKillFocus(HWND next);
    virtual void OnDestroy();
    virtual void PostNcDestroy();
    // Widget to use in place of a template control when subclassing; nullptr keeps the
    // template's own widget (the standard controls).
    virtual QWidget* CreateControlWidget(QWidget* parent);
    // Runs each time the object has been bound to a widget (created, subclassed or
    // attached), with the widget's id, style and text already set.
    virtual void OnWidgetAttached();

    // ---- window functions ----
    int GetDlgCtrlID() const;
    CWnd* GetDlgItem(int id) const;
    CWnd* GetParent() const;
    CWnd* GetTopLevelParent() const;
    CWnd* GetWindow(UINT relation) const;
    void GetWindowRect(LPRECT r) const;
    void GetClientRect(LPRECT r) const;
    void ScreenToClient(LPPOINT p) const;
    void ScreenToClient(LPRECT r) const;
    void ClientToScreen(LPPOINT p) const;
    void ClientToScreen(LPRECT r) const;
    BOOL SetWindowPos(const CWnd* insert_after, int x, int y, int cx, int cy, UINT flags);
    void MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE);
    void MoveWindow(LPCRECT r, BOOL repaint = TRUE);
    BOOL ShowWindow(int cmd);
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL IsWindowVisible() const;
    void SetWindowText(LPCTSTR text);
    // The window's icon (its title bar and task switcher); both sizes come from one picture.
    // Returns the icon given.
    HICON SetIcon(HICON icon, BOOL big);
    void GetWindowText(CString& text) const;
    CString GetWindowTextString() const;
    int GetWindowTextLength() const;
    void Invalidate(BOOL erase = TRUE);
    void InvalidateRect(LPCRECT r, BOOL erase = TRUE);
    void UpdateWindow();
    void RedrawWindow() { Invalidate(); }
    void CenterWindow(CWnd* alternate_owner = nullptr);
    DWORD GetStyle() const;
    DWORD GetExStyle() const;
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
    BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT flags = 0);
    CWnd* SetFocus();
    void SetFont(CFont* font, BOOL redraw = TRUE);
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse_ms, void* unused = nullptr);
    BOOL KillTimer(UINT_PTR id);
    void SetDlgItemText(int id, LPCTSTR text);
    int GetDlgItemText(int id, CString& text) const;
    void SetDlgItemInt(int id, UINT value, BOOL is_signed = TRUE);
    UINT GetDlgItemInt(int id, BOOL* translated = nullptr, BOOL is_signed = TRUE) const;
    void CheckDlgButton(int id, UINT check);
    UINT IsDlgButtonChecked(int id) const;
    LRESULT SendDlgItemMessage(int id, UINT msg, WPARAM wp = 0, LPARAM lp = 0);
    BOOL IsChild(const CWnd* other) const;

    // Internal: event bridging from the widget.
    void AttachWidget(QWidget* w);
    void WidgetDestroyed();

protected:
    bool owns_widget_ = false;

private:
    std::map<UINT_PTR, QTimer*> timers_;
};

// Command notification to the nearest window ancestor that has a CWnd (see above).
namespace hv::ui {
// The MK_ flags of a mouse message for Qt's button and modifier state.
UINT MouseKeyFlags(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers);
void SendCommandToParent(QWidget* control, WORD code);
// Notification to the nearest ancestor CWnd as WM_NOTIFY with an NMHDR (or a larger
// record that begins with one).
LRESULT SendNotifyToParent(QWidget* control, NMHDR* header);
// Makes the widget of a window class ("Button", "Edit", ...) with the kind's style bits;
// an unknown class gives a plain widget that its CWnd paints.
QWidget* CreateControlOfClass(const std::string& class_name, DWORD style, const std::string& text,
                              QWidget* parent);
// A plain window whose CWnd paints it.
QWidget* NewPlainWindow(QWidget* parent);
} // namespace hv::ui

// ---- standard controls ---------------------------------------------------------------------------
class CStatic : public CWnd {
public:
    HICON SetIcon(HICON icon);
    HBITMAP SetBitmap(HBITMAP bitmap);
};

class CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int check);
    UINT GetButtonStyle() const;
};

class CEdit : public CWnd {
public:
    BOOL SetReadOnly(BOOL read_only = TRUE);
    void LimitText(int max_chars);
    void SetSel(int start, int end);
    void ReplaceSel(LPCTSTR text);
};

class CComboBox : public CWnd {
public:
    int AddString(LPCTSTR text);
    int InsertString(int index, LPCTSTR text);
    int DeleteString(int index);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    void GetLBText(int index, CString& text) const;
    int FindStringExact(int start, LPCTSTR text) const;
    int SetItemData(int index, DWORD_PTR data);
    DWORD_PTR GetItemData(int index) const;
};

class CListBox : public CWnd {
public:
    int AddString(LPCTSTR text);
    int InsertString(int index, LPCTSTR text);
    int DeleteString(int index);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    void GetText(int index, CString& text) const;
    int SetItemData(int index, DWORD_PTR data);
    DWORD_PTR GetItemData(int index) const;
};

class CProgressCtrl : public CWnd {
public:
    void SetRange32(int lower, int upper);
    int SetPos(int pos);
    int GetPos() const;
};

// A view: a window that draws through OnDraw and deletes itself when its window is
// destroyed (so it is always made with new). A view may belong to a document
// (docview.h), which tells it of changes through OnUpdate.
class CDocument;
class CView : public CWnd {
public:
    ~CView() override;
    virtual void OnDraw(CDC* dc) = 0;
    void OnPaint() override;
    void PostNcDestroy() override;

    CDocument* GetDocument() const { return m_pDocument; }
    // After the view and its document are set up (the frame calls it once).
    virtual void OnInitialUpdate();
    // A change announced by UpdateAllViews; the base repaints.
    virtual void OnUpdate(CView* sender, LPARAM hint, CObject* hint_object);

    CDocument* m_pDocument = nullptr; // set by CDocument::AddView
};

// ---- data exchange ---------------------------------------------------------------------------------
class CDataExchange {
public:
    CDataExchange(CWnd* dlg, BOOL save) : m_bSaveAndValidate(save), m_pDlgWnd(dlg) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
    // A failed validation: stops the exchange (UpdateData returns FALSE).
    void Fail();
    bool failed = false;
};

void DDX_Control(CDataExchange* dx, int id, CWnd& control);
void DDX_Text(CDataExchange* dx, int id, CString& value);
void DDX_Text(CDataExchange* dx, int id, std::string& value);
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, UINT& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
void DDX_Radio(CDataExchange* dx, int id, int& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
void DDX_CBString(CDataExchange* dx, int id, CString& value);
void DDX_LBIndex(CDataExchange* dx, int id, int& index);
void DDV_MaxChars(CDataExchange* dx, const CString& value, int max_chars);
void DDV_MinMaxInt(CDataExchange* dx, int value, int min_value, int max_value);

// ---- dialogs -------------------------------------------------------------------------------------------
class CDialog : public CWnd {
public:
    CDialog();
    explicit CDialog(UINT template_id, CWnd* parent = nullptr);
    ~CDialog() override;

    // Builds the dialog from its template and runs it; IDOK, IDCANCEL or the EndDialog
    // value; -1 when the template is missing.
    virtual INT_PTR DoModal();
    // A modeless dialog (or, with WS_CHILD in the template, a child window of the parent).
    BOOL Create(UINT template_id, CWnd* parent = nullptr);
    using CWnd::Create;
    void EndDialog(int result);
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange* dx);
    BOOL UpdateData(BOOL save = TRUE);
    void NextDlgCtrl();
    void GotoDlgCtrl(CWnd* control);
    void SetDefID(UINT id);

    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    UINT GetTemplateId() const { return m_nIDHelp; }

    UINT m_nIDHelp = 0; // the template id
    CWnd* m_pParentWnd = nullptr;
    HINSTANCE m_hResource = nullptr; // nullptr: the current module's resource library

protected:
    friend class CPropertySheet;
    // Builds the window from the template (a top-level dialog, or a child of `parent`
    // when the template has WS_CHILD or `as_child` is set), without running OnInitDialog.
    BOOL BuildFromTemplate(QWidget* parent_widget, bool as_child = false);
    int modal_result_ = 0;
    bool modal_ = false;
};

namespace hv::ui {
// Builds the widget of a dialog template with its controls; dialog units are converted
// with the template's font as the platform does (x * avg width / 4, y * height / 8).
QWidget* BuildDialogWidget(const HvDialogTemplate& t, QWidget* parent, bool child);
SIZE TemplateSizeInPixels(const HvDialogTemplate& t);
// Converts a rectangle in dialog units of `dialog` to pixels (MapDialogRect).
void MapDialogRect(HWND dialog, LPRECT r);
} // namespace hv::ui
