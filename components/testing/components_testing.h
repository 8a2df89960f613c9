// The fixture of the components library's tests and of the later work built on it: the
// library's code linked into the test program and started in the test's sandbox, message
// boxes answered, process starts and opened documents recorded instead of done.
#pragma once

#include "components/app/components_app.h"
#include "platform/ui/testing/ui_testing.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace hv::components::testing {

namespace uit = hv::ui::testing;

class ComponentsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Message boxes shown (and answers to give, in order).
    std::unique_ptr<uit::FakeMessageBoxes> boxes_;
    // Processes the code would have started; each gets launch_result_.
    std::vector<win32::ProcessRequest> launched_;
    win32::ProcessResult launch_result_;
    // Files and folders the code would have opened for the user.
    std::vector<std::string> opened_;

private:
    win32::ProcessLauncher previous_launcher_;
};

// The built shared library (build/bin/libQPNComponents.so).
std::string BuiltLibraryPath();

} // namespace hv::components::testing
