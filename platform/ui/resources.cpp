/*
 * Turns picture resources into heap objects whose addresses serve as icon, bitmap and cursor
 * handles, and gets the picture back by casting a handle to its object type. Loading runs from the
 * resource entry through PNG decoding to an image and then to a new object, so a picture that
 * cannot be decoded ends as a null handle. Bitmaps are also recorded in a set under a mutex,
 * because the call that deletes them takes an untyped pointer. Standard cursors are shared, one
 * object per shape, and refuse to be destroyed.
 */
#include "platform/ui/resources.h"

#include "platform/ui/app.h"
#include "platform/ui/imagelist.h"

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QPixmap>
#include <QStyle>
#include <QWidget>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <strings.h>

namespace hv::ui {
namespace {

struct IconObject {
    QImage image;
};
struct BitmapObject {
    QImage image;
};
struct CursorObject {
    QCursor cursor;
    // Set on the shared cursors LoadCursor makes, so that DestroyCursor answers FALSE and leaves
    // them alive.
    bool standard = false;
};
std::mutex g_objects_mutex;
// Addresses of the live bitmaps: BitmapFromImage adds, DeleteObject removes. A pointer that is not
// in the set is turned down without being dereferenced.
std::set<void*> g_bitmaps;

} // namespace

HICON IconFromImage(const QImage& image) {
    if (image.isNull()) return nullptr;
    return reinterpret_cast<HICON>(new IconObject{image.convertToFormat(QImage::Format_ARGB32_Premultiplied)});
}
HBITMAP BitmapFromImage(const QImage& image) {
    if (image.isNull()) return nullptr;
    auto* b = new BitmapObject{image.convertToFormat(QImage::Format_ARGB32_Premultiplied)};
    std::lock_guard lock(g_objects_mutex);
    g_bitmaps.insert(b);
    return reinterpret_cast<HBITMAP>(b);
}
const QImage* ImageOfIcon(HICON h) { return h ? &reinterpret_cast<IconObject*>(h)->image : nullptr; }
const QImage* ImageOfBitmap(HBITMAP h) { return h ? &reinterpret_cast<BitmapObject*>(h)->image : nullptr; }
QImage* MutableImageOfBitmap(HBITMAP h) { return h ? &reinterpret_cast<BitmapObject*>(h)->image : nullptr; }
const QCursor* CursorOf(HCURSOR h) { return h ? &reinterpret_cast<CursorObject*>(h)->cursor : nullptr; }
HCURSOR CursorFromImage(const QImage& image, int hot_x, int hot_y) {
    if (image.isNull()) return nullptr;
    return reinterpret_cast<HCURSOR>(new CursorObject{QCursor(QPixmap::fromImage(image), hot_x, hot_y), false});
}

static QImage ImageResource(HINSTANCE h, UINT type, UINT id) {
    const HvResourceEntry* e = FindResource(h, type, id);
    if (!e) return {};
    QImage img;
    // A failed decode leaves the image null, the same result as a missing entry, so callers need
    // just one isNull check.
    img.loadFromData(static_cast<const uchar*>(e->data), static_cast<int>(e->size), "PNG");
    return img;
}
} // namespace hv::ui

using namespace hv::ui;

static QImage StandardIconImage(UINT id) {
    // The information picture is the default, which is how IDI_ASTERISK gets it without a case of
    // its own.
    QStyle::StandardPixmap sp = QStyle::SP_MessageBoxInformation;
    switch (id) {
    case IDI_HAND: sp = QStyle::SP_MessageBoxCritical; break;
    case IDI_QUESTION: sp = QStyle::SP_MessageBoxQuestion; break;
    case IDI_EXCLAMATION: sp = QStyle::SP_MessageBoxWarning; break;
    case IDI_APPLICATION: sp = QStyle::SP_ComputerIcon; break;
    default: break;
    }
    // Styles and pixmaps need a running application; without one the null image makes
    // LoadIconSized report ERROR_FILE_NOT_FOUND.
    if (!qApp) return {};
    return QApplication::style()->standardIcon(sp).pixmap(32, 32).toImage();
}

HICON LoadIconSized(HINSTANCE h, UINT id, int cx, int cy) {
    // The style's picture serves only a null instance with a standard number that the default
    // lookup does not find, so a library's own icon under that number wins.
    QImage img = (h == nullptr && id >= IDI_APPLICATION && id <= IDI_ASTERISK && !FindResource(nullptr, RT_ICON, id))
                     ? StandardIconImage(id)
                     : ImageResource(h, RT_ICON, id);
    if (img.isNull()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // Both sides must be positive to scale, so 16 x 0 keeps the stored size just as 0 x 0 does.
    // Proportions are not kept: a 48 x 32 picture asked for as 16 x 16 is squeezed into the
    // square.
    if (cx > 0 && cy > 0 && img.size() != QSize(cx, cy))
        img = img.scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return IconFromImage(img);
}

HICON LoadIcon(HINSTANCE h, UINT id) { return LoadIconSized(h, id, 32, 32); }

HBITMAP LoadBitmap(HINSTANCE h, UINT id) {
    QImage img = ImageResource(h, RT_BITMAP, id);
    if (img.isNull()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return BitmapFromImage(img);
}

HCURSOR LoadCursor(HINSTANCE h, UINT id) {
    // A library that has no cursor of this number falls back to the standard shapes too, so
    // IDC_ARROW also works with a module's instance.
    if (!h || !FindResource(h, RT_CURSOR, id)) {
        Qt::CursorShape shape;
        switch (id) {
        case IDC_ARROW: shape = Qt::ArrowCursor; break;
        case IDC_IBEAM: shape = Qt::IBeamCursor; break;
        case IDC_WAIT: shape = Qt::WaitCursor; break;
        case IDC_CROSS: shape = Qt::CrossCursor; break;
        case IDC_SIZEALL: shape = Qt::SizeAllCursor; break;
        case IDC_NO: shape = Qt::ForbiddenCursor; break;
        case IDC_HAND: shape = Qt::PointingHandCursor; break;
        case IDC_APPSTARTING: shape = Qt::BusyCursor; break;
        default: SetLastError(ERROR_FILE_NOT_FOUND); return nullptr;
        }
        // Standard cursors are shared and never destroyed (nor is their table, which would
        // otherwise go before the last window using one, at exit).
        static auto* shared = new std::map<int, CursorObject*>;
        static std::mutex m;
        // Lookup and creation must be one step, or two threads could each make a cursor for the
        // same shape.
        std::lock_guard lock(m);
        // A shape seen for the first time gets a null slot here, filled on the next line; later
        // calls return that same handle.
        auto& c = (*shared)[shape];
        if (!c) c = new CursorObject{QCursor(shape), true};
        return reinterpret_cast<HCURSOR>(c);
    }
    const HvResourceEntry* e = FindResource(h, RT_CURSOR, id);
    QImage img;
    img.loadFromData(static_cast<const uchar*>(e->data), static_cast<int>(e->size), "PNG");
    return CursorFromImage(img, e->hot_x, e->hot_y);
}

const HvDialogTemplate* LoadDialogTemplate(HINSTANCE h, UINT id) {
    const HvResourceEntry* e = FindResource(h, RT_DIALOG, id);
    // The template is the resource's own data, not a copy, so the pointer is good only as long as
    // that data.
    return e ? static_cast<const HvDialogTemplate*>(e->data) : nullptr;
}

HICON CopyIcon(HICON h) { return h ? IconFromImage(*ImageOfIcon(h)) : nullptr; }

BOOL DestroyIcon(HICON h) {
    if (!h) return FALSE;
    delete reinterpret_cast<IconObject*>(h);
    return TRUE;
}

BOOL DestroyCursor(HCURSOR h) {
    auto* c = reinterpret_cast<CursorObject*>(h);
    if (!c || c->standard) return FALSE;
    delete c;
    return TRUE;
}

BOOL DeleteObject(void* object) {
    {
        std::lock_guard lock(g_objects_mutex);
        // Erasing claims the object: of two threads deleting the same bitmap only one gets past
        // this line, so the delete itself can run outside the lock.
        if (!g_bitmaps.erase(object)) return FALSE;
    }
    delete static_cast<BitmapObject*>(object);
    return TRUE;
}

namespace {
HCURSOR g_current_cursor = nullptr;
}

HCURSOR SetCursor(HCURSOR cursor) {
    HCURSOR old = g_current_cursor;
    g_current_cursor = cursor;
    // A null cursor is remembered for GetCursor but leaves the widgets as they are. Otherwise the
    // cursor goes to the one widget under the pointer at this moment.
    if (cursor && qApp) {
        if (QWidget* w = QApplication::widgetAt(QCursor::pos()))
            w->setCursor(reinterpret_cast<CursorObject*>(cursor)->cursor);
    }
    return old;
}

HCURSOR GetCursor() { return g_current_cursor; }
