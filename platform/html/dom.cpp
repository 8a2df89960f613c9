#include "platform/html/dom.h"

#include "platform/html/bounds.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <string_view>

namespace hv::html {

namespace {

struct PropertyEntry {
    DISPID id;
    const char* name;
};
constexpr std::array<PropertyEntry, 11> kProperties{{
    {kPropValue, "value"},
    {kPropChecked, "checked"},
    {kPropIndeterminate, "indeterminate"},
    {kPropSelectedIndex, "selectedIndex"},
    {kPropInnerText, "innerText"},
    {kPropInnerHtml, "innerHTML"},
    {kPropId, "id"},
    {kPropClassName, "className"},
    {kPropTagName, "tagName"},
    {kPropName, "name"},
    {kPropHref, "href"},
}};

bool IsVoidElement(const std::string& tag) {
    // Asked for every element a page shows: looked up, not searched.
    static const std::unordered_set<std::string_view> kVoid = {"area",  "base",   "br",    "col",  "embed",
                                                               "hr",    "img",    "input", "link", "meta",
                                                               "param", "source", "track", "wbr"};
    return kVoid.count(tag) != 0;
}

void Escape(std::string& out, const std::string& text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (attribute) {
                    out += "&quot;";
                    break;
                }
                [[fallthrough]];
            default: out += c;
        }
    }
}

std::string ToLower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The variant's value as text; numbers in the C locale's form.
std::string VariantText(const VARIANT& v) {
    switch (v.vt) {
        case VT_BSTR: return v.bstrVal;
        case VT_I4: return std::to_string(v.lVal);
        case VT_BOOL: return v.boolVal ? "true" : "false";
        case VT_R8: {
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, v.dblVal, std::chars_format::general, 15);
            return std::string(buf, r.ptr);
        }
        default: return {};
    }
}

bool VariantTruth(const VARIANT& v) {
    switch (v.vt) {
        case VT_BOOL: return v.boolVal != VARIANT_FALSE;
        case VT_I4: return v.lVal != 0;
        case VT_R8: return v.dblVal != 0;
        case VT_BSTR: return !v.bstrVal.empty();
        default: return false;
    }
}

// Deeper nesting than this is dropped: the tree is walked recursively, and no page of ours
// comes near it.
constexpr int kMaxDepth = 512;

// `dropped`: set when a node is left out (past the budget or the depth).
NodePtr Convert(xmlNode* x, size_t* budget, bool* dropped, int depth = 0) {
    NodePtr n;
    if (depth > kMaxDepth || *budget == 0) {
        *dropped = true;
        return n;
    }
    --*budget;
    switch (x->type) {
        case XML_ELEMENT_NODE: {
            n = std::make_shared<Node>(Node::Kind::element, ToLower(reinterpret_cast<const char*>(x->name)));
            for (xmlAttr* a = x->properties; a; a = a->next) {
                xmlChar* value = xmlNodeListGetString(x->doc, a->children, 1);
                n->SetAttribute(ToLower(reinterpret_cast<const char*>(a->name)),
                                value ? reinterpret_cast<const char*>(value) : "");
                xmlFree(value);
            }
            for (xmlNode* c = x->children; c; c = c->next) {
                if (NodePtr child = Convert(c, budget, dropped, depth + 1)) n->AppendChild(child);
            }
            break;
        }
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            n = std::make_shared<Node>(Node::Kind::text, x->content ? reinterpret_cast<const char*>(x->content) : "");
            break;
        case XML_COMMENT_NODE:
            n = std::make_shared<Node>(Node::Kind::comment,
                                       x->content ? reinterpret_cast<const char*>(x->content) : "");
            break;
        default: break;
    }
    return n;
}

} // namespace

// libxml2 reads a start tag's attributes from "<name" to the '>' (or "/>") outside a quoted
// value, checking each new name against every one before it. Which "<name" really starts a
// tag depends on comments, scripts and the like, so each is read as if it did, the way the
// parser reads a tag; readings that reach the same state at the same place read alike from
// there on, so they merge, keeping the most attributes: a few states per character.
size_t CrowdedTag(std::string_view html, size_t most) {
    // What the parser does next, in its start tag.
    enum State { kTagName, kBetween, kName, kAfterName, kAfterEquals, kDouble, kSingle, kUnquoted, kBogus, kStates };
    struct Reading {
        size_t attributes = 0;
        size_t start = std::string_view::npos; // the '<'; npos: no reading in this state
    };
    // The parser's names: ASCII letters, digits and ":-_.", at most 100 characters (a longer
    // run goes on as the next name).
    constexpr size_t kNameRun = 100;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto name_start = [&](char c) { return letter(c) || c == '_' || c == ':' || c == '.'; };
    const auto name_char = [&](char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-'; };
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };

    std::array<Reading, kStates> now{}, next{};
    size_t run = 0; // name characters before this one, in a row
    size_t crowded = std::string_view::npos;
    const auto keep = [&](State s, Reading r) {
        if (next[s].start == std::string_view::npos || r.attributes > next[s].attributes) next[s] = r;
    };
    for (size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        const bool closes = c == '>' || (c == '/' && i + 1 < html.size() && html[i + 1] == '>');
        run = name_char(c) ? (i > 0 && name_char(html[i - 1]) ? run + 1 : 0) : 0;
        const bool name_goes_on = name_char(c) && (run == 0 || run % kNameRun != 0); // 0: a tag's first
        next.fill({});
        for (int s = 0; s < kStates; ++s) {
            Reading r = now[s];
            if (r.start == std::string_view::npos) continue;
            State state = static_cast<State>(s);
            // Steps that look at this character without taking it, until one takes it.
            for (;;) {
                if (state == kTagName || state == kName) {
                    if (name_goes_on) break;
                    state = state == kTagName ? kBetween : kAfterName;
                } else if (state == kAfterName) {
                    if (blank(c)) break;
                    if (c == '=') {
                        state = kAfterEquals;
                        break;
                    }
                    state = kBetween;
                } else if (state == kAfterEquals) {
                    if (blank(c)) break;
                    if (c == '"' || c == '\'') {
                        state = c == '"' ? kDouble : kSingle;
                        break;
                    }
                    state = kUnquoted;
                } else if (state == kUnquoted) {
                    if (!blank(c) && c != '>') break;
                    state = kBetween;
                } else if (state == kDouble || state == kSingle) {
                    if (c == (state == kDouble ? '"' : '\'')) state = kBetween;
                    break;
                } else if (state == kBogus) {
                    if (!blank(c) && !closes) break;
                    state = kBetween;
                } else { // kBetween
                    if (closes) state = kStates; // the tag ends
                    else if (blank(c)) break;
                    else if (name_start(c)) {
                        state = kName;
                        if (++r.attributes > most && crowded == std::string_view::npos) crowded = r.start;
                    } else {
                        state = kBogus;
                    }
                    break;
                }
            }
            if (state != kStates) keep(state, r);
        }
        if (crowded != std::string_view::npos) return crowded;
        if (c == '<' && i + 1 < html.size() && name_start(html[i + 1])) keep(kTagName, Reading{0, i});
        now.swap(next);
    }
    return std::string_view::npos;
}

namespace {
// What this thread's parse has made so far: elements started, and nodes of the root's tree
// (in the order the tree is walked: each node is added as the parser reaches it), whether it
// stopped at its depth and whether it stopped at the node ceiling.
struct ParseCount {
    size_t elements = 0;
    size_t nodes = 0;
    bool too_deep = false;
    bool full = false;
    const xmlNode* counted_parent = nullptr; // an element known to be in the root's tree
};
thread_local ParseCount* g_parse = nullptr;

// The parser's node that content goes to, when it is in the root's tree (the document's
// first element and what is under it: what the page model keeps).
xmlNode* RootTreeNode(xmlParserCtxtPtr ctxt) {
    xmlNode* node = ctxt->node;
    if (!node || !ctxt->myDoc) return nullptr;
    if (node == g_parse->counted_parent) return node;
    const xmlNode* top = node;
    while (top->parent && top->parent->type != XML_DOCUMENT_NODE &&
           top->parent->type != XML_HTML_DOCUMENT_NODE)
        top = top->parent;
    if (top != xmlDocGetRootElement(ctxt->myDoc)) return nullptr;
    g_parse->counted_parent = node;
    return node;
}

// A node added to the root's tree: past the ceiling the parser stops (none after it is kept).
void CountNode(xmlParserCtxtPtr ctxt) {
    if (++g_parse->nodes > kMaxPageNodes) {
        g_parse->full = true;
        xmlStopParser(ctxt);
    }
}

// Runs the parser's own step for content (text, a comment...), counting the node it adds.
template <typename Step> void CountingContent(void* context, Step step) {
    const auto ctxt = static_cast<xmlParserCtxtPtr>(context);
    xmlNode* parent = g_parse ? RootTreeNode(ctxt) : nullptr;
    xmlNode* const last = parent ? parent->last : nullptr;
    step();
    if (parent && parent->last != last) CountNode(ctxt);
}

// Parses a whole page; the root html element, or nullptr. `too_deep`: whether the parser
// stopped at its depth ceiling (libxml2 reads no element nested past 256 levels, nor anything
// after it); `cut_short`: whether the page's end was left out at the node ceiling or at a
// tag with more attributes than kMaxTagAttributes.
NodePtr ParseTree(const std::string& html, bool* too_deep = nullptr, bool* cut_short = nullptr) {
    static const std::string kEmptyPage = "<html><head></head><body></body></html>";
    const std::string& page = html.empty() ? kEmptyPage : html;
    const size_t crowded = CrowdedTag(page, kMaxTagAttributes);
    const size_t read = crowded != std::string::npos ? crowded : page.size();
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
    // The parser stops at the first node past the node ceiling: every node before it is read
    // by then (text goes to the tree before the tag after it), and a page of a million tags
    // costs no more than one at the ceiling.
    htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
    if (!ctxt) return nullptr;
    ctxt->sax->startElement = [](void* context, const xmlChar* name, const xmlChar** attributes) {
        const auto parser = static_cast<xmlParserCtxtPtr>(context);
        if (g_parse && ++g_parse->elements > kMaxPageNodes) {
            xmlStopParser(parser);
            return;
        }
        xmlNode* const before = parser->node;
        xmlSAX2StartElement(context, name, attributes);
        if (!g_parse) return;
        // It halts there.
        if (parser->instate == XML_PARSER_EOF) {
            g_parse->too_deep = true;
            return;
        }
        if (parser->node != before && parser->node && RootTreeNode(parser)) CountNode(parser);
    };
    ctxt->sax->characters = [](void* context, const xmlChar* text, int length) {
        CountingContent(context, [&] { xmlSAX2Characters(context, text, length); });
    };
    ctxt->sax->ignorableWhitespace = [](void* context, const xmlChar* text, int length) {
        CountingContent(context, [&] { xmlSAX2IgnorableWhitespace(context, text, length); });
    };
    ctxt->sax->cdataBlock = [](void* context, const xmlChar* text, int length) {
        CountingContent(context, [&] { xmlSAX2CDataBlock(context, text, length); });
    };
    ctxt->sax->comment = [](void* context, const xmlChar* text) {
        CountingContent(context, [&] { xmlSAX2Comment(context, text); });
    };
    ctxt->sax->processingInstruction = [](void* context, const xmlChar* target, const xmlChar* data) {
        CountingContent(context, [&] { xmlSAX2ProcessingInstruction(context, target, data); });
    };
    ParseCount count;
    g_parse = &count;
    htmlDocPtr doc = htmlCtxtReadMemory(ctxt, page.data(), static_cast<int>(read), nullptr, "UTF-8", options);
    g_parse = nullptr;
    if (too_deep) *too_deep = count.too_deep;
    bool dropped = count.elements > kMaxPageNodes || count.full || crowded != std::string::npos;
    htmlFreeParserCtxt(ctxt);
    if (!doc) return nullptr;
    NodePtr root;
    for (xmlNode* x = doc->children; x; x = x->next) {
        if (x->type == XML_ELEMENT_NODE) {
            size_t budget = kMaxPageNodes;
            root = Convert(x, &budget, &dropped);
            break;
        }
    }
    if (cut_short) *cut_short = dropped;
    xmlFreeDoc(doc);
    return root;
}

void ForEachElement(const NodePtr& n, const std::function<void(const NodePtr&)>& visit) {
    if (!n || !n->IsElement()) return;
    visit(n);
    for (const NodePtr& c : n->children()) ForEachElement(c, visit);
}

// A single-choice select shows its first option when none is selected.
void NormaliseSelects(const NodePtr& root) {
    ForEachElement(root, [](const NodePtr& e) {
        if (e->tag() != "select" || e->GetAttribute("multiple")) return;
        auto opts = e->options();
        if (!opts.empty() && e->selectedIndex() < 0) e->setSelectedIndex(0);
    });
}

} // namespace

DISPID PropertyId(const std::string& name) {
    for (const auto& p : kProperties) {
        if (name == p.name) return p.id;
    }
    return 0;
}

std::string PropertyName(DISPID id) {
    for (const auto& p : kProperties) {
        if (id == p.id) return p.name;
    }
    return {};
}

// ---- sinks ------------------------------------------------------------------------------------------
SinkList::~SinkList() {
    for (auto& s : sinks_) s.second->Release();
}

DWORD SinkList::Advise(IEventSink* sink) {
    if (!sink) return 0;
    sink->AddRef();
    sinks_.emplace_back(next_cookie_, sink);
    return next_cookie_++;
}

bool SinkList::Unadvise(DWORD cookie) {
    auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.first == cookie; });
    if (it == sinks_.end()) return false;
    IEventSink* sink = it->second;
    sinks_.erase(it);
    sink->Release();
    return true;
}

std::vector<IEventSink*> SinkList::Snapshot() const {
    std::vector<IEventSink*> out;
    for (const auto& s : sinks_) {
        s.second->AddRef();
        out.push_back(s.second);
    }
    return out;
}

// ---- nodes -------------------------------------------------------------------------------------------
Node::Node(Kind kind, std::string name_or_text) : kind_(kind) {
    if (kind == Kind::element) tag_ = std::move(name_or_text);
    else text_ = std::move(name_or_text);
}

std::shared_ptr<Document> Node::document() const { return document_.lock(); }

std::optional<std::string> Node::GetAttribute(const std::string& name) const {
    if (attribute_index_) {
        const auto it = attribute_index_->find(name);
        if (it != attribute_index_->end()) return attributes_[it->second].second;
        return std::nullopt;
    }
    for (const auto& a : attributes_) {
        if (a.first == name) return a.second;
    }
    return std::nullopt;
}

void Node::SetAttribute(const std::string& name, const std::string& value) {
    // A few attributes are looked up in turn; a tag with many gets an index, so that adding
    // each of a crowded tag's attributes does not look through all before it.
    constexpr size_t kIndexedFrom = 16;
    if (attribute_index_) {
        const auto [it, added] = attribute_index_->emplace(name, attributes_.size());
        if (!added) {
            if (attributes_[it->second].second == value) return;
            attributes_[it->second].second = value;
            Changed();
            return;
        }
    } else {
        for (auto& a : attributes_) {
            if (a.first == name) {
                if (a.second == value) return;
                a.second = value;
                Changed();
                return;
            }
        }
    }
    Changed();
    attributes_.emplace_back(name, value);
    if (!attribute_index_ && attributes_.size() >= kIndexedFrom) {
        attribute_index_ = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = 0; i < attributes_.size(); ++i) attribute_index_->emplace(attributes_[i].first, i);
    }
    if (name == "checked") checked_ = true;
    if (name == "selected") selected_ = true;
}

void Node::SetDocument(const std::weak_ptr<Document>& doc) {
    // A node's children are in its document: a node in this one already is with all below it
    // (a tree built child by child is not walked again at each level).
    if (!document_.owner_before(doc) && !doc.owner_before(document_)) return;
    document_ = doc;
    for (const NodePtr& c : children_) c->SetDocument(doc);
}

void Node::Changed() const {
    if (const auto doc = document_.lock()) ++doc->revision_;
}

void Node::AppendChild(NodePtr child) {
    Changed();
    child->parent_ = weak_from_this();
    child->SetDocument(document_);
    children_.push_back(std::move(child));
}

void Node::RemoveChildren() {
    if (!children_.empty()) Changed();
    for (const NodePtr& c : children_) {
        c->parent_.reset();
        c->SetDocument({});
    }
    children_.clear();
}

std::string Node::innerText() const {
    if (kind_ == Kind::text) return text_;
    std::string out;
    for (const NodePtr& c : children_) {
        if (c->kind_ != Kind::comment) out += c->innerText();
    }
    return out;
}

void Node::setInnerText(const std::string& text) {
    if (!IsElement()) return;
    RemoveChildren();
    if (!text.empty()) AppendChild(std::make_shared<Node>(Kind::text, text));
}

namespace {
// A span attribute as the table model reads it: 1 unless a number from 1 to `most`.
size_t Span(const Node& cell, const char* name, size_t most) {
    // As generously as a browser reads it: spaces around it and a '+' before it.
    const std::string text = cell.GetAttribute(name).value_or("");
    std::string_view v = text;
    while (!v.empty() && isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    size_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc::result_out_of_range) return most;
    if (ec != std::errc() || n == 0) return 1;
    (void)end;
    return std::min(n, most);
}

// The spans a browser takes at most: a longer one is taken as this long.
constexpr size_t kMostColumnsSpanned = 1000;
constexpr size_t kMostRowsSpanned = 65534;

// A table's rows by row group: the rows of each head, body and foot, and each run of rows
// directly in the table (a browser puts such a run in a body of its own).
std::vector<std::vector<const Node*>> RowGroups(const Node& table) {
    std::vector<std::vector<const Node*>> groups;
    bool in_run = false;
    for (const NodePtr& c : table.children()) {
        if (!c->IsElement()) continue;
        if (c->tag() == "tr") {
            if (!in_run) groups.emplace_back();
            groups.back().push_back(c.get());
            in_run = true;
            continue;
        }
        in_run = false;
        if (c->tag() == "thead" || c->tag() == "tbody" || c->tag() == "tfoot") {
            groups.emplace_back();
            for (const NodePtr& r : c->children())
                if (r->IsElement() && r->tag() == "tr") groups.back().push_back(r.get());
        }
    }
    return groups;
}

bool IsCell(const Node& n) {
    return n.IsElement() && (n.tag() == "td" || n.tag() == "th");
}

// A table's grid as a browser lays it out. Each cell's spans are taken as a browser takes
// them: a colspan of at most kMostColumnsSpanned, a rowspan of at most kMostRowsSpanned and
// never past the end of its row group; the cells are placed row by row, each in the first
// column free of the rowspans above; and a column in which no cell starts is part of the one
// before (a browser gives it no width of its own). So no span reaches past the columns and
// rows the table has: a one-cell table spanning thousands of both is one cell.
struct TableGrid {
    size_t cells = 0;   // its rows times its columns
    size_t width = 0;   // its columns
    // Its largest run of rows that spans hold together (rows it may not be split between), and
    // that run's cells (its rows times the table's columns).
    size_t held_rows = 0, held_cells = 0;
    bool spans = false; // a cell spans more than one row or column
    bool placed = true; // false: placing its cells took more than the steps left (no grid)
    // The cells that span more than one row or column, with those spans (columns, rows).
    std::unordered_map<const Node*, std::pair<size_t, size_t>> cell_spans;
    // Its rows that no span from a row above reaches into (the first row not counted): the
    // table may be shown split before them.
    std::unordered_set<const Node*> open_rows;
    // A table of one row of one cell: that row and cell.
    const Node* only_row = nullptr;
    const Node* only_cell = nullptr;

    // `steps`: the columns placing may still look at (taken from), for the page.
    TableGrid(const Node& table, size_t* steps) {
        struct Placed {
            const Node* cell;
            size_t column, columns, rows;
        };
        std::vector<Placed> placed_cells;
        std::vector<size_t> starts; // columns where a cell starts
        // Per column: the row a rowspan above keeps it to, and the column past that span.
        struct Taken {
            size_t until_row = 0, past_column = 0;
        };
        std::vector<Taken> taken;
        size_t row = 0, reach = 0; // reach: the row the rowspans so far keep to
        size_t held_from = 0;      // where the run of rows held together going on starts
        for (const auto& group : RowGroups(table)) {
            const size_t group_end = row + group.size();
            for (const Node* tr : group) {
                if (row > 0 && reach <= row) {
                    open_rows.insert(tr);
                    held_rows = std::max(held_rows, row - held_from);
                    held_from = row;
                }
                size_t column = 0;
                for (const NodePtr& c : tr->children()) {
                    if (!IsCell(*c)) continue;
                    while (column < taken.size() && taken[column].until_row > row) {
                        column = taken[column].past_column;
                        if (*steps == 0) {
                            placed = false;
                            return;
                        }
                        --*steps;
                    }
                    const size_t columns = Span(*c, "colspan", kMostColumnsSpanned);
                    const size_t rows = std::min(Span(*c, "rowspan", kMostRowsSpanned), group_end - row);
                    if (rows > 1) {
                        if (*steps < columns) {
                            placed = false;
                            return;
                        }
                        *steps -= columns;
                        if (taken.size() < column + columns) taken.resize(column + columns);
                        for (size_t i = column; i < column + columns; ++i)
                            taken[i] = {row + rows, column + columns};
                        reach = std::max(reach, row + rows);
                    }
                    starts.push_back(column);
                    placed_cells.push_back({c.get(), column, columns, rows});
                    column += columns;
                }
                ++row;
            }
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        for (const Placed& p : placed_cells) {
            const auto first = std::lower_bound(starts.begin(), starts.end(), p.column);
            const auto past = std::lower_bound(first, starts.end(), p.column + p.columns);
            const size_t columns = std::max<size_t>(1, static_cast<size_t>(past - first));
            if (columns > 1 || p.rows > 1) cell_spans.emplace(p.cell, std::make_pair(columns, p.rows));
        }
        spans = !cell_spans.empty();
        width = starts.size();
        cells = row * width;
        held_rows = std::max(held_rows, row - held_from);
        held_cells = held_rows * width;
        if (row == 1 && placed_cells.size() == 1) {
            only_cell = placed_cells[0].cell;
            only_row = only_cell->parent().get();
        }
    }
};
} // namespace

namespace {
const std::map<const Node*, std::vector<std::string>> kNoSheets;

// What a page held in a table of one cell is split within: the table, its row and cell, and
// inside the cell the elements that may be closed and opened again without a change of look:
// their open tags, from the outermost in. (Tables within it that hold much are shown as plain
// blocks: TableCeiling.)
struct CellChain {
    struct Link {
        const Node* node;
        std::string open;
        bool in_cell; // the cell or an element inside it
    };
    std::vector<Link> links;
    size_t since = 0; // where in what is written the table shown last starts
};

bool Reopens(const std::string& t) {
    static const char* const kTags[] = {"div", "center", "font",   "form",  "span", "b", "i",
                                        "u",   "em",     "strong", "small", "big",  "tt"};
    return std::any_of(std::begin(kTags), std::end(kTags), [&](const char* k) { return t == k; });
}
} // namespace

struct Node::Shown {
    size_t span_cells = kMaxTableCells; // the cells that tables with spans may still lay out
    // The columns placing the page's tables' cells may still look at (TableGrid).
    size_t span_steps = 16 * kMaxTableCells;
    const TableGrid* grid = nullptr; // of the table whose rows are being shown
    // The rows of the table being shown that a browser lays out as one table, and the cells of
    // its widest row: it makes up cells for each shorter row up to that width.
    // (With spans: the cells of its rows instead.)
    struct TableRun {
        size_t rows = 0, width = 0, span_cells = 0;
        const std::string* open = nullptr; // the table's open tag
    };
    TableRun* table_run = nullptr;
    CellChain* chain = nullptr;      // the page's tables of one cell being shown
    int table_ceiling = kMaxTableNesting;
    int tables = 0;        // tables shown around the node
    bool in_table = false; // inside a shown table, outside its cells
    double in_cells = 1;   // what the work of content weighs in the shown cells around it
    // The page's budgets (bounds.h): layout work and height spent so far.
    double work = 0;
    double extent = 0;
    // Text as it is laid out here: font size, line height, letter spacing and the width of a
    // line in pixels, whether its own line breaks count, whether it is laid out at all (not in
    // the head, a script or a style).
    double font = kPlainFont;
    double line = kPlainFont * 1.25;
    double line_factor = 0; // a line height set as a factor of the font, which text inherits
    double spacing = 0;
    double width = kLayoutWidth;
    bool preformatted = false;
    bool laid_out = true;
    size_t run = 0;           // characters of the word going on
    size_t block = 0;         // bytes of the paragraph going on
    double cell_work = kCellWork; // the work of a cell of the row going on
    bool sheets = true;       // the page's style sheets are shown
    // The sheets (bounded) each link or style element brings in: written in its place, before its own.
    const std::map<const Node*, std::vector<std::string>>* linked = &kNoSheets;
    bool cut = false;         // the work budget ran out: nothing more is written
    bool dropped = false;     // the parser left out the page's end (nested past its depth)
    bool noted = false;       // kPageCutNote is written

    // The text's look as it was before an element.
    void RestoreLook(const Shown& before) {
        font = before.font;
        line = before.line;
        line_factor = before.line_factor;
        spacing = before.spacing;
        width = before.width;
        preformatted = before.preformatted;
        laid_out = before.laid_out;
    }
};

namespace {
// A link whose sheet a browser reads: one of type text/css.
bool IsSheetLink(const Node& e) {
    if (e.tag() != "link") return false;
    std::string type = e.GetAttribute("type").value_or("");
    for (char& c : type)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return type == "text/css";
}

bool IsTablePart(const std::string& t) {
    return t == "table" || t == "thead" || t == "tbody" || t == "tfoot" || t == "tr" || t == "td" || t == "th" ||
           t == "caption" || t == "col" || t == "colgroup";
}

// The layout work of the nodes below `node` by the tables around them (`tables` here).
void TableWork(const Node& node, size_t tables, std::vector<double>* work) {
    if (node.kind() == Node::Kind::comment) return;
    if (work->size() <= tables) work->resize(tables + 1, 0);
    (*work)[tables] += node.IsElement() ? 1 : 1 + static_cast<double>(node.text().size()) / 20;
    const size_t inside = tables + (node.IsElement() && node.tag() == "table" ? 1 : 0);
    for (const NodePtr& c : node.children()) TableWork(*c, inside, work);
}
} // namespace

int TableCeiling(const Node& root) {
    std::vector<double> work;
    TableWork(root, 0, &work);
    // Each table level shown doubles the work of what is inside it.
    const auto cost = [&](int ceiling) {
        double sum = 0;
        for (size_t j = 0; j < work.size(); ++j)
            sum += work[j] * static_cast<double>(1u << std::min<size_t>(j, static_cast<size_t>(ceiling)));
        return sum;
    };
    const double allowed = std::max(kTableLayoutBudget, 2 * cost(0));
    int ceiling = kMaxTableNesting;
    while (ceiling > 1 && cost(ceiling) > allowed) --ceiling;
    return ceiling;
}

namespace {
// The text below a node that a browser lays out: its bytes, and the lines it may start
// (each text, each line break, each of its own line breaks).
struct TextSize {
    double bytes = 0;
    double lines = 0;
};

bool LaidOut(const std::string& tag) { return tag != "head" && tag != "title" && tag != "style" && tag != "script"; }

void MeasureText(const Node& node, TextSize* size) {
    if (node.kind() == Node::Kind::text) {
        size->bytes += static_cast<double>(node.text().size());
        size->lines += 1 + static_cast<double>(std::count(node.text().begin(), node.text().end(), '\n'));
        return;
    }
    if (!node.IsElement() || !LaidOut(node.tag())) return;
    if (node.tag() == "br") size->lines += 1;
    for (const NodePtr& c : node.children()) MeasureText(*c, size);
}

// The height text of that size takes in a font, line height, spacing and line width (pixels):
// a character is taken as wide as 0.6 of its font, and a line holds at least one.
double TextHeight(const TextSize& size, double font, double line, double spacing, double width) {
    const double per_line = std::max(1.0, width / (0.6 * font + spacing));
    return size.bytes / per_line * line + size.lines * line;
}

// What a tag's own margins take from a line's width, in pixels.
double TagIndent(const std::string& t) {
    if (t == "blockquote") return 80;
    return t == "ul" || t == "ol" || t == "dir" || t == "menu" || t == "dd" ? 40 : 0;
}

size_t Depth(const Node& node) {
    size_t most = 0;
    for (const NodePtr& c : node.children()) most = std::max(most, Depth(*c));
    return most + 1;
}

// The line height of text in `font` when nothing sets one (a browser's default is about
// 1.2 of the font), or as set.
double LineOf(double font, double line) { return std::max(line, font * 1.25); }

bool IsList(const std::string& t) { return t == "ul" || t == "ol" || t == "dir" || t == "menu"; }
bool IsPreformatted(const std::string& t) {
    return t == "pre" || t == "xmp" || t == "listing" || t == "plaintext" || t == "textarea";
}
} // namespace

void Node::ShowText(std::string& out, Shown& shown) const {
    double work = 1 + static_cast<double>(text_.size()) / kTextBytesPerWork;
    if (shown.preformatted) work += static_cast<double>(std::count(text_.begin(), text_.end(), '\n'));
    work *= shown.in_cells;
    if (shown.work + work <= kPageLayoutBudget) {
        shown.work += work;
        AppendBreakableText(out, text_, &shown.run, &shown.block);
        return;
    }
    // What the budget still allows of the text, ending where a character ends.
    const double left = std::max(0.0, (kPageLayoutBudget - shown.work) / shown.in_cells - 1);
    size_t keep = std::min(text_.size(), static_cast<size_t>(left * kTextBytesPerWork));
    if (shown.preformatted) keep = std::min(keep, static_cast<size_t>(left));
    while (keep > 0 && keep < text_.size() && (static_cast<unsigned char>(text_[keep]) & 0xC0) == 0x80) --keep;
    AppendBreakableText(out, std::string_view(text_).substr(0, keep), &shown.run, &shown.block);
    shown.work = kPageLayoutBudget;
    shown.cut = true;
}

void Node::Serialize(std::string& out, Shown* shown, bool drop_spans, bool flat) const {
    switch (kind_) {
        case Kind::text:
            if (!shown || !shown->laid_out) Escape(out, text_, false);
            else if (!shown->cut) ShowText(out, *shown);
            return;
        case Kind::comment:
            if (!shown || !shown->cut) out += "<!--" + text_ + "-->";
            return;
        case Kind::element: break;
    }
    if (shown) {
        if (shown->cut) return;
        const bool cell = tag_ == "td" || tag_ == "th";
        double made_up = 0; // cells a browser makes up for this row and the shorter ones before it
        if (tag_ == "tr") {
            // A cell weighs more the more cells its row has (a browser sizes the row's columns
            // against one another).
            size_t cells = 0;
            for (const NodePtr& c : children_) cells += IsCell(*c);
            shown->cell_work = kCellWork + kCellWorkPerColumnDoubling * std::log2(std::max<double>(1, cells));
            // (A grid that spans make is counted whole with its table.)
            if (shown->in_table && shown->table_run && !(shown->grid && shown->grid->spans)) {
                Shown::TableRun& run = *shown->table_run;
                const size_t width = std::max(run.width, cells);
                made_up = static_cast<double>((width - run.width) * run.rows + (width - cells));
                ++run.rows;
                run.width = width;
            }
        }
        const double work =
            (1 + (cell ? shown->cell_work : 0) + (tag_ == "img" ? kPictureWork : 0) +
             (tag_ == "table" ? kTableWork : 0) + (tag_ == "tr" && shown->in_table ? kRowWork : 0) +
             (tag_ == "li" ? kListItemWork : 0) + (GetAttribute("style") ? kStyleWork : 0) +
             made_up * kCellWork) *
            shown->in_cells;
        if (shown->work + work > kPageLayoutBudget) {
            shown->cut = true;
            return;
        }
        shown->work += work;
        if (IsBlockTag(tag_)) {
            shown->block = 0;
            shown->run = 0;
        } else if (tag_ == "img") {
            if (shown->block >= kMaxBlockBytes) {
                out += kBlockBreak;
                shown->block = 0;
            }
            shown->block += kPictureBlockBytes;
        }
    }
    if (shown && (tag_ == "style" || tag_ == "link")) {
        // The sheets it links or imports, in its place before its own; never the link itself.
        const auto it = shown->linked->find(this);
        if (shown->sheets && it != shown->linked->end()) {
            for (const std::string& sheet : it->second) {
                out += "<style>";
                Escape(out, sheet, false);
                out += "</style>";
            }
        }
        if (IsSheetLink(*this)) return;
    }
    // Shown as plain blocks, content kept: a table past the ceiling and every table part
    // inside it, a table's part outside any table, and a table in a table but outside its
    // cells (a browser would make a table or a cell of its own around either, and nest the
    // tables beside it in that one).
    if (shown && IsTablePart(tag_) &&
        (flat || (tag_ == "table" ? shown->tables >= shown->table_ceiling || shown->in_table : !shown->in_table))) {
        if (tag_ == "col" || tag_ == "colgroup") return;
        const bool block = tag_ != "thead" && tag_ != "tbody" && tag_ != "tfoot";
        if (block) out += "<div>";
        // What a stray part holds is shown as anywhere else; what a table past the ceiling
        // holds, flat.
        const bool flat_inside = flat || (tag_ == "table" && !shown->in_table);
        const bool was_in_table = shown->in_table;
        shown->in_table = false;
        for (const NodePtr& c : children_) c->Serialize(out, shown, true, flat_inside);
        shown->in_table = was_in_table;
        if (block) out += "</div>";
        shown->block = 0;
        return;
    }
    const bool cell = tag_ == "td" || tag_ == "th";
    // Lengths as shown: each within a screen's, and together within the page's height budget
    // (past it, the element is shown without its own lengths, or, when even its tag's own
    // indent would pass it, the page is cut there).
    std::vector<std::string> bounded(attributes_.size());
    const Shown before = shown ? *shown : Shown();
    if (shown) {
        StyleEffect effect, style;
        style.preformatted = shown->preformatted || IsPreformatted(tag_);
        for (size_t i = 0; i < attributes_.size(); ++i) {
            const auto& [name, value] = attributes_[i];
            double px = 0;
            if (name == "style") {
                bounded[i] = BoundStyle(value, shown->font, &style);
                effect = style;
                continue;
            }
            if (name != "width" && name != "height" && name != "hspace" && name != "vspace") continue;
            bounded[i] = BoundLengthAttribute(value, &px);
            // A picture's width may set its height too (its shape kept); a space beside it
            // narrows the line.
            if (name == "hspace") effect.indent += 2 * px;
            if (name != "width" || tag_ == "img") effect.height += px;
        }
        // The height the element adds with these lengths: its own, and what its text takes
        // more in the font, line height, spacing and width they give.
        TextSize text;
        bool measured = false;
        const auto cost = [&](const StyleEffect& e, Shown* look) {
            look->font = e.font > 0 ? e.font : shown->font;
            look->line_factor = e.line_factor > 0 ? e.line_factor : shown->line_factor;
            look->line = std::max(LineOf(look->font, e.line > 0 ? e.line : shown->line),
                                  look->line_factor * look->font);
            look->spacing = std::max(shown->spacing, e.spacing);
            look->width = std::max(1.0, shown->width - e.indent - TagIndent(tag_));
            double height = e.height;
            if (look->font > shown->font || look->line > shown->line || look->spacing > shown->spacing ||
                look->width < shown->width) {
                if (!measured) MeasureText(*this, &text);
                measured = true;
                height += TextHeight(text, look->font, look->line, look->spacing, look->width) -
                          TextHeight(text, shown->font, shown->line, shown->spacing, shown->width);
            }
            return height;
        };
        Shown look;
        double height = cost(effect, &look);
        if (shown->extent + height > kMaxPageExtent) {
            for (size_t i = 0; i < attributes_.size(); ++i) {
                if (!bounded[i].empty() || attributes_[i].first == "style") bounded[i] = "\x01"; // left out
            }
            height = cost(StyleEffect(), &look);
            if (shown->extent + height > kMaxPageExtent) {
                shown->cut = true;
                return;
            }
        }
        shown->extent += height;
        shown->font = look.font;
        shown->line = look.line;
        shown->line_factor = look.line_factor;
        shown->spacing = look.spacing;
        shown->width = look.width;
        shown->preformatted = style.preformatted;
        shown->laid_out = shown->laid_out && LaidOut(tag_);
    }
    std::string open = "<" + tag_;
    for (size_t i = 0; i < attributes_.size(); ++i) {
        const auto& a = attributes_[i];
        if (cell && (a.first == "colspan" || a.first == "rowspan") && shown) {
            // The spans its table's grid gives it (none past what the table has), and only
            // those.
            if (drop_spans || !shown->grid) continue;
            const auto it = shown->grid->cell_spans.find(this);
            const size_t span = it == shown->grid->cell_spans.end() ? 1
                                : a.first == "colspan"              ? it->second.first
                                                                    : it->second.second;
            if (span > 1) open += " " + a.first + "=\"" + std::to_string(span) + "\"";
            continue;
        }
        if (drop_spans && cell && (a.first == "colspan" || a.first == "rowspan")) continue;
        if (bounded[i] == "\x01") continue;
        open += " " + a.first + "=\"";
        // A table's frame widths as a browser may lay them out: a few tables with frames of
        // 100,000 pixels each take the layout past the lengths it can add up, and it never ends.
        if (shown && (a.first == "border" || a.first == "cellpadding" || a.first == "cellspacing") &&
            Span(*this, a.first.c_str(), kMaxTableFrame + 1) > kMaxTableFrame)
            open += std::to_string(kMaxTableFrame);
        else
            Escape(open, bounded[i].empty() ? a.second : bounded[i], true);
        open += "\"";
    }
    open += ">";
    out += open;
    if (IsVoidElement(tag_)) {
        if (shown) shown->RestoreLook(before);
        return;
    }
    // When showing, spans stay only on the cells a table counted (its rows' cells, the rows
    // directly in it or in its head, body or foot), and only while the grids of the page's
    // tables with spans stay within the ceiling together; a cell anywhere else keeps none.
    const auto is_section = [](const std::string& t) { return t == "thead" || t == "tbody" || t == "tfoot"; };
    bool keep = false;
    bool split_rows = false; // a table is shown as tables of a bounded size
    // The rows it may be split before (nullptr: each but the first).
    const std::unordered_set<const Node*>* open_rows = nullptr;
    std::optional<TableGrid> grid;
    const TableGrid* outer_grid = shown ? shown->grid : nullptr;
    if (shown && tag_ == "table") {
        // Spans stay while the grid they make is within the page's ceiling and work budget, and
        // no run of rows they hold together (a browser lays it out whole, each place of its grid
        // a cell, made up where a row has none) is past kMaxSpanRunCells.
        grid.emplace(*this, &shown->span_steps);
        const size_t cells = grid->spans ? grid->cells : 0;
        const double grid_work = static_cast<double>(cells) * kGridCellWork;
        keep = grid->placed && cells <= shown->span_cells && shown->work + grid_work <= kPageLayoutBudget &&
               (!grid->spans || grid->held_rows <= 1 || grid->held_cells <= kMaxSpanRunCells);
        if (keep) {
            shown->span_cells -= cells;
            shown->work += grid_work;
            if (grid->spans) open_rows = &grid->open_rows;
        }
        split_rows = true;
        shown->grid = keep ? &*grid : nullptr;
        ++shown->tables;
    } else if (shown && (tag_ == "tr" || is_section(tag_))) {
        keep = !drop_spans;
    }
    // A table of one cell holding a large part of the page: a browser lays a table out whole,
    // and again as it grows; it is shown as such tables one under the other, split between the
    // blocks inside its cell (or inside elements there that may be closed and opened again).
    bool linked = false;
    if (shown && shown->chain) {
        CellChain& chain = *shown->chain;
        const CellChain::Link* last = chain.links.empty() ? nullptr : &chain.links.back();
        const bool under_last = last && parent().get() == last->node;
        bool in_cell = false;
        if (tag_ == "table") {
            linked = keep && grid->only_cell && !last;
        } else if (under_last && !last->in_cell) {
            const TableGrid* g = shown->grid;
            linked = g && g->only_cell &&
                     (this == g->only_cell || this == g->only_row ||
                      (is_section(tag_) && g->only_row->parent().get() == this));
            in_cell = g && this == g->only_cell;
        } else if (under_last) {
            linked = in_cell = Reopens(tag_);
        }
        if (linked) {
            if (chain.links.empty()) chain.since = out.size();
            chain.links.push_back({this, open, in_cell});
        }
    }
    const bool was_in_table = shown && shown->in_table;
    if (shown && (tag_ == "table" || cell)) shown->in_table = tag_ == "table";
    const double in_cells = shown ? shown->in_cells : 1;
    if (shown && cell) shown->in_cells *= kCellContentWork;
    // A long list is shown as lists of kMaxListRun items in a row; an ordered one's items past
    // the first run as paragraphs with their numbers (a browser would number each list anew).
    const bool split_list = shown && IsList(tag_);
    bool list_closed = false;
    size_t items = 0;
    // The run of rows going on (without spans), or its cells (with them).
    Shown::TableRun run;
    Shown::TableRun* outer_run = shown ? shown->table_run : nullptr;
    if (shown && tag_ == "table") {
        run.open = &open;
        shown->table_run = &run;
    }
    // The rows of a table's head, body or foot are split as the table's own.
    if (shown && is_section(tag_) && shown->in_table && shown->table_run && shown->table_run->open) {
        split_rows = true;
        if (shown->grid && shown->grid->spans) open_rows = &shown->grid->open_rows;
    }
    for (const NodePtr& c : children_) {
        if (linked && shown->chain->links.back().in_cell && c->IsElement() && IsBlockTag(c->tag()) &&
            !shown->cut && out.size() - shown->chain->since >= kMaxCellRunBytes) {
            CellChain& chain = *shown->chain;
            for (auto link = chain.links.rbegin(); link != chain.links.rend(); ++link) {
                out += "</" + link->node->tag() + ">";
                if (link->node->tag() == "table") shown->work += kTableWork;
            }
            for (const CellChain::Link& link : chain.links)
                out += link.open;
            chain.since = out.size();
            shown->block = 0;
        }
        const bool item = split_list && c->IsElement() && c->tag() == "li";
        if (item && items >= kMaxListRun && !shown->cut) {
            if (tag_ == "ol") {
                if (!list_closed) out += "</ol>";
                list_closed = true;
                if (shown->work + 1 > kPageLayoutBudget) {
                    shown->cut = true;
                    continue;
                }
                shown->work += 1;
                out += "<div style=\"margin-left:40px\">" + std::to_string(items + 1) + ". ";
                shown->block = 0;
                for (const NodePtr& g : c->children()) g->Serialize(out, shown, true);
                out += "</div>";
                shown->block = 0;
                ++items;
                continue;
            }
            if (items % kMaxListRun == 0) out += "</" + tag_ + ">" + open;
        }
        if (item) ++items;
        // A browser lays a table out whole before it shows any of it, each of its rows as wide
        // as its widest: a long one is shown as tables of about kMaxTableRunCells cells one
        // under the other, split between rows (and before a row that would widen the rows
        // before it past that).
        if (split_rows && c->IsElement() && c->tag() == "tr" && !shown->cut) {
            size_t width = 0;
            for (const NodePtr& g : c->children()) width += IsCell(*g);
            const bool spans = shown->grid && shown->grid->spans;
            Shown::TableRun& table = *shown->table_run;
            const bool full = spans ? table.span_cells >= kMaxTableRunCells
                                    : table.rows * table.width >= kMaxTableRunCells ||
                                          (width > table.width && (table.rows + 1) * width > kMaxTableRunCells);
            if (table.rows + table.span_cells > 0 && full && (!open_rows || open_rows->count(c.get()))) {
                if (tag_ == "table") out += "</table>" + open;
                else out += "</" + tag_ + "></table>" + *table.open + open;
                table.rows = table.width = table.span_cells = 0;
            }
            if (spans) table.span_cells += width; // (the row counts itself without)
        }
        bool child_drop = shown != nullptr;
        if (keep && c->IsElement()) {
            const std::string& t = c->tag();
            if (tag_ == "tr") child_drop = t != "td" && t != "th";
            else child_drop = t != "tr" && !(tag_ == "table" && is_section(t));
        }
        if (shown && tag_ == "style" && c->kind() == Kind::text) {
            // A style sheet's lengths as the page's own (when the page keeps its sheets).
            StyleEffect sheet;
            if (shown->sheets) Escape(out, BoundStyleSheet(c->text(), &sheet), false);
            continue;
        }
        c->Serialize(out, shown, child_drop);
    }
    if (linked) shown->chain->links.pop_back();
    if (shown && tag_ == "table") {
        --shown->tables;
        shown->grid = outer_grid;
        shown->table_run = outer_run;
    }
    if (shown) {
        shown->in_table = was_in_table;
        shown->in_cells = in_cells;
        shown->RestoreLook(before);
        if (IsBlockTag(tag_)) {
            shown->block = 0;
            shown->run = 0;
        }
        if (tag_ == "body" && (shown->cut || shown->dropped) && !shown->noted) {
            out += std::string("<p><i>") + kPageCutNote + "</i></p>";
            shown->noted = true;
        }
    }
    if (!list_closed) out += "</" + tag_ + ">";
}

std::string Node::DisplayHTML(const SheetReader& read_sheet) const {
    std::string out;
    Shown shown;
    CellChain chain;
    shown.chain = &chain;
    shown.table_ceiling = TableCeiling(*this);
    if (const auto doc = document();
        doc && (doc->nested_too_deep() || doc->cut_short()) && doc->documentElement().get() == this)
        shown.dropped = true;
    // The page's style sheets may apply to each of its elements, enlarge all its text and
    // narrow its lines at each level: a page they would lay out past half the height budget
    // is shown without them. They are the page's own and those it links and imports, in the
    // order a browser applies them (a sheet's imports before it), each read once, within
    // kMaxPageSheets and kMaxLinkedSheetBytes.
    // Their rules are matched against the page's elements one by one: the elements each
    // could apply to, by tag and id (the browser tries other rules on every element), and
    // for a rule that names an ancestor their ancestors too, are counted against
    // kMaxSheetMatches.
    struct Count {
        double elements = 0;
        double with_ancestors = 0; // each element and its ancestors
    };
    std::map<std::string, Count, std::less<>> tags, ids;
    Count all;
    std::function<void(const Node&, double)> count = [&](const Node& e, double depth) {
        if (!e.IsElement()) return;
        for (Count* c : {&all, &tags[e.tag()]}) {
            c->elements += 1;
            c->with_ancestors += 1 + depth;
        }
        if (const auto id = e.GetAttribute("id")) {
            ids[*id].elements += 1;
            ids[*id].with_ancestors += 1 + depth;
        }
        for (const NodePtr& c : e.children()) count(*c, depth + 1);
    };
    count(*this, 0);
    const auto matched = [&](char kind, std::string_view name, bool ancestors) {
        const Count* c = &all;
        if (kind != '*') {
            const auto& counts = kind == 't' ? tags : ids;
            const auto it = counts.find(name);
            if (it == counts.end()) return 0.0;
            c = &it->second;
        }
        return ancestors ? c->with_ancestors : c->elements;
    };
    double matches = 0;
    StyleEffect sheets;
    const auto add = [&](std::string_view text) {
        matches += SheetMatches(text, matched);
        StyleEffect sheet;
        std::string bounded = BoundStyleSheet(text, &sheet);
        sheets.height += sheet.height;
        sheets.indent += sheet.indent;
        sheets.font = std::max(sheets.font, sheet.font);
        sheets.line = std::max(sheets.line, sheet.line);
        sheets.line_factor = std::max(sheets.line_factor, sheet.line_factor);
        sheets.spacing = std::max(sheets.spacing, sheet.spacing);
        sheets.preformatted = sheets.preformatted || sheet.preformatted;
        return bounded;
    };
    std::map<const Node*, std::vector<std::string>> linked;
    std::set<std::string> read;
    size_t read_bytes = 0;
    std::function<void(const std::string&, std::vector<std::string>*)> link;
    const auto imports = [&](std::string_view sheet, std::vector<std::string>* into) {
        for (const std::string& href : SheetImports(sheet))
            link(href, into);
    };
    link = [&](const std::string& href, std::vector<std::string>* into) {
        if (!read_sheet || read.size() >= kMaxPageSheets || !read.insert(href).second) return;
        std::string sheet;
        const size_t room = kMaxLinkedSheetBytes - read_bytes;
        if (!read_sheet(href, room, &sheet) || sheet.size() > room) return;
        read_bytes += sheet.size();
        imports(sheet, into);
        into->push_back(add(sheet));
    };
    ForEachElement(std::const_pointer_cast<Node>(shared_from_this()), [&](const NodePtr& e) {
        std::vector<std::string> brought;
        if (e->tag() == "style") {
            for (const NodePtr& c : e->children()) {
                if (c->kind() != Kind::text) continue;
                imports(c->text(), &brought);
                add(c->text());
            }
        } else if (IsSheetLink(*e)) {
            if (const auto href = e->GetAttribute("href"); href && !href->empty()) link(*href, &brought);
        }
        if (!brought.empty()) linked.emplace(e.get(), std::move(brought));
    });
    shown.linked = &linked;
    if (matches > kMaxSheetMatches) {
        shown.sheets = false;
    } else if (sheets.height > 0 || sheets.font > 0 || sheets.line > 0 || sheets.spacing > 0 ||
               sheets.preformatted) {
        TextSize text;
        MeasureText(*this, &text);
        const double font = std::max(sheets.font, kPlainFont);
        const double line = LineOf(font, sheets.line);
        const double width = std::max(1.0, kLayoutWidth - sheets.indent * static_cast<double>(Depth(*this)));
        const double extent = sheets.height * all.elements + TextHeight(text, font, line, sheets.spacing, width);
        if (extent <= kMaxPageExtent / 2) {
            shown.extent = extent;
            shown.font = font;
            shown.line = line;
            shown.line_factor = sheets.line_factor;
            shown.spacing = sheets.spacing;
            shown.width = width;
            shown.preformatted = sheets.preformatted;
        } else {
            shown.sheets = false;
        }
    }
    // Cells outside any table (a browser makes a table of them) keep no spans either.
    Serialize(out, &shown, true);
    if ((shown.cut || shown.dropped) && !shown.noted) out += std::string("<p><i>") + kPageCutNote + "</i></p>";
    return out;
}

std::string DisplayPage(const std::string& html, const SheetReader& read_sheet) {
    const auto doc = Document::Parse(html);
    const NodePtr root = doc ? doc->documentElement() : nullptr;
    return root ? root->DisplayHTML(read_sheet) : std::string();
}

namespace {
// Where the tag at `at` ('<') ends (after its '>'), its name in lower case and whether it
// closes; comments are skipped whole (name "!"). Attribute values are quoted as written out.
size_t ReadTag(const std::string& html, size_t at, std::string* name, bool* closing) {
    name->clear();
    if (html.compare(at, 4, "<!--") == 0) {
        *name = "!";
        const size_t end = html.find("-->", at + 4);
        return end == std::string::npos ? html.size() : end + 3;
    }
    size_t i = at + 1;
    *closing = i < html.size() && html[i] == '/';
    if (*closing) ++i;
    while (i < html.size() && (isalnum(static_cast<unsigned char>(html[i])) || html[i] == '-' || html[i] == ':'))
        *name += static_cast<char>(tolower(static_cast<unsigned char>(html[i++])));
    char quote = 0;
    for (; i < html.size(); ++i) {
        if (quote) {
            if (html[i] == quote) quote = 0;
        } else if (html[i] == '"' || html[i] == '\'') {
            quote = html[i];
        } else if (html[i] == '>') {
            return i + 1;
        }
    }
    return html.size();
}

} // namespace

namespace {
// Elements a first part never ends inside: their content is not a run of elements of their own.
bool HoldsWhole(const std::string& tag) {
    static const char* const kWhole[] = {"title",  "style", "script", "textarea", "select",   "option",
                                         "optgroup", "button", "object", "map",     "noscript", "template"};
    for (const char* t : kWhole)
        if (tag == t) return true;
    return false;
}
} // namespace

std::string FirstPartOfShownPage(const std::string& shown, size_t bytes, size_t cells) {
    // The elements open where the scan is (html, body, ...); the writer's output is well nested.
    std::vector<std::string> open;
    size_t body = std::string::npos;
    // A page held in one element (a div, a table, a font around it all) has no body's own
    // element past `bytes`: it may end before the first element past `bytes` deeper in, the
    // elements around that closed. The first such place at each depth below the body's own.
    struct Deeper {
        size_t at = std::string::npos;
        std::string closing; // the closing tags of the elements open there
    };
    std::vector<Deeper> deeper;
    size_t holding = 0; // elements open that a part may not end in
    size_t cells_seen = 0; // table cells begun in the body
    // Whether an element at `at` starts `times` as far as a part holds, or further: past its
    // bytes or its cells.
    const auto past = [&](size_t at, size_t times) {
        return at - body >= times * bytes || cells_seen / times >= cells;
    };
    const auto part = [&](size_t at, const std::string& closing) -> std::string {
        // The body's own close and what follows it (a note where the page is cut).
        const size_t body_end = shown.rfind("</body>");
        if (body_end == std::string::npos || body_end < at) return {};
        return shown.substr(0, at) + closing + shown.substr(body_end);
    };
    const auto shallowest = [&]() -> std::string {
        for (const Deeper& d : deeper)
            if (d.at != std::string::npos) return part(d.at, d.closing);
        return {};
    };
    for (size_t i = shown.find('<'); i < shown.size(); i = shown.find('<', i)) {
        std::string name;
        bool closing = false;
        const size_t end = ReadTag(shown, i, &name, &closing);
        if (name == "!" || name.empty()) {
            i = end;
            continue;
        }
        if (closing) {
            if (!open.empty()) {
                if (HoldsWhole(open.back())) --holding;
                open.pop_back();
            }
            if (open.size() < 2 && body != std::string::npos) return shallowest(); // the body ends
        } else if (open.size() == 1 && name == "body" && body == std::string::npos) {
            body = end;
            open.push_back(name);
        } else {
            if (open.size() >= 2 && body != std::string::npos && past(i, 1)) {
                if (open.size() == 2) return part(i, {});
                // A body's own element is looked for a little further before a part ends deeper.
                if (past(i, 2)) {
                    if (std::string first = shallowest(); !first.empty()) return first;
                }
                const size_t depth = open.size() - 3;
                if (deeper.size() <= depth) deeper.resize(depth + 1);
                if (deeper[depth].at == std::string::npos && holding == 0) {
                    deeper[depth].at = i;
                    for (size_t k = open.size(); k-- > 2;) deeper[depth].closing += "</" + open[k] + ">";
                }
            }
            if (body != std::string::npos && (name == "td" || name == "th")) ++cells_seen;
            if (!IsVoidElement(name)) {
                if (HoldsWhole(name)) ++holding;
                open.push_back(name);
            }
        }
        i = end;
    }
    return shallowest();
}

std::string Node::innerHTML() const {
    std::string out;
    for (const NodePtr& c : children_) c->Serialize(out);
    return out;
}

std::string Node::outerHTML() const {
    std::string out;
    Serialize(out);
    return out;
}

bool Node::setInnerHTML(const std::string& html) {
    if (!IsElement() || IsVoidElement(tag_)) return false;
    std::vector<NodePtr> nodes;
    if (!Document::ParseFragment(html, tag_, &nodes)) return false;
    RemoveChildren();
    for (NodePtr& n : nodes) AppendChild(n);
    NodePtr self = shared_from_this();
    NormaliseSelects(self);
    return true;
}

std::string Node::value() const {
    if (tag_ == "input") return value_ ? *value_ : GetAttribute("value").value_or("");
    if (tag_ == "textarea") return value_ ? *value_ : innerText();
    if (tag_ == "option") return GetAttribute("value") ? *GetAttribute("value") : optionText();
    if (tag_ == "select") {
        const auto opts = options();
        const int i = selectedIndex();
        return i >= 0 ? opts[static_cast<size_t>(i)]->value() : std::string();
    }
    return GetAttribute("value").value_or("");
}

void Node::setValue(const std::string& value) {
    if (tag_ == "input" || tag_ == "textarea") {
        value_ = value;
    } else if (tag_ == "select") {
        const auto opts = options();
        int found = -1;
        for (size_t i = 0; i < opts.size(); ++i) {
            if (opts[i]->value() == value) {
                found = static_cast<int>(i);
                break;
            }
        }
        setSelectedIndex(found);
    } else {
        SetAttribute("value", value);
    }
}

NodePtr Node::FindGroupRoot() const {
    NodePtr p = parent();
    NodePtr last;
    while (p) {
        if (p->tag_ == "form") return p;
        last = p;
        p = p->parent();
    }
    return last;
}

void Node::setChecked(bool checked) {
    checked_ = checked;
    if (!checked || tag_ != "input" || ToLower(GetAttribute("type").value_or("")) != "radio") return;
    const std::string group = name();
    if (group.empty()) return;
    ForEachElement(FindGroupRoot(), [&](const NodePtr& e) {
        if (e.get() != this && e->tag_ == "input" && ToLower(e->GetAttribute("type").value_or("")) == "radio" &&
            e->name() == group && e->FindGroupRoot() == FindGroupRoot())
            e->checked_ = false;
    });
}

std::vector<NodePtr> Node::options() const {
    std::vector<NodePtr> out;
    if (tag_ != "select") return out;
    std::function<void(const Node&)> walk = [&](const Node& n) {
        for (const NodePtr& c : n.children_) {
            if (!c->IsElement()) continue;
            if (c->tag_ == "option") out.push_back(c);
            else if (c->tag_ == "optgroup") walk(*c);
        }
    };
    walk(*this);
    return out;
}

int Node::selectedIndex() const {
    const auto opts = options();
    for (size_t i = 0; i < opts.size(); ++i) {
        if (opts[i]->selected_) return static_cast<int>(i);
    }
    return -1;
}

void Node::setSelectedIndex(int index) {
    const auto opts = options();
    for (size_t i = 0; i < opts.size(); ++i) opts[i]->selected_ = static_cast<int>(i) == index;
}

std::string Node::optionText() const {
    std::string out;
    bool blank = false;
    for (char c : innerText()) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

bool Node::focus() {
    auto doc = document();
    if (!doc || !IsElement()) return false;
    doc->focused_ = weak_from_this();
    return true;
}

bool Node::scrollIntoView(bool align_top) {
    auto doc = document();
    if (!doc || !IsElement()) return false;
    doc->scrolled_.emplace_back(weak_from_this(), align_top);
    return true;
}

HRESULT Node::GetProperty(DISPID id, VARIANT* out) const {
    if (!out) return E_POINTER;
    VariantInit(out);
    switch (id) {
        case kPropValue: *out = MakeStringVariant(value()); break;
        case kPropChecked: *out = MakeBoolVariant(checked_); break;
        case kPropIndeterminate: *out = MakeBoolVariant(indeterminate_); break;
        case kPropSelectedIndex: *out = MakeIntVariant(selectedIndex()); break;
        case kPropInnerText: *out = MakeStringVariant(innerText()); break;
        case kPropInnerHtml: *out = MakeStringVariant(innerHTML()); break;
        case kPropId: *out = MakeStringVariant(this->id()); break;
        case kPropClassName: *out = MakeStringVariant(className()); break;
        case kPropTagName: *out = MakeStringVariant(tag_); break;
        case kPropName: *out = MakeStringVariant(name()); break;
        case kPropHref: *out = MakeStringVariant(GetAttribute("href").value_or("")); break;
        default: return DISP_E_MEMBERNOTFOUND;
    }
    return S_OK;
}

HRESULT Node::PutProperty(DISPID id, const VARIANT& value) {
    switch (id) {
        case kPropValue: setValue(VariantText(value)); break;
        case kPropChecked: setChecked(VariantTruth(value)); break;
        case kPropIndeterminate: indeterminate_ = VariantTruth(value); break;
        case kPropSelectedIndex:
            if (value.vt != VT_I4) return DISP_E_TYPEMISMATCH;
            setSelectedIndex(value.lVal);
            break;
        case kPropInnerText: setInnerText(VariantText(value)); break;
        case kPropInnerHtml: return setInnerHTML(VariantText(value)) ? S_OK : E_FAIL;
        case kPropId: SetAttribute("id", VariantText(value)); break;
        case kPropClassName: SetAttribute("class", VariantText(value)); break;
        case kPropName: SetAttribute("name", VariantText(value)); break;
        case kPropHref: SetAttribute("href", VariantText(value)); break;
        case kPropTagName: return E_FAIL; // read-only
        default: return DISP_E_MEMBERNOTFOUND;
    }
    return S_OK;
}

// ---- documents ------------------------------------------------------------------------------------
std::shared_ptr<Document> Document::Parse(const std::string& html, const std::string& url) {
    std::shared_ptr<Document> doc(new Document());
    doc->url_ = url;
    doc->root_ = ParseTree(html, &doc->nested_too_deep_, &doc->cut_short_);
    if (!doc->root_) doc->root_ = ParseTree("");
    if (doc->root_) {
        doc->root_->SetDocument(doc);
        NormaliseSelects(doc->root_);
    }
    return doc;
}

NodePtr Document::ParseFragment(const std::string& html, const std::string& context_tag,
                                std::vector<NodePtr>* nodes) {
    const bool in_body = context_tag == "html" || context_tag == "body" || context_tag == "head";
    const std::string page = in_body ? "<html><body>" + html + "</body></html>"
                                     : "<html><body><" + context_tag + ">" + html + "</" + context_tag +
                                           "></body></html>";
    NodePtr root = ParseTree(page);
    if (!root) return nullptr;
    NodePtr body;
    for (const NodePtr& c : root->children()) {
        if (c->IsElement() && c->tag() == "body") body = c;
    }
    if (!body) return nullptr;
    std::vector<NodePtr> found;
    if (in_body) {
        found = body->children();
    } else {
        // The wrapper's children, and what the parser put after it (content it closed the
        // wrapper for).
        bool after = false;
        for (const NodePtr& c : body->children()) {
            if (!after && c->IsElement() && c->tag() == context_tag) {
                found.insert(found.end(), c->children().begin(), c->children().end());
                after = true;
            } else if (after) {
                found.push_back(c);
            }
        }
    }
    for (const NodePtr& c : found) {
        if (NodePtr p = c->parent()) p->children_.clear();
    }
    for (NodePtr& c : found) c->parent_.reset();
    *nodes = std::move(found);
    return root;
}

void Document::Complete() {
    if (ready_state_ == "complete") return;
    ready_state_ = "complete";
    FireEvent(nullptr, kEventReadyStateChange);
}

std::string Document::title() const {
    std::string t;
    ForEachElement(root_, [&](const NodePtr& e) {
        if (t.empty() && e->tag() == "title") t = e->optionText();
    });
    return t;
}

NodePtr Document::body() const {
    if (!root_) return nullptr;
    for (const NodePtr& c : root_->children()) {
        if (c->IsElement() && c->tag() == "body") return c;
    }
    return nullptr;
}

std::vector<NodePtr> Document::AllItem(const std::string& name) const {
    std::vector<NodePtr> out;
    if (name.empty()) return out;
    ForEachElement(root_, [&](const NodePtr& e) {
        if (e->id() == name || e->name() == name) out.push_back(e);
    });
    return out;
}

std::vector<NodePtr> Document::AllElements() const {
    std::vector<NodePtr> out;
    ForEachElement(root_, [&](const NodePtr& e) { out.push_back(e); });
    return out;
}

bool Document::FireEvent(const NodePtr& source, DISPID id) {
    auto self = shared_from_this(); // a handler may drop the last other reference
    Event event;
    event.id = id;
    event.source = source;
    Event* previous = current_event_;
    current_event_ = &event;
    bool cancelled = false;
    auto deliver = [&](SinkList& list) {
        for (IEventSink* sink : list.Snapshot()) {
            if (!event.cancelBubble) {
                VARIANT result;
                sink->Invoke(id, &result);
                if (result.vt == VT_BOOL && result.boolVal == VARIANT_FALSE) cancelled = true;
            }
            sink->Release();
        }
    };
    for (NodePtr n = source; n && !event.cancelBubble; n = n->parent()) deliver(n->sinks());
    if (!event.cancelBubble) deliver(sinks_);
    current_event_ = previous;
    if (event.returnValue.vt == VT_BOOL && event.returnValue.boolVal == VARIANT_FALSE) cancelled = true;
    return !cancelled;
}

} // namespace hv::html
