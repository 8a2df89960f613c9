/*
 * Implements the Win32 time calls on top of POSIX clocks and zone rules, with FILETIME, a count of
 * 100 ns ticks since 1601, as the common form. Clock readings enter through
 * win32::FileTimeFromUnix, the local conversions shift the tick count by the zone offset from
 * OffsetAt, and the SYSTEMTIME conversions split or join it with the calendar helpers. The
 * conversions that return BOOL set ERROR_INVALID_PARAMETER on failure and leave the output as it
 * was.
 */
#include "platform/win32/win32.h"

#include <ctime>
#include <thread>
#include <chrono>

namespace {
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;
// Largest FILETIME Windows converts: 30827-12-31 23:59:59.999.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

// Days since 1970-01-01 of a proleptic Gregorian date (era arithmetic on 400-year cycles).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // For m > 2 the -3 becomes unsigned and wraps, which still yields m - 3. March is 0 and
    // February 11; (153 * n + 2) / 5 is the number of days before month n: 0, 31, 61 and so on.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves day zero from 0000-03-01 to 1970-01-01. That date has era 4, yoe 369 and doy
    // 306, so doe is 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, through the same March-based year.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term counts only on the final day
    // of an era (doe 146096), where the year would otherwise come out as 400 instead of 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1..12, as it indexes the table unchecked.
unsigned DaysInMonth(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// UTC offset in seconds in force at a POSIX instant, from the TZ rules.
long OffsetAt(time_t t) {
    struct tm tmv;
    // An instant that cannot be converted counts as UTC.
    if (!localtime_r(&t, &tmv)) return 0;
    return tmv.tm_gmtoff;
}
} // namespace

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (!ft || !st) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t v = win32::ToU64(*ft);
    // Past this check the value fits a signed 64-bit integer, so the casts below keep it intact.
    if (v > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t days = static_cast<int64_t>(v / kTicksPerDay);
    int64_t rest = static_cast<int64_t>(v % kTicksPerDay);
    int64_t y;
    unsigned m, d;
    CivilFromDays(days - kDays1601To1970, &y, &m, &d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // For 1970-01-01, days is 134774 and 134775 % 7 is 4, a Thursday, with Sunday as 0.
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
    st->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
    rest %= 3600 * kTicksPerSecond;
    st->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
    rest %= 60 * kTicksPerSecond;
    st->wSecond = static_cast<WORD>(rest / kTicksPerSecond);
    rest %= kTicksPerSecond;
    st->wMilliseconds = static_cast<WORD>(rest / kTicksPerMs);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    // The month is checked before DaysInMonth uses it. The year limits keep the tick count from
    // going negative or overflowing.
    if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The day of the week is ignored, as on Windows.
    const int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDays1601To1970;
    const int64_t ticks = days * kTicksPerDay +
                          (st->wHour * 3600LL + st->wMinute * 60LL + st->wSecond) * kTicksPerSecond +
                          st->wMilliseconds * kTicksPerMs;
    *ft = win32::FromU64(static_cast<uint64_t>(ticks));
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    if (!utc || !local) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t v = static_cast<int64_t>(win32::ToU64(*utc));
    const time_t t = static_cast<time_t>((v - win32::kFileTimeUnixEpoch) / kTicksPerSecond);
    const int64_t out = v + static_cast<int64_t>(OffsetAt(t)) * kTicksPerSecond;
    // A zone west of UTC can push the first hours of 1601 below zero, which has no FILETIME.
    if (out < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *local = win32::FromU64(static_cast<uint64_t>(out));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    if (!local || !utc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t v = static_cast<int64_t>(win32::ToU64(*local));
    // The offset depends on the UTC instant we are looking for: guess with the offset at
    // the local reading, then correct once (enough for any real zone rule).
    const time_t guess = static_cast<time_t>((v - win32::kFileTimeUnixEpoch) / kTicksPerSecond);
    // If a zone goes from -5 h to -4 h at 07:00 UTC, local 03:30 first finds -5 h, looks again at
    // 08:30 UTC, finds -4 h and gives 07:30 UTC.
    long off = OffsetAt(guess);
    off = OffsetAt(guess - off);
    const int64_t out = v - static_cast<int64_t>(off) * kTicksPerSecond;
    if (out < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *utc = win32::FromU64(static_cast<uint64_t>(out));
    return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    win32::FileTimeFromUnix(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec), ft);
}

void GetSystemTime(SYSTEMTIME* st) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToSystemTime(&ft, st);
}

// Reads the clock once and shifts that instant, so date and time of day belong together.
void GetLocalTime(SYSTEMTIME* st) {
    FILETIME ft, lft;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToLocalFileTime(&ft, &lft);
    FileTimeToSystemTime(&lft, st);
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    const uint64_t x = win32::ToU64(*a), y = win32::ToU64(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

ULONGLONG GetTickCount64() {
    struct timespec ts;
    // The monotonic clock does not jump when the wall clock is set, so differences between two
    // readings stay meaningful.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL + static_cast<ULONGLONG>(ts.tv_nsec / 1000000);
}

// Keeps the low 32 bits, so it wraps to 0 after about 49.7 days; an unsigned difference stays
// right across one wrap.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

namespace win32 {

bool FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds, FILETIME* ft) {
    const int64_t min_seconds = -kFileTimeUnixEpoch / kTicksPerSecond;
    // Checked before the multiplication, which could otherwise overflow. The - 1 leaves room for
    // the ticks that the nanoseconds add.
    if (seconds < min_seconds || seconds > (INT64_MAX - kFileTimeUnixEpoch) / kTicksPerSecond - 1) return false;
    const int64_t ticks = seconds * kTicksPerSecond + nanoseconds / 100 + kFileTimeUnixEpoch;
    if (ticks < 0) return false;
    *ft = FromU64(static_cast<uint64_t>(ticks));
    return true;
}

void UnixFromFileTime(const FILETIME& ft, int64_t* seconds, uint32_t* nanoseconds) {
    const int64_t rel = static_cast<int64_t>(ToU64(ft)) - kFileTimeUnixEpoch;
    int64_t s = rel / kTicksPerSecond;
    int64_t r = rel % kTicksPerSecond;
    // Division rounds toward zero, so instants before 1970 can leave a negative remainder; a
    // second is borrowed to keep nanoseconds non-negative. One tick before 1970 becomes -1 s and
    // 999999900 ns.
    if (r < 0) {
        r += kTicksPerSecond;
        --s;
    }
    *seconds = s;
    *nanoseconds = static_cast<uint32_t>(r * 100);
}

} // namespace win32
