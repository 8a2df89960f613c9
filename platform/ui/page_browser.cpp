#include "platform/ui/page_browser.h"

#include "platform/files/files.h"
#include "platform/html/dom.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextList>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <filesystem>

namespace hv::ui {
namespace {
bool FolderWithin(const std::string& real_folder, const std::vector<std::string>& places) {
    if (real_folder.empty()) return false;
    for (const std::string& place : places) {
        std::error_code ec;
        const std::string real = std::filesystem::canonical(place, ec).string();
        if (ec || real.empty()) continue;
        if (real_folder == real) return true;
        const std::string prefix = real == "/" ? real : real + "/";
        if (real_folder.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

// "data:[<type>][;base64],<payload>"; the payload is bounded by the page that holds it.
bool DecodeDataUrl(const QUrl& url, QByteArray* payload) {
    const QByteArray text = url.toString(QUrl::FullyEncoded).toLatin1();
    const qsizetype comma = text.indexOf(',');
    if (!text.startsWith("data:") || comma < 0) return false;
    const QByteArray head = text.mid(5, comma - 5);
    const QByteArray body = QByteArray::fromPercentEncoding(text.mid(comma + 1));
    if (head.endsWith(";base64")) {
        const auto decoded = QByteArray::fromBase64Encoding(body);
        if (!decoded) return false;
        *payload = decoded.decoded;
    } else {
        *payload = body;
    }
    return true;
}
} // namespace

DWORD ReadPageFile(const std::string& path, size_t limit, const std::vector<std::string>& places,
                   std::string* data) {
    std::function<bool(const std::string&)> allow;
    if (!places.empty()) allow = [&](const std::string& folder) { return FolderWithin(folder, places); };
    return files::ReadRegularFile(path, limit, data, allow);
}

QImage MissingPicture() {
    QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setPen(QColor(128, 128, 128));
    painter.drawRect(0, 0, 15, 15);
    painter.drawLine(3, 3, 12, 12);
    painter.drawLine(12, 3, 3, 12);
    return image;
}

PageBrowser::PageBrowser(QWidget* parent) : QTextBrowser(parent), parts_timer_(new QTimer(this)) {
    parts_timer_->setSingleShot(true);
    QObject::connect(parts_timer_, &QTimer::timeout, this, [this] { AppendPart(); });
    // A document changed by anything but the page's own parts (cleared, given other text)
    // takes no more of them.
    QObject::connect(document(), &QTextDocument::contentsChanged, this, [this] {
        if (!changing_) DropParts();
    });
}

void PageBrowser::ShowPage(const std::string& html) { Show(html::DisplayPage(html)); }

void PageBrowser::ShowPage(const html::Node& root) { Show(root.DisplayHTML()); }

void PageBrowser::Show(std::string shown) {
    if (!shown_.empty() && shown == shown_) return; // shown as it stands, or coming
    const QString first = FirstPart(std::move(shown));
    changing_ = true;
    setHtml(first);
    changing_ = false;
}

QString PageBrowser::FirstPart(std::string shown) {
    parts_ = html::SplitShownPage(shown, kFirstPartBytes, kPartBytes);
    shown_ = std::move(shown);
    next_part_ = 1;
    if (PageComplete()) parts_timer_->stop();
    else parts_timer_->start(0);
    return QString::fromStdString(parts_.head + parts_.parts[0] + parts_.tail);
}

void PageBrowser::DropParts() {
    parts_ = html::PageParts();
    shown_.clear();
    next_part_ = 0;
    parts_timer_->stop();
}

void PageBrowser::CompletePage() {
    while (!PageComplete()) AppendPart();
}

void PageBrowser::AppendPart() {
    if (PageComplete()) return;
    // The part is read as a page of its own, with the page's head and body (its style sheets
    // and the body's look), its resources through this browser, and then appended.
    const std::string& html = parts_.parts[next_part_++];
    QTextDocument part(this);
    part.setDefaultFont(document()->defaultFont());
    part.setDefaultStyleSheet(document()->defaultStyleSheet());
    part.setHtml(QString::fromStdString(parts_.head + html + parts_.tail));
    const QTextBlock first = part.begin();
    changing_ = true;
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // The part's first paragraph starts one of its own, as in the whole page, but for the empty
    // one a document begins with before a table (the whole page has none after what precedes
    // the table): the page's last paragraph takes it.
    const bool table_first = html.compare(0, 6, "<table") == 0 && html.size() > 6 &&
                             (html[6] == '>' || html[6] == ' ') && first.length() == 1;
    if (!table_first) {
        QTextBlockFormat format = first.blockFormat();
        format.setObjectIndex(-1); // the part's own list, not one of the page
        cursor.insertBlock(format, first.charFormat());
    }
    const int start = cursor.position();
    cursor.insertFragment(QTextDocumentFragment(&part));
    if (first.textList()) {
        // A list's first item brings its own paragraph: the one begun above goes.
        const QTextBlock placed = document()->findBlock(start);
        if (placed.length() == 1 && !placed.textList()) {
            QTextCursor join(placed);
            join.movePosition(QTextCursor::PreviousCharacter);
            join.deleteChar();
        }
    }
    changing_ = false;
    if (!PageComplete()) parts_timer_->start(0);
}

void PageBrowser::doSetSource(const QUrl& name, QTextDocument::ResourceType type) {
    // The browser loads no page anew for a place in the page it shows.
    if (name.adjusted(QUrl::RemoveFragment) == source().adjusted(QUrl::RemoveFragment)) CompletePage();
    changing_ = true;
    QTextBrowser::doSetSource(name, type);
    changing_ = false;
}

QVariant PageBrowser::loadResource(int type, const QUrl& name) {
    const auto missing = [type]() -> QVariant {
        if (type == QTextDocument::ImageResource) return MissingPicture();
        return QString(""); // an empty page or style sheet
    };
    const QString key = name.toString();
    if (type == QTextDocument::ImageResource) {
        if (const auto it = pictures_.find(key); it != pictures_.end()) return it->second;
    }
    QByteArray bytes;
    const QString scheme = name.scheme().toLower();
    if (scheme == QLatin1String("data")) {
        if (!DecodeDataUrl(name, &bytes)) return missing();
    } else if (scheme.isEmpty() || scheme == QLatin1String("file")) {
        if (places_.empty()) return missing();
        QString path = scheme.isEmpty() ? name.path() : name.toLocalFile();
        if (path.isEmpty()) return missing();
        if (!path.startsWith('/')) {
            // Relative to the page: its source when it has one, else its own folder.
            const QUrl base = source().isLocalFile() ? source() : QUrl::fromLocalFile(QString::fromStdString(places_[0]) + "/");
            path = base.resolved(QUrl(name.path())).toLocalFile();
        }
        const size_t limit = type == QTextDocument::HtmlResource ? kMaxPageBytes : kMaxPageResourceBytes;
        std::string content;
        if (ReadPageFile(path.toStdString(), limit, places_, &content) != ERROR_SUCCESS) return missing();
        bytes = QByteArray(content.data(), static_cast<qsizetype>(content.size()));
    } else {
        return missing(); // no other scheme is loaded into a page
    }
    if (type == QTextDocument::ImageResource) {
        QImage image = DecodeBoundedPicture(bytes, std::min(kMaxPicturePixels, kMaxPagePicturePixels - picture_pixels_));
        if (image.isNull()) return missing();
        picture_pixels_ += static_cast<long long>(image.width()) * image.height();
        pictures_.emplace(key, image);
        return image;
    }
    if (type == QTextDocument::HtmlResource) { // a page the browser goes to: as ShowPage gives it
        const std::string shown = html::DisplayPage(bytes.toStdString());
        if (name.hasFragment()) { // the place is looked for in the whole page
            DropParts();
            return QString::fromStdString(shown);
        }
        return FirstPart(shown);
    }
    if (type == QTextDocument::StyleSheetResource) return QString::fromUtf8(bytes);
    return missing();
}
} // namespace hv::ui
