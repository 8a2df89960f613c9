// The HTML view on its browser stand-in: the navigation sequence, frames, resource pages,
// sizing, a browser that cannot be made, external access and links.
#include "platform/html/bounds.h"
#include "platform/testing/open_watch.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/app.h"
#include "platform/ui/docview.h"
#include "platform/ui/help.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"
#include "shared/htmlview/html_view.h"

#include <QApplication>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextBrowser>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

using hv::html::NodePtr;

// A view with a table: a click on the link "stay" is refused, and a field is exchanged.
class PageView : public CDHTMLView {
    DECLARE_DYNCREATE(PageView)
public:
    void OnDraw(CDC*) override {}
    const PageEventEntry* GetEventTable() const override { return kTable; }
    HRESULT OnStay(const NodePtr&) {
        ++stay_clicks;
        return 1; // cancels the navigation
    }
    void DoDataExchange(CDataExchange* dx) override {
        ++exchanges;
        ExchangeElementInt(dx, "count", hv::html::kPropValue, count);
    }
    void OnPageNavigating(void* frame, LPCTSTR url) override {
        events.push_back(std::string("navigating ") + url);
        CDHTMLView::OnPageNavigating(frame, url);
    }
    void OnPageNavigated(void* frame, LPCTSTR url) override {
        CDHTMLView::OnPageNavigated(frame, url);
        events.push_back(std::string("navigated ") + url + (m_spDocument ? " doc" : ""));
    }
    void OnPageLoaded(void* frame, LPCTSTR url) override {
        CDHTMLView::OnPageLoaded(frame, url);
        events.push_back(std::string("loaded ") + url + " sinks " + std::to_string(ElementSinkCount()));
    }
    static const PageEventEntry kTable[];
    std::vector<std::string> events;
    int stay_clicks = 0;
    int exchanges = 0;
    int count = 42;
};
IMPLEMENT_DYNCREATE(PageView)
const PageEventEntry PageView::kTable[] = {
    {kPageElementEvent, hv::html::kEventClick, "stay", PAGE_HANDLER(PageView, OnStay)},
    {kPageEventEnd, 0, nullptr, nullptr},
};

// A view whose browser cannot be made.
class NoBrowserView : public PageView {
    DECLARE_DYNCREATE(NoBrowserView)
protected:
    BOOL CreateBrowser(const RECT&) override { return FALSE; }
};
IMPLEMENT_DYNCREATE(NoBrowserView)

class HtmlViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_widget_.resize(400, 300);
        host_widget_.show(); // a hidden widget gets its resize events only when shown
        host_.Attach(reinterpret_cast<HWND>(&host_widget_));
        dir_ = hv::testing::MakeTempDir("pages");
        Write("first.htm", "<html><head><title>First page</title></head><body><h2>First</h2>"
                           "<p><a id=\"stay\" href=\"second.htm\">stays here</a> and "
                           "<a id=\"go\" href=\"second.htm\">goes on</a></p>"
                           "<p>Count: <input id=\"count\" value=\"0\"></p></body></html>");
        Write("second.htm", "<html><head><title>Second</title></head><body><p id=\"s\">second page</p></body></html>");
    }
    void TearDown() override { host_.Detach(); }
    void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
    template <class V> V* MakeView(const CRuntimeClass* cls) {
        CCreateContext context{cls, &doc_};
        return static_cast<V*>(hv::ui::CreateViewFromContext(&context, &host_, 1, RECT{0, 0, 400, 300}));
    }

    QWidget host_widget_;
    CWnd host_;
    CDocument doc_;
    std::string dir_;
};

TEST_F(HtmlViewTest, NavigationSequence) {
    PageView* view = MakeView<PageView>(RUNTIME_CLASS(PageView));
    ASSERT_NE(view, nullptr);
    view->m_bTitleFromPage = TRUE;
    view->OnInitialUpdate();
    ASSERT_NE(view->browser(), nullptr);
    EXPECT_EQ(view->events, (std::vector<std::string>{"navigating about:blank", "navigated about:blank doc",
                                                      "loaded about:blank sinks 0"}));
    view->events.clear();

    const std::string first = dir_ + "/first.htm";
    view->NavigateTo(first.c_str());
    EXPECT_EQ(view->events, (std::vector<std::string>{"navigating " + first, "navigated " + first + " doc",
                                                      "loaded " + first + " sinks 1"}));
    CString url;
    view->GetPageUrl(url);
    EXPECT_EQ(url, first);
    EXPECT_EQ(view->GetWindowTextString(), "First page");
    EXPECT_EQ(view->ReadElementProperty("count", hv::html::kPropValue).bstrVal, "42") << "members moved into the page";
    EXPECT_TRUE(view->browser()->widget()->toPlainText().contains("stays here"));
    hv::testing::SaveScreenshot(&host_widget_, "html_view_first_page");

    // Inner-frame events change nothing.
    int inner_frame = 0;
    auto doc = view->m_spDocument;
    view->OnPageNavigating(&inner_frame, "file:///other.htm");
    EXPECT_EQ(view->m_spDocument, doc);
    view->GetPageUrl(url);
    EXPECT_EQ(url, first);

    // A navigation that starts disconnects the sinks and empties document and URL.
    view->OnPageNavigating(view->browser(), "about:blank");
    EXPECT_EQ(view->m_spDocument, nullptr);
    EXPECT_EQ(view->ElementSinkCount(), 0u);
    view->GetPageUrl(url);
    EXPECT_EQ(url, "");
    view->DestroyWindow();
}

TEST_F(HtmlViewTest, LinksRaiseAClickAndARefusalKeepsThePage) {
    PageView* view = MakeView<PageView>(RUNTIME_CLASS(PageView));
    view->OnInitialUpdate();
    const std::string first = dir_ + "/first.htm";
    view->NavigateTo(first.c_str());
    view->browser()->ClickLink("second.htm"); // the first anchor with that address: "stay"
    EXPECT_EQ(view->stay_clicks, 1);
    CString url;
    view->GetPageUrl(url);
    EXPECT_EQ(url, first);
    // A page whose only link to it has no handler goes on.
    view->GetPageElement("stay")->SetAttribute("href", "elsewhere.htm");
    view->browser()->ClickLink("second.htm");
    view->GetPageUrl(url);
    EXPECT_EQ(url, dir_ + "/second.htm");
    EXPECT_EQ(view->ReadElementText("s"), "second page");

    // Web addresses go to the user's browser; other schemes are refused.
    std::vector<std::string> opened;
    auto previous = hv::ui::SetUrlOpener([&](const std::string& u) {
        opened.push_back(u);
        return true;
    });
    view->NavigateTo("https://example.org/");
    view->NavigateTo("ftp://example.org/x");
    hv::ui::SetUrlOpener(previous);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/"}));
    view->GetPageUrl(url);
    EXPECT_EQ(url, dir_ + "/second.htm");
    view->DestroyWindow();
}

TEST_F(HtmlViewTest, ResourcePagesSizingExternalAccessAndNoBrowser) {
    HINSTANCE res = hv::ui::LoadResourceLibrary("HVRes");
    ASSERT_NE(res, nullptr);
    hv::ui::ModuleState state;
    state.resources = res;
    {
        hv::ui::ModuleStateScope scope(state);
        PageView* view = MakeView<PageView>(RUNTIME_CLASS(PageView));
        view->OnInitialUpdate();
        const std::string path = hv::ui::ResourceLibraryPath(res);
        EXPECT_TRUE(view->NavigateToResource("mbox.htm"));
        CString url;
        view->GetPageUrl(url);
        EXPECT_EQ(url, "res://" + path + "/mbox.htm");
        EXPECT_TRUE(view->ExternalAccessAllowed()) << "our own resource page";
        view->events.clear();
        EXPECT_TRUE(view->NavigateToResource(200u));
        ASSERT_FALSE(view->events.empty());
        EXPECT_EQ(view->events[0], "navigating res://" + path + "/200");

        view->NavigateTo((dir_ + "/second.htm").c_str());
        EXPECT_FALSE(view->ExternalAccessAllowed()) << "a local file";
        struct External final : IUnknown {
            ULONG AddRef() override { return ++refs; }
            ULONG Release() override { return --refs; }
            ULONG refs = 0;
        } external;
        view->SetScriptExternal(&external);
        IUnknown* out = &external;
        EXPECT_EQ(view->GetExternal(&out), E_NOTIMPL);
        EXPECT_EQ(out, nullptr);

        view->MoveWindow(0, 0, 300, 200);
        QRect g = view->browser()->widget()->geometry();
        EXPECT_EQ(g, QRect(0, 0, 300, 200));
        view->m_bFixedBrowser = TRUE;
        view->MoveWindow(0, 0, 250, 100);
        EXPECT_EQ(view->browser()->widget()->geometry(), g) << "a fixed browser keeps its size";
        DOCHOSTUIINFO info;
        EXPECT_EQ(view->GetHostInfo(&info), S_OK);
        EXPECT_EQ(info.dwFlags, 12u);
        view->DestroyWindow();
        EXPECT_EQ(external.refs, 0u) << "the view releases its external object";
    }
    hv::ui::FreeResourceLibrary(res);

    NoBrowserView* lost = MakeView<NoBrowserView>(RUNTIME_CLASS(NoBrowserView));
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(doc_.GetViews().size(), 1u);
    lost->OnInitialUpdate(); // destroys (and deletes) the view
    EXPECT_TRUE(doc_.GetViews().empty());
}

} // namespace

namespace {
// Files handed in by anyone: a page only ever reaches bounded regular files in its own folder.
TEST_F(HtmlViewTest, PagesAndLinksReachOnlyBoundedFilesOfThePagesFolder) {
    hv::testing::HostileFiles hostile(dir_);
    const std::string outside = hv::testing::MakeTempDir("outside");
    std::ofstream(outside + "/other.htm") << "<html><body><p>outside</p></body></html>";
    std::filesystem::create_directory(dir_ + "/sub");
    Write("sub/inner.htm", "<html><body><p id=\"s\">inner</p></body></html>");
    std::vector<std::string> refused = {"../outside/other.htm", outside + "/other.htm", "file://" + outside + "/other.htm",
                                        "file:///dev/zero"};
    for (const std::string& p : hostile.Paths()) refused.push_back(p);
    for (const std::string& n : hostile.names) refused.push_back(n);
    std::string links = "<html><body>";
    for (const std::string& href : refused) links += "<p><a href=\"" + href + "\">x</a></p>";
    links += "<p><a href=\"sub/inner.htm\">inner</a></p></body></html>";
    Write("links.htm", links);

    PageView* view = MakeView<PageView>(RUNTIME_CLASS(PageView));
    view->OnInitialUpdate();
    const std::string page = dir_ + "/links.htm";
    // Addresses the program names: anywhere, but only bounded regular files.
    for (const std::string& path : hostile.Paths()) {
        view->events.clear();
        view->NavigateTo(path.c_str());
        EXPECT_EQ(view->events, std::vector<std::string>{"navigating " + path}) << "no page: " << path;
    }
    // Links of a page: only to its own folder and below.
    for (const std::string& href : refused) {
        view->NavigateTo(page.c_str());
        CString url;
        view->GetPageUrl(url);
        ASSERT_EQ(url, page);
        view->events.clear();
        view->browser()->ClickLink(href);
        view->GetPageUrl(url);
        EXPECT_EQ(url, page) << href;
        EXPECT_TRUE(view->events.empty()) << href;
    }
    view->browser()->ClickLink("sub/inner.htm");
    CString url;
    view->GetPageUrl(url);
    EXPECT_EQ(url, dir_ + "/sub/inner.htm");
    EXPECT_EQ(view->ReadElementText("s"), "inner");
    view->DestroyWindow();
}
// Pages whose lengths, words, lists and pictures once kept the browser laying them out for
// seconds or for ever are shown by the view and laid out whole, within the height a layout can
// add up, with their text.
std::string Repeat(const std::string& unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

TEST_F(HtmlViewTest, HostilePagesAreLaidOutWholeWithTheirText) {
    const auto repeat = Repeat;
    struct Row {
        const char* name;
        std::string page;
    };
    const std::vector<Row> rows = {
        {"line_height.htm", "<p style=\"line-height:100000000%\">x<br>y</p>"},
        {"font_size.htm", "<p style=\"font-size:30000px\">" + repeat("word ", 3000) + "</p>"},
        {"margins.htm", repeat("<p style=\"margin-top:100000000px\">x</p>", 1000)},
        {"pictures.htm", repeat("<img src=\"nofile.png\" width=\"100000\" height=\"100000\">", 100)},
        {"word.htm", "<p>" + std::string(100000, 'a') + "</p>"},
        {"list.htm", "<ul>" + repeat("<li>x", 8000) + "</ul>"},
    };
    PageView* view = MakeView<PageView>(RUNTIME_CLASS(PageView));
    ASSERT_NE(view, nullptr);
    view->OnInitialUpdate();
    for (const Row& row : rows) {
        Write(row.name, row.page + "<p id=\"end\">the end</p>");
        view->NavigateTo((dir_ + "/" + row.name).c_str());
        ASSERT_EQ(view->ReadElementText("end"), "the end") << row.name;
        // A large page is shown whole from the event loop.
        ASSERT_TRUE(hv::ui::testing::WaitFor([&] { return view->browser()->widget()->PageComplete(); })) << row.name;
        QTextDocument* doc = view->browser()->widget()->document();
        doc->setTextWidth(432);
        // A layout stops moving on past about 8 million pixels.
        EXPECT_LT(doc->size().height(), 8e6) << row.name;
        EXPECT_TRUE(doc->toPlainText().endsWith("the end")) << row.name;
    }
    view->DestroyWindow();
}

// The same through style sheets the page links (and sheets they import): shown by the view
// and by the help window, laid out whole with their text.
TEST_F(HtmlViewTest, HostileLinkedSheetsAreLaidOutWholeWithTheirText) {
    const std::string paragraphs = Repeat("<p>" + Repeat("word ", 30) + "</p>", 1000);
    struct Row {
        const char* name;
        std::string sheet;
    };
    const std::vector<Row> rows = {
        {"line_height", "p{line-height:100000000%}"},
        {"font_size", "p{font-size:30000px}"},
        {"margins", "p{margin-top:100000000px}"},
        {"imported", "@import url(\"imported-more.css\"); b{color:red}"},
    };
    Write("imported-more.css", "@import 'margins.css'; p{font-size:30000px}");
    for (const Row& row : rows)
        Write(std::string(row.name) + ".css", row.sheet);
    PageView* view = MakeView<PageView>(RUNTIME_CLASS(PageView));
    ASSERT_NE(view, nullptr);
    view->OnInitialUpdate();
    const auto expect_whole = [](QTextDocument* doc, const std::string& what) {
        // A layout stops moving on past about 8 million pixels.
        EXPECT_LT(doc->size().height(), 8e6) << what;
        EXPECT_TRUE(doc->toPlainText().endsWith("the end")) << what;
        EXPECT_TRUE(doc->toPlainText().contains("word word")) << what;
    };
    for (const Row& row : rows) {
        const std::string page = std::string(row.name) + ".htm";
        Write(page, "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"" + std::string(row.name) +
                        ".css\"></head><body>" + paragraphs + "<p id=\"end\">the end</p></body></html>");
        view->NavigateTo((dir_ + "/" + page).c_str());
        ASSERT_EQ(view->ReadElementText("end"), "the end") << row.name;
        // A large page is shown whole from the event loop.
        ASSERT_TRUE(hv::ui::testing::WaitFor([&] { return view->browser()->widget()->PageComplete(); })) << row.name;
        QTextDocument* doc = view->browser()->widget()->document();
        doc->setTextWidth(432);
        expect_whole(doc, page + " in the view");

        HWND help = HtmlHelp(nullptr, (dir_ + "/" + page).c_str(), HH_DISPLAY_TOPIC, 0);
        auto* help_browser = dynamic_cast<hv::ui::PageBrowser*>(hv::ui::WidgetOf(help));
        ASSERT_NE(help_browser, nullptr) << row.name;
        ASSERT_TRUE(hv::ui::testing::WaitFor([&] { return help_browser->PageComplete(); })) << row.name;
        expect_whole(help_browser->document(), page + " in the help");
        // The window goes at its close (the next page gets a new one).
        help_browser->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // An ordinary linked sheet is applied, and one it imports.
    Write("ordinary.css", "@import 'ordinary-more.css'; p{font-size:24px}");
    Write("ordinary-more.css", "b{font-size:30px}");
    Write("ordinary.htm", "<html><head><link type=\"text/css\" href=\"ordinary.css\"></head><body>"
                          "<p>some words <b>bold</b></p></body></html>");
    view->NavigateTo((dir_ + "/ordinary.htm").c_str());
    QTextDocument* doc = view->browser()->widget()->document();
    EXPECT_EQ(doc->find("words").charFormat().font().pixelSize(), 24);
    EXPECT_EQ(doc->find("bold").charFormat().font().pixelSize(), 30);
    view->DestroyWindow();
}

// A plain page at the page ceiling in a view made as narrow as a window may be: laid out
// whole at the width the page model's estimate holds for (the view scrolls sideways).
TEST_F(HtmlViewTest, APlainPageInANarrowViewIsLaidOutWhole) {
    const std::vector<std::pair<const char*, std::string>> pages = {
        {"paragraphs.htm", Repeat("<p>some words of an ordinary page</p>", (1u << 20) / 37)},
        {"words.htm", "<p>" + Repeat("word ", (1u << 20) / 5 - 10) + "</p>"},
    };
    PageView* view = MakeView<PageView>(RUNTIME_CLASS(PageView));
    ASSERT_NE(view, nullptr);
    view->OnInitialUpdate();
    for (const auto& [name, page] : pages) {
        Write(name, page + "<p id=\"end\">the end</p>");
        view->MoveWindow(0, 0, 400, 300);
        view->NavigateTo((dir_ + "/" + name).c_str());
        ASSERT_EQ(view->ReadElementText("end"), "the end") << name;
        ASSERT_TRUE(hv::ui::testing::WaitFor([&] { return view->browser()->widget()->PageComplete(); })) << name;
        for (int width : {40, 38, 34}) {
            view->MoveWindow(0, 0, width, 300);
            QTextDocument* doc = view->browser()->widget()->document();
            EXPECT_GE(doc->textWidth(), hv::html::kLayoutWidth) << name << " " << width;
            EXPECT_LT(doc->size().height(), 8e6) << name << " " << width;
            EXPECT_TRUE(doc->toPlainText().endsWith("the end")) << name;
        }
        hv::testing::SaveScreenshot(&host_widget_, std::string("html_view_narrow_") + name);
        // Wide again, the page takes the view's width.
        view->MoveWindow(0, 0, 600, 300);
        EXPECT_GT(view->browser()->widget()->document()->textWidth(), hv::html::kLayoutWidth) << name;
    }
}

// A page gone to while a large one is shown only in part: only the new page is shown.
TEST_F(HtmlViewTest, ANewPageMidWayLeavesOnlyTheNewPage) {
    std::string large;
    while (large.size() < (1u << 20)) large += "<p>old words</p>";
    Write("large.htm", large);
    PageView* view = MakeView<PageView>(RUNTIME_CLASS(PageView));
    ASSERT_NE(view, nullptr);
    view->OnInitialUpdate();
    hv::ui::PageBrowser* browser = view->browser()->widget();
    view->NavigateTo((dir_ + "/large.htm").c_str());
    ASSERT_FALSE(browser->PageComplete());
    hv::ui::testing::ProcessEvents();
    view->NavigateTo((dir_ + "/second.htm").c_str());
    for (int i = 0; i < 20; ++i) hv::ui::testing::ProcessEvents();
    ASSERT_TRUE(hv::ui::testing::WaitFor([&] { return browser->PageComplete(); }));
    EXPECT_EQ(browser->document()->toPlainText().toStdString(), "second page");
    view->DestroyWindow();
}
// The view opens no file its page model refuses (a FIFO, a device, a file outside the page's
// folder, however the page names them), and paints a large page's first part before its whole,
// a page held in one element too.
TEST_F(HtmlViewTest, OpensNoFileOutsideThePagesFolderAndPaintsTheFirstPartFirst) {
    const std::string outside = hv::testing::MakeTempDir("outside");
    hv::testing::OpenWatch watch(outside);
    if (watch.device().empty()) std::cout << "[ NOTE ] no device of the test's own: devices are not watched\n";
    Write("names.htm", "<html><body><p>pictures:" + watch.PictureTags(dir_) + "</p></body></html>");
    std::string large;
    while (large.size() < (1u << 20) - 64) large += "<p>some words of an ordinary page</p>";
    Write("large.htm", large);
    PageView* view = MakeView<PageView>(RUNTIME_CLASS(PageView));
    ASSERT_NE(view, nullptr);
    view->OnInitialUpdate();
    hv::ui::PageBrowser* browser = view->browser()->widget();
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(outside); // names relative to the working folder too
    view->NavigateTo((dir_ + "/names.htm").c_str());
    (void)browser->document()->size();
    hv::ui::testing::ProcessEvents();
    std::filesystem::current_path(before);
    EXPECT_EQ(watch.TakeOpened(), std::vector<std::string>());

    // A plain page, and pages held in one element.
    std::string paragraphs;
    while (paragraphs.size() < (256u << 10)) paragraphs += "<p>some words of an ordinary page</p>";
    Write("div.htm", "<div>" + paragraphs + "</div>");
    Write("table.htm", "<table><tr><td>" + paragraphs + "</td></tr></table>");
    for (const char* page : {"large.htm", "div.htm", "table.htm"}) {
        hv::ui::testing::PagePaints paints;
        view->NavigateTo((dir_ + "/" + page).c_str());
        ASSERT_TRUE(hv::ui::testing::WaitFor([&] { return browser->PageComplete(); })) << page;
        EXPECT_GT(paints.in_part(), 0) << page;
    }
    view->DestroyWindow();
}

// A page is written out for the browser once as it loads (shown, then shown again after a
// data exchange that changed nothing written out), and again only when what it is written
// from changed: a data exchange that changed its text, a sheet it links written since, the
// page loaded anew. Each write-out reads the sheets the page links, which shows it.
TEST_F(HtmlViewTest, APageIsWrittenOutAgainOnlyWhenItChanged) {
    const std::string watched = dir_ + "/watched";
    ASSERT_TRUE(std::filesystem::create_directory(watched));
    hv::testing::OpenWatch watch(watched);
    Write("sheet.htm",
          "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"watched/file.png\"></head>"
          "<body><p id=\"note\">as written</p><p>Count: <input id=\"count\" value=\"0\"></p>"
          "</body></html>");
    PageView* view = MakeView<PageView>(RUNTIME_CLASS(PageView));
    ASSERT_NE(view, nullptr);
    view->OnInitialUpdate();
    hv::ui::PageBrowser* browser = view->browser()->widget();
    const std::vector<std::string> once = {"file"}, none;
    (void)watch.TakeOpened();
    view->NavigateTo((dir_ + "/sheet.htm").c_str());
    EXPECT_EQ(view->ReadElementProperty("count", hv::html::kPropValue).bstrVal, "42")
        << "exchanged as it loaded";
    EXPECT_EQ(watch.TakeOpened(), once) << "written out once as it loads";

    // An exchange that changes nothing written out (a field's value).
    view->count = 7;
    EXPECT_TRUE(view->UpdateData(FALSE));
    EXPECT_EQ(view->ReadElementProperty("count", hv::html::kPropValue).bstrVal, "7");
    EXPECT_EQ(watch.TakeOpened(), none);

    // The page's text changed: shown anew.
    ASSERT_EQ(view->WriteElementText("note", "changed by the view"), S_OK);
    EXPECT_TRUE(view->UpdateData(FALSE));
    EXPECT_EQ(watch.TakeOpened(), once);
    EXPECT_TRUE(browser->toPlainText().contains("changed by the view"));
    EXPECT_TRUE(view->UpdateData(FALSE));
    EXPECT_EQ(watch.TakeOpened(), none);

    // Its sheet written since: shown with the sheet as it reads now.
    const std::string unstyled = browser->document()->toHtml().toStdString();
    std::ofstream(watch.file()) << "p { margin-left: 40px }";
    (void)watch.TakeOpened();
    EXPECT_TRUE(view->UpdateData(FALSE));
    EXPECT_EQ(watch.TakeOpened(), once);
    EXPECT_NE(browser->document()->toHtml().toStdString(), unstyled);
    EXPECT_TRUE(browser->toPlainText().contains("changed by the view"));

    // The page loaded anew is a new page, written out once.
    view->NavigateTo((dir_ + "/sheet.htm").c_str());
    EXPECT_EQ(watch.TakeOpened(), once);
    EXPECT_TRUE(browser->toPlainText().contains("as written"));
    view->DestroyWindow();
}
} // namespace
