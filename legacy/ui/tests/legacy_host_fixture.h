// The fixture of the legacy disk pages' tests against one real kernel host process: both
// driver modules loaded, the older generation's mount and dismount servers (halvcom.so)
// installed in the host's folder and registered as the driver's service does, the legacy
// mount list and the message boxes at hand. Without root or FUSE its tests skip with why.
#pragma once

// Before Qt, whose "slots" keyword would take a member name of it.
#include "legacy/client/core_utils.h"

#include "components/mount/mount_common.h"
#include "components/tests/disk_test_support.h"
#include "legacy/client/legacy_com.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/random_pool.h"
#include "legacy/ui/mount_list_settings.h"
#include "platform/files/locations.h"
#include "platform/kernel/install.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/services/com_servers.h"
#include "platform/testing/sandbox.h"
#include "platform/win32/com_runtime.h"
#include "uiext/testing/uiext_testing.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hv::legacy::testing {

inline bool IsMountPoint(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + path + " ") != std::string::npos) return true;
    return false;
}

using hv::ui::testing::WaitFor;

// The real port, with the control codes this process sends counted.
class CountingPort : public LegacyDriverPort {
public:
    BOOL Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                 DWORD* returned) override {
        if (code == legacy_driver::IOCTL_WIPE_CACHE) ++wipes;
        return LegacyDriverPort::Control(handle, code, input, inputSize, output, outputSize, returned);
    }
    int wipes = 0;
};

class LegacyMountTest : public hv::uiext::testing::UiExtTest {
protected:
    void SetUp() override {
        UiExtTest::SetUp();
        html_ = std::make_unique<hv::components::testing::HtmlBoxes>();
        previous_sleeper_ = hv::components::SetWizardSleeper([](int) {});
        previous_port_ = SetLegacyDriverPort(&port_);
    }
    void TearDown() override {
        SetLegacyDriverPort(previous_port_);
        hv::components::SetWizardSleeper(previous_sleeper_);
        html_.reset();
        UiExtTest::TearDown();
    }
    void Register(const std::string& path, const std::string& drive = {}) {
        hv::legacy::MountListSettings record;
        record.Load();
        CMountEntry entry;
        entry.FileName = path;
        entry.Drive = drive;
        record.m_List.Add(entry);
        ASSERT_EQ(record.Save(), 0);
    }
    std::vector<std::string> RecordedDrives() {
        hv::legacy::MountListSettings record;
        record.Load();
        std::vector<std::string> out;
        for (int i = 0; i < record.m_List.GetCount(); ++i)
            out.push_back(record.m_List.GetAt(i).Drive);
        return out;
    }
    // Whether the message boxes shown were these, in this order.
    ::testing::AssertionResult Shown(const std::vector<std::string>& expected) const {
        const std::vector<std::string>& texts = html_->texts;
        bool same = texts.size() == expected.size();
        for (size_t i = 0; same && i < texts.size(); ++i)
            same = texts[i].find(expected[i]) != std::string::npos;
        if (same) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "shown:";
        for (const std::string& text : texts)
            failure << " [" << text << "]";
        return failure;
    }

    CountingPort port_;
    std::unique_ptr<hv::components::testing::HtmlBoxes> html_;
    hv::components::WizardSleeper previous_sleeper_;
    LegacyDriverPort* previous_port_ = nullptr;
};

// The fixture with the kernel host started in the sandbox, both driver modules loaded and the
// servers' library installed; every legacy volume still mounted is dismounted and the host
// stopped after each test.
class LegacyHostTest : public LegacyMountTest {
protected:
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse: the host serves its disk files through FUSE";
        for (const char* tool : {"mtype", "fsck.fat", "cp"})
            if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
        LegacyMountTest::SetUp();
        started_ = true;
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        dir_ = hv::testing::MakeTempDir("legacy-mount");
        host_.AddDriver("halvd10.sys", legacy_driver::kDriverServiceName);
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        ASSERT_TRUE(hv::testing::WaitForSocket(hv::locations::RunDir() + "/services/kernel-host.control", 20000));
        if (!IsMountPoint(hv::locations::RunDir() + "/disks")) {
            host_.Stop();
            GTEST_SKIP() << "the host could not mount its disk files (FUSE refused): " << host_.Log();
        }
        // The servers' library in the host install folder, registered as the driver's service
        // does; the library's start installed what finds them.
        ASSERT_EQ(hv::kernel::InstallFile(std::string(HV_BINARY_DIR) + "/bin/" + kLegacyComLibrary,
                                          hv::kernel::HostInstallDir(), kLegacyComLibrary, false),
                  0);
        for (const CLSID* clsid : {&CLSID_LegacyMountServer, &CLSID_LegacyDismountServer})
            ASSERT_EQ(hv::services::RegisterComServer(*clsid, kLegacyComLibrary), ERROR_SUCCESS);
        hosted_ = true;
    }
    void TearDown() override {
        if (hosted_) {
            CLegacyDriverClient client;
            client.m_bInteractive = 0;
            DWORD error = 0;
            int result = 0;
            if (client.OpenDriver() == 0) client.DismountAll(nullptr, &error, &result);
        }
        if (host_.pid()) {
            EXPECT_EQ(host_.Stop(), 0) << host_.Log();
        }
        if (started_) LegacyMountTest::TearDown();
    }

    // A 1 MB Blowfish container of the legacy core.
    std::string NewContainer(const std::string& name, const char* password) {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(randomPoolOpen(), 0);
        LegacyFormatParams params{};
        EXPECT_EQ(coreCreateVolume(path, FALSE, 1 << 20, LEGACY_VOLUME_HV10, password, LEGACY_CIPHER_BLOWFISH,
                                   kLegacyPrfSha1, &params),
                  0);
        randomPoolClose();
        return path;
    }

    std::string dir_;
    hv::testing::KernelHostProcess host_;
    bool hosted_ = false;
    bool started_ = false;
};

} // namespace hv::legacy::testing
