// Pages of the HTML dialog engine and views: what an address may load, and how much.
#include "platform/files/files.h"
#include "platform/html/bounds.h"
#include "platform/html/dom.h"
#include "platform/testing/open_watch.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/help.h"
#include "platform/ui/html_host.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/page_browser.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDialog>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <fstream>
#include <functional>
#include <iostream>

using namespace hv::ui;

namespace {
class HtmlPages : public ::testing::Test {
protected:
    void SetUp() override {
        res_ = LoadResourceLibrary("HVRes");
        ASSERT_NE(res_, nullptr) << "libHVRes.so beside the test";
        lib_ = ResourceLibraryPath(res_);
    }
    void TearDown() override { FreeResourceLibrary(res_); }
    HINSTANCE res_ = nullptr;
    std::string lib_;
};
} // namespace

TEST_F(HtmlPages, ResourcePageNumbersAreParsedWithoutExceptionsAndRangeChecked) {
    const struct {
        const char* name;
        bool number;
        UINT id;
    } cases[] = {
        {"", false, 0},
        {"7", true, 7},
        {"0", true, 0},
        {"007", true, 7},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},              // 2^32: was cut to 0
        {"4294967496", false, 0},              // 2^32 + 200: was cut to 200
        {"18446744073709551616", false, 0},    // 2^64
        {"99999999999999999999999", false, 0}, // ended the program
        {"+7", false, 0},
        {"-7", false, 0},
        {" 7", false, 0},
        {"7 ", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        UINT id = 12345;
        EXPECT_EQ(ParsePageNumber(c.name, &id), c.number) << '"' << c.name << '"';
        EXPECT_EQ(id, c.number ? c.id : 12345u) << '"' << c.name << '"';
        // A link with such a name is a missing page, never an end of the program.
        bool found = true;
        EXPECT_EQ(LoadHtmlPage("res://" + lib_ + "/" + c.name, &found), "") << '"' << c.name << '"';
        EXPECT_FALSE(found) << '"' << c.name << '"';
    }
    bool found = false;
    EXPECT_NE(LoadHtmlPage("res://" + lib_ + "/mbox.htm", &found), "");
    EXPECT_TRUE(found) << "a page by its name";
}

namespace {
// A picture file of a size no missing picture has.
void WritePicture(const std::string& path) {
    QImage image(7, 5, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
}
QImage PictureOf(QTextBrowser& browser, const std::string& src) {
    const QVariant v = browser.document()->resource(QTextDocument::ImageResource, QUrl(QString::fromStdString(src)));
    EXPECT_EQ(v.userType(), QMetaType::QImage) << src << ": never left for Qt to read itself";
    return v.value<QImage>();
}
} // namespace

TEST(HtmlPageFiles, PagesAreBoundedRegularFiles) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    hv::testing::HostileFiles hostile(dir);
    std::ofstream(dir + "/page.htm") << "<p>page</p>";
    bool found = false;
    EXPECT_EQ(LoadHtmlPage(dir + "/page.htm", &found), "<p>page</p>");
    EXPECT_TRUE(found);
    EXPECT_EQ(LoadHtmlPage("file://" + dir + "/page.htm", &found), "<p>page</p>");
    EXPECT_TRUE(found);
    for (const std::string& path : hostile.Paths()) {
        for (const std::string& url : {path, "file://" + path}) {
            found = true;
            EXPECT_EQ(LoadHtmlPage(url, &found), "") << url;
            EXPECT_FALSE(found) << url;
        }
    }
    // A page over the ceiling is refused; one at it is read.
    const std::string big = dir + "/big.htm";
    std::ofstream(big) << std::string(kMaxPageBytes, 'x');
    EXPECT_EQ(LoadHtmlPage(big, &found).size(), kMaxPageBytes);
    std::ofstream(big, std::ios::app) << 'x';
    EXPECT_EQ(LoadHtmlPage(big, &found), "");
    EXPECT_FALSE(found);
    // With places, only a page in one of them or below.
    const std::string outside = hv::testing::MakeTempDir("outside");
    std::ofstream(outside + "/other.htm") << "<p>other</p>";
    EXPECT_EQ(LoadHtmlPage(outside + "/other.htm", &found, {dir}), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(LoadHtmlPage(dir + "/../outside/other.htm", &found, {dir}), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(LoadHtmlPage(dir + "/page.htm", &found, {dir}), "<p>page</p>");
    EXPECT_TRUE(found);
}

TEST(HtmlPageFiles, PicturesComeOnlyFromThePagesPlacesAndAreBounded) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    const std::string outside = hv::testing::MakeTempDir("outside");
    hv::testing::HostileFiles hostile(dir);
    WritePicture(dir + "/pic.png");
    std::filesystem::create_directory(dir + "/sub");
    WritePicture(dir + "/sub/pic.png");
    WritePicture(outside + "/pic.png");
    ASSERT_EQ(symlink((outside + "/pic.png").c_str(), (dir + "/link-out.png").c_str()), 0);
    // A small file that decodes to more pixels than any page picture may have.
    QImage large(4100, 4100, QImage::Format_Mono);
    large.fill(0);
    ASSERT_TRUE(large.save(QString::fromStdString(dir + "/tall.png"), "PNG"));
    std::string large_png;
    ASSERT_EQ(hv::files::ReadFileContents(dir + "/tall.png", &large_png), ERROR_SUCCESS);
    ASSERT_LT(large_png.size(), 100000u);

    PageBrowser browser;
    browser.SetPlaces({dir});
    std::string page = "<p>";
    std::vector<std::string> refused = {"../outside/pic.png", outside + "/pic.png", "file://" + outside + "/pic.png",
                                        "link-out.png", "file:///dev/zero", "res://x/pic.png", "http://127.0.0.1:9/x.png",
                                        "tall.png"};
    for (const std::string& p : hostile.Paths()) refused.push_back(p);
    for (const std::string& n : hostile.names) refused.push_back(n);
    for (const std::string& src : refused) page += "<img src=\"" + src + "\">";
    page += "<img src=\"pic.png\"><img src=\"sub/pic.png\"></p>";
    browser.ShowPage(page);
    browser.resize(300, 200);
    (void)browser.document()->size(); // lays the page out, pictures and all

    EXPECT_EQ(PictureOf(browser, "pic.png").size(), QSize(7, 5));
    EXPECT_EQ(PictureOf(browser, "sub/pic.png").size(), QSize(7, 5));
    EXPECT_EQ(PictureOf(browser, "file://" + dir + "/pic.png").size(), QSize(7, 5));
    for (const std::string& src : refused)
        EXPECT_EQ(PictureOf(browser, src).size(), MissingPicture().size()) << src;

    // A page with no places (a resource page) reads no file at all, only pictures it holds.
    PageBrowser bare;
    EXPECT_EQ(PictureOf(bare, dir + "/pic.png").size(), MissingPicture().size());
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImage(3, 2, QImage::Format_RGB32).save(&buffer, "PNG");
    }
    EXPECT_EQ(PictureOf(bare, "data:image/png;base64," + png.toBase64().toStdString()).size(), QSize(3, 2));
    EXPECT_TRUE(DecodeBoundedPicture(QByteArray::fromStdString(large_png)).isNull());
    EXPECT_EQ(DecodeBoundedPicture(png).size(), QSize(3, 2));
}

// Style sheets a page links come from the same places as its pictures, each within what is
// left of the page's sheet ceiling; the browser reads none itself.
TEST(HtmlPageFiles, LinkedSheetsComeOnlyFromThePagesPlacesAndAreBounded) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    const std::string outside = hv::testing::MakeTempDir("outside");
    hv::testing::HostileFiles hostile(dir);
    const std::string sheet = "p{font-size:24px}";
    std::filesystem::create_directory(dir + "/sub");
    std::ofstream(dir + "/a.css") << sheet;
    std::ofstream(dir + "/sub/a.css") << sheet;
    std::ofstream(outside + "/a.css") << sheet;
    std::ofstream(dir + "/huge.css") << sheet << std::string(hv::html::kMaxLinkedSheetBytes, ' ');
    ASSERT_EQ(symlink((outside + "/a.css").c_str(), (dir + "/link-out.css").c_str()), 0);
    const auto font_with = [&](const std::string& href) {
        PageBrowser browser;
        browser.SetPlaces({dir});
        browser.ShowPage("<link type=\"text/css\" href=\"" + href + "\"><p>words</p>");
        return browser.document()->find("words").charFormat().font().pixelSize();
    };
    for (const std::string& href :
         {std::string("a.css"), std::string("sub/a.css"), "file://" + dir + "/a.css",
          "data:text/css;base64," + QByteArray::fromStdString(sheet).toBase64().toStdString()})
        EXPECT_EQ(font_with(href), 24) << href;
    std::vector<std::string> refused = {
        "../outside/a.css", outside + "/a.css", "file://" + outside + "/a.css", "link-out.css",
        "huge.css",         "file:///dev/zero", "http://127.0.0.1:9/a.css"};
    for (const std::string& p : hostile.Paths())
        refused.push_back(p);
    for (const std::string& n : hostile.names)
        refused.push_back(n);
    for (const std::string& href : refused)
        EXPECT_NE(font_with(href), 24) << href;
    PageBrowser browser;
    browser.SetPlaces({dir});
    EXPECT_EQ(browser.loadResource(QTextDocument::StyleSheetResource, QUrl("a.css")).toString(), "");
}

// A page of the model shown again as it stands is written out again when its sheets would read
// otherwise: other places, its sheet's file replaced by a link, its sheet's folder moved out
// of the places and linked in its place.
TEST(HtmlPageFiles, APageShownAgainReadsItsSheetsAgainWhenTheyWouldReadOtherwise) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    const std::string outside = hv::testing::MakeTempDir("outside");
    std::filesystem::create_directory(dir + "/sub");
    std::ofstream(dir + "/a.css") << "i{font-size:24px}";
    std::ofstream(dir + "/sub/a.css") << "b{font-size:24px}";
    std::ofstream(outside + "/a.css") << "i{font-size:24px}";
    const auto doc =
        hv::html::Document::Parse("<link type=\"text/css\" href=\"a.css\"><p><i>words</i></p>"
                                  "<link type=\"text/css\" href=\"sub/a.css\"><p><b>more</b></p>");
    PageBrowser browser;
    const auto font = [&](const char* word) {
        browser.ShowPage(*doc->documentElement());
        return browser.document()->find(word).charFormat().font().pixelSize();
    };
    browser.SetPlaces({dir});
    EXPECT_EQ(font("words"), 24);
    browser.SetPlaces({hv::testing::MakeTempDir("other")});
    EXPECT_NE(font("words"), 24);
    browser.SetPlaces({dir});
    EXPECT_EQ(font("words"), 24);

    EXPECT_EQ(font("more"), 24);
    // The same file in the same folder, which has moved out of the places.
    ASSERT_EQ(rename((dir + "/sub").c_str(), (outside + "/sub").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/sub").c_str(), (dir + "/sub").c_str()), 0);
    EXPECT_NE(font("more"), 24) << "the sheet's folder out of the places";
    EXPECT_EQ(font("words"), 24);
    ASSERT_EQ(unlink((dir + "/a.css").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/a.css").c_str(), (dir + "/a.css").c_str()), 0);
    EXPECT_NE(font("words"), 24) << "a link as the sheet's last name";
}

TEST(HtmlPageFiles, APagesPicturesTogetherStayWithinTheirCeiling) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    // Small files, each of the most pixels one picture may have.
    QImage large(4096, 4096, QImage::Format_Mono);
    large.fill(0);
    for (const char* name : {"a.png", "b.png", "c.png"})
        ASSERT_TRUE(large.save(QString::fromStdString(dir + "/" + name), "PNG"));
    PageBrowser browser;
    browser.SetPlaces({dir});
    browser.ShowPage("<p><img src=\"a.png\"><img src=\"b.png\"><img src=\"c.png\"><img src=\"a.png\"></p>");
    (void)browser.document()->size();
    EXPECT_EQ(PictureOf(browser, "a.png").size(), QSize(4096, 4096));
    EXPECT_EQ(PictureOf(browser, "b.png").size(), MissingPicture().size()) << "past the page's ceiling";
    EXPECT_EQ(PictureOf(browser, "c.png").size(), MissingPicture().size()) << "past the page's ceiling";
    // Shown again, the page decodes nothing anew; a new page counts anew.
    browser.ShowPage("<p><img src=\"a.png\"><img src=\"b.png\"></p>");
    EXPECT_EQ(PictureOf(browser, "a.png").size(), QSize(4096, 4096));
    browser.SetPlaces({dir});
    browser.ShowPage("<p><img src=\"c.png\"></p>");
    EXPECT_EQ(PictureOf(browser, "c.png").size(), QSize(4096, 4096));
}

namespace {
// The deepest tables within tables of a laid-out page, and the most cells of one table.
void TableShape(QTextFrame* frame, int depth, int* deepest, long long* most_cells) {
    for (QTextFrame* child : frame->childFrames()) {
        int inside = depth;
        if (auto* table = qobject_cast<QTextTable*>(child)) {
            inside = depth + 1;
            *most_cells = std::max(*most_cells, static_cast<long long>(table->rows()) * table->columns());
        }
        *deepest = std::max(*deepest, inside);
        TableShape(child, inside, deepest, most_cells);
    }
}

// Pages someone may hand the user: tables nested 18 deep, a stray row before 18 tables,
// and a staircase of cells spanning 1,000 rows and columns each.
std::vector<std::pair<std::string, std::string>> HostilePages() {
    std::string nested, stray = "<tr>", spans = "<table>";
    for (int i = 0; i < 18; ++i) nested += "<table><tr><td>";
    nested += "x";
    for (int i = 0; i < 18; ++i) nested += "</td></tr></table>";
    for (int i = 0; i < 18; ++i) stray += "<table><tr><td>x</td></tr></table>";
    for (int i = 0; i < 100; ++i) spans += "<tr><td colspan=\"1000\" rowspan=\"1000\">x</td></tr>";
    return {{"nested.htm", nested}, {"stray.htm", stray}, {"spans.htm", spans + "</table>"}};
}

void ExpectBounded(QTextDocument* doc, const std::string& what) {
    int deepest = 0;
    long long most_cells = 0;
    TableShape(doc->rootFrame(), 0, &deepest, &most_cells);
    EXPECT_LE(deepest, hv::html::kMaxTableNesting) << what;
    EXPECT_LE(most_cells, static_cast<long long>(hv::html::kMaxTableCells)) << what;
    EXPECT_TRUE(doc->toPlainText().contains('x')) << what;
}
} // namespace

// Pages of table parts in any order (rows and cells out of place, tables left open, tables
// between rows): however the browser reads what the page model shows, its tables nest no
// deeper than the ceiling.
TEST(HtmlPageFiles, TableSoupNestsNoDeeperThanTheCeilingWhenShown) {
    const std::vector<std::string> pieces = {
        "<table>", "<table>", "<table><tr><td>", "<table><tr><td>", "</table>", "<tr>", "<tr>", "</tr>",
        "<td>", "<td>", "</td>", "<th>", "<tbody>", "<thead>", "<tfoot>", "<caption>", "<colgroup>", "<col>",
        "<div>", "</div>", "x", "<ul><li>", "<p>", "<form>", "</form>", "<dl><dd>", "<td colspan=\"3\">", "<center>"};
    std::mt19937 random(67);
    int deepest_seen = 0;
    for (int page_no = 0; page_no < 150; ++page_no) {
        std::string page;
        const int length = 20 + static_cast<int>(random() % 200);
        for (int i = 0; i < length; ++i) page += pieces[random() % pieces.size()];
        PageBrowser browser;
        browser.ShowPage(page);
        int deepest = 0;
        long long most_cells = 0;
        TableShape(browser.document()->rootFrame(), 0, &deepest, &most_cells);
        ASSERT_LE(deepest, hv::html::kMaxTableNesting) << page;
        deepest_seen = std::max(deepest_seen, deepest);
    }
    EXPECT_GE(deepest_seen, 4) << "the pages nested tables";
}

namespace {
// The document laid out 300 pixels wide, painted on white.
QImage Pixels(QTextDocument* doc) {
    doc->setTextWidth(300);
    QImage image(300, 200, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    doc->drawContents(&painter, QRectF(0, 0, 300, 200));
    return image;
}
} // namespace

// A table's spans are shown as a browser takes them, none reaching past the columns and rows
// the table has: a small table with such spans looks as a browser lays it out, which is as the
// text browser lays it out as written where it cuts them too (past the last row), and else as
// the table written without what reaches past it.
TEST(HtmlPageFiles, SpansCutToTheTableLookAsABrowserLaysThemOut) {
    const struct {
        const char* name;
        std::string page;
        std::string like; // empty: the page itself
    } rows[] = {
        {"rowspan_past_the_last_row",
         "<table border=\"1\"><tr><td "
         "rowspan=\"9\">a</td><td>b</td></tr><tr><td>c</td></tr></table><p>after</p>",
         ""},
        {"staircase_past_the_last_row",
         "<table border=\"1\"><tr><td rowspan=\"1000\">a</td><td>b</td></tr><tr><td "
         "rowspan=\"1000\">c</td><td>d</td>"
         "</tr><tr><td>e</td></tr></table>",
         ""},
        {"one_cell",
         "<table border=\"1\"><tr><td colspan=\"1000\" rowspan=\"1000\">one "
         "cell</td></tr></table><p>after</p>",
         "<table border=\"1\"><tr><td>one cell</td></tr></table><p>after</p>"},
        {"rowspan_past_its_body",
         "<table border=\"1\"><tbody><tr><td rowspan=\"3\">a</td><td>b</td></tr><tr><td>c</td></tr></tbody>"
         "<tfoot><tr><td>d</td><td>e</td></tr></tfoot></table>",
         "<table border=\"1\"><tbody><tr><td rowspan=\"2\">a</td><td>b</td></tr><tr><td>c</td></tr></tbody>"
         "<tfoot><tr><td>d</td><td>e</td></tr></tfoot></table>"},
        {"colspan_past_the_widest_row",
         "<table border=\"1\"><tr><td colspan=\"5\">wide cell</td></tr><tr><td>b</td><td>c</td></tr></table>",
         "<table border=\"1\"><tr><td colspan=\"2\">wide "
         "cell</td></tr><tr><td>b</td><td>c</td></tr></table>"},
        {"colspan_over_columns_no_cell_starts_in",
         "<table border=\"1\" cellspacing=\"4\"><tr><td colspan=\"3\">a</td><td>b</td></tr>"
         "<tr><td>c</td><td colspan=\"3\">d</td></tr></table>",
         "<table border=\"1\" cellspacing=\"4\"><tr><td colspan=\"2\">a</td><td>b</td></tr>"
         "<tr><td>c</td><td colspan=\"2\">d</td></tr></table>"},
    };
    for (const auto& row : rows) {
        ASSERT_NE(hv::html::DisplayPage(row.page),
                  hv::html::Document::Parse(row.page)->documentElement()->outerHTML())
            << row.name << ": its spans are cut";
        PageBrowser shown;
        shown.resize(300, 200);
        shown.ShowPage(row.page);
        QTextDocument like;
        like.setDefaultFont(shown.document()->defaultFont());
        like.setHtml(QString::fromStdString(row.like.empty() ? row.page : row.like));
        EXPECT_EQ(Pixels(shown.document()), Pixels(&like)) << row.name;
        hv::testing::SaveScreenshot(&shown, std::string("spans_") + row.name);
    }
}

// The project's own pages are shown through the page model exactly as the browser shows
// them as written.
TEST_F(HtmlPages, GoldenPagesShowAsWritten) {
    for (const char* name : {"mbox.htm", "mboxyesno.htm", "aboutbv.htm"}) {
        bool found = false;
        const std::string raw = LoadHtmlPage("res://" + lib_ + "/" + name, &found);
        ASSERT_TRUE(found) << name;
        const std::string page = ApplyPageArgument(raw, "Product;A message <b>&</b>\nin two lines");
        QTextDocument written, shown;
        written.setHtml(QString::fromStdString(page));
        shown.setHtml(QString::fromStdString(hv::html::DisplayPage(page)));
        EXPECT_EQ(shown.toHtml().toStdString(), written.toHtml().toStdString()) << name;
    }
}

// Every way a page is shown (a dialog, the help window, a browser given a page) lays out
// the bounded page: no path hands the browser the page as written.
TEST(HtmlPageFiles, EveryPathShowsTheBoundedPage) {
    const std::string dir = hv::testing::MakeTempDir("hostile-pages");
    for (const auto& [name, page] : HostilePages()) {
        const std::string file = dir + "/" + name;
        std::ofstream(file) << page;

        PageBrowser browser;
        browser.ShowPage(page);
        ExpectBounded(browser.document(), name + " shown");

        HMODULE engine = AcquireHtmlEngine();
        ShowHtmlDialogFn show = GetHtmlEngineProc(engine, "ShowHTMLDialog");
        ASSERT_NE(show, nullptr);
        bool seen = false;
        hv::ui::testing::WhenModal("hostile-" + name, [&](QWidget* dialog) {
            auto* view = dialog->findChild<QTextBrowser*>();
            ASSERT_NE(view, nullptr);
            ExpectBounded(view->document(), name + " in a dialog");
            seen = true;
            static_cast<QDialog*>(dialog)->reject();
        }, 60000);
        VARIANT result;
        EXPECT_EQ(show(nullptr, file, nullptr, "dialogWidth: 400; dialogHeight: 300", &result), S_OK);
        EXPECT_TRUE(seen) << name;
        ReleaseHtmlEngine(engine);

        HWND help = HtmlHelp(nullptr, file.c_str(), HH_DISPLAY_TOPIC, 0);
        auto* help_browser = qobject_cast<QTextBrowser*>(WidgetOf(help));
        ASSERT_NE(help_browser, nullptr) << name;
        ExpectBounded(help_browser->document(), name + " in the help");
        help_browser->close();
    }
}

namespace {
// `unit` repeated until the page holds `bytes`.
std::string Repeat(const std::string& unit, size_t bytes) {
    std::string page;
    while (page.size() < bytes) page += unit;
    return page;
}

// The page as the browser lays it out when given the bounded page whole, at the browser's font.
std::string ShownWhole(const PageBrowser& browser, const std::string& page) {
    QTextDocument whole;
    whole.setDefaultFont(browser.document()->defaultFont());
    whole.setHtml(QString::fromStdString(hv::html::DisplayPage(page)));
    return whole.toHtml().toStdString();
}

// Whether the page is shown first in part.
bool InPart(const std::string& page) {
    return !hv::html::FirstPartOfShownPage(hv::html::DisplayPage(page), kFirstPartBytes, kFirstPartCells).empty();
}
} // namespace

// A large page is shown first in part, at once, and then whole from the event loop; once whole,
// it is the page the browser makes of the whole: the same text in the same order, the same
// paragraphs, lists, tables and looks, the same note where it is cut, scrolled and selected
// where it was.
TEST(HtmlPageFiles, APageShownFirstInPartIsThenThePageShownWhole) {
    const std::string blocks = "<h2>Head</h2><p>some words of an <b>ordinary</b> page</p><pre>a\n b</pre>"
                               "<blockquote>quoted</blockquote><div style=\"margin-left:30px\">indented</div><hr>"
                               "<ul><li>one<li>two</ul><p>after a list</p><ol><li>first<li>second</ol>"
                               "<table border=\"1\"><tr><td>cell</td><td>cell</td></tr></table><p>after a table</p>"
                               "<div><ul><li>a list first in a block</ul></div><div><table><tr><td>a table first"
                               "</td></tr></table></div><p><img src=\"nofile.png\" width=\"20\" height=\"10\"></p>";
    const struct {
        const char* name;
        std::string page;
    } rows[] = {
        {"plain", Repeat("<p>some words of an ordinary page</p>", 1u << 20)},
        {"cut", Repeat("<p style=\"color:red\">x</p>", 1u << 20)},
        {"blocks", "<html><head><title>Blocks</title><style>p { margin-top: 5px } h2 { color: blue }</style></head>"
                   "<body style=\"font-size:14px\" bgcolor=\"#ffffee\">" +
                       Repeat(blocks, 200000) + "</body></html>"},
        {"lists", Repeat("<ul><li>x<li>y</ul><ol><li>z</ol>", 200000)},
        {"tables", Repeat("<table><tr><td>x</td></tr></table><p>between</p>", 200000)},
        {"table rows", "<table>" + Repeat("<tr><td colspan=1000>x</td></tr>", 1u << 20) + "</table>"},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(InPart(row.page)) << row.name;
        PageBrowser browser;
        browser.resize(440, 300);
        browser.show();
        browser.ShowPage(row.page);
        EXPECT_FALSE(browser.PageComplete()) << row.name;
        const std::string whole = ShownWhole(browser, row.page);
        EXPECT_LT(browser.document()->characterCount() * 4, QString::fromStdString(whole).size()) << row.name;
        // A first part of tables holds about a first part's cells.
        EXPECT_LT(browser.document()->toHtml().count(QLatin1String("<td")), static_cast<qsizetype>(kFirstPartCells + 8))
            << row.name;
        QTextCursor selected(browser.document());
        selected.setPosition(3);
        selected.setPosition(9, QTextCursor::KeepAnchor);
        browser.setTextCursor(selected);
        (void)browser.document()->size(); // the first part laid out, to scroll in
        browser.verticalScrollBar()->setValue(100);
        ASSERT_EQ(browser.verticalScrollBar()->value(), 100) << row.name;
        ASSERT_TRUE(hv::ui::testing::WaitFor([&] { return browser.PageComplete(); })) << row.name;
        EXPECT_EQ(browser.document()->toHtml().toStdString(), whole) << row.name;
        // Scrolled back once the page is laid out that far.
        EXPECT_TRUE(hv::ui::testing::WaitFor([&] { return browser.verticalScrollBar()->value() == 100; }, 10000))
            << row.name << " " << browser.verticalScrollBar()->value();
        EXPECT_EQ(browser.textCursor().anchor(), 3) << row.name;
        EXPECT_EQ(browser.textCursor().position(), 9) << row.name;
    }
    EXPECT_TRUE(hv::html::DisplayPage(rows[1].page).find(hv::html::kPageCutNote) != std::string::npos);
}

// A new page while the one before is shown only in part: only the new page is shown,
// in a browser given pages, and in the help window (pages the browser goes to).
TEST(HtmlPageFiles, ANewPageMidWayLeavesOnlyTheNewPage) {
    const std::string old_page = Repeat("<p>old words</p>", 1u << 20);
    const std::string new_pages[] = {"<p>the new page</p>", Repeat("<p>new words</p>", 200000)};
    const auto settle = [](PageBrowser& browser) {
        // The old page's whole would come now.
        for (int i = 0; i < 20; ++i) hv::ui::testing::ProcessEvents();
        return hv::ui::testing::WaitFor([&] { return browser.PageComplete(); });
    };
    for (const std::string& new_page : new_pages) {
        PageBrowser browser;
        browser.ShowPage(old_page);
        ASSERT_FALSE(browser.PageComplete());
        hv::ui::testing::ProcessEvents();
        browser.ShowPage(new_page);
        ASSERT_TRUE(settle(browser));
        EXPECT_EQ(browser.document()->toHtml().toStdString(), ShownWhole(browser, new_page));
        EXPECT_FALSE(browser.document()->toPlainText().contains("old"));
    }
    // A page cleared mid-way stays empty.
    PageBrowser cleared;
    cleared.ShowPage(old_page);
    cleared.clear();
    ASSERT_TRUE(settle(cleared));
    EXPECT_TRUE(cleared.document()->toPlainText().isEmpty());

    const std::string dir = hv::testing::MakeTempDir("pages");
    std::ofstream(dir + "/old.htm") << old_page;
    std::ofstream(dir + "/new.htm") << new_pages[1];
    auto* help = dynamic_cast<PageBrowser*>(WidgetOf(HtmlHelp(nullptr, (dir + "/old.htm").c_str(), HH_DISPLAY_TOPIC, 0)));
    ASSERT_NE(help, nullptr);
    ASSERT_FALSE(help->PageComplete());
    ASSERT_EQ(WidgetOf(HtmlHelp(nullptr, (dir + "/new.htm").c_str(), HH_DISPLAY_TOPIC, 0)), help);
    ASSERT_TRUE(settle(*help));
    EXPECT_EQ(help->document()->toHtml().toStdString(), ShownWhole(*help, new_pages[1]));
    help->close();
}

// A dialog without a height of its own is as tall as its whole page (within its least and most),
// however the page comes: small, large, or shorter in its first part than the dialog may be.
// A page that comes in parts is shown first in its first part, the dialog then growing to the
// whole.
TEST(HtmlPageFiles, ADialogsHeightIsMeasuredFromItsWholePage) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    const std::string hidden = "<!--" + std::string(kFirstPartBytes + 1000, 'c') + "-->";
    const struct {
        const char* name;
        std::string page;
    } rows[] = {
        {"small.htm", "<p>one line</p>"},
        {"large.htm", Repeat("<p>some words of an ordinary page</p>", 1000000)},
        {"taller_after.htm", "<p>first</p>" + hidden + Repeat("<p>more</p>", 2000)},
        {"short_in_part.htm", "<p>first</p>" + hidden + "<p>second</p>" + hidden + "<p>third</p>"},
    };
    HMODULE engine = AcquireHtmlEngine();
    ShowHtmlDialogFn show = GetHtmlEngineProc(engine, "ShowHTMLDialog");
    ASSERT_NE(show, nullptr);
    for (const auto& row : rows) {
        std::ofstream(dir + "/" + row.name) << row.page;
        if (row.page.size() > kFirstPartBytes) {
            ASSERT_TRUE(InPart(row.page)) << row.name;
        }
        PageBrowser probe;
        QTextDocument whole;
        whole.setDefaultFont(probe.document()->defaultFont());
        whole.setHtml(QString::fromStdString(hv::html::DisplayPage(row.page)));
        whole.setTextWidth(440 - 8);
        const int expected = std::clamp(static_cast<int>(whole.size().height()) + 16, 120, 560);
        int height = 0;
        QString text;
        hv::ui::testing::WhenModal(row.name, [&](QWidget* dialog) {
            auto* view = dynamic_cast<PageBrowser*>(dialog->findChild<QTextBrowser*>());
            ASSERT_NE(view, nullptr);
            EXPECT_TRUE(hv::ui::testing::WaitFor([&] { return view->PageComplete(); }, 120000));
            EXPECT_TRUE(hv::ui::testing::WaitFor([&] { return dialog->height() == expected; }, 120000));
            height = dialog->height();
            text = view->document()->toPlainText();
            static_cast<QDialog*>(dialog)->reject();
        }, 120000);
        VARIANT result;
        hv::ui::testing::PagePaints paints;
        EXPECT_EQ(show(nullptr, dir + "/" + row.name, nullptr, "", &result), S_OK);
        EXPECT_EQ(height, expected) << row.name;
        EXPECT_EQ(paints.in_part() > 0, row.page.size() > kFirstPartBytes) << row.name << ": its first part painted first";
        EXPECT_EQ(text, whole.toPlainText()) << row.name;
    }
    ReleaseHtmlEngine(engine);
}

namespace {
// The working folder for a scope.
class InFolder {
public:
    explicit InFolder(const std::string& dir) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InFolder() { std::filesystem::current_path(before_); }

private:
    std::filesystem::path before_;
};

// Shows `page` in an HTML dialog with `options` and lets `inside` act on its browser, then
// closes it.
void InDialog(const std::string& page, const std::string& options, const std::function<void(PageBrowser*)>& inside) {
    HMODULE engine = AcquireHtmlEngine();
    ShowHtmlDialogFn show = GetHtmlEngineProc(engine, "ShowHTMLDialog");
    ASSERT_NE(show, nullptr);
    bool seen = false;
    hv::ui::testing::WhenModal("dialog", [&](QWidget* dialog) {
        auto* view = dynamic_cast<PageBrowser*>(dialog->findChild<QTextBrowser*>());
        ASSERT_NE(view, nullptr);
        inside(view);
        seen = true;
        static_cast<QDialog*>(dialog)->reject();
    }, 60000);
    VARIANT result;
    EXPECT_EQ(show(nullptr, page, nullptr, options, &result), S_OK);
    EXPECT_TRUE(seen) << page;
    ReleaseHtmlEngine(engine);
}

// Closes the help window and waits until it is gone (the next page opens a new one).
void CloseHelp(PageBrowser* help) {
    QPointer<PageBrowser> window(help);
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
}

// The whole page in and laid out.
void LaidOutWhole(PageBrowser* browser) {
    EXPECT_TRUE(hv::ui::testing::WaitFor([&] { return browser->PageComplete(); }));
    (void)browser->document()->size();
    hv::ui::testing::ProcessEvents();
}
} // namespace

// No way of showing a page opens a file its page model refuses (here: a FIFO, a device and a
// file outside the page's places): not the browser given the page, not a dialog measuring its
// height from a copy of its document, not one of a given height, not the help window.
TEST(HtmlPageFiles, NoWayOfShowingAPageOpensAFileOutsideItsPlaces) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    const std::string outside = hv::testing::MakeTempDir("outside");
    hv::testing::OpenWatch watch(outside);
    if (watch.device().empty()) std::cout << "[ NOTE ] no device of the test's own: devices are not watched\n";
    const std::string file = dir + "/page.htm";
    std::ofstream(file) << "<html><head><title>Names</title></head><body><p>pictures:" << watch.PictureTags(dir)
                        << "</p><p><a href=\"result:OK\">OK</a></p></body></html>";
    InFolder working(outside);
    {
        PageBrowser browser;
        browser.SetPlaces({dir});
        browser.resize(400, 300);
        browser.show();
        bool found = false;
        browser.ShowPage(LoadHtmlPage(file, &found));
        LaidOutWhole(&browser);
    }
    EXPECT_EQ(watch.TakeOpened(), std::vector<std::string>()) << "a browser given the page";
    InDialog(file, "", LaidOutWhole);
    EXPECT_EQ(watch.TakeOpened(), std::vector<std::string>()) << "a dialog measuring its page";
    InDialog(file, "dialogWidth: 400; dialogHeight: 300", LaidOutWhole);
    EXPECT_EQ(watch.TakeOpened(), std::vector<std::string>()) << "a dialog of a given height";
    auto* help = dynamic_cast<PageBrowser*>(WidgetOf(HtmlHelp(nullptr, file.c_str(), HH_DISPLAY_TOPIC, 0)));
    ASSERT_NE(help, nullptr);
    LaidOutWhole(help);
    CloseHelp(help);
    EXPECT_EQ(watch.TakeOpened(), std::vector<std::string>()) << "the help window";
}

// A large page's first part is painted before its whole is taken in, on every path: a browser
// given the page, a dialog (measuring its height or of a given height) and the help window;
// a plain page, and one held in one element (a table's one cell too, spanning thousands of rows
// and columns).
TEST(HtmlPageFiles, EveryPathPaintsTheFirstPartBeforeTheWhole) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    const std::string paragraphs = Repeat("<p>some words of an ordinary page</p>", 256u << 10);
    const struct {
        const char* name;
        std::string page;
    } rows[] = {
        {"plain", Repeat("<p>some words of an ordinary page</p>", kMaxPageBytes - 64)},
        {"div", "<div>" + paragraphs + "</div>"},
        {"center", "<center>" + paragraphs + "</center>"},
        {"font", "<font face=\"serif\">" + paragraphs + "</font>"},
        {"table", "<table><tr><td>" + paragraphs + "</td></tr></table>"},
        {"span_table",
         "<table><tr><td colspan=\"65536\" rowspan=\"65536\">" + paragraphs + "</td></tr></table>"},
    };
    const auto painted_in_part = [](const std::function<void()>& show) {
        hv::ui::testing::PagePaints paints;
        show();
        return paints.in_part() > 0;
    };
    for (const auto& row : rows) {
        const std::string file = dir + "/" + row.name + ".htm";
        EXPECT_TRUE(InPart(row.page)) << row.name;
        ASSERT_LE(row.page.size(), kMaxPageBytes) << row.name;
        std::ofstream(file) << row.page;
        EXPECT_TRUE(painted_in_part([&] {
            PageBrowser browser;
            browser.resize(400, 300);
            browser.show();
            browser.ShowPage(row.page);
            LaidOutWhole(&browser);
        })) << row.name << ": a browser given the page";
        EXPECT_TRUE(painted_in_part([&] { InDialog(file, "", LaidOutWhole); })) << row.name << ": a dialog measuring its page";
        EXPECT_TRUE(painted_in_part([&] { InDialog(file, "dialogWidth: 400; dialogHeight: 300", LaidOutWhole); }))
            << row.name << ": a dialog of a given height";
        EXPECT_TRUE(painted_in_part([&] {
            auto* help = dynamic_cast<PageBrowser*>(WidgetOf(HtmlHelp(nullptr, file.c_str(), HH_DISPLAY_TOPIC, 0)));
            ASSERT_NE(help, nullptr);
            LaidOutWhole(help);
            CloseHelp(help);
        })) << row.name << ": the help window";
    }
}

// A dialog whose default answer lies past its page's first part paints that first part before
// it takes the whole page in, and then gives the default answer the focus: Enter chooses it,
// whether the dialog measures its height from the page or is given one.
TEST(HtmlPageFiles, ADialogFindsItsDefaultAnswerPastTheFirstPartAfterPaintingIt) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    const std::string file = dir + "/answers.htm";
    std::ofstream(file) << "<html><head><title>Answers</title></head><body>"
                        << Repeat("<p>some words of an ordinary page</p>", 256u << 10)
                        << "<p><a href=\"result:Yes\">Yes</a> <a href=\"result:No\">No</a></p></body></html>";
    HMODULE engine = AcquireHtmlEngine();
    ShowHtmlDialogFn show = GetHtmlEngineProc(engine, "ShowHTMLDialog");
    ASSERT_NE(show, nullptr);
    for (const std::string options : {"", "dialogWidth: 400; dialogHeight: 300"}) {
        hv::ui::testing::PagePaints paints;
        hv::ui::testing::WhenModal(
            "answers",
            [&](QWidget* dialog) {
                auto* view = dynamic_cast<PageBrowser*>(dialog->findChild<QTextBrowser*>());
                ASSERT_NE(view, nullptr);
                EXPECT_TRUE(hv::ui::testing::WaitFor([&] { return view->PageComplete(); }));
                EXPECT_EQ(view->textCursor().selectedText().trimmed(), "Yes") << options;
                EXPECT_EQ(dialog->focusWidget(), view) << options;
                hv::ui::testing::ProcessEvents();
                hv::testing::SaveScreenshot(dialog, options.empty() ? "answers_measured"
                                                                    : "answers_of_a_given_height");
                QTest::keyClick(view, Qt::Key_Return);
            },
            60000);
        VARIANT result;
        EXPECT_EQ(show(nullptr, file, nullptr, options, &result), S_OK);
        EXPECT_EQ(result.vt, VT_BSTR) << options;
        if (result.vt == VT_BSTR) {
            EXPECT_EQ(std::string(result.bstrVal), "Yes") << options;
        }
        EXPECT_GT(paints.in_part(), 0) << options << ": the first part painted before the whole";
    }
    ReleaseHtmlEngine(engine);
}

// A page's picture files are each read once, however many names the page gives a file (a query
// or fragment of its own), and all of them within kMaxPagePictureBytes together.
TEST(HtmlPageFiles, APagesPictureFilesAreReadOnceAndWithinTheirCeiling) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    hv::testing::OpenWatch watch(dir); // its "file.png" is no picture: shown missing
    std::string page = "<p>";
    for (int i = 0; i < 100; ++i) page += "<img src=\"file.png?" + std::to_string(i) + "\">";
    page += "<img src=\"file.png#end\"><img src=\"" + watch.file() + "?again\"></p>";
    {
        PageBrowser browser;
        browser.SetPlaces({dir});
        browser.ShowPage(page);
        browser.resize(400, 300);
        (void)browser.document()->size();
        (void)browser.viewport()->grab(); // painted: every picture shown
        EXPECT_EQ(PictureOf(browser, "file.png?7").size(), MissingPicture().size());
    }
    EXPECT_EQ(watch.TakeOpened(), std::vector<std::string>{"file"}) << "read once";

    // Two pictures whose files are larger together than the page may read: the first shown,
    // the second missing; the same file again is no new read.
    WritePicture(dir + "/a.png");
    std::ofstream(dir + "/a.png", std::ios::app) << std::string(kMaxPagePictureBytes / 2 + 1, '\0');
    std::filesystem::copy_file(dir + "/a.png", dir + "/b.png");
    PageBrowser browser;
    browser.SetPlaces({dir});
    browser.ShowPage("<p><img src=\"a.png\"><img src=\"b.png\"><img src=\"a.png?1\"></p>");
    browser.resize(400, 300);
    (void)browser.document()->size();
    (void)browser.viewport()->grab();
    EXPECT_EQ(PictureOf(browser, "a.png").size(), QSize(7, 5));
    EXPECT_EQ(PictureOf(browser, "a.png?1").size(), QSize(7, 5));
    EXPECT_EQ(PictureOf(browser, "b.png").size(), MissingPicture().size()) << "past the page's ceiling";
}
