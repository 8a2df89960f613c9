// A point in time as an automation date (days since 1899-12-30, the fraction the time of
// day, counted forward from midnight also for negative dates), and a span of days.
// Neither raises: refused conversions give the invalid value.
#pragma once

#include "platform/certstore/com.h"

#include <climits>
#include <ctime>
#include <string>

class CDateTimeSpan {
public:
    static constexpr double kInvalid = -3615898.0;
    static constexpr double kMax = 3615897.0;

    CDateTimeSpan() = default;
    CDateTimeSpan(double days) : m_span(days) {}
    CDateTimeSpan(LONG days, int hours, int minutes, int seconds) { SetSpan(days, hours, minutes, seconds); }

    void SetSpan(LONG days, int hours, int minutes, int seconds);
    double GetSpan() const { return m_span; }
    bool IsValid() const { return m_span >= -kMax && m_span <= kMax; }
    LONG GetHours() const;
    LONG GetMinutes() const;
    LONG GetSeconds() const;

    CDateTimeSpan operator+(const CDateTimeSpan& other) const;
    CDateTimeSpan operator-(const CDateTimeSpan& other) const;
    CDateTimeSpan operator-() const { return CDateTimeSpan(-m_span); }

private:
    double m_span = kInvalid;
};

class CDateTime {
public:
    static constexpr double kEarliest = -657434.0;
    static constexpr double kLatest = 2958465.0;
    static constexpr double kInvalid = -657435.0;
    static constexpr int kInvalidPart = INT_MIN;

    CDateTime() = default;
    CDateTime(double date) : m_date(date) {}
    CDateTime(int year, int month, int day, int hour, int minute, int second);
    explicit CDateTime(time_t t);
    explicit CDateTime(const SYSTEMTIME& time);
    explicit CDateTime(const FILETIME& utc);
    explicit CDateTime(const hv::com::VARIANT& value);
    CDateTime& operator=(double date) {
        m_date = date;
        return *this;
    }
    // The current local time.
    static CDateTime GetCurrentTime();

    void SetDateTime(int year, int month, int day, int hour, int minute, int second);
    double GetDate() const { return m_date; }
    operator double() const { return m_date; }

    bool IsValid() const { return m_date >= kEarliest && m_date <= kLatest; }
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetDayOfWeek() const;
    int GetDayOfYear() const;
    bool IsLeapYear() const;
    bool IsNoon() const;
    bool IsMidnight() const;

    bool operator<(const CDateTime& o) const { return Linear(m_date) < Linear(o.m_date); }
    bool operator>(const CDateTime& o) const { return Linear(m_date) > Linear(o.m_date); }
    bool operator<=(const CDateTime& o) const { return Linear(m_date) <= Linear(o.m_date); }
    bool operator>=(const CDateTime& o) const { return Linear(m_date) >= Linear(o.m_date); }

    CDateTime operator+(const CDateTimeSpan& span) const;
    CDateTime operator-(const CDateTimeSpan& span) const;
    CDateTimeSpan operator-(const CDateTime& other) const;

    void ParseDateTime(const char* text, ULONG flags = 0, LCID locale = LOCALE_USER_DEFAULT);
    void ParseDateTime(const OLECHAR* text, ULONG flags = 0, LCID locale = LOCALE_USER_DEFAULT);
    // The date as the platform's text; `buffer` must hold it (a date text is short).
    char* FormatVariant(char* buffer, ULONG flags = 0, LCID locale = LOCALE_USER_DEFAULT) const;
    std::string FormatVariant(ULONG flags = 0, LCID locale = LOCALE_USER_DEFAULT) const;
    std::string Format(const char* strftimeFormat) const;
    // The same with the format loaded from `module`'s string table (nullptr: the current
    // module's resource library), at most 256 characters; empty when it does not load.
    std::string Format(UINT formatId, HINSTANCE module) const;
    std::string FormatDate(const char* picture, DWORD flags = 0, LCID locale = LOCALE_USER_DEFAULT) const;
    std::string FormatTime(const char* picture, DWORD flags = 0, LCID locale = LOCALE_USER_DEFAULT) const;

    static double Linear(double date);
    static double FromLinear(double linear);

private:
    // The broken-down time of a valid date, normalised by mktime; false otherwise.
    bool Parts(struct tm& out) const;
    // One field of the broken-down time plus `offset`; kInvalidPart for an invalid date.
    int Part(int tm::*field, int offset) const;
    double m_date = kInvalid;
};

CDateTime operator+(const CDateTimeSpan& span, const CDateTime& date);
