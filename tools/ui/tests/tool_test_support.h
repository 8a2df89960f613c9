// Shared set-up of the tool dialogs' tests: the HVRes resources in the module state and a
// folder of the test's own.
#pragma once

#include "platform/testing/sandbox.h"
#include "platform/ui/testing/ui_testing.h"
#include "platform/ui/ui.h"

#include <QWidget>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace tools_testing {

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class ToolDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        res_ = hv::ui::LoadResourceLibrary("HVRes");
        ASSERT_NE(res_, nullptr) << "libHVRes.so beside the test";
        scope_ = std::make_unique<hv::ui::ModuleStateScope>(state_);
        state_.resources = res_;
        dir = hv::testing::MakeTempDir("tool");
    }
    void TearDown() override {
        scope_.reset();
        hv::ui::FreeResourceLibrary(res_);
    }
    // Runs the dialog; `body` runs once it is shown, then the dialog closes if still open.
    static INT_PTR Run(CDialog& dlg, const std::string& shot, const std::function<void(QWidget*)>& body) {
        bool ran = false;
        hv::ui::testing::WhenModal(
            shot,
            [&](QWidget* w) {
                ran = true;
                body(w);
                if (dlg.m_hWnd && w->isVisible()) dlg.EndDialog(IDCANCEL);
            },
            60000);
        const INT_PTR result = dlg.DoModal();
        EXPECT_TRUE(ran) << "the dialog did not show";
        return result;
    }

    hv::ui::ModuleState state_;
    HINSTANCE res_ = nullptr;
    std::unique_ptr<hv::ui::ModuleStateScope> scope_;
    std::string dir;
};

} // namespace tools_testing
