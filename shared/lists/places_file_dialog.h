// An open or save dialog with a places bar: five large buttons at its left (History, My
// Documents, Desktop, Favourites, Web Folders) that move the dialog to those folders, a split
// button "&Open"/"&Save" with a menu in place of OK, and an optional picture preview beside
// the file list. It is the file dialog's own runner with widgets added through its hook.
#pragma once

#include "platform/ui/imagelist.h"
#include "shared/controls/menu_button.h"
#include "shared/lists/file_dialogs.h"

#include <QImage>

#include <atomic>
#include <memory>

class QGridLayout;
class QWidget;

// Places-bar button commands, the preview check box and the open/save button's commands.
#define ID_PLACES_HISTORY 4097
#define ID_PLACES_DOCUMENTS 4098
#define ID_PLACES_DESKTOP 4099
#define ID_PLACES_FAVOURITES 4100
#define ID_PLACES_WEB_FOLDERS 4101
#define IDC_PLACES_PREVIEW 4102
#define ID_PLACES_OPEN 34200
#define ID_PLACES_OPEN_FILTER 34201
#define ID_PLACES_LAST_COMMAND 34224
#define ID_PLACES_TOGGLE_PREVIEW 34225

// One button of the places bar: a 32 x 32 icon over its caption, painted flat or classic.
// A release inside selects it and posts its command to the dialog.
class CPlacesBarButton : public CWnd {
public:
    ~CPlacesBarButton() override;
    // The window to notify is the parent's parent (the dialog around the places area).
    BOOL Create(LPCTSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id, CImageList* icons,
                int icon);
    using CWnd::Create;

    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
    void OnLButtonDown(UINT flags, POINT p) override;
    void OnLButtonUp(UINT flags, POINT p) override;
    void OnMouseMove(UINT flags, POINT p) override;
    void OnWidgetAttached() override;

    CImageList* m_pIcons = nullptr; // not owned
    CString m_strCaption;
    CWnd* m_pNotify = nullptr;
    BOOL m_bSelected = FALSE;
    int m_nIcon = 0;
    UINT m_nID = 0;
    BOOL m_bHover = FALSE;
    BOOL m_bPressed = FALSE;
    BOOL m_bActive = FALSE;
};

class BXFileDialog : public CFileDialog {
public:
    BXFileDialog(BOOL open, BOOL preview, BOOL sizing, LPCTSTR default_ext = nullptr,
                 LPCTSTR file_name = nullptr, DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                 LPCTSTR filter = nullptr, CWnd* parent = nullptr);
    ~BXFileDialog() override;

    // 1: the flat places bar; anything else the classic one.
    void SetStyle(int style);
    // Menu commands of the open/save button, kept as no-ops.
    void AddMenuCommand(LPCTSTR text);
    void AddMenuCommand(UINT string_id);

    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;

    // Process-wide: TRUE when the last dialog made or styled has the flat style.
    static BOOL s_bFlatStyle;

    // What a test or a caller may look at while the dialog runs.
    CPlacesBarButton* PlacesButton(int index) {
        return index >= 0 && index < 5 ? &m_btnPlaces[index] : nullptr;
    }
    CSplitButton& OpenSaveButton() { return m_btnOpenSave; }
    const CString& PreviewPath() const { return m_strPreviewPath; }
    // The picture the preview shows (null when none), and whether it is still being read.
    const QImage& PreviewPicture() const { return m_picture; }
    bool PreviewPending() const { return m_bPreviewPending; }
    QWidget* PreviewWidget() const;

protected:
    virtual BOOL OnInitDialog();
    void OnHookDialog(QFileDialog& dialog) override;
    void OnFileNameChange() override;
    void OnFolderChange() override;
    // Draws the preview pane's frame and picture.
    void DrawPreview(CDC* dc);

private:
    class CPreviewWnd : public CWnd {
    public:
        BXFileDialog* m_pOwner = nullptr;
        void OnPaint() override;
    };

    void Layout(QFileDialog& dialog);
    void PartialLayout();
    void Navigate(UINT id);
    void SelectPlace(UINT id);
    void LoadPreview();
    static std::string PlaceFolder(UINT id);

    CSplitButton m_btnOpenSave;
    CPlacesBarButton m_btnPlaces[5];
    CImageList m_imgPlaces;
    int m_nButtonHeight = 0;
    int m_nPreviewWidth = 0;
    int m_nPlacesWidth = 0;
    CString m_strPreviewPath;
    CButton m_wndPreviewCheck;
    RECT m_rcPreview{0, 0, 0, 0};
    BOOL m_bOpen;
    BOOL m_bPreviewOn;
    BOOL m_bPreviewShown;
    BOOL m_bFolderChanged = FALSE;
    BYTE m_bFirstSize = 1;
    int m_nStyle = 1;

    // What the preview's worker shares with the dialog (touched on the UI thread but for the
    // generation): the dialog that is still there, and the selection's count.
    struct PreviewState {
        BXFileDialog* owner = nullptr;
        std::atomic<unsigned> generation{0};
    };
    std::shared_ptr<PreviewState> m_pPreview = std::make_shared<PreviewState>();
    bool m_bPreviewPending = false;
    CPreviewWnd m_wndPreview;
    QImage m_picture;
    QWidget* m_pHook = nullptr;     // the template's window (the places area's parent)
    QGridLayout* m_pGrid = nullptr; // the dialog's layout, rearranged
    QWidget* m_pSplitter = nullptr; // the dialog's list (with its hidden sidebar)
};
