// Fault codes as exception objects: messages and the report seam.
#include "shredder/se_exception.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds CSeException objects from a fault code and optional pointers and checks the text they
// give. The text goes either into a std::string or into a caller's buffer of fixed size, and both
// ways must agree. The last test goes the whole way instead: SeTranslator throws, the catch block
// reports, and a hook receives the text in place of the user.
TEST(SeException, KnownCodeNamesTheFaultCodeAndAddress) {
    SHRED_EXCEPTION_RECORD record{0xC0000005, 0, nullptr, reinterpret_cast<void*>(0x0040abcdULL)};
    SHRED_EXCEPTION_POINTERS pointers{&record, nullptr};
    CSeException e(0xC0000005, &pointers);
    EXPECT_EQ(e.GetSeCode(), 0xC0000005u);
    EXPECT_EQ(e.GetSePointers(), &pointers);
    EXPECT_EQ(e.GetExceptionAddress(), record.ExceptionAddress);
    std::string message;
    EXPECT_TRUE(e.FormatErrorMessage(message));
    EXPECT_EQ(message, "Exception ACCESS_VIOLATION (0xc0000005) at address 0x0040abcd.");
    EXPECT_STREQ(e.what(), message.c_str());
    CSeException copy(e);
    EXPECT_EQ(copy.GetSeCode(), e.GetSeCode());
    EXPECT_EQ(copy.GetSePointers(), &pointers);
}

// With null pointers there is no record to take an address from, so the text shows address zero.
TEST(SeException, EveryTableCodeFitsTheEngineBuffer) {
    const UINT codes[] = {0x80000001, 0x80000002, 0x80000003, 0x80000004, 0xC0000005, 0xC0000006,
                          0xC0000008, 0xC000001D, 0xC0000025, 0xC0000026, 0xC000008C, 0xC000008D,
                          0xC000008E, 0xC000008F, 0xC0000090, 0xC0000091, 0xC0000092, 0xC0000093,
                          0xC0000094, 0xC0000095, 0xC0000096, 0xC00000FD};
    size_t longest = 0;
    for (UINT code : codes) {
        CSeException e(code, nullptr);
        std::string m;
        EXPECT_TRUE(e.FormatErrorMessage(m)) << std::hex << code;
        longest = std::max(longest, m.size());
        char buffer[128];
        EXPECT_TRUE(e.GetErrorMessage(buffer, 127));
        EXPECT_EQ(m, buffer);
    }
    // The fixed wording takes 46 characters and the longest name in the table,
    // NONCONTINUABLE_EXCEPTION, takes 24, which makes 70. A longer name or a change of wording
    // shows up here.
    EXPECT_EQ(longest, 70u);
}

TEST(SeException, UnknownCodesAndShortBuffers) {
    CSeException e(0xE06D7363, nullptr);
    std::string m;
    EXPECT_FALSE(e.FormatErrorMessage(m));
    EXPECT_EQ(m, "Unknown exception.");
    char buffer[32];
    UINT help = 99;
    EXPECT_TRUE(e.GetErrorMessage(buffer, sizeof buffer, &help));
    EXPECT_STREQ(buffer, "Unknown exception.");
    EXPECT_EQ(help, 0u);
    // The buffer is filled first, so the empty string below proves that a refused call still
    // writes a terminator.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(e.GetErrorMessage(buffer, 10));
    EXPECT_STREQ(buffer, "");
    // Exactly the length does not fit: the terminator needs its place.
    EXPECT_FALSE(e.GetErrorMessage(buffer, 18));
    EXPECT_TRUE(e.GetErrorMessage(buffer, 19));
}

TEST(SeException, ThrownAndReportedThroughTheHook) {
    std::string shown;
    UINT shownType = 0;
    // The hook's result, 2, must come back unchanged from ReportError.
    auto old = ShredSetReportHook([&](const std::string& text, UINT type, UINT) {
        shown = text;
        shownType = type;
        return 2;
    });
    try {
        SeTranslator(0xC0000094, nullptr);
    } catch (const CSeException& e) {
        EXPECT_EQ(e.ReportError(MB_ICONERROR, 0), 2);
    }
    EXPECT_EQ(shown, "Exception INT_DIVIDE_BY_ZERO (0xc0000094) at address 0x00000000.");
    EXPECT_EQ(shownType, MB_ICONERROR);
    // The hook refers to local variables by reference, so the old one is put back before they go
    // out of scope.
    ShredSetReportHook(old);
    auto* heap = new CSeException(1, nullptr);
    heap->Delete();
}

} // namespace
