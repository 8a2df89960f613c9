// Shared set-up of the task tests: a started engine, a drive letter mapped to a folder of
// the test, and the notifications gathered where the owner thread can wait for them.
#pragma once

#include "shredder/api.h"
#include "shredder/engine.h"
#include "shredder/tests/test_support.h"
#include "shredder/volume.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace shredtest {

inline HWND TestWindow() {
    return reinterpret_cast<HWND>(0x4242);
}
constexpr UINT kTestMessage = 0x40A;

// Codes posted to the test window, in order.
class Notifications {
public:
    void Add(WPARAM code) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codes.push_back(static_cast<int>(code));
        m_cv.notify_all();
    }
    // Waits until the n-th code (0-based) has come; returns it, or -1 after 60 s.
    int WaitFor(size_t index) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_codes.size() > index; })) return -1;
        return m_codes[index];
    }
    // Waits for the next code `code` after position `from`; returns its position or -1.
    long WaitForCode(int code, size_t from = 0) {
        std::unique_lock<std::mutex> lock(m_mutex);
        long found = -1;
        m_cv.wait_for(lock, std::chrono::seconds(60), [&] {
            for (size_t i = from; i < m_codes.size(); ++i)
                if (m_codes[i] == code) {
                    found = static_cast<long>(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<int> Codes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_codes;
};

// Engine started on the fake pool sources; letter T names a folder of the test.
class EngineTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // The fixed clock stops time; the task tests need it to move.
        FixedClock::Remove();
        ASSERT_EQ(ShredEngineStart(), 0);
        drive = hv::testing::MakeTempDir("drive-t");
        letters['T'] = drive;
        ShredSetDriveResolver([this](char letter) {
            auto it = letters.find(letter);
            return it == letters.end() ? std::string() : it->second;
        });
        ShredSetMessagePoster([this](HWND window, UINT message, WPARAM code, LPARAM) {
            if (window == TestWindow() && message == kTestMessage) notes.Add(code);
            return TRUE;
        });
    }
    void TearDown() override {
        while (ShredEngineStop() == 0 && ShredEngineRunningEvent().IsSet()) {
        }
        ShredSetMessagePoster(nullptr);
        ShredSetDriveResolver(nullptr);
        PoolTest::TearDown();
    }
    // A task in the given mode with the test window, the method `kind` (preset) and options.
    HSHREDTASK NewTask(int mode, int kind = 3, BYTE options = 0, WORD passes = 1) {
        HSHREDTASK h = kShredNoTask;
        EXPECT_EQ(ShredCreatePresetTask(&h, kind, passes, options), 0);
        EXPECT_EQ(ShredSetMode(h, mode), 0);
        EXPECT_EQ(ShredSetNotifyWindow(h, TestWindow()), 0);
        EXPECT_EQ(ShredSetNotifyMessage(h, kTestMessage), 0);
        return h;
    }
    void AddPath(HSHREDTASK h, const std::string& text) {
        EXPECT_EQ(ShredAddPath(h, text.c_str(), static_cast<WORD>(text.size())), 0) << text;
    }
    std::vector<std::string> Failed(HSHREDTASK h) {
        std::vector<std::string> out;
        DWORD n = 0;
        EXPECT_EQ(ShredGetFailedCount(h, &n), 0);
        for (DWORD i = 0; i < n; ++i) {
            char text[600];
            WORD length = sizeof text;
            EXPECT_EQ(ShredGetFailed(h, i, text, &length), 0);
            out.push_back(text);
        }
        return out;
    }
    std::vector<std::string> Errors(HSHREDTASK h) {
        std::vector<std::string> out;
        WORD n = 0;
        EXPECT_EQ(ShredGetErrorCount(h, &n), 0);
        for (WORD i = 0; i < n; ++i) {
            char text[600];
            WORD length = sizeof text;
            EXPECT_EQ(ShredGetError(h, i, text, &length), 0);
            out.push_back(text);
        }
        return out;
    }
    BYTE Succeeded(HSHREDTASK h) {
        BYTE ok = 2;
        EXPECT_EQ(ShredSucceeded(h, &ok), 0);
        return ok;
    }
    // Runs the task on its worker and waits for the finished notification.
    void RunToEnd(HSHREDTASK h) {
        const size_t before = notes.Codes().size();
        ASSERT_EQ(ShredStartTask(h), 0);
        ASSERT_GE(notes.WaitForCode(2, before), 0) << "no finished notification";
        BYTE running = 1;
        for (int i = 0; i < 1000 && running; ++i) {
            ASSERT_EQ(ShredIsRunning(h, &running), 0);
            if (running) Sleep(5);
        }
    }

    std::string drive;
    std::map<char, std::string> letters;
    Notifications notes;
};

} // namespace shredtest
