// Threads. The toolkit is called from one thread at a time (the burner calls it from its GUI
// thread) and holds no lock: every libburn and libisofs call below is made on that thread, and
// the program's callbacks run on it as well, from inside Burn, BurnDialog and EraseDialog. Two
// libraries run threads of their own besides it:
//
// - libburn runs each drive job (burn_disc_write, burn_disc_erase) and the drive scan on a
//   thread of its own. While a drive's job runs, the toolkit calls only burn_drive_get_status
//   (its progress) and burn_msgs_obtain (the message queue, which libburn locks). Nothing else
//   may touch that drive until the job has ended: burn_random_access_write and burn_read_data
//   put a transfer buffer of their own into the drive, which the job frees and replaces on its
//   way out; burn_drive_wrote_well reads the failure flag the job sets last;
//   burn_drive_release and burn_drive_info_free free the drive's write options and media
//   records, which the job frees as well; and no second job may start (libburn's list of jobs
//   has no lock).
// - A write job has ended when libburn has reported the end of its thread (message 0x00020178,
//   "Write thread ended") and the drive is idle, not as soon as burn_drive_get_status answers
//   BURN_DRIVE_IDLE. libburn 1.5.4 re-grabs a "stdio:" pseudo-drive inside the job's thread
//   when the data are written (burn_stdio_write_sync calls burn_drive_grab_stdio, which sets
//   the status idle) and only then frees the job's transfer buffer, puts the drive's previous
//   one back and frees its copy of the write options (burn_disc_write_sync); after a failed
//   run it first sleeps half a second and raises the failure flag only then. Taking that early
//   idle for the end was the crash under load: the image head's random-access write that
//   follows a burn set its buffer into the drive, the job's thread freed it and put a stale
//   pointer back under it (SIGSEGV in burn_random_access_write), or the head was lost. A job
//   that libburn refuses to start leaves the drive idle with its complaint queued and reports
//   no end.
// - An erase job sets the idle status as its last step on the drive; only its failure flag
//   and its leaving libburn's list of jobs follow, so an erase counts as done only when the
//   medium reads blank as well.
// - libisofs fills the image's burn source from a writer thread of its own; libburn's job
//   thread reads it. The source is freed only after the job has ended. Freeing it stops and
//   joins the writer, except when libburn cancelled the source after a failure: libisofs then
//   leaves the writer to end by itself, and the toolkit waits for that first.
#include "platform/burn/burn_toolkit.h"

#include "platform/files/changes.h"
#include "platform/files/locations.h"
#include "platform/win32/utf8.h"

#include <libburn/libburn.h>
#include <libisofs/libisofs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hv::burn {
// libburn declares its names in a namespace of its own when compiled as C++.
using namespace ::burn;
using BurnSource = ::burn::burn_source;

bool IsLeave(const char* field) {
    return std::memcmp(field, kLeaveText, sizeof kLeaveText) == 0;
}

IsoHeaderInfo LeaveHeader() {
    IsoHeaderInfo h{};
    for (char* f : {h.abstract_file, h.application, h.biblio_file, h.copyright_file, h.data_preparer,
                    h.publisher, h.volume_set, h.system})
        std::memcpy(f, kLeaveText, sizeof kLeaveText);
    return h;
}

namespace {

constexpr int kBlock = 2048;
// Image files and other overwritable media grow as growisofs does: the first session starts
// at block 32 and the first 64 KiB always hold a copy of the newest session's descriptors.
constexpr int kFirstSessionBlock = 32;
constexpr int kHeadBytes = 32 * kBlock;

struct Node {
    std::string name;
    bool dir = false;
    std::string source;
    std::vector<std::unique_ptr<Node>> children;
    Node* Child(const std::string& n) const {
        for (auto& c : children)
            if (c->name == n) return c.get();
        return nullptr;
    }
};

struct Device {
    char letter = 0;
    std::string address; // libburn address; "stdio:<path>" for image files
    std::string path;    // image file of a pseudo-drive
    std::string text;
    uint32_t caps = 0;
};

// A callback the program registered and the context it gets back; calling a slot without
// one does nothing.
template <class Fn> struct Slot {
    Fn fn = nullptr;
    void* ctx = nullptr;
    explicit operator bool() const { return fn != nullptr; }
    template <class... Args> void operator()(Args... args) const {
        if (fn) fn(args..., ctx);
    }
};

struct Callbacks {
    Slot<FinalizeEventCallback> finalize;
    Slot<BurnDoneEventCallback> done;
    Slot<ProcessEventCallback> process;
    Slot<StartVerifyEventCallback> start_verify;
    Slot<VerifyFileEventCallback> verify_file;
    Slot<VerifyErrorEventCallback> verify_error;
    Slot<VerifyDoneEventCallback> verify_done;
};

BurnOptions DefaultOptions() {
    BurnOptions o{};
    std::snprintf(o.volume_label, sizeof o.volume_label, "%s", "NEWDISC");
    o.session_to_continue = -1;
    o.joliet = 1;
    o.bootable = 0;
    o.finalize = 0;
    o.test_write = 0;
    o.underrun_off = 0;
    o.verify = 0;
    o.write_speed = 0;
    o.reserved1 = 0;
    o.eject = 0;
    o.copies = 1;
    return o;
}

struct State {
    bool library = false;
    bool project = false;
    int32_t type = kProjectIso9660;
    Node root{"", true, "", {}};
    BurnOptions options = DefaultOptions();
    BootInfo boot{};
    IsoHeaderInfo header = LeaveHeader();
    std::vector<Device> pseudo;
    std::vector<Device> devices; // the list of the last GetDevices
    int current = -1;
    bool scan = false;
    Callbacks cb;
    DialogHook hook;
    DialogUi ui;
    std::function<void()> wait;
    std::function<void(float, double)> progress;
    bool done_sent = false; // BurnDone came for the running Burn
    struct {
        bool known = false;
        std::string device; // the writer the state below belongs to
        bool present = false;
        long long size = 0;
        long long mtime_ns = 0;
        int status = -1;
    } medium;
    int32_t last_code = 0;
    std::string detail;
    std::string burn_failure; // libburn's newest failure text not yet taken
    bool write_thread_ended = false;
};

State& S() {
    static State s;
    return s;
}

int32_t Fail(int32_t code, std::string detail = {}) {
    S().last_code = code;
    S().detail = std::move(detail);
    return code;
}

// A zero-terminated text of a fixed field, or nullopt when the field has no terminator.
bool FieldText(const char* field, size_t size, std::string* out) {
    size_t n = strnlen(field, size);
    if (n == size) return false;
    out->assign(field, n);
    return true;
}

bool EnsureLibrary() {
    State& s = S();
    if (s.library) return true;
    if (iso_init() < 0) return false;
    // Names are read as UTF-8 whatever the locale: under LANG=C libisofs would take them
    // as ASCII and turn every other character into '_'.
    if (iso_set_local_charset(const_cast<char*>("UTF-8"), 0) != 1) return false;
    if (burn_initialize() != 1) return false;
    // Everything is queued: a write job's end is one of libburn's debug messages.
    burn_msgs_set_severities(const_cast<char*>("ALL"), const_cast<char*>("FATAL"),
                             const_cast<char*>("burn: "));
    iso_set_msgs_severities(const_cast<char*>("NEVER"), const_cast<char*>("FATAL"),
                            const_cast<char*>("iso: "));
    s.library = true;
    return true;
}

constexpr int kWriteThreadEnded = 0x00020178;

// Empties libburn's message queue, noting the newest failure and a write job's end.
void ReadBurnMessages() {
    State& s = S();
    static int sorry = [] {
        int n = 0;
        burn_text_to_sev(const_cast<char*>("SORRY"), &n, 0);
        return n;
    }();
    int code = 0, os_errno = 0, severity_number = 0;
    char text[BURN_MSGS_MESSAGE_LEN];
    char severity[80];
    while (burn_msgs_obtain(const_cast<char*>("ALL"), &code, text, &os_errno, severity) > 0) {
        if (code == kWriteThreadEnded) s.write_thread_ended = true;
        if (burn_text_to_sev(severity, &severity_number, 0) > 0 && severity_number >= sorry)
            s.burn_failure = text;
    }
}

// Starts a drive operation with no message of an earlier one left.
void ForgetBurnMessages() {
    ReadBurnMessages();
    S().burn_failure.clear();
    S().write_thread_ended = false;
}

// The newest failure libburn reported, for the detail of an error.
std::string BurnMessage() {
    ReadBurnMessages();
    return std::exchange(S().burn_failure, std::string());
}

std::string IsoMessage(int code) {
    const char* m = iso_error_to_msg(code);
    return m ? m : "";
}

// Splits a path inside the disc ("\a\b", "/a/b") into its names.
std::vector<std::string> SplitDiscPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

Node* FindFolder(const std::string& path) {
    Node* n = &S().root;
    for (const auto& p : SplitDiscPath(path)) {
        n = n->Child(p);
        if (!n || !n->dir) return nullptr;
    }
    return n;
}

// File names are bytes, UTF-8 on every current desktop; one that is not UTF-8 is refused
// rather than written into the Joliet and Rock Ridge trees mangled.
bool ValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/") == std::string::npos &&
           win32::IsValidUtf8(name);
}

// ---- drives ----------------------------------------------------------------------------

class GrabbedDrive {
public:
    ~GrabbedDrive() { Release(false); }
    int32_t Grab(const Device& dev) {
        if (!EnsureLibrary()) return Fail(BS_ERR_LIBRARY);
        ForgetBurnMessages();
        std::string adr = dev.address;
        if (burn_drive_scan_and_grab(&infos_, adr.data(), 1) != 1 || !infos_) {
            infos_ = nullptr;
            return Fail(BS_ERR_DRIVE_OPEN, BurnMessage());
        }
        drive_ = infos_[0].drive;
        return BS_OK;
    }
    int32_t GrabCurrent();
    void Release(bool eject) {
        if (infos_) {
            burn_drive_release(drive_, eject ? 1 : 0);
            burn_drive_info_free(infos_);
        }
        infos_ = nullptr;
        drive_ = nullptr;
    }
    burn_drive* drive() const { return drive_; }
    int role() const { return burn_drive_get_drive_role(drive_); }
    // Media written growisofs-style: image files and overwritable discs.
    bool Growing() const {
        if (role() != 1) return true;
        int profile = 0;
        char name[80];
        burn_disc_get_profile(drive_, &profile, name);
        return profile == 0x12 || profile == 0x13 || profile == 0x1a || profile == 0x43;
    }
    bool Read(uint32_t lba, uint8_t* buf, size_t bytes) const {
        off_t count = 0;
        return burn_read_data(drive_, off_t(lba) * kBlock, reinterpret_cast<char*>(buf), off_t(bytes), &count,
                              2) > 0 &&
               count == off_t(bytes);
    }
    bool Write(uint32_t lba, const uint8_t* buf, size_t bytes) const {
        return burn_random_access_write(drive_, off_t(lba) * kBlock,
                                        reinterpret_cast<char*>(const_cast<uint8_t*>(buf)), off_t(bytes),
                                        1) == 1;
    }

private:
    burn_drive_info* infos_ = nullptr;
    burn_drive* drive_ = nullptr;
};

struct Session {
    uint32_t start;
    uint32_t blocks;
};

uint32_t VolumeBlocks(const uint8_t* pvd) {
    return uint32_t(pvd[80]) | uint32_t(pvd[81]) << 8 | uint32_t(pvd[82]) << 16 | uint32_t(pvd[83]) << 24;
}
bool IsPvd(const uint8_t* b) {
    return b[0] == 1 && std::memcmp(b + 1, "CD001", 5) == 0;
}
uint32_t RoundUp32(uint32_t v) {
    return (v + 31) / 32 * 32;
}

// The sessions of a medium. Growing media keep no table of contents: it is read from the
// chain of session superblocks as libisoburn lays them out.
std::vector<Session> ReadSessions(const GrabbedDrive& g) {
    std::vector<Session> out;
    int status = burn_disc_get_status(g.drive());
    if (g.Growing()) {
        if (g.role() == 3 || g.role() == 5) return out; // write-only: nothing to read
        uint8_t b[kBlock];
        if (!g.Read(16, b, kBlock) || !IsPvd(b)) return out;
        uint32_t total = VolumeBlocks(b);
        uint32_t s = kFirstSessionBlock;
        while (s < total) {
            if (!g.Read(s + 16, b, kBlock) || !IsPvd(b)) break;
            uint32_t size = VolumeBlocks(b);
            // A session's own superblock gives its size either counted from its start or,
            // as libisofs writes it, as the end block of the whole image so far.
            if (size > s && s + size > total) size -= s;
            if (size == 0) break;
            out.push_back({s, size});
            s = RoundUp32(s + size);
        }
        if (out.empty()) out.push_back({0, total});
        return out;
    }
    if (status != BURN_DISC_APPENDABLE && status != BURN_DISC_FULL) return out;
    burn_disc* disc = burn_drive_get_disc(g.drive());
    if (!disc) return out;
    int nsessions = 0;
    burn_session** sessions = burn_disc_get_sessions(disc, &nsessions);
    for (int i = 0; i < nsessions; ++i) {
        int ntracks = 0;
        burn_track** tracks = burn_session_get_tracks(sessions[i], &ntracks);
        if (ntracks < 1) continue;
        burn_toc_entry first{}, leadout{};
        burn_track_get_entry(tracks[0], &first);
        burn_session_get_leadout_entry(sessions[i], &leadout);
        int start = burn_msf_to_lba(first.pmin, first.psec, first.pframe);
        int end = burn_msf_to_lba(leadout.pmin, leadout.psec, leadout.pframe);
        if (first.extensions_valid & 1) start = first.start_lba;
        if (leadout.extensions_valid & 1) end = leadout.start_lba;
        out.push_back({uint32_t(start), uint32_t(std::max(0, end - start))});
    }
    burn_disc_free(disc);
    return out;
}

// libisofs reads an earlier session through the drive.
int SourceOpen(IsoDataSource*) {
    return 1;
}
int SourceClose(IsoDataSource*) {
    return 1;
}
int SourceRead(IsoDataSource* src, uint32_t lba, uint8_t* buffer) {
    auto* g = static_cast<GrabbedDrive*>(src->data);
    return g->Read(lba, buffer, kBlock) ? 1 : int(ISO_DATA_SOURCE_FAILURE);
}
void SourceFree(IsoDataSource*) {}

IsoDataSource MakeSource(GrabbedDrive* g) {
    IsoDataSource src{};
    src.version = 0;
    src.refcount = 1;
    src.open = SourceOpen;
    src.close = SourceClose;
    src.read_block = SourceRead;
    src.free_data = SourceFree;
    src.data = g;
    return src;
}

Device* CurrentDevice() {
    State& s = S();
    if (s.current < 0 || s.current >= int(s.devices.size())) return nullptr;
    return &s.devices[s.current];
}

int32_t GrabbedDrive::GrabCurrent() {
    Device* dev = CurrentDevice();
    if (!dev) return Fail(BS_ERR_NO_DEVICE);
    return Grab(*dev);
}

using Clock = std::chrono::steady_clock;

// A short wait between two polls of a job; the program's wait hook runs first.
void Pause() {
    if (S().wait) S().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

using ShowProgress = std::function<void(const burn_progress&)>;

// Polls the drive until `ended` says its job is over, showing the job's progress every
// `interval` while it works.
void WaitForJob(const GrabbedDrive& g, std::chrono::milliseconds interval, const ShowProgress& show,
                const std::function<bool(burn_drive_status)>& ended) {
    Clock::time_point shown = Clock::now() - interval;
    for (;;) {
        burn_progress p{};
        const burn_drive_status status = burn_drive_get_status(g.drive(), &p);
        if (ended(status)) return;
        const Clock::time_point now = Clock::now();
        if (status != BURN_DRIVE_IDLE && status != BURN_DRIVE_SPAWNING && now - shown >= interval) {
            show(p);
            shown = now;
        }
        Pause();
    }
}

// Starts the write job and waits for its end: libburn's report that its thread ended, with
// the drive idle (see the top of this file). False when libburn refused to start the job.
bool WriteAndWait(const GrabbedDrive& g, burn_write_opts* wo, burn_disc* disc, const ShowProgress& show) {
    ForgetBurnMessages();
    burn_disc_write(wo, disc);
    // A refused job leaves the drive idle with a complaint queued, and never reports an end.
    // A job that runs leaves the drive busy, unless it already ran to its early idle: then its
    // end is reported within half a second, even after a failure.
    const bool busy = burn_drive_get_status(g.drive(), nullptr) != BURN_DRIVE_IDLE;
    ReadBurnMessages();
    const bool maybe_refused = !busy && !S().burn_failure.empty();
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    bool ended = false;
    WaitForJob(g, std::chrono::milliseconds(50), show, [&](burn_drive_status status) {
        ReadBurnMessages();
        ended = S().write_thread_ended && status == BURN_DRIVE_IDLE;
        return ended || (maybe_refused && Clock::now() > give_up);
    });
    return ended;
}

// Waits for the end of the erase job just started, which sets the drive idle last.
void WaitForErase(const GrabbedDrive& g, const ShowProgress& show) {
    bool working = false;
    WaitForJob(g, std::chrono::milliseconds(100), show, [&](burn_drive_status status) {
        working = working || status != BURN_DRIVE_SPAWNING;
        return working && status == BURN_DRIVE_IDLE;
    });
}

// ---- the image ----------------------------------------------------------------------------

struct ImageDeleter {
    void operator()(IsoImage* i) const { iso_image_unref(i); }
};
using ImagePtr = std::unique_ptr<IsoImage, ImageDeleter>;

int32_t AddTree(IsoImage* image, IsoDir* dir, const Node& node) {
    for (const auto& c : node.children) {
        IsoNode* old = nullptr;
        if (iso_dir_get_node(dir, c->name.c_str(), &old) == 1 && old) {
            // A newer session replaces what an earlier one had under the same name, except
            // that folders merge.
            if (c->dir && iso_node_get_type(old) == LIBISO_DIR) {
                int32_t r = AddTree(image, reinterpret_cast<IsoDir*>(old), *c);
                if (r) return r;
                continue;
            }
            iso_node_remove(old);
        }
        if (c->dir) {
            IsoDir* sub = nullptr;
            int r = iso_tree_add_new_dir(dir, c->name.c_str(), &sub);
            if (r < 0) return Fail(BS_ERR_IMAGE, IsoMessage(r));
            iso_node_set_permissions(reinterpret_cast<IsoNode*>(sub), 0555);
            int32_t rr = AddTree(image, sub, *c);
            if (rr) return rr;
        } else {
            IsoNode* added = nullptr;
            int r = iso_tree_add_new_node(image, dir, c->name.c_str(), c->source.c_str(), &added);
            if (r < 0) return Fail(BS_ERR_SOURCE, c->source + ": " + IsoMessage(r));
        }
    }
    return BS_OK;
}

int32_t SetBoot(IsoImage* image) {
    State& s = S();
    std::string path;
    if (s.options.bootable != 1 || !FieldText(s.options.boot_image, sizeof s.options.boot_image, &path) ||
        path.empty() || path == kLeaveText)
        return BS_OK;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(BS_ERR_BOOT_IMAGE, path);
    enum eltorito_boot_media_type type = ELTORITO_NO_EMUL;
    static const off_t kFloppy[] = {0, 1228800, 1474560, 2949120};
    switch (s.boot.emulation) {
    case 0:
        type = ELTORITO_NO_EMUL;
        break;
    case 1:
    case 2:
    case 3:
        if (st.st_size != kFloppy[s.boot.emulation])
            return Fail(BS_ERR_BOOT_IMAGE, "the image's size does not match the floppy emulation");
        type = ELTORITO_FLOPPY_EMUL;
        break;
    case 4:
        type = ELTORITO_HARD_DISC_EMUL;
        break;
    default:
        return Fail(BS_ERR_BOOT_IMAGE, "unknown emulation");
    }
    if (s.boot.platform > 2) return Fail(BS_ERR_BOOT_IMAGE, "unknown platform");
    iso_image_remove_boot_image(image);
    IsoDir* root = iso_image_get_root(image);
    std::string name = path.substr(path.find_last_of('/') + 1);
    for (const char* n : {name.c_str(), "boot.cat"}) {
        IsoNode* old = nullptr;
        if (iso_dir_get_node(root, n, &old) == 1 && old) iso_node_remove(old);
    }
    IsoNode* added = nullptr;
    int r = iso_tree_add_new_node(image, root, name.c_str(), path.c_str(), &added);
    if (r < 0) return Fail(BS_ERR_BOOT_IMAGE, IsoMessage(r));
    ElToritoBootImage* boot = nullptr;
    r = iso_image_set_boot_image(image, ("/" + name).c_str(), type, "/boot.cat", &boot);
    if (r < 0) return Fail(BS_ERR_BOOT_IMAGE, IsoMessage(r));
    el_torito_set_boot_platform_id(boot, uint8_t(s.boot.platform));
    if (type == ELTORITO_NO_EMUL) {
        el_torito_set_load_seg(boot, short(s.boot.load_segment & 0xffff));
        el_torito_set_load_size(boot, short(s.boot.sector_count & 0xffff));
    }
    std::string dev;
    if (FieldText(s.boot.developer_id, sizeof s.boot.developer_id, &dev) || true) {
        dev.assign(s.boot.developer_id, strnlen(s.boot.developer_id, sizeof s.boot.developer_id));
        if (!dev.empty() && dev != kLeaveText) {
            uint8_t id[28] = {};
            std::memcpy(id, dev.data(), std::min<size_t>(dev.size(), 24));
            el_torito_set_id_string(boot, id);
        }
    }
    return BS_OK;
}

void SetHeader(IsoImage* image) {
    const IsoHeaderInfo& h = S().header;
    auto set = [&](const char* field, size_t size, void (*fn)(IsoImage*, const char*)) {
        std::string t;
        if (!IsLeave(field) && FieldText(field, size, &t)) fn(image, t.c_str());
    };
    set(h.abstract_file, sizeof h.abstract_file, iso_image_set_abstract_file_id);
    set(h.application, sizeof h.application, iso_image_set_application_id);
    set(h.biblio_file, sizeof h.biblio_file, iso_image_set_biblio_file_id);
    set(h.copyright_file, sizeof h.copyright_file, iso_image_set_copyright_file_id);
    set(h.data_preparer, sizeof h.data_preparer, iso_image_set_data_preparer_id);
    set(h.publisher, sizeof h.publisher, iso_image_set_publisher_id);
    set(h.volume_set, sizeof h.volume_set, iso_image_set_volset_id);
    set(h.system, sizeof h.system, iso_image_set_system_id);
}

std::string VolumeLabel() {
    std::string label;
    const BurnOptions& o = S().options;
    if (IsLeave(o.volume_label) || !FieldText(o.volume_label, sizeof o.volume_label, &label) || label.empty())
        label = "NEWDISC";
    return label;
}

// Builds the image of the project, on top of an earlier session when `import_from` names one.
int32_t BuildImage(ImagePtr* out, IsoDataSource* source, const Session* import_from,
                   bool iso_header_and_boot) {
    IsoImage* raw = nullptr;
    std::string label = VolumeLabel();
    int r = iso_image_new(label.c_str(), &raw);
    if (r < 0) return Fail(BS_ERR_IMAGE, IsoMessage(r));
    ImagePtr image(raw);
    iso_tree_set_follow_symlinks(image.get(), 1);
    if (import_from) {
        IsoReadOpts* ropts = nullptr;
        iso_read_opts_new(&ropts, 0);
        iso_read_opts_set_start_block(ropts, import_from->start);
        IsoReadImageFeatures* features = nullptr;
        r = iso_image_import(image.get(), source, ropts, &features);
        iso_read_opts_free(ropts);
        if (features) iso_read_image_features_destroy(features);
        if (r < 0) return Fail(BS_ERR_IMAGE, "the earlier session cannot be read: " + IsoMessage(r));
        iso_image_set_volume_id(image.get(), label.c_str());
    }
    if (int32_t rr = AddTree(image.get(), iso_image_get_root(image.get()), S().root)) return rr;
    if (iso_header_and_boot) {
        SetHeader(image.get());
        if (int32_t rr = SetBoot(image.get())) return rr;
    }
    *out = std::move(image);
    return BS_OK;
}

struct WriteOptsDeleter {
    void operator()(IsoWriteOpts* o) const { iso_write_opts_free(o); }
};
using WriteOptsPtr = std::unique_ptr<IsoWriteOpts, WriteOptsDeleter>;

WriteOptsPtr MakeWriteOpts() {
    IsoWriteOpts* o = nullptr;
    if (iso_write_opts_new(&o, 0) < 0) return nullptr;
    const State& s = S();
    // CD projects stay within ISO 9660 level 2; DVD projects take level 3 so that files of
    // 4 GiB and more fit (libisofs writes no UDF).
    iso_write_opts_set_iso_level(o, s.type == kProjectUdf ? 3 : 2);
    iso_write_opts_set_rockridge(o, 1);
    iso_write_opts_set_joliet(o, s.options.joliet == 1 || s.type == kProjectUdf ? 1 : 0);
    iso_write_opts_set_allow_deep_paths(o, 1);
    return WriteOptsPtr(o);
}

// libisofs names libburn's source record outside libburn's namespace; it is the same C struct.
int CreateSource(IsoImage* image, IsoWriteOpts* opts, BurnSource** out) {
    ::burn_source* src = nullptr;
    int r = iso_image_create_burn_source(image, opts, &src);
    *out = reinterpret_cast<BurnSource*>(src);
    return r;
}

void ReportProgress(float percent, float buffer, double bytes) {
    S().cb.process(percent, 0u, buffer, bytes, 0u, 0u);
    if (S().progress) S().progress(percent, bytes);
}

// One job's progress as libburn tells it: its sectors done of its total. Between its phases
// (the track written, the session closed) libburn tells no total, which would read as nothing
// done: the progress shown never goes back within the job.
class JobProgress {
public:
    void Report(const burn_progress& p, float buffer) {
        if (p.sectors > 0) {
            percent_ = std::max(percent_, std::min(100.0f, 100.0f * float(p.sector) / float(p.sectors)));
            bytes_ = std::max(bytes_, double(p.sector) * kBlock);
        }
        ReportProgress(percent_, buffer, bytes_);
    }

private:
    float percent_ = 0;
    double bytes_ = 0;
};

// Reads every file of the project back from the session at `start` and compares it with
// its source.
int32_t Verify(GrabbedDrive& g, uint32_t start) {
    const Callbacks& cb = S().cb;
    cb.start_verify();
    IsoDataSource src = MakeSource(&g);
    IsoImage* raw = nullptr;
    iso_image_new("verify", &raw);
    ImagePtr image(raw);
    IsoReadOpts* ropts = nullptr;
    iso_read_opts_new(&ropts, 0);
    iso_read_opts_set_start_block(ropts, start);
    IsoReadImageFeatures* features = nullptr;
    int r = iso_image_import(image.get(), &src, ropts, &features);
    iso_read_opts_free(ropts);
    if (features) iso_read_image_features_destroy(features);
    uint32_t errors = 0;
    auto error = [&](const std::string& text) {
        ++errors;
        cb.verify_error(0u, text.c_str());
    };
    if (r < 0) {
        error("the written session cannot be read: " + IsoMessage(r));
    } else {
        std::vector<std::pair<std::string, const Node*>> stack{{"", &S().root}};
        while (!stack.empty()) {
            auto [path, node] = stack.back();
            stack.pop_back();
            for (const auto& c : node->children) {
                std::string p = path + "/" + c->name;
                if (c->dir) {
                    stack.push_back({p, c.get()});
                    continue;
                }
                cb.verify_file(c->source.c_str());
                IsoNode* n = nullptr;
                if (iso_tree_path_to_node(image.get(), p.c_str(), &n) != 1 ||
                    iso_node_get_type(n) != LIBISO_FILE) {
                    error(p + ": missing on the medium");
                    continue;
                }
                IsoStream* st = iso_file_get_stream(reinterpret_cast<IsoFile*>(n));
                std::ifstream in(c->source, std::ios::binary);
                if (!in || iso_stream_open(st) < 0) {
                    error(p + ": cannot be read");
                    continue;
                }
                std::vector<char> a(65536), b(65536);
                bool same = true;
                for (;;) {
                    int got = iso_stream_read(st, a.data(), a.size());
                    in.read(b.data(), std::streamsize(b.size()));
                    std::streamsize want = in.gcount();
                    if (got < 0 || got != want || std::memcmp(a.data(), b.data(), size_t(want)) != 0) {
                        same = false;
                        break;
                    }
                    if (got == 0) break;
                }
                iso_stream_close(st);
                if (!same) error(p + ": differs from " + c->source);
            }
        }
    }
    cb.verify_done(errors);
    return errors ? Fail(BS_ERR_VERIFY) : BS_OK;
}

// Frees an image's burn source once libburn's job that read it has ended. Freeing stops and
// joins libisofs' writer thread, unless libburn cancelled the source after a failure: libisofs
// then lets the writer end by itself without joining it, so it is waited for here.
void FreeImageSource(IsoImage* image, BurnSource* data) {
    if (iso_ring_buffer_get_status(reinterpret_cast<::burn_source*>(data), nullptr, nullptr) >= 4)
        while (iso_image_generator_is_running(image))
            Pause();
    burn_source_free(data);
}

// Writes the image's burn source to the drive, waits for the job's end reporting progress,
// and frees the source.
int32_t WriteSource(GrabbedDrive& g, IsoImage* image, BurnSource* data, bool growing, uint32_t nwa,
                    bool multi) {
    burn_disc* disc = burn_disc_create();
    burn_session* session = burn_session_create();
    burn_disc_add_session(disc, session, BURN_POS_END);
    burn_track* track = burn_track_create();
    burn_track_define_data(track, 0, 0, 1, BURN_MODE1);
    burn_track_set_source(track, data);
    burn_session_add_track(session, track, BURN_POS_END);
    burn_write_opts* wo = burn_write_opts_new(g.drive());
    burn_write_opts_set_perform_opc(wo, 0);
    burn_write_opts_set_multi(wo, multi ? 1 : 0);
    burn_write_opts_set_simulate(wo, 0);
    burn_write_opts_set_underrun_proof(wo, 1);
    // An image file is synced once at its end, not every 16 MB on the way.
    if (g.role() != 1) burn_write_opts_set_stdio_fsync(wo, 1);
    if (growing) burn_write_opts_set_start_byte(wo, off_t(nwa) * kBlock);
    char reasons[BURN_REASONS_LEN];
    int32_t result = BS_OK;
    if (burn_write_opts_auto_write_type(wo, disc, reasons, 0) == BURN_WRITE_NONE) {
        result = Fail(BS_ERR_NO_MEDIUM, reasons);
    } else if (burn_precheck_write(wo, disc, reasons, 1) <= 0) {
        // burn_disc_write would refuse the job as well; asking first gives the reasons at once.
        result = Fail(BS_ERR_WRITE, reasons);
    } else {
        JobProgress shown;
        const bool ended = WriteAndWait(g, wo, disc, [&shown](const burn_progress& p) {
            float fill = p.buffer_capacity ? 100.0f * float(p.buffer_capacity - p.buffer_available) /
                                                 float(p.buffer_capacity)
                                           : 0.0f;
            shown.Report(p, fill);
        });
        if (!ended || !burn_drive_wrote_well(g.drive())) result = Fail(BS_ERR_WRITE, BurnMessage());
    }
    burn_write_opts_free(wo);
    burn_track_free(track);
    burn_session_free(session);
    burn_disc_free(disc);
    FreeImageSource(image, data);
    return result;
}

// Everything a burn decides before it writes: the grabbed drive, where the session goes and
// the image's burn source. Prepare makes one and drops it; Burn writes it.
struct BurnPlan {
    GrabbedDrive g;
    IsoDataSource src{};
    std::vector<Session> sessions;
    bool growing = false;
    uint32_t nwa = 0;
    ImagePtr image;
    WriteOptsPtr wopts;
    BurnSource* data = nullptr;
    std::vector<uint8_t> head = std::vector<uint8_t>(kHeadBytes, 0);
    uint64_t bytes = 0; // the session's size
    BurnPlan() = default;
    BurnPlan(const BurnPlan&) = delete;
    BurnPlan& operator=(const BurnPlan&) = delete;
    ~BurnPlan() {
        // The source reads the image, which reads earlier sessions through the drive.
        if (data) FreeImageSource(image.get(), data);
        image.reset();
    }
};

constexpr uint32_t kDvdCaps = BS_CAP_WRITE_DVDR | BS_CAP_WRITE_DVDRW | BS_CAP_WRITE_DVDPR |
                              BS_CAP_WRITE_DVDPRW | BS_CAP_WRITE_DVDRAM | BS_CAP_WRITE_DVDPR_DL;

int32_t PlanBurn(BurnPlan& p) {
    State& s = S();
    if (!s.project) return Fail(BS_ERR_NO_PROJECT);
    Device* dev = CurrentDevice();
    if (!dev) return Fail(BS_ERR_NO_DEVICE);
    if (!dev->path.empty() && hv::locations::CheckDestructiveTarget(dev->path) != 0)
        return Fail(BS_ERR_DENIED, dev->path);
    if (int32_t r = p.g.Grab(*dev)) return r;
    int status = burn_disc_get_status(p.g.drive());
    if (status == BURN_DISC_EMPTY || status == BURN_DISC_UNSUITABLE || status == BURN_DISC_UNREADY)
        return Fail(BS_ERR_NO_MEDIUM);
    p.growing = p.g.Growing();
    p.sessions = ReadSessions(p.g);
    const Session* import_from = nullptr;
    int32_t cont = s.type == kProjectIso9660 ? s.options.session_to_continue : -1;
    if (cont > 0) {
        if (cont > int32_t(p.sessions.size())) return Fail(BS_ERR_NO_SESSION);
        import_from = &p.sessions[size_t(cont - 1)];
    }
    if (p.growing) {
        uint32_t end = 0;
        for (const auto& se : p.sessions)
            end = std::max(end, se.start + se.blocks);
        // A single image written from block 0 by another program is grown behind itself.
        p.nwa =
            p.sessions.empty() ? kFirstSessionBlock : std::max<uint32_t>(kFirstSessionBlock, RoundUp32(end));
    } else {
        if (status == BURN_DISC_FULL) return Fail(BS_ERR_MEDIUM_CLOSED);
        burn_write_opts* wo = burn_write_opts_new(p.g.drive());
        int lba = 0, next = 0;
        burn_disc_track_lba_nwa(p.g.drive(), wo, 0, &lba, &next);
        burn_write_opts_free(wo);
        p.nwa = uint32_t(std::max(0, next));
    }
    p.src = MakeSource(&p.g);
    if (int32_t r = BuildImage(&p.image, &p.src, import_from, s.type == kProjectIso9660)) return r;
    p.wopts = MakeWriteOpts();
    if (!p.wopts) return Fail(BS_ERR_IMAGE);
    iso_write_opts_set_appendable(p.wopts.get(), import_from ? 1 : 0);
    iso_write_opts_set_ms_block(p.wopts.get(), p.nwa);
    if (p.growing) iso_write_opts_set_overwrite_buf(p.wopts.get(), p.head.data());
    int r = CreateSource(p.image.get(), p.wopts.get(), &p.data);
    if (r < 0) {
        p.data = nullptr;
        return Fail(BS_ERR_IMAGE, IsoMessage(r));
    }
    p.bytes = uint64_t(p.data->get_size(p.data));
    // An image file stands for a nominal medium: a CD-R for a CD-only writer, else a DVD+-R.
    if (!dev->path.empty()) {
        const uint64_t room = (dev->caps & kDvdCaps) ? kDvdSectors : kCdSectors;
        if (uint64_t(p.nwa) + (p.bytes + kBlock - 1) / kBlock > room)
            return Fail(BS_ERR_TOO_BIG, std::to_string(p.bytes / kBlock) + " sectors from sector " +
                                            std::to_string(p.nwa) + ", the medium holds " +
                                            std::to_string(room));
    } else {
        const off_t space = burn_disc_available_space(p.g.drive(), nullptr);
        if (space >= 0 && p.bytes > uint64_t(space))
            return Fail(BS_ERR_TOO_BIG,
                        std::to_string(p.bytes) + " bytes, " + std::to_string(space) + " free");
    }
    return BS_OK;
}

// BurnDone, once for each Burn: its text is the failure's, or none.
void SendDone(int32_t result) {
    State& s = S();
    if (s.done_sent) return;
    s.done_sent = true;
    if (!s.cb.done) return;
    char text[2048];
    int32_t size = sizeof text;
    if (result != BS_OK) GetText(result, text, &size);
    s.cb.done(result != BS_OK ? static_cast<const char*>(text) : nullptr);
}

int32_t DoBurn() {
    State& s = S();
    BurnPlan p;
    if (int32_t r = PlanBurn(p)) return r;
    // Growing media have no sessions of their own; the medium stays open for the next one.
    BurnSource* data = std::exchange(p.data, nullptr);
    int32_t result =
        WriteSource(p.g, p.image.get(), data, p.growing, p.nwa, !p.growing && s.options.finalize != 1);
    if (result == BS_OK && p.growing) {
        s.cb.finalize();
        // The descriptors at the medium's start now point at the newest session.
        if (!p.g.Write(0, p.head.data(), p.head.size())) result = Fail(BS_ERR_WRITE, BurnMessage());
    } else if (result == BS_OK && s.options.finalize == 1) {
        s.cb.finalize();
    }
    // What went to the medium: the session and, on a growing medium, its rewritten head.
    if (result == BS_OK) ReportProgress(100.0f, 0.0f, double(p.bytes + (p.growing ? p.head.size() : 0)));
    // The burn is reported done before the verification starts, which reports on its own.
    SendDone(result);
    if (result == BS_OK && s.options.verify == 1) result = Verify(p.g, p.nwa);
    p.g.Release(s.options.eject == 1);
    return result;
}

const char* FixedText(int32_t code) {
    switch (code) {
    case BS_OK:
        return "The operation completed successfully.";
    case BS_ERR_LIBRARY:
        return "The burning libraries could not be started.";
    case BS_ERR_NO_DEVICE:
        return "No device is selected.";
    case BS_ERR_UNKNOWN_DEVICE:
        return "There is no device with this letter.";
    case BS_ERR_DRIVE_OPEN:
        return "The drive could not be opened.";
    case BS_ERR_NO_MEDIUM:
        return "There is no writable medium in the drive.";
    case BS_ERR_MEDIUM_CLOSED:
        return "The medium is closed and takes no further session.";
    case BS_ERR_NO_PROJECT:
        return "No project has been created.";
    case BS_ERR_BAD_NAME:
        return "The name is empty, too long, not valid UTF-8 or contains a path separator.";
    case BS_ERR_EXISTS:
        return "The folder already contains an item of this name.";
    case BS_ERR_NO_FOLDER:
        return "The target folder does not exist in the project.";
    case BS_ERR_SOURCE:
        return "The source file cannot be read.";
    case BS_ERR_IMAGE:
        return "The disc image could not be built.";
    case BS_ERR_BOOT_IMAGE:
        return "The boot image cannot be used.";
    case BS_ERR_WRITE:
        return "Writing to the medium failed.";
    case BS_ERR_VERIFY:
        return "The written data differ from the source files.";
    case BS_ERR_ERASE:
        return "The medium could not be erased.";
    case BS_ERR_NO_SESSION:
        return "The medium has no such session.";
    case BS_ERR_TOO_BIG:
        return "The project does not fit on the medium.";
    case BS_ERR_CANCELLED:
        return "The operation was cancelled.";
    case BS_ERR_DENIED:
        return "The target lies outside the allowed folders.";
    case BS_ERR_ARGUMENT:
        return "An argument is not valid.";
    default:
        return nullptr;
    }
}

} // namespace

// ---- calls ----------------------------------------------------------------------------------

int32_t CreateProject(int32_t type) {
    if (type != kProjectIso9660 && type != kProjectUdf) return Fail(BS_ERR_ARGUMENT);
    State& s = S();
    s.project = true;
    s.type = type;
    s.root.children.clear();
    return BS_OK;
}

int32_t ClearAll() {
    State& s = S();
    if (!s.project) return Fail(BS_ERR_NO_PROJECT);
    s.root.children.clear();
    return BS_OK;
}

int32_t CreateDir(DirInfo dir) {
    if (!S().project) return Fail(BS_ERR_NO_PROJECT);
    std::string name, parent;
    if (!FieldText(dir.name, sizeof dir.name, &name) || !FieldText(dir.parent, sizeof dir.parent, &parent) ||
        !ValidName(name))
        return Fail(BS_ERR_BAD_NAME);
    Node* p = FindFolder(parent);
    if (!p) return Fail(BS_ERR_NO_FOLDER, parent);
    if (p->Child(name)) return Fail(BS_ERR_EXISTS, name);
    auto n = std::make_unique<Node>();
    n->name = name;
    n->dir = true;
    p->children.push_back(std::move(n));
    return BS_OK;
}

int32_t AddFile(FileInfo file) {
    if (!S().project) return Fail(BS_ERR_NO_PROJECT);
    std::string source, target;
    if (!FieldText(file.source, sizeof file.source, &source) ||
        !FieldText(file.target, sizeof file.target, &target))
        return Fail(BS_ERR_BAD_NAME);
    std::string name = source.substr(source.find_last_of('/') + 1);
    if (!ValidName(name)) return Fail(BS_ERR_BAD_NAME, source);
    struct stat st {};
    if (stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(source.c_str(), R_OK) != 0)
        return Fail(BS_ERR_SOURCE, source);
    Node* p = FindFolder(target);
    if (!p) return Fail(BS_ERR_NO_FOLDER, target);
    if (p->Child(name)) return Fail(BS_ERR_EXISTS, name);
    auto n = std::make_unique<Node>();
    n->name = name;
    n->source = source;
    p->children.push_back(std::move(n));
    return BS_OK;
}

int32_t GetOptions(BurnOptions* options) {
    if (!options) return Fail(BS_ERR_ARGUMENT);
    *options = S().options;
    return BS_OK;
}

int32_t SetOptions(BurnOptions o) {
    // A text without its terminating zero is refused whole, as CreateDir and AddFile refuse one.
    if (strnlen(o.volume_label, sizeof o.volume_label) == sizeof o.volume_label ||
        strnlen(o.boot_image, sizeof o.boot_image) == sizeof o.boot_image)
        return Fail(BS_ERR_BAD_NAME, "a text of the options has no end");
    BurnOptions& cur = S().options;
    if (!IsLeave(o.volume_label)) std::memcpy(cur.volume_label, o.volume_label, sizeof o.volume_label);
    if (o.session_to_continue != kLeaveInt) cur.session_to_continue = o.session_to_continue;
    if (!IsLeave(o.boot_image)) std::memcpy(cur.boot_image, o.boot_image, sizeof o.boot_image);
    auto byte = [](uint8_t in, uint8_t& out) {
        if (in != kLeaveByte) out = in ? 1 : 0;
    };
    byte(o.joliet, cur.joliet);
    byte(o.bootable, cur.bootable);
    byte(o.finalize, cur.finalize);
    byte(o.test_write, cur.test_write);
    byte(o.underrun_off, cur.underrun_off);
    byte(o.verify, cur.verify);
    byte(o.reserved1, cur.reserved1);
    byte(o.eject, cur.eject);
    if (o.write_speed != kLeaveInt) cur.write_speed = o.write_speed;
    if (o.copies != kLeaveInt) cur.copies = o.copies;
    return BS_OK;
}

int32_t SetISOInfoEx(IsoHeaderInfo info) {
    IsoHeaderInfo& h = S().header;
    for (auto [field, size] : {std::pair<const char*, size_t>{info.abstract_file, sizeof info.abstract_file},
                               {info.application, sizeof info.application},
                               {info.biblio_file, sizeof info.biblio_file},
                               {info.copyright_file, sizeof info.copyright_file},
                               {info.data_preparer, sizeof info.data_preparer},
                               {info.publisher, sizeof info.publisher},
                               {info.volume_set, sizeof info.volume_set},
                               {info.system, sizeof info.system}})
        if (strnlen(field, size) == size) return Fail(BS_ERR_BAD_NAME, "a header text has no end");
    auto field = [](const char* in, char* out, size_t size) { std::memcpy(out, in, size); };
    field(info.abstract_file, h.abstract_file, sizeof h.abstract_file);
    field(info.application, h.application, sizeof h.application);
    field(info.biblio_file, h.biblio_file, sizeof h.biblio_file);
    field(info.copyright_file, h.copyright_file, sizeof h.copyright_file);
    field(info.data_preparer, h.data_preparer, sizeof h.data_preparer);
    field(info.publisher, h.publisher, sizeof h.publisher);
    field(info.volume_set, h.volume_set, sizeof h.volume_set);
    field(info.system, h.system, sizeof h.system);
    return BS_OK;
}

int32_t SetBootInfoEx(BootInfo info) {
    BootInfo& b = S().boot;
    if (!IsLeave(info.developer_id)) std::memcpy(b.developer_id, info.developer_id, sizeof b.developer_id);
    b.bootable = info.bootable;
    b.load_segment = info.load_segment;
    b.platform = info.platform;
    b.emulation = info.emulation;
    b.sector_count = info.sector_count;
    return BS_OK;
}

int32_t GetDevices(DeviceEntry* entries, int32_t* count, int32_t) {
    if (!entries || !count) return Fail(BS_ERR_ARGUMENT);
    State& s = S();
    std::string previous = CurrentDevice() ? CurrentDevice()->address : "";
    s.devices.clear();
    s.current = -1;
    int32_t result = BS_OK;
    if (s.scan) {
        if (!EnsureLibrary()) {
            result = Fail(BS_ERR_LIBRARY);
        } else {
            burn_drive_info* infos = nullptr;
            unsigned int n = 0;
            // The scan runs in a thread of libburn's and fills these until it answers non-zero.
            int scanned = 0;
            while ((scanned = burn_drive_scan(&infos, &n)) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (scanned > 0) {
                for (unsigned i = 0; i < n; ++i) {
                    Device d;
                    char adr[BURN_DRIVE_ADR_LEN] = {};
                    burn_drive_d_get_adr(infos[i].drive, adr);
                    d.address = adr;
                    d.text = std::string(infos[i].vendor) + " " + infos[i].product;
                    if (infos[i].write_cdr) d.caps |= BS_CAP_WRITE_CDR;
                    if (infos[i].write_cdrw) d.caps |= BS_CAP_WRITE_CDRW;
                    if (infos[i].write_dvdr)
                        d.caps |=
                            BS_CAP_WRITE_DVDR | BS_CAP_WRITE_DVDRW | BS_CAP_WRITE_DVDPR | BS_CAP_WRITE_DVDPRW;
                    if (infos[i].write_dvdram) d.caps |= BS_CAP_WRITE_DVDRAM;
                    s.devices.push_back(d);
                }
                burn_drive_info_free(infos);
            }
        }
    }
    for (const auto& p : s.pseudo)
        s.devices.push_back(p);
    if (s.devices.size() > 23) s.devices.resize(23);
    for (size_t i = 0; i < s.devices.size(); ++i) {
        Device& d = s.devices[i];
        d.letter = char('D' + i);
        // The entry holds 49 characters: the address is shown only when it fits.
        std::string text = std::string(1, d.letter) + ": " + d.text;
        if (text.size() + d.address.size() + 3 < sizeof entries[i].text) text += " (" + d.address + ")";
        std::snprintf(entries[i].text, sizeof entries[i].text, "%s", text.c_str());
        if (d.address == previous) s.current = int(i);
    }
    *count = int32_t(s.devices.size());
    return result;
}

int32_t SetDevice(char letter) {
    State& s = S();
    for (size_t i = 0; i < s.devices.size(); ++i)
        if (s.devices[i].letter == letter) {
            s.current = int(i);
            return BS_OK;
        }
    return Fail(BS_ERR_UNKNOWN_DEVICE);
}

int32_t GetDeviceCapabilities(uint32_t* caps) {
    if (!caps) return Fail(BS_ERR_ARGUMENT);
    Device* d = CurrentDevice();
    if (!d) return Fail(BS_ERR_NO_DEVICE);
    *caps = d->caps;
    return BS_OK;
}

int32_t Prepare() {
    BurnPlan p;
    return PlanBurn(p);
}

int32_t Burn() {
    S().done_sent = false;
    const int32_t result = DoBurn();
    SendDone(result);
    return result;
}

// How a question names a writer: a drive by its letter and model, an image file by its name
// and path (its letter is the toolkit's key only, and may be a real drive's letter).
std::string WriterName(const Device& d) {
    return d.path.empty() ? std::string(1, d.letter) + ": " + d.text : d.text + " (" + d.path + ")";
}

int32_t BurnDialog(int32_t, int32_t, int32_t, int32_t) {
    State& s = S();
    if (!s.project) return Fail(BS_ERR_NO_PROJECT);
    Device* d = CurrentDevice();
    if (!d) return Fail(BS_ERR_NO_DEVICE);
    std::string text =
        "Write the project to the medium in " + WriterName(*d) + "?";
    if (s.hook) {
        if (!s.hook("Burn", text.c_str())) return Fail(BS_ERR_CANCELLED);
    } else if (s.ui.burn) {
        // The dialog lets the user choose the writer and runs Burn itself.
        return s.ui.burn();
    }
    return Burn();
}

int32_t PrepareISO() {
    if (!S().project) return Fail(BS_ERR_NO_PROJECT);
    return EnsureLibrary() ? BS_OK : Fail(BS_ERR_LIBRARY);
}

int32_t BuildISO(const char* path) {
    State& s = S();
    if (!path || !*path) return Fail(BS_ERR_ARGUMENT);
    if (!s.project) return Fail(BS_ERR_NO_PROJECT);
    if (!EnsureLibrary()) return Fail(BS_ERR_LIBRARY);
    if (hv::locations::CheckDestructiveTarget(path) != 0) return Fail(BS_ERR_DENIED, path);
    ImagePtr image;
    if (int32_t r = BuildImage(&image, nullptr, nullptr, s.type == kProjectIso9660)) return r;
    WriteOptsPtr wopts = MakeWriteOpts();
    BurnSource* data = nullptr;
    int r = CreateSource(image.get(), wopts.get(), &data);
    if (r < 0) return Fail(BS_ERR_IMAGE, IsoMessage(r));
    // The image file is written through a pseudo-drive on it, from block 0: the file layer
    // makes it (or empties it), never through a link.
    {
        hv::files::UniqueFd made;
        const DWORD rc = hv::files::OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, &made);
        if (rc != ERROR_SUCCESS) {
            burn_source_free(data);
            return rc == ERROR_ACCESS_DENIED ? Fail(BS_ERR_DENIED, path)
                                             : Fail(BS_ERR_WRITE, win32::ErrorText(rc));
        }
    }
    Device target;
    target.address = std::string("stdio:") + path;
    GrabbedDrive g;
    int32_t result = g.Grab(target);
    if (result != BS_OK) {
        burn_source_free(data);
        return result;
    }
    return WriteSource(g, image.get(), data, true, 0, false);
}

int32_t EraseDialog(const char* caption) {
    State& s = S();
    Device* dev = CurrentDevice();
    if (!dev) return Fail(BS_ERR_NO_DEVICE);
    std::string text = "Erase the medium in " + WriterName(*dev) + "?";
    if (s.hook) {
        if (!s.hook(caption ? caption : "", text.c_str())) return Fail(BS_ERR_CANCELLED);
    } else if (s.ui.erase) {
        return s.ui.erase(caption ? caption : "");
    }
    return EraseMedium(false);
}

int32_t EraseMedium(bool full) {
    Device* dev = CurrentDevice();
    if (!dev) return Fail(BS_ERR_NO_DEVICE);
    if (!dev->path.empty() && hv::locations::CheckDestructiveTarget(dev->path) != 0)
        return Fail(BS_ERR_DENIED, dev->path);
    GrabbedDrive g;
    if (int32_t r = g.Grab(*dev)) return r;
    int role = g.role();
    if (role == 2) {
        // An image file: blank the way growing media are blanked, by invalidating the
        // descriptors at the start and at each session's start; a full erase zeroes every
        // session as well.
        std::vector<Session> sessions = ReadSessions(g);
        std::vector<uint8_t> zero(full ? 32 * kHeadBytes : kHeadBytes, 0);
        uint64_t total = 0, done = 0;
        for (const auto& se : sessions)
            total += se.blocks;
        if (!g.Write(0, zero.data(), kHeadBytes)) return Fail(BS_ERR_ERASE, BurnMessage());
        for (const auto& se : sessions) {
            if (!full) {
                if (se.start && !g.Write(se.start, zero.data(), kHeadBytes))
                    return Fail(BS_ERR_ERASE, BurnMessage());
                continue;
            }
            for (uint32_t at = se.start; at < se.start + se.blocks;) {
                const uint32_t n =
                    std::min<uint32_t>(se.start + se.blocks - at, uint32_t(zero.size() / kBlock));
                if (!g.Write(at, zero.data(), size_t(n) * kBlock)) return Fail(BS_ERR_ERASE, BurnMessage());
                at += n;
                done += n;
                ReportProgress(100.0f * float(done) / float(total), 0.0f, double(done) * kBlock);
                if (S().wait) S().wait();
            }
        }
        ReportProgress(100.0f, 0.0f, double(done) * kBlock);
        return BS_OK;
    }
    if (role != 1 && role != 5) return Fail(BS_ERR_ERASE, "the drive cannot erase");
    if (role == 1 && !burn_disc_erasable(g.drive()))
        return Fail(BS_ERR_ERASE, "the medium is not rewritable");
    burn_disc_erase(g.drive(), full ? 0 : 1);
    JobProgress shown;
    WaitForErase(g, [&shown](const burn_progress& p) { shown.Report(p, 0.0f); });
    // The job raises its failure flag after setting the drive idle; the medium it read back
    // before that tells as well.
    if (!burn_drive_wrote_well(g.drive()) || burn_disc_get_status(g.drive()) != BURN_DISC_BLANK)
        return Fail(BS_ERR_ERASE, BurnMessage());
    ReportProgress(100.0f, 0.0f, 0.0);
    return BS_OK;
}

int32_t GetMediumInformation(MediumInfo* info) {
    if (!info) return Fail(BS_ERR_ARGUMENT);
    GrabbedDrive g;
    if (int32_t r = g.GrabCurrent()) return r;
    int profile = 0;
    char name[80] = {};
    burn_disc_get_profile(g.drive(), &profile, name);
    std::snprintf(info->type, sizeof info->type, "%s", name);
    info->profile = profile;
    std::vector<Session> sessions = ReadSessions(g);
    int status = burn_disc_get_status(g.drive());
    info->status = status == BURN_DISC_EMPTY ? 0 : sessions.empty() ? 1 : status == BURN_DISC_FULL ? 3 : 2;
    double used = 0;
    for (const auto& se : sessions)
        used = std::max(used, double(se.start + se.blocks) * kBlock);
    info->used_bytes = used;
    info->free_bytes = double(burn_disc_available_space(g.drive(), nullptr));
    info->capacity_bytes = info->used_bytes + info->free_bytes;
    info->first_session = sessions.empty() ? 0 : 1;
    info->last_session = int32_t(sessions.size());
    info->sessions = int16_t(sessions.size());
    return BS_OK;
}

int32_t GetSessionInformation(int32_t number, SessionInfo* info) {
    if (!info) return Fail(BS_ERR_ARGUMENT);
    GrabbedDrive g;
    if (int32_t r = g.GrabCurrent()) return r;
    std::vector<Session> sessions = ReadSessions(g);
    if (number < 1 || number > int32_t(sessions.size())) return Fail(BS_ERR_NO_SESSION);
    const Session& se = sessions[size_t(number - 1)];
    info->sectors = se.blocks;
    info->last = number == int32_t(sessions.size()) ? 1 : 0;
    info->start_sector = int32_t(se.start);
    return BS_OK;
}

int32_t GetText(int32_t code, char* buffer, int32_t* size) {
    if (!buffer || !size || *size <= 0) return Fail(BS_ERR_ARGUMENT);
    const char* fixed = FixedText(code);
    std::string text = fixed ? fixed : "Unknown error " + std::to_string(code) + ".";
    if (code == S().last_code && code != BS_OK && !S().detail.empty()) text += " (" + S().detail + ")";
    std::snprintf(buffer, size_t(*size), "%s", text.c_str());
    *size = int32_t(std::min<size_t>(text.size(), size_t(*size - 1)));
    return BS_OK;
}

void SetFinalizeEventCallback(FinalizeEventCallback f, void* c) {
    S().cb.finalize = {f, c};
}
void SetBurnDoneEventCallback(BurnDoneEventCallback f, void* c) {
    S().cb.done = {f, c};
}
void SetProcessEventCallback(ProcessEventCallback f, void* c) {
    S().cb.process = {f, c};
}
void SetStartVerifyEventCallback(StartVerifyEventCallback f, void* c) {
    S().cb.start_verify = {f, c};
}
void SetVerifyFileEventCallback(VerifyFileEventCallback f, void* c) {
    S().cb.verify_file = {f, c};
}
void SetVerifyErrorEventCallback(VerifyErrorEventCallback f, void* c) {
    S().cb.verify_error = {f, c};
}
void SetVerifyDoneEventCallback(VerifyDoneEventCallback f, void* c) {
    S().cb.verify_done = {f, c};
}

void SetScanRealDrives(bool scan) {
    S().scan = scan;
}

bool ScansRealDrives() {
    return S().scan;
}

int32_t AddPseudoDrive(const std::string& path, uint32_t caps) {
    if (path.empty() || path[0] != '/') return Fail(BS_ERR_ARGUMENT, path);
    Device d;
    d.address = "stdio:" + path;
    d.path = path;
    d.text = "Image file " + path.substr(path.find_last_of('/') + 1);
    d.caps = caps ? caps : uint32_t(BS_CAP_ALL);
    S().pseudo.push_back(d);
    return BS_OK;
}

void SetDialogHook(DialogHook hook) {
    S().hook = std::move(hook);
}

void SetDialogUi(DialogUi ui) {
    S().ui = std::move(ui);
}

void SetWaitHook(std::function<void()> hook) {
    S().wait = std::move(hook);
}

void SetProgressHook(std::function<void(float, double)> hook) {
    S().progress = std::move(hook);
}

std::vector<DeviceListing> DeviceTexts(int* current) {
    State& s = S();
    std::vector<DeviceListing> out;
    for (const auto& d : s.devices)
        out.push_back({d.letter, WriterName(d)});
    if (current) *current = s.current;
    return out;
}

MediumChange PollMediumChange() {
    State& s = S();
    auto& m = s.medium;
    Device* dev = CurrentDevice();
    bool present = false;
    long long size = 0, mtime = 0;
    int status = -1;
    if (dev && !dev->path.empty()) {
        struct stat st {};
        present = stat(dev->path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (present) {
            size = st.st_size;
            mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        }
    } else if (dev) {
        GrabbedDrive g;
        if (g.Grab(*dev) == BS_OK) {
            status = burn_disc_get_status(g.drive());
            present = status != BURN_DISC_EMPTY && status != BURN_DISC_UNREADY;
        }
    }
    const std::string id = dev ? dev->address : "";
    MediumChange change = MediumChange::kNone;
    if (m.known && m.device == id) {
        if (present && !m.present)
            change = MediumChange::kArrived;
        else if (!present && m.present)
            change = MediumChange::kRemoved;
        else if (present && (size != m.size || mtime != m.mtime_ns || status != m.status))
            change = MediumChange::kChanged;
    }
    m.known = true;
    m.device = id;
    m.present = present;
    m.size = size;
    m.mtime_ns = mtime;
    m.status = status;
    return change;
}

void ResetToolkit() {
    State& s = S();
    bool library = s.library;
    s = State{};
    s.library = library;
}

std::string LastErrorDetail() {
    return S().detail;
}

} // namespace hv::burn
