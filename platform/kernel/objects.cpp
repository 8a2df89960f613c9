// Object headers and references, kernel handles, and the object namespace with its
// symbolic links.
#include "platform/kernel/internal.h"
#include "platform/files/locations.h"
#include "platform/win32/thread_safety.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

using namespace hv::kernel;
using namespace hv::kernel::detail;
using hv::Mutex;
using hv::MutexLock;

namespace {
constexpr uint64_t kObjectMagic = 0x544A424F564855ull; // "UHVOBJT"
// The header's size is rounded up to a multiple of 16, so the body after it keeps the block's
// 16-byte alignment: a header of 40 bytes would take (40 + 15) & ~15 = 48. AllocateObject and
// HeaderOf have to use the same distance.
constexpr size_t kHeaderSpace = (sizeof(ObjectHeader) + 15) & ~size_t(15);

// Taken while g_handles_lock is held, because CreateHandle and ZwClose call CountHandles inside
// it. Code that holds this lock must therefore not reach for the handle table.
Mutex g_counts_lock;
ObjectCounts g_counts GUARDED_BY(g_counts_lock);
} // namespace

// Object type tokens: their addresses are the type identities.
struct _OBJECT_TYPE {
    ObjectKind kind;
};
static _OBJECT_TYPE g_file_type{ObjectKind::File};
static _OBJECT_TYPE g_device_type{ObjectKind::Device};
static _OBJECT_TYPE g_thread_type{ObjectKind::Thread};
static _OBJECT_TYPE g_link_type{ObjectKind::Link};
extern "C" {
POBJECT_TYPE IoFileObjectType = &g_file_type;
POBJECT_TYPE IoDeviceObjectType = &g_device_type;
POBJECT_TYPE PsThreadType = &g_thread_type;
POBJECT_TYPE SymbolicLinkObjectType = &g_link_type;
}

namespace hv::kernel::detail {

// AllocateObject does not count what it makes, so whoever creates an object adds 1 and its destroy
// function takes 1 away, as ZwOpenSymbolicLinkObject and DestroyLink do for links. A kind without
// a counter changes nothing.
void CountObject(ObjectKind kind, int delta) {
    MutexLock lock(g_counts_lock);
    switch (kind) {
    case ObjectKind::Device: g_counts.devices += delta; break;
    case ObjectKind::File: g_counts.files += delta; break;
    case ObjectKind::Link: g_counts.links += delta; break;
    case ObjectKind::Thread: g_counts.threads += delta; break;
    default: break;
    }
}

void CountRequests(int delta) {
    MutexLock lock(g_counts_lock);
    g_counts.requests += delta;
}
void CountMdls(int delta) {
    MutexLock lock(g_counts_lock);
    g_counts.mdls += delta;
}
static void CountHandles(int delta) {
    MutexLock lock(g_counts_lock);
    g_counts.handles += delta;
}

// Header and body share one block, and the caller gets the address of the body together with the
// one reference it starts with. The destroy function may be null when the body owns nothing that
// needs releasing.
void* AllocateObject(ObjectKind kind, size_t size, void (*destroy)(void*)) {
    void* raw = nullptr;
    if (posix_memalign(&raw, 16, kHeaderSpace + size) != 0) BugCheck("no memory for a kernel object", 0x17);
    // No constructor runs for the body here, so these zeros are its starting state.
    memset(raw, 0, kHeaderSpace + size);
    auto* h = new (raw) ObjectHeader;
    h->magic = kObjectMagic;
    h->references = 1;
    h->handles = 0;
    h->kind = kind;
    h->destroy = destroy;
    return static_cast<char*>(raw) + kHeaderSpace;
}

// Steps back from the body to the header and checks the magic there. The bytes before the body
// must be readable, so this tells objects from other kernel memory but cannot judge an arbitrary
// address.
ObjectHeader* HeaderOf(const void* body) {
    if (!body) return nullptr;
    auto* h = reinterpret_cast<ObjectHeader*>(const_cast<char*>(static_cast<const char*>(body)) - kHeaderSpace);
    return h->magic == kObjectMagic ? h : nullptr;
}

void ReferenceObject(void* body) {
    ObjectHeader* h = HeaderOf(body);
    if (!h) BugCheck("reference to something that is not an object", 0x18);
    // fetch_add returns the count before the addition: 1 becomes 2 and passes, while 0 means that
    // the last reference has already gone and the object is being destroyed.
    if (h->references.fetch_add(1) <= 0) BugCheck("reference to a deleted object", 0x18);
}

// Going from 2 to 1 leaves the object alone; going from 1 to 0 destroys it in the calling thread.
// After the call the caller may use the body only if it holds another reference.
void DereferenceObject(void* body) {
    ObjectHeader* h = HeaderOf(body);
    if (!h) BugCheck("dereference of something that is not an object", 0x18);
    const long left = h->references.fetch_sub(1) - 1;
    if (left < 0) BugCheck("object dereferenced too often", 0x18);
    if (left > 0) return;
    // The destroy function runs while header and body still stand. It releases what the body owns,
    // as DestroyLink does with its text, and leaves the block itself to the lines below.
    if (h->destroy) h->destroy(body);
    h->magic = 0;
    h->~ObjectHeader();
    free(h);
}

// ---- handles ----------------------------------------------------------------------------------
namespace {
Mutex g_handles_lock;
std::map<uintptr_t, void*> g_handles GUARDED_BY(g_handles_lock);
// Raised by 4 before each use, so the first handle is 0x104 and the next 0x108. Closing a handle
// does not give its number back.
uintptr_t g_next_handle GUARDED_BY(g_handles_lock) = 0x100;
} // namespace

// The handle holds a reference of its own, so the caller still has to drop the one it came with.
// The separate handle count lets ZwClose notice the last handle even while other references
// remain.
HANDLE CreateHandle(void* object) {
    ReferenceObject(object);
    HeaderOf(object)->handles++;
    MutexLock lock(g_handles_lock);
    g_next_handle += 4;
    g_handles[g_next_handle] = object;
    CountHandles(+1);
    return reinterpret_cast<HANDLE>(g_next_handle);
}

void* ObjectFromHandle(HANDLE handle, bool reference) {
    MutexLock lock(g_handles_lock);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_handles.end()) return nullptr;
    // Taken under the table's lock, so ZwClose cannot remove the entry and drop the handle's
    // reference between the lookup and this line. Without it the pointer is good only while
    // something else keeps the object alive.
    if (reference) ReferenceObject(it->second);
    return it->second;
}

} // namespace hv::kernel::detail

extern "C" NTSTATUS ZwClose(HANDLE handle) {
    void* object = nullptr;
    {
        MutexLock lock(g_handles_lock);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_handles.end()) return STATUS_INVALID_HANDLE;
        object = it->second;
        // Finding and erasing happen under one lock, so when two threads close the same handle,
        // one gets the object and the other STATUS_INVALID_HANDLE.
        g_handles.erase(it);
        CountHandles(-1);
    }
    ObjectHeader* h = HeaderOf(object);
    // With two handles on a file, the first close takes the count from 2 to 1 and the second from
    // 1 to 0, which starts the cleanup. It must come before DereferenceObject, which may free the
    // file, and it runs with the handle table unlocked.
    if (h->handles.fetch_sub(1) == 1 && h->kind == ObjectKind::File)
        CleanupFileObject(static_cast<PFILE_OBJECT>(object));
    DereferenceObject(object);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE,
                                              PVOID* object, PVOID) {
    void* body = ObjectFromHandle(handle, true);
    if (!body) return STATUS_INVALID_HANDLE;
    // A null type accepts every kind. On a mismatch the reference just taken is given back and the
    // caller's pointer is left unwritten.
    if (type && HeaderOf(body)->kind != type->kind) {
        DereferenceObject(body);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *object = body;
    return STATUS_SUCCESS;
}

extern "C" void ObReferenceObject(PVOID object) { ReferenceObject(object); }
extern "C" void ObDereferenceObject(PVOID object) { DereferenceObject(object); }

// ---- namespace ----------------------------------------------------------------------------------
namespace {
// Both members point to the same text; DestroyLink frees it through the buffer member.
struct LinkObject {
    UNICODE_STRING target;
    WCHAR* buffer;
};

// A non-null device marks a device name; otherwise the entry is a link. The lookups below rely on
// that test alone.
struct NameEntry {
    std::string spelling;          // as created
    PDEVICE_OBJECT device = nullptr; // a device name ...
    std::string target;            // ... or a link's target
};

Mutex g_names_lock;
std::map<std::string, NameEntry> g_names GUARDED_BY(g_names_lock); // upper-case canonical name -> entry
Mutex g_observer_lock;
LinkObserver g_observer GUARDED_BY(g_observer_lock);

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && UpperAscii(s.substr(0, prefix.size())) == UpperAscii(prefix);
}

void DestroyLink(void* body) {
    auto* link = static_cast<LinkObject*>(body);
    delete[] link->buffer;
    CountObject(ObjectKind::Link, -1);
}
} // namespace

namespace hv::kernel::detail {

std::string CanonicalName(const std::string& name) {
    static const char* const aliases[] = {"\\??\\", "\\GLOBAL??\\", "\\DosDevices\\"};
    for (const char* a : aliases)
        if (StartsWithNoCase(name, a)) return "\\DosDevices\\" + name.substr(strlen(a));
    return name;
}

// The map stores the bare pointer and takes no reference, so RemoveDeviceName has to run before
// the device's memory goes.
NTSTATUS InsertDeviceName(const std::string& name, PDEVICE_OBJECT device) {
    const std::string canonical = CanonicalName(name);
    MutexLock lock(g_names_lock);
    const std::string key = UpperAscii(canonical);
    if (g_names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    g_names[key] = NameEntry{canonical, device, {}};
    return STATUS_SUCCESS;
}

// The map is ordered by name, so finding a device means walking it. At most one entry is removed,
// and a device without a name is simply not found.
void RemoveDeviceName(PDEVICE_OBJECT device) {
    MutexLock lock(g_names_lock);
    for (auto it = g_names.begin(); it != g_names.end(); ++it) {
        if (it->second.device == device) {
            g_names.erase(it);
            return;
        }
    }
}

PDEVICE_OBJECT LookupDeviceName(const std::string& name) {
    MutexLock lock(g_names_lock);
    auto it = g_names.find(UpperAscii(CanonicalName(name)));
    return it == g_names.end() ? nullptr : it->second.device;
}

// Gives an empty string for an unknown name and for a device name alike. IoCreateSymbolicLink
// refuses empty targets, so an empty result cannot be a real link.
std::string LookupLink(const std::string& name) {
    MutexLock lock(g_names_lock);
    auto it = g_names.find(UpperAscii(CanonicalName(name)));
    return (it == g_names.end() || it->second.device) ? std::string() : it->second.target;
}

void NotifyLinkObservers(const LinkEvent& event) {
    LinkObserver observer;
    {
        MutexLock lock(g_observer_lock);
        // Copied out so that the observer runs with this lock free and may take locks of its own
        // or replace itself.
        observer = g_observer;
    }
    if (observer) observer(event);
}

namespace {
Mutex g_raw_lock;
std::vector<RawDevice> g_raw_extra GUARDED_BY(g_raw_lock);

// The machine's allow-list counts only when nobody but root can have written it.
bool TrustedFile(const std::string& path) {
    struct stat st;
    // lstat looks at the path itself, so a symbolic link fails the regular-file test whatever it
    // points to.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // 022 is the write bit of group and others: mode 0644 leaves 0 and passes, 0664 leaves 020 and
    // fails.
    return st.st_uid == 0 && (st.st_mode & 022) == 0;
}
} // namespace

NTSTATUS ResolveName(const std::string& input, ResolvedName* out) {
    std::string name = CanonicalName(input);
    // Each round replaces one link. Links that lead back to each other would never end, so after
    // 16 rounds the name is given up.
    for (int depth = 0; depth < 16; ++depth) {
        if (StartsWithNoCase(name, "\\DosDevices\\")) {
            std::string rest = name.substr(strlen("\\DosDevices\\"));
            if (!rest.empty() && rest[0] == '/') {
                out->posix_path = rest;
                return STATUS_SUCCESS;
            }
            const size_t slash = rest.find('\\');
            const std::string link = "\\DosDevices\\" + rest.substr(0, slash);
            const std::string target = LookupLink(link);
            if (target.empty()) {
                if (PDEVICE_OBJECT d = LookupDeviceName(link)) {
                    ReferenceObject(d);
                    out->device = d;
                    out->remainder = slash == std::string::npos ? "" : rest.substr(slash);
                    return STATUS_SUCCESS;
                }
                // Without a further backslash the last component itself is missing; with one, it
                // is something on the way to it.
                return slash == std::string::npos ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            }
            name = CanonicalName(target + (slash == std::string::npos ? "" : rest.substr(slash)));
            continue;
        }
        if (!name.empty() && name[0] == '\\') {
            // The longest device name that the name begins with, at a component boundary.
            std::string prefix = name;
            for (;;) {
                // The whole name is tried first and then one component less each time, so a device
                // "\Device\A\B" wins over "\Device\A". An emptied prefix means that nothing
                // matched, while a prefix still filled after the loop means that a link was
                // followed.
                if (PDEVICE_OBJECT d = LookupDeviceName(prefix)) {
                    ReferenceObject(d);
                    out->device = d;
                    out->remainder = name.substr(prefix.size());
                    return STATUS_SUCCESS;
                }
                const std::string link = LookupLink(prefix);
                if (!link.empty()) {
                    name = CanonicalName(link + name.substr(prefix.size()));
                    break;
                }
                const size_t cut = prefix.rfind('\\');
                if (cut == 0 || cut == std::string::npos) {
                    prefix.clear();
                    break;
                }
                prefix.resize(cut);
            }
            if (!prefix.empty()) continue; // followed a link
            for (const RawDevice& raw : RawDeviceAllowList()) {
                // The whole name has to match, so a raw device has no remainder: a path below its
                // name is not found.
                if (UpperAscii(raw.nt_name) == UpperAscii(name)) {
                    PDEVICE_OBJECT d = RawDiskDevice(raw.nt_name, raw.path);
                    if (!d) return STATUS_INSUFFICIENT_RESOURCES;
                    ReferenceObject(d);
                    out->device = d;
                    out->raw_device = true;
                    return STATUS_SUCCESS;
                }
            }
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    return STATUS_OBJECT_PATH_NOT_FOUND; // a loop of links
}

} // namespace hv::kernel::detail

namespace hv::kernel {

void SetLinkObserver(LinkObserver observer) {
    MutexLock lock(g_observer_lock);
    g_observer = std::move(observer);
}

std::vector<LinkEvent> DosDeviceLinks() {
    MutexLock lock(g_names_lock);
    std::vector<LinkEvent> out;
    for (auto& [key, e] : g_names)
        if (!e.device && StartsWithNoCase(e.spelling, "\\DosDevices\\")) out.push_back({true, e.spelling, e.target});
    return out;
}

// The reference from ResolveName is dropped at once, so the result is a borrowed pointer that the
// caller must not dereference. A name that goes on past the device, such as a file on it, gives
// null.
PDEVICE_OBJECT ResolveDevice(const std::string& name) {
    ResolvedName r;
    if (!NT_SUCCESS(ResolveName(name, &r)) || !r.device) return nullptr;
    PDEVICE_OBJECT d = r.device;
    DereferenceObject(d);
    return r.remainder.empty() ? d : nullptr;
}

void AllowRawDevice(const std::string& nt_name, const std::string& path) {
    MutexLock lock(g_raw_lock);
    g_raw_extra.push_back({nt_name, path});
}

// The file is read anew on each call, so edits count without a restart. Its entries come before
// those of AllowRawDevice, and ResolveName takes the first match, so the file wins for a name in
// both.
std::vector<RawDevice> RawDeviceAllowList() {
    std::vector<RawDevice> out;
    const std::string file = hv::locations::MachineDir() + "/raw-devices";
    if (TrustedFile(file)) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            RawDevice d;
            // The fields are split at white space: a line with fewer than two is skipped, and
            // whatever follows the path is ignored.
            if (!(fields >> d.nt_name >> d.path) || d.nt_name[0] == '#') continue;
            if (d.nt_name.rfind("\\Device\\", 0) != 0 || d.path.empty() || d.path[0] != '/') continue;
            out.push_back(d);
        }
    }
    MutexLock lock(g_raw_lock);
    out.insert(out.end(), g_raw_extra.begin(), g_raw_extra.end());
    return out;
}

} // namespace hv::kernel

// The name is entered first, then the drive is told, then the observers, so each of them already
// finds the link in the namespace. Both calls are made with g_names_lock free, because an observer
// may look names up.
extern "C" NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name) {
    if (!link_name || !device_name) return STATUS_INVALID_PARAMETER;
    std::string link, target;
    if (!NarrowName(link_name, &link) || !NarrowName(device_name, &target)) return STATUS_OBJECT_NAME_INVALID;
    link = CanonicalName(link);
    if (link.empty() || link[0] != '\\' || target.empty()) return STATUS_OBJECT_NAME_INVALID;
    // A drive letter that a real file system holds is taken, as if its link were there.
    const NTSTATUS letter = CheckDriveLink(link);
    if (!NT_SUCCESS(letter)) return letter;
    {
        MutexLock lock(g_names_lock);
        const std::string key = UpperAscii(link);
        if (g_names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
        g_names[key] = NameEntry{link, nullptr, target};
    }
    const NTSTATUS mounted = DriveLinkChanged({true, link, target});
    if (!NT_SUCCESS(mounted)) {
        // The drive's file system failed: the link is not made.
        MutexLock lock(g_names_lock);
        auto it = g_names.find(UpperAscii(link));
        // The lock was free in between, so the entry is removed only if it is still a link with
        // the target set above.
        if (it != g_names.end() && !it->second.device && it->second.target == target) g_names.erase(it);
        return mounted;
    }
    NotifyLinkObservers({true, link, target});
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link_name) {
    std::string link;
    if (!NarrowName(link_name, &link)) return STATUS_OBJECT_NAME_INVALID;
    link = CanonicalName(link);
    std::string target;
    {
        MutexLock lock(g_names_lock);
        auto it = g_names.find(UpperAscii(link));
        if (it == g_names.end() || it->second.device) return STATUS_OBJECT_NAME_NOT_FOUND;
        target = it->second.target;
        g_names.erase(it);
    }
    // The entry is already gone, so the name is free for a new link by the time these two hear of
    // it; the target is passed along because they can no longer look it up.
    DriveLinkChanged({false, link, target});
    NotifyLinkObservers({false, link, target});
    return STATUS_SUCCESS;
}

// The handle refers to a copy of the target made at this moment, so deleting the link later does
// not change what the handle reports.
extern "C" NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
    if (!handle || !attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
    std::string name;
    if (!NarrowName(attributes->ObjectName, &name)) return STATUS_OBJECT_NAME_INVALID;
    name = CanonicalName(name);
    std::string target;
    {
        MutexLock lock(g_names_lock);
        auto it = g_names.find(UpperAscii(name));
        if (it == g_names.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        // Without OBJ_CASE_INSENSITIVE the spelling must match too.
        if (!(attributes->Attributes & OBJ_CASE_INSENSITIVE) && it->second.spelling != name)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (it->second.device) return STATUS_OBJECT_TYPE_MISMATCH;
        target = it->second.target;
    }
    const std::u16string wide = Widen(target);
    auto* link = static_cast<LinkObject*>(AllocateObject(ObjectKind::Link, sizeof(LinkObject), DestroyLink));
    CountObject(ObjectKind::Link, +1);
    link->buffer = new WCHAR[wide.size() + 1];
    memcpy(link->buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    link->target.Buffer = link->buffer;
    link->target.Length = static_cast<USHORT>(wide.size() * sizeof(WCHAR));
    link->target.MaximumLength = static_cast<USHORT>(link->target.Length + sizeof(WCHAR));
    *handle = CreateHandle(link);
    // CreateHandle took its own reference; dropping the one from AllocateObject leaves the handle
    // as sole owner, and ZwClose then frees the link.
    DereferenceObject(link);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ZwQuerySymbolicLinkObject(HANDLE handle, PUNICODE_STRING target, PULONG returned_length) {
    void* body = ObjectFromHandle(handle, true);
    if (!body) return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_SUCCESS;
    if (HeaderOf(body)->kind != ObjectKind::Link) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
        const UNICODE_STRING& t = static_cast<LinkObject*>(body)->target;
        // For a target of 20 bytes, a buffer of 22 reports 22 and gets the terminator, one of 20
        // reports 20 without it, and one of 10 reports 20 and fails, which tells the caller what
        // to allocate.
        if (returned_length) *returned_length = t.Length + (t.Length < target->MaximumLength ? sizeof(WCHAR) : 0);
        if (t.Length > target->MaximumLength) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            memcpy(target->Buffer, t.Buffer, t.Length);
            target->Length = t.Length;
            if (t.Length + sizeof(WCHAR) <= target->MaximumLength) target->Buffer[t.Length / sizeof(WCHAR)] = 0;
        }
    }
    DereferenceObject(body);
    return status;
}

namespace hv::kernel {
ObjectCounts LiveObjects() {
    MutexLock lock(g_counts_lock);
    return g_counts;
}
} // namespace hv::kernel
