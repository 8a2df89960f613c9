// Both built libraries loaded into one program that carries its own copy of the shared code:
// each export shows its own library's tool from its own module state, and neither library
// nor the program sees another's forms registry.
#include "platform/testing/sandbox.h"
#include "platform/ui/testing/ui_testing.h"
#include "shared/forms/forms_registry.h"

#include <QDialog>
#include <QWidget>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

namespace {
namespace uit = hv::ui::testing;

void* Load(const char* name) {
    void* library = dlopen((std::string(HV_BINARY_DIR) + "/bin/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    return library;
}

TEST(UiExtSideBySide, EachLibraryShowsItsOwnTools) {
    std::filesystem::create_directories(std::string(getenv("HOME")) + "/Documents");
    void* uiext = Load("libHV_UIEXT.so");
    void* components = Load("libQPNComponents.so");
    ASSERT_TRUE(uiext && components);
    auto find_files = reinterpret_cast<int (*)(int*)>(dlsym(uiext, "ShowFindFiles"));
    auto configuration = reinterpret_cast<int (*)()>(dlsym(components, "ShowConfiguration"));
    auto shredder = reinterpret_cast<int (*)(int*)>(dlsym(uiext, "ShowShredderWizard"));
    ASSERT_TRUE(find_files && configuration && shredder);
    // Neither library offers the other's exports.
    EXPECT_EQ(dlsym(uiext, "ShowConfiguration"), nullptr);
    EXPECT_EQ(dlsym(components, "ShowFindFiles"), nullptr);

    for (int round = 0; round < 2; ++round) {
        std::string find_title, configuration_title;
        uit::WhenModal("find files side by side", [&](QWidget* w) {
            find_title = w->windowTitle().toStdString();
            uit::ClickControl(w, IDCANCEL);
        });
        int out = 7;
        EXPECT_EQ(find_files(&out), 1);
        EXPECT_EQ(out, 1);
        uit::WhenModal("configuration side by side", [&](QWidget* w) {
            configuration_title = w->windowTitle().toStdString();
            uit::ClickControl(w, IDCANCEL);
        });
        EXPECT_EQ(configuration(), 1);
        EXPECT_EQ(find_title, "Find Files") << round;
        EXPECT_EQ(configuration_title, "QUOVAN Configuration") << round;
        // The shredder wizard is the UI extension library's own: it opens, asks before it
        // closes, and leaves the out value 0.
        bool shown = false;
        uit::WhenModal(
            "shredder wizard side by side",
            [&](QWidget* w) {
                shown = true;
                uit::WhenModal("shredder wizard question side by side",
                               [](QWidget* q) { uit::ClickHtmlLink(q, "result:Yes"); }, 1500);
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
            },
            3000);
        out = 7;
        EXPECT_EQ(shredder(&out), 1);
        EXPECT_EQ(out, 0);
        EXPECT_TRUE(shown) << round;
    }
    // The program's own registry: the default eight forms, untouched by either library.
    EXPECT_EQ(GetFormsRegistry().GetCount(), 8);
    EXPECT_TRUE(CurrentSheetBase().placeholders);
}

} // namespace
