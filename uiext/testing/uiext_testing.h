// The fixture of the UI extension library's tests: the library's code linked into the test
// program and started in the test's sandbox (whose documents folder it makes), message boxes
// answered and process starts recorded instead of done.
#pragma once

#include "platform/ui/testing/ui_testing.h"
#include "platform/win32/win32.h"
#include "uiext/app/uiext_app.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace hv::uiext::testing {

namespace uit = hv::ui::testing;

class UiExtTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Message boxes shown (and answers to give, in order).
    std::unique_ptr<uit::FakeMessageBoxes> boxes_;
    // Processes the code would have started; each gets launch_result_.
    std::vector<win32::ProcessRequest> launched_;
    win32::ProcessResult launch_result_;

private:
    win32::ProcessLauncher previous_launcher_;
};

// The built shared library (build/bin/libHV_UIEXT.so).
std::string BuiltLibraryPath();

} // namespace hv::uiext::testing
