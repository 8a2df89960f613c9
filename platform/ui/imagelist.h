// Image lists, popup menus, tooltips.
#pragma once

#include "platform/ui/cstring.h"
#include "platform/ui/win_types.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QImage;
class QPainter;
class CDC;
class CWnd;

#define ILC_MASK 0x0001
#define ILC_COLOR 0x0000
#define ILC_COLOR4 0x0004
#define ILC_COLOR8 0x0008
#define ILC_COLOR16 0x0010
#define ILC_COLOR24 0x0018
#define ILC_COLOR32 0x0020
#define ILD_NORMAL 0x0000
#define ILD_TRANSPARENT 0x0001

class CImageList {
public:
    CImageList();
    ~CImageList();
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;

    BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
    // A strip bitmap from the resource library cut into cx-wide images.
    BOOL Create(UINT bitmap_id, int cx, int grow, COLORREF mask);
    BOOL DeleteImageList();
    HIMAGELIST GetSafeHandle() const;
    static CImageList* FromHandle(HIMAGELIST h);
    bool IsCreated() const { return created_; }
    // Adds a copy of the icon scaled to the list's size; the index or -1.
    int Add(HICON icon);
    int Add(const QImage& image);
    BOOL Remove(int index);
    int Replace(int index, HICON icon);
    int GetImageCount() const;
    SIZE GetIconSize() const { return SIZE{cx_, cy_}; }
    // A new icon the caller destroys (DestroyIcon); nullptr for a bad index.
    HICON ExtractIcon(int index) const;
    const QImage* Image(int index) const;
    BOOL Draw(CDC* dc, int index, POINT p, UINT style) const;
    // Overlay `overlay` (1 to 15) is the list's image `image`; -1 for one not set.
    BOOL SetOverlayImage(int image, int overlay);
    int GetOverlayImage(int overlay) const;

private:
    bool created_ = false;
    int overlays_[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int cx_ = 0, cy_ = 0;
    std::vector<QImage> images_;
};

// ---- menus -----------------------------------------------------------------------------------------
#define MF_STRING 0x0000
#define MF_ENABLED 0x0000
#define MF_BYCOMMAND 0x0000
#define MF_GRAYED 0x0001
#define MF_DISABLED 0x0002
#define MF_CHECKED 0x0008
#define MF_POPUP 0x0010
#define MF_BYPOSITION 0x0400
#define MF_SEPARATOR 0x0800
#define MF_UNCHECKED 0x0000
#define TPM_LEFTALIGN 0x0000
#define TPM_CENTERALIGN 0x0004
#define TPM_RIGHTALIGN 0x0008
#define TPM_LEFTBUTTON 0x0000
#define TPM_RIGHTBUTTON 0x0002
#define TPM_NONOTIFY 0x0080
#define TPM_RETURNCMD 0x0100

class CMenu {
public:
    struct Item {
        UINT id = 0;
        UINT flags = 0;
        CString text;
        std::shared_ptr<CMenu> popup;
    };
    CMenu();
    ~CMenu();
    BOOL CreatePopupMenu();
    BOOL CreateMenu() { return CreatePopupMenu(); }
    BOOL LoadMenu(UINT id, HINSTANCE h = nullptr); // nullptr: the current resource library
    BOOL DestroyMenu();
    HMENU GetSafeHmenu() const;
    static CMenu* FromHandle(HMENU h);
    BOOL AppendMenu(UINT flags, UINT_PTR id_or_popup = 0, LPCTSTR text = nullptr);
    BOOL InsertMenu(UINT position, UINT flags, UINT_PTR id_or_popup = 0, LPCTSTR text = nullptr);
    BOOL DeleteMenu(UINT position, UINT flags);
    BOOL RemoveMenu(UINT position, UINT flags) { return DeleteMenu(position, flags); }
    UINT CheckMenuItem(UINT id, UINT check);
    UINT EnableMenuItem(UINT id, UINT enable);
    UINT GetMenuItemCount() const;
    UINT GetMenuItemID(int position) const;
    int GetMenuString(UINT id, CString& text, UINT flags) const;
    UINT GetMenuState(UINT id, UINT flags) const;
    CMenu* GetSubMenu(int position) const;
    // The item shown in bold (a command id; 0 for none).
    BOOL SetDefaultItem(UINT id) {
        default_item_ = id;
        return TRUE;
    }
    UINT GetDefaultItem() const { return default_item_; }
    // Shows the menu at a screen point. With TPM_RETURNCMD the chosen id is returned (0
    // for none); otherwise the choice goes to `owner` as a WM_COMMAND and TRUE is returned.
    BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT unused = nullptr);
    const std::vector<Item>& items() const { return items_; }

private:
    const Item* Find(UINT id_or_pos, UINT flags) const;
    Item* Find(UINT id_or_pos, UINT flags);
    bool created_ = false;
    std::vector<Item> items_;
    UINT default_item_ = 0;
};

namespace hv::ui {
// Chooses from a popup menu instead of showing it (tests): given the menu, returns the
// command id picked, or 0. An empty function restores the real popup.
using MenuChooser = std::function<UINT(const CMenu& menu, POINT at)>;
MenuChooser SetMenuChooser(MenuChooser chooser);
} // namespace hv::ui

// ---- tooltips -----------------------------------------------------------------------------------------
#define TTS_ALWAYSTIP 0x01
#define TTS_NOPREFIX 0x02
class CToolTipCtrl {
public:
    BOOL Create(CWnd* parent, DWORD style = 0);
    BOOL AddTool(CWnd* tool, LPCTSTR text, LPCRECT rect = nullptr, UINT_PTR id = 0);
    void UpdateTipText(LPCTSTR text, CWnd* tool, UINT_PTR id = 0);
    void DelTool(CWnd* tool, UINT_PTR id = 0);
    void Activate(BOOL active);
    int SetMaxTipWidth(int width);
    void RelayEvent(MSG*) {}
    BOOL IsCreated() const { return created_; }
    int GetToolCount() const { return static_cast<int>(tools_.size()); }
    CString GetText(CWnd* tool) const;

private:
    void Apply();
    bool created_ = false;
    bool active_ = true;
    int max_width_ = -1;
    std::vector<std::pair<HWND, CString>> tools_;
};
