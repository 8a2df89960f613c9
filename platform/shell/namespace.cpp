#include "platform/shell/namespace.h"

#include "platform/files/drives.h"
#include "platform/shell/opener.h"
#include "platform/shell/shell.h"
#include "platform/shell/trash.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hv::shell {

// ---- text ---------------------------------------------------------------------------------------
std::u16string Utf8ToUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c < 0xF5) {
            len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            bool ok = i + len <= text.size();
            char32_t v = c & (0x3F >> (len - 1));
            for (size_t k = 1; ok && k < len; ++k) {
                const auto t = static_cast<unsigned char>(text[i + k]);
                ok = (t & 0xC0) == 0x80;
                v = (v << 6) | (t & 0x3F);
            }
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= kMin[len] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF))
                cp = v;
            else
                len = 1;
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {

// ---- the task allocator -------------------------------------------------------------------------
// Each block carries its requested size in front, so GetSize answers what was asked for.
class TaskAllocator final : public IMalloc {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IMalloc) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IMalloc*>(this);
        return S_OK;
    }
    // The allocator lives as long as the process; the count is kept for its callers.
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }

    void* Alloc(SIZE_T bytes) override {
        if (bytes > kMaxBlock) return nullptr;
        auto* head = static_cast<Header*>(std::malloc(sizeof(Header) + bytes));
        if (!head) return nullptr;
        head->size = bytes;
        head->magic = kMagic;
        return head + 1;
    }
    void* Realloc(void* block, SIZE_T bytes) override {
        if (!block) return Alloc(bytes);
        if (bytes == 0) {
            Free(block);
            return nullptr;
        }
        if (DidAlloc(block) != 1 || bytes > kMaxBlock) return nullptr;
        auto* head = static_cast<Header*>(std::realloc(HeaderOf(block), sizeof(Header) + bytes));
        if (!head) return nullptr;
        head->size = bytes;
        return head + 1;
    }
    void Free(void* block) override {
        if (!block || DidAlloc(block) != 1) return;
        Header* head = HeaderOf(block);
        head->magic = 0;
        std::free(head);
    }
    SIZE_T GetSize(void* block) override {
        if (!block || DidAlloc(block) != 1) return static_cast<SIZE_T>(-1);
        return HeaderOf(block)->size;
    }
    int DidAlloc(void* block) override {
        if (!block) return -1;
        return HeaderOf(block)->magic == kMagic ? 1 : 0;
    }
    void HeapMinimize() override {}

private:
    struct Header {
        SIZE_T size;
        SIZE_T magic;
    };
    static constexpr SIZE_T kMagic = 0x4856'5441'534b'4d41ull;
    static constexpr SIZE_T kMaxBlock = SIZE_T(1) << 30;
    static Header* HeaderOf(void* block) { return static_cast<Header*>(block) - 1; }
    std::atomic<ULONG> refs_{0};
};

TaskAllocator& Allocator() {
    static TaskAllocator allocator;
    return allocator;
}

// ---- items --------------------------------------------------------------------------------------
enum Kind : BYTE {
    kVirtual = 1, // Documents, Home, Computer
    kDrive = 2,   // "C:" under Computer
    kEntry = 3,   // a file-system entry
    kTrashed = 4, // an entry of the recycle bin: its path in files/ of its trash
};
constexpr BYTE kFolderBit = 0x80; // an entry that opens as a folder (a folder or a link to one)
constexpr size_t kNameOffset = 3; // count (2) + kind (1)

const char kDocuments[] = "Documents";
const char kHome[] = "Home";
const char kDesktopName[] = "Desktop";
const char kComputer[] = "Computer";
const char kTrashBin[] = "Trash";

struct Item {
    BYTE kind = 0; // with kFolderBit
    std::string name;
};

std::vector<BYTE> EncodeItem(BYTE kind, const std::string& name) {
    const size_t size = kNameOffset + name.size() + 1;
    std::vector<BYTE> bytes(size);
    bytes[0] = static_cast<BYTE>(size & 0xFF);
    bytes[1] = static_cast<BYTE>(size >> 8);
    bytes[2] = kind;
    std::memcpy(bytes.data() + kNameOffset, name.data(), name.size());
    return bytes;
}

USHORT ItemSize(const BYTE* item) {
    return static_cast<USHORT>(item[0] | (item[1] << 8));
}

// The items of a list, or false when the list is not one of ours.
bool DecodeList(LPCITEMIDLIST list, std::vector<Item>* items) {
    items->clear();
    if (!list) return false;
    const auto* p = reinterpret_cast<const BYTE*>(list);
    for (USHORT cb; (cb = ItemSize(p)) != 0; p += cb) {
        if (cb < kNameOffset + 1 || p[cb - 1] != 0) return false;
        Item item{p[2], std::string(reinterpret_cast<const char*>(p + kNameOffset), cb - kNameOffset - 1)};
        if (item.name.find('\0') != std::string::npos) return false;
        items->push_back(std::move(item));
    }
    return true;
}

LPITEMIDLIST AllocList(const std::vector<BYTE>& items) {
    auto* out = static_cast<BYTE*>(Allocator().Alloc(items.size() + 2));
    if (!out) return nullptr;
    if (!items.empty()) std::memcpy(out, items.data(), items.size());
    out[items.size()] = out[items.size() + 1] = 0;
    return reinterpret_cast<LPITEMIDLIST>(out);
}

std::vector<BYTE> ListBytes(LPCITEMIDLIST list) {
    std::vector<BYTE> out;
    if (!list) return out;
    const auto* p = reinterpret_cast<const BYTE*>(list);
    size_t size = 0;
    for (USHORT cb; (cb = ItemSize(p + size)) != 0;)
        size += cb;
    out.assign(p, p + size);
    return out;
}

void Append(std::vector<BYTE>* list, BYTE kind, const std::string& name) {
    const std::vector<BYTE> item = EncodeItem(kind, name);
    list->insert(list->end(), item.begin(), item.end());
}

// ---- places -------------------------------------------------------------------------------------
std::string HomePath() {
    if (const char* home = getenv("HOME"); home && *home == '/') return home;
    return "/";
}
std::string DesktopPath() {
    return SpecialFolderPath(CSIDL_DESKTOPDIRECTORY);
}
std::string DocumentsPath() {
    return SpecialFolderPath(CSIDL_PERSONAL);
}

bool IsFolderPath(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SamePath(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (a == b) return true;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The desktop shows Documents only when it is a folder of its own.
bool HasDocumentsItem() {
    const std::string documents = DocumentsPath();
    return IsFolderPath(documents) && !SamePath(documents, HomePath());
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool ValidEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Where an absolute list leads.
struct Node {
    bool valid = false;
    bool computer = false;
    bool trash = false; // the recycle bin (no path of its own)
    bool has_path = false;
    std::string path;
    std::string name; // of the last item, "" for the desktop
    BYTE kind = 0;    // of the last item, 0 for the desktop
    char drive = 0;   // for a drive item
};

Node Resolve(const std::vector<Item>& items) {
    Node node;
    node.has_path = true;
    node.path = DesktopPath();
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const BYTE kind = item.kind & ~kFolderBit;
        if (kind == kVirtual) {
            if (i != 0) return {};
            if (item.name == kDocuments) {
                node.path = DocumentsPath();
            } else if (item.name == kHome) {
                node.path = HomePath();
            } else if (item.name == kComputer) {
                node.computer = true;
                node.has_path = false;
                node.path.clear();
            } else if (item.name == kTrashBin) {
                node.trash = true;
                node.has_path = false;
                node.path.clear();
            } else {
                return {};
            }
        } else if (kind == kDrive) {
            if (!node.computer || item.name.size() != 2 || item.name[1] != ':') return {};
            node.drive = item.name[0];
            node.path = hv::files::DriveDirectory(node.drive);
            if (node.path.empty()) return {};
            node.computer = false;
            node.has_path = true;
        } else if (kind == kTrashed) {
            // Only an item of the bin, and only a path of one of this user's trashes.
            if (!node.trash || i + 1 != items.size()) return {};
            const size_t files = item.name.rfind("/files/");
            if (files == std::string::npos) return {};
            TrashItem found;
            if (!FindTrashItem(item.name.substr(0, files), item.name.substr(files + 7), &found)) return {};
            node.trash = false;
            node.path = item.name;
        } else if (kind == kEntry) {
            if (!node.has_path || !ValidEntryName(item.name)) return {};
            node.path = Join(node.path, item.name);
        } else {
            return {};
        }
        node.name = item.name;
        node.kind = item.kind;
    }
    node.valid = true;
    return node;
}

Node ResolveList(LPCITEMIDLIST list) {
    std::vector<Item> items;
    if (!DecodeList(list, &items)) return {};
    return Resolve(items);
}

// The kind byte of a file-system entry, or 0 when it does not exist. A link to a folder
// opens as one; a link loop or a dangling link is a plain entry.
BYTE EntryKind(int dir_fd, const char* name) {
    struct stat st {};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    bool folder = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        folder = fstatat(dir_fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    return static_cast<BYTE>(kEntry | (folder ? kFolderBit : 0));
}

// True at the first real subfolder (links are not followed); false for anything unreadable.
bool HasSubfolder(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (e->d_type == DT_DIR) {
            found = true;
        } else if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            found = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (found) break;
    }
    closedir(dir);
    return found;
}

UINT DriveTypeOfPath(const std::string& path) {
    const char letter = hv::files::DriveOfPath(path);
    if (!letter) return DRIVE_UNKNOWN;
    const char root[] = {letter, ':', '\\', 0};
    return GetDriveType(root);
}

// Removable, optical and remote drives are not probed: their folders keep the expand button.
bool ProbeSubfolders(const std::string& path) {
    switch (DriveTypeOfPath(path)) {
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM:
    case DRIVE_REMOTE:
        return true;
    default:
        return HasSubfolder(path);
    }
}

ULONG AttributesOf(const Node& node, ULONG asked) {
    if (!node.valid) return 0;
    ULONG attributes = 0;
    const BYTE kind = node.kind & ~kFolderBit;
    bool probe = false;
    if (node.kind == 0 || kind == kVirtual) {
        attributes = SFGAO_FOLDER | SFGAO_HASSUBFOLDER;
        if (node.has_path) {
            attributes |= SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR;
            probe = node.kind != 0;
        }
    } else if (kind == kDrive) {
        attributes = SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR;
        hv::files::DriveEntry drive;
        if (hv::files::FindDrive(node.drive, &drive) &&
            (drive.type == DRIVE_REMOVABLE || drive.type == DRIVE_CDROM))
            attributes |= SFGAO_REMOVABLE;
        // A drive that does not answer is not looked into: it shows no subfolders.
        probe = hv::files::DriveAnswers(drive);
    } else {
        struct stat st {};
        if (lstat(node.path.c_str(), &st) != 0) return 0;
        attributes = SFGAO_FILESYSTEM;
        if (node.name[0] == '.') attributes |= SFGAO_GHOSTED;
        if (S_ISLNK(st.st_mode)) {
            attributes |= SFGAO_LINK;
            struct stat target {};
            if (stat(node.path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
                // A probe never follows a link by itself: the folder keeps its button.
                attributes |= SFGAO_FOLDER | SFGAO_FILESYSANCESTOR | SFGAO_HASSUBFOLDER;
        } else if (S_ISDIR(st.st_mode)) {
            attributes |= SFGAO_FOLDER | SFGAO_FILESYSANCESTOR;
            probe = true;
        }
    }
    if (probe && (asked & SFGAO_HASSUBFOLDER) && ProbeSubfolders(node.path)) attributes |= SFGAO_HASSUBFOLDER;
    return attributes;
}

// ---- reference counting -------------------------------------------------------------------------
template <class Interface, const IID& kIid> class Counted : public Interface {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != kIid) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<Interface*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Counted() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// ---- enumeration --------------------------------------------------------------------------------
class ItemEnumerator final : public Counted<IEnumIDList, IID_IEnumIDList> {
public:
    explicit ItemEnumerator(std::vector<std::vector<BYTE>> items) : items_(std::move(items)) {}

    HRESULT Next(ULONG count, LPITEMIDLIST* out, ULONG* fetched) override {
        if (!out || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        for (; n < count && next_ < items_.size(); ++n) {
            out[n] = AllocList(items_[next_]);
            if (!out[n]) {
                for (ULONG k = 0; k < n; ++k)
                    Allocator().Free(out[k]);
                n = 0;
                if (fetched) *fetched = 0;
                return E_OUTOFMEMORY;
            }
            ++next_;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        const size_t left = items_.size() - next_;
        next_ += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumIDList** copy) override {
        if (!copy) return E_POINTER;
        auto* c = new ItemEnumerator(items_);
        c->next_ = next_;
        *copy = c;
        return S_OK;
    }

private:
    std::vector<std::vector<BYTE>> items_;
    size_t next_ = 0;
};

bool Wanted(DWORD flags, bool folder, const std::string& name) {
    if (name[0] == '.' && !(flags & SHCONTF_INCLUDEHIDDEN)) return false;
    return folder ? (flags & SHCONTF_FOLDERS) != 0 : (flags & SHCONTF_NONFOLDERS) != 0;
}

// The entries of a folder, links not followed except to tell a link to a folder.
void ListEntries(const std::string& path, DWORD flags, std::vector<std::vector<BYTE>>* out) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const BYTE kind = EntryKind(dirfd(dir), e->d_name);
        if (!kind || !Wanted(flags, kind & kFolderBit, name)) continue;
        out->push_back(EncodeItem(kind, name));
    }
    closedir(dir);
}

// ---- compare ------------------------------------------------------------------------------------
int Sign(int v) {
    return (v > 0) - (v < 0);
}

int VirtualRank(const std::string& name) {
    return name == kDocuments ? 0 : name == kHome ? 1 : name == kComputer ? 2 : 3;
}

int CompareItem(const Item& a, const Item& b) {
    const int ka = a.kind & ~kFolderBit, kb = b.kind & ~kFolderBit;
    if (ka != kb) return ka < kb ? -1 : 1;
    if (ka == kVirtual) {
        if (int r = VirtualRank(a.name) - VirtualRank(b.name)) return Sign(r);
    } else if (ka == kEntry) {
        const bool fa = a.kind & kFolderBit, fb = b.kind & kFolderBit;
        if (fa != fb) return fa ? -1 : 1;
        if (int r = strcoll(a.name.c_str(), b.name.c_str())) return Sign(r);
    }
    return Sign(a.name.compare(b.name));
}

// ---- context menu -------------------------------------------------------------------------------
std::mutex g_hooks_mutex;
MenuInserter g_inserter;
ClipboardWriter g_clipboard;

enum Verb { kOpen, kCopyPath, kTrash };
struct VerbInfo {
    const char* name;
    const char* text;
    const char* help;
};
constexpr VerbInfo kVerbs[] = {
    {"open", "&Open", "Opens the item with the desktop's program for it."},
    {"copypath", "Copy &Path", "Copies the item's path to the clipboard."},
    {"delete", "Move to &Trash", "Moves the item into the trash."},
};

class ItemMenu final : public Counted<IContextMenu, IID_IContextMenu> {
public:
    ItemMenu(const Node& node) : path_(node.path) {
        const BYTE kind = node.kind & ~kFolderBit;
        if (!node.has_path) return; // Computer: nothing to open
        verbs_.push_back(kOpen);
        if (kind == kVirtual || kind == kEntry) verbs_.push_back(kCopyPath);
        if (kind == kEntry) verbs_.push_back(kTrash);
    }

    HRESULT QueryContextMenu(HMENU menu, UINT position, UINT first, UINT last, UINT flags) override {
        MenuInserter insert;
        {
            std::lock_guard<std::mutex> lock(g_hooks_mutex);
            insert = g_inserter;
        }
        if (!insert || last < first) return E_FAIL;
        const size_t room = static_cast<size_t>(last - first) + 1;
        size_t count = std::min(room, verbs_.size());
        if (flags & CMF_DEFAULTONLY) count = std::min<size_t>(count, 1);
        for (size_t i = 0; i < count; ++i) {
            const bool is_default = i == 0 && verbs_[i] == kOpen && !(flags & CMF_NODEFAULT);
            if (!insert(menu, position + static_cast<UINT>(i),
                        {first + static_cast<UINT>(i), kVerbs[verbs_[i]].text, is_default}))
                return E_FAIL;
        }
        added_ = count;
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, static_cast<USHORT>(count));
    }

    HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override {
        if (!info || info->cbSize < sizeof(CMINVOKECOMMANDINFO)) return E_INVALIDARG;
        const int verb = VerbOf(info->lpVerb);
        if (verb < 0) return E_INVALIDARG;
        switch (verb) {
        case kOpen:
            return OpenDocument(path_) ? S_OK : E_FAIL;
        case kCopyPath: {
            ClipboardWriter write;
            {
                std::lock_guard<std::mutex> lock(g_hooks_mutex);
                write = g_clipboard;
            }
            return write && write(path_) ? S_OK : E_FAIL;
        }
        default:
            return MoveToTrash(path_) == 0 ? S_OK : E_FAIL;
        }
    }

    HRESULT GetCommandString(UINT_PTR offset, UINT type, UINT*, LPSTR text, UINT size) override {
        if (!text || size == 0 || offset >= added_) return E_INVALIDARG;
        const VerbInfo& v = kVerbs[verbs_[offset]];
        const std::string answer = (type == GCS_HELPTEXTA || type == GCS_HELPTEXTW) ? v.help : v.name;
        if (type == GCS_HELPTEXTW || type == GCS_VERBW) {
            const std::u16string wide = Utf8ToUtf16(answer);
            const size_t n = std::min<size_t>(wide.size(), size - 1);
            auto* out = reinterpret_cast<WCHAR*>(text);
            std::copy_n(wide.data(), n, out);
            out[n] = 0;
            return S_OK;
        }
        if (type == GCS_HELPTEXTA || type == GCS_VERBA) {
            const size_t n = std::min<size_t>(answer.size(), size - 1);
            std::memcpy(text, answer.data(), n);
            text[n] = 0;
            return S_OK;
        }
        return E_INVALIDARG;
    }

private:
    // An offset among the added commands (a small number in the pointer), or a verb name.
    int VerbOf(LPCSTR verb) const {
        const auto value = reinterpret_cast<uintptr_t>(verb);
        if (value < 0x10000) return value < added_ ? verbs_[value] : -1;
        for (size_t i = 0; i < verbs_.size(); ++i)
            if (!strcmp(verb, kVerbs[verbs_[i]].name)) return verbs_[i];
        return -1;
    }

    std::string path_;
    std::vector<Verb> verbs_;
    size_t added_ = 0;
};

// ---- folders ------------------------------------------------------------------------------------
HRESULT WideAnswer(const std::string& text, STRRET* name) {
    const std::u16string wide = Utf8ToUtf16(text);
    auto* out = static_cast<WCHAR*>(Allocator().Alloc((wide.size() + 1) * sizeof(WCHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::copy(wide.begin(), wide.end(), out);
    out[wide.size()] = 0;
    name->uType = STRRET_WSTR;
    name->pOleStr = out;
    return S_OK;
}

// The list's items for a path below `base`, each checked to exist; false for "." or ".."
// components or a missing entry.
bool AppendComponents(std::string base, const std::string& rest, std::vector<BYTE>* list) {
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t end = rest.find('/', pos);
        if (end == std::string::npos) end = rest.size();
        const std::string name = rest.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty()) continue;
        if (!ValidEntryName(name)) return false;
        const int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const BYTE kind = EntryKind(fd, name.c_str());
        close(fd);
        if (!kind) return false;
        Append(list, kind, name);
        base = Join(base, name);
    }
    return true;
}

IShellFolder* NewTrashFolder();

class Folder final : public Counted<IShellFolder, IID_IShellFolder> {
public:
    explicit Folder(std::vector<BYTE> list) : list_(std::move(list)) {}

    HRESULT ParseDisplayName(HWND, void*, LPWSTR name, ULONG* eaten, LPITEMIDLIST* out,
                             ULONG* attributes) override {
        if (!name || !out) return E_INVALIDARG;
        *out = nullptr;
        std::u16string wide;
        for (const WCHAR* p = name; *p; ++p)
            wide.push_back(*p);
        const std::string text = Utf16ToUtf8(wide);
        std::vector<BYTE> relative;
        if (list_.empty()) {
            LPITEMIDLIST absolute = ListOfPath(text);
            if (!absolute) return E_INVALIDARG;
            relative = ListBytes(absolute);
            Allocator().Free(absolute);
        } else {
            const Node self = Self();
            if (!self.valid || !self.has_path || text.empty() || text[0] == '/' ||
                !AppendComponents(self.path, text, &relative) || relative.empty())
                return E_INVALIDARG;
        }
        *out = AllocList(relative);
        if (!*out) return E_OUTOFMEMORY;
        if (eaten) *eaten = static_cast<ULONG>(wide.size());
        if (attributes) *attributes &= AttributesOf(Child(*out), *attributes);
        return S_OK;
    }

    HRESULT EnumObjects(HWND, DWORD flags, IEnumIDList** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        const Node self = Self();
        if (!self.valid) return E_FAIL;
        std::vector<std::vector<BYTE>> items;
        if (list_.empty() && (flags & SHCONTF_FOLDERS)) {
            if (HasDocumentsItem()) items.push_back(EncodeItem(kVirtual, kDocuments));
            items.push_back(EncodeItem(kVirtual, kHome));
            items.push_back(EncodeItem(kVirtual, kComputer));
        }
        if (self.computer) {
            if (flags & SHCONTF_FOLDERS)
                for (const hv::files::DriveEntry& drive : hv::files::DriveTable())
                    items.push_back(EncodeItem(kDrive, std::string{drive.letter, ':'}));
        } else if (self.has_path) {
            ListEntries(self.path, flags, &items);
        }
        *out = new ItemEnumerator(std::move(items));
        return S_OK;
    }

    HRESULT BindToObject(LPCITEMIDLIST list, void*, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!list) return E_INVALIDARG;
        if (iid != IID_IShellFolder) return E_NOINTERFACE;
        if (ItemSize(reinterpret_cast<const BYTE*>(list)) == 0) {
            AddRef();
            *object = static_cast<IShellFolder*>(this);
            return S_OK;
        }
        const Node node = Child(list);
        if (!node.valid) return E_INVALIDARG;
        if (node.trash) {
            *object = NewTrashFolder();
            return S_OK;
        }
        if (node.has_path && !IsFolderPath(node.path)) return E_FAIL;
        std::vector<BYTE> absolute = list_;
        const std::vector<BYTE> relative = ListBytes(list);
        absolute.insert(absolute.end(), relative.begin(), relative.end());
        *object = static_cast<IShellFolder*>(new Folder(std::move(absolute)));
        return S_OK;
    }

    HRESULT BindToStorage(LPCITEMIDLIST, void*, REFIID, void** object) override {
        if (object) *object = nullptr;
        return E_NOTIMPL;
    }

    HRESULT CompareIDs(LPARAM, LPCITEMIDLIST a, LPCITEMIDLIST b) override {
        std::vector<Item> ia, ib;
        if (!DecodeList(a, &ia) || !DecodeList(b, &ib)) return E_INVALIDARG;
        int result = 0;
        for (size_t i = 0; !result && i < std::min(ia.size(), ib.size()); ++i)
            result = CompareItem(ia[i], ib[i]);
        if (!result) result = Sign(static_cast<int>(ia.size()) - static_cast<int>(ib.size()));
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, static_cast<USHORT>(static_cast<short>(result)));
    }

    HRESULT CreateViewObject(HWND, REFIID, void** object) override {
        if (object) *object = nullptr;
        return E_NOTIMPL;
    }

    HRESULT GetAttributesOf(UINT count, LPCITEMIDLIST* items, ULONG* in_out) override {
        if (!in_out || (count && !items)) return E_INVALIDARG;
        if (count == 0) {
            *in_out &= AttributesOf(Self(), *in_out);
            return S_OK;
        }
        ULONG common = *in_out;
        for (UINT i = 0; i < count; ++i) {
            // An empty list names the folder itself (the desktop as a tree's root item).
            const bool self = items[i] && ItemSize(reinterpret_cast<const BYTE*>(items[i])) == 0;
            const Node node = self ? Self() : Child(items[i]);
            if (!node.valid) return E_INVALIDARG;
            common &= AttributesOf(node, *in_out);
        }
        *in_out = common;
        return S_OK;
    }

    HRESULT GetUIObjectOf(HWND, UINT count, LPCITEMIDLIST* items, REFIID iid, UINT*, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (count != 1 || !items) return E_INVALIDARG;
        if (iid != IID_IContextMenu) return E_NOINTERFACE;
        const Node node = Child(items[0]);
        if (!node.valid) return E_INVALIDARG;
        *object = static_cast<IContextMenu*>(new ItemMenu(node));
        return S_OK;
    }

    HRESULT GetDisplayNameOf(LPCITEMIDLIST list, DWORD flags, STRRET* name) override {
        if (!name) return E_POINTER;
        if (list_.empty() && list && ItemSize(reinterpret_cast<const BYTE*>(list)) == 0)
            return WideAnswer((flags & SHGDN_FORPARSING) ? DesktopPath() : std::string(kDesktopName), name);
        const Node node = Child(list);
        if (!node.valid || node.kind == 0) return E_INVALIDARG;
        const BYTE kind = node.kind & ~kFolderBit;
        const bool parsing = flags & SHGDN_FORPARSING;
        const bool in_folder = flags & SHGDN_INFOLDER;
        if (kind == kEntry) {
            if (in_folder) {
                // The name inside the last item, where the caller's list keeps it.
                const auto* last = reinterpret_cast<const BYTE*>(list);
                for (USHORT cb; (cb = ItemSize(last)) != 0 && ItemSize(last + cb) != 0;)
                    last += cb;
                name->uType = STRRET_OFFSET;
                name->uOffset = static_cast<UINT>(last - reinterpret_cast<const BYTE*>(list) + kNameOffset);
                return S_OK;
            }
            return WideAnswer(parsing ? node.path : node.name, name);
        }
        if (kind == kDrive) return WideAnswer(node.path, name);
        if (parsing && node.has_path) return WideAnswer(node.path, name);
        return WideAnswer(node.name, name);
    }

    HRESULT SetNameOf(HWND, LPCITEMIDLIST, LPCWSTR, DWORD, LPITEMIDLIST* out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }

private:
    static std::vector<BYTE> AllocTerminated(std::vector<BYTE> bytes) {
        bytes.push_back(0);
        bytes.push_back(0);
        return bytes;
    }
    Node Self() const {
        std::vector<Item> items;
        const std::vector<BYTE> bytes = AllocTerminated(list_);
        if (!DecodeList(reinterpret_cast<LPCITEMIDLIST>(bytes.data()), &items)) return {};
        return Resolve(items);
    }
    // Where a list relative to this folder leads (null and empty lists name nothing).
    Node Child(LPCITEMIDLIST relative) const {
        if (!relative || ItemSize(reinterpret_cast<const BYTE*>(relative)) == 0) return {};
        std::vector<BYTE> bytes = list_;
        const std::vector<BYTE> rest = ListBytes(relative);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        bytes = AllocTerminated(std::move(bytes));
        return ResolveList(reinterpret_cast<LPCITEMIDLIST>(bytes.data()));
    }

    std::vector<BYTE> list_; // absolute, without the terminator
};

// ---- the recycle bin ----------------------------------------------------------------------------
std::mutex g_trash_mutex;
TrashPropertiesHandler g_trash_properties;

// The trashed entry a relative list of the bin names.
bool TrashedOf(LPCITEMIDLIST relative, TrashItem* item) {
    std::vector<Item> items;
    if (!DecodeList(relative, &items) || items.size() != 1 || items[0].kind != kTrashed) return false;
    const std::string& stored = items[0].name;
    const size_t files = stored.rfind("/files/");
    return files != std::string::npos && FindTrashItem(stored.substr(0, files), stored.substr(files + 7), item);
}

std::string Dirname(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SizeText(uint64_t bytes) {
    char text[64];
    if (bytes < 1024)
        snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < (1ull << 20))
        snprintf(text, sizeof text, "%.1f KB", bytes / 1024.0);
    else
        snprintf(text, sizeof text, "%.1f MB", bytes / 1048576.0);
    return text;
}

HRESULT NarrowAnswer(const std::string& text, STRRET* name) {
    name->uType = STRRET_CSTR;
    const size_t n = std::min(text.size(), sizeof(name->cStr) - 1);
    std::memcpy(name->cStr, text.data(), n);
    name->cStr[n] = 0;
    return S_OK;
}

constexpr const char* kTrashColumns[] = {"Name", "Original Location", "Date Deleted", "Size"};

// The details of the bin's columns. The texts come in all three of the answer forms: the
// name as an offset into the item's own list where its name in the trash is its original
// name, else as wide text; the location and size as narrow text; the date as wide text.
HRESULT TrashDetails(LPCITEMIDLIST list, UINT column, SHELLDETAILS* details) {
    if (!details) return E_POINTER;
    if (column >= std::size(kTrashColumns)) return E_FAIL;
    details->fmt = LVCFMT_LEFT_DETAIL;
    details->cxChar = column == 1 ? 30 : 18;
    if (!list) return WideAnswer(kTrashColumns[column], &details->str);
    TrashItem item;
    if (!TrashedOf(list, &item)) return E_INVALIDARG;
    switch (column) {
    case 0: {
        const std::string name = BaseName(item.original_path);
        if (name == item.name) {
            const auto* bytes = reinterpret_cast<const BYTE*>(list);
            const std::string stored(reinterpret_cast<const char*>(bytes + kNameOffset));
            details->str.uType = STRRET_OFFSET;
            details->str.uOffset = static_cast<UINT>(kNameOffset + stored.size() - name.size());
            return S_OK;
        }
        return WideAnswer(name, &details->str);
    }
    case 1:
        return NarrowAnswer(Dirname(item.original_path), &details->str);
    case 2: {
        struct tm local {};
        localtime_r(&item.deleted, &local);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return WideAnswer(text, &details->str);
    }
    default:
        return NarrowAnswer(SizeText(item.size), &details->str);
    }
}

class TrashDetailsView final : public Counted<IShellDetails, IID_IShellDetails> {
public:
    HRESULT GetDetailsOf(LPCITEMIDLIST list, UINT column, SHELLDETAILS* details) override {
        return TrashDetails(list, column, details);
    }
    HRESULT ColumnClick(UINT) override { return S_FALSE; }
};

enum TrashVerb { kUndelete, kErase, kProperties };
constexpr VerbInfo kTrashVerbs[] = {
    {"undelete", "&Restore", "Puts the item back where it was deleted from."},
    {"delete", "&Delete", "Deletes the item for good."},
    {"properties", "P&roperties", "Shows the item's properties."},
};

class TrashItemMenu final : public Counted<IContextMenu, IID_IContextMenu> {
public:
    explicit TrashItemMenu(TrashItem item) : item_(std::move(item)) {}

    HRESULT QueryContextMenu(HMENU menu, UINT position, UINT first, UINT last, UINT flags) override {
        MenuInserter insert;
        {
            std::lock_guard<std::mutex> lock(g_hooks_mutex);
            insert = g_inserter;
        }
        if (!insert || last < first) return E_FAIL;
        size_t count = std::min<size_t>(static_cast<size_t>(last - first) + 1, std::size(kTrashVerbs));
        if (flags & CMF_DEFAULTONLY) count = std::min<size_t>(count, 1);
        for (size_t i = 0; i < count; ++i)
            if (!insert(menu, position + static_cast<UINT>(i),
                        {first + static_cast<UINT>(i), kTrashVerbs[i].text, i == 0 && !(flags & CMF_NODEFAULT)}))
                return E_FAIL;
        added_ = count;
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, static_cast<USHORT>(count));
    }

    HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override {
        if (!info || info->cbSize < sizeof(CMINVOKECOMMANDINFO)) return E_INVALIDARG;
        int verb = -1;
        const auto value = reinterpret_cast<uintptr_t>(info->lpVerb);
        if (value < 0x10000) {
            if (value < added_) verb = static_cast<int>(value);
        } else {
            for (size_t i = 0; i < std::size(kTrashVerbs); ++i)
                if (!strcmp(info->lpVerb, kTrashVerbs[i].name)) verb = static_cast<int>(i);
        }
        switch (verb) {
        case kUndelete:
            return RestoreFromTrash(item_) == ERROR_SUCCESS ? S_OK : E_FAIL;
        case kErase:
            return EraseFromTrash(item_) == ERROR_SUCCESS ? S_OK : E_FAIL;
        case kProperties: {
            TrashPropertiesHandler show;
            {
                std::lock_guard<std::mutex> lock(g_trash_mutex);
                show = g_trash_properties;
            }
            return show && show(info->hwnd, item_) ? S_OK : E_FAIL;
        }
        default:
            return E_INVALIDARG;
        }
    }

    HRESULT GetCommandString(UINT_PTR offset, UINT type, UINT*, LPSTR text, UINT size) override {
        if (!text || size == 0 || offset >= added_) return E_INVALIDARG;
        const VerbInfo& v = kTrashVerbs[offset];
        const std::string answer = (type == GCS_HELPTEXTA || type == GCS_HELPTEXTW) ? v.help : v.name;
        if (type == GCS_HELPTEXTW || type == GCS_VERBW) {
            const std::u16string wide = Utf8ToUtf16(answer);
            const size_t n = std::min<size_t>(wide.size(), size - 1);
            auto* out = reinterpret_cast<WCHAR*>(text);
            std::copy_n(wide.data(), n, out);
            out[n] = 0;
            return S_OK;
        }
        if (type != GCS_HELPTEXTA && type != GCS_VERBA) return E_INVALIDARG;
        const size_t n = std::min<size_t>(answer.size(), size - 1);
        std::memcpy(text, answer.data(), n);
        text[n] = 0;
        return S_OK;
    }

private:
    TrashItem item_;
    size_t added_ = 0;
};

class TrashFolder final : public IShellFolder2 {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IShellFolder && iid != IID_IShellFolder2) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IShellFolder2*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT ParseDisplayName(HWND, void*, LPWSTR, ULONG*, LPITEMIDLIST* out, ULONG*) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT EnumObjects(HWND, DWORD flags, IEnumIDList** out) override {
        if (!out) return E_POINTER;
        std::vector<std::vector<BYTE>> items;
        for (const TrashItem& item : ListTrash())
            if (item.is_folder ? (flags & SHCONTF_FOLDERS) : (flags & SHCONTF_NONFOLDERS))
                items.push_back(EncodeItem(kTrashed, item.trash_folder + "/files/" + item.name));
        *out = new ItemEnumerator(std::move(items));
        return S_OK;
    }
    HRESULT BindToObject(LPCITEMIDLIST, void*, REFIID, void** object) override {
        if (object) *object = nullptr;
        return E_NOTIMPL; // a trashed folder is not browsed
    }
    HRESULT BindToStorage(LPCITEMIDLIST, void*, REFIID, void** object) override {
        if (object) *object = nullptr;
        return E_NOTIMPL;
    }
    HRESULT CompareIDs(LPARAM, LPCITEMIDLIST a, LPCITEMIDLIST b) override {
        TrashItem ia, ib;
        if (!TrashedOf(a, &ia) || !TrashedOf(b, &ib)) return E_INVALIDARG;
        int r = ia.deleted != ib.deleted ? (ia.deleted < ib.deleted ? -1 : 1) : Sign(ia.name.compare(ib.name));
        if (!r) r = Sign(ia.trash_folder.compare(ib.trash_folder));
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, static_cast<USHORT>(static_cast<short>(r)));
    }
    HRESULT CreateViewObject(HWND, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IShellDetails) return E_NOINTERFACE;
        *object = static_cast<IShellDetails*>(new TrashDetailsView);
        return S_OK;
    }
    HRESULT GetAttributesOf(UINT count, LPCITEMIDLIST* items, ULONG* in_out) override {
        if (!in_out || (count && !items)) return E_INVALIDARG;
        ULONG common = *in_out;
        for (UINT i = 0; i < count; ++i) {
            TrashItem item;
            if (!TrashedOf(items[i], &item)) return E_INVALIDARG;
            common &= item.is_folder ? SFGAO_FOLDER : 0;
        }
        *in_out = count ? common : (*in_out & SFGAO_FOLDER);
        return S_OK;
    }
    HRESULT GetUIObjectOf(HWND, UINT count, LPCITEMIDLIST* items, REFIID iid, UINT*, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (count != 1 || !items) return E_INVALIDARG;
        if (iid != IID_IContextMenu) return E_NOINTERFACE;
        TrashItem item;
        if (!TrashedOf(items[0], &item)) return E_INVALIDARG;
        *object = static_cast<IContextMenu*>(new TrashItemMenu(std::move(item)));
        return S_OK;
    }
    HRESULT GetDisplayNameOf(LPCITEMIDLIST list, DWORD flags, STRRET* name) override {
        if (!name) return E_POINTER;
        TrashItem item;
        if (!TrashedOf(list, &item)) return E_INVALIDARG;
        if (flags & SHGDN_FORPARSING) return WideAnswer(item.trash_folder + "/files/" + item.name, name);
        return WideAnswer(BaseName(item.original_path), name);
    }
    HRESULT SetNameOf(HWND, LPCITEMIDLIST, LPCWSTR, DWORD, LPITEMIDLIST* out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetDetailsOf(LPCITEMIDLIST list, UINT column, SHELLDETAILS* details) override {
        return TrashDetails(list, column, details);
    }
    HRESULT GetDefaultColumn(DWORD, ULONG* sort, ULONG* display) override {
        if (sort) *sort = 2;
        if (display) *display = 0;
        return S_OK;
    }

private:
    ~TrashFolder() = default;
    std::atomic<ULONG> refs_{1};
};

IShellFolder* NewTrashFolder() {
    return static_cast<IShellFolder2*>(new TrashFolder);
}

} // namespace

std::string PathOfList(LPCITEMIDLIST list) {
    const Node node = ResolveList(list);
    return node.valid && node.has_path ? node.path : std::string();
}

LPITEMIDLIST ListOfPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return nullptr;
    // Components as written: never folded, "." and ".." refused.
    std::string clean;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty()) continue;
        if (!ValidEntryName(name)) return nullptr;
        clean += "/" + name;
    }
    if (clean.empty()) clean.push_back('/');
    struct stat st {};
    if (lstat(clean.c_str(), &st) != 0) return nullptr;
    const char letter = hv::files::DriveOfPath(clean);
    const std::string root = letter ? hv::files::DriveDirectory(letter) : std::string();
    if (root.empty()) return nullptr;
    std::vector<BYTE> list;
    Append(&list, kVirtual, kComputer);
    Append(&list, kDrive, std::string{letter, ':'});
    const std::string rest = root == "/" ? clean : clean.substr(root.size());
    if (!AppendComponents(root, rest, &list)) return nullptr;
    return AllocList(list);
}

MenuInserter SetMenuInserter(MenuInserter inserter) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    std::swap(g_inserter, inserter);
    return inserter;
}

bool TrashItemOfList(LPCITEMIDLIST relative, TrashItem* item) {
    return TrashedOf(relative, item);
}

TrashPropertiesHandler SetTrashPropertiesHandler(TrashPropertiesHandler handler) {
    std::lock_guard<std::mutex> lock(g_trash_mutex);
    std::swap(g_trash_properties, handler);
    return handler;
}

ClipboardWriter SetClipboardWriter(ClipboardWriter writer) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    std::swap(g_clipboard, writer);
    return writer;
}

} // namespace hv::shell

using namespace hv::shell;

HRESULT SHGetMalloc(IMalloc** malloc) {
    if (!malloc) return E_POINTER;
    Allocator().AddRef();
    *malloc = &Allocator();
    return S_OK;
}

HRESULT SHGetDesktopFolder(IShellFolder** folder) {
    if (!folder) return E_POINTER;
    *folder = new Folder({});
    return S_OK;
}

HRESULT SHGetSpecialFolderLocation(HWND, int csidl, LPITEMIDLIST* list) {
    if (!list) return E_POINTER;
    *list = nullptr;
    std::vector<BYTE> bytes;
    switch (csidl) {
    case CSIDL_DESKTOP:
        break;
    case CSIDL_PERSONAL:
        if (!IsFolderPath(DocumentsPath())) return E_FAIL;
        Append(&bytes, kVirtual, HasDocumentsItem() ? kDocuments : kHome);
        break;
    case CSIDL_DRIVES:
        Append(&bytes, kVirtual, kComputer);
        break;
    case CSIDL_BITBUCKET:
        Append(&bytes, kVirtual, kTrashBin);
        break;
    case CSIDL_FAVORITES:
    case CSIDL_RECENT:
    case CSIDL_NETHOOD:
        *list = ListOfPath(SpecialFolderPath(csidl));
        return *list ? S_OK : E_FAIL;
    default:
        return E_INVALIDARG;
    }
    *list = AllocList(bytes);
    return *list ? S_OK : E_OUTOFMEMORY;
}

BOOL SHGetPathFromIDList(LPCITEMIDLIST list, LPSTR path) {
    if (!path) return FALSE;
    path[0] = 0;
    const std::string found = PathOfList(list);
    if (found.empty() || found.size() >= MAX_PATH) return FALSE;
    std::memcpy(path, found.c_str(), found.size() + 1);
    return TRUE;
}
