// The exports against the real driver in a kernel host process: two volumes mounted through
// the driver client, then DismountAll answered No and Yes; the host's list and the mount
// list's drive letters are the oracle.
#include "components/qpn_components.h"
#include "components/records/mount_records.h"
#include "components/testing/components_testing.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "volume/client/driver_client.h"
#include "volume/creation.h"
#include "volume/driver_connection.h"
#include "volume/random_pool.h"
#include "volume/ui/volume_ui.h"

#include <QWidget>

namespace {
using hv::components::testing::ComponentsTest;
namespace uit = hv::ui::testing;

class ComponentsOnHost : public ComponentsTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        ComponentsTest::SetUp();
        // The host and its file-system programs really start.
        win32::SetProcessLauncher(nullptr);
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        BindVolumeUserInterface();
        dir_ = hv::testing::MakeTempDir("disks");
    }
    void TearDown() override {
        if (IsSkipped() && !host_.pid()) return;
        UnbindVolumeUserInterface();
        DisconnectDriver();
        hv::registry::CloseHives();
        EXPECT_EQ(host_.Stop(), 0) << host_.Log();
        ComponentsTest::TearDown();
    }
    std::string NewContainer(const std::string& name) {
        VolumeCreationParams p;
        p.containerPath = dir_ + "/" + name;
        p.size = 4 << 20;
        p.password = "password";
        p.algorithmId = 1;
        p.fileSystem = FILESYS_FAT;
        EXPECT_EQ(CreateVolume(&p), 0);
        return p.containerPath;
    }
    std::vector<std::string> RecordedDrives() {
        MountListSettings s;
        COptionRecord::InitKey(s, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
        s.Load();
        std::vector<std::string> out;
        for (int i = 0; i < s.m_List.GetCount(); ++i) out.push_back(s.m_List.GetAt(i).Drive);
        return out;
    }
    int MountedCount() {
        CDriverClient client;
        DriveTextList letters, paths;
        DriveValueList values;
        EXPECT_TRUE(client.GetMountedDrives(letters, values, paths));
        return static_cast<int>(letters.size());
    }
    hv::testing::KernelHostProcess host_;
    std::string dir_;
};

TEST_F(ComponentsOnHost, DismountAllAsksThenDismountsEverything) {
    const std::string a = NewContainer("a.hvd"), b = NewContainer("b.hvd");
    {
        MountListSettings s;
        COptionRecord::InitKey(s, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
        for (const std::string& f : {a, b}) {
            CMountEntry e;
            e.FileName = f;
            s.m_List.Add(e);
        }
        ASSERT_EQ(s.Save(), 0);
    }
    {
        CDriverClient client;
        const int first = FirstFreeDriveLetter();
        ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + first), false), a, 0, "password",
                                      FALSE, nullptr, 0, 0),
                  1);
        int second = -1;
        for (int d = first + 1; d < 26 && second < 0; ++d)
            if (IsDriveLetterFree(d)) second = d;
        ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + second), false), b, 0, "password",
                                      FALSE, nullptr, 0, 0),
                  1);
    }
    ASSERT_EQ(MountedCount(), 2);
    const std::vector<std::string> recorded = RecordedDrives();

    uit::WhenModal("dismount all answered no", [](QWidget* w) { uit::ClickHtmlLink(w, "result:No"); });
    EXPECT_EQ(DismountAll(), 1);
    EXPECT_EQ(MountedCount(), 2);
    EXPECT_EQ(RecordedDrives(), recorded);

    uit::WhenModal("dismount all answered yes", [](QWidget* w) { uit::ClickHtmlLink(w, "result:Yes"); });
    EXPECT_EQ(DismountAll(), 1);
    EXPECT_EQ(MountedCount(), 0);
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"", ""}));
}

} // namespace
