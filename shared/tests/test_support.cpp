/*
 * Gives each shared UI test a module state bound to the resource library HVRes, and lets a test
 * point that state at HELP pages it has written itself.
 */
#include "shared/tests/test_support.h"

#include "platform/testing/sandbox.h"

#include <filesystem>
#include <fstream>

void SharedUiTest::SetUp() {
    res_ = hv::ui::LoadResourceLibrary("HVRes");
    ASSERT_NE(res_, nullptr) << "libHVRes.so beside the test program";
    state_.name = "shared-tests";
    state_.resources = res_;
    state_.module_folder = win32::ProgramFolder() + "/";
    scope_ = std::make_unique<hv::ui::ModuleStateScope>(state_);
}

void SharedUiTest::TearDown() {
    // The scope goes before the library, since the state it was made with still holds res_.
    scope_.reset();
    if (res_) hv::ui::FreeResourceLibrary(res_);
}

std::string SharedUiTest::UsePages(const std::vector<std::pair<std::string, std::string>>& pages) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    std::filesystem::create_directories(dir + "/HELP");
    for (const auto& [name, text] : pages) std::ofstream(dir + "/HELP/" + name) << text;
    state_.module_folder = dir + "/";
    return dir;
}
