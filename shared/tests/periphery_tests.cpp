// View hints over the document/view core, and the mail sender's attachment list and call.
#include "platform/ui/docview.h"
#include "platform/win32/win32.h"
#include "shared/mail/mail_sender.h"
#include "shared/views/view_hints.h"
#include "test_support.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <unistd.h>

namespace {

// A view that records what it is told.
class RecordingView : public CView {
    // Provides the run-time class through which CreateViewFromContext can make this view.
    DECLARE_DYNCREATE(RecordingView)
public:
    void OnDraw(CDC*) override {}
    void OnUpdate(CView* sender, LPARAM hint, CObject* object) override {
        // Keeps the bare pointers, so a test may look at them only while the sender and the hint
        // still exist.
        updates.push_back({sender, hint, object});
    }
    struct Update {
        CView* sender;
        LPARAM hint;
        CObject* object;
    };
    std::vector<Update> updates;
};
IMPLEMENT_DYNCREATE(RecordingView)

TEST(DocumentView, UpdateAllViewsSkipsTheSender) {
    // Declared before the views, so it is destroyed after them.
    CDocument doc;
    RecordingView a, b, c;
    doc.AddView(&a);
    doc.AddView(&b);
    doc.AddView(&c);
    EXPECT_EQ(b.GetDocument(), &doc);
    CObject hint;
    doc.UpdateAllViews(&b, 7, &hint);
    EXPECT_TRUE(b.updates.empty());
    ASSERT_EQ(a.updates.size(), 1u);
    ASSERT_EQ(c.updates.size(), 1u);
    EXPECT_EQ(a.updates[0].sender, &b);
    EXPECT_EQ(a.updates[0].hint, 7);
    EXPECT_EQ(c.updates[0].object, &hint);
    doc.RemoveView(&c);
    EXPECT_EQ(c.GetDocument(), nullptr);
    // With no sender nobody is skipped: a and b each get one more update, while c has left the
    // document and stays at 1.
    doc.UpdateAllViews(nullptr);
    EXPECT_EQ(a.updates.size(), 2u);
    EXPECT_EQ(b.updates.size(), 1u);
    EXPECT_EQ(c.updates.size(), 1u);
}

TEST(DocumentView, ViewsAreCreatedByRunTimeClassOnTheContextsDocument) {
    CDocument doc;
    QWidget parent;
    CWnd host;
    // A window handle here is the address of a QWidget, so host can wrap the parent without
    // creating a window.
    host.Attach(reinterpret_cast<HWND>(&parent));
    CCreateContext context{RUNTIME_CLASS(RecordingView), &doc};
    CView* view = hv::ui::CreateViewFromContext(&context, &host, 0xE900, RECT{0, 0, 50, 40});
    ASSERT_NE(view, nullptr);
    EXPECT_NE(dynamic_cast<RecordingView*>(view), nullptr);
    EXPECT_EQ(view->GetDocument(), &doc);
    EXPECT_EQ(view->GetDlgCtrlID(), 0xE900);
    ASSERT_EQ(doc.GetViews().size(), 1u);
    view->DestroyWindow(); // deletes the view, which leaves its document
    EXPECT_TRUE(doc.GetViews().empty());
    // The parent is a local of this test, so host gives up the handle before either of them is
    // destroyed.
    host.Detach();

    // A class that is no view makes nothing.
    CCreateContext not_a_view{CRuntimeClass::FromName("NoSuchClass"), &doc};
    EXPECT_EQ(hv::ui::CreateViewFromContext(&not_a_view, nullptr, 1, RECT{}), nullptr);
}

TEST(ViewHints, SetAndSendTable) {
    CDocument doc;
    RecordingView with_doc, other, without_doc;
    doc.AddView(&with_doc);
    doc.AddView(&other);
    // What Set and Send return for each kind of sender, the text the hint holds after Set, and how
    // many updates the other view receives.
    struct Case {
        CView* sender;
        BOOL set;
        const char* text_kept;
        BOOL send;
        size_t other_updates;
    };
    // Without a sender both calls fail. A sender without a document makes Set fail and drops the
    // text, yet Send returns TRUE although no view is told. With a document, the one other view is
    // updated.
    const Case cases[] = {
        {nullptr, FALSE, "", FALSE, 0},
        {&without_doc, FALSE, "", TRUE, 0},
        {&with_doc, TRUE, "hello", TRUE, 1},
    };
    for (const Case& c : cases) {
        // The views outlive the loop, so updates from an earlier case have to be removed.
        other.updates.clear();
        CHint hint(12);
        EXPECT_EQ(hint.Set(5, "hello", c.sender), c.set);
        EXPECT_EQ(hint.m_strText, c.text_kept);
        EXPECT_EQ(hint.m_pSender, c.sender) << "the sender is kept even without a document";
        // The value follows the sender, not the result of Set: it is 5 even where Set returns
        // FALSE for want of a document.
        EXPECT_EQ(hint.m_nValue, c.sender ? 5 : 0);
        EXPECT_EQ(hint.Send(99), c.send);
        ASSERT_EQ(other.updates.size(), c.other_updates);
        if (c.other_updates) {
            // The number given to Send arrives as the hint, and the CHint itself as the object.
            EXPECT_EQ(other.updates[0].hint, 99);
            EXPECT_EQ(other.updates[0].object, &hint);
        }
        EXPECT_TRUE(with_doc.updates.empty()) << "the sender is not told";
    }
}

TEST(ViewHints, ReceiversTellTheKindsApartAndTheScreenHintKeepsItsTextOnSuccess) {
    CScreenHint screen;
    EXPECT_EQ(screen.GetType(), 5000);
    RecordingView lone;
    // This view belongs to no document, so Set fails and the screen text stays empty.
    EXPECT_FALSE(screen.Set(1, "shown", &lone));
    EXPECT_EQ(screen.m_strScreenText, "");
    CDocument doc;
    RecordingView sender, receiver;
    doc.AddView(&sender);
    doc.AddView(&receiver);
    EXPECT_TRUE(screen.Set(1, "shown", &sender));
    EXPECT_EQ(screen.m_strScreenText, "shown");

    CReportHint report(1);
    CRefreshHint refresh(2);
    report.Set(0, "", &sender);
    refresh.Set(0, "", &sender);
    // The order of these three calls fixes the indexes used in the checks below.
    screen.Send(0);
    report.Send(0);
    refresh.Send(0);
    ASSERT_EQ(receiver.updates.size(), 3u);
    EXPECT_NE(dynamic_cast<CScreenHint*>(receiver.updates[0].object), nullptr);
    EXPECT_NE(dynamic_cast<CReportHint*>(receiver.updates[1].object), nullptr);
    // A report must not pass for a refresh, or a view that tests the object's type would react to
    // the wrong kind.
    EXPECT_EQ(dynamic_cast<CRefreshHint*>(receiver.updates[1].object), nullptr);
    EXPECT_NE(dynamic_cast<CRefreshHint*>(receiver.updates[2].object), nullptr);
}

TEST(MailSender, AttachmentListsAndDisplayNames) {
    char cwd[4096];
    // Needed for the relative path in the table, which is expected to come back as an absolute one
    // under the current folder.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        CStringArray paths;
        bool with_extension;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // The attachments keep the order given, with "/b" ahead of "/a". The flag affects the display
    // name and leaves the path whole.
    const Case cases[] = {
        {{}, true, {}},
        {{"/data/Report.txt"}, false, {{"/data/Report.txt", "Report"}}},
        {{"/data/Report.txt"}, true, {{"/data/Report.txt", "Report.txt"}}},
        {{"/b/z.tar.gz", "/a/noext", "rel/x.doc"},
         true,
         {{"/b/z.tar.gz", "z.tar.gz"}, {"/a/noext", "noext"}, {std::string(cwd) + "/rel/x.doc", "x.doc"}}},
    };
    for (const Case& c : cases) {
        const auto list = CMailSender::BuildAttachments(c.paths, c.with_extension);
        ASSERT_EQ(list.size(), c.expected.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].path, c.expected[i].first);
            EXPECT_EQ(list[i].name, c.expected[i].second);
        }
    }
}

TEST(MailSender, DisablesTheWindowsWhileTheComposerStartsAndPassesThePaths) {
    QWidget window;
    window.show();
    bool disabled_during_call = false;
    bool wait_cursor = false;
    win32::ProcessRequest seen;
    // Takes the place of starting a program: it keeps the request for the checks below and reports
    // success.
    auto previous = win32::SetProcessLauncher([&](const win32::ProcessRequest& r) {
        seen = r;
        // The worker answers; the window state is read on the GUI thread afterwards.
        return win32::ProcessResult{ERROR_SUCCESS, 1, 0};
    });
    // Queued, so it does not run here but when SendFiles handles events while it waits. That is
    // the moment when the window should be disabled and the wait cursor shown.
    QMetaObject::invokeMethod(
        &window,
        [&] {
            disabled_during_call = !window.isEnabled();
            wait_cursor = QGuiApplication::overrideCursor() != nullptr;
        },
        Qt::QueuedConnection);
    CMailSender sender;
    const BOOL ok = sender.SendFiles({"/data/Report.txt", "/data/b.txt"});
    // Put back before the first check, because GTEST_SKIP leaves the test early.
    win32::SetProcessLauncher(previous);
    if (win32::FindProgram("xdg-email").empty()) GTEST_SKIP() << "needs xdg-email (xdg-utils)";
    EXPECT_TRUE(ok);
    // Each path gets its own "--attach", in the order passed.
    EXPECT_EQ(seen.args, (std::vector<std::string>{"--attach", "/data/Report.txt", "--attach", "/data/b.txt"}));
    // Both changes last only for the call: afterwards the window is enabled and the override
    // cursor is gone.
    EXPECT_TRUE(window.isEnabled());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // Posted before the call, so it ran first inside the call's event loop.
    EXPECT_TRUE(disabled_during_call);
    EXPECT_TRUE(wait_cursor);
}

} // namespace
