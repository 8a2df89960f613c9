// Shared set-up of the burner's dialog tests: a fresh toolkit, the burner's resources, a
// folder of source files and a way to run the main dialog with a test body inside it.
#pragma once

#include "burner/burn_dlg.h"
#include "burner/burner_resources.h"
#include "platform/burn/burn_toolkit.h"
#include "platform/burn/tests/burn_test_files.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/testing/ui_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace burner_testing {

using hv::burn::testing::WriteFile;
using hv::burn::testing::Xorriso;
using hv::ui::testing::ChooseFile;
// The texts of the dialog's log list.
std::vector<std::string> LogLines(CBurnDlg& dlg);

class BurnerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs the main dialog; `body` runs once it is shown, then the dialog is saved as `shot`
    // (when screenshots are on) in the state the body left and checked, and closes.
    void RunDialog(CBurnDlg& dlg, const std::string& shot, const std::function<void(CBurnDlg&)>& body);
    // Runs `action` on the next modal dialog while `trigger` opens it; the action saves
    // its screenshot (SaveModalScreenshot) if it wants one.
    static void OnNextModal(const std::string& shot, const std::function<void(QWidget*)>& action,
                            const std::function<void()>& trigger);
    std::string dir;
};

} // namespace burner_testing
