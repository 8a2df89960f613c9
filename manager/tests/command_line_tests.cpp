// The program's command line: options, values and the start-visible option.
#include "manager/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    std::vector<const char*> args; // after the program name
    bool has_s;
    int count;
};

TEST(CommandLineOptions, StartVisibleOptionTable) {
    const Case cases[] = {
        {{"-s"}, true, 1},       {{"-s", "1"}, true, 1},
        {{"-x", "-s"}, true, 2}, {{"-x", "value", "-s", "1"}, true, 2},
        {{"s"}, false, 0},       {{"-S"}, false, 1},
        {{"-"}, false, 0},       // a lone dash is no option
        {{"-5", "-s"}, true, 1}, // a dash and a digit is a value, not an option
        {{}, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"Plinthar"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandLineOptions options;
        std::string shown;
        for (const char* a : c.args)
            shown += std::string(a) + " ";
        EXPECT_EQ(options.Parse(static_cast<int>(argv.size()), argv.data()), c.count) << shown;
        EXPECT_EQ(options.Has("-s"), c.has_s) << shown;
    }
}

TEST(CommandLineOptions, ValuesFollowTheirOption) {
    const char* argv[] = {"Plinthar", "-n", "-5", "-file", "a", "b", "-s", "-x"};
    CommandLineOptions options;
    ASSERT_EQ(options.Parse(8, argv), 4);
    EXPECT_EQ(options.Values("-n"), std::vector<std::string>{"-5"});
    EXPECT_EQ(options.Values("-file"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(options.Values("-s").empty());
    EXPECT_TRUE(options.Values("-x").empty());
    EXPECT_FALSE(options.Has("a"));
}

TEST(CommandLineOptions, RepeatedOptionKeepsItsFirstEntry) {
    const char* argv[] = {"Plinthar", "-d", "one", "-d", "two", "three"};
    CommandLineOptions options;
    ASSERT_EQ(options.Parse(6, argv), 1);
    // The second "-d" takes "two" as its own value, which is dropped with it; a later
    // plain argument still joins the option's first entry.
    EXPECT_EQ(options.Values("-d"), (std::vector<std::string>{"one", "three"}));
}

TEST(CommandLineOptions, PlainArgumentsBeforeAnyOptionAreIgnored) {
    const char* argv[] = {"Plinthar", "file.hvd", "-s"};
    CommandLineOptions options;
    EXPECT_EQ(options.Parse(3, argv), 1);
    EXPECT_TRUE(options.Has("-s"));
    EXPECT_TRUE(options.Values("-s").empty());
}

} // namespace
