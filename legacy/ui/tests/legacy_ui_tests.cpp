// The legacy wizards run on the components' disk pages, which reach the library they run in
// only as its application object.
#include "components/mount/mount_common.h"
#include "shared/app/module_app.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(LegacyUi, TheDiskPagesUseTheApplicationNamed) {
    hv::ui::ModuleState state;
    hv::ui::ModuleStateScope scope(state);
    CModuleApp first("first");
    CModuleApp second("second");
    first.m_strVirtualDiskFolder = "/disks/first";
    second.m_strVirtualDiskFolder = "/disks/second";

    hv::components::SetDiskWizardsApp(&first);
    EXPECT_EQ(hv::components::DiskWizardsApp().m_strVirtualDiskFolder, "/disks/first");
    hv::components::ClearDiskWizardsApp(&second);
    EXPECT_EQ(&hv::components::DiskWizardsApp(), &first) << "another application withdraws nothing";
    hv::components::SetDiskWizardsApp(&second);
    EXPECT_EQ(hv::components::DiskWizardsApp().m_strVirtualDiskFolder, "/disks/second");
    hv::components::ClearDiskWizardsApp(&second);
    EXPECT_THROW(hv::components::DiskWizardsApp(), std::logic_error);
}

} // namespace
