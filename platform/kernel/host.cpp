// Loading a driver module, requests from user mode, shutdown and unload.
#include "platform/kernel/internal.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>

using namespace hv::kernel::detail;

namespace hv::kernel {

namespace {
// Set by the Host constructor and cleared as the last step of its destructor, so a second Host can
// be made only after the first is completely gone.
std::atomic<bool> g_host_exists{false};

// Start puts this in every MajorFunction slot before the driver's entry runs, so a request kind
// the driver never sets is still completed. The status is returned as a constant because the IRP
// may be gone once it is completed.
NTSTATUS DefaultDispatch(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The driver object and what must live as long as it. UnloadOne gets from the object back to this
// body with CONTAINING_RECORD, and DriverName points into the string that name owns.
struct DriverBody {
    DRIVER_OBJECT object;
    std::u16string* name;
    DriverGuard guard;
};

// Runs as the destroy callback given to AllocateObject. The guard was built by placement new
// inside the body, so its destructor is called by hand and its storage is not freed here.
void DestroyDriver(void* body) {
    auto* driver = static_cast<DriverBody*>(body);
    delete driver->name;
    driver->guard.~DriverGuard();
}

std::string Win32ToNtName(const std::string& name) {
    if (name.rfind("\\\\.\\", 0) == 0) return "\\DosDevices\\" + name.substr(4);
    return name;
}
} // namespace

HV_REQUESTOR RequestorFor(uint32_t uid, uint32_t gid, uint32_t pid) {
    HV_REQUESTOR r{};
    r.Valid = 1;
    r.UserId = uid;
    r.GroupId = gid;
    r.ProcessId = pid;
    r.GroupCount = 1;
    r.Groups[0] = gid;
    return r;
}

HV_REQUESTOR CurrentProcessRequestor() {
    HV_REQUESTOR r = RequestorFor(geteuid(), getegid(), static_cast<uint32_t>(getpid()));
    gid_t groups[32];
    const int n = getgroups(32, groups);
    // The list replaces the single group set by RequestorFor instead of adding to it. With no
    // supplementary groups, or when getgroups fails (-1, as for more than 32 groups), that single
    // group stays.
    if (n > 0) {
        r.GroupCount = static_cast<ULONG>(n);
        for (int i = 0; i < n; ++i) r.Groups[i] = groups[i];
    }
    return r;
}

std::string StatusName(NTSTATUS status) {
    struct Name {
        NTSTATUS value;
        const char* text;
    };
    static const Name names[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_PENDING, "STATUS_PENDING"},
        {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
        {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
        {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
        {STATUS_OBJECT_PATH_NOT_FOUND, "STATUS_OBJECT_PATH_NOT_FOUND"},
        {STATUS_SHARING_VIOLATION, "STATUS_SHARING_VIOLATION"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_PIPE_EMPTY, "STATUS_PIPE_EMPTY"},
        {STATUS_DRIVER_INTERNAL_ERROR, "STATUS_DRIVER_INTERNAL_ERROR"},
    };
    for (const Name& n : names)
        if (n.value == status) return n.text;
    // A status outside the table becomes eight hex digits, for example 0xC000007B.
    char buf[32];
    snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(status));
    return buf;
}

Host::Host() {
    if (g_host_exists.exchange(true)) BugCheck("a second kernel host in one process");
}

Host::~Host() {
    // Shutdown requests need the drivers' code and devices, so they go out before Unload; a driver
    // already shut down is not asked again.
    for (Loaded& d : drivers_)
        if (!d.shut_down) ShutdownOne(d);
    Unload();
    ReleaseHostDevices();
    ReleaseDriveFileSystems();
    g_host_exists = false;
}

// Service names match without regard to ASCII case. The result points into drivers_, so it does
// not outlast a load or unload.
const Host::Loaded* Host::Find(const std::string& service_name) const {
    for (const Loaded& d : drivers_)
        if (UpperAscii(d.service) == UpperAscii(service_name)) return &d;
    return nullptr;
}

PDRIVER_OBJECT Host::driver(const std::string& service_name) const {
    const Loaded* d = Find(service_name);
    return d ? d->object : nullptr;
}

std::vector<std::string> Host::services() const {
    std::vector<std::string> names;
    for (const Loaded& d : drivers_) names.push_back(d.service);
    return names;
}

NTSTATUS Host::LoadDriver(const std::string& module_path, const std::string& service_name) {
    if (Find(service_name)) return STATUS_OBJECT_NAME_COLLISION;
    // RTLD_LOCAL: the module's own symbols stay its own; its kernel imports bind to ours.
    void* module = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        error_ = dlerror();
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
    if (!entry) {
        error_ = "the module has no DriverEntry";
        dlclose(module);
        return NTSTATUS_VALUE(0xC000007B); // STATUS_INVALID_IMAGE_FORMAT
    }
    const NTSTATUS status = Start(entry, service_name, module);
    // A failed module is closed only now, after Start has taken down the driver object and devices
    // that could still point into its code. On success the Loaded entry keeps the handle, and
    // UnloadOne closes it.
    if (!NT_SUCCESS(status)) dlclose(module);
    return status;
}

NTSTATUS Host::LoadDriver(PDRIVER_INITIALIZE entry, const std::string& service_name) {
    if (Find(service_name)) return STATUS_OBJECT_NAME_COLLISION;
    // With a null module, UnloadOne has nothing to dlclose.
    return Start(entry, service_name, nullptr);
}

// Builds the driver object completely before calling the entry, and adds it to drivers_ only when
// the entry succeeds, so Find does not see a driver while its entry is running.
NTSTATUS Host::Start(PDRIVER_INITIALIZE entry, const std::string& service_name, void* module) {
    auto* body = static_cast<DriverBody*>(AllocateObject(ObjectKind::Driver, sizeof(DriverBody), DestroyDriver));
    body->name = new std::u16string(Widen("\\Driver\\" + service_name));
    PDRIVER_OBJECT driver = &body->object;
    GuardDriver(driver, new (&body->guard) DriverGuard);
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverInit = entry;
    // This stores a pointer and lengths without copying, which is why the string belongs to the
    // body.
    RtlInitUnicodeString(&driver->DriverName, body->name->c_str());
    for (auto& f : driver->MajorFunction) f = DefaultDispatch;
    // The registry path lives only until Start returns; a driver that needs it later must copy it
    // during its entry.
    std::u16string registry = Widen("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service_name);
    UNICODE_STRING registry_path;
    RtlInitUnicodeString(&registry_path, registry.c_str());
    const NTSTATUS status = entry(driver, &registry_path);
    if (!NT_SUCCESS(status)) {
        // A failed entry must leave nothing behind; whatever it left is taken down here.
        CloseDriver(driver);
        while (PDEVICE_OBJECT d = driver->DeviceObject) IoDeleteDevice(d);
        DereferenceObject(body);
        error_ = "DriverEntry failed with " + StatusName(status);
        return status;
    }
    Loaded loaded;
    loaded.service = service_name;
    loaded.object = driver;
    loaded.module = module;
    drivers_.push_back(std::move(loaded));
    return status;
}

void Host::ShutdownOne(Loaded& loaded) {
    loaded.shut_down = true;
    // The devices are gathered before the first request goes out, because a shutdown handler may
    // change the NextDevice list being walked.
    std::vector<PDEVICE_OBJECT> devices;
    for (PDEVICE_OBJECT d = loaded.object->DeviceObject; d; d = d->NextDevice) {
        DeviceInfo* info = InfoOf(d);
        if (info && info->shutdown_registered) devices.push_back(d);
    }
    HV_REQUESTOR none{};
    for (PDEVICE_OBJECT d : devices) {
        ReferenceObject(d);
        SendAndWait(d, nullptr, IRP_MJ_SHUTDOWN, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, none, nullptr);
        DereferenceObject(d);
    }
}

// Goes in load order and does not look at shut_down, so calling it twice sends the requests twice.
void Host::Shutdown() {
    for (Loaded& d : drivers_) ShutdownOne(d);
}

void Host::Shutdown(const std::string& service_name) {
    for (Loaded& d : drivers_)
        if (UpperAscii(d.service) == UpperAscii(service_name)) ShutdownOne(d);
}

bool Host::UnloadOne(Loaded& loaded) {
    PDRIVER_OBJECT driver = loaded.object;
    // Requests reach the driver until its unload routine returns (the routine dismounts
    // through its own devices, and file systems on them flush through them meanwhile); from
    // then on none does, and its module goes once the last one under way has returned.
    if (driver->DriverUnload) driver->DriverUnload(driver);
    CloseDriver(driver);
    bool clean = true;
    if (driver->DeviceObject) {
        clean = false;
        // The text is built before the devices are deleted, since it needs their names, such as
        // "the driver X left devices behind: \Device\X (unnamed)".
        error_ = "the driver " + loaded.service + " left devices behind:";
        for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
            DeviceInfo* info = InfoOf(d);
            error_ += " " + (info && !info->name.empty() ? info->name : std::string("(unnamed)"));
        }
        while (PDEVICE_OBJECT d = driver->DeviceObject) IoDeleteDevice(d);
    }
    // The object goes before the module, as its dispatch pointers lead into the module's code.
    DereferenceObject(CONTAINING_RECORD(driver, DriverBody, object));
    if (loaded.module) dlclose(loaded.module);
    return clean;
}

bool Host::Unload() {
    bool clean = true;
    while (!drivers_.empty()) {
        // The entry is copied and removed first, so drivers_ no longer lists the driver while its
        // unload routine runs.
        Loaded last = drivers_.back();
        drivers_.pop_back();
        // UnloadOne stands on the left of && so that it runs even after an earlier driver has made
        // clean false.
        clean = UnloadOne(last) && clean;
    }
    return clean;
}

bool Host::Unload(const std::string& service_name) {
    for (auto it = drivers_.begin(); it != drivers_.end(); ++it) {
        if (UpperAscii(it->service) != UpperAscii(service_name)) continue;
        // Copied because erase invalidates the iterator; the return that follows keeps the loop
        // from using it again.
        Loaded one = *it;
        drivers_.erase(it);
        return UnloadOne(one);
    }
    return true;
}

// The name is turned into NT form, made canonical and resolved before the file object is opened.
// The out parameter is written only on success, so a failed open leaves the caller's handle as it
// was.
NTSTATUS Host::Open(const std::string& name, const HV_REQUESTOR& who, OpenDevice* out) {
    ResolvedName target;
    NTSTATUS status = ResolveName(CanonicalName(Win32ToNtName(name)), &target);
    if (!NT_SUCCESS(status)) return status;
    if (!target.device) return STATUS_OBJECT_NAME_NOT_FOUND; // user mode reaches devices only
    PFILE_OBJECT file = nullptr;
    status = OpenFileObject(target, 0, 0, FILE_OPEN, 0, who, &file, nullptr);
    if (!NT_SUCCESS(status)) return status;
    out->file = file;
    out->who = who;
    return status;
}

// Clearing file makes a second Close of the same OpenDevice do nothing; a copy of the struct would
// still hold the old pointer.
void Host::Close(OpenDevice* handle) {
    if (!handle->file) return;
    CleanupFileObject(handle->file);
    DereferenceObject(handle->file);
    handle->file = nullptr;
}

namespace {
// The I/O manager's part of a request: the caller's buffers, the request, and the bytes
// that come back (Information bytes, unless the status is an error).
Reply SendRequest(PDEVICE_OBJECT device, PFILE_OBJECT file, const Request& request, const HV_REQUESTOR& who) {
    Reply reply;
    Bytes input = request.input; // the driver may write into a buffer it was handed directly
    // Filled with zeros, so bytes the driver counts but does not write reach the caller as zeros.
    reply.output.assign(request.output_length, 0);
    LARGE_INTEGER offset;
    offset.QuadPart = request.offset;
    ULONG_PTR information = 0;
    reply.status = SendAndWait(device, file, request.major, request.minor, request.flags, request.code, input.data(),
                               static_cast<ULONG>(input.size()), reply.output.data(), request.output_length, &offset,
                               who, &information);
    reply.information = information;
    // NT_ERROR is true only for error severity, so the warning STATUS_BUFFER_OVERFLOW still
    // returns its bytes.
    size_t n = NT_ERROR(reply.status) ? 0 : information;
    // Only device controls and reads return data; for a write, Information counts the bytes taken
    // in.
    if (request.major != IRP_MJ_DEVICE_CONTROL && request.major != IRP_MJ_READ) n = 0;
    // The driver may report more than fits: with output_length 16 and Information 40, the output
    // holds 16 bytes while reply.information still says 40.
    if (n > reply.output.size()) n = reply.output.size();
    reply.output.resize(n);
    return reply;
}
} // namespace

Reply Host::Send(const OpenDevice& handle, const Request& request) {
    if (!handle.file) {
        Reply reply;
        reply.status = STATUS_INVALID_HANDLE;
        return reply;
    }
    // No device is passed here, only the file object, and the credentials are those stored when
    // the handle was opened.
    return SendRequest(nullptr, handle.file, request, handle.who);
}

Reply Host::SendToDevice(PDEVICE_OBJECT device, const Request& request, const HV_REQUESTOR& who) {
    return SendRequest(device, nullptr, request, who);
}

// The name is passed on as given, without the Win32 conversion that Open performs.
PDEVICE_OBJECT Host::FindDevice(const std::string& nt_name) const { return LookupDeviceName(nt_name); }

} // namespace hv::kernel
