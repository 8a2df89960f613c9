// The page model the HTML view works on, in place of the browser's document object model:
// a document parsed by libxml2's HTML parser (no network, errors recovered) into a tree of
// our own, with the element properties, the element collection by id or name, a window
// with its current event, and event sinks that an event reaches from its source element up
// to the document. No Qt here, no scripts: pages are data.
//
// Elements are shared: one handed out keeps its node alive after the node leaves the tree
// (a write of inner HTML, a new document); such an element is detached and answers
// failures where a document is needed.
#pragma once

#include "platform/win32/com_types.h"
#include "platform/win32/variant.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hv::html {

class Document;
class Node;
using NodePtr = std::shared_ptr<Node>;

// Reads a style sheet a page names (by a link or an @import, its address as written): its
// text of at most `limit` bytes, or false when it is missing or may not be read.
using SheetReader = std::function<bool(const std::string& href, size_t limit, std::string* sheet)>;

// Event ids of the document and element events interfaces.
constexpr DISPID kEventClick = -600;
constexpr DISPID kEventReadyStateChange = -609;

// Dispatch ids of the properties, one table: the names are the page model's own.
constexpr DISPID kPropValue = 1001;
constexpr DISPID kPropChecked = 1002;
constexpr DISPID kPropIndeterminate = 1003;
constexpr DISPID kPropSelectedIndex = 1004;
constexpr DISPID kPropInnerText = 1005;
constexpr DISPID kPropInnerHtml = 1006;
constexpr DISPID kPropId = 1007;
constexpr DISPID kPropClassName = 1008;
constexpr DISPID kPropTagName = 1009;
constexpr DISPID kPropName = 1010;
constexpr DISPID kPropHref = 1011;
// The property's dispatch id (0 when unknown) and the name of a dispatch id ("" unknown).
DISPID PropertyId(const std::string& name);
std::string PropertyName(DISPID id);

// The event being dispatched: its source element, whether bubbling was cancelled, and the
// return value (an empty variant, or FALSE to cancel the default action).
struct Event {
    DISPID id = 0;
    NodePtr source;
    bool cancelBubble = false;
    VARIANT returnValue;
};

// A receiver of events. The document and each element hold a reference on each advised
// sink until it is unadvised or they go.
struct IEventSink : IUnknown {
    // `result` is set to a boolean FALSE by a handler that cancels the default action.
    virtual HRESULT Invoke(DISPID id, VARIANT* result) = 0;

protected:
    ~IEventSink() = default;
};

// Sinks held with references, by cookie.
class SinkList {
public:
    SinkList() = default;
    SinkList(const SinkList&) = delete;
    SinkList& operator=(const SinkList&) = delete;
    ~SinkList();
    DWORD Advise(IEventSink* sink);
    bool Unadvise(DWORD cookie);
    std::vector<IEventSink*> Snapshot() const; // each with a reference the caller releases
    size_t Count() const { return sinks_.size(); }

private:
    std::vector<std::pair<DWORD, IEventSink*>> sinks_;
    DWORD next_cookie_ = 1;
};

class Node : public std::enable_shared_from_this<Node> {
public:
    enum class Kind { element, text, comment };
    Node(Kind kind, std::string name_or_text);

    Kind kind() const { return kind_; }
    bool IsElement() const { return kind_ == Kind::element; }
    // Lower-case tag name of an element; the text of a text or comment node.
    const std::string& tag() const { return tag_; }
    const std::string& text() const { return text_; }
    NodePtr parent() const { return parent_.lock(); }
    const std::vector<NodePtr>& children() const { return children_; }
    // The document while the node is in its tree, else nullptr.
    std::shared_ptr<Document> document() const;

    // Attributes, in source order; names lower-case.
    std::optional<std::string> GetAttribute(const std::string& name) const;
    void SetAttribute(const std::string& name, const std::string& value);
    std::string id() const { return GetAttribute("id").value_or(""); }
    std::string name() const { return GetAttribute("name").value_or(""); }
    std::string className() const { return GetAttribute("class").value_or(""); }

    // The text of every descendant text node in order (XPath's string value).
    std::string innerText() const;
    void setInnerText(const std::string& text);
    std::string innerHTML() const;
    std::string outerHTML() const;
    // outerHTML as a browser is given it to show: tables whose spans would lay them out on
    // grids of more than kMaxTableCells cells (the page's tables with spans together) are
    // given without their spans (a few bytes of spans can ask for millions of cells), and
    // tables nested deeper than the page's table ceiling (TableCeiling) are given as plain
    // blocks, their content kept (each level of tables within tables doubles the work of
    // laying out what is inside); lengths, words, paragraphs, lists and the page's layout
    // work are given within the bounds of bounds.h. The style sheets the page links and
    // imports are read through `read_sheet` and written into the page in their links'
    // places, bounded as its own sheets are (the browser is given no link to read; without
    // a reader the links are left out).
    std::string DisplayHTML(const SheetReader& read_sheet = {}) const;
    // Parses the fragment in this element's context and puts it in place of the children.
    bool setInnerHTML(const std::string& html);

    // Form properties. value: an input's current value, a textarea's text, a select's
    // selected option's value, an option's value (its text without a value attribute).
    std::string value() const;
    void setValue(const std::string& value);
    bool checked() const { return checked_; }
    // Checking a radio button unchecks the others of its group (same name, same form).
    void setChecked(bool checked);
    bool indeterminate() const { return indeterminate_; }
    void setIndeterminate(bool on) { indeterminate_ = on; }
    // The option elements of a select, in order.
    std::vector<NodePtr> options() const;
    int selectedIndex() const;
    void setSelectedIndex(int index);
    // An option's text, blanks collapsed.
    std::string optionText() const;

    // Focus and scrolling are recorded on the document.
    bool focus();
    bool scrollIntoView(bool align_top);

    // Property access by dispatch id; DISP_E_MEMBERNOTFOUND for an unknown id.
    HRESULT GetProperty(DISPID id, VARIANT* out) const;
    HRESULT PutProperty(DISPID id, const VARIANT& value);

    SinkList& sinks() { return sinks_; }

    // Tree building (the parser and fragment writes).
    void AppendChild(NodePtr child);
    void RemoveChildren();

private:
    friend class Document;
    // `span_cells`, when showing: the cells that tables with spans may still lay out.
    struct Shown;
    // `shown`, when showing: what the page's ceilings still allow; `flat`: inside a table
    // given as plain blocks.
    void Serialize(std::string& out, Shown* shown = nullptr, bool drop_spans = false, bool flat = false) const;
    // A text as shown: within the page's work budget (cut where it runs out), long words
    // given break opportunities.
    void ShowText(std::string& out, Shown& shown) const;
    void SetDocument(const std::weak_ptr<Document>& doc);
    NodePtr FindGroupRoot() const;
    // The node's document (while it is in one) changed as written out.
    void Changed() const;

    Kind kind_;
    std::string tag_;
    std::string text_;
    std::vector<std::pair<std::string, std::string>> attributes_;
    std::unique_ptr<std::unordered_map<std::string, size_t>> attribute_index_; // name: place, once many
    std::vector<NodePtr> children_;
    std::weak_ptr<Node> parent_;
    std::weak_ptr<Document> document_;
    std::optional<std::string> value_;
    bool checked_ = false;
    bool indeterminate_ = false;
    bool selected_ = false;
    SinkList sinks_;
};

// Ceilings of what a page may make: nodes kept (the rest of a larger page is dropped),
// attributes in one tag (a page with more is cut before that tag), cells of a table's grid
// when shown.
inline constexpr size_t kMaxPageNodes = 65536;
inline constexpr size_t kMaxTagAttributes = 256;
inline constexpr size_t kMaxTableCells = 65536;

// A table's border, cell padding and cell spacing when shown, in pixels at most.
inline constexpr size_t kMaxTableFrame = 100;
// Tables shown within one another, at most (a page whose layout would cost more gets fewer:
// TableCeiling).
inline constexpr int kMaxTableNesting = 8;
// The layout work a page's tables within tables may add, in units of about one element or
// 20 characters of text laid out once: a page may cost this much, or twice what it costs
// with no table nested in another, whichever is more.
inline constexpr double kTableLayoutBudget = 8192;
// How many tables deep the page below `root` is shown: kMaxTableNesting, or fewer (never
// below one) when its layout would cost more than kTableLayoutBudget allows.
int TableCeiling(const Node& root);

// The page as a text browser is given it to show: parsed into the page model and written
// out within the model's ceilings (DisplayHTML of its root). Whatever shows a page takes it
// from here.
std::string DisplayPage(const std::string& html, const SheetReader& read_sheet = {});

// The first part of a page as DisplayHTML writes it, for a browser to show while it reads the
// whole: the page up to the first of the body's own elements that starts after about `bytes`
// of its content, closed as the page is. A page whose body's own elements are larger (one
// element holding it all) ends instead before the first element past `bytes` at the least
// depth, the elements around it closed. Empty when the page has no such place.
// A part also ends so past `cells` table cells (a browser lays out each table of the part whole,
// cell by cell, before it shows any of it: a table of small cells takes it many times as long
// as paragraphs of the same bytes).
std::string FirstPartOfShownPage(const std::string& shown, size_t bytes, size_t cells = SIZE_MAX);

// Where the first tag that the parser may read with more than `most` attributes starts, or
// npos. Attributes count however they are written (bare, with values, quoted or not), and
// text that only looks like a tag (in a comment, a script) counts as a tag.
size_t CrowdedTag(std::string_view html, size_t most);

class Document : public std::enable_shared_from_this<Document> {
public:
    // Parses a page; the document is "loading" until Complete.
    static std::shared_ptr<Document> Parse(const std::string& html, const std::string& url = "about:blank");

    const std::string& url() const { return url_; }
    const std::string& readyState() const { return ready_state_; }
    // Marks the document "complete" and raises the ready-state change on the document.
    void Complete();
    std::string title() const;
    NodePtr documentElement() const { return root_; }
    NodePtr body() const;

    // all.item(name): the elements whose id or name is `name`, in document order.
    std::vector<NodePtr> AllItem(const std::string& name) const;
    // Every element in document order.
    std::vector<NodePtr> AllElements() const;

    // The window's current event: set only while an event is dispatched.
    Event* CurrentEvent() const { return current_event_; }
    // Raises an event at `source` (nullptr: the document itself): the sinks of the source,
    // then of each ancestor, then the document's, until one cancels bubbling. FALSE when a
    // sink answered FALSE or set the return value FALSE (the default action is cancelled).
    bool FireEvent(const NodePtr& source, DISPID id);

    SinkList& sinks() { return sinks_; }

    // Whether the parser left out the page's end at an element nested past its depth (shown
    // with the note of a page cut).
    bool nested_too_deep() const { return nested_too_deep_; }
    // Whether the page's end was left out at the node ceiling (kMaxPageNodes) or at a tag with
    // more attributes than kMaxTagAttributes (shown with the note of a page cut).
    bool cut_short() const { return cut_short_; }

    // Counts the changes of the document as DisplayHTML writes it out: nodes added or removed,
    // attributes written. A browser that shows the page as it stood at a count need not write
    // it out again while the count stays. Form state (values, checks, the selection) is not
    // written out and does not count.
    uint64_t revision() const { return revision_; }

    NodePtr focused() const { return focused_.lock(); }
    // Elements scrolled into view, in order, with the alignment asked for.
    const std::vector<std::pair<std::weak_ptr<Node>, bool>>& scrolled() const { return scrolled_; }

private:
    friend class Node;
    Document() = default;
    static NodePtr ParseFragment(const std::string& html, const std::string& context_tag,
                                 std::vector<NodePtr>* nodes);

    std::string url_;
    std::string ready_state_ = "loading";
    NodePtr root_;
    Event* current_event_ = nullptr;
    SinkList sinks_;
    std::weak_ptr<Node> focused_;
    std::vector<std::pair<std::weak_ptr<Node>, bool>> scrolled_;
    bool nested_too_deep_ = false;
    bool cut_short_ = false;
    uint64_t revision_ = 0;
};

} // namespace hv::html
