/*
 * Keeps lists of equal-sized pictures, trees of menu items and tooltip texts in plain C++ objects,
 * and turns to Qt when something is drawn or shown. An image list or menu must be created before
 * pictures or items can be added, and its handle is the object's own address, so a handle lasts
 * only as long as its object. Menus are data until TrackPopupMenu, which passes the tree to an
 * installed chooser or builds a QMenu from it. Tooltips keep their texts by window handle, and
 * changes to the texts or settings are pushed to the widgets through Apply.
 */
#include "platform/ui/imagelist.h"

#include "platform/ui/gdi.h"
#include "platform/ui/resources.h"
#include "platform/ui/wnd.h"

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <iterator>
#include <mutex>

// ---- image lists ---------------------------------------------------------------------------------
CImageList::CImageList() = default;
CImageList::~CImageList() = default;

BOOL CImageList::Create(int cx, int cy, UINT, int, int) {
    if (created_ || cx <= 0 || cy <= 0) return FALSE;
    created_ = true;
    cx_ = cx;
    cy_ = cy;
    return TRUE;
}

// Takes the list's height from the strip and cuts it from left to right into pieces cx wide. The
// bitmap is loaded here and deleted on the failure path as well as at the end.
BOOL CImageList::Create(UINT bitmap_id, int cx, int, COLORREF mask) {
    HBITMAP bmp = ::LoadBitmap(nullptr, bitmap_id);
    const QImage* strip = hv::ui::ImageOfBitmap(bmp);
    if (!strip || cx <= 0) {
        if (bmp) ::DeleteObject(bmp);
        return FALSE;
    }
    Create(cx, strip->height(), ILC_COLOR24 | ILC_MASK, 0, 0);
    QImage img = strip->convertToFormat(QImage::Format_ARGB32);
    // A mask of 0xFFFFFFFF means no transparent colour. COLORREF holds red in its lowest byte and
    // QRgb holds it above green and blue, so the mask is rebuilt by channel: 0x000000FF (red)
    // becomes 0xFFFF0000. The comparison leaves alpha out, and matching pixels become fully
    // transparent.
    if (mask != 0xFFFFFFFFu) {
        const QRgb m = qRgb(GetRValue(mask), GetGValue(mask), GetBValue(mask));
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if ((img.pixel(x, y) & 0xFFFFFF) == (m & 0xFFFFFF)) img.setPixel(x, y, 0);
    }
    // Only full-width pieces are taken: a strip 70 wide with cx 16 gives images at 0, 16, 32 and
    // 48, and the last 6 columns are dropped.
    for (int x = 0; x + cx <= img.width(); x += cx)
        images_.push_back(img.copy(x, 0, cx, img.height()));
    ::DeleteObject(bmp);
    return TRUE;
}

BOOL CImageList::DeleteImageList() {
    if (!created_) return FALSE;
    images_.clear();
    // Overlays are indexes into images_, so they are unset together with the images they name.
    std::fill(std::begin(overlays_), std::end(overlays_), -1);
    created_ = false;
    return TRUE;
}

HIMAGELIST CImageList::GetSafeHandle() const {
    return created_ ? reinterpret_cast<HIMAGELIST>(const_cast<CImageList*>(this)) : nullptr;
}
CImageList* CImageList::FromHandle(HIMAGELIST h) {
    return reinterpret_cast<CImageList*>(h);
}

// Returns the new image's index, which is the count before the call. A picture of another size is
// stretched to the cell without keeping its proportions.
int CImageList::Add(const QImage& image) {
    if (!created_ || image.isNull()) return -1;
    QImage img = image.size() == QSize(cx_, cy_)
                     ? image
                     : image.scaled(cx_, cy_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    images_.push_back(img.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    return static_cast<int>(images_.size()) - 1;
}

int CImageList::Add(HICON icon) {
    const QImage* img = hv::ui::ImageOfIcon(icon);
    return img ? Add(*img) : -1;
}

// Index -1 empties the list but leaves it created. Removing a single image moves the later ones
// down by one: after Remove(2), the former image 3 is image 2.
BOOL CImageList::Remove(int index) {
    if (index == -1) {
        images_.clear();
        return TRUE;
    }
    if (index < 0 || index >= GetImageCount()) return FALSE;
    images_.erase(images_.begin() + index);
    return TRUE;
}

int CImageList::Replace(int index, HICON icon) {
    const QImage* img = hv::ui::ImageOfIcon(icon);
    if (!img || index < 0 || index >= GetImageCount()) return -1;
    images_[static_cast<size_t>(index)] =
        img->scaled(cx_, cy_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return index;
}

int CImageList::GetImageCount() const {
    return static_cast<int>(images_.size());
}

HICON CImageList::ExtractIcon(int index) const {
    const QImage* img = Image(index);
    return img ? hv::ui::IconFromImage(*img) : nullptr;
}

// The pointer goes into images_, so use it before the list is next changed: adding or removing an
// image can move or destroy what it points to.
const QImage* CImageList::Image(int index) const {
    return index >= 0 && index < GetImageCount() ? &images_[static_cast<size_t>(index)] : nullptr;
}

BOOL CImageList::Draw(CDC* dc, int index, POINT p, UINT) const {
    const QImage* img = Image(index);
    if (!img || !dc || !dc->painter()) return FALSE;
    dc->painter()->drawImage(p.x, p.y, *img);
    return TRUE;
}

// Slots 1 to 15 are used and slot 0 stays unset. The image must already be in the list, since only
// its index is stored.
BOOL CImageList::SetOverlayImage(int image, int overlay) {
    if (overlay < 1 || overlay > 15 || !Image(image)) return FALSE;
    overlays_[overlay] = image;
    return TRUE;
}

int CImageList::GetOverlayImage(int overlay) const {
    return overlay >= 1 && overlay <= 15 ? overlays_[overlay] : -1;
}

// ---- menus --------------------------------------------------------------------------------------------
namespace hv::ui {
namespace {
// Guards g_chooser, which SetMenuChooser swaps and TrackPopupMenu copies.
std::mutex g_chooser_mutex;
MenuChooser g_chooser;

// Calls itself for nested popups, handing the same `chosen` down, so a pick at any depth lands in
// one variable. That variable must outlive the menu, as the actions write to it when triggered.
void FillMenu(QMenu* qm, const CMenu& menu, UINT* chosen) {
    for (const auto& item : menu.items()) {
        if (item.flags & MF_SEPARATOR) {
            qm->addSeparator();
            continue;
        }
        QString text = QString::fromStdString(item.text);
        text.replace('\t', QStringLiteral("\t"));
        if (item.popup) {
            QMenu* sub = qm->addMenu(text);
            FillMenu(sub, *item.popup, chosen);
            continue;
        }
        QAction* a = qm->addAction(text);
        a->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
        a->setCheckable(item.flags & MF_CHECKED);
        a->setChecked(item.flags & MF_CHECKED);
        if (item.id && item.id == menu.GetDefaultItem()) {
            // The default item shows in bold.
            QFont font = a->font();
            font.setBold(true);
            a->setFont(font);
        }
        const UINT id = item.id;
        QObject::connect(a, &QAction::triggered, qm, [chosen, id] { *chosen = id; });
    }
}
} // namespace

// Hands back the previous chooser, so a caller can put it back afterwards.
MenuChooser SetMenuChooser(MenuChooser chooser) {
    std::lock_guard lock(g_chooser_mutex);
    std::swap(chooser, g_chooser);
    return chooser;
}
} // namespace hv::ui

CMenu::CMenu() = default;
CMenu::~CMenu() = default;

BOOL CMenu::CreatePopupMenu() {
    if (created_) return FALSE;
    created_ = true;
    items_.clear();
    return TRUE;
}

BOOL CMenu::LoadMenu(UINT id, HINSTANCE h) {
    const HvResourceEntry* e = hv::ui::FindResource(h, RT_MENU, id);
    if (!e || created_) return FALSE;
    const auto* t = static_cast<const HvMenuTemplate*>(e->data);
    created_ = true;
    // Rebuild the tree from the flat list of levels.
    std::vector<CMenu*> stack{this};
    for (uint32_t i = 0; i < t->count; ++i) {
        const HvMenuItem& mi = t->items[i];
        while (stack.size() > static_cast<size_t>(mi.level) + 1)
            stack.pop_back();
        if (stack.size() < static_cast<size_t>(mi.level) + 1) return FALSE; // malformed
        Item item;
        item.id = mi.id;
        item.flags = mi.flags;
        item.text = mi.text ? mi.text : "";
        if (mi.flags & MF_POPUP) {
            item.popup = std::make_shared<CMenu>();
            item.popup->created_ = true;
        }
        // The stored copy shares its popup with `item`, so the raw pointer pushed next stays good
        // even when the vector grows and moves its items.
        stack.back()->items_.push_back(item);
        if (item.popup) stack.push_back(item.popup.get());
    }
    return TRUE;
}

BOOL CMenu::DestroyMenu() {
    if (!created_) return FALSE;
    items_.clear();
    created_ = false;
    return TRUE;
}

HMENU CMenu::GetSafeHmenu() const {
    return created_ ? reinterpret_cast<HMENU>(const_cast<CMenu*>(this)) : nullptr;
}
CMenu* CMenu::FromHandle(HMENU h) {
    return reinterpret_cast<CMenu*>(h);
}

// The largest UINT as a position lies past the end, which InsertMenu takes as a request to append.
BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id_or_popup, LPCTSTR text) {
    return InsertMenu(static_cast<UINT>(-1), flags | MF_BYPOSITION, id_or_popup, text);
}

BOOL CMenu::InsertMenu(UINT position, UINT flags, UINT_PTR id_or_popup, LPCTSTR text) {
    if (!created_) return FALSE;
    Item item;
    // MF_BYPOSITION says how to read `position` and is no state of the item, so it is not stored.
    item.flags = flags & ~MF_BYPOSITION;
    item.text = text ? text : "";
    if (flags & MF_POPUP) {
        CMenu* sub = FromHandle(reinterpret_cast<HMENU>(id_or_popup));
        if (!sub) return FALSE;
        // The popup gets a copy of the submenu's items, so items later added to or removed from
        // the caller's menu do not show here. The caller keeps its own menu. Popups nested deeper
        // are shared between both, as their items hold shared pointers.
        auto copy = std::make_shared<CMenu>();
        copy->created_ = true;
        copy->items_ = sub->items_;
        item.popup = copy;
    } else {
        item.id = static_cast<UINT>(id_or_popup);
    }
    // Appending is the default: a position past the end or an id that is not found leaves `at` at
    // the item count.
    size_t at = items_.size();
    if (flags & MF_BYPOSITION) {
        if (position < items_.size()) at = position;
    } else {
        for (size_t i = 0; i < items_.size(); ++i)
            if (items_[i].id == position) at = i;
    }
    items_.insert(items_.begin() + static_cast<long>(at), item);
    return TRUE;
}

// A position counts on this level only. A command id is searched depth first through the nested
// popups, where separators and the popup items themselves never match.
const CMenu::Item* CMenu::Find(UINT id_or_pos, UINT flags) const {
    if (flags & MF_BYPOSITION) return id_or_pos < items_.size() ? &items_[id_or_pos] : nullptr;
    for (const auto& item : items_) {
        if (!item.popup && item.id == id_or_pos && !(item.flags & MF_SEPARATOR)) return &item;
        if (item.popup)
            if (const Item* f = item.popup->Find(id_or_pos, flags)) return f;
    }
    return nullptr;
}

CMenu::Item* CMenu::Find(UINT id_or_pos, UINT flags) {
    return const_cast<Item*>(static_cast<const CMenu*>(this)->Find(id_or_pos, flags));
}

BOOL CMenu::DeleteMenu(UINT position, UINT flags) {
    if (flags & MF_BYPOSITION) {
        if (position >= items_.size()) return FALSE;
        items_.erase(items_.begin() + position);
        return TRUE;
    }
    // Unlike Find, this looks for the id on this level only, and a popup item can be deleted only
    // by position.
    for (size_t i = 0; i < items_.size(); ++i)
        if (!items_[i].popup && items_[i].id == position) {
            items_.erase(items_.begin() + static_cast<long>(i));
            return TRUE;
        }
    return FALSE;
}

// Returns the earlier check state, or -1 as a UINT when there is no such item. With flags 0x0001
// and `check` 0x0008 the item ends up with 0x0009 and the result is 0.
UINT CMenu::CheckMenuItem(UINT id, UINT check) {
    Item* item = Find(id, check & MF_BYPOSITION);
    if (!item) return static_cast<UINT>(-1);
    const UINT old = item->flags & MF_CHECKED;
    item->flags = (item->flags & ~MF_CHECKED) | (check & MF_CHECKED);
    return old;
}

UINT CMenu::EnableMenuItem(UINT id, UINT enable) {
    Item* item = Find(id, enable & MF_BYPOSITION);
    if (!item) return static_cast<UINT>(-1);
    const UINT old = item->flags & (MF_GRAYED | MF_DISABLED);
    // Both bits are replaced together, so MF_ENABLED, which is 0, clears greyed and disabled alike
    // and leaves the check mark alone.
    item->flags = (item->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return old;
}

UINT CMenu::GetMenuItemCount() const {
    return static_cast<UINT>(items_.size());
}

// Gives 0 for a separator, and -1 as a UINT for a popup or a position out of range.
UINT CMenu::GetMenuItemID(int position) const {
    if (position < 0 || position >= static_cast<int>(items_.size())) return static_cast<UINT>(-1);
    const Item& item = items_[static_cast<size_t>(position)];
    if (item.popup) return static_cast<UINT>(-1);
    return (item.flags & MF_SEPARATOR) ? 0 : item.id;
}

int CMenu::GetMenuString(UINT id, CString& text, UINT flags) const {
    const Item* item = Find(id, flags);
    text = item ? item->text : CString();
    return text.GetLength();
}

UINT CMenu::GetMenuState(UINT id, UINT flags) const {
    const Item* item = Find(id, flags);
    return item ? item->flags : static_cast<UINT>(-1);
}

// The submenu belongs to its item: the pointer is for use while that item is in the menu. An
// ordinary item gives nullptr.
CMenu* CMenu::GetSubMenu(int position) const {
    if (position < 0 || position >= static_cast<int>(items_.size())) return nullptr;
    return items_[static_cast<size_t>(position)].popup.get();
}

BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT) {
    hv::ui::MenuChooser chooser;
    {
        // The chooser is copied under the lock and called after its release, so it may call
        // SetMenuChooser itself without deadlock.
        std::lock_guard lock(hv::ui::g_chooser_mutex);
        chooser = hv::ui::g_chooser;
    }
    UINT chosen = 0;
    if (chooser) {
        chosen = chooser(*this, POINT{x, y});
    } else {
        QMenu qm(owner ? owner->widget() : nullptr);
        hv::ui::FillMenu(&qm, *this, &chosen);
        qm.exec(QPoint(x, y));
    }
    // With TPM_RETURNCMD nothing is posted. Otherwise TRUE comes back even if nothing was picked,
    // and only a nonzero id is posted to the owner.
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    if (chosen && owner && !(flags & TPM_NONOTIFY)) owner->PostMessage(WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
    return TRUE;
}

HMENU LoadMenu(HINSTANCE h, UINT id) {
    auto* menu = new CMenu;
    const HvResourceEntry* e = hv::ui::FindResource(h, RT_MENU, id);
    if (!e) {
        delete menu;
        return nullptr;
    }
    if (!menu->LoadMenu(id, h)) {
        delete menu;
        return nullptr;
    }
    // On success the CMenu stays allocated behind the handle, and CMenu::FromHandle leads back to
    // it.
    return menu->GetSafeHmenu();
}

// ---- tooltips -------------------------------------------------------------------------------------
BOOL CToolTipCtrl::Create(CWnd*, DWORD) {
    created_ = true;
    return TRUE;
}

BOOL CToolTipCtrl::AddTool(CWnd* tool, LPCTSTR text, LPCRECT, UINT_PTR) {
    if (!created_ || !tool) return FALSE;
    // Each window has one entry: adding a tool again replaces its text.
    for (auto& t : tools_)
        if (t.first == tool->m_hWnd) {
            t.second = text ? text : "";
            Apply();
            return TRUE;
        }
    tools_.emplace_back(tool->m_hWnd, text ? text : "");
    Apply();
    return TRUE;
}

void CToolTipCtrl::UpdateTipText(LPCTSTR text, CWnd* tool, UINT_PTR) {
    if (!tool) return;
    for (auto& t : tools_)
        if (t.first == tool->m_hWnd) t.second = text ? text : "";
    Apply();
}

void CToolTipCtrl::DelTool(CWnd* tool, UINT_PTR) {
    if (!tool) return;
    // The widget's tip is cleared here because Apply visits only the windows still listed.
    if (QWidget* w = hv::ui::WidgetOf(tool->m_hWnd)) w->setToolTip(QString());
    std::erase_if(tools_, [&](auto& t) { return t.first == tool->m_hWnd; });
}

void CToolTipCtrl::Activate(BOOL active) {
    active_ = active != FALSE;
    Apply();
}

int CToolTipCtrl::SetMaxTipWidth(int width) {
    // After the swap `width` holds the former limit, which is returned. A limit of 0 or less, such
    // as the initial -1, means none.
    std::swap(width, max_width_);
    Apply();
    return width;
}

CString CToolTipCtrl::GetText(CWnd* tool) const {
    for (auto& t : tools_)
        if (tool && t.first == tool->m_hWnd) return t.second;
    return {};
}

// Writes every tip anew from the stored texts. While inactive the widgets get empty tips but
// tools_ keeps the texts, so Activate(TRUE) brings them back.
void CToolTipCtrl::Apply() {
    for (auto& [h, text] : tools_) {
        QWidget* w = hv::ui::WidgetOf(h);
        if (!w) continue;
        QString tip = QString::fromStdString(text).toHtmlEscaped();
        // The text was escaped before being wrapped, so markup characters in it cannot act as part
        // of the wrapper. It is filled in last, so a %1 within it is not taken for a placeholder.
        if (max_width_ > 0 && !tip.isEmpty())
            tip = QStringLiteral("<div style=\"max-width:%1px\">%2</div>").arg(max_width_).arg(tip);
        w->setToolTip(active_ ? tip : QString());
    }
}
