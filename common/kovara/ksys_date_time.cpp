#include "common/kovara/ksys_date_time.h"

#include <cmath>

namespace KSystem {

namespace {

const int64_t kMillisecondsPerDay = 86400000;

} // namespace

bool IsLeapYear(int nYear)
{
    return (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
}

int GetDaysOfMonth(int nYear, int nMonth)
{
    static const int s_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (nMonth < 1 || nMonth > 12)
        return 0;
    if (nMonth == 2 && IsLeapYear(nYear))
        return 29;
    return s_days[nMonth - 1];
}

int64_t DateToDayNumber(int nYear, int nMonth, int nDay)
{
    int64_t y = (int64_t)nYear - 1;
    int64_t n = y * 365 + y / 4 - y / 100 + y / 400;
    // Months past December add nothing, so the walk stops there.
    for (int m = 1; m < nMonth && m <= 12; ++m)
        n += GetDaysOfMonth(nYear, m);
    return n + nDay - 1;
}

int GetDayOfWeek(int nYear, int nMonth, int nDay)
{
    return (int)((uint64_t)(DateToDayNumber(nYear, nMonth, nDay) + 1) % 7);
}

int64_t RoundToInt64(double value)
{
    // The engine's threads round to nearest, ties to even.
    return std::llrint(value);
}

int64_t KDateTime::GetDayNumber() const
{
    return DateToDayNumber(m_nYear, m_nMonth, m_nDay);
}

int KDateTime::GetDayOfWeek() const
{
    return KSystem::GetDayOfWeek(m_nYear, m_nMonth, m_nDay);
}

void KDateTime::SetDayNumber(uint64_t nDayNumber)
{
    // The last day of a 400-year cycle gives a century quotient of 4, and the
    // last day of a 4-year cycle a year quotient of 4: each is the 366th day
    // of the cycle's last year, not the first day of the next cycle.  The
    // century is corrected before the century's days are divided further, so
    // that the year and the day within it both come out right.
    uint64_t n = nDayNumber;
    uint64_t q400 = n / 146097;
    n %= 146097;
    uint64_t q100 = n / 36524;
    n %= 36524;
    if (q100 == 4)
    {
        q100 = 3;
        n += 36524;
    }
    uint64_t q4 = n / 1461;
    n %= 1461;
    uint64_t q1 = n / 365;
    n %= 365;
    if (q1 == 4)
    {
        q1 = 3;
        n += 365;
    }
    uint64_t nYear = 400 * q400 + 100 * q100 + 4 * q4 + q1 + 1;
    // The month walk uses the full year, so that a day number whose year does
    // not fit the 16-bit field still gives a valid month and day.
    int nLeapYear = (int)(nYear % 400);
    int nMonth = 12;
    for (int m = 1; m <= 12; ++m)
    {
        uint64_t nDays = (uint64_t)GetDaysOfMonth(nLeapYear == 0 ? 400 : nLeapYear, m);
        if (n < nDays)
        {
            nMonth = m;
            break;
        }
        n -= nDays;
    }
    m_nYear = (int16_t)(uint16_t)nYear;
    m_nMonth = (uint16_t)nMonth;
    m_nDay = (uint16_t)(n + 1);
    m_nDayOfWeek = (uint16_t)((nDayNumber + 1) % 7);
}

int64_t KDateTime::ToMilliseconds() const
{
    return GetDayNumber() * kMillisecondsPerDay + (int64_t)m_nHour * 3600000 +
           (int64_t)m_nMinute * 60000 + (int64_t)m_nSecond * 1000 + m_nMillisecond;
}

void KDateTime::FromMilliseconds(uint64_t ms)
{
    uint64_t nDayNumber = ms / kMillisecondsPerDay;
    uint64_t r = ms % kMillisecondsPerDay;
    m_nMillisecond = (uint16_t)(r % 1000);
    m_nSecond = (uint16_t)((r / 1000) % 60);
    m_nMinute = (uint16_t)((r / 60000) % 60);
    m_nHour = (uint16_t)(r / 3600000);
    SetDayNumber(nDayNumber);
}

int KDateTime::Compare(const KDateTime &other) const
{
    if (m_nYear != other.m_nYear)
        return (int)m_nYear - (int)other.m_nYear;
    const uint16_t KDateTime::*fields[] = {&KDateTime::m_nMonth,  &KDateTime::m_nDay,
                                           &KDateTime::m_nHour,   &KDateTime::m_nMinute,
                                           &KDateTime::m_nSecond, &KDateTime::m_nMillisecond};
    for (auto field : fields)
    {
        if (this->*field != other.*field)
            return (int)(this->*field) - (int)(other.*field);
    }
    return 0;
}

} // namespace KSystem
