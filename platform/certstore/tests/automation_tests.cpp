#include "platform/certstore/com.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace hv::com;

namespace {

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
