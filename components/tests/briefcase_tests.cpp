// The briefcase dialogs without a driver: the create dialog's checks and the request it
// hands to the creation wizard, the password dialogs' checks and focus, the options against
// the mount list's values (read back with sqlite3), and Satchmake started as a program.
#include "components/briefcase/briefcase_dialogs.h"
#include "components/qpn_components.h"
#include "components/records/mount_records.h"
#include "components/testing/components_testing.h"
#include "components/tests/briefcase_testing.h"
#include "platform/files/locations.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"

#include <QImage>
#include <QLineEdit>

#include <cstdlib>
#include <optional>

namespace {
using hv::components::testing::ComponentsTest;
using namespace briefcase_testing;

// Runs the briefcase dialogs through their real modal calls and checks what the user sees, what
// reaches the caller and what is stored. A test queues a step on a ModalScript and then makes the
// blocking call; the step runs inside that call, fills controls by their numeric ids and must
// bring the dialog to an end, since the call returns only then. Messages met on the way are
// gathered in the script and compared afterwards. Saved options are read back by a separate
// sqlite3 process, so that check does not rest on the code that wrote them.
class BriefcaseDialogs : public ComponentsTest {};

struct CreateCase {
    const char* what;
    const char* name;
    const char* password;
    const char* confirm;
    const char* size;
    const char* message; // nullptr: accepted
};

// Rows with several bad fields fix the order of the checks. The first row leaves all texts empty
// with size 0 and expects the name message; the row without a confirmation also has size 0 but
// expects the confirmation message, so the size is looked at later. Sizes 500 and 501 sit on
// either side of the upper limit.
TEST_F(BriefcaseDialogs, CreateChecksInOrderAndHandsTheWizardItsRequest) {
    const CreateCase cases[] = {
        {"no name", "", "", "", "0", "Please enter a Briefcase name "},
        {"slash in the name", "a/b", "password", "password", "50",
         "A Briefcase name cannot contain \"/\" and cannot be \".\" or \"..\". Please enter another name"},
        {"dot dot", "..", "password", "password", "50",
         "A Briefcase name cannot contain \"/\" and cannot be \".\" or \"..\". Please enter another name"},
        {"no password", "Case", "", "", "0", "Please enter password"},
        {"no confirmation", "Case", "password", "", "0", "Please re-enter password for confirmation"},
        {"7 characters", "Case", "passwor", "passwor", "50",
         "Minimum Password length is 8. Please re-enter password"},
        {"65 bytes", "Case", std::string(65, 'x').c_str(), std::string(65, 'x').c_str(), "50",
         kPasswordTooLong},
        {"case only", "Case", "Password", "password", "50",
         "Passwords do not match. Please re-enter password(s)"},
        {"size 0", "Case", "password", "password", "0", "Please enter size of the Briefcase"},
        {"size 501", "Case", "password", "password", "501", "Maximum size of the briefcase is 500 MB"},
        {"size 500", "Case", "password", "password", "500", nullptr},
    };
    // (the two 65-byte texts are temporaries: keep copies)
    const std::string long_password(65, 'x');
    std::optional<BriefcaseCreation> seen;
    std::string seen_password;
    // Takes the place of the creation wizard and only copies the request, with the password in a
    // string of its own. The captured locals live no longer than this test, which is why the
    // runner is set back to nullptr at the end.
    SetBriefcaseWizardRunner([&](CWnd* parent, const BriefcaseCreation& r) {
        seen.emplace();
        seen->path = r.path;
        seen->name = r.name;
        seen->sizeMB = r.sizeMB;
        seen->fileSystem = r.fileSystem;
        seen->algorithm = r.algorithm;
        seen->keyLength = r.keyLength;
        seen->quick = r.quick;
        seen->targetKind = r.targetKind;
        seen->startPage = r.startPage;
        seen_password = r.password;
        EXPECT_EQ(parent, r.owner);
    });
    for (const CreateCase& c : cases) {
        ModalScript script;
        const bool accepted = c.message == nullptr;
        const std::string password = std::string(c.what) == "65 bytes" ? long_password : c.password;
        script.Then(std::string("briefcase_create_") + c.what, [&, password](QWidget* w) {
            SetText(w, 1031, c.name);
            SetText(w, 1218, password);
            SetText(w, 1219, std::string(c.what) == "65 bytes" ? long_password : c.confirm);
            SetText(w, 1206, c.size);
            Click(w, IDOK);
            // A refused entry leaves the dialog open, and CreateBriefcase returns only when it
            // closes, so a delayed reject ends it. The QPointer goes null if the widget is
            // destroyed before the 300 ms are over, and then nothing is called.
            if (!accepted)
                Later([w = QPointer<QWidget>(w)] {
                    QTimer::singleShot(300, qApp, [w] {
                        if (w) qobject_cast<QDialog*>(w.data())->reject();
                    });
                });
        });
        // Emptied for each row, so that has_value() below tells whether this row, not an earlier
        // one, reached the wizard.
        seen.reset();
        EXPECT_EQ(CreateBriefcase(nullptr), 1) << c.what;
        EXPECT_EQ(script.Pending(), 0u) << c.what;
        if (accepted) {
            EXPECT_TRUE(script.messages.empty()) << c.what;
        } else {
            ASSERT_EQ(script.messages.size(), 1u) << c.what;
            EXPECT_NE(script.messages[0].find(c.message), std::string::npos)
                << c.what << ": " << script.messages[0];
        }
        EXPECT_EQ(seen.has_value(), accepted) << c.what;
    }
    // Holds the request of the last row, the accepted one with size 500. A refused row added after
    // it would leave seen empty and end the test here.
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->path, hv::components::App().m_strVirtualDiskFolder + "/Case.HVD");
    EXPECT_EQ(seen->name, "Case");
    EXPECT_EQ(seen_password, "password");
    // The typed text "500" as a number. The script touches only the name, the two passwords and
    // the size, so the values checked after this one are what the dialog hands over when the user
    // changes nothing else.
    EXPECT_EQ(seen->sizeMB, 500);
    EXPECT_EQ(seen->fileSystem, 1);
    EXPECT_EQ(seen->algorithm, 5);
    EXPECT_EQ(seen->keyLength, 5);
    EXPECT_EQ(seen->quick, 1);
    EXPECT_EQ(seen->targetKind, 0);
    EXPECT_EQ(seen->startPage, 5);
    SetBriefcaseWizardRunner(nullptr);

    EXPECT_EQ(CBCaseCreateDlg::BriefcasePath("/a/b", "n"), "/a/b/n.HVD");
    EXPECT_EQ(CBCaseCreateDlg::BriefcasePath("/a/b/", "n"), "/a/b/n.HVD");
}

// Each row passes the checks of the rows before it and fails one step further on, until the last
// is accepted. The focus column is the control that must hold the focus after the message: 1208
// for the old password, 2060 for the new one, 2079 for the confirmation. The NEWPASSWORD row shows
// that case counts.
TEST_F(BriefcaseDialogs, ChangePasswordChecksWithTheirFocusFields) {
    hv::components::ExportScope scope; // the library's templates
    const struct {
        const char* old_pw;
        const char* new_pw;
        const char* confirm;
        const char* message;
        int focus;
    } cases[] = {
        {"", "", "", "Please enter OLD Password", 1208},
        {"short", "", "", "Minimum Password length is 8. Please re-enter", 1208},
        {"oldpassword", "", "", "Please enter NEW Password", 2060},
        {"oldpassword", "short", "", "Minimum Password length is 8. Please re-enter", 2060},
        {"oldpassword", "newpassword", "", "Please confirm NEW Password", 2079},
        {"oldpassword", "newpassword", "short", "Minimum Password length is 8. Please re-enter", 2079},
        {"oldpassword", "newpassword", "NEWPASSWORD",
         "New and confirm Passwords do not match. Please re-enter", 2079},
        {"password", "password", "password", "New and Old Passwords cannot be same. Please re-enter", 2060},
        {"oldpassword", "newpassword", "newpassword", nullptr, 0},
    };
    for (const auto& c : cases) {
        ModalScript script;
        int focus = -1;
        script.Then(c.message ? "briefcase_change_password_" + std::to_string(&c - cases) : "",
                    [&](QWidget* w) {
                        SetText(w, 1208, c.old_pw);
                        SetText(w, 2060, c.new_pw);
                        SetText(w, 2079, c.confirm);
                        Click(w, IDOK);
                        // After a refusal the dialog is still open. Its focus is read 300 ms later
                        // and the dialog is then rejected, which gives the IDCANCEL expected
                        // below; the accepted row closes by its own OK.
                        if (c.message)
                            QTimer::singleShot(300, qApp, [&, w = QPointer<QWidget>(w)] {
                                if (!w) return;
                                QWidget* f = w->focusWidget();
                                focus = f ? ::GetDlgCtrlID(hv::ui::HwndOf(f)) : -1;
                                qobject_cast<QDialog*>(w.data())->reject();
                            });
                    });
        CChangePwdDlg dialog;
        const INT_PTR result = dialog.DoModal();
        if (!c.message) {
            EXPECT_EQ(result, IDOK);
            EXPECT_EQ(dialog.m_strNew, "newpassword");
            continue;
        }
        EXPECT_EQ(result, IDCANCEL) << c.message;
        ASSERT_EQ(script.messages.size(), 1u) << c.message;
        EXPECT_NE(script.messages[0].find(c.message), std::string::npos) << script.messages[0];
        EXPECT_EQ(focus, c.focus) << c.message;
    }
}

// The first entry has 7 characters and is refused with the dialog left open; the timer then types
// 8 into the same dialog and OK ends it. A single message in all shows that the second entry
// passed.
TEST_F(BriefcaseDialogs, PasswordEntryTakesEightCharactersAndHidesTheCheckBox) {
    hv::components::ExportScope scope;
    ModalScript script;
    // Starts as true, so the last check fails if the second step does not get to look at the
    // control.
    bool check_visible = true;
    script.Then("briefcase_password_entry_short", [&](QWidget* w) {
        SetText(w, 1218, "1234567");
        Click(w, IDOK);
        QTimer::singleShot(300, qApp, [w = QPointer<QWidget>(w)] {
            if (!w) return;
            SetText(w, 1218, "12345678");
            Click(w, IDOK);
        });
    });
    CPasswordEntryDlg dialog;
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(dialog.m_strPassword, "12345678");
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_NE(script.messages[0].find("Password of less than 8 characters is not allowed"),
              std::string::npos);

    script.Then("briefcase_password_entry_verify", [&](QWidget* w) {
        check_visible = WndOf(w)->GetDlgItem(1065)->IsWindowVisible();
        Reject(w);
    });
    CPasswordEntryDlg hidden;
    hidden.m_bHideReadOnly = TRUE;
    EXPECT_EQ(hidden.DoModal(), IDCANCEL);
    EXPECT_FALSE(check_visible);
}

// The mount list's head values as sqlite3 reads them from the user hive.
std::string HeadValue(const std::string& name) {
    hv::registry::CloseHives();
    std::string out;
    const std::string hive = hv::locations::UserConfigDir() + "/user.hive.db";
    std::string fold = name;
    // The query compares with the fold columns, so CloseOnIdle is looked up as closeonidle. The
    // cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& ch : fold)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // hex() gives two digits for each stored byte in storage order, so a 32-bit 2 kept low byte
    // first reads 02000000. The join limits the search to values under the mount key.
    hv::testing::RunCommand({"sqlite3", hive,
                             "SELECT hex(v.data) FROM vals v JOIN keys k ON v.key = k.id WHERE v.fold = '" +
                                 fold + "' AND k.fold = 'mount';"},
                            &out);
    // sqlite3 ends a row with a line break, which would spoil the comparisons. With no matching
    // row the result is empty, and the options test checks for that before it goes on.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST_F(BriefcaseDialogs, OptionsShowAndSaveTheFourValues) {
    if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "needs sqlite3";
    {
        MountListSettings list;
        list.ShowTrayStartup = 1;
        // 2 is chosen because it is neither 0 nor 1: the box must show it as unchecked, and the
        // later save turns it into 0.
        list.CloseOnIdle = 2;
        list.ClearCache = 0;
        list.CloseExplorerWindows = 1;
        ASSERT_EQ(list.Save(), 0);
    }
    const std::string before = HeadValue("CloseOnIdle");
    ASSERT_FALSE(before.empty()) << "no CloseOnIdle value found by sqlite3";
    int shown[4] = {};
    std::string option;
    ModalScript script;
    script.Then("briefcase_options_cancel", [&](QWidget* w) {
        CString text;
        WndOf(w)->GetDlgItemText(1065, text);
        option = text;
        // The ids stand in the order of the fields set above, so shown[1] belongs to CloseOnIdle
        // and shown[2] to ClearCache.
        const int ids[4] = {1065, 1066, 1209, 1210};
        for (int i = 0; i < 4; ++i)
            shown[i] = static_cast<int>(WndOf(w)->IsDlgButtonChecked(ids[i]));
        // Changed just before Cancel: if the dialog saved on its way out, ClearCache would read
        // 01000000 below instead of 00000000.
        WndOf(w)->CheckDlgButton(1209, 1);
        Reject(w);
    });
    EXPECT_EQ(DisplayBriefcaseOptions(nullptr), 1);
    // The value decides whether the main window shows at start (the tray icon is there
    // either way): the option says so.
    EXPECT_EQ(option, "&Open the QUOVAN Manager window at startup");
    EXPECT_EQ(shown[0], 1);
    EXPECT_EQ(shown[1], 0); // 2 is not 1
    EXPECT_EQ(shown[2], 0);
    EXPECT_EQ(shown[3], 1);
    EXPECT_EQ(before, "02000000");
    EXPECT_EQ(HeadValue("CloseOnIdle"), before); // Cancel wrote nothing
    EXPECT_EQ(HeadValue("ClearCache"), "00000000");

    script.Then("briefcase_options_save", [&](QWidget* w) {
        WndOf(w)->CheckDlgButton(1065, 0);
        WndOf(w)->CheckDlgButton(1209, 1);
        Click(w, IDOK);
    });
    EXPECT_EQ(DisplayBriefcaseOptions(nullptr), 1);
    MountListSettings list;
    ASSERT_EQ(list.Load(), 0);
    EXPECT_EQ(list.ShowTrayStartup, 0u);
    // The saving step did not touch this box. It was shown unchecked for the stored 2, and OK
    // writes the state shown, so 2 becomes 0.
    EXPECT_EQ(list.CloseOnIdle, 0u);
    EXPECT_EQ(list.ClearCache, 1u);
    EXPECT_EQ(list.CloseExplorerWindows, 1u);
    EXPECT_EQ(HeadValue("CloseOnIdle"), "00000000");
    EXPECT_EQ(HeadValue("ClearCache"), "01000000");
    EXPECT_EQ(HeadValue("ShowTrayStartup"), "00000000");
}

// The briefcase manager's buttons show what they do: Help a help mark (a white question mark
// on blue), the button that closes the dialog a cancel mark (a white cross on red), neither
// the folder or the magnifier that the resource library's pictures 1106 and 142 show. Read
// from the drawn buttons: pixels of each picture's own colour.
TEST_F(BriefcaseDialogs, ManagerButtonsShowHelpAndCloseMarks) {
    struct Picture {
        const char* what;
        int r, g, b;
    };
    const Picture help{"help mark", 30, 90, 200}, close{"cancel mark", 200, 40, 40},
        folder{"folder", 235, 190, 60}, magnifier{"magnifier", 40, 60, 120};
    const struct {
        int id;
        const char* name;
        Picture shown, not_shown;
    } rows[] = {{1087, "Help", help, folder}, {IDOK, "close", close, magnifier}};
    const auto count = [](const QImage& image, const Picture& p) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The three channel differences are added up and must stay below 30. For the help
                // mark's 30, 90, 200 a pixel of 35, 95, 205 counts with a sum of 15, while 40,
                // 100, 210 is left out with exactly 30.
                if (std::abs(c.red() - p.r) + std::abs(c.green() - p.g) + std::abs(c.blue() - p.b) < 30) ++n;
            }
        return n;
    };
    std::vector<std::string> found;
    uit::WhenModal("briefcase manager buttons", [&](QWidget* w) {
        for (const auto& row : rows) {
            QWidget* button = hv::ui::WidgetOf(::GetDlgItem(hv::ui::HwndOf(w), row.id));
            // A missing or hidden button is noted as text and not asserted, so the other row is
            // still examined and the final comparison shows both findings.
            if (!button || !button->isVisible()) {
                found.push_back(std::string(row.name) + ": not shown");
                continue;
            }
            const QImage image = button->grab().toImage();
            // More than 20 near pixels make a "yes", so a few stray ones of a similar colour do
            // not count as the picture.
            found.push_back(std::string(row.name) + ": " + row.shown.what + " " +
                            (count(image, row.shown) > 20 ? "yes" : "no") + ", " + row.not_shown.what + " " +
                            (count(image, row.not_shown) > 20 ? "yes" : "no"));
        }
        uit::SaveModalScreenshot(w);
        Reject(w);
    });
    EXPECT_EQ(LaunchBriefcase(nullptr, 0), 1);
    EXPECT_EQ(found, (std::vector<std::string>{"Help: help mark yes, folder no", "close: cancel mark yes, magnifier no"}));
}

} // namespace
