// Tests of the fence: the sandbox root moved one level down, so that the victims "outside"
// it are still this test's own files (a fence that failed would damage nothing but them).
#pragma once

#include "platform/files/locations.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace hv::files::testing {

class MovedSandbox : public ::testing::Test {
protected:
    // <outer>/victim.txt ("precious", 0644), <outer>/victim-dir and <inner>/mine.txt ("mine").
    void SetUp() override {
        outer = hv::testing::MoveSandboxDown();
        inner = outer + "/inner";
        ASSERT_EQ(hv::locations::SandboxRoot(), inner);
        victim = outer + "/victim.txt";
        std::ofstream(victim) << "precious";
        chmod(victim.c_str(), 0644);
        std::filesystem::create_directory(outer + "/victim-dir");
        std::ofstream(inner + "/mine.txt") << "mine";
    }

    std::string outer, inner, victim;
};

} // namespace hv::files::testing
