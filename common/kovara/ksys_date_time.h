// The engine's date-time record and its calendar arithmetic.
//
// Dates are in the proleptic Gregorian calendar.  A day number counts days
// from 1 January of year 1 (day 0), so 1 January 1970 is day 719162; a year is
// a leap year when it is divisible by 4 and not by 100, or by 400.
#pragma once

#include "base/nsl_export.h"

namespace KSystem {

// Eight 16-bit fields in this order; the year is signed.  The record is also
// part of stored and exchanged structures (the file-state record), which
// write it field by field.
struct NSL_EXPORT KDateTime
{
    int16_t m_nYear;
    uint16_t m_nMonth;     // 1-12
    uint16_t m_nDay;       // 1-31
    uint16_t m_nDayOfWeek; // 0 Sunday to 6 Saturday
    uint16_t m_nHour;
    uint16_t m_nMinute;
    uint16_t m_nSecond;
    uint16_t m_nMillisecond;

    // Fills the record with the local time.
    void SetCurrentTime();

    // The day number of the record's year, month and day (the stored day of
    // week is not read).
    int64_t GetDayNumber() const;
    // The weekday of the record's date, 0 Sunday.
    int GetDayOfWeek() const;
    // Sets year, month, day and day of week from a day number; the time
    // fields are left as they are.
    void SetDayNumber(uint64_t nDayNumber);

    // Day number * 86400000 + the time of day in milliseconds.
    int64_t ToMilliseconds() const;
    // The inverse: the date from ms / 86400000, the time from the remainder.
    void FromMilliseconds(uint64_t ms);

    // The difference this - other of the first field that differs, in the
    // order year, month, day, hour, minute, second, millisecond; 0 when all
    // are equal (the day of week is ignored).
    int Compare(const KDateTime &other) const;
};

static_assert(sizeof(KDateTime) == 16, "eight 16-bit fields");

// Leap-year rule; remainders are taken with sign, so negative years work.
NSL_EXPORT bool IsLeapYear(int nYear);
// 28-31; 0 for a month outside 1-12.
NSL_EXPORT int GetDaysOfMonth(int nYear, int nMonth);
// (year - 1) * 365 plus the leap days before the year (divisions truncating
// toward zero), plus the lengths of the months before the month (months
// beyond 12 add nothing), plus day - 1.  Month and day enter without a range
// test.
NSL_EXPORT int64_t DateToDayNumber(int nYear, int nMonth, int nDay);
// (day number + 1) mod 7 as an unsigned 64-bit remainder; 0 Sunday.
NSL_EXPORT int GetDayOfWeek(int nYear, int nMonth, int nDay);
// The nearest 64-bit integer, ties to even.
NSL_EXPORT int64_t RoundToInt64(double value);

} // namespace KSystem
