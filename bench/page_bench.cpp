// Showing hostile pages beside a plain page of the same size, through the one way every page
// is shown (PageBrowser::ShowPage: the page model and its ceilings, then the text browser's
// layout at a dialog's width). Each row's ratio is the plain page's time over the hostile
// one's: near 1 means the hostile page costs what any page of its size costs.
//   - a tag with 40,000 bare attributes;
//   - tables nested 18 deep, and a stray row before 18 tables;
//   - 100 rows of cells spanning 1,000 rows and columns each.
// And one row per kind of page the page model bounds, each scaled to the 1 MiB page ceiling
// and set against the plain 1 MiB page of paragraphs (goal: no slower than it):
//   - lengths: margins, line heights and fonts of millions of pixels, on paragraphs;
//   - words: one word of 1 MiB; entities: 1 MiB of "&nbsp;";
//   - lists: one list of as many items as the page holds;
//   - tables: one row of cells, and small tables with spans;
//   - pictures: pictures of 100,000 by 100,000 pixels that are missing;
//   - a linked sheet: the plain page linking a sheet of such a line height for every paragraph;
//   - sheet rules: half the page a sheet of rules for every paragraph, the other half paragraphs;
//   - tables with large spans: one-cell tables spanning 1,000 rows and columns each, one-cell
//     tables spanning 65,536 columns each (a grid at the page's ceiling as written), one table
//     of rows of one cell spanning 1,000 columns, and the plain page in one cell spanning
//     65,536 rows and columns;
//   - the plain page held in one element: a div, a center, a font, one table cell;
//   - pictures of one file: one 16 MiB file of the page's folder named 100 times (each name
//     with a query of its own);
//   - sheets matching nothing: 200 sheets of a rule whose last part names every paragraph but
//     whose ancestor none has, over 2,000 paragraphs inside 250 nested divs (22.6 KB, not
//     scaled: it cost a browser seconds as it is).
// A row's time is the page laid out whole (all its parts in); its peak_MB is the process's
// peak resident memory over the row (reset before it), and page_MB what that peak rose above
// what the process held when the row began (the bench's own pages, Qt and the rows before
// it, whatever they freed given back first): what showing the page itself took. Its columns first_view,
// first_dialog and first_help are its first screen in milliseconds (goal: under 500): from
// the call to the first paint of the page, in the HTML view (CHtmlBrowser::Navigate, shown
// again when the page has loaded, as the view does), in an HTML dialog (ShowHTMLDialog,
// measuring its height from the page) and in the help window (HtmlHelp).
#include "ratio_reporter.h"
#include "platform/ui/help.h"
#include "platform/ui/html_host.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/page_browser.h"
#include "shared/htmlview/html_view.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QTextDocument>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string BareAttributes() {
    std::string page = "<p";
    for (int i = 0; i < 40000; ++i) page += " a" + std::to_string(i);
    return page + ">x</p>";
}

std::string NestedTables() {
    std::string page;
    for (int i = 0; i < 18; ++i) page += "<table><tr><td>";
    page += "x";
    for (int i = 0; i < 18; ++i) page += "</td></tr></table>";
    return page;
}

std::string StrayRow() {
    std::string page = "<tr>";
    for (int i = 0; i < 18; ++i) page += "<table><tr><td>x</td></tr></table>";
    return page;
}

std::string Spans() {
    std::string page = "<table>";
    for (int i = 0; i < 100; ++i) page += "<tr><td colspan=\"1000\" rowspan=\"1000\">x</td></tr>";
    return page + "</table>";
}

// Paragraphs of words, as many bytes as `size`.
std::string Plain(size_t size) {
    std::string page;
    while (page.size() < size) page += "<p>some words of an ordinary page</p>";
    return page;
}

constexpr size_t kPageCeiling = 1u << 20;

// `unit` as many times as fit in the page ceiling, after `head` and before `tail`.
std::string Fill(const std::string& unit, const std::string& head = "", const std::string& tail = "") {
    std::string page = head;
    while (page.size() + unit.size() + tail.size() <= kPageCeiling) page += unit;
    return page + tail;
}

// A link to a style sheet of a line height of millions of pixels for every paragraph (written in the
// page, as a sheet the browser reads without a folder).
std::string LinkedSheet() {
    const QByteArray sheet("p{line-height:100000000%}");
    return "<link rel=\"stylesheet\" type=\"text/css\" href=\"data:text/css;base64," +
           sheet.toBase64().toStdString() + "\">";
}

// A style sheet of rules that each apply to every paragraph, of about `size` bytes.
std::string SheetOfRules(size_t size) {
    std::string sheet = "<style>";
    while (sheet.size() < size)
        sheet += "p{color:red}";
    return sheet + "</style>";
}

// Sheets of a rule whose last part matches every paragraph and whose ancestor matches none,
// over paragraphs deep in nested divs.
std::string SheetsMatchingNothing() {
    std::string page;
    for (int i = 0; i < 200; ++i) page += "<style>.none" + std::to_string(i) + " p{color:red}</style>";
    for (int i = 0; i < 250; ++i) page += "<div>";
    for (int i = 0; i < 2000; ++i) page += "<p>x</p>";
    for (int i = 0; i < 250; ++i) page += "</div>";
    return page;
}

// One file of the page's folder named `names` times as a picture, each name with its own query.
std::string PicturesOfOneFile(int names) {
    std::string page;
    for (int i = 0; i < names; ++i) page += "<img src=\"big.bin?" + std::to_string(i) + "\">";
    return page;
}

// A line of the process's status in MB ("VmHWM:", its peak resident memory; "VmRSS:", now).
double StatusMB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(strlen(field))) / 1024;
    return 0;
}

// What the process held when the row began, its peak being reset to it there (Linux 4.0 on).
double g_row_start_mb = 0;
void ResetPeakMemory() {
    malloc_trim(0); // what earlier rows freed goes back, so it does not hide this row's own
    std::ofstream("/proc/self/clear_refs") << "5";
    g_row_start_mb = StatusMB("VmRSS:");
}
// The row's peak, and the page's own share of it.
void CountPeakMemory(benchmark::State& state) {
    const double peak = StatusMB("VmHWM:");
    state.counters["peak_MB"] = peak;
    state.counters["page_MB"] = std::max(0.0, peak - g_row_start_mb);
}

// The folder of the kinds' pages (pictures are read from it).
std::string g_folder;

// The page shown and laid out whole at a dialog's width, reading pictures from the pages'
// folder.
void LayOut(const std::string& page) {
    hv::ui::PageBrowser browser;
    if (!g_folder.empty()) browser.SetPlaces({g_folder});
    browser.ShowPage(page);
    while (!browser.PageComplete()) QCoreApplication::processEvents(); // its parts come
    browser.document()->setTextWidth(432);
    benchmark::DoNotOptimize(browser.document()->size());
}

// `bytes`: what the rate is of (the page's own size, or the plain page's for a row set
// against it).
void Show(benchmark::State& state, const std::string& page, size_t bytes) {
    ResetPeakMemory();
    for (auto _ : state) LayOut(page);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    CountPeakMemory(state);
}

// Milliseconds from `call` to the first paint of a page's view (a text browser's viewport);
// a modal dialog is closed there.
class FirstPaint : public QObject {
public:
    double Measure(const std::function<void()>& call) {
        painted_ = -1;
        qApp->installEventFilter(this);
        clock_.start();
        call();
        while (painted_ < 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        qApp->removeEventFilter(this);
        return painted_;
    }
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Paint && painted_ < 0 && object->parent() &&
            object->parent()->inherits("QTextBrowser")) {
            painted_ = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
            if (QWidget* modal = QApplication::activeModalWidget())
                QTimer::singleShot(0, modal, [modal] { modal->close(); });
        }
        return false;
    }

private:
    QElapsedTimer clock_;
    double painted_ = -1;
};

// The view shows the page again once it has loaded (its data exchange), as CDHTMLView does.
class ViewEvents : public IBrowserEvents {
public:
    virtual ~ViewEvents() = default;
    void OnBrowserEvent(DISPID id, void*, const std::string&, bool*) override {
        if (id == DISPID_DOCUMENTCOMPLETE && browser) browser->Render();
    }
    CHtmlBrowser* browser = nullptr;
};

// The first screen of the page in `file` on each path, as counters of the row.
void FirstScreens(benchmark::State& state, const std::string& file) {
    FirstPaint paint;
    {
        QWidget window;
        window.resize(640, 480);
        ViewEvents events;
        CHtmlBrowser browser(&window, &events);
        events.browser = &browser;
        browser.widget()->setGeometry(0, 0, 640, 480);
        window.show();
        QCoreApplication::processEvents();
        state.counters["first_view"] += paint.Measure([&] { browser.Navigate(file); });
    }
    HMODULE engine = hv::ui::AcquireHtmlEngine();
    hv::ui::ShowHtmlDialogFn dialog = hv::ui::GetHtmlEngineProc(engine, "ShowHTMLDialog");
    state.counters["first_dialog"] += paint.Measure([&] { dialog(nullptr, file, nullptr, "", nullptr); });
    hv::ui::ReleaseHtmlEngine(engine);
    HWND help = nullptr;
    state.counters["first_help"] += paint.Measure([&] { help = HtmlHelp(nullptr, file.c_str(), HH_DISPLAY_TOPIC, 0); });
    // The help window goes (with the whole page it may still have to come) before the next
    // row's time runs.
    if (QWidget* window = hv::ui::WidgetOf(help)) {
        window->close();
        delete window;
    }
}

// The page laid out whole, and its first screens.
void ShowAndFirstScreens(benchmark::State& state, const std::string& page, const std::string& file) {
    ResetPeakMemory();
    for (auto _ : state) {
        LayOut(page);
        state.PauseTiming();
        FirstScreens(state, file);
        state.ResumeTiming();
    }
    for (const char* column : {"first_view", "first_dialog", "first_help"})
        state.counters[column] = benchmark::Counter(state.counters[column], benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageCeiling));
    CountPeakMemory(state);
}

struct Case {
    const char* name;
    std::string page;
};

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    std::vector<char*> args(argv, argv + argc);
    bench::DefaultToInterleavedRepetitions(args, &argc, &argv);
    benchmark::Initialize(&argc, argv);

    const std::vector<Case> cases = {{"bare_attributes_40k", BareAttributes()},
                                     {"nested_tables_18", NestedTables()},
                                     {"stray_row_18_tables", StrayRow()},
                                     {"spans_1000", Spans()}};
    const auto add = [](const std::string& name, const std::string& page, size_t bytes) {
        benchmark::RegisterBenchmark(name.c_str(), [page, bytes](benchmark::State& s) { Show(s, page, bytes); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    };
    for (const Case& c : cases) {
        add(std::string("hostile/") + c.name, c.page, c.page.size());
        add(std::string("plain/") + c.name, Plain(c.page.size()), c.page.size());
    }
    std::vector<std::string> files;
    const std::vector<Case> kinds = {
        {"lengths",
         Fill("<p style=\"margin-top:100000000px;line-height:100000000%;font-size:30000px\">x<br>y</p>")},
        {"words", Fill("a", "<p>", "</p>")},
        {"entities", Fill("&nbsp;")},
        {"lists", Fill("<li>x", "<ul>", "</ul>")},
        {"tables_cells", Fill("<td>x", "<table><tr>", "</table>")},
        {"tables_spans", Fill("<table><tr><td colspan=2 rowspan=2>x</td></tr></table>")},
        {"pictures", Fill("<img src=\"nofile.png\" width=\"100000\" height=\"100000\">")},
        {"linked_sheet", Fill("<p>some words of an ordinary page</p>", LinkedSheet())},
        {"sheet_rules", Fill("<p>x</p>", SheetOfRules(kPageCeiling / 2))},
        {"tables_large_spans", Fill("<table><tr><td colspan=1000 rowspan=1000>x</td></tr></table>")},
        {"tables_one_cell_spanning_65536", Fill("<table><tr><td colspan=65536>x</td></tr></table>")},
        {"table_rows_spanning_1000", Fill("<tr><td colspan=1000>x</td></tr>", "<table>", "</table>")},
        {"span_cell_holding_page", Fill("<p>some words of an ordinary page</p>",
                                        "<table><tr><td colspan=65536 rowspan=65536>", "</td></tr></table>")},
        {"wrapped_div", Fill("<p>some words of an ordinary page</p>", "<div>", "</div>")},
        {"wrapped_center", Fill("<p>some words of an ordinary page</p>", "<center>", "</center>")},
        {"wrapped_font", Fill("<p>some words of an ordinary page</p>", "<font face=\"serif\">", "</font>")},
        {"wrapped_table",
         Fill("<p>some words of an ordinary page</p>", "<table><tr><td>", "</td></tr></table>")},
        {"pictures_one_file", PicturesOfOneFile(100)},
        {"sheets_matching_nothing", SheetsMatchingNothing()},
    };
    // The pages of the kinds as files, for the paths that read a page from its file.
    char folder[] = "/tmp/page_bench.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    g_folder = folder;
    const std::string big = g_folder + "/big.bin";
    {
        // A picture file at the ceiling: a PNG's signature, then zeros.
        std::ofstream out(big);
        out << "\x89PNG\r\n\x1a\n" << std::string((16u << 20) - 8, '\0');
    }
    const auto add_kind = [&](const std::string& name, const std::string& page) {
        const std::string file = std::string(folder) + "/" + std::to_string(files.size()) + ".htm";
        std::ofstream(file) << page;
        files.push_back(file);
        benchmark::RegisterBenchmark(name.c_str(),
                                     [page, file](benchmark::State& s) { ShowAndFirstScreens(s, page, file); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    };
    for (const Case& c : kinds) add_kind(std::string("kind/") + c.name, c.page);
    add_kind("plain/1MiB", Fill("<p>some words of an ordinary page</p>"));
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nhostile page against a plain page of its size (time of plain / time of hostile):\n");
    for (const Case& c : cases)
        reporter.PrintRatio(c.name, std::string("hostile/") + c.name, std::string("plain/") + c.name);
    std::printf("\neach kind at the page ceiling against the plain 1 MiB page (time of plain / time of kind):\n");
    for (const Case& c : kinds) reporter.PrintGoal(c.name, std::string("kind/") + c.name, "plain/1MiB", 1.0);
    benchmark::Shutdown();
    for (const std::string& file : files) std::remove(file.c_str());
    std::remove(big.c_str());
    rmdir(folder);
    return reporter.errors ? 1 : 0;
}
