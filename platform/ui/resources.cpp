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

struct ResourceModule {
    void* dl = nullptr;
    std::string path;
    const HvResourceTable* table = nullptr;
    int refs = 1;
};

std::mutex g_modules_mutex;
std::set<ResourceModule*> g_modules;

ResourceModule* ModuleOf(HINSTANCE h) {
    if (!h) h = CurrentModuleState().resources;
    auto* m = reinterpret_cast<ResourceModule*>(h);
    std::lock_guard lock(g_modules_mutex);
    return g_modules.count(m) ? m : nullptr;
}

struct IconObject {
    QImage image;
};
struct BitmapObject {
    QImage image;
};
struct CursorObject {
    QCursor cursor;
    bool standard = false;
};
std::mutex g_objects_mutex;
std::set<void*> g_bitmaps;

std::string LibraryFileName(std::string name) {
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0) name.resize(name.size() - 4);
    if (name.find('/') != std::string::npos) return name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) return name;
    return "lib" + name + ".so";
}
} // namespace

HINSTANCE RegisterResourceTable(const HvResourceTable* table, const std::string& path) {
    if (!table || table->magic != HV_RESOURCE_MAGIC) return nullptr;
    auto* m = new ResourceModule;
    m->table = table;
    m->path = path;
    std::lock_guard lock(g_modules_mutex);
    g_modules.insert(m);
    return reinterpret_cast<HINSTANCE>(m);
}

HINSTANCE LoadResourceLibrary(const std::string& name, const void* near_address) {
    const std::string file = LibraryFileName(name);
    std::vector<std::string> candidates;
    if (file.find('/') != std::string::npos) {
        candidates.push_back(file);
    } else {
        if (near_address) candidates.push_back(win32::ModuleFolder(near_address) + "/" + file);
        candidates.push_back(win32::ProgramFolder() + "/" + file);
        candidates.push_back(file); // the loader's own search
    }
    for (const auto& c : candidates) {
        if (c.find('/') != std::string::npos && !std::filesystem::exists(c)) continue;
        void* dl = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!dl) continue;
        auto fn = reinterpret_cast<HvGetResourceTableFn>(dlsym(dl, "HvGetResourceTable"));
        const HvResourceTable* table = fn ? fn() : nullptr;
        if (!table || table->magic != HV_RESOURCE_MAGIC) {
            dlclose(dl);
            SetLastError(ERROR_BAD_FORMAT);
            return nullptr;
        }
        std::error_code ec;
        std::string path = c;
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(fn), &info) && info.dli_fname) path = info.dli_fname;
        auto canon = std::filesystem::canonical(path, ec);
        if (!ec) path = canon.string();
        HINSTANCE h = RegisterResourceTable(table, path);
        reinterpret_cast<ResourceModule*>(h)->dl = dl;
        return h;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL FreeResourceLibrary(HINSTANCE h) {
    auto* m = reinterpret_cast<ResourceModule*>(h);
    {
        std::lock_guard lock(g_modules_mutex);
        if (!g_modules.erase(m)) return FALSE;
    }
    if (m->dl) dlclose(m->dl);
    delete m;
    return TRUE;
}

std::string ResourceLibraryPath(HINSTANCE h) {
    ResourceModule* m = ModuleOf(h);
    return m ? m->path : std::string();
}

const HvResourceEntry* FindResource(HINSTANCE h, UINT type, UINT id) {
    ResourceModule* m = ModuleOf(h);
    if (!m) return nullptr;
    for (uint32_t i = 0; i < m->table->count; ++i) {
        const HvResourceEntry& e = m->table->entries[i];
        if (e.type == type && e.id == id && id != 0) return &e;
    }
    return nullptr;
}

const HvResourceEntry* FindResourceByName(HINSTANCE h, UINT type, const std::string& name) {
    ResourceModule* m = ModuleOf(h);
    if (!m) return nullptr;
    for (uint32_t i = 0; i < m->table->count; ++i) {
        const HvResourceEntry& e = m->table->entries[i];
        if (e.type == type && e.name && strcasecmp(e.name, name.c_str()) == 0) return &e;
    }
    return nullptr;
}

std::vector<UINT> ResourceIds(HINSTANCE h, UINT type) {
    std::vector<UINT> ids;
    ResourceModule* m = ModuleOf(h);
    if (!m) return ids;
    for (uint32_t i = 0; i < m->table->count; ++i)
        if (m->table->entries[i].type == type && m->table->entries[i].id) ids.push_back(m->table->entries[i].id);
    return ids;
}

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
    img.loadFromData(static_cast<const uchar*>(e->data), static_cast<int>(e->size), "PNG");
    return img;
}
} // namespace hv::ui

using namespace hv::ui;

int LoadString(HINSTANCE h, UINT id, LPSTR buffer, int size) {
    const HvResourceEntry* e = FindResource(h, RT_STRING, id);
    if (!buffer || size <= 0) return 0;
    if (!e) {
        buffer[0] = 0;
        return 0;
    }
    const int n = std::min<int>(static_cast<int>(e->size), size - 1);
    memcpy(buffer, e->data, static_cast<size_t>(n));
    buffer[n] = 0;
    return n;
}

std::string LoadStringText(UINT id, HINSTANCE h) {
    const HvResourceEntry* e = FindResource(h, RT_STRING, id);
    return e ? std::string(static_cast<const char*>(e->data), e->size) : std::string();
}

static QImage StandardIconImage(UINT id) {
    QStyle::StandardPixmap sp = QStyle::SP_MessageBoxInformation;
    switch (id) {
    case IDI_HAND: sp = QStyle::SP_MessageBoxCritical; break;
    case IDI_QUESTION: sp = QStyle::SP_MessageBoxQuestion; break;
    case IDI_EXCLAMATION: sp = QStyle::SP_MessageBoxWarning; break;
    case IDI_APPLICATION: sp = QStyle::SP_ComputerIcon; break;
    default: break;
    }
    if (!qApp) return {};
    return QApplication::style()->standardIcon(sp).pixmap(32, 32).toImage();
}

HICON LoadIconSized(HINSTANCE h, UINT id, int cx, int cy) {
    QImage img = (h == nullptr && id >= IDI_APPLICATION && id <= IDI_ASTERISK && !FindResource(nullptr, RT_ICON, id))
                     ? StandardIconImage(id)
                     : ImageResource(h, RT_ICON, id);
    if (img.isNull()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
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
        // Standard cursors are shared and never destroyed.
        static std::map<int, CursorObject*> shared;
        static std::mutex m;
        std::lock_guard lock(m);
        auto& c = shared[shape];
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
    if (cursor && qApp) {
        if (QWidget* w = QApplication::widgetAt(QCursor::pos()))
            w->setCursor(reinterpret_cast<CursorObject*>(cursor)->cursor);
    }
    return old;
}

HCURSOR GetCursor() { return g_current_cursor; }

namespace hv::ui {
HINSTANCE FindLoadedResourceLibrary(const std::string& path) {
    std::lock_guard lock(g_modules_mutex);
    for (ResourceModule* m : g_modules)
        if (m->path == path) return reinterpret_cast<HINSTANCE>(m);
    return nullptr;
}
} // namespace hv::ui
