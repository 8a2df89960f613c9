/*
 * Routes page events to member handlers picked from a table, and copies values between page
 * elements and C++ variables. Document events enter through CPageEventSink::Invoke and are matched
 * by FindEventEntry against the event's source. Events of one element enter through a
 * CPageElementSink, which scans its owner's table itself. Both paths read the document's current
 * event, so they do nothing outside a dispatch. Element sinks are made when the page is complete
 * and must be unadvised before they are freed. Element access goes through FindPageElement, and a
 * number that fails to scan ends the whole exchange.
 */
#include "shared/htmlview/page_sink.h"

#include "platform/html/exchange.h"
#include "platform/ui/app.h"
#include "platform/ui/prompts.h"

#include <cstring>
#include <strings.h>

using hv::html::Document;
using hv::html::NodePtr;

namespace {
// A null sink, a failed query and an empty document all give null, so callers need one test only.
std::shared_ptr<Document> DocumentOf(const CPageEventSink* sink) {
    std::shared_ptr<Document> doc;
    if (!sink || FAILED(sink->QueryPageDocument(&doc))) return nullptr;
    return doc;
}

// Gives the text that the exchange stores or scans. A type without a case here gives an empty
// string, which the numeric exchanges then pass to their scanners.
std::string Text(const VARIANT& v) {
    switch (v.vt) {
        case VT_BSTR: return v.bstrVal;
        case VT_I4: return hv::html::FormatInteger(v.lVal);
        case VT_R8: return hv::html::FormatReal(v.dblVal, 15);
        case VT_BOOL: return v.boolVal ? "true" : "false";
        default: return {};
    }
}
} // namespace

// ---- the sink part ------------------------------------------------------------------------------------
BOOL CPageEventSink::PreInvoke(HRESULT*, DISPID, VARIANT*) { return FALSE; }

// PreInvoke may settle the event before the table is looked at, and then its own hr is the answer.
// Otherwise the first matching entry's handler runs and its HRESULT is returned as it is. When
// nothing matches, result stays initialised but unset.
HRESULT CPageEventSink::Invoke(DISPID id, VARIANT* result) {
    if (result) VariantInit(result);
    HRESULT hr = S_OK;
    if (PreInvoke(&hr, id, result)) return hr;
    const PageEventEntry* table = GetEventTable();
    NodePtr element;
    const int index = FindEventEntry(this, table, id, &element);
    if (index < 0) return DISP_E_MEMBERNOTFOUND;
    const PageEventEntry& entry = table[index];
    hr = (this->*entry.handler)(element);
    // The page sees TRUE only for a handler answer of exactly 0. An answer of 1 is a success code
    // but still gives FALSE, which is how a handler cancels the default action.
    if (entry.kind != kPageControlEvent && result) *result = MakeBoolVariant(hr == 0);
    return hr;
}

DWORD CPageEventSink::Connect(Document* doc) { return doc ? doc->sinks().Advise(this) : 0; }

void CPageEventSink::Disconnect(Document* doc, DWORD cookie) {
    if (doc && cookie) doc->sinks().Unadvise(cookie);
}

// Returns the first match in table order, so the order of entries matters when several could fit.
// The table must end with a kPageEventEnd entry, since nothing else stops the loop.
int FindEventEntry(const CPageEventSink* sink, const PageEventEntry* table, DISPID id, NodePtr* element) {
    element->reset();
    if (!table) return -1;
    auto doc = DocumentOf(sink);
    hv::html::Event* event = doc ? doc->CurrentEvent() : nullptr;
    if (!event) return -1;
    const NodePtr source = event->source;
    *element = source;
    for (int i = 0; table[i].kind != kPageEventEnd; ++i) {
        const PageEventEntry& e = table[i];
        if (e.dispid != id) continue;
        const bool named = e.name && *e.name;
        bool match = false;
        switch (e.kind) {
            case kPageEventById:
                // An event without a source element matches by dispid alone, whatever the entry's
                // name. With entries "a" and "b" on the same dispid, a document event therefore
                // takes "a". With a source, the entry needs a name and the ids must be equal, case
                // included.
                match = !source || (named && !source->id().empty() && source->id() == e.name);
                break;
            case kPageEventByClass:
                // Class names are compared as whole strings with case, so "Panel" does not match
                // "panel". Tags below ignore case.
                match = source && named && !source->className().empty() && source->className() == e.name;
                break;
            case kPageEventByTag:
                match = source && named && strcasecmp(source->tag().c_str(), e.name) == 0;
                break;
            // Element and control entries never match here. Element entries are dispatched by
            // CPageElementSink::Invoke instead.
            default: break;
        }
        if (match) return i;
    }
    // The source was stored before the search, so it is cleared again to keep the output empty on
    // a miss.
    element->reset();
    return -1;
}

// ---- element and control sinks -------------------------------------------------------------------
CPageElementSink::CPageElementSink(CPageEventSink* owner, NodePtr element)
    : owner_(owner), element_(std::move(element)) {}

// Needs an element that belongs to a document. A cookie of 0 means that the sink was not
// registered, and is reported as E_FAIL.
HRESULT CPageElementSink::Advise() {
    if (!element_ || !element_->document()) return E_FAIL;
    cookie_ = element_->sinks().Advise(this);
    return cookie_ ? S_OK : E_FAIL;
}

void CPageElementSink::Unadvise() {
    if (cookie_ && element_) element_->sinks().Unadvise(cookie_);
    // Clearing the cookie makes a second Unadvise do nothing.
    cookie_ = 0;
}

// Looks for the owner's first element entry with this dispid and this element's id. The table is
// read again on each event, so one sink serves several entries for the same element.
HRESULT CPageElementSink::Invoke(DISPID id, VARIANT* result) {
    if (result) VariantInit(result);
    auto doc = DocumentOf(owner_);
    if (!doc) return E_FAIL;
    hv::html::Event* event = doc->CurrentEvent();
    if (!event) return E_FAIL;
    const PageEventEntry* table = owner_->GetEventTable();
    const std::string element_id = element_->id();
    for (int i = 0; table && table[i].kind != kPageEventEnd; ++i) {
        const PageEventEntry& e = table[i];
        if (e.kind != kPageElementEvent || e.dispid != id || !e.name || element_id != e.name) continue;
        // The handler gets the event's source, not element_. Its failure reaches the page only as
        // FALSE in result, because the return value below is fixed.
        const HRESULT hr = (owner_->*e.handler)(event->source);
        if (result) *result = MakeBoolVariant(hr == 0);
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
}

// Keeps the name pointer without copying the text, so the table's string must outlive this sink.
CPageControlSink::CPageControlSink(NodePtr object, CPageEventSink* owner, const char* name, ptrdiff_t sink_offset)
    : object_(std::move(object)), owner_(owner), name_(name), sink_offset_(sink_offset) {
    // The object element has no control and so no class information: the first step fails.
    connect_result_ = E_NOINTERFACE;
}

// ---- the owner's sinks ------------------------------------------------------------------------------
CPageAccess::~CPageAccess() { DisconnectElementSinks(); }

// Can be called repeatedly: elements and controls that already have a sink are skipped. The answer
// is that of the last element entry that was a group or was advised, so a later success replaces
// an earlier failure. Missing elements do not change it.
HRESULT CPageAccess::ConnectElementSinks(ptrdiff_t sink_offset) {
    const PageEventEntry* table = GetEventTable();
    if (!table) return S_OK;
    HRESULT last = S_OK;
    for (int i = 0; table[i].kind != kPageEventEnd; ++i) {
        const PageEventEntry& e = table[i];
        if (e.kind == kPageElementEvent) {
            std::vector<NodePtr> found;
            BOOL several = FALSE;
            // found[0] exists here because FindPageElement succeeds only with at least one match.
            if (FAILED(FindPageElement(e.name, &found, &several)) || IsElementSinked(found[0])) continue;
            // A collection offers no connection point.
            if (several) {
                last = E_NOINTERFACE;
                continue;
            }
            auto sink = std::make_unique<CPageElementSink>(this, found[0]);
            last = sink->Advise();
            // Only an advised sink is kept. A failed one is freed at the end of this step, and a
            // later call can try again.
            if (SUCCEEDED(last)) element_sinks_.push_back(std::move(sink));
        } else if (e.kind == kPageControlEvent) {
            // Duplicates are recognised by name, before the page is searched.
            if (IsControlSinked(e.name)) continue;
            NodePtr element = GetPageElement(e.name);
            if (!element || element->tag() != "object") continue;
            control_sinks_.push_back(std::make_unique<CPageControlSink>(element, this, e.name, sink_offset));
        }
    }
    return last;
}

void CPageAccess::DisconnectElementSinks() {
    // Unadvise comes first, while the sinks still exist. Clearing the list first would leave the
    // elements with pointers to freed sinks.
    for (auto& s : element_sinks_) s->Unadvise();
    element_sinks_.clear();
    control_sinks_.clear();
}

BOOL CPageAccess::IsControlSinked(const char* name) const {
    for (const auto& s : control_sinks_) {
        if (name && strcmp(s->name(), name) == 0) return TRUE;
    }
    return FALSE;
}

// Compares the nodes themselves, not their ids, so two entries that lead to one element share a
// sink.
BOOL CPageAccess::IsElementSinked(const NodePtr& element) const {
    for (const auto& s : element_sinks_) {
        if (s->element() == element) return TRUE;
    }
    return FALSE;
}

// Acts on the document's state at the time of the call and ignores the element. Other states
// change nothing. The answer 0 makes Invoke report TRUE.
HRESULT CPageAccess::OnPageStateChange(const NodePtr&) {
    auto doc = DocumentOf(this);
    if (!doc) return 0;
    if (doc->readyState() == "complete") ConnectElementSinks();
    else if (doc->readyState() == "loading") DisconnectElementSinks();
    return 0;
}

// The entry has no name, so it matches only a ready-state event without a source element, that is,
// the document's own.
const PageEventEntry* CPageAccess::GetBuiltInEventTable() {
    static const PageEventEntry table[] = {
        {kPageEventById, hv::html::kEventReadyStateChange, nullptr, PAGE_HANDLER(CPageAccess, OnPageStateChange)},
        {kPageEventEnd, 0, nullptr, nullptr},
    };
    return table;
}

// ---- element access ---------------------------------------------------------------------------------
HRESULT CPageAccess::FindPageElement(LPCTSTR id, std::vector<NodePtr>* found, BOOL* several) const {
    found->clear();
    if (several) *several = FALSE;
    auto doc = DocumentOf(this);
    if (!doc) return E_NOINTERFACE;
    if (!id) return E_INVALIDARG;
    *found = doc->AllItem(id);
    if (found->empty()) return E_NOINTERFACE;
    if (several) *several = found->size() > 1;
    return S_OK;
}

// For a group this is its first member. Callers that must tell a group from a single element use
// FindPageElement.
NodePtr CPageAccess::GetPageElement(LPCTSTR id) const {
    std::vector<NodePtr> found;
    return SUCCEEDED(FindPageElement(id, &found)) ? found[0] : nullptr;
}

// A missing element and an element without text both give an empty string.
std::string CPageAccess::ReadElementText(LPCTSTR id) const {
    NodePtr e = GetPageElement(id);
    return e ? e->innerText() : std::string();
}

std::string CPageAccess::ReadElementHtml(LPCTSTR id) const {
    NodePtr e = GetPageElement(id);
    return e ? e->innerHTML() : std::string();
}

HRESULT CPageAccess::WriteElementText(LPCTSTR id, const std::string& text) {
    NodePtr e = GetPageElement(id);
    if (!e) return E_NOINTERFACE;
    e->setInnerText(text);
    return S_OK;
}

HRESULT CPageAccess::WriteElementHtml(LPCTSTR id, const std::string& html) {
    NodePtr e = GetPageElement(id);
    if (!e) return E_NOINTERFACE;
    // Unlike the text setter, setting HTML can be refused, which gives E_FAIL, while E_NOINTERFACE
    // means no such element.
    return e->setInnerHTML(html) ? S_OK : E_FAIL;
}

VARIANT CPageAccess::ReadElementProperty(LPCTSTR id, DISPID dispid) const {
    VARIANT v;
    if (NodePtr e = GetPageElement(id)) e->GetProperty(dispid, &v);
    return v;
}

HRESULT CPageAccess::WriteElementProperty(LPCTSTR id, DISPID dispid, const VARIANT& value) {
    NodePtr e = GetPageElement(id);
    return e ? e->PutProperty(dispid, value) : E_NOINTERFACE;
}

HRESULT CPageAccess::FocusPageElement(LPCTSTR id) {
    NodePtr e = GetPageElement(id);
    if (!e) return E_NOINTERFACE;
    // Controls and anchors take the focus; anything else is scrolled to the top.
    const std::string& tag = e->tag();
    // The comparison is with lower-case tag names.
    if (tag == "input" || tag == "select" || tag == "textarea" || tag == "button" || tag == "a")
        return e->focus() ? S_OK : E_FAIL;
    return e->scrollIntoView(true) ? S_OK : E_FAIL;
}

HRESULT CPageAccess::FindControlObject(LPCTSTR, NodePtr* object) const {
    object->reset();
    return E_NOINTERFACE;
}

VARIANT CPageAccess::ReadControlProperty(LPCTSTR, DISPID) const { return VARIANT{}; }
VARIANT CPageAccess::ReadControlProperty(LPCTSTR, LPCTSTR) const { return VARIANT{}; }
void CPageAccess::WriteControlProperty(LPCTSTR, DISPID, const VARIANT&) {}
void CPageAccess::WriteControlProperty(LPCTSTR, LPCTSTR, const VARIANT&) {}

hv::html::Event* CPageAccess::GetWindowEvent() const {
    auto doc = DocumentOf(this);
    return doc ? doc->CurrentEvent() : nullptr;
}

// ---- data exchange ----------------------------------------------------------------------------------
void CPageAccess::FailExchange(CDataExchange* dx, LPCTSTR id, UINT prompt) {
    AfxMessageBox(hv::ui::PromptText(prompt), MB_OK);
    if (NodePtr e = GetPageElement(id)) e->focus();
    // There is no current event when the exchange was not started from a page event, and then
    // nothing needs cancelling.
    if (hv::html::Event* event = GetWindowEvent()) event->cancelBubble = true;
    dx->Fail();
}

void CPageAccess::ExchangeElementText(CDataExchange* dx, LPCTSTR id, DISPID dispid, CString& value) {
    // Without a page the variable keeps its value. Reading on would replace it with the text of a
    // property that was never read.
    if (!DocumentOf(this)) return;
    if (dx->m_bSaveAndValidate) value = Text(ReadElementProperty(id, dispid));
    else WriteElementProperty(id, dispid, MakeStringVariant(value));
}

// The target carries an IntTarget as an int and selects the accepted range. On saving, value is
// assigned only after a successful scan: " 42 " stores 42 as an int, while "40000" for a short
// shows the integer prompt and leaves value alone.
template <class T> void CPageAccess::ExchangeInteger(CDataExchange* dx, LPCTSTR id, DISPID dispid, T& value, int target) {
    const auto kind = static_cast<hv::html::IntTarget>(target);
    if (!dx->m_bSaveAndValidate) {
        WriteElementProperty(id, dispid, MakeStringVariant(hv::html::FormatInteger(value)));
        return;
    }
    const auto scanned = hv::html::ScanInteger(Text(ReadElementProperty(id, dispid)), kind);
    if (!scanned) {
        // Both signed targets share one prompt. Only the unsigned one, which refuses "-1", has its
        // own.
        FailExchange(dx, id, kind == hv::html::IntTarget::uint32 ? AFX_IDP_PARSE_UINT : AFX_IDP_PARSE_INT);
        return;
    }
    value = static_cast<T>(*scanned);
}

// The target must fit the variable's type, because ExchangeInteger ends with a plain cast. int16
// stops the scan at -32768 and 32767.
void CPageAccess::ExchangeElementShort(CDataExchange* dx, LPCTSTR id, DISPID dispid, short& value) {
    ExchangeInteger(dx, id, dispid, value, static_cast<int>(hv::html::IntTarget::int16));
}
void CPageAccess::ExchangeElementInt(CDataExchange* dx, LPCTSTR id, DISPID dispid, int& value) {
    ExchangeInteger(dx, id, dispid, value, static_cast<int>(hv::html::IntTarget::int32));
}
void CPageAccess::ExchangeElementLong(CDataExchange* dx, LPCTSTR id, DISPID dispid, int32_t& value) {
    ExchangeInteger(dx, id, dispid, value, static_cast<int>(hv::html::IntTarget::int32));
}
void CPageAccess::ExchangeElementDword(CDataExchange* dx, LPCTSTR id, DISPID dispid, uint32_t& value) {
    ExchangeInteger(dx, id, dispid, value, static_cast<int>(hv::html::IntTarget::uint32));
}

// Follows the same pattern as ExchangeInteger: text that does not scan leaves value unchanged and
// ends the exchange.
void CPageAccess::ExchangeElementFloat(CDataExchange* dx, LPCTSTR id, DISPID dispid, float& value) {
    if (!dx->m_bSaveAndValidate) {
        WriteElementProperty(id, dispid, MakeStringVariant(hv::html::FormatReal(value, 6)));
        return;
    }
    const auto scanned = hv::html::ScanFloat(Text(ReadElementProperty(id, dispid)));
    if (!scanned) return FailExchange(dx, id, AFX_IDP_PARSE_REAL);
    value = *scanned;
}

void CPageAccess::ExchangeElementDouble(CDataExchange* dx, LPCTSTR id, DISPID dispid, double& value) {
    if (!dx->m_bSaveAndValidate) {
        WriteElementProperty(id, dispid, MakeStringVariant(hv::html::FormatReal(value, 15)));
        return;
    }
    const auto scanned = hv::html::ScanReal(Text(ReadElementProperty(id, dispid)));
    if (!scanned) return FailExchange(dx, id, AFX_IDP_PARSE_REAL);
    value = *scanned;
}

// Packs two flags: 1 is checked and 2 is indeterminate, so 3 means both. An element other than an
// input leaves value and page untouched.
void CPageAccess::ExchangeCheckBox(CDataExchange* dx, LPCTSTR id, int& value) {
    NodePtr e = GetPageElement(id);
    if (!e || e->tag() != "input") return;
    if (dx->m_bSaveAndValidate) {
        value = (e->checked() ? 1 : 0) + (e->indeterminate() ? 2 : 0);
    } else {
        e->setChecked(value & 1);
        e->setIndeterminate(value & 2);
    }
}

// The value is the button's zero-based position in the group, or -1 when none is checked. A name
// that denotes a single button is ignored in both directions.
void CPageAccess::ExchangeRadio(CDataExchange* dx, LPCTSTR id, int& value) {
    std::vector<NodePtr> group;
    BOOL several = FALSE;
    if (FAILED(FindPageElement(id, &group, &several)) || !several) return;
    if (dx->m_bSaveAndValidate) {
        value = -1;
        for (size_t i = 0; i < group.size(); ++i) {
            if (group[i]->checked()) {
                value = static_cast<int>(i);
                break;
            }
        }
    } else if (value >= 0 && static_cast<size_t>(value) < group.size()) {
        group[static_cast<size_t>(value)]->setChecked(true);
    }
}

void CPageAccess::ExchangeSelectValue(CDataExchange* dx, LPCTSTR id, CString& value) {
    NodePtr e = GetPageElement(id);
    if (!e || e->tag() != "select") return;
    if (dx->m_bSaveAndValidate) value = e->value();
    else e->setValue(value);
}

// Works on the visible text of the options, where ExchangeSelectValue uses the value of the select
// element.
void CPageAccess::ExchangeSelectText(CDataExchange* dx, LPCTSTR id, CString& value) {
    NodePtr e = GetPageElement(id);
    if (!e || e->tag() != "select") return;
    const auto options = e->options();
    if (dx->m_bSaveAndValidate) {
        value.Empty();
        const int i = e->selectedIndex();
        // With nothing selected the index is -1 and the text stays empty.
        if (i >= 0) value = options[static_cast<size_t>(i)]->optionText();
        return;
    }
    int found = -1;
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i]->optionText() == value) {
            found = static_cast<int>(i);
            break;
        }
    }
    // The first option with equal text wins. Without one, -1 is set and the selection is cleared,
    // not kept.
    e->setSelectedIndex(found);
}

void CPageAccess::ExchangeSelectIndex(CDataExchange* dx, LPCTSTR id, int& value) {
    NodePtr e = GetPageElement(id);
    if (!e || e->tag() != "select") return;
    if (dx->m_bSaveAndValidate) value = e->selectedIndex();
    else e->setSelectedIndex(value);
}

// ReadControlProperty gives an empty VARIANT, so saving replaces value with that, and the other
// direction changes nothing.
void CPageAccess::ExchangeControlProperty(CDataExchange* dx, LPCTSTR id, DISPID dispid, VARIANT& value) {
    if (dx->m_bSaveAndValidate) value = ReadControlProperty(id, dispid);
    else WriteControlProperty(id, dispid, value);
}

void CPageAccess::ExchangeControlProperty(CDataExchange* dx, LPCTSTR id, LPCTSTR property, VARIANT& value) {
    if (dx->m_bSaveAndValidate) value = ReadControlProperty(id, property);
    else WriteControlProperty(id, property, value);
}
