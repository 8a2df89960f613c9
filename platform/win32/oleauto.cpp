/*
 * Implements automation strings and automation dates. Strings are built by Allocate as one block
 * with the length in front, and the length and free functions step back from the text pointer to
 * that block. Dates go through a pair of opposite helpers, DaysFromCivil and CivilFromDays, which
 * count whole days, while the two public conversions add or split off the time of day.
 */
#include "platform/win32/oleauto.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {
// Layout: [uint32 byte length][bytes][two zero bytes]; the string points at the bytes.
BSTR Allocate(const void* data, UINT bytes) {
    // The cap leaves room for the prefix and the terminator without wrapping, even in a 32-bit
    // size.
    if (bytes > 0x7FFFFFF0u) return nullptr;
    auto* block = static_cast<unsigned char*>(malloc(sizeof(uint32_t) + bytes + 2));
    if (!block) return nullptr;
    const uint32_t length = bytes;
    memcpy(block, &length, sizeof length);
    if (data) memcpy(block + sizeof length, data, bytes);
    else memset(block + sizeof length, 0, bytes);
    block[sizeof length + bytes] = 0;
    block[sizeof length + bytes + 1] = 0;
    return reinterpret_cast<BSTR>(block + sizeof length);
}

unsigned char* Block(BSTR text) { return reinterpret_cast<unsigned char*>(text) - sizeof(uint32_t); }
} // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
    // Checked before doubling: 0x80000001 characters would wrap to 2 bytes.
    if (chars > 0x3FFFFFF0u) return nullptr;
    return Allocate(text, chars * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    UINT n = 0;
    while (text[n]) ++n;
    return SysAllocStringLen(text, n);
}

BSTR SysAllocStringByteLen(const char* data, UINT bytes) { return Allocate(data, bytes); }

void SysFreeString(BSTR text) {
    if (!text) return;
    unsigned char* block = Block(text);
    // Overwritten with 0xFF bytes, then zeros, as every copy of a secret is.
    const size_t size = sizeof(uint32_t) + SysStringByteLen(text) + 2;
    // The volatile writes and explicit_bzero are not optimised away, as a plain memset before free
    // could be. The size was read first, because the length prefix is overwritten too.
    volatile unsigned char* bytes = block;
    for (size_t i = 0; i < size; ++i) bytes[i] = 0xFF;
    explicit_bzero(block, size);
    free(block);
}

UINT SysStringByteLen(BSTR text) {
    if (!text) return 0;
    uint32_t length;
    memcpy(&length, Block(text), sizeof length);
    return length;
}

// An odd last byte is not counted: 5 bytes are 2 characters.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / static_cast<UINT>(sizeof(OLECHAR)); }

// ---- automation dates ----
namespace {
bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
int DaysInMonth(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}
// Days from 1899-12-30 (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // January and February count to the year before, which puts the leap day at the end of the
    // shifted year.
    y -= m <= 2;
    // Rounds down for negative years, so that yoe stays within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The result for 1899-12-30 is 0: era 4 gives 584388, doe is 109511, and the two constants
    // take off 693899.
    return era * 146097 + static_cast<long long>(doe) - 719468 + 25569;
}
void CivilFromDays(long long z, int* y, int* m, int* d) {
    z -= 25569;
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March here. Day 304 of the shifted year gives 9, which is December, and
    // its day works out as 30.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yy + (*m <= 2));
}
} // namespace

INT SystemTimeToVariantTime(const SYSTEMTIME* t, DATE* date) {
    if (!t || !date) return FALSE;
    // The month is checked before DaysInMonth uses it as an index. Milliseconds and the weekday
    // are not looked at.
    if (t->wYear < 100 || t->wYear > 9999 || t->wMonth < 1 || t->wMonth > 12 || t->wDay < 1 ||
        t->wDay > DaysInMonth(t->wYear, t->wMonth) || t->wHour > 23 || t->wMinute > 59 || t->wSecond > 59)
        return FALSE;
    const long long days = DaysFromCivil(t->wYear, t->wMonth, t->wDay);
    // Subtracted for days before day zero: 1899-12-28 18:00 is day -2 with 0.75, so -2.75.
    const double fraction = (t->wHour * 3600.0 + t->wMinute * 60.0 + t->wSecond) / 86400.0;
    *date = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
    return TRUE;
}

INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* t) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!t || !(date >= kMinVariantTime && date < kMaxVariantTime + 1.0)) return FALSE;
    long long days = static_cast<long long>(std::trunc(date));
    double fraction = std::fabs(date - static_cast<double>(days));
    long long seconds = std::llround(fraction * 86400.0);
    // Rounding to whole seconds can fill the day: 1.999999 gives 86400 seconds and becomes
    // midnight of day 2.
    if (seconds >= 86400) {
        seconds -= 86400;
        ++days;
    }
    int y, m, d;
    CivilFromDays(days, &y, &m, &d);
    // That carry can lead from the last day of 9999 into year 10000.
    if (y < 100 || y > 9999) return FALSE;
    t->wYear = static_cast<WORD>(y);
    t->wMonth = static_cast<WORD>(m);
    t->wDay = static_cast<WORD>(d);
    t->wHour = static_cast<WORD>(seconds / 3600);
    t->wMinute = static_cast<WORD>(seconds / 60 % 60);
    t->wSecond = static_cast<WORD>(seconds % 60);
    t->wMilliseconds = 0;
    // 1899-12-30 was a Saturday (day 6 counting Sunday as 0).
    t->wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 6) % 7);
    return TRUE;
}
