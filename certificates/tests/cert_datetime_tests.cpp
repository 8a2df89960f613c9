/*
 * Checks CDateTime and CDateTimeSpan, which hold a date as a double: whole days counted from 30
 * December 1899, with the time of day in the fraction. The tests go from validity and calendar
 * parts through ordering and arithmetic to conversions from platform types and text in both
 * directions. The fixture fixes the time zone and locale before each test so the expected values
 * hold on any machine. The last test also registers a small resource table, from which formats are
 * fetched by number.
 */
#include "certificates/cert_datetime.h"

#include "platform/ui/module_state.h"
#include "platform/ui/resource_modules.h"
#include "platform/ui/win_types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class DateTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ value; otherwise a zone it had already read could
        // still shift the time conversions.
        tzset();
        // The texts below are the library's own, which C and POSIX keep.
        for (const char* v : {"LC_ALL", "LC_TIME", "LANG"})
            unsetenv(v);
    }
};

TEST_F(DateTimeTest, DefaultIsInvalidEverywhere) {
    CDateTime d;
    EXPECT_FALSE(d.IsValid());
    // INT_MIN marks a part of an invalid date, since no real year or weekday can have that value.
    EXPECT_EQ(d.GetYear(), INT_MIN);
    EXPECT_EQ(d.GetDayOfWeek(), INT_MIN);
    EXPECT_FALSE(d.IsLeapYear());
    EXPECT_EQ(d.FormatVariant(), "");
    EXPECT_EQ(d.Format("%Y"), "");
    // Filled beforehand to show that an invalid date empties the caller's buffer instead of
    // leaving it as it was.
    char buffer[64] = "junk";
    EXPECT_STREQ(d.FormatVariant(buffer), "");
}

TEST_F(DateTimeTest, ValidRangeBoundaries) {
    const struct {
        double date;
        bool valid;
    } cases[] = {{2958465.0, true}, {2958466.0, false}, {-657434.0, true}, {-657435.0, false}, {0.0, true}};
    // The last valid day is 31 December 9999 (2958465) and the first is 1 January 100 (-657434);
    // one day beyond either end is invalid.
    for (const auto& c : cases)
        EXPECT_EQ(CDateTime(c.date).IsValid(), c.valid) << c.date;
    EXPECT_EQ(CDateTime(2958465.0).GetYear(), 9999);
    EXPECT_EQ(CDateTime(-657434.0).GetYear(), 100);
}

TEST_F(DateTimeTest, PartsAndLeapYears) {
    CDateTime leap(2000, 2, 29, 0, 0, 0);
    ASSERT_TRUE(leap.IsValid());
    EXPECT_TRUE(leap.IsLeapYear());
    EXPECT_TRUE(leap.IsMidnight());
    EXPECT_FALSE(leap.IsNoon());
    EXPECT_EQ(leap.GetMonth(), 2);
    EXPECT_EQ(leap.GetDay(), 29);
    // Weekdays count from Sunday as 1, which makes Tuesday 3. The day of the year also counts from
    // 1: 31 days of January plus 29 give 60.
    EXPECT_EQ(leap.GetDayOfWeek(), 3); // a Tuesday
    EXPECT_EQ(leap.GetDayOfYear(), 60);
    EXPECT_DOUBLE_EQ(leap.GetDate(), 36585.0);
    // 1900 divides by 100 but not by 400, so it is no leap year and its 29 February must be
    // refused.
    EXPECT_FALSE(CDateTime(1900, 3, 1, 0, 0, 0).IsLeapYear());
    EXPECT_FALSE(CDateTime(1900, 2, 29, 0, 0, 0).IsValid());
    EXPECT_FALSE(CDateTime(2001, 13, 1, 0, 0, 0).IsValid());
    CDateTime noon(2024, 7, 1, 12, 0, 0);
    EXPECT_TRUE(noon.IsNoon());
    EXPECT_EQ(noon.GetHour(), 12);
}

TEST_F(DateTimeTest, NegativeDatesOrderByTheirLinearValue) {
    // Below zero the whole part picks the day and the fraction still counts forward from midnight:
    // -1.25 is 29 December 1899 at 06:00 and -1.75 the same day at 18:00. Comparing the raw
    // doubles would put the evening first.
    CDateTime morning(-1.25), evening(-1.75);
    EXPECT_EQ(morning.GetDay(), 29);
    EXPECT_EQ(morning.GetHour(), 6);
    EXPECT_EQ(evening.GetHour(), 18);
    EXPECT_TRUE(morning < evening);
    EXPECT_TRUE(evening > morning);
    // Day -1 plus 0.25 of a day gives -0.75 on a continuous scale. Adding half a day there gives
    // -0.25, which is day -1 at 0.75, stored as -1.75.
    EXPECT_DOUBLE_EQ(CDateTime::Linear(-1.25), -0.75);
    CDateTimeSpan half(0.5);
    EXPECT_DOUBLE_EQ((morning + half).GetDate(), -1.75);
    EXPECT_DOUBLE_EQ((half + morning).GetDate(), -1.75);
}

TEST_F(DateTimeTest, ArithmeticAndSpans) {
    CDateTimeSpan day = CDateTime(2000, 1, 1, 0, 0, 0) - CDateTime(1999, 12, 31, 0, 0, 0);
    EXPECT_DOUBLE_EQ(day.GetSpan(), 1.0);
    CDateTimeSpan span;
    EXPECT_FALSE(span.IsValid());
    span.SetSpan(1, 12, 0, 0);
    EXPECT_DOUBLE_EQ(span.GetSpan(), 1.5);
    // GetHours gives the hours left after whole days, so a span of 1.5 days answers 12, not 36.
    EXPECT_EQ(span.GetHours(), 12);
    EXPECT_EQ(CDateTimeSpan(0, 1, 30, 45).GetMinutes(), 30);
    EXPECT_EQ(CDateTimeSpan(0, 0, 1, 30).GetSeconds(), 30);
    // Invalidity spreads: a sum or difference with one invalid operand is invalid too.
    EXPECT_FALSE((CDateTime() + span).IsValid());
    EXPECT_FALSE((CDateTime() - CDateTime(1.0)).IsValid());
    EXPECT_FALSE((span + CDateTimeSpan()).IsValid());
    EXPECT_DOUBLE_EQ((span - CDateTimeSpan(0.5)).GetSpan(), 1.0);
    EXPECT_DOUBLE_EQ((-span).GetSpan(), -1.5);
    EXPECT_DOUBLE_EQ((CDateTime(2000, 1, 1, 0, 0, 0) - CDateTimeSpan(1.0)).GetDate(),
                     CDateTime(1999, 12, 31, 0, 0, 0).GetDate());
}

TEST_F(DateTimeTest, ConversionsFromPlatformValues) {
    CDateTime epoch(static_cast<time_t>(0));
    EXPECT_DOUBLE_EQ(epoch.GetDate(), 25569.0);
    // FILETIME counts units of 100 nanoseconds, so 36000000000 of them make 3600 seconds.
    FILETIME ft =
        win32::FromU64(static_cast<uint64_t>(win32::kFileTimeUnixEpoch) + 36000000000ull); // 1970-01-01 01:00
    EXPECT_EQ(CDateTime(ft).GetHour(), 1);
    SYSTEMTIME st{2010, 5, 0, 6, 7, 8, 9, 999};
    CDateTime fromSt(st);
    // The 999 milliseconds are dropped, not rounded up to second 10.
    EXPECT_EQ(fromSt.GetSecond(), 9);
    hv::com::VARIANT v;
    hv::com::VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 2;
    EXPECT_DOUBLE_EQ(CDateTime(v).GetDate(), 2.0);
    // Changing the type by hand is fine because an integer owns nothing; from here the variant
    // owns the string, which VariantClear frees.
    v.vt = VT_BSTR;
    v.bstrVal = hv::com::BstrFromUtf8("not a date");
    EXPECT_FALSE(CDateTime(v).IsValid());
    hv::com::VariantClear(&v);
}

TEST_F(DateTimeTest, TextRoundTrips) {
    CDateTime d(1999, 12, 31, 18, 5, 9);
    EXPECT_EQ(d.FormatVariant(), "12/31/1999 6:05:09 PM");
    // At midnight the time is left out of the text altogether.
    EXPECT_EQ(CDateTime(2000, 1, 1, 0, 0, 0).FormatVariant(), "1/1/2000");
    CDateTime parsed;
    parsed.ParseDateTime("12/31/1999 6:05:09 PM");
    EXPECT_DOUBLE_EQ(parsed.GetDate(), d.GetDate());
    // Null or unreadable text makes the date invalid; the value parsed before does not survive.
    parsed.ParseDateTime(static_cast<const char*>(nullptr));
    EXPECT_FALSE(parsed.IsValid());
    parsed.ParseDateTime("yesterday");
    EXPECT_FALSE(parsed.IsValid());
    EXPECT_EQ(d.Format("%Y-%m-%d %H:%M:%S"), "1999-12-31 18:05:09");
    EXPECT_EQ(d.FormatDate("dddd, MMMM d yyyy"), "Friday, December 31 1999");
    // These are picture letters, not strftime codes: HH is the 24-hour clock, the quoted colon is
    // literal, and tt adds the half of the day even beside a 24-hour value.
    EXPECT_EQ(d.FormatTime("HH':'mm tt"), "18:05 PM");
}

// The format by number comes from the module's string table, at most 256 characters of it;
// a number the table lacks, or no module, gives an empty text.
TEST_F(DateTimeTest, FormatByStringNumber) {
    // 250 letters and the 8 of the date format make 258. Cutting at 256 loses the final "%d" and
    // leaves "%Y-%m-", hence the expected ending "1999-12-".
    const std::string longFormat = std::string(250, 'x') + "%Y-%m-%d";
    const HvResourceEntry entries[] = {
        {RT_STRING, 0, 100, nullptr, "%Y-%m-%d %H:%M", 14, 0, 0},
        {RT_STRING, 0, 101, nullptr, longFormat.c_str(), static_cast<uint32_t>(longFormat.size()), 0, 0},
        {RT_DIALOG, 0, 102, nullptr, "%Y", 2, 0, 0}};
    const HvResourceTable table{HV_RESOURCE_MAGIC, 1, 3, entries};
    HINSTANCE module = hv::ui::RegisterResourceTable(&table, "/texts.so");
    ASSERT_NE(module, nullptr);
    const CDateTime d(1999, 12, 31, 18, 5, 9);
    EXPECT_EQ(d.Format(100, module), "1999-12-31 18:05");
    EXPECT_EQ(d.Format(101, module), std::string(250, 'x') + "1999-12-")
        << "cut at 256 characters, then formatted";
    EXPECT_EQ(d.Format(102, module), "") << "a dialog is no string";
    EXPECT_EQ(d.Format(999, module), "");
    EXPECT_EQ(CDateTime().Format(100, module), "") << "an invalid date";
    EXPECT_EQ(d.Format(100, nullptr), "") << "no resource library in the current module";
    hv::ui::ModuleState state{"texts", module, {}, nullptr};
    {
        // While this scope lives, a null module means the one in state; the inner braces end it
        // before the module is freed.
        hv::ui::ModuleStateScope scope(state);
        EXPECT_EQ(d.Format(100, nullptr), "1999-12-31 18:05") << "the current module's library";
    }
    // The table was registered by address and its entries point at locals of this test, so it is
    // released while they still exist.
    EXPECT_TRUE(hv::ui::FreeResourceLibrary(module));
}

} // namespace
