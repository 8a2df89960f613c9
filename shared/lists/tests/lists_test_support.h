// A top-level window that answers the notifications of its child lists and records them.
#pragma once

#include "platform/testing/screenshots.h"
#include "platform/ui/app.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"
#include "platform/ui/ui.h"
#include "shared/lists/list_ctrl.h"

#include <QApplication>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace hv::lists::testing {

// A copy of what a notification carried, since the structure behind lp need not outlive the call.
// Item and sub_item stay -1 where OnNotify doesn't fill them in.
struct Notice {
    UINT code;
    int item;
    int sub_item;
    bool has_text;
    std::string text;
    UINT_PTR id_from;
    WPARAM wp;
};

class TestParent : public CWnd {
public:
    TestParent(int cx = 480, int cy = 320) {
        CreateEx(0, nullptr, "Lists", WS_OVERLAPPED | WS_VISIBLE, 40, 40, cx, cy, nullptr, 0);
        widget()->activateWindow();
        QApplication::setActiveWindow(widget());
        (void)QTest::qWaitForWindowExposed(widget());
    }
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override {
        auto* h = reinterpret_cast<NMHDR*>(lp);
        Notice n{h->code, -1, -1, false, {}, h->idFrom, wp};
        if (h->code == LVN_BEGINLABELEDITA || h->code == LVN_ENDLABELEDITA) {
            auto* info = reinterpret_cast<NMLVDISPINFO*>(lp);
            n.item = info->item.iItem;
            n.sub_item = info->item.iSubItem;
            // Keeps a null text, which Win32 sends for a cancelled edit, apart from an empty one.
            n.has_text = info->item.pszText != nullptr;
            if (n.has_text) n.text = info->item.pszText;
        }
        if (h->code == NM_DBLCLK) n.item = reinterpret_cast<NMITEMACTIVATE*>(lp)->iItem;
        // Recorded before answer runs, so an answer that looks through notices finds the current
        // one as the last.
        notices.push_back(n);
        *result = answer ? answer(n) : 0;
        return TRUE;
    }
    std::vector<Notice> Of(UINT code) const {
        std::vector<Notice> out;
        for (const Notice& n : notices)
            if (n.code == code) out.push_back(n);
        return out;
    }
    std::vector<Notice> notices;
    // May be left empty; each notification then gets the result 0.
    std::function<LRESULT(const Notice&)> answer;
};

// Makes HVRes (built beside the test) the current resource library while it lives, as a
// library of the suite does when it loads.
class WithResources {
public:
    WithResources() : res_(hv::ui::LoadResourceLibrary("HVRes")), scope_(state_) {
        EXPECT_NE(res_, nullptr) << "libHVRes.so beside the test";
        state_.resources = res_;
    }
    // The body runs before the members are destroyed, so scope_ is still in force here. The handle
    // is therefore cleared from state_ before the library is freed.
    ~WithResources() {
        state_.resources = nullptr;
        if (res_) hv::ui::FreeResourceLibrary(res_);
    }
    WithResources(const WithResources&) = delete;
    WithResources& operator=(const WithResources&) = delete;

private:
    // Must stay declared before scope_, which is constructed from it and has to be destroyed
    // first.
    hv::ui::ModuleState state_;
    HINSTANCE res_;
    hv::ui::ModuleStateScope scope_;
};

inline void Settle() {
    hv::ui::testing::ProcessEvents(20);
}

} // namespace hv::lists::testing
