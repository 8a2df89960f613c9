// The page model against libxml2's own command-line tool, and its properties and events.
#include "platform/html/dom.h"
#include "platform/html/bounds.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <fstream>
#include <random>

namespace {

using hv::html::Document;
using hv::html::NodePtr;

std::string Repeat(const std::string& unit, size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// `unit` repeated until it covers at least `bytes`.
std::string RepeatTo(const std::string& unit, size_t bytes) {
    return Repeat(unit, (bytes + unit.size() - 1) / unit.size());
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

const char* const kPage =
    "<html><head><title> Test  page </title></head><body>"
    "<p id=\"x\" class=\"c\">a<b>b &amp; &lt;</b><i title=\"q&quot;&amp;\">c</i><!-- k --></p>"
    "<form><input type=\"radio\" name=\"grp\" value=\"1\"><input type=\"radio\" name=\"grp\" value=\"2\" checked>"
    "<input name=\"x\" value=\"5\"></form>"
    "<div id=\"grp\"><span id=\"inner\">deep <em>text</em></span></div>"
    "<select id=\"s\"><option value=\"v1\">One</option><option>  Two  words </option></select>"
    "</body></html>";

std::string Xpath(const std::string& file, const std::string& expr) {
    std::string out;
    hv::testing::RunCommand({"xmllint", "--html", "--xpath", expr, file}, &out);
    // A number or string result ends with a newline of the tool's.
    if (expr.rfind("count(", 0) == 0 || expr.rfind("string(", 0) == 0) {
        if (!out.empty() && out.back() == '\n') out.pop_back();
    }
    return out;
}

// xmllint prints each node of a set on a line of its own, in XML form (<br/>).
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(Dom, WhatAnIdOrNameDenotesAgreesWithXmllint) {
    if (!hv::testing::HaveProgram("xmllint")) GTEST_SKIP() << "needs xmllint (libxml2-utils)";
    const std::string file = hv::testing::MakeTempDir("dom") + "/page.htm";
    std::ofstream(file) << kPage;
    auto doc = Document::Parse(kPage);
    for (const std::string name : {"x", "grp", "inner", "s", "none"}) {
        const std::string set = "//*[@id='" + name + "'] | //*[@name='" + name + "']";
        const auto items = doc->AllItem(name);
        EXPECT_EQ(std::to_string(items.size()), Xpath(file, "count(" + set + ")")) << name;
        if (items.empty()) continue;
        const auto lines = Lines(Xpath(file, set));
        ASSERT_EQ(lines.size(), items.size()) << name;
        for (size_t i = 0; i < items.size(); ++i) {
            std::string expected = lines[i];
            for (size_t p; (p = expected.find("/>")) != std::string::npos;) expected.replace(p, 2, ">");
            EXPECT_EQ(items[i]->outerHTML(), expected) << name << " #" << i;
        }
        EXPECT_EQ(items[0]->innerText(), Xpath(file, "string((" + set + ")[1])")) << name;
        std::string inner;
        for (const auto& line : Lines(Xpath(file, "(" + set + ")[1]/node()"))) inner += line;
        if (!items[0]->children().empty()) {
            EXPECT_EQ(items[0]->innerHTML(), inner) << name;
        }
    }
}

TEST(Dom, DocumentStateTitleAndReadyState) {
    auto doc = Document::Parse(kPage, "file:///x.htm");
    EXPECT_EQ(doc->readyState(), "loading");
    EXPECT_EQ(doc->title(), "Test page");
    EXPECT_EQ(doc->url(), "file:///x.htm");
    doc->Complete();
    EXPECT_EQ(doc->readyState(), "complete");
    auto blank = Document::Parse("");
    ASSERT_NE(blank->body(), nullptr);
    EXPECT_EQ(blank->title(), "");
    // Broken markup is recovered, not refused.
    auto broken = Document::Parse("<p id=a><b>bold<p id=b>next</i>");
    EXPECT_EQ(broken->AllItem("a").size(), 1u);
    EXPECT_EQ(broken->AllItem("b").size(), 1u);
}

// Nesting past the parser's depth is cut, not followed to the end, and the page says so.
TEST(Dom, DeepNestingIsCutNotFollowedToTheEnd) {
    std::string page = "<html><body>";
    for (int i = 0; i < 20000; ++i) page += "<div>";
    page += "<p id=\"deep\">x</p></body></html>";
    auto doc = Document::Parse(page);
    ASSERT_NE(doc->body(), nullptr);
    EXPECT_LE(doc->AllElements().size(), 600u);
    EXPECT_FALSE(doc->documentElement()->outerHTML().empty());
    // What is left out is said, as a page cut for its size; a page within the depth says
    // nothing.
    EXPECT_TRUE(doc->nested_too_deep());
    EXPECT_NE(hv::html::DisplayPage(page).find(hv::html::kPageCutNote), std::string::npos);
    std::string within = "<html><body>";
    for (int i = 0; i < 200; ++i) within += "<div>";
    within += "<p>x</p></body></html>";
    EXPECT_FALSE(Document::Parse(within)->nested_too_deep());
    EXPECT_EQ(hv::html::DisplayPage(within).find(hv::html::kPageCutNote), std::string::npos);
}

// A page cut at the node ceiling says so as a page cut for its size does, however its nodes
// came (tags the parser stops at, or elements and their text past what the model keeps), and
// so does a page cut at a tag with too many attributes; a page within the ceilings says
// nothing.
TEST(Dom, APageCutAtItsCeilingsIsShownWithTheNote) {
    const auto attributes = [](size_t count) {
        std::string out;
        for (size_t i = 0; i < count; ++i)
            out += " a" + std::to_string(i) + "=\"v\"";
        return out;
    };
    const struct {
        const char* what;
        std::string page;
        bool cut;
    } rows[] = {
        {"tags past the ceiling",
         "<p>first</p>" + Repeat("<br>", hv::html::kMaxPageNodes + 100) + "<p>last</p>", true},
        {"elements and their text past the ceiling", Repeat("<b>x</b>", hv::html::kMaxPageNodes / 2 + 100),
         true},
        {"tags within the ceiling",
         "<p>first</p>" + Repeat("<br>", hv::html::kMaxPageNodes - 100) + "<p>last</p>", false},
        {"elements and their text within the ceiling", Repeat("<b>x</b>", hv::html::kMaxPageNodes / 2 - 100),
         false},
        // Comments and text count as nodes as well, up to the last one kept.
        {"comments and text up to the ceiling",
         "<p>first</p>" + Repeat("<!--c-->x", hv::html::kMaxPageNodes / 2 - 2), false},
        {"comments and text one node past the ceiling",
         "<p>first</p>" + Repeat("<!--c-->x", hv::html::kMaxPageNodes / 2 - 1), true},
        {"a tag with more attributes than the ceiling",
         "<p>first</p><p" + attributes(hv::html::kMaxTagAttributes + 1) + ">b</p><p>last</p>", true},
        {"a tag with as many attributes as the ceiling",
         "<p>first</p><p" + attributes(hv::html::kMaxTagAttributes) + ">b</p><p>last</p>", false},
    };
    for (const auto& row : rows) {
        auto doc = Document::Parse(row.page);
        EXPECT_EQ(doc->cut_short(), row.cut) << row.what;
        EXPECT_FALSE(doc->nested_too_deep()) << row.what;
        const std::string shown = hv::html::DisplayPage(row.page);
        EXPECT_EQ(shown.find(hv::html::kPageCutNote) != std::string::npos, row.cut) << row.what;
        if (row.page.find("last") != std::string::npos) {
            EXPECT_EQ(shown.find("last") != std::string::npos, !row.cut) << row.what;
        }
    }
}

TEST(Dom, WritesOfTextAndHtmlReadBackAndOldElementsStayValid) {
    auto doc = Document::Parse(kPage);
    NodePtr p = doc->AllItem("x")[0];
    NodePtr old_child = p->children()[1];
    p->setInnerText("1 < 2 & 3");
    EXPECT_EQ(p->innerText(), "1 < 2 & 3");
    EXPECT_EQ(p->innerHTML(), "1 &lt; 2 &amp; 3");
    EXPECT_EQ(old_child->document(), nullptr) << "a removed element is detached";
    EXPECT_EQ(old_child->innerText(), "b & <") << "and still answers";
    EXPECT_FALSE(old_child->focus());

    ASSERT_TRUE(p->setInnerHTML("<b id=\"n\">new</b> &amp; <i>more</i>"));
    EXPECT_EQ(p->innerHTML(), "<b id=\"n\">new</b> &amp; <i>more</i>");
    ASSERT_EQ(doc->AllItem("n").size(), 1u);
    EXPECT_EQ(doc->AllItem("n")[0]->parent(), p);
    EXPECT_EQ(doc->AllItem("n")[0]->document(), doc);

    // In a select's context, options stay options.
    NodePtr s = doc->AllItem("s")[0];
    ASSERT_TRUE(s->setInnerHTML("<option>A</option><option selected>B</option>"));
    EXPECT_EQ(s->options().size(), 2u);
    EXPECT_EQ(s->selectedIndex(), 1);
}

const char* const kRevisionPage =
    "<html><body><p id=\"x\"><i>some</i> words</p><p id=\"t\">plain</p><input id=\"i\" value=\"v\">"
    "<input type=checkbox id=\"c\"><select id=\"s\"><option>a<option selected>b</select></body></html>";

// A browser shows a page again without writing it out while its revision stays: every change
// that writes it out otherwise moves the revision on; form state, which is not written out,
// and an attribute written as it was leave it.
TEST(Dom, TheRevisionMovesOnWithEveryChangeWrittenOut) {
    using hv::html::Node;
    const auto el = [](Document& d, const char* id) { return d.AllItem(id)[0]; };
    const struct {
        const char* name;
        std::function<void(Document&)> change;
        bool written_differently;
        bool moves;
    } rows[] = {
        {"text", [&](Document& d) { el(d, "x")->setInnerText("other"); }, true, true},
        {"html", [&](Document& d) { el(d, "x")->setInnerHTML("<b>bold</b>"); }, true, true},
        {"emptied", [&](Document& d) { el(d, "x")->setInnerText(""); }, true, true},
        {"attribute", [&](Document& d) { el(d, "x")->SetAttribute("class", "wide"); }, true, true},
        {"attribute by id",
         [&](Document& d) { el(d, "x")->PutProperty(hv::html::kPropClassName, MakeStringVariant("c")); },
         true, true},
        {"appended",
         [&](Document& d) { d.body()->AppendChild(std::make_shared<Node>(Node::Kind::text, "more")); }, true,
         true},
        // Its nodes replaced by their like: written out alike, but other nodes.
        {"same text", [&](Document& d) { el(d, "t")->setInnerText("plain"); }, false, true},
        {"same attribute", [&](Document& d) { el(d, "x")->SetAttribute("id", "x"); }, false, false},
        {"input value", [&](Document& d) { el(d, "i")->setValue("typed"); }, false, false},
        {"checked", [&](Document& d) { el(d, "c")->setChecked(true); }, false, false},
        {"selection", [&](Document& d) { el(d, "s")->setSelectedIndex(0); }, false, false},
    };
    for (const auto& row : rows) {
        auto doc = Document::Parse(kRevisionPage);
        const std::string before = doc->documentElement()->DisplayHTML();
        const uint64_t revision = doc->revision();
        row.change(*doc);
        EXPECT_EQ(doc->documentElement()->DisplayHTML() != before, row.written_differently) << row.name;
        EXPECT_EQ(doc->revision() != revision, row.moves) << row.name;
    }
    // An element changed while out of the page, and put back.
    auto doc = Document::Parse(kRevisionPage);
    const NodePtr p = doc->AllItem("x")[0];
    doc->body()->RemoveChildren();
    const uint64_t revision = doc->revision();
    p->setInnerText("changed while out of the page");
    EXPECT_EQ(doc->revision(), revision);
    doc->body()->AppendChild(p);
    EXPECT_NE(doc->revision(), revision);
}

TEST(Dom, RadioButtonsOfAGroupUncheckEachOtherWithinTheirForm) {
    auto doc = Document::Parse("<form><input type=radio name=r id=a checked><input type=radio name=r id=b></form>"
                               "<form><input type=radio name=r id=c checked></form>"
                               "<input type=checkbox name=r id=d checked>");
    auto el = [&](const char* id) { return doc->AllItem(id)[0]; };
    EXPECT_TRUE(el("a")->checked());
    el("b")->setChecked(true);
    EXPECT_FALSE(el("a")->checked());
    EXPECT_TRUE(el("b")->checked());
    EXPECT_TRUE(el("c")->checked()) << "another form is another group";
    EXPECT_TRUE(el("d")->checked()) << "check boxes are no group";
    EXPECT_EQ(doc->AllItem("r").size(), 4u);
}

TEST(Dom, PropertiesByDispatchId) {
    auto doc = Document::Parse(kPage);
    NodePtr input = doc->AllItem("x")[1];
    NodePtr s = doc->AllItem("s")[0];
    VARIANT v;
    ASSERT_EQ(input->GetProperty(hv::html::kPropValue, &v), S_OK);
    EXPECT_EQ(v.bstrVal, "5");
    EXPECT_EQ(input->PutProperty(hv::html::kPropValue, MakeDoubleVariant(0.1)), S_OK);
    EXPECT_EQ(input->value(), "0.1");
    EXPECT_EQ(input->GetAttribute("value"), "5") << "the attribute keeps the page's default";
    EXPECT_EQ(s->selectedIndex(), 0) << "a single select shows its first option";
    EXPECT_EQ(s->value(), "v1");
    EXPECT_EQ(s->options()[1]->optionText(), "Two words");
    EXPECT_EQ(s->options()[1]->value(), "Two words");
    EXPECT_EQ(s->PutProperty(hv::html::kPropSelectedIndex, MakeIntVariant(1)), S_OK);
    EXPECT_EQ(s->value(), "Two words");
    s->setValue("nothing of that value");
    EXPECT_EQ(s->selectedIndex(), -1);
    EXPECT_EQ(input->GetProperty(12345, &v), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(hv::html::PropertyId("selectedIndex"), hv::html::kPropSelectedIndex);
    EXPECT_EQ(hv::html::PropertyName(hv::html::kPropInnerHtml), "innerHTML");
    EXPECT_EQ(hv::html::PropertyId("onclick"), 0);

    NodePtr span = doc->AllItem("inner")[0];
    EXPECT_TRUE(span->focus());
    EXPECT_EQ(doc->focused(), span);
    EXPECT_TRUE(span->scrollIntoView(true));
    ASSERT_EQ(doc->scrolled().size(), 1u);
    EXPECT_EQ(doc->scrolled()[0].first.lock(), span);
}

// A sink that records calls and counts its references.
struct RecordingSink final : hv::html::IEventSink {
    RecordingSink(std::vector<std::string>* into, std::string label, Document* document)
        : log(into), name(std::move(label)), doc(document) {}
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT Invoke(DISPID id, VARIANT* result) override {
        hv::html::Event* e = doc->CurrentEvent();
        log->push_back(name + ":" + std::to_string(id) + ":" + (e && e->source ? e->source->id() : "-"));
        if (cancel_bubble && e) e->cancelBubble = true;
        if (answer_false) *result = MakeBoolVariant(false);
        return S_OK;
    }
    std::vector<std::string>* log;
    std::string name;
    Document* doc;
    ULONG refs = 0;
    bool cancel_bubble = false;
    bool answer_false = false;
};

TEST(Dom, EventsBubbleFromTheSourceToTheDocumentUntilCancelled) {
    auto doc = Document::Parse(kPage);
    std::vector<std::string> log;
    RecordingSink on_span(&log, "span", doc.get()), on_div(&log, "div", doc.get()), on_doc(&log, "doc", doc.get());
    NodePtr span = doc->AllItem("inner")[0];
    NodePtr div = doc->AllItem("grp")[2];
    const DWORD c1 = span->sinks().Advise(&on_span);
    div->sinks().Advise(&on_div);
    doc->sinks().Advise(&on_doc);
    EXPECT_EQ(on_span.refs, 1u);

    EXPECT_TRUE(doc->FireEvent(span, hv::html::kEventClick));
    EXPECT_EQ(log, (std::vector<std::string>{"span:-600:inner", "div:-600:inner", "doc:-600:inner"}));
    EXPECT_EQ(doc->CurrentEvent(), nullptr) << "no event outside a dispatch";

    log.clear();
    on_div.cancel_bubble = true;
    on_span.answer_false = true;
    EXPECT_FALSE(doc->FireEvent(span, hv::html::kEventClick)) << "a FALSE answer cancels the default action";
    EXPECT_EQ(log, (std::vector<std::string>{"span:-600:inner", "div:-600:inner"}));

    log.clear();
    doc->Complete();
    EXPECT_EQ(log, (std::vector<std::string>{"doc:-609:-"}));

    EXPECT_TRUE(span->sinks().Unadvise(c1));
    EXPECT_FALSE(span->sinks().Unadvise(c1));
    EXPECT_EQ(on_span.refs, 0u);
    div.reset();
    span.reset();
    doc.reset();
    EXPECT_EQ(on_doc.refs, 0u) << "a document that goes releases its sinks";
    EXPECT_EQ(on_div.refs, 0u);
}

} // namespace

// A page's size in nodes, in attributes of one tag and in table cells when shown is bounded:
// each of these took seconds and hundreds of MB from a few kilobytes before.
TEST(PageCeilings, NodesAttributesAndTableGridsAreBounded) {
    using namespace hv::html;
    std::string many;
    for (size_t i = 0; i < kMaxPageNodes; ++i) many += "<p>x</p>";
    auto doc = Document::Parse(many);
    EXPECT_LE(doc->AllElements().size(), kMaxPageNodes) << "the rest of the page is dropped";
    EXPECT_GT(doc->AllElements().size(), kMaxPageNodes / 4);

    std::string crowded = "<p id=\"before\">a</p><p";
    for (size_t i = 0; i <= kMaxTagAttributes; ++i) crowded += " a" + std::to_string(i) + "=\"v\"";
    crowded += ">b</p><p id=\"after\">c</p>";
    doc = Document::Parse(crowded);
    EXPECT_EQ(doc->AllItem("before").size(), 1u);
    EXPECT_TRUE(doc->AllItem("after").empty()) << "the page is cut before the crowded tag";
    std::string fine = "<p";
    for (size_t i = 0; i < kMaxTagAttributes; ++i) fine += " a" + std::to_string(i) + "=\"v\"";
    doc = Document::Parse(fine + " id=\"p\">x</p>");
    ASSERT_EQ(doc->AllItem("p").size(), 0u) << "one more attribute than allowed is cut too";
    doc = Document::Parse(fine + ">x</p><p id=\"q\">y</p>");
    EXPECT_EQ(doc->AllItem("q").size(), 1u) << "at the ceiling a tag stays";

    // Spans that would make a grid past the ceiling are left out of what is shown; the page
    // model keeps them, and a table of ordinary spans is shown as it is.
    std::string staircase = "<table>";
    for (int i = 0; i < 100; ++i) staircase += "<tr><td colspan=\"1000\" rowspan=\"1000\">x</td></tr>";
    doc = Document::Parse(
        "<body>" + staircase +
        "</table><table><tr><td colspan=\"2\">a</td></tr><tr><td>b</td><td>c</td></tr></table></body>");
    const std::string shown = doc->documentElement()->DisplayHTML();
    EXPECT_EQ(shown.find("rowspan=\"1000\""), std::string::npos);
    EXPECT_NE(shown.find("<td colspan=\"2\">a</td>"), std::string::npos) << shown.substr(shown.size() - 200);
    EXPECT_NE(doc->documentElement()->outerHTML().find("rowspan=\"1000\""), std::string::npos);
    doc = Document::Parse("<table><tr><td rowspan=\"2\">a</td><td>b</td></tr><tr><td>c</td></tr></table>");
    EXPECT_EQ(doc->documentElement()->DisplayHTML(), doc->documentElement()->outerHTML());
    // The grids of a page's tables count together, and cells outside any table keep no spans.
    // Tables of 150 rows by 200 columns, all rows but one a cell spanning the columns.
    std::string wide;
    for (int i = 0; i < 10; ++i) {
        wide += "<table><tr>";
        for (int c = 0; c < 200; ++c)
            wide += "<td>y</td>";
        wide += "</tr>";
        for (int r = 1; r < 150; ++r)
            wide += "<tr><td colspan=\"200\">x</td></tr>";
        wide += "</table>";
    }
    doc = Document::Parse(wide);
    const std::string wide_shown = doc->documentElement()->DisplayHTML();
    size_t kept = 0;
    for (size_t at = 0; (at = wide_shown.find("colspan=\"200\"", at)) != std::string::npos; ++at)
        ++kept;
    EXPECT_EQ(kept, 2u * 149) << "the first two fit";
    doc = Document::Parse("<ul><li><tr><td colspan=\"64\" rowspan=\"64\">x</td></tr></li></ul>");
    EXPECT_EQ(doc->documentElement()->DisplayHTML().find("span="), std::string::npos);
}

namespace {
// The most attributes libxml2 itself gives any element of the page (its own parse, as the
// page model's, with errors recovered).
size_t MostAttributesOfLibxml2(const std::string& page) {
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
    htmlDocPtr doc = htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, "UTF-8", options);
    if (!doc) return 0;
    size_t most = 0;
    std::vector<xmlNode*> todo{doc->children};
    while (!todo.empty()) {
        xmlNode* n = todo.back();
        todo.pop_back();
        for (; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            size_t count = 0;
            for (xmlAttr* a = n->properties; a; a = a->next) ++count;
            most = std::max(most, count);
            todo.push_back(n->children);
        }
    }
    xmlFreeDoc(doc);
    return most;
}
} // namespace

// Whatever the page looks like around its tags (comments, scripts, quotes that open and
// close across them, over-long names, stray '<' and '/'), the part of it before the first
// crowded tag never makes libxml2 read more attributes in one tag than allowed.
TEST(PageCeilings, CrowdedTagsAreFoundAsLibxml2ReadsThem) {
    const std::vector<std::string> pieces = {" ", "  ", "\n", ">", "/>", "/", "=", "=", "\"", "'", "<p", "<p ",
                                             "<a", "<", "</p>", "<!--", "-->", "--!>", "<script>", "</script>",
                                             "<style>", "<![CDATA[", "]]>", "&amp;", "&", "1", "-", "\xC3\xA9", "<!x"};
    std::mt19937 random(67);
    size_t names = 0, tags_with_many = 0;
    for (int page_no = 0; page_no < 3000; ++page_no) {
        std::string page;
        const int length = 10 + static_cast<int>(random() % 80);
        for (int i = 0; i < length; ++i) {
            const unsigned pick = random() % 10;
            if (pick < 3) page += " n" + std::to_string(++names); // a new name: none is a duplicate
            else if (pick < 5) page += "n" + std::to_string(++names);
            else if (pick == 4 && random() % 8 == 0) page += std::string(130, 'b') + std::to_string(++names);
            else page += pieces[random() % pieces.size()];
        }
        for (size_t most : {1u, 2u, 4u}) {
            const size_t cut = hv::html::CrowdedTag(page, most);
            const std::string kept = cut == std::string::npos ? page : page.substr(0, cut);
            ASSERT_LE(MostAttributesOfLibxml2(kept), most) << "page: " << page << "\ncut at " << cut;
            if (MostAttributesOfLibxml2(page) > most) ++tags_with_many;
        }
    }
    EXPECT_GT(tags_with_many, 1500u) << "the pages had crowded tags to find";
}

// Bare attributes count as attributes: a tag of 40,000 is cut at once (it took libxml2 and
// the page model most of a minute), and a tag with many attributes keeps them all, in order.
TEST(PageCeilings, BareAttributesCountAndManyStayInOrder) {
    using namespace hv::html;
    std::string bare = "<p id=\"before\">a</p><p";
    for (int i = 0; i < 40000; ++i) bare += " a" + std::to_string(i);
    auto doc = Document::Parse(bare + ">b</p><p id=\"after\">c</p>");
    EXPECT_EQ(doc->AllItem("before").size(), 1u);
    EXPECT_TRUE(doc->AllItem("after").empty()) << "the page is cut before the crowded tag";
    // Quoted values hide what looks like attributes (and '>') from the count.
    std::string quoted = "<p title=\"";
    for (size_t i = 0; i < 2 * kMaxTagAttributes; ++i) quoted += " w" + std::to_string(i) + " >";
    doc = Document::Parse(quoted + "\" id=\"q\">x</p>");
    EXPECT_EQ(doc->AllItem("q").size(), 1u) << "words in a value are not attributes";

    std::string many = "<p";
    for (size_t i = 0; i < kMaxTagAttributes; ++i) many += " a" + std::to_string(i) + (i % 2 ? "" : "=\"v\"");
    doc = Document::Parse(many + " >x</p>");
    const auto elements = doc->AllElements();
    const auto p = std::find_if(elements.begin(), elements.end(), [](const NodePtr& e) { return e->tag() == "p"; });
    ASSERT_NE(p, elements.end());
    EXPECT_EQ((*p)->GetAttribute("a0"), "v");
    EXPECT_EQ((*p)->GetAttribute("a1"), "");
    EXPECT_EQ((*p)->GetAttribute("a" + std::to_string(kMaxTagAttributes - 2)), "v");
    EXPECT_FALSE((*p)->GetAttribute("a" + std::to_string(kMaxTagAttributes)));
    (*p)->SetAttribute("a3", "changed");
    (*p)->SetAttribute("added", "new");
    EXPECT_EQ((*p)->GetAttribute("a3"), "changed");
    const std::string html = (*p)->outerHTML();
    EXPECT_EQ(html.find(" a0=\"v\" a1=\"\" a2=\"v\" a3=\"changed\" a4=\"v\""), 2u) << html.substr(0, 80);
    EXPECT_NE(html.find(" added=\"new\">x</p>"), std::string::npos) << "a new one goes last";
}

namespace {
std::string Nested(int levels, const std::string& inside = "x") {
    std::string page;
    for (int i = 0; i < levels; ++i) page += "<table><tr><td>";
    page += inside;
    for (int i = 0; i < levels; ++i) page += "</td></tr></table>";
    return page;
}

} // namespace

// Each level of tables within tables doubles a browser's layout work: what is shown keeps
// tables within a ceiling (lower when the page's layout would cost too much), shows the rest
// as plain blocks with their content, and never leaves a table part where a browser would
// make a table of its own (which nests every table after it). Ordinary pages stay as they are.
TEST(PageCeilings, TablesNestOnlySoDeepWhenShown) {
    using namespace hv::html;
    struct Row {
        const char* what;
        std::string page;
        size_t tables; // <table> tags shown
    };
    std::string stray = "<tr>";
    for (int i = 0; i < 18; ++i) stray += "<table><tr><td>x</td></tr></table>";
    std::string many;
    for (int i = 0; i < 100; ++i) many += Nested(8);
    const std::vector<Row> rows = {
        {"within the ceiling", Nested(kMaxTableNesting), static_cast<size_t>(kMaxTableNesting)},
        {"past it", Nested(18), static_cast<size_t>(TableCeiling(*Document::Parse(Nested(18))->documentElement()))},
        {"a stray row before tables", stray, 18},
        {"a table in a table, outside its cells", "<table><tr><td>a</td></tr><table><tr><td>b</td></tr></table></table>", 1},
        {"many nests: the budget lowers the ceiling", many, 100},
    };
    for (const Row& row : rows) {
        auto doc = Document::Parse(row.page);
        const std::string shown = doc->documentElement()->DisplayHTML();
        EXPECT_EQ(Count(shown, "<table"), row.tables) << row.what << ": " << shown.substr(0, 300);
        EXPECT_EQ(Count(shown, ">x<"), Count(row.page, ">x<")) << row.what << ": the content stays";
        // No part of a table outside a shown table.
        EXPECT_EQ(shown.find("<body><tr"), std::string::npos) << row.what;
    }
    EXPECT_GE(TableCeiling(*Document::Parse(Nested(18))->documentElement()), kMaxTableNesting - 2);
    EXPECT_LT(TableCeiling(*Document::Parse(many)->documentElement()), kMaxTableNesting - 2);
    EXPECT_EQ(TableCeiling(*Document::Parse(Nested(3, std::string(100000, 'w')))->documentElement()), 1)
        << "a large page in tables keeps one level";

    // Ordinary pages (nested a few deep, with spans, frames and sections) are shown as they are.
    const std::string ordinary = "<html><head><title>t</title></head><body><table border=\"1\" "
                                 "cellpadding=\"6\"><thead><tr><th>h</th><th>i</th></tr>"
                                 "</thead><tbody><tr><td colspan=\"2\">a<table "
                                 "cellspacing=\"8\"><tr><td>b<ul><li>c</li></ul></td></tr>"
                                 "</table></td></tr></tbody></table><p>d</p></body></html>";
    auto doc = Document::Parse(ordinary);
    EXPECT_EQ(doc->documentElement()->DisplayHTML(), doc->documentElement()->outerHTML());
    EXPECT_EQ(DisplayPage(ordinary), doc->documentElement()->outerHTML());
    // Frames a layout cannot add up are shown at the ceiling.
    doc = Document::Parse("<table border=\"100000\" cellpadding=\"6\" cellspacing=\"+101\"><tr><td>x</td></tr></table>");
    const std::string framed = doc->documentElement()->DisplayHTML();
    EXPECT_EQ(Count(framed, "=\"" + std::to_string(kMaxTableFrame) + "\""), 2u) << framed;
    EXPECT_NE(framed.find("cellpadding=\"6\""), std::string::npos) << framed;
}

namespace {
// The text a browser shows of a page written out to be shown: tags, the paragraph breaks and
// break opportunities of long runs taken out, entities read.
std::string ShownText(const std::string& page) {
    auto doc = Document::Parse(page);
    std::string text;
    std::function<void(const NodePtr&)> walk = [&](const NodePtr& n) {
        if (n->kind() == hv::html::Node::Kind::text) text += n->text();
        if (n->tag() == "style") return;
        for (const NodePtr& c : n->children()) walk(c);
    };
    walk(doc->documentElement());
    for (size_t at; (at = text.find("\u200B")) != std::string::npos;) text.erase(at, 3);
    return text;
}

} // namespace

// Every length a style, a style sheet or an attribute gives is shown within what a screen
// shows, in its own unit; lengths of ordinary size, colours, names and selectors stay as
// written.
TEST(PageBounds, LengthsAreShownWithinAScreen) {
    using hv::html::DisplayPage;
    struct Row {
        std::string page, shown;
    };
    const std::vector<Row> rows = {
        {"<p style=\"line-height:100000000%\">x<br>y</p>", "style=\"line-height:1000%\""},
        {"<p style=\"font-size:30000px\">x</p>", "style=\"font-size:2048px\""},
        {"<p style=\"margin-top: 100000000px; color: #112233\">x</p>", "style=\"margin-top: 2048px; color: #112233\""},
        {"<p style=\"margin:" + std::string(400, '9') + "pt 3pt\">x</p>", "style=\"margin:1536pt 3pt\""},
        {"<p style=\"text-indent:99999999999999999999999999em\">x</p>", "style=\"text-indent:128em\""},
        {"<p style=\"-qt-block-indent:100000000\">x</p>", "style=\"-qt-block-indent:1000\""},
        {"<img src=\"a.png\" width=\"100000\" height=\"+100000\">", "<img src=\"a.png\" width=\"2048\" height=\"2048\">"},
        {"<table width=\"100000%\"><tr><td>x</td></tr></table>", "<table width=\"1000%\">"},
        {"<style>h1 p.c2 { font-size: 30000px; font-family: 'Face 300000' }</style><h1>x</h1>",
         "h1 p.c2 { font-size: 2048px; font-family: 'Face 300000' }"},
        // As written.
        {"<p style=\"font-family: sans-serif; font-size: 10pt; padding: 14px; width: 50%\">x</p>",
         "style=\"font-family: sans-serif; font-size: 10pt; padding: 14px; width: 50%\""},
        {"<table width=\"100%\" cellpadding=\"6\"><tr><td width=\"90\">x</td></tr></table>",
         "<table width=\"100%\" cellpadding=\"6\"><tr><td width=\"90\">x</td>"},
        {"<p style=\"font-weight: 700; line-height: 1.5\">x</p>", "style=\"font-weight: 700; line-height: 1.5\""},
    };
    for (const Row& row : rows) {
        const std::string shown = DisplayPage(row.page);
        EXPECT_NE(shown.find(row.shown), std::string::npos) << row.page << "\n" << shown;
        EXPECT_EQ(ShownText(shown), ShownText(row.page)) << "the content stays: " << shown;
    }
    // The resource pages' own styles are shown as they are.
    const std::string page = "<body style=\"font-family: sans-serif; font-size: 10pt; background-color: #ffffff;\">"
                             "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"6\"><tr><td bgcolor=\"#14327a\" "
                             "style=\"color: #ffffff; font-weight: bold; font-size: 11pt;\">t</td></tr></table></body>";
    auto doc = Document::Parse(page);
    EXPECT_EQ(doc->documentElement()->DisplayHTML(), doc->documentElement()->outerHTML());
}

// Lengths that together would lay a page out taller than a browser can add up are shown
// while they fit the page's height budget; the rest of the page is shown in its plain size,
// nothing of its text lost.
TEST(PageBounds, LengthsTogetherStayWithinThePageHeight) {
    using namespace hv::html;
    struct Row {
        const char* what;
        std::string page;
        const char* length;
        size_t at_least, at_most; // elements shown with it
    };
    const std::vector<Row> rows = {
        {"margins", Repeat("<p style=\"margin-top:100000000px\">x</p>", 5000), "margin-top", 1000, 2000},
        {"line heights", Repeat("<p style=\"line-height:100000000%\">x<br>y</p>", 16000), "line-height", 100,
         15999},
        {"a large font over many words", "<p style=\"font-size:30000px\">" + Repeat("word ", 3000) + "</p>",
         "font-size", 0, 0},
        {"a large font over a few words", "<p style=\"font-size:30000px\">" + Repeat("word ", 3) + "</p>",
         "font-size", 1, 1},
        {"pictures", Repeat("<img src=\"nofile.png\" width=\"100000\" height=\"100000\">", 5000),
         "height=", 100, 4999},
        {"line heights of a large font",
         Repeat("<p style=\"font-size:30000px;line-height:100000000%\">x<br>y</p>", 1000), "font-size", 1,
         100},
        {"a line height factor a large font inherits",
         "<div style=\"line-height:1000\">" + Repeat("<p style=\"font-size:30000px\">x<br>y</p>", 10) +
             "</div>",
         "font-size", 0, 0},
        {"lines narrowed to a letter", "<p style=\"margin-left:100000px\">" + Repeat("a ", 200000) + "</p>",
         "margin-left", 0, 0},
        {"letters spaced wider than a line",
         "<p style=\"letter-spacing:100000px\">" + Repeat("a", 300000) + "</p>", "letter-spacing", 0, 0},
    };
    for (const Row& row : rows) {
        const std::string shown = DisplayPage(row.page);
        const size_t with = Count(shown, row.length);
        EXPECT_GE(with, row.at_least) << row.what;
        EXPECT_LE(with, row.at_most) << row.what;
        EXPECT_EQ(ShownText(shown), ShownText(row.page)) << row.what;
        EXPECT_EQ(shown.find(kPageCutNote), std::string::npos) << row.what;
    }
}

// Style sheets a page links, and those sheets import, are read for the page model and written
// into the page in their links' places, bounded and counted with the page's own sheets: the
// browser is given no link to read, and no more sheets or bytes than a page may hold.
TEST(PageBounds, LinkedSheetsAreWrittenInBoundedAndCountedWithThePage) {
    using namespace hv::html;
    std::map<std::string, std::string> files;
    std::vector<std::string> asked;
    const SheetReader read = [&](const std::string& href, size_t limit, std::string* sheet) {
        asked.push_back(href);
        const auto it = files.find(href);
        if (it == files.end() || it->second.size() > limit) return false;
        *sheet = it->second;
        return true;
    };
    files["a.css"] = "@charset \"utf-8\"; /* first */ @import url( 'c.css' ) screen; p{font-size:30000px}";
    files["b.css"] = "i{color:blue}";
    files["c.css"] = "b{margin-top:100000000px}";
    const std::string head = "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"a.css\">"
                             "<style>@import \"b.css\"; @import \"a.css\"; u{color:red}</style>"
                             "<link rel=\"icon\" href=\"x.ico\"></head><body>";
    std::string shown = DisplayPage(head + "<p>x</p></body></html>", read);
    EXPECT_NE(
        shown.find("<head><style>b{margin-top:2048px}</style><style>@charset \"utf-8\"; /* first */ @import "
                   "url( 'c.css' ) screen; p{font-size:2048px}</style><style>i{color:blue}</style><style>"),
        std::string::npos)
        << shown;
    EXPECT_EQ(asked, (std::vector<std::string>{"a.css", "c.css", "b.css"})) << "each sheet read once";
    EXPECT_EQ(shown.find("href=\"a.css\""), std::string::npos) << "no sheet link is left for the browser";
    EXPECT_NE(shown.find("x.ico"), std::string::npos) << "other links stay";
    EXPECT_EQ(DisplayPage(head + "<p>x</p></body></html>").find("<style>b{"), std::string::npos)
        << "nothing read";

    // A sheet whose lengths over the page's many paragraphs would pass half its height budget
    // is left out, with the page's own sheets; over a few paragraphs it is kept.
    files["a.css"] = "p{margin-top:100000000px}";
    const std::string paragraphs = Repeat("<p>x</p>", 5000);
    shown = DisplayPage(head + paragraphs + "</body></html>", read);
    EXPECT_EQ(shown.find("margin-top"), std::string::npos);
    EXPECT_EQ(shown.find("color:red"), std::string::npos);
    EXPECT_EQ(ShownText(shown), ShownText(paragraphs));
    EXPECT_NE(DisplayPage(head + "<p>x</p></body></html>", read).find("p{margin-top:2048px}"),
              std::string::npos);

    // Sheets importing sheets: at most kMaxPageSheets are read, their bytes together at most
    // kMaxLinkedSheetBytes (a sheet past what is left is not taken).
    files.clear();
    asked.clear();
    for (int i = 0; i < 40; ++i)
        files["s" + std::to_string(i) + ".css"] =
            "@import 's" + std::to_string(i + 1) + ".css'; p{color:red}";
    shown = DisplayPage("<link type=\"text/css\" href=\"s0.css\"><p>x</p>", read);
    EXPECT_EQ(asked.size(), kMaxPageSheets);
    EXPECT_EQ(Count(shown, "<style>"), kMaxPageSheets);
    asked.clear();
    files["big.css"] = "p{color:red}" + std::string(kMaxLinkedSheetBytes / 2, ' ');
    files["big2.css"] = files["big.css"];
    files["small.css"] = "b{color:red}";
    shown = DisplayPage("<style>@import 'big.css'; @import 'big2.css'; @import 'small.css';</style><p>x</p>",
                        read);
    EXPECT_EQ(asked, (std::vector<std::string>{"big.css", "big2.css", "small.css"}));
    EXPECT_EQ(Count(shown, "p{color:red}"), 1u);
    EXPECT_EQ(Count(shown, "b{color:red}"), 1u);
}

// Sheets whose rules, matched against the page's elements one by one, would ask for more than
// kMaxSheetMatches matches are left out with the page's other sheets; rules that apply to few
// of its elements are kept.
TEST(PageBounds, SheetRulesMatchedAgainstManyElementsAreLeftOut) {
    using namespace hv::html;
    const std::string paragraphs = Repeat("<p class=\"a c\" id=\"x\">x</p>", 4000);
    const SheetReader read = [&](const std::string&, size_t, std::string* sheet) {
        *sheet = Repeat("p{color:red}", 4000);
        return true;
    };
    struct Row {
        std::string page;
        bool kept;
    };
    const std::vector<Row> rows = {
        {"<style>" + Repeat("p{color:red}", 4000) + "</style>" + paragraphs, false},
        {"<style>" + Repeat("*{color:red}", 4000) + "</style>" + paragraphs, false},
        {"<style>" + Repeat("div > p.c:hover{color:red}", 4000) + "</style>" + paragraphs, false},
        {"<style>" + Repeat(".c{color:red}", 4000) + "</style>" + paragraphs, false},
        {"<link type=\"text/css\" href=\"a.css\">" + paragraphs, false},
        {"<style>" + Repeat("h1{color:red}", 4000) + "</style>" + paragraphs, true},
        // A rule of a class is tried on every element, whether any has the class or not.
        {"<style>" + Repeat(".b{color:red}", 4000) + "</style>" + paragraphs, false},
        {"<style>" + Repeat(".b{color:red}", 100) + "</style>" + paragraphs, true},
        {"<style>" + Repeat("p{color:red}", 100) + "</style>" + paragraphs, true},
        // A rule naming an ancestor looks for it among each element's ancestors: rules of an
        // ancestor none has, over the paragraphs 250 levels deep, and 2 levels deep.
        {Repeat("<style>.none p{color:red}</style>", 200) + Repeat("<div>", 250) + paragraphs + Repeat("</div>", 250),
         false},
        {Repeat("<style>.none p{color:red}</style>", 50) + "<div><div>" + paragraphs + "</div></div>", true},
    };
    for (const Row& row : rows) {
        const std::string shown = DisplayPage(row.page, read);
        EXPECT_EQ(shown.find("color:red") != std::string::npos, row.kept) << row.page.substr(0, 60);
        EXPECT_EQ(ShownText(shown), ShownText(paragraphs)) << row.page.substr(0, 60);
    }
    // Each selector's subject, by what it names (a class: every element), and with ancestors
    // where it names one.
    const auto count = [](char kind, std::string_view name, bool ancestors) {
        const double n = kind == '*' ? 1000.0 : kind == 't' ? (name == "p" ? 100.0 : 1.0) : 5.0;
        return ancestors ? n * 7 : n;
    };
    EXPECT_EQ(SheetMatches("@import 'x.css'; P, h1 > B.c:hover{x:y} .a,#b{} *{} [a]{} @media print {p{}} p{",
                           count),
              100 + 1 + 1000 + 5 + 1000 + 1000 + 0 + 7 + 100); // "@media print": read as "print" in "@media"
    EXPECT_EQ(SheetMatches("div p{} div>p{} div + p{} .x  #b{} p ~ b{} div p > b{}", count),
              700 + 100 + 100 + 35 + 1 + 7);
}

// The @import rules a browser reads: at a sheet's start, in either form.
TEST(PageBounds, SheetImportsAreThoseABrowserReads) {
    using hv::html::SheetImports;
    using List = std::vector<std::string>;
    const std::vector<std::pair<std::string, List>> rows = {
        {"@import url(a.css); @IMPORT \"b.css\" print;\n@import url(\"c.css\");",
         {"a.css", "b.css", "c.css"}},
        {"<!-- /* x */ @import 'a.css'; -->", {"a.css"}},
        {"@charset \"utf-8\"; @import 'a.css';", {"a.css"}},
        {"p{color:red} @import 'a.css';", {}},
        {"@import a.css; @import 'b.css';", {}},
        {"@import 'a.css", {}},
        {"@import url(", {}},
        {"", {}},
    };
    for (const auto& [sheet, hrefs] : rows)
        EXPECT_EQ(SheetImports(sheet), hrefs) << sheet;
}

// Words longer than a line get break opportunities and long paragraphs are laid out in
// parts, entities read before they count; the text itself is all there.
TEST(PageBounds, LongWordsAndParagraphsAreBroken) {
    using namespace hv::html;
    const std::vector<std::string> pages = {
        "<p>" + std::string(100000, 'a') + "</p>",
        Repeat("&nbsp;", 50000),
        Repeat("&#x10FFFF;", 30000),
        "<p>" + Repeat("<b>ab</b>", 20000) + "</p>",
        "<pre>" + Repeat("word ", 20000) + "</pre>",
    };
    for (const std::string& page : pages) {
        const std::string shown = DisplayPage(page);
        EXPECT_EQ(ShownText(shown), ShownText(page)) << page.substr(0, 40);
        EXPECT_GE(Count(shown, kBlockBreak), 4u) << page.substr(0, 40);
        // No run of more characters than a word may have without a break opportunity.
        size_t run = 0, longest = 0;
        for (size_t i = 0; i < shown.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(shown[i]);
            if (c == ' ' || c == '<' || c == '>' || shown.compare(i, 3, "\u200B") == 0) run = 0;
            else if ((c & 0xC0) != 0x80) longest = std::max(longest, ++run);
        }
        EXPECT_LE(longest, kUnbrokenWordLength + 8) << page.substr(0, 40); // "&nbsp;" is written as a character
    }
    // Words of ordinary length, paths and addresses as long as a path may be, and paragraphs
    // of ordinary size are left as they are.
    for (const std::string& ordinary :
         {"<p>" + Repeat("an ordinary sentence of words. ", 200) + "</p>",
          "<p>Cannot open /" + Repeat("folder/", 35) + "missing.txt</p>"}) {
        auto doc = Document::Parse(ordinary);
        EXPECT_EQ(doc->documentElement()->DisplayHTML(), doc->documentElement()->outerHTML()) << ordinary;
    }
}

// A long list is shown as lists of a bounded length; an ordered one keeps its numbers.
TEST(PageBounds, LongListsAreShownInRuns) {
    using namespace hv::html;
    std::string bullets = "<ul class=\"k\">", numbers = "<ol>";
    for (int i = 1; i <= 250; ++i) {
        bullets += "<li>b" + std::to_string(i);
        numbers += "<li>n" + std::to_string(i);
    }
    const std::string shown = DisplayPage(bullets + "</ul>" + numbers + "</ol><p>end</p>");
    EXPECT_EQ(Count(shown, "<ul class=\"k\">"), 3u);
    EXPECT_EQ(Count(shown, "<ol>"), 1u);
    EXPECT_EQ(Count(shown, "<li>n"), kMaxListRun);
    EXPECT_NE(shown.find(">101. n101</div>"), std::string::npos);
    EXPECT_NE(shown.find(">250. n250</div><p>end</p>"), std::string::npos);
    for (int i = 1; i <= 250; ++i) EXPECT_NE(shown.find("<li>b" + std::to_string(i) + "</li>"), std::string::npos) << i;
    // A list of a hundred is one list.
    auto doc = Document::Parse("<ol>" + Repeat("<li>x</li>", kMaxListRun) + "</ol>");
    EXPECT_EQ(doc->documentElement()->DisplayHTML(), doc->documentElement()->outerHTML());
}

// Spans are shown as a browser takes them: a colspan of more than 1,000 as 1,000, a rowspan
// never past the end of its row group, and no span over columns in which no cell starts (a
// browser gives those no width): none reaches past the columns and rows the table has.
TEST(PageBounds, SpansReachNoFurtherThanTheTableHas) {
    using namespace hv::html;
    const auto table = [](const std::string& page) {
        const std::string shown = DisplayPage(page);
        const size_t from = shown.find("<table"), to = shown.rfind("</table>");
        return from == std::string::npos || to == std::string::npos ? shown
                                                                    : shown.substr(from, to + 8 - from);
    };
    std::string wide_row, wide_shown;
    for (int i = 0; i < 1001; ++i)
        wide_row += "<td>c</td>";
    const struct {
        const char* what;
        std::string page, shown;
    } rows[] = {
        {"a one-cell table spanning thousands of rows and columns",
         "<table><tr><td colspan=\"1000\" rowspan=\"65534\">x</td></tr></table>",
         "<table><tr><td>x</td></tr></table>"},
        {"spans past the largest a browser takes",
         "<table><tr><td colspan=\"99999999999\" rowspan=\"4294967296\">x</td></tr></table>",
         "<table><tr><td>x</td></tr></table>"},
        {"a rowspan past the last row",
         "<table><tr><td rowspan=\"9\">a</td><td>b</td></tr><tr><td>c</td></tr></table>",
         "<table><tr><td rowspan=\"2\">a</td><td>b</td></tr><tr><td>c</td></tr></table>"},
        {"a rowspan past the end of its body",
         "<table><tbody><tr><td rowspan=\"3\">a</td><td>b</td></tr><tr><td>c</td></tr></tbody>"
         "<tfoot><tr><td>d</td><td>e</td></tr></tfoot></table>",
         "<table><tbody><tr><td rowspan=\"2\">a</td><td>b</td></tr><tr><td>c</td></tr></tbody>"
         "<tfoot><tr><td>d</td><td>e</td></tr></tfoot></table>"},
        {"a colspan past the widest row",
         "<table><tr><td colspan=\"5\">a</td></tr><tr><td>b</td><td>c</td></tr></table>",
         "<table><tr><td colspan=\"2\">a</td></tr><tr><td>b</td><td>c</td></tr></table>"},
        {"a colspan over columns no cell starts in",
         "<table><tr><td colspan=\"3\">a</td><td>b</td></tr><tr><td>c</td><td "
         "colspan=\"3\">d</td></tr></table>",
         "<table><tr><td colspan=\"2\">a</td><td>b</td></tr><tr><td>c</td><td "
         "colspan=\"2\">d</td></tr></table>"},
        {"a colspan past 1,000 taken as 1,000",
         "<table><tr><td colspan=\"5000\">a</td><td>b</td></tr><tr>" + wide_row + "</tr></table>",
         "<table><tr><td colspan=\"1000\">a</td><td>b</td></tr><tr>" + wide_row + "</tr></table>"},
        {"cells moved on by rowspans above keep their shape",
         "<table><tr><td rowspan=\"2\" "
         "colspan=\"2\">a</td><td>b</td></tr><tr><td>c</td></tr><tr><td>d</td><td>e</td><td>f</td></tr></"
         "table>",
         "<table><tr><td rowspan=\"2\" "
         "colspan=\"2\">a</td><td>b</td></tr><tr><td>c</td></tr><tr><td>d</td><td>e</td><td>f</td></tr></"
         "table>"},
        {"spans written loosely",
         "<table><tr><td colspan=\" +2\">a</td></tr><tr><td>b</td><td>c</td></tr></table>",
         "<table><tr><td colspan=\"2\">a</td></tr><tr><td>b</td><td>c</td></tr></table>"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(table(row.page), row.shown) << row.what;
    // The page model keeps the spans as written.
    const auto doc = Document::Parse(rows[0].page);
    EXPECT_NE(doc->documentElement()->outerHTML().find("rowspan=\"65534\""), std::string::npos);
}

namespace {
// The most cells a browser lays out as one table in what is shown: over the tables written
// (nested ones not counted in the table around them), each one's rows times its widest row,
// its cells' colspans counted.
size_t MostCellsOfATable(const std::string& shown) {
    size_t most = 0;
    struct Table {
        size_t rows = 0, widest = 0, row = 0;
    };
    std::vector<Table> open;
    const auto span = [&](size_t at) {
        const size_t end = shown.find('>', at);
        const size_t found = shown.find("colspan=\"", at);
        return found < end ? std::stoul(shown.substr(found + 9)) : size_t{1};
    };
    for (size_t at = shown.find('<'); at != std::string::npos; at = shown.find('<', at + 1)) {
        if (shown.compare(at, 6, "<table") == 0)
            open.emplace_back();
        else if (open.empty())
            continue;
        else if (shown.compare(at, 3, "<tr") == 0) {
            ++open.back().rows;
            open.back().row = 0;
        } else if (shown.compare(at, 3, "<td") == 0 || shown.compare(at, 3, "<th") == 0) {
            open.back().widest = std::max(open.back().widest, open.back().row += span(at));
        } else if (shown.compare(at, 8, "</table>") == 0) {
            most = std::max(most, open.back().rows * open.back().widest);
            open.pop_back();
        }
    }
    return most;
}
} // namespace

// A browser lays out each table it is given whole, as a grid of its rows by its widest row:
// where a row has fewer cells, and in the rows a rowspan holds together, it makes up a cell
// for each place of that grid. Rows that rowspans hold together are shown with their spans
// only up to kMaxSpanRunCells cells (a staircase of cells each spanning the rest of the
// table: 100 of them cost a browser 30 times the same table without spans); a table whose
// rows are of different widths is split before a row that would widen the rows above it
// past kMaxTableRunCells (in its head, body or foot too), and the cells a browser makes up
// count in the page's budget.
TEST(PageBounds, GridsABrowserMakesUpAreBounded) {
    using namespace hv::html;
    const auto staircase = [](int n) {
        return "<table>" + Repeat("<tr><td colspan=\"1000\" rowspan=\"1000\">x</td></tr>", n) + "</table>";
    };
    // 45 rows by 45 columns held together fit; 46 by 46 do not, nor 100 by 100.
    std::string shown = DisplayPage(staircase(45));
    EXPECT_EQ(Count(shown, "rowspan="), 44u) << "the last row's cell spans one row";
    EXPECT_EQ(Count(shown, "<table"), 1u);
    for (const int n : {46, 100}) {
        shown = DisplayPage(staircase(n));
        EXPECT_EQ(shown.find("span="), std::string::npos) << n;
        EXPECT_EQ(Count(shown, "<td>x</td>"), static_cast<size_t>(n)) << n;
        EXPECT_LE(MostCellsOfATable(shown), kMaxTableRunCells) << n;
    }
    // Rows of different widths, each way round, and a table of rows spanning past the grid.
    const struct {
        const char* what;
        std::string page;
        size_t cells; // the page's own cells
    } rows[] = {
        {"a wide row, then narrow ones",
         "<table><tr>" + Repeat("<td>x</td>", 300) + "</tr>" + Repeat("<tr><td>y</td></tr>", 699) +
             "</table>",
         999},
        {"narrow rows, then a wide one",
         "<table>" + Repeat("<tr><td>y</td></tr>", 999) + "<tr>" + Repeat("<td>x</td>", 1000) +
             "</tr></table>",
         1999},
        {"rows of every width",
         [] {
             std::string page = "<table>";
             for (int i = 1; i <= 60; ++i)
                 page += "<tr>" + Repeat("<td>x</td>", i) + "</tr>";
             return page + "</table>";
         }(),
         1830},
        {"a staircase of columns spanning the rows below",
         "<table><tr>" + Repeat("<td rowspan=\"300\">x</td>", 300) + "<td>y</td></tr>" +
             Repeat("<tr><td>y</td></tr>", 299) + "</table>",
         600},
    };
    for (const auto& row : rows) {
        shown = DisplayPage(row.page);
        EXPECT_LE(MostCellsOfATable(shown), kMaxSpanRunCells) << row.what;
        EXPECT_EQ(Count(shown, "<td"), row.cells) << row.what;
        EXPECT_EQ(shown.find(kPageCutNote), std::string::npos) << row.what;
    }
    // A table's body is split as the table is, each part in a body of its own.
    shown = DisplayPage("<table><tbody><tr>" + Repeat("<td>x</td>", 300) + "</tr>" +
                        Repeat("<tr><td>y</td></tr>", 699) + "</tbody></table>");
    EXPECT_LE(MostCellsOfATable(shown), kMaxTableRunCells + 300) << "a run ends once it holds kMaxTableRunCells";
    EXPECT_EQ(Count(shown, "<td"), 999u);
    EXPECT_GT(Count(shown, "<table"), 1u);
    EXPECT_EQ(Count(shown, "<tbody>"), Count(shown, "<table"));
    EXPECT_EQ(Count(shown, "</tbody></table>"), Count(shown, "<table"));
}

// A page held in a table of one cell (a layout table around it all) is shown as such tables one
// under the other, split between the blocks in its cell or in elements there that may be
// closed and opened again, each part about kMaxCellRunBytes; its text stays, and a table of
// more cells, or a cell of text without blocks, stays one table.
TEST(PageBounds, APageHeldInATableOfOneCellIsShownInParts) {
    using namespace hv::html;
    const std::string paragraphs = Repeat("<p>some words of an ordinary page</p>", 8000); // 296 KB
    const struct {
        const char* what;
        std::string page;
        std::string seam; // where one part ends and the next begins; empty: one table
    } rows[] = {
        {"a cell",
         "<table border=\"1\" width=\"90%\"><tr><td bgcolor=\"#eeeeee\">" + paragraphs + "</td></tr></table>",
         "</td></tr></table><table border=\"1\" width=\"90%\"><tr><td bgcolor=\"#eeeeee\"><p>"},
        {"a cell of large spans",
         "<table><tr><td colspan=\"65536\" rowspan=\"65536\">" + paragraphs + "</td></tr></table>",
         "</td></tr></table><table><tr><td><p>"},
        {"a cell in a body, in a div and a font",
         "<table><tbody><tr><td><div align=\"left\"><font face=\"serif\">" + paragraphs +
             "</font></div></td></tr></tbody></table>",
         "</font></div></td></tr></tbody></table><table><tbody><tr><td><div align=\"left\"><font "
         "face=\"serif\"><p>"},
        {"a cell holding a list among its blocks",
         "<table><tr><td><h1>head</h1>" + paragraphs + "<ul><li>a<li>b</ul>" + paragraphs +
             "</td></tr></table>",
         "</td></tr></table><table><tr><td><p>"},
        {"a table of two cells", "<table><tr><td>menu</td><td>" + paragraphs + "</td></tr></table>", ""},
        {"a cell of text alone", "<table><tr><td>" + Repeat("some words ", 25000) + "</td></tr></table>", ""},
    };
    for (const auto& row : rows) {
        const std::string shown = DisplayPage(row.page);
        EXPECT_EQ(ShownText(shown), ShownText(row.page)) << row.what;
        EXPECT_EQ(shown.find(kPageCutNote), std::string::npos) << row.what;
        if (row.seam.empty()) {
            EXPECT_EQ(Count(shown, "<table"), Count(row.page, "<table")) << row.what;
            continue;
        }
        const size_t parts = Count(shown, row.seam) + 1;
        const size_t bytes = Count(row.page, "<p>") * 37;
        EXPECT_GE(parts, bytes / kMaxCellRunBytes) << row.what;
        EXPECT_LE(parts, bytes / kMaxCellRunBytes + 2) << row.what;
        EXPECT_EQ(Count(shown, "<table"), Count(row.page, "<table") + (parts - 1)) << row.what;
        const size_t first = shown.find(row.seam);
        ASSERT_NE(first, std::string::npos) << row.what;
        EXPECT_GE(first - shown.find("<table"), kMaxCellRunBytes) << row.what;
        EXPECT_LT(first - shown.find("<table"), kMaxCellRunBytes + 200) << row.what;
    }
}

// A long table is shown as tables one under the other, split between rows; a table with
// spans, or of ordinary size, is one table.
TEST(PageBounds, LongTablesAreShownInParts) {
    using namespace hv::html;
    const std::string rows = Repeat("<tr>" + Repeat("<td>x</td>", 30) + "</tr>", 100);
    std::string shown = DisplayPage("<table border=\"1\">" + rows + "</table>");
    EXPECT_EQ(Count(shown, "<table border=\"1\">"), 3000 / kMaxTableRunCells);
    EXPECT_EQ(Count(shown, "<tr><td>x</td>"), 100u);
    EXPECT_EQ(shown.find(kPageCutNote), std::string::npos);
    // A table with spans is split only between rows that no span crosses; one whose spans hold
    // more rows together than kMaxSpanRunCells cells is shown without them.
    const std::string narrow = Repeat("<tr>" + Repeat("<td>x</td>", 9) + "</tr>", 150);
    shown = DisplayPage("<table><tr><td rowspan=\"151\">x</td></tr>" + narrow + "</table>");
    EXPECT_EQ(Count(shown, "<table"), 1u);
    EXPECT_NE(shown.find("<td rowspan=\"151\">x</td>"), std::string::npos);
    shown = DisplayPage("<table><tr><td rowspan=\"101\">x</td></tr>" + rows + "</table>");
    EXPECT_EQ(shown.find("rowspan"), std::string::npos);
    EXPECT_EQ(Count(shown, "<table"), 3u) << "runs of 34 rows of 30 cells";
    shown = DisplayPage("<table><tr><td rowspan=\"40\">x</td></tr>" + rows + "</table>");
    EXPECT_EQ(Count(shown, "<table"), 3u);
    EXPECT_NE(shown.find("<td rowspan=\"40\">x</td>"), std::string::npos);
    size_t at = 0;
    for (int i = 0; i < 40; ++i)
        at = shown.find("<tr>", at + 1);
    EXPECT_LT(at, shown.find("</table>")) << "the rows the span takes are in its table";
}

// Past the page's layout budget (cells, pictures, text and elements weighing what they
// cost a browser) the page is cut, and a note says so; a plain page at the 1 MiB page ceiling
// is shown whole.
TEST(PageBounds, APageThatWouldCostTooMuchIsCutWithANote) {
    using namespace hv::html;
    struct Row {
        const char* what;
        std::string page;
        bool cut;
    };
    const std::vector<Row> rows = {
        {"a plain page at the page ceiling", Repeat("<p>some words of an ordinary page</p>", (1u << 20) / 37),
         false},
        {"a plain page of half the ceiling in a table's cell",
         "<table><tr><td>" + Repeat("<p>some words of an ordinary page</p>", (1u << 19) / 37) +
             "</td></tr></table>",
         false},
        {"a plain page at the page ceiling in a table's cell",
         "<table><tr><td>" + Repeat("<p>some words of an ordinary page</p>", (1u << 20) / 37) +
             "</td></tr></table>",
         true},
        {"a flat table", "<table><tr>" + Repeat("<td>x", 30000) + "</table>", true},
        {"a grid of 200 by 200", "<table>" + Repeat("<tr>" + Repeat("<td>x", 200), 200) + "</table>", true},
        // A row weighs beside its cell: 11,000 rows of one cell cost more than the plain page.
        {"rows of one cell", "<table>" + Repeat("<tr><td>x</td></tr>", 11000) + "</table>", true},
        {"fewer rows of one cell", "<table>" + Repeat("<tr><td>x</td></tr>", 9000) + "</table>", false},
        {"span tables", Repeat("<table><tr><td colspan=2 rowspan=2>x</td></tr></table>", 19000), true},
        {"pictures", Repeat("<img src=\"a.png\">", 30000), true},
        {"entities", Repeat("&amp;", 200000), false},
        {"lines of their own", "<pre>" + Repeat("x\n", 200000) + "</pre>", true},
        {"text indented past its width", Repeat("<blockquote>", 20) + Repeat("a ", 400000), true},
    };
    for (const Row& row : rows) {
        const std::string shown = DisplayPage(row.page);
        const bool cut = shown.find(kPageCutNote) != std::string::npos;
        EXPECT_EQ(cut, row.cut) << row.what;
        if (cut) {
            EXPECT_NE(shown.find(std::string("<p><i>") + kPageCutNote + "</i></p></body></html>"), std::string::npos)
                << row.what << ": the note ends the page";
        } else {
            EXPECT_EQ(ShownText(shown), ShownText(row.page)) << row.what;
        }
    }
}

// The parser stops at the node ceiling instead of reading the rest of a page of tags.
TEST(PageBounds, ParsingStopsAtTheNodeCeiling) {
    using namespace hv::html;
    auto doc = Document::Parse("<p id=\"first\">a</p>" + Repeat("<br>", 300000) + "<p id=\"last\">b</p>");
    EXPECT_EQ(doc->AllItem("first").size(), 1u);
    EXPECT_TRUE(doc->AllItem("last").empty());
    EXPECT_LE(doc->AllElements().size(), kMaxPageNodes);
    EXPECT_GE(doc->AllElements().size(), kMaxPageNodes - 8);
}

// The first part of a page shown: the page up to one of the body's own elements past the size
// asked for, closed as the whole page is; none for a page that ends first.
TEST(PageCeilings, TheFirstPartOfAShownPageEndsBetweenTheBodysOwnElements) {
    const struct {
        const char* name;
        std::string page;
        bool part;
    } rows[] = {
        {"small", "<p>one</p><p>two</p>", false},
        {"paragraphs", RepeatTo("<p title=\"a > b\">words <!-- <p> --> &lt;p&gt; words</p>", 20000), true},
        {"pictures", RepeatTo("<img src=\"x.png\" width=\"10\">", 20000), true},
        {"cut", RepeatTo("<p style=\"color:red\">x</p>", 1u << 20), true},
    };
    for (const auto& row : rows) {
        const std::string shown = hv::html::DisplayPage(row.page);
        const std::string first = hv::html::FirstPartOfShownPage(shown, 1000);
        EXPECT_EQ(!first.empty(), row.part) << row.name;
        if (first.empty()) continue;
        const size_t body_end = shown.rfind("</body>");
        const size_t cut = first.size() - (shown.size() - body_end);
        EXPECT_EQ(first.substr(0, cut), shown.substr(0, cut)) << row.name;
        EXPECT_EQ(first.substr(cut), shown.substr(body_end)) << row.name;
        EXPECT_GE(cut, shown.find("<body") + 1000) << row.name;
        EXPECT_LT(cut, shown.find("<body") + 1200) << row.name;
        EXPECT_EQ(shown[cut], '<') << row.name;
        EXPECT_NE(shown[cut + 1], '/') << row.name;
        // The first part reads as a page of the same elements as the whole's start.
        const std::string again = hv::html::DisplayPage(first);
        EXPECT_EQ(again.substr(0, cut), first.substr(0, cut)) << row.name;
    }
}

// A page of tables of small cells has a first part of about the cells asked for, whatever its
// bytes: up to the first row (or the first of the body's own elements) past them, the table
// around it closed; it reads as the whole's start. Without a ceiling on cells, its bytes alone
// end it, many rows further.
TEST(PageCeilings, TheFirstPartOfATableOfSmallCellsEndsPastItsCells) {
    constexpr size_t kCells = 100;
    const struct {
        const char* name;
        std::string page;
        size_t row_cells;
        const char* closing; // what closes the first part before the body's close
    } rows[] = {
        {"rows of one cell spanning 1,000 columns",
         "<table>" + RepeatTo("<tr><td colspan=1000>x</td></tr>", 1u << 20) + "</table>", 1, "</table>"},
        {"rows of five cells",
         "<table border=\"1\">" +
             RepeatTo("<tr><td>a</td><th>b</th><td>c</td><td>d</td><td>e</td></tr>", 200000) + "</table>",
         5, "</table>"},
        {"small tables", RepeatTo("<table><tr><td>x</td><td>y</td></tr></table>", 200000), 2, ""},
    };
    for (const auto& row : rows) {
        const std::string shown = hv::html::DisplayPage(row.page);
        const std::string first = hv::html::FirstPartOfShownPage(shown, 8192, kCells);
        ASSERT_FALSE(first.empty()) << row.name;
        const size_t cells = Count(first, "<td") + Count(first, "<th>");
        EXPECT_GE(cells, kCells) << row.name;
        EXPECT_LT(cells, kCells + row.row_cells) << row.name;
        const std::string tail = shown.substr(shown.rfind("</body>"));
        const std::string head = first.substr(0, first.size() - tail.size());
        ASSERT_TRUE(head.ends_with(row.closing)) << row.name;
        const size_t cut = head.size() - strlen(row.closing);
        EXPECT_EQ(head.substr(0, cut), shown.substr(0, cut)) << row.name;
        EXPECT_TRUE(shown.compare(cut, 3, "<tr") == 0 || shown.compare(cut, 6, "<table") == 0) << row.name;
        const auto whole = hv::html::Document::Parse(shown, "");
        const auto part = hv::html::Document::Parse(first, "");
        ASSERT_TRUE(whole && part) << row.name;
        const std::string part_text = part->documentElement()->innerText();
        EXPECT_EQ(whole->documentElement()->innerText().substr(0, part_text.size()), part_text) << row.name;
        // Its bytes alone would end it much further.
        const std::string by_bytes = hv::html::FirstPartOfShownPage(shown, 8192);
        EXPECT_GT(Count(by_bytes, "<td") + Count(by_bytes, "<th>"), 2 * kCells) << row.name;
    }
}

// A page held in one element (a div, a center, a font, a table's one cell, lists of one
// item each in a div) has a first part too: up to the first element past the size asked for
// at the least depth, with the elements around it closed; it reads as the whole's start.
// Text that only an element holding all of its content has (a text area, a title) is not cut.
TEST(PageCeilings, APageHeldInOneElementHasAFirstPartToo) {
    const std::string paragraphs = RepeatTo("<p>words <!-- <p> --> &lt;p&gt; <b>bold</b> words</p>", 20000);
    const struct {
        const char* name;
        std::string page;
        const char* closing; // what closes the first part before the body's close
    } rows[] = {
        {"div", "<div>" + paragraphs + "</div>", "</div>"},
        {"center", "<center>" + paragraphs + "</center>", "</center>"},
        {"font", "<font color=\"red\">" + paragraphs + "</font>", "</font>"},
        {"table", "<table border=\"1\"><tr><td>" + paragraphs + "</td></tr></table>", "</td></tr></table>"},
        {"heading first", "<h1>Head</h1><div><div>" + paragraphs + "</div></div>", "</div></div>"},
        {"lines", "<div>" + RepeatTo("words and words<br>", 20000) + "</div>", "</div>"},
    };
    for (const auto& row : rows) {
        const std::string shown = hv::html::DisplayPage(row.page);
        const std::string first = hv::html::FirstPartOfShownPage(shown, 1000);
        ASSERT_FALSE(first.empty()) << row.name;
        const size_t body_end = shown.rfind("</body>");
        const std::string tail = shown.substr(body_end);
        ASSERT_GT(first.size(), tail.size()) << row.name;
        EXPECT_EQ(first.substr(first.size() - tail.size()), tail) << row.name;
        const std::string head = first.substr(0, first.size() - tail.size());
        ASSERT_TRUE(head.size() > strlen(row.closing) && head.ends_with(row.closing)) << row.name << ": " << head.substr(head.size() - 40);
        const size_t cut = head.size() - strlen(row.closing);
        EXPECT_EQ(head.substr(0, cut), shown.substr(0, cut)) << row.name;
        EXPECT_GE(cut, shown.find("<body") + 1000) << row.name;
        EXPECT_LT(cut, shown.find("<body") + 2200) << row.name;
        EXPECT_EQ(shown[cut], '<') << row.name;
        // The first part reads as the start of the whole page.
        const auto whole = hv::html::Document::Parse(shown, "");
        const auto part = hv::html::Document::Parse(first, "");
        ASSERT_TRUE(whole && part) << row.name;
        const std::string part_text = part->documentElement()->innerText();
        EXPECT_GT(part_text.size(), 300u) << row.name;
        EXPECT_EQ(whole->documentElement()->innerText().substr(0, part_text.size()), part_text) << row.name;
    }
    // Nothing to cut between: a text area holding it all.
    const std::string held =
        hv::html::DisplayPage("<div><textarea>" + RepeatTo("<b>x</b> ", 20000) + "</textarea></div>");
    EXPECT_EQ(hv::html::FirstPartOfShownPage(held, 1000), "");
}
