/*
 * Converts between calendar fields and automation dates and does the arithmetic on them.
 * Constructors from calendar numbers, time_t, SYSTEMTIME and FILETIME all end in SetDateTime,
 * which stores a converted date or kInvalid. Readers go the other way: Parts expands m_date into a
 * struct tm, which the getters and the strftime-based Format use. Arithmetic passes through Linear
 * and FromLinear because stored dates below zero do not run in time order. Failures show as the
 * invalid value, kInvalidPart or an empty string, so callers test results.
 */
#include "certificates/cert_datetime.h"

#include "platform/ui/resource_modules.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

void CDateTimeSpan::SetSpan(LONG days, int hours, int minutes, int seconds) {
    // The floating divisors keep part days, and fields may exceed their usual range: 0 days and 36
    // hours give 1.5.
    m_span = days + hours / 24.0 + minutes / 1440.0 + seconds / 86400.0;
}

LONG CDateTimeSpan::GetHours() const {
    double whole;
    // modf drops whole days and keeps the sign, so 1.25 gives 6 and -1.25 gives -6. The default
    // invalid span is a whole number and reads as 0.
    return static_cast<LONG>(std::modf(m_span, &whole) * 24.0);
}
LONG CDateTimeSpan::GetMinutes() const {
    double whole;
    // Scaling to hours first leaves the part hour: 0.53125 days is 12.75 hours, and 0.75 * 60
    // gives 45.
    return static_cast<LONG>(std::modf(m_span * 24.0, &whole) * 60.0);
}
LONG CDateTimeSpan::GetSeconds() const {
    double whole;
    return static_cast<LONG>(std::modf(m_span * 1440.0, &whole) * 60.0);
}
CDateTimeSpan CDateTimeSpan::operator+(const CDateTimeSpan& o) const {
    // Two valid spans can still sum beyond kMax, and the result then fails IsValid by itself.
    return IsValid() && o.IsValid() ? CDateTimeSpan(m_span + o.m_span) : CDateTimeSpan();
}
CDateTimeSpan CDateTimeSpan::operator-(const CDateTimeSpan& o) const {
    return IsValid() && o.IsValid() ? CDateTimeSpan(m_span + -o.m_span) : CDateTimeSpan();
}

// Below zero the whole part counts days back while the fraction still runs forward from midnight.
// -1.25 is 06:00 on day -1, so it maps to 2 * -1 + 1.25 = -0.75 on a continuous scale.
double CDateTime::Linear(double d) {
    return d >= 0 ? d : 2 * std::ceil(d) - d;
}
// Inverse of Linear: -0.75 has floor -1, giving -2 + 0.75 = -1.25 again.
double CDateTime::FromLinear(double x) {
    return x >= 0 ? x : 2 * std::floor(x) - x;
}

CDateTime::CDateTime(int year, int month, int day, int hour, int minute, int second) {
    SetDateTime(year, month, day, hour, minute, second);
}

void CDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second) {
    // Stored first, so that each way out without a conversion leaves the date invalid instead of
    // keeping the old one.
    m_date = kInvalid;
    // Checked before the casts to WORD, which would wrap: month 65537 would turn into 1 and pass
    // for January.
    if (year < 0 || year > 65535 || month < 0 || month > 65535 || day < 0 || day > 65535 || hour < 0 ||
        hour > 65535 || minute < 0 || minute > 65535 || second < 0 || second > 65535)
        return;
    SYSTEMTIME st{static_cast<WORD>(year),
                  static_cast<WORD>(month),
                  0,
                  static_cast<WORD>(day),
                  static_cast<WORD>(hour),
                  static_cast<WORD>(minute),
                  static_cast<WORD>(second),
                  0};
    double d;
    if (hv::com::SystemTimeToVariantTime(&st, &d)) m_date = d;
}

CDateTime::CDateTime(time_t t) {
    struct tm local {};
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets. If localtime_r fails, the
    // default kInvalid stays.
    if (localtime_r(&t, &local))
        SetDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec);
}

CDateTime CDateTime::GetCurrentTime() {
    return CDateTime(time(nullptr));
}

CDateTime::CDateTime(const SYSTEMTIME& t) {
    SetDateTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

CDateTime::CDateTime(const FILETIME& utc) {
    FILETIME local;
    SYSTEMTIME st;
    if (FileTimeToLocalFileTime(&utc, &local) && FileTimeToSystemTime(&local, &st))
        SetDateTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

CDateTime::CDateTime(const hv::com::VARIANT& value) {
    // A date variant is taken as it is, without a range check; IsValid judges it later.
    if (value.vt == VT_DATE) {
        m_date = value.date;
        return;
    }
    // Other types are converted into a temporary, leaving the caller's variant alone. It is
    // initialised first so that clearing it is also right after a failed conversion.
    hv::com::VARIANT temp;
    hv::com::VariantInit(&temp);
    if (SUCCEEDED(hv::com::VariantChangeType(&temp, &value, 0, VT_DATE))) m_date = temp.date;
    hv::com::VariantClear(&temp);
}

bool CDateTime::Parts(struct tm& out) const {
    if (!IsValid()) return false;
    SYSTEMTIME st;
    if (!hv::com::VariantTimeToSystemTime(m_date, &st)) return false;
    memset(&out, 0, sizeof out);
    out.tm_sec = st.wSecond;
    out.tm_min = st.wMinute;
    out.tm_hour = st.wHour;
    out.tm_mday = st.wDay;
    out.tm_mon = st.wMonth - 1;
    out.tm_year = st.wYear - 1900;
    out.tm_wday = st.wDayOfWeek;
    // -1 lets mktime work out daylight saving for this date itself.
    out.tm_isdst = -1;
    struct tm normalised = out;
    // mktime fills the day of year; the fields themselves are kept as the date gave them,
    // so that a zone's missing hour does not move the parts.
    if (mktime(&normalised) != static_cast<time_t>(-1))
        out.tm_yday = normalised.tm_yday;
    else
        out.tm_yday = -1;
    return true;
}

// The member pointer selects the field, so the simple getters share one validity check and differ
// in field and offset.
int CDateTime::Part(int tm::*field, int offset) const {
    struct tm t;
    return Parts(t) ? t.*field + offset : kInvalidPart;
}
int CDateTime::GetYear() const {
    return Part(&tm::tm_year, 1900);
}
int CDateTime::GetMonth() const {
    return Part(&tm::tm_mon, 1);
}
int CDateTime::GetDay() const {
    return Part(&tm::tm_mday, 0);
}
int CDateTime::GetHour() const {
    return Part(&tm::tm_hour, 0);
}
int CDateTime::GetMinute() const {
    return Part(&tm::tm_min, 0);
}
int CDateTime::GetSecond() const {
    return Part(&tm::tm_sec, 0);
}
int CDateTime::GetDayOfWeek() const {
    // tm_wday starts at 0 for Sunday, so the result runs from 1 for Sunday to 7 for Saturday.
    return Part(&tm::tm_wday, 1);
}
int CDateTime::GetDayOfYear() const {
    struct tm t;
    return Parts(t) && t.tm_yday >= 0 ? t.tm_yday + 1 : kInvalidPart;
}
bool CDateTime::IsLeapYear() const {
    const int y = GetYear();
    // The kInvalidPart test is needed: INT_MIN divides by 4 and not by 100, so an invalid date
    // would otherwise count as a leap year.
    return y != kInvalidPart && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}
bool CDateTime::IsNoon() const {
    return GetHour() == 12 && GetMinute() == 0 && GetSecond() == 0;
}
bool CDateTime::IsMidnight() const {
    return GetHour() == 0 && GetMinute() == 0 && GetSecond() == 0;
}

CDateTime CDateTime::operator+(const CDateTimeSpan& span) const {
    // Adding 0.5 to -1.25 goes -0.75, -0.25, -1.75, which is 18:00 on the same day. Adding to the
    // raw number would give -0.75, a day too late.
    return IsValid() && span.IsValid() ? CDateTime(FromLinear(Linear(m_date) + span.GetSpan())) : CDateTime();
}
CDateTime CDateTime::operator-(const CDateTimeSpan& span) const {
    return IsValid() && span.IsValid() ? CDateTime(FromLinear(Linear(m_date) - span.GetSpan())) : CDateTime();
}
CDateTimeSpan CDateTime::operator-(const CDateTime& other) const {
    return IsValid() && other.IsValid() ? CDateTimeSpan(Linear(m_date) - Linear(other.m_date))
                                        : CDateTimeSpan();
}
CDateTime operator+(const CDateTimeSpan& span, const CDateTime& date) {
    return date + span;
}

void CDateTime::ParseDateTime(const char* text, ULONG flags, LCID locale) {
    if (!text) {
        m_date = kInvalid;
        return;
    }
    // The temporary string lives until the call ends, so its pointer stays usable throughout.
    ParseDateTime(hv::com::Utf8ToUtf16(text).c_str(), flags, locale);
}

void CDateTime::ParseDateTime(const OLECHAR* text, ULONG flags, LCID locale) {
    DATE d;
    // Failed parsing overwrites any earlier date with kInvalid.
    m_date = text && SUCCEEDED(hv::com::VarDateFromStr(text, locale, flags, &d)) ? d : kInvalid;
}

char* CDateTime::FormatVariant(char* buffer, ULONG flags, LCID locale) const {
    const std::string text = FormatVariant(flags, locale);
    memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

std::string CDateTime::FormatVariant(ULONG flags, LCID locale) const {
    if (!IsValid()) return {};
    BSTR b = nullptr;
    if (FAILED(hv::com::VarBstrFromDate(m_date, locale, flags, &b))) return {};
    std::string r = hv::com::BstrToUtf8(b);
    SysFreeString(b);
    return r;
}

std::string CDateTime::Format(const char* format) const {
    struct tm t;
    if (!format || !Parts(t)) return {};
    char buf[4096];
    // The format is the caller's by design; strftime reads nothing but `t` whatever it asks for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const size_t n = strftime(buf, sizeof buf, format, &t);
#pragma GCC diagnostic pop
    // strftime returns 0 when the text and its terminator do not fit, so overlong output comes
    // back empty.
    return std::string(buf, n);
}

std::string CDateTime::Format(UINT formatId, HINSTANCE module) const {
    // Room for 256 characters and the terminator.
    char format[257];
    if (LoadString(module, formatId, format, sizeof format) <= 0) return {};
    return Format(format);
}

std::string CDateTime::FormatDate(const char* picture, DWORD flags, LCID locale) const {
    SYSTEMTIME st;
    char buf[256];
    // There is no IsValid test before this; a refusal by the conversion or by the formatter gives
    // an empty string.
    if (!hv::com::VariantTimeToSystemTime(m_date, &st) ||
        !hv::com::GetDateFormatA(locale, flags, &st, picture, buf, 255))
        return {};
    return buf;
}

std::string CDateTime::FormatTime(const char* picture, DWORD flags, LCID locale) const {
    SYSTEMTIME st;
    char buf[256];
    if (!hv::com::VariantTimeToSystemTime(m_date, &st) ||
        !hv::com::GetTimeFormatA(locale, flags, &st, picture, buf, 255))
        return {};
    return buf;
}
