// The built library beside a program that carries its own copy of the shared code: each
// has its own forms registry, so neither sees the other's forms, resets or factories.
#include "components/qpn_components.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/testing/ui_testing.h"
#include "shared/forms/forms_registry.h"
#include "shared/sheets/base_sheet.h"

#include <QWidget>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

namespace {
namespace uit = hv::ui::testing;

CBaseSheet* MakeNothing(CWnd*) { return nullptr; }

TEST(ComponentsSideBySide, EachKeepsItsOwnRegistry) {
    std::filesystem::create_directories(std::string(getenv("HOME")) + "/Documents");
    void* library = dlopen((std::string(HV_BINARY_DIR) + "/bin/libQPNComponents.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto show_configuration = reinterpret_cast<int (*)()>(dlsym(library, "ShowConfiguration"));
    ASSERT_NE(show_configuration, nullptr);

    // The program's own registry: the default eight forms, without the configuration sheet.
    EXPECT_EQ(GetFormsRegistry().GetCount(), 8);
    EXPECT_EQ(FindFormEntry("CDriverConfigSheet"), nullptr);
    // What the program does to its registry is not seen by the library.
    ResetFormsRegistry();
    InstallFormFactory("CDiskCreatorWizard", &MakeNothing);

    for (int round = 0; round < 2; ++round) {
        std::string title;
        uit::WhenModal("configuration side by side", [&](QWidget* w) {
            title = w->windowTitle().toStdString();
            uit::ClickControl(w, IDCANCEL);
        });
        EXPECT_EQ(show_configuration(), 1);
        EXPECT_EQ(title, "QUOVAN Configuration") << round;
    }
    EXPECT_EQ(GetFormsRegistry().GetCount(), 8);
    // The library stays loaded to the end of the program, as a linked library does.
}

} // namespace
