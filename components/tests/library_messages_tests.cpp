// The built libQPNComponents.so loaded into a program as the main program loads it, against
// a real kernel host: the library's own copy of the volume core shows its messages in the
// program's windows. This program never binds the library's copy (it cannot reach it), so
// what the user sees here is what the library binds for itself.
#include "components/records/mount_records.h"
#include "components/tests/briefcase_testing.h"
#include "components/tests/host_fixture.h"
#include "platform/testing/sandbox.h"
#include "volume/testing/fat_container.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

namespace {
using namespace briefcase_testing;

class LibraryMessagesOnHost : public hv::components::testing::OnKernelHost<::testing::Test> {
protected:
    void SetUp() override {
        OnKernelHost::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::filesystem::create_directories(std::string(getenv("HOME")) + "/Documents");
        library_ = dlopen((std::string(HV_BINARY_DIR) + "/bin/libQPNComponents.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
    }
    // The library stays loaded to the end of the program, as a linked library does.

    void* library_ = nullptr;
};

TEST_F(LibraryMessagesOnHost, AWrongBriefcasePasswordIsShownInAMessageBox) {
    const std::string file = dir_ + "/Travel.HVD";
    ASSERT_EQ(hv::volume::testing::CreateFatContainer(file), 0);
    {
        MountListSettings s;
        s.Load();
        CMountEntry e;
        e.FileName = file;
        e.Size = 4;
        e.Description = "Travel";
        s.m_List.Add(e);
        ASSERT_EQ(s.Save(), 0);
    }
    auto launch = reinterpret_cast<int (*)(HWND, int)>(dlsym(library_, "LaunchBriefcase"));
    ASSERT_NE(launch, nullptr);

    ModalScript script;
    script.message_screenshots = "library_wrong_password_message";
    QPointer<QWidget> manager;
    script.Then("library_briefcase_manager", [&](QWidget* w) {
        manager = w;
        Click(w, 1082);
    });
    script.Password("library_briefcase_password_wrong", "not the password");
    // The manager stays open after the message; the user closes it then (or after a bound,
    // when no message ever came).
    QElapsedTimer clock;
    clock.start();
    QTimer closer;
    closer.setInterval(50);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (!manager || script.Pending() > 0) return;
        if (script.messages.empty() && clock.elapsed() < 60000) return;
        if (QApplication::activeModalWidget() != manager.data()) return;
        closer.stop();
        Reject(manager);
    });
    closer.start();
    launch(nullptr, 0);
    ASSERT_EQ(script.messages.size(), 1u) << "the wrong password was not shown";
    EXPECT_NE(script.messages[0].find("Incorrect password or not a Halvorn volume."), std::string::npos)
        << script.messages[0];
    EXPECT_EQ(script.Pending(), 0u);
}

} // namespace
