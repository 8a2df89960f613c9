// Pages of the HTML dialog engine and views: what an address may load, and how much.
#include "platform/ui/html_host.h"
#include "platform/ui/resources.h"

#include <gtest/gtest.h>

using namespace hv::ui;

namespace {
class HtmlPages : public ::testing::Test {
protected:
    void SetUp() override {
        res_ = LoadResourceLibrary("HVRes");
        ASSERT_NE(res_, nullptr) << "libHVRes.so beside the test";
        lib_ = ResourceLibraryPath(res_);
    }
    void TearDown() override { FreeResourceLibrary(res_); }
    HINSTANCE res_ = nullptr;
    std::string lib_;
};
} // namespace

TEST_F(HtmlPages, ResourcePageNumbersAreParsedWithoutExceptionsAndRangeChecked) {
    const struct {
        const char* name;
        bool number;
        UINT id;
    } cases[] = {
        {"", false, 0},
        {"7", true, 7},
        {"0", true, 0},
        {"007", true, 7},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},              // 2^32: was cut to 0
        {"4294967496", false, 0},              // 2^32 + 200: was cut to 200
        {"18446744073709551616", false, 0},    // 2^64
        {"99999999999999999999999", false, 0}, // ended the program
        {"+7", false, 0},
        {"-7", false, 0},
        {" 7", false, 0},
        {"7 ", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        UINT id = 12345;
        EXPECT_EQ(ParsePageNumber(c.name, &id), c.number) << '"' << c.name << '"';
        EXPECT_EQ(id, c.number ? c.id : 12345u) << '"' << c.name << '"';
        // A link with such a name is a missing page, never an end of the program.
        bool found = true;
        EXPECT_EQ(LoadHtmlPage("res://" + lib_ + "/" + c.name, &found), "") << '"' << c.name << '"';
        EXPECT_FALSE(found) << '"' << c.name << '"';
    }
    bool found = false;
    EXPECT_NE(LoadHtmlPage("res://" + lib_ + "/mbox.htm", &found), "");
    EXPECT_TRUE(found) << "a page by its name";
}
