// The text browser every HTML page is shown in (the HTML dialogs, the HTML views, the help
// window). A page may come from anyone, so what it makes us read is bounded: pages and the
// pictures and style sheets they name (the sheets read for the page model, which writes them
// into the page within its bounds) are read only from regular files (no device, FIFO,
// socket or link as the last name), up to a stated size, and only from the page's places
// (its own folder, and for the help the help folder); pictures are decoded only up to a
// stated size. Anything else is missing: an empty text, or a small "missing picture" image.
#pragma once

#include "platform/html/dom.h"
#include "platform/ui/pictures.h"
#include "platform/ui/win_types.h"

#include <QImage>
#include <QTextBrowser>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QImage;
class QTimer;

namespace hv::ui {
// Ceilings of what one page makes us read and decode.
inline constexpr size_t kMaxPageBytes = 1u << 20;          // a page's own text
// One picture file (a page's style sheets: hv::html::kMaxLinkedSheetBytes together).
inline constexpr size_t kMaxPageResourceBytes = 16u << 20;
// All of a page's pictures: one picture at its ceiling (64 MB decoded), so that a page with its
// pictures stays within about 100 MB.
inline constexpr long long kMaxPagePicturePixels = kMaxPicturePixels;
// All of a page's picture files read (each file read once, however many names it has): what
// reading and checking one picture file at its ceiling costs, within a page's layout time.
inline constexpr size_t kMaxPagePictureBytes = kMaxPageResourceBytes;
// A large page is shown first in part: the page up to about this much of its text (a few
// screens), which is laid out and painted at once; the whole page replaces it from the event
// loop (where it stood scrolled and selected), so the first screen does not wait for the
// browser to read the whole.
inline constexpr size_t kFirstPartBytes = 8u << 10;
// And at most about this many table cells (a screen or more of a table of ten columns).
inline constexpr size_t kFirstPartCells = 200;

// Reads a page or one of its resources: a regular file of at most `limit` bytes whose real
// folder is one of `places` or below one (no places: anywhere). ERROR_SUCCESS or why not.
DWORD ReadPageFile(const std::string& path, size_t limit, const std::vector<std::string>& places,
                   std::string* data);
// What a missing or refused picture shows.
QImage MissingPicture();

class PageBrowser : public QTextBrowser {
public:
    explicit PageBrowser(QWidget* parent = nullptr);
    // Shows a page. A page reaches the browser only here (or through setSource, whose pages
    // loadResource gives the same way): through the page model and its ceilings
    // (hv::html::DisplayPage), which keep what the browser lays out within bounds whoever
    // wrote the page. `root`: a page already in the model, as it stands now.
    // A page the browser shows already as it stands (and has not been changed since) is left
    // as it is, its whole still to come if it is. A new page drops the whole of the one before.
    // A page of the model the browser wrote out last is not written out again while it stands
    // as it was: its document unchanged (Document::revision), read from the same places and
    // base, the sheet files it named as they were.
    void ShowPage(const std::string& html);
    void ShowPage(const hv::html::Node& root);
    // Whether the whole page is in the document (not only its first part).
    bool PageComplete() const { return !whole_to_come_; }
    // Gives the browser the whole page now (to find or measure in the whole of it).
    void CompletePage();
    // Calls `then` once the whole page is in (at once when it is): after its first part is
    // painted, as the whole comes, after those asked for before it. A new page, or the
    // document changed otherwise, drops them.
    void WhenComplete(std::function<void()> then);
    // The page's height laid out `width` wide, measured on a copy of the document that takes
    // its pictures from this browser as the browser's own does (a copy of its own would read
    // every name itself, past the page's places and ceilings).
    qreal HeightAt(qreal width);
    // The folders whose files the page may load; relative names are taken from the first
    // (the page's own folder). None: only pictures written into the page (data: URLs).
    // A new page: its pictures are counted anew.
    void SetPlaces(std::vector<std::string> folders) {
        places_ = std::move(folders);
        pictures_.clear();
        picture_pixels_ = 0;
        picture_bytes_ = 0;
    }
    const std::vector<std::string>& places() const { return places_; }
    // Never falls through to Qt's own loading: a refused resource is an empty value, not a
    // null one, since the document and its picture handler would otherwise read the name as
    // a file themselves.
    QVariant loadResource(int type, const QUrl& name) override;

protected:
    // Narrower than hv::html::kLayoutWidth, the page is laid out at that width and scrolls
    // sideways.
    void resizeEvent(QResizeEvent* event) override;
    // A page the browser goes to comes first in part as ShowPage gives it, unless it goes to
    // a place in the page (an anchor), which then is looked for in the whole page.
    void doSetSource(const QUrl& name, QTextDocument::ResourceType type) override;
    // A browser on the screen takes the whole page in only once its first part is painted.
    void paintEvent(QPaintEvent* event) override;

private:
    // Where relative names of the page shown are taken from.
    QUrl PageBase() const;
    // A picture, page or style sheet the page names, of at most `limit` bytes: false when it
    // is missing or may not be read.
    bool ReadResource(const QUrl& name, const QUrl& base, size_t limit, QByteArray* bytes) const;
    // The page's style sheets, named from `base`, as the page model reads them.
    hv::html::SheetReader SheetReaderFor(const QUrl& base) const;
    // The file a name of the page stands for, named from `base` (empty: none, a data: address
    // or another scheme).
    QString ResourcePath(const QUrl& name, const QUrl& base) const;
    // What the sheet `href`, named from `base`, reads as, without reading it: for a file its
    // folder as the places see it, its kind, identity, size and times (a write changes them),
    // or that it is missing; empty for a sheet read from its name alone (a data: address) or
    // never read (another scheme).
    std::string SheetStamp(const std::string& href, const QUrl& base) const;

    void Show(std::string shown);
    // A page as written out to be shown: its first part's HTML (the whole page when it has
    // none); the whole follows.
    QString FirstPart(std::string shown);
    void DropRest();
    // The whole page is due: taken in now, unless the browser is on the screen and has not
    // painted the first part yet (its first paint then takes it in from the event loop).
    void RestDue();
    // Not for pages: they would skip the page model's ceilings.
    using QTextBrowser::insertHtml;
    using QTextBrowser::setHtml;
    using QTextBrowser::setMarkdown;
    using QTextBrowser::setText;

    std::vector<std::string> places_;
    // Pictures shown for the page (missing ones too), by the file they come from (by address
    // for data: pictures): shown again without reading or decoding again. Their pixels stay
    // within kMaxPagePicturePixels and the bytes of their files within kMaxPagePictureBytes.
    std::map<QString, QImage> pictures_;
    long long picture_pixels_ = 0;
    size_t picture_bytes_ = 0;
    // Which picture of pictures_ a name of the page stands for.
    QString PictureKey(const QUrl& name, const QUrl& base) const;
    // The page shown last, as written out, and whether it is shown only in its first part.
    std::string shown_;
    // What shown_ was written out from, when it is a page of the model: the page, its
    // document's revision then, the places and base its sheets were read from, and each
    // sheet it read with its stamp taken before reading it.
    struct WrittenFrom {
        std::weak_ptr<const hv::html::Node> root;
        std::weak_ptr<const hv::html::Document> document;
        uint64_t revision = 0;
        std::vector<std::string> places;
        QUrl base;
        std::vector<std::pair<std::string, std::string>> sheets;
    };
    std::optional<WrittenFrom> written_from_;
    // Whether `root` is the page shown as it stands, not to be written out again.
    bool WrittenAsItStands(const hv::html::Node& root, const QUrl& base) const;
    bool whole_to_come_ = false;
    bool part_painted_ = false; // the first part of the page to come whole was painted
    bool changing_ = false; // the browser itself changes the document (a page, its whole)
    QTimer* rest_timer_ = nullptr;
    std::vector<std::function<void()>> when_complete_;
    QMetaObject::Connection scrolling_; // back to where the first part stood scrolled
};
} // namespace hv::ui
