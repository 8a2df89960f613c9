// Fuzz target: a page from anyone, parsed into the page model, used the ways the view uses
// it (its elements walked, its title read), and shown the ways pages are shown: the view's
// model given to its browser, and the page text given to a dialog's; each laid out at a
// dialog's width, as a shown window lays it out (a dialog's first part measured too).
#include "platform/html/dom.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/page_browser.h"

#include <QApplication>
#include <QTextDocument>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    hv::testing::ProcessSandbox();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication app(*argc, *argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {}); // the page's own faults
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string page(reinterpret_cast<const char*>(data), size);
    auto doc = hv::html::Document::Parse(page, "file:///fuzz/page.htm");
    if (!doc) return 0;
    (void)doc->title();
    size_t n = 0;
    for (const auto& e : doc->AllElements()) {
        if (++n > 64) break;
        (void)e->innerText();
        (void)e->value();
    }
    doc->Complete();
    const auto lay_out = [](hv::ui::PageBrowser& browser) {
        browser.CompletePage(); // the whole page, not only its first part
        browser.document()->setTextWidth(432);
        (void)browser.document()->size();
    };
    if (auto root = doc->documentElement()) {
        hv::ui::PageBrowser view;
        view.ShowPage(*root);
        lay_out(view);
    }
    hv::ui::PageBrowser dialog;
    dialog.ShowPage(page);
    (void)dialog.HeightAt(432); // a dialog measures its first part on a copy of it
    lay_out(dialog);
    return 0;
}
