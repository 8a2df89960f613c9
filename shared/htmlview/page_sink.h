// Routing of a page's events to member handlers listed in an event table, and the access
// to the page's elements and the exchange of values with them, for the HTML view. The page
// is our page model (platform/html); an "element interface" is a node of it.
//
// Handlers are members of the owner (the view), converted to members of its sink part with
// a plain static_cast, which carries the step from the sink part back to the owner.
#pragma once

#include "platform/html/dom.h"
#include "platform/ui/wnd.h"

#include <memory>
#include <vector>

class CPageEventSink;
using PageHandler = HRESULT (CPageEventSink::*)(const hv::html::NodePtr& element);

enum PageEventKind : int32_t {
    kPageEventById = 0,      // document event, by the source element's id
    kPageEventByClass = 1,   // document event, by its class name
    kPageEventByTag = 2,     // document event, by its tag name ignoring case
    kPageElementEvent = 3,   // an element sink for the element of that id or name
    kPageControlEvent = 4,   // a control sink for the object element of that name
    kPageEventEnd = 5,
};

struct PageEventEntry {
    int32_t kind;
    DISPID dispid;
    const char* name;
    PageHandler handler;
};

#define PAGE_HANDLER(cls, member) static_cast<PageHandler>(&cls::member)

// The sink part: receives the document's events and routes them through the table.
class CPageEventSink : public hv::html::IEventSink {
public:
    virtual ~CPageEventSink() = default;
    // Lives as long as its owner: counts nothing.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Invoke(DISPID id, VARIANT* result) override;

    virtual const PageEventEntry* GetEventTable() const = 0;
    // TRUE when the event was handled before the table is consulted (its answer in *hr).
    virtual BOOL PreInvoke(HRESULT* hr, DISPID id, VARIANT* result);
    virtual HRESULT QueryPageDocument(std::shared_ptr<hv::html::Document>* doc) const = 0;

    // Advises this sink on the document's events; the cookie (0 on failure).
    DWORD Connect(hv::html::Document* doc);
    void Disconnect(hv::html::Document* doc, DWORD cookie);
};

// Index of the entry that a document event matches, or -1; *element gets the event's
// source element (empty when there is no match).
int FindEventEntry(const CPageEventSink* sink, const PageEventEntry* table, DISPID id, hv::html::NodePtr* element);

// The sink of one element named by a kind-3 entry.
class CPageElementSink final : public hv::html::IEventSink {
public:
    CPageElementSink(CPageEventSink* owner, hv::html::NodePtr element);
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // Answers S_OK whenever an entry is found, whatever its handler answers.
    HRESULT Invoke(DISPID id, VARIANT* result) override;
    HRESULT Advise();
    void Unadvise();
    const hv::html::NodePtr& element() const { return element_; }

private:
    CPageEventSink* owner_;
    hv::html::NodePtr element_;
    DWORD cookie_ = 0;
};

// The sink of an ActiveX control named by a kind-4 entry. Pages here host no controls, so
// its connection always fails; it is kept so that a control is never sinked twice.
class CPageControlSink {
public:
    CPageControlSink(hv::html::NodePtr object, CPageEventSink* owner, const char* name, ptrdiff_t sink_offset);
    const char* name() const { return name_; }
    DWORD cookie() const { return cookie_; }
    HRESULT connect_result() const { return connect_result_; }

private:
    hv::html::NodePtr object_;
    CPageEventSink* owner_;
    const char* name_;
    ptrdiff_t sink_offset_;
    DWORD cookie_ = 0;
    HRESULT connect_result_ = E_NOINTERFACE;
};

// The owner's page operations: sinks, element access and data exchange, all on the document
// QueryPageDocument answers. The HTML view derives from it.
class CPageAccess : public CPageEventSink {
public:
    ~CPageAccess() override;

    // ---- routing ----
    HRESULT ConnectElementSinks(ptrdiff_t sink_offset = 0);
    void DisconnectElementSinks();
    BOOL IsControlSinked(const char* name) const;
    BOOL IsElementSinked(const hv::html::NodePtr& element) const;
    // Ready state "complete" connects the sinks, "loading" disconnects them.
    HRESULT OnPageStateChange(const hv::html::NodePtr& element);
    // The table holding only OnPageStateChange for the ready-state change.
    static const PageEventEntry* GetBuiltInEventTable();
    size_t ElementSinkCount() const { return element_sinks_.size(); }
    size_t ControlSinkCount() const { return control_sinks_.size(); }

    // ---- element access ----
    // The element, or the collection (several TRUE) that the id or name denotes.
    HRESULT FindPageElement(LPCTSTR id, std::vector<hv::html::NodePtr>* found, BOOL* several = nullptr) const;
    hv::html::NodePtr GetPageElement(LPCTSTR id) const; // the first, or empty
    std::string ReadElementText(LPCTSTR id) const;
    std::string ReadElementHtml(LPCTSTR id) const;
    HRESULT WriteElementText(LPCTSTR id, const std::string& text);
    HRESULT WriteElementHtml(LPCTSTR id, const std::string& html);
    VARIANT ReadElementProperty(LPCTSTR id, DISPID dispid) const;
    HRESULT WriteElementProperty(LPCTSTR id, DISPID dispid, const VARIANT& value);
    HRESULT FocusPageElement(LPCTSTR id);
    // No ActiveX controls: always E_NOINTERFACE with an empty object.
    HRESULT FindControlObject(LPCTSTR id, hv::html::NodePtr* object) const;
    VARIANT ReadControlProperty(LPCTSTR id, DISPID dispid) const;
    VARIANT ReadControlProperty(LPCTSTR id, LPCTSTR property) const;
    void WriteControlProperty(LPCTSTR id, DISPID dispid, const VARIANT& value);
    void WriteControlProperty(LPCTSTR id, LPCTSTR property, const VARIANT& value);
    hv::html::Event* GetWindowEvent() const;

    // ---- data exchange (save TRUE: from the page into the variable) ----
    // A failing field shows its prompt, focuses the element, cancels the current event's
    // bubbling and ends the exchange (dx->Fail).
    void ExchangeElementText(CDataExchange* dx, LPCTSTR id, DISPID dispid, CString& value);
    void ExchangeElementShort(CDataExchange* dx, LPCTSTR id, DISPID dispid, short& value);
    void ExchangeElementInt(CDataExchange* dx, LPCTSTR id, DISPID dispid, int& value);
    void ExchangeElementLong(CDataExchange* dx, LPCTSTR id, DISPID dispid, int32_t& value);
    void ExchangeElementDword(CDataExchange* dx, LPCTSTR id, DISPID dispid, uint32_t& value);
    void ExchangeElementFloat(CDataExchange* dx, LPCTSTR id, DISPID dispid, float& value);
    void ExchangeElementDouble(CDataExchange* dx, LPCTSTR id, DISPID dispid, double& value);
    void ExchangeCheckBox(CDataExchange* dx, LPCTSTR id, int& value);
    void ExchangeRadio(CDataExchange* dx, LPCTSTR id, int& value);
    void ExchangeSelectValue(CDataExchange* dx, LPCTSTR id, CString& value);
    void ExchangeSelectText(CDataExchange* dx, LPCTSTR id, CString& value);
    void ExchangeSelectIndex(CDataExchange* dx, LPCTSTR id, int& value);
    void ExchangeControlProperty(CDataExchange* dx, LPCTSTR id, DISPID dispid, VARIANT& value);
    void ExchangeControlProperty(CDataExchange* dx, LPCTSTR id, LPCTSTR property, VARIANT& value);

private:
    template <class T> void ExchangeInteger(CDataExchange* dx, LPCTSTR id, DISPID dispid, T& value, int target);
    void FailExchange(CDataExchange* dx, LPCTSTR id, UINT prompt);

    std::vector<std::unique_ptr<CPageElementSink>> element_sinks_;
    std::vector<std::unique_ptr<CPageControlSink>> control_sinks_;
};
