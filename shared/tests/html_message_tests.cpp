/*
 * Answers HTML message boxes and dialogs as a user would and checks what the caller gets back.
 * ShowHtmlMessageBox, DoModal and AfxMessageBox block while their window is open, so a test first
 * arms uit::WhenModal with a callback that reads and answers the window, then makes the call, then
 * compares what the callback left in captured locals. UsePages swaps in test pages, and
 * FakeMessageBoxes stands in for the native box and records its requests. The URL opener is shared
 * state, so a test that replaces it puts the previous one back.
 */
#include "shared/app/module_app.h"
#include "shared/html/html_dialog.h"
#include "shared/sheets/base_sheet.h"
#include "shared/tests/test_support.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <QTextBrowser>

#include <algorithm>
#include <vector>

using hv::shared::ShowHtmlMessageBox;

namespace {
// Returns an empty string when the dialog has no text browser, so a wrong kind of window fails the
// caller's text check instead of crashing.
QString PlainText(QWidget* dialog) {
    auto* b = dialog->findChild<QTextBrowser*>();
    return b ? b->toPlainText() : QString();
}
// {{arg}} receives the whole argument and {{arg1}} the part after the semicolon. The two links
// differ from the plain "Yes" so that the comparison of answers can be tested.
const char* kEchoPage = "<html><head><title>{{arg}}</title></head><body>{{arg1}} "
                        "<a href=\"result:yes\">lower</a> <a href=\"result:Y\">short</a></body></html>";
} // namespace

TEST_F(SharedUiTest, MessageBoxShowsProductAndMessageAndBeeps) {
    uit::BeepCounter beeps;
    QString title, text;
    uit::WhenModal("message_box_ok", [&](QWidget* w) {
        uit::SaveModalScreenshot(w);
        title = w->windowTitle();
        text = PlainText(w);
        EXPECT_TRUE(uit::ClickHtmlLink(w, "result:OK"));
    });
    // A box with one button returns 0 rather than IDOK.
    EXPECT_EQ(ShowHtmlMessageBox(nullptr, "The disk was created.", false), 0);
    EXPECT_EQ(title, "Brevolt");
    EXPECT_TRUE(text.contains("The disk was created."));
    // Comparing the whole vector checks both that there was one beep and which value it was given.
    EXPECT_EQ(beeps.beeps, std::vector<UINT>{0xFFFFFFFF});
}

// The first answer is the default button: it has the focus, Enter and Space choose it, and
// Tab moves the focus to the next answer.
TEST_F(SharedUiTest, MessageBoxKeysChooseTheFocusedAnswer) {
    struct Case {
        const char* name;
        std::vector<int> keys;
        int answer;
    };
    for (const Case& c : {Case{"message_box_enter", {Qt::Key_Return}, IDYES},
                          Case{"message_box_space", {Qt::Key_Space}, IDYES},
                          Case{"message_box_tab_enter", {Qt::Key_Tab, Qt::Key_Return}, IDNO}}) {
        SCOPED_TRACE(c.name);
        uit::WhenModal(c.name, [&c](QWidget* w) {
            auto* browser = w->findChild<QTextBrowser*>();
            ASSERT_NE(browser, nullptr);
            EXPECT_EQ(w->focusWidget(), browser);
            // The browser marks its focused link by selecting the link's text, so the selection
            // tells which answer has the focus.
            EXPECT_EQ(browser->textCursor().selectedText().trimmed(), "Yes") << "the default answer has no focus";
            if (c.answer == IDYES && c.keys[0] == Qt::Key_Return) uit::SaveModalScreenshot(w);
            // In each case the last key is the one that chooses, so no key is sent after the
            // answer is given.
            for (int key : c.keys)
                QTest::keyClick(browser, static_cast<Qt::Key>(key));
        });
        EXPECT_EQ(ShowHtmlMessageBox(nullptr, "Do you want to cancel the wizard?", true), c.answer);
    }
}

TEST_F(SharedUiTest, ArgumentIsProductSemicolonMessage) {
    UsePages({{"mbox.htm", kEchoPage}});
    QString title;
    uit::WhenModal("message_box_argument", [&](QWidget* w) {
        title = w->windowTitle();
        uit::SaveModalScreenshot(w);
        w->close();
    });
    // Closing the window of a one-button box gives the same 0 as pressing OK.
    EXPECT_EQ(ShowHtmlMessageBox(nullptr, "OK", false), 0);
    EXPECT_EQ(title, "Brevolt;OK");
}

TEST_F(SharedUiTest, YesNoAnswersMapToIdYesAndIdNo) {
    // The shipped page: its Yes and No links.
    uit::WhenModal("message_box_yesno", [](QWidget* w) {
        uit::SaveModalScreenshot(w);
        EXPECT_TRUE(uit::ClickHtmlLink(w, "result:Yes"));
    });
    EXPECT_EQ(ShowHtmlMessageBox(nullptr, "Do you want to cancel the wizard?", true), IDYES);
    uit::WhenModal("html_yes_no_answered_no", [](QWidget* w) {
        uit::SaveModalScreenshot(w);
        EXPECT_TRUE(uit::ClickHtmlLink(w, "result:No"));
    });
    EXPECT_EQ(ShowHtmlMessageBox(nullptr, "Again?", true), IDNO);

    // Any case of "yes" is yes; anything else, or closing the window, is no.
    UsePages({{"mboxyesno.htm", kEchoPage}});
    // A null link stands for closing the window. "Y" expects IDNO because the whole word is
    // compared, not its first letter.
    const struct {
        const char* link;
        int expected;
    } cases[] = {{"result:yes", IDYES}, {"result:Y", IDNO}, {nullptr, IDNO}};
    for (const auto& c : cases) {
        // The index is the distance of c from the start of the array, which works only because c
        // is a reference into it. It gives each case its own modal name.
        uit::WhenModal("html_yes_no_case_" + std::to_string(&c - cases), [&](QWidget* w) {
            if (c.link) EXPECT_TRUE(uit::ClickHtmlLink(w, c.link));
            else w->close();
        });
        EXPECT_EQ(ShowHtmlMessageBox(nullptr, "Question", true), c.expected) << (c.link ? c.link : "closed");
    }
}

TEST_F(SharedUiTest, MissingPageFallsBackToTheNativeBox) {
    // With no pages at all, neither the OK page nor the yes/no page can be found, so each of the
    // three calls below takes the native path.
    UsePages({});
    uit::FakeMessageBoxes boxes;
    uit::BeepCounter beeps;
    boxes.Answer(IDYES);
    EXPECT_EQ(ShowHtmlMessageBox(nullptr, "Dismount drive X:?", true), IDYES);
    boxes.Answer(IDNO);
    EXPECT_EQ(ShowHtmlMessageBox(nullptr, "Dismount drive Y:?", true), IDNO);
    // The native path keeps the return values of the page: 0 for a one-button box, whatever the
    // platform's own code for OK is.
    EXPECT_EQ(ShowHtmlMessageBox(nullptr, "Cannot open the file.", false), 0);
    ASSERT_EQ(boxes.requests.size(), 3u);
    EXPECT_EQ(boxes.requests[0].text, "Dismount drive X:?");
    EXPECT_EQ(boxes.requests[0].caption, "Brevolt");
    // The mask leaves the button set and drops the icon and default-button bits, which this test
    // does not fix.
    EXPECT_EQ(boxes.requests[0].type & MB_TYPEMASK, MB_YESNO);
    EXPECT_EQ(boxes.requests[2].type & MB_TYPEMASK, MB_OK);
    // The beep does not depend on the page: three calls, three beeps.
    EXPECT_EQ(beeps.beeps.size(), 3u);
}

TEST_F(SharedUiTest, MessageTextIsEscapedAndCannotAddLinks) {
    // If this were inserted as markup, it would add a second "result:Yes" link and an outside link
    // to the page.
    const std::string evil = "<b>bold</b> & <a href=\"result:Yes\">click</a> <a href=\"http://x\">web</a>";
    QString text;
    // Starts as true so that the check below fails if the callback does not run.
    bool injected_link_found = true;
    // Keeps a click on an outside link from starting a browser during the test.
    auto opened = hv::ui::SetUrlOpener([](const std::string&) { return true; });
    uit::WhenModal("message_box_escaped", [&](QWidget* w) {
        text = PlainText(w);
        uit::SaveModalScreenshot(w);
        injected_link_found = uit::ClickHtmlLink(w, "http://x");
        EXPECT_TRUE(uit::ClickHtmlLink(w, "result:No"));
    });
    EXPECT_EQ(ShowHtmlMessageBox(nullptr, evil, true), IDNO);
    hv::ui::SetUrlOpener(opened);
    // The browser turns the escaped characters back into text, so the user reads the message
    // exactly as it was passed, tags included.
    EXPECT_TRUE(text.contains(QString::fromStdString(evil))) << text.toStdString();
    EXPECT_FALSE(injected_link_found);
    // "P" is cut off at the semicolon, the newline becomes a line break tag and "<" becomes an
    // entity.
    EXPECT_EQ(hv::ui::ApplyPageArgument("{{arg1}}", "P;a\nb<"), "a<br>b&lt;");
}

TEST_F(SharedUiTest, OnlyTheAboutPageOpensOutsideLinks) {
    std::vector<std::string> opened;
    // The opener refers to the local vector, so it has to be replaced again before this test
    // returns.
    auto previous = hv::ui::SetUrlOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    const std::string about = state_.module_folder + "HELP/aboutbv.htm";
    CHtmlDialog dlg(about.c_str(), FALSE, nullptr);
    dlg.SetArgument("Brevolt;Version 1.0");
    uit::WhenModal("about_box", [](QWidget* w) {
        uit::SaveModalScreenshot(w);
        // An outside link leaves the dialog open, which is why the Close link can still be clicked
        // afterwards.
        EXPECT_TRUE(uit::ClickHtmlLink(w, "https://example.com/"));
        EXPECT_TRUE(uit::ClickHtmlLink(w, "result:Close"));
    });
    EXPECT_EQ(dlg.DoModal(), 0);
    // The result is the part of the link after "result:".
    EXPECT_EQ(dlg.GetResultText(), "Close");
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});

    UsePages({{"mbox.htm", "<a href=\"https://example.com/\">web</a> <a href=\"result:OK\">OK</a>"}});
    uit::WhenModal("html_about_page_links", [](QWidget* w) {
        uit::SaveModalScreenshot(w);
        // The link exists and is clicked, but the count checked below stays at 1, so the click did
        // not reach the opener.
        EXPECT_TRUE(uit::ClickHtmlLink(w, "https://example.com/"));
        uit::ClickHtmlLink(w, "result:OK");
    });
    ShowHtmlMessageBox(nullptr, "x", false);
    EXPECT_EQ(opened.size(), 1u);
    hv::ui::SetUrlOpener(previous);
}

TEST_F(SharedUiTest, HtmlDialogUrlOptionsAndFailures) {
    CHtmlDialog by_id(123, nullptr);
    EXPECT_EQ(by_id.GetURL(), "res://" + hv::ui::ResourceLibraryPath(res_) + "/123");
    by_id.SetSize(400, 300);
    EXPECT_EQ(by_id.GetOptions(), "dialogWidth: 400; dialogHeight: 300");
    // -1 means that no page could be shown, as opposed to the 0 of a dialog that was opened and
    // closed.
    EXPECT_EQ(by_id.DoModal(), -1); // no page 123 in the library
    CHtmlDialog empty;
    EXPECT_EQ(empty.DoModal(), -1); // no engine
    EXPECT_EQ(empty.GetResultText(), "");

    // TRUE makes the first argument the name of a page in the resource library; the about page
    // above passes FALSE with a file path.
    CHtmlDialog by_name("mbox.htm", TRUE, nullptr);
    by_name.SetArgument("Brevolt;From the resource library");
    uit::WhenModal("html_dialog_url_options", [](QWidget* w) {
        uit::SaveModalScreenshot(w);
        uit::ClickHtmlLink(w, "result:OK");
    });
    EXPECT_EQ(by_name.DoModal(), 0);
    EXPECT_EQ(by_name.GetResultText(), "OK");
}

TEST_F(SharedUiTest, ApplicationMessageBoxesRouteByKind) {
    CModuleApp app("Test");
    app.SetModuleFolder(state_.module_folder);
    {
        // Lives only in this block, because the OK and Cancel part below has to reach the real
        // QMessageBox.
        uit::FakeMessageBoxes boxes;
        boxes.Answer(IDRETRY);
        EXPECT_EQ(AfxMessageBox("Retry?", MB_RETRYCANCEL), IDRETRY);
        ASSERT_EQ(boxes.requests.size(), 1u);
        uit::WhenModal("html_app_message_box_closed", [](QWidget* w) {
            uit::SaveModalScreenshot(w);
            w->close();
        });
        // The yes/no page has no Cancel, so closing it answers IDNO even though the caller asked
        // for MB_YESNOCANCEL.
        EXPECT_EQ(AfxMessageBox("Save?", MB_YESNOCANCEL), IDNO);
        // One button: the page.
        uit::WhenModal("html_app_message_box_ok", [](QWidget* w) {
            uit::SaveModalScreenshot(w);
            uit::ClickHtmlLink(w, "result:OK");
        });
        EXPECT_EQ(AfxMessageBox("Done", MB_OK), 0);
        // Still the one request from Retry, so the last two boxes went to pages.
        EXPECT_EQ(boxes.requests.size(), 1u);
    }
    // OK and Cancel: both buttons are shown, Cancel the default where asked, and the answer is
    // the button pressed (the pages have no such pair, so the platform's box shows it).
    for (const int pressed : {IDCANCEL, IDOK}) {
        std::vector<QString> buttons;
        QString default_button, text;
        uit::WhenModal("app_message_box_ok_cancel", [&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_TRUE(box);
            text = box->text();
            // Button labels can carry "&" as a shortcut marker, so it is removed before comparing.
            for (QAbstractButton* b : box->buttons())
                buttons.push_back(b->text().remove('&'));
            // Without a default button the string stays empty and the check below fails, with no
            // null pointer used.
            if (box->defaultButton()) default_button = box->defaultButton()->text().remove('&');
            if (pressed == IDOK) uit::SaveModalScreenshot(w);
            box->button(pressed == IDOK ? QMessageBox::Ok : QMessageBox::Cancel)->click();
        });
        EXPECT_EQ(AfxMessageBox("Only an administrator can format this. Do you want to continue?",
                                MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2),
                  pressed);
        // The order of the buttons depends on the platform style, so they are sorted before
        // comparing.
        std::sort(buttons.begin(), buttons.end());
        EXPECT_EQ(buttons, (std::vector<QString>{"Cancel", "OK"}));
        // MB_DEFBUTTON2 picks the second button of the OK and Cancel pair.
        EXPECT_EQ(default_button, "Cancel");
        EXPECT_TRUE(text.contains("Do you want to continue?"));
    }
}
