/*
 * Checks, takes apart and rebuilds self-relative security descriptors: a header whose offsets
 * point at an owner, a group and two ACLs in the same byte block. DescriptorLength is the gate for
 * raw bytes. Split trusts the offsets it reads, so its input has to be a descriptor that
 * DescriptorLength accepts. Merging and filtering go through Split, change parts together with
 * their control bits, and let Join compute fresh offsets. The functions share no state.
 */
#include "platform/registry/internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace hv::registry::detail {
namespace {

constexpr BYTE kDescriptorRevision = 1;
constexpr BYTE kSidRevision = 1;
constexpr BYTE kMaxSubAuthorities = 15;
constexpr size_t kAclHeaderSize = 8;

// Copies the header out because `p` need not be aligned; the caller must already know that a whole
// header is readable.
DescriptorHeader ReadHeader(const BYTE* p) {
    DescriptorHeader h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

// Length of the SID at `p`, 0 when it is not one or does not fit in `available` bytes.
size_t SidLength(const BYTE* p, size_t available) {
    if (available < 8 || p[0] != kSidRevision || p[1] > kMaxSubAuthorities) return 0;
    // Eight fixed bytes plus four for each sub-authority: a count of 2 gives 16, the maximum of 15
    // gives 68.
    const size_t n = 8 + 4 * static_cast<size_t>(p[1]);
    return n <= available ? n : 0;
}

// Length of the ACL at `p` (its AclSize), 0 when it is not one or does not fit.
size_t AclLength(const BYTE* p, size_t available) {
    if (available < kAclHeaderSize || (p[0] != 2 && p[0] != 4)) return 0; // ACL_REVISION, ACL_REVISION_DS
    WORD size;
    std::memcpy(&size, p + 2, sizeof size);
    // The stated size must cover the ACL's own header and fit in the buffer. The entries inside
    // are not examined.
    return size >= kAclHeaderSize && size <= available ? size : 0;
}

struct Parts {
    WORD control = 0;
    std::vector<BYTE> owner, group, sacl, dacl; // empty: absent
};

// Offsets are used unchecked here, and `rest` would wrap around for an offset beyond the end. Gaps
// and bytes outside the parts are not carried over.
Parts Split(const std::vector<BYTE>& sd) {
    Parts parts;
    const DescriptorHeader h = ReadHeader(sd.data());
    parts.control = h.Control;
    const auto take = [&](DWORD offset, size_t length, std::vector<BYTE>* out) {
        if (offset) out->assign(sd.begin() + offset, sd.begin() + offset + length);
    };
    const auto rest = [&](DWORD offset) { return sd.size() - offset; };
    if (h.Owner) take(h.Owner, SidLength(sd.data() + h.Owner, rest(h.Owner)), &parts.owner);
    if (h.Group) take(h.Group, SidLength(sd.data() + h.Group, rest(h.Group)), &parts.group);
    if (h.Sacl) take(h.Sacl, AclLength(sd.data() + h.Sacl, rest(h.Sacl)), &parts.sacl);
    if (h.Dacl) take(h.Dacl, AclLength(sd.data() + h.Dacl, rest(h.Dacl)), &parts.dacl);
    return parts;
}

// Lays the parts out in the usual order (SACL, DACL, owner, group), each 4-byte aligned.
std::vector<BYTE> Join(const Parts& parts) {
    std::vector<BYTE> out(sizeof(DescriptorHeader));
    // The self-relative bit is forced on, so even parts with a zero control word give a result
    // that DescriptorLength accepts.
    DescriptorHeader h{
        kDescriptorRevision, 0, static_cast<WORD>(parts.control | kSeSelfRelative), 0, 0, 0, 0};
    const auto put = [&](const std::vector<BYTE>& part, DWORD* offset) {
        // An absent part keeps offset 0, which Split and DescriptorLength both read as absent.
        if (part.empty()) return;
        // With a 20-byte header, a 30-byte ACL ends at 50; two zero bytes follow and the next part
        // starts at 52.
        while (out.size() % 4)
            out.push_back(0);
        *offset = static_cast<DWORD>(out.size());
        out.insert(out.end(), part.begin(), part.end());
    };
    put(parts.sacl, &h.Sacl);
    put(parts.dacl, &h.Dacl);
    put(parts.owner, &h.Owner);
    put(parts.group, &h.Group);
    // The header goes in last, since its offsets are known only once the parts are placed.
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

} // namespace

// The result is the end of the furthest part, not the sum of the parts, so gaps count. An owner of
// 16 bytes at 20 and a DACL of 28 bytes at 40 give 68. One malformed part makes the whole result
// 0.
size_t DescriptorLength(const BYTE* p, size_t available) {
    if (!p || available < sizeof(DescriptorHeader)) return 0;
    const DescriptorHeader h = ReadHeader(p);
    if (h.Revision != kDescriptorRevision || !(h.Control & kSeSelfRelative)) return 0;
    size_t end = sizeof(DescriptorHeader);
    const auto part = [&](DWORD offset, size_t (*length)(const BYTE*, size_t)) {
        if (offset == 0) return true;
        // Parts never overlap the header and start within the 64 KiB a descriptor may have.
        if (offset < sizeof(DescriptorHeader) || offset > 0xFFFF || offset >= available) return false;
        const size_t n = length(p + offset, available - offset);
        if (n == 0) return false;
        // Parts may come in any order, hence the maximum.
        end = std::max(end, static_cast<size_t>(offset) + n);
        return true;
    };
    if (!part(h.Owner, SidLength) || !part(h.Group, SidLength) || !part(h.Sacl, AclLength) ||
        !part(h.Dacl, AclLength))
        return 0;
    return end;
}

std::vector<BYTE> EmptyDescriptor() {
    return Join(Parts{});
}

// Parts selected by `info` come from `update` even when absent there, so selecting an owner that
// `update` lacks removes the one in `base`.
std::vector<BYTE> MergeDescriptor(const std::vector<BYTE>& base, const std::vector<BYTE>& update,
                                  SECURITY_INFORMATION info) {
    Parts out = Split(base);
    const Parts in = Split(update);
    if (info & OWNER_SECURITY_INFORMATION) {
        out.owner = in.owner;
        out.control =
            static_cast<WORD>((out.control & ~kSeOwnerDefaulted) | (in.control & kSeOwnerDefaulted));
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        out.group = in.group;
        out.control =
            static_cast<WORD>((out.control & ~kSeGroupDefaulted) | (in.control & kSeGroupDefaulted));
    }
    if (info & SACL_SECURITY_INFORMATION) {
        out.sacl = in.sacl;
        out.control = static_cast<WORD>((out.control & ~kSaclControlBits) | (in.control & kSaclControlBits));
    }
    if (info & DACL_SECURITY_INFORMATION) {
        out.dacl = in.dacl;
        out.control = static_cast<WORD>((out.control & ~kDaclControlBits) | (in.control & kDaclControlBits));
    }
    return Join(out);
}

std::vector<BYTE> FilterDescriptor(const std::vector<BYTE>& stored, SECURITY_INFORMATION info) {
    Parts parts = Split(stored);
    bool dropped = false;
    const auto keep = [&](DWORD flag, std::vector<BYTE>* part, WORD bits) {
        if (info & flag) return;
        // Control bits count even without a part, because they can be set while the offset is 0.
        // This must be evaluated before the part and bits are cleared.
        dropped = dropped || !part->empty() || (parts.control & bits);
        part->clear();
        parts.control = static_cast<WORD>(parts.control & ~bits);
    };
    keep(OWNER_SECURITY_INFORMATION, &parts.owner, kSeOwnerDefaulted);
    keep(GROUP_SECURITY_INFORMATION, &parts.group, kSeGroupDefaulted);
    keep(SACL_SECURITY_INFORMATION, &parts.sacl, kSaclControlBits);
    keep(DACL_SECURITY_INFORMATION, &parts.dacl, kDaclControlBits);
    // When nothing was dropped the stored bytes are returned as they are, keeping their layout.
    return dropped ? Join(parts) : stored;
}

} // namespace hv::registry::detail

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
    if (!descriptor) return 0;
    // The caller vouches for the buffer: only the parts the header points at are read.
    return static_cast<DWORD>(
        hv::registry::detail::DescriptorLength(static_cast<const BYTE*>(descriptor), SIZE_MAX));
}
