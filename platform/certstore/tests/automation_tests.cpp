#include "platform/certstore/com.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace hv::com;

namespace {

// Python's datetime is the reference for the day count: 1899-12-30 plus the date's days.
TEST(AutomationDates, AgreeWithPython) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    const SYSTEMTIME cases[] = {{100, 1, 0, 1, 0, 0, 0, 0},      {1899, 12, 0, 29, 6, 0, 0, 0},
                                {1900, 2, 0, 28, 23, 59, 59, 0}, {2000, 2, 0, 29, 12, 0, 0, 0},
                                {9999, 12, 0, 31, 0, 0, 0, 0},   {1601, 1, 0, 1, 0, 0, 1, 0}};
    for (const SYSTEMTIME& st : cases) {
        DATE d = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
        char script[256];
        snprintf(script, sizeof script,
                 "import datetime as d;x=d.datetime(%d,%d,%d,%d,%d,%d)-d.datetime(1899,12,30);"
                 "f=x.seconds/86400;print(repr(x.days+f if x.days>=0 else x.days-f) if f else x.days)",
                 st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"python3", "-c", script}, &out), 0);
        // Python's timedelta keeps whole days toward minus infinity and the time of day as a
        // positive remainder, which is the platform's own rule for dates before 1899-12-30.
        EXPECT_NEAR(d, std::stod(out), 1e-9) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        SYSTEMTIME back{};
        ASSERT_TRUE(VariantTimeToSystemTime(d, &back));
        EXPECT_EQ(back.wYear, st.wYear);
        EXPECT_EQ(back.wMonth, st.wMonth);
        EXPECT_EQ(back.wDay, st.wDay);
        EXPECT_EQ(back.wHour, st.wHour);
        EXPECT_EQ(back.wMinute, st.wMinute);
        EXPECT_EQ(back.wSecond, st.wSecond);
    }
    DATE d;
    SYSTEMTIME bad{2001, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d));
    SYSTEMTIME out;
    EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &out));
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &out));
}

TEST(AutomationDates, TextForms) {
    const struct {
        DATE date;
        ULONG flags;
        const char* text;
    } cases[] = {{36526.75, 0, "1/1/2000 6:00:00 PM"},
                 {36526.0, 0, "1/1/2000"},
                 {0.5, 0, "12:00:00 PM"},
                 {36526.75, VAR_DATEVALUEONLY, "1/1/2000"},
                 {36526.75, VAR_TIMEVALUEONLY, "6:00:00 PM"}};
    for (const auto& c : cases) {
        BSTR b = nullptr;
        ASSERT_EQ(VarBstrFromDate(c.date, LOCALE_USER_DEFAULT, c.flags, &b), S_OK);
        EXPECT_EQ(BstrToUtf8(b), c.text);
        SysFreeString(b);
    }
    DATE d;
    EXPECT_EQ(VarDateFromStr(u"1/1/2000 6:00:00 PM", 0, 0, &d), S_OK);
    EXPECT_DOUBLE_EQ(d, 36526.75);
    EXPECT_EQ(VarDateFromStr(u"2000-01-01 18:00", 0, 0, &d), S_OK);
    EXPECT_DOUBLE_EQ(d, 36526.75);
    EXPECT_EQ(VarDateFromStr(u"13/45/2000", 0, 0, &d), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VarDateFromStr(u"soon", 0, 0, &d), DISP_E_TYPEMISMATCH);
}

TEST(Variants, CopyChangeAndClear) {
    VARIANT s, t;
    VariantInit(&s);
    VariantInit(&t);
    s.vt = VT_BSTR;
    s.bstrVal = BstrFromUtf8("42");
    ASSERT_EQ(VariantChangeType(&t, &s, 0, VT_I4), S_OK);
    EXPECT_EQ(t.vt, VT_I4);
    EXPECT_EQ(t.lVal, 42);
    ASSERT_EQ(VariantCopy(&t, &s), S_OK);
    EXPECT_NE(t.bstrVal, s.bstrVal) << "a deep copy";
    EXPECT_EQ(BstrToUtf8(t.bstrVal), "42");
    VARIANT big;
    VariantInit(&big);
    big.vt = VT_R8;
    big.dblVal = 1e12;
    EXPECT_EQ(VariantChangeType(&t, &big, 0, VT_I4), DISP_E_OVERFLOW);
    EXPECT_EQ(t.vt, VT_BSTR) << "a failed change leaves the target";
    EXPECT_EQ(VariantClear(&t), S_OK);
    EXPECT_EQ(VariantClear(&s), S_OK);
    EXPECT_EQ(s.vt, VT_EMPTY);
}

TEST(SafeArrays, ElementsOwnWhatTheyHold) {
    SAFEARRAYBOUND b{2, 5};
    SAFEARRAY* a = SafeArrayCreate(VT_BSTR, 1, &b);
    ASSERT_NE(a, nullptr);
    LONG i = 6;
    BSTR text = BstrFromUtf8("element");
    ASSERT_EQ(SafeArrayPutElement(a, &i, &text), S_OK);
    SysFreeString(text); // the array keeps its own copy
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(a, &copy), S_OK);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
    BSTR read = nullptr;
    ASSERT_EQ(SafeArrayGetElement(copy, &i, &read), S_OK);
    EXPECT_EQ(BstrToUtf8(read), "element");
    SysFreeString(read);
    i = 7;
    EXPECT_EQ(SafeArrayGetElement(copy, &i, &read), DISP_E_BADINDEX);
    SAFEARRAYBOUND smaller{1, 5};
    EXPECT_EQ(SafeArrayRedim(copy, &smaller), S_OK);
    LONG upper = 0;
    SafeArrayGetUBound(copy, 1, &upper);
    EXPECT_EQ(upper, 5);
    EXPECT_EQ(SafeArrayElementType(copy), VT_BSTR);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

} // namespace
