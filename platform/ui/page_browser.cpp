#include "platform/ui/page_browser.h"

#include "platform/files/files.h"
#include "platform/html/bounds.h"
#include "platform/html/dom.h"

#include <QBuffer>
#include <QImage>
#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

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

PageBrowser::PageBrowser(QWidget* parent) : QTextBrowser(parent), rest_timer_(new QTimer(this)) {
    rest_timer_->setSingleShot(true);
    QObject::connect(rest_timer_, &QTimer::timeout, this, [this] { RestDue(); });
    // A document changed by anything but the page itself (cleared, given other text) takes
    // no whole page after its first part.
    QObject::connect(document(), &QTextDocument::contentsChanged, this, [this] {
        if (changing_) return;
        shown_.clear();
        written_from_.reset();
        DropRest();
    });
}

void PageBrowser::ShowPage(const std::string& html) { Show(html::DisplayPage(html, SheetReaderFor(PageBase()))); }

void PageBrowser::ShowPage(const html::Node& root) {
    const QUrl base = PageBase();
    if (WrittenAsItStands(root, base)) return;
    WrittenFrom from;
    from.root = root.weak_from_this();
    if (const auto doc = root.document()) {
        from.document = doc;
        from.revision = doc->revision();
    }
    from.places = places_;
    from.base = base;
    const html::SheetReader read = SheetReaderFor(base);
    std::string shown = root.DisplayHTML([&](const std::string& href, size_t limit, std::string* sheet) {
        // Stamped before it is read: a write while it is read changes the stamp.
        from.sheets.emplace_back(href, SheetStamp(href, base));
        return read(href, limit, sheet);
    });
    Show(std::move(shown));
    if (!shown_.empty() && !from.document.expired())
        written_from_ = std::move(from);
    else
        written_from_.reset();
}

bool PageBrowser::WrittenAsItStands(const html::Node& root, const QUrl& base) const {
    // shown_ is emptied whenever the browser's document is changed otherwise.
    if (!written_from_ || shown_.empty()) return false;
    const WrittenFrom& from = *written_from_;
    const auto doc = root.document();
    if (!doc || from.root.lock().get() != &root || from.document.lock() != doc ||
        from.revision != doc->revision())
        return false;
    if (from.places != places_ || from.base != base) return false;
    for (const auto& [href, stamp] : from.sheets) {
        if (SheetStamp(href, base) != stamp) return false;
    }
    return true;
}

QUrl PageBrowser::PageBase() const {
    if (source().isLocalFile()) return source();
    return places_.empty() ? QUrl() : QUrl::fromLocalFile(QString::fromStdString(places_[0]) + "/");
}

QString PageBrowser::ResourcePath(const QUrl& name, const QUrl& base) const {
    const QString scheme = name.scheme().toLower();
    if (!scheme.isEmpty() && scheme != QLatin1String("file"))
        return {}; // no other scheme is loaded into a page
    QString path = scheme.isEmpty() ? name.path() : name.toLocalFile();
    if (path.isEmpty()) return {};
    if (!path.startsWith('/')) path = base.resolved(QUrl(name.path())).toLocalFile(); // relative to the page
    return path;
}

std::string PageBrowser::SheetStamp(const std::string& href, const QUrl& base) const {
    const QUrl name(QString::fromStdString(href));
    const QString path = ResourcePath(name, base);
    if (path.isEmpty() || places_.empty()) return {};
    // As ReadPageFile reads it: within the places by its folder's real path, the last name
    // not followed.
    const std::filesystem::path file(path.toStdString());
    std::error_code ec;
    const std::string folder = std::filesystem::canonical(file.parent_path(), ec).string();
    struct stat st {};
    if (ec || lstat(file.c_str(), &st) != 0) return "missing";
    const auto when = [](const timespec& t) {
        return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
    };
    return folder + (FolderWithin(folder, places_) ? " within " : " outside ") + std::to_string(st.st_mode) +
           " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + " " + when(st.st_mtim) + " " + when(st.st_ctim);
}

bool PageBrowser::ReadResource(const QUrl& name, const QUrl& base, size_t limit, QByteArray* bytes) const {
    if (name.scheme().compare(QLatin1String("data"), Qt::CaseInsensitive) == 0)
        return DecodeDataUrl(name, bytes) && static_cast<size_t>(bytes->size()) <= limit;
    if (places_.empty()) return false;
    const QString path = ResourcePath(name, base);
    if (path.isEmpty()) return false;
    std::string content;
    if (ReadPageFile(path.toStdString(), limit, places_, &content) != ERROR_SUCCESS) return false;
    *bytes = QByteArray(content.data(), static_cast<qsizetype>(content.size()));
    return true;
}

QString PageBrowser::PictureKey(const QUrl& name, const QUrl& base) const {
    // As ReadResource reads it: a file's path, whatever query or fragment follows it.
    const QString scheme = name.scheme().toLower();
    if (scheme == QLatin1String("file")) return QStringLiteral("file:") + name.toLocalFile();
    if (scheme.isEmpty()) {
        const QString path = name.path();
        return QStringLiteral("file:") +
               (path.startsWith('/') ? path : base.resolved(QUrl(path)).toLocalFile());
    }
    return name.toString();
}

html::SheetReader PageBrowser::SheetReaderFor(const QUrl& base) const {
    return [this, base](const std::string& href, size_t limit, std::string* sheet) {
        QByteArray bytes;
        if (!ReadResource(QUrl(QString::fromStdString(href)), base, limit, &bytes)) return false;
        *sheet = bytes.toStdString();
        return true;
    };
}

void PageBrowser::Show(std::string shown) {
    if (!shown_.empty() && shown == shown_) return; // shown as it stands, or coming
    const QString first = FirstPart(std::move(shown));
    changing_ = true;
    setHtml(first);
    changing_ = false;
}

QString PageBrowser::FirstPart(std::string shown) {
    DropRest();
    const std::string first = html::FirstPartOfShownPage(shown, kFirstPartBytes, kFirstPartCells);
    shown_ = std::move(shown);
    written_from_.reset(); // ShowPage says what a page of the model was written from
    if (first.empty()) return QString::fromStdString(shown_);
    whole_to_come_ = true;
    part_painted_ = false;
    rest_timer_->start(0);
    return QString::fromStdString(first);
}

void PageBrowser::DropRest() {
    QObject::disconnect(scrolling_);
    whole_to_come_ = false;
    rest_timer_->stop();
    when_complete_.clear();
}

void PageBrowser::WhenComplete(std::function<void()> then) {
    if (PageComplete()) {
        then();
        return;
    }
    when_complete_.push_back(std::move(then));
}

void PageBrowser::RestDue() {
    // A window shown is painted from the event loop, after a zero-delay timer queued before it
    // was shown: the first part waits for that paint. A browser not shown, of no size or in a
    // minimised window paints nothing.
    const bool paints = isVisible() && !viewport()->size().isEmpty() && !window()->isMinimized();
    if (paints && !part_painted_) return;
    CompletePage();
}

void PageBrowser::paintEvent(QPaintEvent* event) {
    QTextBrowser::paintEvent(event);
    if (whole_to_come_ && !part_painted_) {
        part_painted_ = true;
        rest_timer_->start(0);
    }
}

qreal PageBrowser::HeightAt(qreal width) {
    // A document whose parent is the browser asks the browser's loadResource for what it
    // names, and that never leaves it to Qt's own reading.
    std::unique_ptr<QTextDocument> copy(document()->clone(this));
    copy->setBaseUrl(document()->baseUrl()); // the same names: the pictures decoded once
    copy->setTextWidth(width);
    return copy->size().height();
}

void PageBrowser::CompletePage() {
    if (PageComplete()) return;
    const std::vector<std::function<void()>> then = std::move(when_complete_);
    DropRest();
    // The whole page begins as its first part: where it is scrolled and selected stays.
    const int top = verticalScrollBar()->value(), left = horizontalScrollBar()->value();
    const int anchor = textCursor().anchor(), position = textCursor().position();
    const int shown_to = cursorForPosition(QPoint(viewport()->width(), viewport()->height())).position();
    const QUrl base = document()->baseUrl();
    changing_ = true;
    // Emptied first: the browser lays a page given to an empty document out from the event
    // loop, but one replacing another at once, whole.
    document()->clear();
    setHtml(QString::fromStdString(shown_));
    changing_ = false;
    document()->setBaseUrl(base);
    const int last = document()->characterCount() - 1;
    QTextCursor cursor(document());
    cursor.setPosition(std::min(anchor, last));
    cursor.setPosition(std::min(position, last), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    // Laid out as far as the screen showed (the browser lays out the rest from the event loop,
    // and lets the page scroll as far as it has laid it out).
    (void)document()->documentLayout()->blockBoundingRect(document()->findBlock(std::min(shown_to, last)));
    horizontalScrollBar()->setValue(left);
    verticalScrollBar()->setValue(top);
    if (const int reached = verticalScrollBar()->value(); reached != top) {
        // Unless the user scrolls on meanwhile.
        scrolling_ = QObject::connect(verticalScrollBar(), &QScrollBar::rangeChanged, this,
                                      [this, top, reached](int, int most) {
                                          if (verticalScrollBar()->value() == reached && most < top) return;
                                          if (verticalScrollBar()->value() == reached) verticalScrollBar()->setValue(top);
                                          QObject::disconnect(scrolling_);
                                      });
    }
    for (const std::function<void()>& call : then)
        call();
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
    // A page's style sheets are written into it by the page model, bounded with the page:
    // none is read here.
    if (type != QTextDocument::ImageResource && type != QTextDocument::HtmlResource) return missing();
    const QUrl base = PageBase();
    QByteArray bytes;
    if (type == QTextDocument::ImageResource) {
        const QString key = PictureKey(name, base);
        if (const auto it = pictures_.find(key); it != pictures_.end()) return it->second;
        const bool written_in = name.scheme().compare(QLatin1String("data"), Qt::CaseInsensitive) == 0;
        const size_t left = kMaxPagePictureBytes - picture_bytes_;
        QImage image;
        if (ReadResource(name, base, written_in ? kMaxPageResourceBytes : std::min(kMaxPageResourceBytes, left), &bytes)) {
            if (!written_in) picture_bytes_ += static_cast<size_t>(bytes.size());
            image = DecodeBoundedPicture(bytes, std::min(kMaxPicturePixels, kMaxPagePicturePixels - picture_pixels_));
        }
        if (image.isNull()) {
            image = MissingPicture(); // and not read again
        } else {
            picture_pixels_ += static_cast<long long>(image.width()) * image.height();
        }
        pictures_.emplace(key, image);
        return image;
    }
    if (!ReadResource(name, base, kMaxPageBytes, &bytes)) return missing();
    // A page the browser goes to: as ShowPage gives it, its sheets named from where it is.
    const QUrl page = name.isRelative() ? base.resolved(name) : name;
    const std::string shown = html::DisplayPage(bytes.toStdString(), SheetReaderFor(page));
    if (name.hasFragment()) { // the place is looked for in the whole page
        shown_.clear();
        written_from_.reset();
        DropRest();
        return QString::fromStdString(shown);
    }
    return FirstPart(shown);
}

void PageBrowser::resizeEvent(QResizeEvent* event) {
    // Lines are never laid out narrower than the page model's estimate of a page's height
    // assumes (a narrower view scrolls sideways): a page within its height budget at that
    // width stays within what the browser's layout can add up.
    const int least = static_cast<int>(html::kLayoutWidth);
    if (viewport()->width() < least) {
        if (lineWrapColumnOrWidth() != least) setLineWrapColumnOrWidth(least);
        setLineWrapMode(FixedPixelWidth);
    } else {
        setLineWrapMode(WidgetWidth);
    }
    QTextBrowser::resizeEvent(event);
}
} // namespace hv::ui
