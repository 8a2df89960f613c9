#include "uiext/testing/uiext_testing.h"

#include "platform/shell/shell.h"

#include <filesystem>

namespace hv::uiext::testing {

void UiExtTest::SetUp() {
    boxes_ = std::make_unique<uit::FakeMessageBoxes>();
    previous_launcher_ = win32::SetProcessLauncher([this](const win32::ProcessRequest& request) {
        launched_.push_back(request);
        return launch_result_;
    });
    // The user's documents folder exists, as the desktop makes it; the library makes only
    // its own folder in it.
    std::filesystem::create_directories(hv::shell::SpecialFolderPath(CSIDL_PERSONAL));
    std::string error;
    ASSERT_TRUE(StartLibrary(&error)) << error;
}

void UiExtTest::TearDown() {
    StopLibrary();
    win32::SetProcessLauncher(previous_launcher_);
    boxes_.reset();
}

std::string BuiltLibraryPath() {
    return std::string(HV_BINARY_DIR) + "/bin/libHV_UIEXT.so";
}

} // namespace hv::uiext::testing
