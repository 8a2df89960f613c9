// History combo boxes on real combo boxes, their INI file read back by Python's configparser.
#include "legacy/client/core_history.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/hwnd.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QWidget>

#include <string>

namespace {

// Runs the history functions over a real editable combo box and a clock that moves only when a
// test changes now_, so each item's age is exact. SetUp ties the CComboBox to the widget's handle
// and installs the clock; a test then adds, touches or commits items and asks for the newest. The
// clock captures the fixture, so TearDown replaces it before the fixture is gone.
class History : public ::testing::Test {
protected:
    void SetUp() override {
        widget_.setEditable(true);
        combo_.m_hWnd = hv::ui::HwndOf(&widget_);
        comboSetClock([this] { return now_; });
        dir_ = hv::testing::MakeTempDir("legacy-history");
    }
    void TearDown() override {
        comboSetClock({});
        combo_.m_hWnd = nullptr;
    }
    QWidget dialog_; // a combo box of a dialog, not a window of its own
    QComboBox& widget_ = *new QComboBox(&dialog_);
    CComboBox combo_;
    time_t now_ = 1000;
    std::string dir_;
};

// "one" is stamped at 1000 and "two" at 1001; adding "one" again at 1001 selects it but leaves
// "two" the newest.
TEST_F(History, AddCommitAndNewest) {
    comboAddItem(&combo_, "one");
    now_ = 1001;
    comboAddItem(&combo_, "two");
    comboAddItem(&combo_, "one");
    EXPECT_EQ(combo_.GetCount(), 2) << "an item is there once";
    EXPECT_EQ(combo_.GetCurSel(), 0);
    // An empty text clears the selection and adds no item, as "three" below still lands at index
    // 2.
    comboAddItem(&combo_, "");
    EXPECT_EQ(combo_.GetCurSel(), -1);
    EXPECT_EQ(comboNewestIndex(&combo_, {}), 1);
    // The second argument holds the indexes to pass over; with both passed over there is no
    // newest, hence -1.
    EXPECT_EQ(comboNewestIndex(&combo_, {1}), 0);
    EXPECT_EQ(comboNewestIndex(&combo_, {0, 1}), -1);

    now_ = 1002;
    combo_.SetCurSel(0);
    comboTouchSelection(&combo_);
    EXPECT_EQ(comboNewestIndex(&combo_, {}), 0);

    now_ = 1003;
    widget_.setEditText("three");
    EXPECT_EQ(comboCommitEdit(&combo_), 2);
    now_ = 1004;
    widget_.setEditText("two");
    EXPECT_EQ(comboCommitEdit(&combo_), 1) << "present: restamped";
    EXPECT_EQ(comboNewestIndex(&combo_, {}), 1);
    combo_.SetCurSel(2);
    widget_.setEditText("");
    EXPECT_EQ(comboCommitEdit(&combo_), 2) << "empty: the selection";
}

// The stamps are 1000, 1001 and 1002, so the file order is the reverse of the adding order.
TEST_F(History, SavedNewestFirstAndLoadedBack) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "needs python3 to read the INI file";
    for (const char* item : {"first", "second", "third"}) {
        comboAddItem(&combo_, item);
        ++now_;
    }
    const std::string ini = dir_ + "/history.ini";
    comboHistorySave(&combo_, "Volumes", "Recent", ini.c_str());
    std::string output;
    // Reads Recent0 to Recent7 and prints a question mark for an absent key. The five empty fields
    // expected after "first" therefore show that unused keys are written too, as empty values.
    ASSERT_EQ(hv::testing::RunCommand({"python3", "-c",
                                       "import configparser,sys\n"
                                       "c=configparser.ConfigParser()\n"
                                       "c.read(sys.argv[1])\n"
                                       "print('|'.join(c['Volumes'].get('Recent%d' % i, '?') for i in range(8)))",
                                       ini},
                                      &output),
              0)
        << output;
    EXPECT_EQ(output, "third|second|first|||||\n");

    QComboBox other;
    CComboBox loaded;
    loaded.m_hWnd = hv::ui::HwndOf(&other);
    comboHistoryLoad(&loaded, "Volumes", "Recent", ini.c_str());
    ASSERT_EQ(loaded.GetCount(), 3);
    CString text;
    loaded.GetLBText(0, text);
    EXPECT_EQ(text, "third");
    EXPECT_EQ(loaded.GetCurSel(), 0);
    // The wrapper lets go of the handle before the widget it belongs to is destroyed.
    loaded.m_hWnd = nullptr;
}

} // namespace
