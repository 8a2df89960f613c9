// The components library's tests against a real kernel host serving the driver module: the
// host started (and its programs really started) before each test, the volume core's
// message boxes bound to the library, and at the end every volume dismounted, the driver
// connection closed and the host stopped cleanly. Skips with the reason where no kernel host
// can run.
#pragma once

#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "platform/win32/win32.h"
#include "volume/client/driver_client.h"
#include "volume/client/driver_connection.h"
#include "volume/random_pool.h"
#include "volume/client/ui/volume_ui.h"

#include <gtest/gtest.h>

#include <string>

namespace hv::components::testing {

template <class Base> class OnKernelHost : public Base {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        Base::SetUp();
        win32::SetProcessLauncher(nullptr);
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        BindVolumeUserInterface();
        dir_ = hv::testing::MakeTempDir("disks");
    }
    void TearDown() override {
        if (this->IsSkipped() && !host_.pid()) return;
        {
            CDriverClient client;
            if (client.EnsureDriverOpen() == 0) client.DismountAll(nullptr, TRUE);
        }
        UnbindVolumeUserInterface();
        DisconnectDriver();
        hv::registry::CloseHives();
        EXPECT_EQ(host_.Stop(), 0) << host_.Log();
        Base::TearDown();
    }

    hv::testing::KernelHostProcess host_;
    std::string dir_;
};

} // namespace hv::components::testing
