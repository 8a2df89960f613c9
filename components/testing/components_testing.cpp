/*
 * Starts and stops the library around each test, with message boxes, process starts and document
 * opens diverted into the fixture's members. The diversions go in before StartLibrary, so they
 * cover its start as well, and come out only after StopLibrary.
 */
#include "components/testing/components_testing.h"

#include "platform/shell/opener.h"

namespace hv::components::testing {

void ComponentsTest::SetUp() {
    boxes_ = std::make_unique<uit::FakeMessageBoxes>();
    previous_launcher_ = win32::SetProcessLauncher([this](const win32::ProcessRequest& request) {
        launched_.push_back(request);
        return launch_result_;
    });
    hv::shell::SetDocumentOpener([this](const std::string& path) {
        opened_.push_back(path);
        return true;
    });
    std::string error;
    ASSERT_TRUE(StartLibrary(&error)) << error;
}

void ComponentsTest::TearDown() {
    StopLibrary();
    hv::shell::SetDocumentOpener(nullptr);
    win32::SetProcessLauncher(previous_launcher_);
    boxes_.reset();
}

std::string BuiltLibraryPath() { return std::string(HV_BINARY_DIR) + "/bin/libQPNComponents.so"; }

} // namespace hv::components::testing
