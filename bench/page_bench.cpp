// Showing hostile pages beside a plain page of the same size, through the one way every page
// is shown (PageBrowser::ShowPage: the page model and its ceilings, then the text browser's
// layout at a dialog's width). Each row's ratio is the plain page's time over the hostile
// one's: near 1 means the hostile page costs what any page of its size costs.
//   - a tag with 40,000 bare attributes;
//   - tables nested 18 deep, and a stray row before 18 tables;
//   - 100 rows of cells spanning 1,000 rows and columns each.
#include "ratio_reporter.h"
#include "platform/ui/page_browser.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTextDocument>

#include <cstdlib>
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

void Show(benchmark::State& state, const std::string& page) {
    for (auto _ : state) {
        hv::ui::PageBrowser browser;
        browser.ShowPage(page);
        browser.document()->setTextWidth(432);
        benchmark::DoNotOptimize(browser.document()->size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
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
    for (const Case& c : cases) {
        const std::string plain = Plain(c.page.size());
        benchmark::RegisterBenchmark((std::string("hostile/") + c.name).c_str(),
                                     [page = c.page](benchmark::State& s) { Show(s, page); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("plain/") + c.name).c_str(),
                                     [plain](benchmark::State& s) { Show(s, plain); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nhostile page against a plain page of its size (time of plain / time of hostile):\n");
    for (const Case& c : cases)
        reporter.PrintRatio(c.name, std::string("hostile/") + c.name, std::string("plain/") + c.name);
    benchmark::Shutdown();
    return reporter.errors ? 1 : 0;
}
