// Fixture of the shared UI tests: the resource library loaded in a module state whose
// folder holds the HELP pages (the build's program folder), and helpers.
#pragma once

#include "platform/ui/testing/ui_testing.h"
#include "platform/ui/ui.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

class SharedUiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Makes a folder with HELP/<name> pages of the given texts and uses it as module folder.
    std::string UsePages(const std::vector<std::pair<std::string, std::string>>& pages);

    hv::ui::ModuleState state_;
    HINSTANCE res_ = nullptr;
    std::unique_ptr<hv::ui::ModuleStateScope> scope_;
};

namespace uit = hv::ui::testing;
