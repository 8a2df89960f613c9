/*
 * Gives each dialog test a freshly reset toolkit and a temporary folder, and runs test code inside
 * modal dialogs through callbacks that are registered before the blocking call.
 */
#include "burner/tests/test_support.h"

#include <QListWidget>

namespace burner_testing {

std::vector<std::string> LogLines(CBurnDlg& dlg) {
    std::vector<std::string> lines;
    for (int i = 0; i < dlg.m_Log.GetCount(); ++i) {
        CString t;
        dlg.m_Log.GetText(i, t);
        lines.push_back(t);
    }
    return lines;
}

void BurnerTest::SetUp() {
    hv::burn::ResetToolkit();
    hv::burner::RegisterBurnerResources();
    dir = hv::testing::MakeTempDir("burner");
}

void BurnerTest::TearDown() {
    hv::burn::ResetToolkit();
}

void BurnerTest::RunDialog(CBurnDlg& dlg, const std::string& shot,
                           const std::function<void(CBurnDlg&)>& body) {
    // DoModal blocks, so the body can run only from the callback. This flag makes a dialog that
    // never appeared fail the test.
    bool ran = false;
    hv::ui::testing::WhenModal(
        shot,
        [&](QWidget* w) {
            ran = true;
            body(dlg);
            // The state the body has checked.
            hv::ui::testing::SaveModalScreenshot(w);
            dlg.EndDialog(IDCANCEL);
        },
        120000);
    dlg.DoModal();
    EXPECT_TRUE(ran) << "the dialog did not show";
}

void BurnerTest::OnNextModal(const std::string& shot, const std::function<void(QWidget*)>& action,
                             const std::function<void()>& trigger) {
    // Must come before trigger, which may not return until the dialog is closed.
    hv::ui::testing::WhenModal(shot, action, 20000);
    trigger();
}

} // namespace burner_testing
