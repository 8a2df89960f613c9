// The older driver's records reaching our own driver: the codes are the same numbers, so
// our driver must refuse them by their sizes, and its version is never the older one's.
#include "legacy/client/legacy_protocol.h"
#include "platform/kernel/host.h"
#include "volume/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace hv::kernel;

namespace {

// The record's bytes become the request's input and its size also becomes the output limit, so the
// driver sees one record-sized buffer in each direction. The caller's record is only read; what
// comes back is in the Reply.
Request Control(ULONG code, const void* record, size_t size) {
    Request r;
    r.code = code;
    r.input.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
    r.output_length = static_cast<ULONG>(size);
    return r;
}

TEST(LegacyRecordsOnOurDriver, AreRefusedBySize) {
    Host host;
    ASSERT_EQ(host.LoadDriver(HV_MARROWIN_MODULE, "marrowin"), STATUS_SUCCESS) << host.error();
    OpenDevice handle;
    ASSERT_EQ(host.Open(MARROWIN_WIN32_DEVICE_NAME, CurrentProcessRequestor(), &handle), STATUS_SUCCESS);

    // The mount record gets a path, a password and a drive, so that an empty field is not an
    // obvious ground for refusing it.
    legacy_driver::MountRequest mount{};
    const std::u16string path = u"/nonexistent/legacy.hvd";
    // The path has 23 two-byte characters; with the terminator that copies (23 + 1) * 2 = 48
    // bytes.
    memcpy(mount.path, path.c_str(), (path.size() + 1) * 2);
    strcpy(mount.password, "secret");
    mount.passwordLength = 6;
    mount.drive = 4;
    legacy_driver::MountList list{};
    legacy_driver::DismountRequest dismount{0, 4};
    const struct {
        ULONG code;
        const void* record;
        size_t size;
    } cases[] = {
        {legacy_driver::IOCTL_MOUNT, &mount, sizeof mount},
        {legacy_driver::IOCTL_LIST, &list, sizeof list},
        {legacy_driver::IOCTL_DISMOUNT, &dismount, sizeof dismount},
    };
    // An empty output is checked beside the status, so a refusal that still hands bytes back fails
    // too. EXPECT lets the loop go on to the remaining codes.
    for (const auto& c : cases) {
        const Reply reply = host.Send(handle, Control(c.code, c.record, c.size));
        EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << std::hex << c.code;
        EXPECT_TRUE(reply.output.empty()) << std::hex << c.code;
    }
    // The version query is the one code that gets through, so here only the value can tell the two
    // drivers apart. The size is asserted before the four bytes are copied out.
    uint32_t version = 0;
    const Reply reply = host.Send(handle, Control(legacy_driver::IOCTL_VERSION, &version, sizeof version));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    ASSERT_EQ(reply.output.size(), 4u);
    memcpy(&version, reply.output.data(), 4);
    EXPECT_NE(version, legacy_driver::kDriverVersion) << "a legacy client finds no driver of its own here";

    // The handle is closed and the host shut down before the module is unloaded, so the last check
    // tells whether the driver lets go of everything.
    host.Close(&handle);
    host.Shutdown();
    EXPECT_TRUE(host.Unload()) << host.error();
}

} // namespace
