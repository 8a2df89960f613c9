// Event routing through the table, element sinks, element access and the page exchange.
#include "platform/ui/app.h"
#include "platform/ui/prompts.h"
#include "shared/htmlview/page_sink.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

namespace {

using hv::html::Document;
using hv::html::NodePtr;

// The tests depend on details here: "r" names two radio buttons and so is a group, while "one"
// names a single button. The class is "Panel" with a capital, and "solo" is a paragraph, which
// takes no focus and is no object element.
const char* const kPage =
    "<html><body>"
    "<div id=\"a\" class=\"Panel\"><a id=\"b\" href=\"x.htm\">link</a><span class=\"other\" id=\"sp\">s</span></div>"
    "<p id=\"solo\">para</p><object id=\"obj\"></object>"
    "<input id=\"num\" value=\" 42 \"><input id=\"num2\" value=\"7\"><input id=\"cb\" type=\"checkbox\">"
    "<input type=\"radio\" name=\"r\"><input type=\"radio\" name=\"r\"><input type=\"radio\" name=\"one\">"
    "<select id=\"sel\"><option value=\"1\">One</option><option value=\"2\">Two</option></select>"
    "</body></html>";

// An owner with a table of handlers that log what they get.
class TestOwner : public CPageAccess {
public:
    explicit TestOwner(const char* page = kPage) : doc(Document::Parse(page)) {}
    const PageEventEntry* GetEventTable() const override { return table; }
    // Hands out a shared reference, so a caller's document stays alive even if the test replaces
    // doc meanwhile.
    HRESULT QueryPageDocument(std::shared_ptr<Document>* out) const override {
        *out = doc;
        return doc ? S_OK : E_NOINTERFACE;
    }
    HRESULT First(const NodePtr& e) { return Log("first", e); }
    HRESULT Second(const NodePtr& e) { return Log("second", e); }
    HRESULT ByClass(const NodePtr& e) { return Log("class", e); }
    HRESULT ByTag(const NodePtr& e) { return Log("tag", e); }
    HRESULT OnElement(const NodePtr& e) { return Log("element", e); }
    // Logs like the others but drops what Log returns, so it fails whatever answer holds.
    HRESULT Failing(const NodePtr& e) {
        Log("failing", e);
        return E_FAIL;
    }
    // Writes entries such as "first:a", with "-" in place of the id when the handler got no
    // element. Returning answer lets a test choose what its handlers reply.
    HRESULT Log(const char* what, const NodePtr& e) {
        log.push_back(std::string(what) + ":" + (e ? e->id() : "-"));
        return answer;
    }

    std::shared_ptr<Document> doc;
    // Only borrowed, so the test's table must outlive the events it fires. Null counts as a table
    // without entries.
    const PageEventEntry* table = nullptr;
    std::vector<std::string> log;
    HRESULT answer = 0;
};

// Keeps the class and tag entries on a dispid apart from the id entries at -600, so that neither
// group hides the other.
constexpr DISPID kOther = 1234;

// The owner is advised on the document, so events fired at elements reach it by bubbling and go
// through CPageEventSink::Invoke. Each case states which single handler should run and with which
// element.
TEST(PageRouting, FindEventEntryTable) {
    TestOwner owner;
    const PageEventEntry table[] = {
        {kPageEventById, -600, "a", PAGE_HANDLER(TestOwner, First)},
        {kPageEventById, -600, "b", PAGE_HANDLER(TestOwner, Second)},
        {kPageEventByClass, kOther, "panel", PAGE_HANDLER(TestOwner, ByClass)},
        {kPageEventByTag, kOther, "SPAN", PAGE_HANDLER(TestOwner, ByTag)},
        {kPageEventByClass, 77, "", PAGE_HANDLER(TestOwner, ByClass)},
        {kPageEventByTag, 77, nullptr, PAGE_HANDLER(TestOwner, ByTag)},
        {kPageEventEnd, 0, nullptr, nullptr},
    };
    owner.table = table;
    owner.doc->sinks().Advise(&owner);
    struct Case {
        const char* source; // nullptr: the document itself
        DISPID id;
        const char* expected;
    };
    const Case cases[] = {
        {"b", -600, "second:b"},    // source b: the second kind-0 entry
        {nullptr, -600, "first:-"}, // the document's own event: the first, whatever its name
        {"a", -600, "first:a"},
        {"sp", kOther, "tag:sp"},   // "Panel" differs from "panel" in one letter's case
        {"a", kOther, ""},          // the class "Panel" is no "panel"; the tag is no span
        {"sp", 77, ""},             // unnamed entries never match by class or tag
        {"solo", -600, ""},
    };
    for (const Case& c : cases) {
        // The log must be emptied for each case, since only its first entry is compared.
        owner.log.clear();
        NodePtr source = c.source ? owner.doc->AllItem(c.source)[0] : nullptr;
        owner.doc->FireEvent(source, c.id);
        EXPECT_EQ(owner.log.empty() ? "" : owner.log[0], c.expected) << (c.source ? c.source : "document");
        // Several entries may fit, as for the document's own event, yet only the first may run.
        EXPECT_LE(owner.log.size(), 1u);
    }
    // Outside a dispatch there is no event and so no entry.
    NodePtr element;
    // The first call ends at the missing event and the second already at the null table. Neither
    // reads an entry.
    EXPECT_EQ(FindEventEntry(&owner, table, -600, &element), -1);
    EXPECT_EQ(FindEventEntry(&owner, nullptr, -600, &element), -1);
    // An unmatched event answers "member not found", a matched one the handler's answer.
    VARIANT result;
    EXPECT_EQ(owner.Invoke(kOther, &result), DISP_E_MEMBERNOTFOUND);
}

// Of the element entries, "b" and "solo" get sinks, the group "r" is refused and "missing" is
// skipped, which makes two. Of the control entries only "obj" is an object element, which makes
// one.
TEST(PageRouting, ElementSinksConnectOnceAnswerOkAndNonZeroCancelsALink) {
    TestOwner owner;
    const PageEventEntry table[] = {
        {kPageElementEvent, -600, "b", PAGE_HANDLER(TestOwner, Failing)},
        {kPageElementEvent, -600, "solo", PAGE_HANDLER(TestOwner, OnElement)},
        {kPageElementEvent, -600, "r", PAGE_HANDLER(TestOwner, OnElement)}, // a group: no sink
        {kPageElementEvent, -600, "missing", PAGE_HANDLER(TestOwner, OnElement)},
        {kPageControlEvent, 1, "solo", PAGE_HANDLER(TestOwner, OnElement)}, // no object element
        {kPageControlEvent, 1, "obj", PAGE_HANDLER(TestOwner, OnElement)},
        {kPageEventEnd, 0, nullptr, nullptr},
    };
    owner.table = table;
    owner.ConnectElementSinks();
    EXPECT_EQ(owner.ElementSinkCount(), 2u);
    EXPECT_EQ(owner.ControlSinkCount(), 1u) << "the object's sink exists, unconnected";
    // The second call finds both elements by node and the control by name, so the counts stay.
    owner.ConnectElementSinks();
    EXPECT_EQ(owner.ElementSinkCount(), 2u) << "connecting twice makes no second sink";
    EXPECT_EQ(owner.ControlSinkCount(), 1u);
    EXPECT_EQ(owner.ReadControlProperty("obj", 5).vt, VT_EMPTY);

    NodePtr b = owner.doc->AllItem("b")[0];
    VARIANT result;
    owner.answer = 1; // a non-zero answer cancels the link's navigation
    // Failing returns E_FAIL, the element sink turns that into a FALSE result, and FireEvent
    // reports false.
    EXPECT_FALSE(owner.doc->FireEvent(b, -600));
    // The owner itself is not advised on the document here, so the one entry can only come from
    // the element sink.
    EXPECT_EQ(owner.log, (std::vector<std::string>{"failing:b"}));

    // The sink answers S_OK although its handler failed.
    owner.log.clear();
    owner.answer = 0;
    // OnElement returns answer, now 0, so the result is TRUE and the event is not cancelled.
    EXPECT_TRUE(owner.doc->FireEvent(owner.doc->AllItem("solo")[0], -600));
    EXPECT_EQ(owner.log, (std::vector<std::string>{"element:solo"}));

    owner.DisconnectElementSinks();
    EXPECT_EQ(owner.ElementSinkCount(), 0u);
    owner.log.clear();
    // The same node and dispid logged an entry before the sinks were removed, so an empty log
    // shows that the element no longer calls them.
    owner.doc->FireEvent(b, -600);
    EXPECT_TRUE(owner.log.empty());
}

// The built-in entry is copied into the owner's own table, because Invoke consults only what
// GetEventTable returns.
TEST(PageRouting, TheReadyStateEntryConnectsOnCompleteAndDisconnectsOnLoading) {
    TestOwner owner;
    std::vector<PageEventEntry> table = {
        CPageAccess::GetBuiltInEventTable()[0],
        {kPageElementEvent, -600, "solo", PAGE_HANDLER(TestOwner, OnElement)},
        {kPageEventEnd, 0, nullptr, nullptr},
    };
    owner.table = table.data();
    owner.doc->sinks().Advise(&owner);
    // Complete changes the ready state, which reaches the owner as a document event without a
    // source. The built-in entry then connects the sink for "solo".
    owner.doc->Complete();
    EXPECT_EQ(owner.ElementSinkCount(), 1u);
    owner.doc = Document::Parse(kPage); // a new page, loading
    // Called directly because the owner was advised on the old document, not on this one. The
    // sinks being dropped still belong to elements of the old page.
    owner.OnPageStateChange(nullptr);
    EXPECT_EQ(owner.ElementSinkCount(), 0u);
}

// A message-box fake that records the texts.
class BoxFake {
public:
    // Replaces the message-box service for the whole process. Answering IDOK lets the code under
    // test go on without a window.
    BoxFake() {
        previous_ = hv::ui::SetMessageBoxService([this](const hv::ui::MessageBoxRequest& r) {
            texts.push_back(r.text);
            return IDOK;
        });
    }
    // The installed lambda holds a pointer to this object, so the former service must be back
    // before the object is gone.
    ~BoxFake() { hv::ui::SetMessageBoxService(previous_); }
    std::vector<std::string> texts;

private:
    hv::ui::MessageBoxService previous_;
};

// Each case puts its text in the field "num" and saves it into a variable of the chosen type. An
// accepted text must store its number without a prompt, and a refused one must show one prompt and
// focus the field.
TEST(PageExchange, ScanCasesThroughTheExchange) {
    struct Case {
        const char* text;
        int kind; // 0 short, 1 int, 2 dword
        bool ok;
        int64_t stored;
        UINT prompt;
    };
    // The cases sit at the edges of the ranges: 2147483648 is one above the largest int and
    // 4294967296 one above the largest 32-bit unsigned value, while 40000 is above a short's
    // 32767. Surrounding spaces are accepted, but trailing letters and "-0" are not.
    const Case cases[] = {
        {" 42 ", 1, true, 42, 0},           {"42a", 1, false, 0, AFX_IDP_PARSE_INT},
        {"-0", 1, false, 0, AFX_IDP_PARSE_INT}, {"0", 1, true, 0, 0},
        {"40000", 0, false, 0, AFX_IDP_PARSE_INT}, {"-32768", 0, true, -32768, 0},
        {"-1", 2, false, 0, AFX_IDP_PARSE_UINT}, {"2147483648", 1, false, 0, AFX_IDP_PARSE_INT},
        {"4294967296", 2, false, 0, AFX_IDP_PARSE_UINT}, {"4294967295", 2, true, 4294967295LL, 0},
    };
    for (const Case& c : cases) {
        TestOwner owner;
        BoxFake boxes;
        owner.doc->AllItem("num")[0]->setValue(c.text);
        CDataExchange dx(nullptr, TRUE);
        // No case expects -99, so a store that never happened cannot pass for a right one.
        int64_t stored = -99;
        // A refused field leaves by an exception, so the result is read from dx.failed after the
        // catch.
        try {
            if (c.kind == 0) {
                short v = -99;
                owner.ExchangeElementShort(&dx, "num", hv::html::kPropValue, v);
                stored = v;
            } else if (c.kind == 1) {
                int v = -99;
                owner.ExchangeElementInt(&dx, "num", hv::html::kPropValue, v);
                stored = v;
            } else {
                uint32_t v = 99;
                owner.ExchangeElementDword(&dx, "num", hv::html::kPropValue, v);
                stored = v;
            }
        } catch (const std::exception&) {
        }
        EXPECT_EQ(!dx.failed, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(stored, c.stored) << c.text;
            EXPECT_TRUE(boxes.texts.empty());
        } else {
            // The assertion must stop the test here, since the next line reads the first text.
            ASSERT_EQ(boxes.texts.size(), 1u) << c.text;
            EXPECT_EQ(boxes.texts[0], hv::ui::PromptText(c.prompt)) << c.text;
            EXPECT_EQ(owner.doc->focused(), owner.doc->AllItem("num")[0]) << c.text;
        }
    }
}

// One sink on the field runs the exchange and another on the document watches for the bubbling
// event. Only an exchange started within a dispatch has a current event to cancel.
TEST(PageExchange, AFailingFieldCancelsBubblingAndStopsTheExchange) {
    TestOwner owner;
    BoxFake boxes;
    owner.doc->AllItem("num")[0]->setValue("x");
    bool later_touched = false;
    // The exchange runs inside an event, as a page's button would start it.
    struct Sink final : hv::html::IEventSink {
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
        HRESULT Invoke(DISPID, VARIANT*) override {
            CDataExchange dx(nullptr, TRUE);
            int first = 0, second = 0;
            try {
                owner->ExchangeElementInt(&dx, "num", hv::html::kPropValue, first);
                // The field "num2" holds a valid 7, so only the exception from the line above can
                // keep this line from completing.
                owner->ExchangeElementInt(&dx, "num2", hv::html::kPropValue, second);
                *touched = true;
            } catch (const std::exception&) {
            }
            // Read after the catch, so it is recorded whether or not the exchange threw.
            failed = dx.failed;
            return S_OK;
        }
        TestOwner* owner;
        bool* touched;
        bool failed = false;
    } inner;
    inner.owner = &owner;
    inner.touched = &later_touched;
    std::vector<std::string> outer_log;
    struct Outer final : hv::html::IEventSink {
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
        HRESULT Invoke(DISPID, VARIANT*) override {
            reached = true;
            return S_OK;
        }
        bool reached = false;
    } outer;
    owner.doc->AllItem("num")[0]->sinks().Advise(&inner);
    owner.doc->sinks().Advise(&outer);
    // The field's sink runs before the document's, which gives the failing exchange the chance to
    // stop the event in between.
    owner.doc->FireEvent(owner.doc->AllItem("num")[0], -600);
    EXPECT_TRUE(inner.failed);
    EXPECT_FALSE(later_touched) << "no field after the failing one";
    EXPECT_FALSE(outer.reached) << "bubbling was cancelled";
    EXPECT_EQ(boxes.texts.size(), 1u);
}

// Most fields are written with out and read back with in, and the variable is changed in between
// so that a read that does nothing would show.
TEST(PageExchange, WritingNumbersAndOtherFields) {
    TestOwner owner;
    // FALSE copies from the variable to the page and TRUE from the page to the variable.
    CDataExchange out(nullptr, FALSE), in(nullptr, TRUE);
    double d = 0.1;
    owner.ExchangeElementDouble(&out, "num", hv::html::kPropValue, d);
    // 0.1 has no exact binary form, so this shows that the written text is rounded and carries no
    // trailing error digits.
    EXPECT_EQ(owner.ReadElementProperty("num", hv::html::kPropValue).bstrVal, "0.1");
    float f = 0.25f;
    owner.ExchangeElementFloat(&out, "num2", hv::html::kPropValue, f);
    EXPECT_EQ(owner.ReadElementProperty("num2", hv::html::kPropValue).bstrVal, "0.25");

    // 3 sets both flags, checked as 1 and indeterminate as 2, so the round trip covers both at
    // once.
    int check = 3;
    owner.ExchangeCheckBox(&out, "cb", check);
    check = 0;
    owner.ExchangeCheckBox(&in, "cb", check);
    EXPECT_EQ(check, 3);

    // 5 is no valid position, and saving must overwrite it with -1 instead of leaving it.
    int radio = 5;
    owner.ExchangeRadio(&in, "r", radio);
    EXPECT_EQ(radio, -1) << "no button checked";
    radio = 1;
    owner.ExchangeRadio(&out, "r", radio);
    radio = 9;
    owner.ExchangeRadio(&in, "r", radio);
    EXPECT_EQ(radio, 1);
    // With one match FindPageElement leaves several FALSE, so writing 0 checks nothing and reading
    // leaves the 7 below in place.
    int single = 0;
    owner.ExchangeRadio(&out, "one", single);
    EXPECT_FALSE(owner.GetPageElement("one")->checked()) << "a lone button is no group";
    single = 7;
    owner.ExchangeRadio(&in, "one", single);
    EXPECT_EQ(single, 7);

    // "Two" is the second option, so the index becomes 1 and the value read next is "2".
    CString text = "Two";
    owner.ExchangeSelectText(&out, "sel", text);
    EXPECT_EQ(owner.GetPageElement("sel")->selectedIndex(), 1);
    CString value;
    owner.ExchangeSelectValue(&in, "sel", value);
    EXPECT_EQ(value, "2");
    text = "Three";
    owner.ExchangeSelectText(&out, "sel", text);
    EXPECT_EQ(owner.GetPageElement("sel")->selectedIndex(), -1) << "an unknown text selects nothing";
    // Nothing is selected now, so the old "Three" in the variable must be emptied.
    owner.ExchangeSelectText(&in, "sel", text);
    EXPECT_EQ(text, "");
    // Index 0 is the option "One", whose value is "1".
    int index = 0;
    owner.ExchangeSelectIndex(&out, "sel", index);
    value = "";
    owner.ExchangeSelectValue(&in, "sel", value);
    EXPECT_EQ(value, "1");

    CString s;
    owner.ExchangeElementText(&in, "solo", hv::html::kPropInnerText, s);
    EXPECT_EQ(s, "para");
    // A missing element reads as an empty string and raises no error.
    EXPECT_EQ(owner.ReadElementText("missing"), "");
    EXPECT_EQ(owner.WriteElementHtml("solo", "<b>x</b>"), S_OK);
    EXPECT_EQ(owner.ReadElementHtml("solo"), "<b>x</b>");
    EXPECT_EQ(owner.FocusPageElement("solo"), S_OK);
    EXPECT_EQ(owner.doc->focused(), nullptr) << "a paragraph is scrolled to, not focused";
    EXPECT_EQ(owner.doc->scrolled().size(), 1u);
}

// In this locale the C library writes a decimal comma. The page's text must keep the point, and
// reading must accept it.
TEST(PageExchange, ACommaDecimalLocaleWritesAndReadsTheSame) {
    // Copied into a string because later setlocale calls may overwrite the buffer that the
    // returned pointer refers to.
    const std::string saved = setlocale(LC_ALL, nullptr);
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "needs the de_DE.UTF-8 locale (scripts/setup makes it)";
    TestOwner owner;
    CDataExchange out(nullptr, FALSE), in(nullptr, TRUE);
    double d = 0.1;
    owner.ExchangeElementDouble(&out, "num", hv::html::kPropValue, d);
    const std::string written = owner.ReadElementProperty("num", hv::html::kPropValue).bstrVal;
    // Cleared so that 0.1 at the end can only come from reading the page.
    d = 0;
    owner.ExchangeElementDouble(&in, "num", hv::html::kPropValue, d);
    // The locale belongs to the whole process, so it is put back before the checks and before
    // other tests run.
    setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(written, "0.1");
    EXPECT_EQ(d, 0.1);
}

// This binary runs without an application: the system colours stay the classic ones.
TEST(SystemColours, WithoutAnApplicationTheClassicSchemeStays) {
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), RGB(192, 192, 192));
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT), RGB(0, 0, 128));
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), RGB(255, 255, 255));
}

} // namespace
