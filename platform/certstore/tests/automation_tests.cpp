#include "platform/certstore/com.h"
#include "platform/testing/sandbox.h"
#include "platform/win32/tests/utf_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace hv::com;

namespace {

// Clears the variables that choose the time locale (and the zone) for one test and puts
// them back after it: a developer's LANG must not decide what the tests expect.
class LocaleEnvironment {
public:
    LocaleEnvironment() {
        for (const char* v : {"LC_ALL", "LC_TIME", "LANG", "LOCPATH", "TZ"}) {
            const char* value = getenv(v);
            m_saved.push_back(
                {v, value ? std::make_pair(std::string(value), true) : std::make_pair(std::string(), false)});
            unsetenv(v);
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~LocaleEnvironment() {
        for (const auto& [name, value] : m_saved) {
            if (value.second)
                setenv(name, value.first.c_str(), 1);
            else
                unsetenv(name);
        }
        tzset();
    }
    LocaleEnvironment(const LocaleEnvironment&) = delete;
    LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;

    // Compiles the locale source `source` (UTF-8) into the sandbox with localedef and lets
    // LOCPATH find it; empty on success, else why not (for a skip).
    std::string Compile(const std::string& source) {
        if (!hv::testing::HaveProgram("localedef")) return "localedef is not installed (package locales)";
        const std::string dir = hv::testing::SandboxDir() + "/locales";
        std::filesystem::create_directories(dir);
        std::string output;
        // localedef answers 1 for warnings about the source; the compiled folder decides.
        hv::testing::RunCommand({"localedef", "-i", source, "-f", "UTF-8", dir + "/" + source + ".UTF-8"},
                                &output);
        if (hv::testing::RunCommand({"test", "-f", dir + "/" + source + ".UTF-8/LC_TIME"}) != 0)
            return "localedef could not compile " + source + ": " + output;
        setenv("LOCPATH", dir.c_str(), 1);
        return {};
    }

private:
    std::vector<std::pair<const char*, std::pair<std::string, bool>>> m_saved;
};

std::string Text(DATE date, ULONG flags = 0) {
    BSTR b = nullptr;
    if (VarBstrFromDate(date, LOCALE_USER_DEFAULT, flags, &b) != S_OK) return "(failed)";
    std::string r = BstrToUtf8(b);
    SysFreeString(b);
    return r;
}

// What `date` prints for the automation date `date` (UTC) with the format `format`.
std::string DateCommand(DATE date, const char* format) {
    const long long seconds = std::llround((date - 25569.0) * 86400.0);
    std::string out;
    if (hv::testing::RunCommand({"date", "-d", "@" + std::to_string(seconds), format}, &out) != 0)
        return "(date failed)";
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(AutomationDates, TextForms) {
    LocaleEnvironment environment;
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

// Under a locale the texts are the locale's own (as `date` prints %x and %X), read back to
// the same date; ISO dates are read under every locale, the US form only under C and POSIX.
TEST(AutomationDates, FollowTheTimeLocale) {
    LocaleEnvironment environment;
    const DATE dates[] = {46735.7566550926, 36526.0, 46085.5451388889, 2.25};
    const struct {
        const char* source;
        const char* newYear; // 1 January 2000 at midnight
    } locales[] = {{"de_DE", "01.01.2000"}, {"en_US", "01/01/2000"}, {"fr_FR", "01/01/2000"}};
    for (const auto& [source, newYear] : locales) {
        SCOPED_TRACE(source);
        const std::string why = environment.Compile(source);
        if (!why.empty()) GTEST_SKIP() << why;
        setenv("LC_TIME", (std::string(source) + ".UTF-8").c_str(), 1);
        for (DATE d : dates) {
            const double whole = std::floor(d);
            const bool midnight = d == whole;
            const DATE rounded = std::round(d * 86400.0) / 86400.0;
            EXPECT_EQ(Text(rounded), DateCommand(rounded, midnight ? "+%x" : "+%x %X")) << d;
            DATE back = 0;
            ASSERT_EQ(VarDateFromStr(hv::com::Utf8ToUtf16(Text(rounded)).c_str(), 0, 0, &back), S_OK)
                << Text(rounded);
            EXPECT_NEAR(back, rounded, 0.5 / 86400.0);
            EXPECT_EQ(Text(rounded, VAR_TIMEVALUEONLY), DateCommand(rounded, "+%X"));
        }
        EXPECT_EQ(Text(36526.0), newYear);
        SYSTEMTIME t{2026, 3, 3, 4, 13, 5, 0, 0};
        char buf[64];
        ASSERT_GT(GetDateFormatA(LOCALE_USER_DEFAULT, 0, &t, nullptr, buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), DateCommand(46085.0, "+%x")) << "the default date picture";
        ASSERT_GT(GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &t, nullptr, buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), DateCommand(46085.5451388889, "+%X")) << "the default time picture";
        ASSERT_GT(GetDateFormatA(LOCALE_USER_DEFAULT, 0, &t, "yyyy-MM-dd", buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "2026-03-04") << "a given picture stays as given";
        DATE d = 0;
        EXPECT_EQ(VarDateFromStr(u"2000-01-01 18:00", 0, 0, &d), S_OK);
        EXPECT_DOUBLE_EQ(d, 36526.75);
        EXPECT_EQ(VarDateFromStr(u"soon", 0, 0, &d), DISP_E_TYPEMISMATCH);
    }
    // 4 March is "04.03.2026" in Germany and "04/03/2026" in France; neither reads it as
    // 3 April, as the US form would.
    DATE d = 0;
    setenv("LC_TIME", "fr_FR.UTF-8", 1);
    ASSERT_EQ(VarDateFromStr(u"04/03/2026", 0, 0, &d), S_OK);
    EXPECT_DOUBLE_EQ(d, 46085.0);
    setenv("LC_TIME", "de_DE.UTF-8", 1);
    EXPECT_EQ(VarDateFromStr(u"3/4/2026 1:05:00 PM", 0, 0, &d), DISP_E_TYPEMISMATCH);
    // LC_ALL wins over LC_TIME, as in the C library; C gives back the library's form.
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(Text(46085.5451388889), "3/4/2026 1:05:00 PM");
    unsetenv("LC_ALL");
    unsetenv("LC_TIME");
    setenv("LANG", "POSIX", 1);
    EXPECT_EQ(Text(46085.5451388889), "3/4/2026 1:05:00 PM");
    ASSERT_EQ(VarDateFromStr(u"3/4/2026 1:05:00 PM", 0, 0, &d), S_OK);
    EXPECT_NEAR(d, 46085.5451388889, 0.5 / 86400.0);
    // A locale the system lacks keeps the library's form rather than failing.
    setenv("LANG", "xx_XX.UTF-8", 1);
    EXPECT_EQ(Text(36526.0), "1/1/2000");
}

TEST(AutomationStrings, BrokenTextBothWaysAsTheOneConverterHasIt) {
    hv::testing::utf::CheckUtf8ToUtf16([](const std::string& s) { return hv::com::Utf8ToUtf16(s); });
    hv::testing::utf::CheckUtf16ToUtf8([](const std::u16string& s) { return hv::com::Utf16ToUtf8(s); });
    // A string of the automation layer takes the same way in and out.
    BSTR b = hv::com::BstrFromUtf8("\xE2\x82" "a");
    EXPECT_EQ(hv::com::BstrToUtf8(b), "\xEF\xBF\xBD\xEF\xBF\xBD" "a");
    SysFreeString(b);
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
