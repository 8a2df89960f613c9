/*
 * Shows an HTML page as a modal dialog and hands back the text of the link the user chose. A
 * caller acquires the engine handle, asks for the entry point by name and calls it. That call
 * reads the page from a resource or a file, puts the argument into it, fills a PageBrowser, picks
 * the focused answer and the size, and then runs the dialog until it closes. The helpers for
 * addresses, escaping and arguments use no window, so they also work on their own. The state
 * shared between calls is a reference count and one tag object whose address serves as the engine
 * handle.
 */
#include "platform/ui/html_host.h"

#include "platform/ui/app.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/page_browser.h"
#include "platform/ui/resources.h"

#include <QApplication>
#include <QDialog>
#include <QRegularExpression>
#include <QScreen>
#include <QKeyEvent>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <cstring>

namespace hv::ui {
namespace {
std::atomic<int> g_engine_refs{0};
// Just the address counts: it is the handle that AcquireHtmlEngine gives out and that release and
// lookup compare against.
struct EngineTag {
    int unused;
} g_engine_tag;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

// A null argument or a type not listed gives empty text, so the page's placeholders vanish instead
// of showing through.
std::string ArgumentText(const VARIANT* v) {
    if (!v) return {};
    switch (v->vt) {
    case VT_BSTR: return v->bstrVal;
    case VT_I4: return std::to_string(v->lVal);
    case VT_BOOL: return v->lVal ? "true" : "false";
    default: return {};
    }
}

// The height of a dialog measured from its page, in pixels.
constexpr int kLeastHeight = 120;
// The two limits bind the measured height; a dialogHeight given in the options is used as it is.
constexpr int kMostHeight = 560;

// Window options of the form "dialogWidth: 400px; dialogHeight: 300px".
int OptionValue(const std::string& options, const char* key) {
    // The key becomes part of the pattern, so it must hold no regular expression characters.
    // "dialogWidth: 400px" gives 400; the unit is not looked at.
    const QRegularExpression re(QStringLiteral("%1\\s*:\\s*(\\d+)").arg(QString::fromLatin1(key)),
                                QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(QString::fromStdString(options));
    // A missing option and a number too large for int both give 0, which the caller takes as "not
    // set".
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

// Enter and Space choose the link that has the keyboard focus (the selected one), as they
// press a dialog's focused button.
class LinkKeys : public QObject {
public:
    // The browser is also the QObject parent, so Qt deletes the filter along with it and browser_
    // does not outlive its target.
    explicit LinkKeys(QTextBrowser* browser) : QObject(browser), browser_(browser) {}
    bool eventFilter(QObject*, QEvent* event) override {
        // Returning false lets the event go on to the browser; true, once a link was chosen, ends
        // it here.
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space) return false;
        const QTextCursor selected = browser_->textCursor();
        if (!selected.hasSelection()) return false;
        QTextCursor probe(browser_->document());
        // A cursor's charFormat describes the character before it, so the probe stands one past
        // the start: for a link selected from 10 to 15, position 11 reads character 10.
        probe.setPosition(selected.selectionStart() + 1);
        const QString href = probe.charFormat().anchorHref();
        if (href.isEmpty()) return false;
        // The same signal a mouse click sends, so the handler in ShowHtmlDialogImpl treats keys
        // and clicks alike.
        emit browser_->anchorClicked(QUrl(href));
        return true;
    }

private:
    QTextBrowser* browser_;
};

// A page's answers are links ("result:OK"); its first is the default button, as a message
// box's first button is: it has the keyboard focus, so Enter and Space choose it and Tab
// moves on to the others.
bool FocusFirstAnswer(PageBrowser* browser) {
    for (QTextBlock block = browser->document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() ||
                !fragment.charFormat().anchorHref().startsWith(QLatin1String("result:"), Qt::CaseInsensitive))
                continue;
            QTextCursor cursor(browser->document());
            // The first call sets the anchor, the second moves the position and keeps it, which
            // selects the whole link text. LinkKeys relies on that selection to find the link.
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            browser->setTextCursor(cursor);
            browser->setFocus(Qt::TabFocusReason);
            return true;
        }
    return false;
}

// `page`: the page's text. A large page's answers may lie past its first part: the first is
// then given the focus once the whole page is in (the first part painted first), unless the
// user has selected something meanwhile.
void FocusDefaultAnswer(PageBrowser* browser, const std::string& page) {
    // Installed even when no answer has the focus yet, since a link can be selected later by Tab
    // or by the callback below.
    browser->installEventFilter(new LinkKeys(browser));
    if (FocusFirstAnswer(browser) || browser->PageComplete()) return;
    // A page whose text has no "result:" at all needs no callback. The test ignores case, as the
    // one in FocusFirstAnswer does.
    if (!QString::fromStdString(page).contains(QLatin1String("result:"), Qt::CaseInsensitive)) return;
    browser->WhenComplete([browser] {
        if (!browser->textCursor().hasSelection()) FocusFirstAnswer(browser);
    });
}

// Returns E_FAIL when the page cannot be read, otherwise S_OK, even if the user closed the dialog
// without an answer; the caller tells the two apart by whether `result` holds a string.
HRESULT ShowHtmlDialogImpl(HWND parent, const std::string& url, const VARIANT* argument, const std::string& options,
                           VARIANT* result) {
    // Reset before anything can fail, so that a failed call does not leave an old value to be read
    // as an answer.
    if (result) VariantInit(result);
    bool found = false;
    const std::string raw = LoadHtmlPage(url, &found);
    if (!found) return E_FAIL;
    // Tested on the page as loaded, before the argument goes in, so argument text has no say in
    // whether outside links open.
    const bool external =
        QString::fromStdString(raw).contains(QRegularExpression(
            QStringLiteral("<meta\\s+name\\s*=\\s*\"hv-links\"\\s+content\\s*=\\s*\"external\""),
            QRegularExpression::CaseInsensitiveOption));
    const std::string page = ApplyPageArgument(raw, ArgumentText(argument));

    // A null or stale parent handle gives no widget; the dialog is then shown without an owner.
    QWidget* owner = WidgetOf(parent);
    QDialog dialog(owner ? owner->window() : nullptr);
    dialog.setObjectName("hvHtmlDialog");
    // ClassNameOfWidget prefers this property, so GetClassName reports this name for the dialog.
    dialog.setProperty("hvClass", "Internet Explorer_TridentDlgFrame");
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* browser = new PageBrowser(&dialog);
    browser->setObjectName("hvHtmlView");
    // The browser must not follow links itself; it still emits anchorClicked, and the handler
    // below decides.
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    browser->setFrameShape(QFrame::NoFrame);
    if (const std::string folder = PageFolder(url); !folder.empty()) browser->SetPlaces({folder});
    browser->ShowPage(page);
    layout->addWidget(browser);
    // Read after ShowPage because the title comes from the page, with the argument already in it.
    dialog.setWindowTitle(browser->documentTitle());
    FocusDefaultAnswer(browser, page);

    std::string answer;
    bool answered = false;
    // The handler captures locals by reference, which holds because exec() runs inside this
    // function and the connection ends with the dialog.
    QObject::connect(browser, &QTextBrowser::anchorClicked, &dialog, [&](const QUrl& link) {
        const QString scheme = link.scheme().toLower();
        if (scheme == QLatin1String("result")) {
            // Skips the 7 characters of "result:" and decodes once from the fully encoded form:
            // "result:Save%20all" answers "Save all".
            answer = QUrl::fromPercentEncoding(link.toString(QUrl::FullyEncoded).mid(7).toUtf8()).toStdString();
            answered = true;
            dialog.accept();
        } else if (external && (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                                scheme == QLatin1String("mailto"))) {
            OpenUrl(link.toString().toStdString());
        }
        // Every other link does nothing.
    });

    int width = OptionValue(options, "dialogWidth"), height = OptionValue(options, "dialogHeight");
    if (width <= 0) width = 440;
    if (height <= 0) {
        // Tall enough for the page at that width (the browser's own document follows the
        // viewport, which has no size yet).
        const auto measure = [browser, width] {
            // A page 300 high gives 316, one of 50 is raised to 120 and one of 700 is held at 560.
            return std::clamp(static_cast<int>(browser->HeightAt(width - 8)) + 16, kLeastHeight, kMostHeight);
        };
        height = measure();
        // A page still coming in parts is at least as tall as its first: the dialog is shown
        // at that height, its first part painted, and grows to the whole once it is in.
        if (height < kMostHeight && !browser->PageComplete()) {
            // The dialog grows but does not shrink here, so a larger height it has by then is
            // kept.
            browser->WhenComplete([&dialog, measure] {
                if (const int whole = measure(); whole > dialog.height()) dialog.resize(dialog.width(), whole);
            });
        }
    }
    dialog.resize(width, height);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.exec();
    // `answered` keeps an empty answer ("result:") apart from a dialog closed without one.
    if (answered && result) *result = MakeStringVariant(answer);
    return S_OK;
}
} // namespace

HMODULE AcquireHtmlEngine() {
    ++g_engine_refs;
    return reinterpret_cast<HMODULE>(&g_engine_tag);
}

// A foreign handle is ignored, and a release at count zero changes nothing.
void ReleaseHtmlEngine(HMODULE engine) {
    if (engine == reinterpret_cast<HMODULE>(&g_engine_tag) && g_engine_refs > 0) --g_engine_refs;
}

ShowHtmlDialogFn GetHtmlEngineProc(HMODULE engine, const char* name) {
    if (engine != reinterpret_cast<HMODULE>(&g_engine_tag) || !name) return nullptr;
    // The name must match exactly, including case.
    if (strcmp(name, "ShowHTMLDialog") == 0) return &ShowHtmlDialogImpl;
    return nullptr;
}

// Works in one pass, so the '&' of an inserted entity is not escaped again. A CR LF pair gives one
// <br>, since the CR is dropped.
std::string HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\r': break;
        case '\n': out += "<br>"; break;
        default: out += c;
        }
    }
    return out;
}

// Splits at the first ';' only: "Name;a;b" gives "Name" for {{arg0}}, "a;b" for {{arg1}} and the
// whole text for {{arg}}. Without a ';' the first part is everything and the second is empty.
std::string ApplyPageArgument(const std::string& page, const std::string& argument) {
    const size_t semi = argument.find(';');
    const std::string first = semi == std::string::npos ? argument : argument.substr(0, semi);
    const std::string rest = semi == std::string::npos ? std::string() : argument.substr(semi + 1);
    std::string out = ReplaceAll(page, "{{arg0}}", HtmlEscape(first));
    out = ReplaceAll(out, "{{arg1}}", HtmlEscape(rest));
    return ReplaceAll(out, "{{arg}}", HtmlEscape(argument));
}

bool ParsePageNumber(std::string_view name, UINT* id) {
    // Digits only: from_chars alone would take a leading '-' and stop quietly at a space.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // Parsed into a local, so *id is untouched on failure: "007" gives 7, while "4294967296" does
    // not fit and is refused.
    UINT value = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (ec != std::errc() || end != name.data() + name.size()) return false; // out of range
    *id = value;
    return true;
}

std::string LoadHtmlPage(const std::string& url, bool* found, const std::vector<std::string>& places) {
    *found = false;
    if (url.rfind("res://", 0) == 0) {
        const std::string rest = url.substr(6);
        const size_t slash = rest.rfind('/');
        if (slash == std::string::npos) return {};
        HINSTANCE h = FindLoadedResourceLibrary(rest.substr(0, slash));
        const std::string name = rest.substr(slash + 1);
        if (!h || name.empty()) return {};
        const HvResourceEntry* e = nullptr;
        UINT id = 0;
        if (ParsePageNumber(name, &id)) e = FindResource(h, RT_HTML, id);
        // Digits that match no numbered page, or are too large for a number, are still tried as a
        // name.
        if (!e) e = FindResourceByName(h, RT_HTML, name);
        if (!e) return {};
        *found = true;
        // Copied by length, so the text may hold zero bytes and does not depend on the resource
        // memory afterwards.
        return std::string(static_cast<const char*>(e->data), e->size);
    }
    std::string path = PageFilePath(url);
    std::string data;
    DWORD rc = ReadPageFile(path, kMaxPageBytes, places, &data);
    // A backslash is a legal character in a Unix file name, so the path is tried as given first.
    // Just a "not found" leads to the second try; other errors stand.
    if ((rc == ERROR_PATH_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND) && path.find('\\') != std::string::npos) {
        std::replace(path.begin(), path.end(), '\\', '/');
        rc = ReadPageFile(path, kMaxPageBytes, places, &data);
    }
    if (rc != ERROR_SUCCESS) return {};
    *found = true;
    return data;
}

std::string PageFilePath(const std::string& url) {
    if (url.rfind("file://", 0) != 0) return url;
    return QUrl(QString::fromStdString(url)).toLocalFile().toStdString();
}

// "help/a.htm" gives "help", a bare "a.htm" gives "." and "/a.htm" gives "/".
std::string PageFolder(const std::string& url) {
    if (url.rfind("res://", 0) == 0 || url.rfind("about:", 0) == 0) return {};
    const std::string path = PageFilePath(url);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace hv::ui
