// Calendar arithmetic of the date-time record, the 64-bit millisecond clock
// and the performance timer with the frame-step clock.
#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovara/ksys_performance_timer.h"

#include "base/nsl_win32.h"

#include <mmsystem.h>

#include <gtest/gtest.h>

using KSystem::KDateTime;
using KSystem::KMillisecondClock;
using KSystem::KPerformanceTimer;

namespace {

// The day of week is stored as given and not worked out from the date. The year is kept as a
// signed 16-bit number, so years before 0 can be made as well.
KDateTime MakeDate(int nYear, int nMonth, int nDay, int nHour = 0, int nMinute = 0,
                   int nSecond = 0, int nMillisecond = 0, int nDayOfWeek = 0)
{
    KDateTime dt;
    dt.m_nYear = (int16_t)nYear;
    dt.m_nMonth = (uint16_t)nMonth;
    dt.m_nDay = (uint16_t)nDay;
    dt.m_nDayOfWeek = (uint16_t)nDayOfWeek;
    dt.m_nHour = (uint16_t)nHour;
    dt.m_nMinute = (uint16_t)nMinute;
    dt.m_nSecond = (uint16_t)nSecond;
    dt.m_nMillisecond = (uint16_t)nMillisecond;
    return dt;
}

} // namespace

TEST(Calendar, EveryDayFromYear1ToYear9999RoundTrips)
{
    // Counted by the loops alone, so it checks the library's day numbers independently. Day 0 is
    // 0001-01-01.
    int64_t nExpected = 0;
    int nWeekday = 1; // 0001-01-01 was a Monday
    KDateTime dt = MakeDate(1, 1, 1, 13, 14, 15, 16);
    for (int y = 1; y <= 9999; ++y)
    {
        for (int m = 1; m <= 12; ++m)
        {
            // The loops trust this length, but a wrong one does not go unseen: the count would
            // then disagree with DateToDayNumber within that month or on the first of the next.
            int nDays = KSystem::GetDaysOfMonth(y, m);
            for (int d = 1; d <= nDays; ++d, ++nExpected, nWeekday = (nWeekday + 1) % 7)
            {
                // ASSERT ends the test at the first wrong day. One early slip could otherwise
                // report millions of failures.
                ASSERT_EQ(nExpected, KSystem::DateToDayNumber(y, m, d)) << y << "-" << m << "-" << d;
                ASSERT_EQ(nWeekday, KSystem::GetDayOfWeek(y, m, d)) << y << "-" << m << "-" << d;
                // The same record is reused for each day, so its date fields must be rewritten
                // while its time fields must survive to the end.
                dt.SetDayNumber((uint64_t)nExpected);
                ASSERT_TRUE(dt.m_nYear == y && dt.m_nMonth == m && dt.m_nDay == d &&
                            dt.m_nDayOfWeek == nWeekday)
                    << "day " << nExpected << " gave " << dt.m_nYear << "-" << dt.m_nMonth << "-"
                    << dt.m_nDay << " (" << dt.m_nDayOfWeek << ")";
            }
        }
    }
    // 9999 years of 365 days are 3649635. Leap days add 2499 - 99 + 24 = 2424, which gives 3652059
    // days.
    EXPECT_EQ(3652059, nExpected); // 9999-12-31 is day 3652058
    // The time fields are left as they were.
    EXPECT_EQ(13, dt.m_nHour);
    EXPECT_EQ(16, dt.m_nMillisecond);
}

TEST(Calendar, KnownDaysAndCycleEnds)
{
    // The last days of the cycles are the delicate ones. Day 146096 ends a cycle of 146097 days,
    // yet it is exactly 4 times 36524, the length of a common century. In the same way day 1460
    // ends the fourth year and is exactly 4 times 365. Both must still fall in the old cycle and
    // not start a fifth part.
    static const struct
    {
        int nYear, nMonth, nDay;
        int64_t nDayNumber;
        int nWeekday;
    } table[] = {
        {1, 1, 1, 0, 1},             {1970, 1, 1, 719162, 4},   {2000, 2, 29, 730178, 2},
        {2000, 12, 31, 730484, 0},   {2024, 12, 31, 739250, 2}, {400, 12, 31, 146096, 0},
        {401, 1, 1, 146097, 1},      {4, 12, 31, 1460, 5},      {100, 12, 31, 36523, 5},
    };
    for (const auto &row : table)
    {
        EXPECT_EQ(row.nDayNumber, KSystem::DateToDayNumber(row.nYear, row.nMonth, row.nDay))
            << row.nYear;
        EXPECT_EQ(row.nWeekday, KSystem::GetDayOfWeek(row.nYear, row.nMonth, row.nDay)) << row.nYear;
        KDateTime dt = MakeDate(row.nYear, row.nMonth, row.nDay);
        EXPECT_EQ(row.nDayNumber, dt.GetDayNumber());
        EXPECT_EQ(row.nWeekday, dt.GetDayOfWeek());
        // Starts from zeros, so each field compared below must have been written by SetDayNumber.
        KDateTime back = MakeDate(0, 0, 0);
        back.SetDayNumber((uint64_t)row.nDayNumber);
        EXPECT_EQ(row.nYear, back.m_nYear);
        EXPECT_EQ(row.nMonth, back.m_nMonth);
        EXPECT_EQ(row.nDay, back.m_nDay);
        EXPECT_EQ(row.nWeekday, back.m_nDayOfWeek);
    }

    // Month and day enter without a range test; months past 12 add nothing.
    EXPECT_EQ(KSystem::DateToDayNumber(2023, 12, 31) + 31, KSystem::DateToDayNumber(2023, 14, 31));
    // Day 0 is the last day of the month before, here 28 February.
    EXPECT_EQ(KSystem::DateToDayNumber(2023, 3, 1) - 1, KSystem::DateToDayNumber(2023, 3, 0));
    // Month 0 has no months before it, just like January, so both give the same day.
    EXPECT_EQ(KSystem::DateToDayNumber(2023, 1, 1), KSystem::DateToDayNumber(2023, 0, 1));
}

TEST(Calendar, LeapYearsAndMonthLengths)
{
    // The rule also holds for year 0 and for negative years: -100 is a common year and -400 a leap
    // year, like 100 and 400.
    static const struct
    {
        int nYear;
        bool bLeap;
    } years[] = {{1900, false}, {2000, true}, {2024, true}, {2023, false}, {0, true},
                 {-4, true},    {-100, false}, {-400, true}, {1, false}};
    for (const auto &row : years)
        EXPECT_EQ(row.bLeap, KSystem::IsLeapYear(row.nYear)) << row.nYear;

    // Months outside 1 to 12 have the length 0, so a caller can tell them from real months without
    // a separate test.
    static const struct
    {
        int nYear, nMonth, nDays;
    } months[] = {{1900, 2, 28}, {2000, 2, 29}, {2024, 13, 0}, {2024, 0, 0},  {2023, 4, 30},
                  {2023, 1, 31}, {2023, 12, 31}, {2024, 2, 29}, {2024, -1, 0}};
    for (const auto &row : months)
        EXPECT_EQ(row.nDays, KSystem::GetDaysOfMonth(row.nYear, row.nMonth))
            << row.nYear << "-" << row.nMonth;
}

TEST(Calendar, MillisecondsAndCompare)
{
    KDateTime epoch = MakeDate(1970, 1, 1);
    // Milliseconds are counted from the start of year 1, not from 1970, so the Unix epoch lies
    // 719162 days in.
    EXPECT_EQ(719162LL * 86400000LL, epoch.ToMilliseconds());

    KDateTime late = MakeDate(2024, 2, 29, 23, 59, 59, 999);
    int64_t ms = late.ToMilliseconds();
    // 23:59:59.999 is one millisecond short of the 86400000 in a day.
    EXPECT_EQ(KSystem::DateToDayNumber(2024, 2, 29) * 86400000LL + 86399999LL, ms);
    // The sevens would show up in the checks below if FromMilliseconds left a time field alone.
    KDateTime back = MakeDate(0, 0, 0, 7, 7, 7, 7);
    back.FromMilliseconds((uint64_t)ms);
    EXPECT_EQ(0, back.Compare(late));
    // Checked on its own because Compare ignores the day of week.
    EXPECT_EQ(4, back.m_nDayOfWeek); // a Thursday
    EXPECT_EQ(23, back.m_nHour);
    EXPECT_EQ(59, back.m_nMinute);
    EXPECT_EQ(59, back.m_nSecond);
    EXPECT_EQ(999, back.m_nMillisecond);
    // One more millisecond carries through each time field and past the leap day, to 1 March at
    // midnight.
    back.FromMilliseconds((uint64_t)ms + 1);
    EXPECT_EQ(3, back.m_nMonth);
    EXPECT_EQ(1, back.m_nDay);
    EXPECT_EQ(0, back.m_nHour);

    // The first differing field decides; the day of week is never read.
    static const struct
    {
        KDateTime a, b;
        // Only the sign is given here, since Compare returns a difference whose size varies from
        // row to row.
        int nSign;
    } table[] = {
        {MakeDate(2024, 1, 1, 0, 0, 0, 0, 1), MakeDate(2023, 12, 31, 0, 0, 0, 0, 0), 1},
        {MakeDate(2023, 12, 1), MakeDate(2024, 1, 31), -1},
        {MakeDate(2024, 3, 1, 0, 0, 0, 0, 5), MakeDate(2024, 3, 1, 0, 0, 0, 0, 2), 0},
        {MakeDate(2024, 3, 1, 10), MakeDate(2024, 3, 1, 9, 59, 59, 999), 1},
        {MakeDate(2024, 3, 1, 0, 0, 0, 1), MakeDate(2024, 3, 1, 0, 0, 0, 2), -1},
        {MakeDate(-5, 1, 1), MakeDate(5, 1, 1), -1},
    };
    for (const auto &row : table)
    {
        int n = row.a.Compare(row.b);
        EXPECT_EQ(row.nSign, n < 0 ? -1 : (n > 0 ? 1 : 0)) << row.a.m_nYear << "-" << row.a.m_nMonth;
    }
    // The result is the difference of the deciding field: -5 - 5 = -10. The year must be compared
    // as signed, for as an unsigned 16-bit number -5 would be 65531 and the later year.
    EXPECT_EQ(-10, MakeDate(-5, 1, 1).Compare(MakeDate(5, 1, 1)));
    // The months differ by 5 - 2 = 3, and the days 1 and 28 are not reached.
    EXPECT_EQ(3, MakeDate(2024, 5, 1).Compare(MakeDate(2024, 2, 28)));
}

TEST(Calendar, RoundToInt64TiesToEven)
{
    // A half goes to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. The last value is 2^52 +
    // 1, where doubles are 1 apart. Adding 0.5 there and cutting off would give the next even
    // number, so a whole number must come through unchanged.
    static const struct
    {
        double value;
        int64_t nRounded;
    } table[] = {{2.5, 2},   {3.5, 4},   {-2.5, -2}, {-3.5, -4}, {2.4999, 2},
                 {-0.6, -1}, {1e15 + 0.5, 1000000000000000LL}, {4503599627370497.0, 4503599627370497LL}};
    for (const auto &row : table)
        EXPECT_EQ(row.nRounded, KSystem::RoundToInt64(row.value)) << row.value;
}

TEST(Calendar, CurrentTimeIsAValidDate)
{
    KDateTime now;
    now.SetCurrentTime();
    EXPECT_GE(now.m_nYear, 2000);
    EXPECT_GE(now.m_nMonth, 1);
    EXPECT_LE(now.m_nMonth, 12);
    EXPECT_GE(now.m_nDay, 1);
    EXPECT_LE((int)now.m_nDay, KSystem::GetDaysOfMonth(now.m_nYear, now.m_nMonth));
    // The stored day of week must agree with the one worked out from the date.
    EXPECT_EQ(now.GetDayOfWeek(), now.m_nDayOfWeek);
    EXPECT_LT(now.m_nHour, 24);
}

TEST(MillisecondClock, CountsOnAcrossA32BitWrap)
{
    KMillisecondClock clock;
    // A clock that was never reset starts at its first reading.
    EXPECT_EQ(0u, clock.Advance(0x1234));
    EXPECT_EQ(6u, clock.Advance(0x123A));

    // Starts 16 short of the 32-bit limit so that the third row already crosses it.
    clock.Reset(0xFFFFFFF0u);
    // The rows must run in order, as each adds its unsigned distance from the reading before. From
    // 0xFFFFFFFF to 5 is 6, giving 21. The step of 0x80000000 would be negative as a signed
    // number. The reading 0xFFFFFFF0 equals the starting one, yet the count is then 2^32.
    static const struct
    {
        uint32_t nReading;
        uint64_t nCount;
    } table[] = {
        {0xFFFFFFF0u, 0},           {0xFFFFFFFFu, 15},
        {0x00000005u, 21},          // the timer wrapped
        {0x00000005u, 21},          {0x80000005u, 21 + 0x80000000ull},
        {0xFFFFFFF0u, 0xFFFFFFF0ull + 16}, {0x00000010u, 0x100000000ull + 16 + 16},
    };
    for (const auto &row : table)
        EXPECT_EQ(row.nCount, clock.Advance(row.nReading)) << std::hex << row.nReading;
    // Gives the count of the last Advance without taking a new reading.
    EXPECT_EQ(0x100000020ull, clock.GetCount());

    // The process clock counts upwards from its reset: right after it, no
    // more than the system's milliseconds around the two calls.
    const DWORD nBefore = ::timeGetTime();
    KSystem::ResetMilliseconds();
    uint64_t nFirst = KSystem::GetMilliseconds();
    // Taken after both calls, and nBefore was taken ahead of them, so the first reading cannot
    // exceed this span. The unsigned difference also holds if timeGetTime wraps in between.
    const DWORD nAround = ::timeGetTime() - nBefore;
    ::Sleep(20);
    uint64_t nSecond = KSystem::GetMilliseconds();
    // The sleep of 20 is longer than the usual system timer tick of about 16 milliseconds, so the
    // reading must have moved.
    EXPECT_GT(nSecond, nFirst);
    EXPECT_LE(nFirst, static_cast<uint64_t>(nAround));
}

class PerformanceTimer : public ::testing::Test
{
protected:
    // The mode is shared by the whole process. TearDown also runs after a failed ASSERT, so a test
    // that stops early does not leave later timers on virtual time.
    void TearDown() override { KSystem::SetFrameStepMode(false); }
};

TEST_F(PerformanceTimer, FrameStepModeReadsVirtualTime)
{
    // Made before the mode is switched on, and still reads virtual time once it is: three steps of
    // 40 give 120.
    KPerformanceTimer timer;
    KSystem::SetFrameStepMode(true);
    // The shared clock need not be 0 here, so the checks are relative to it. AdvanceFrameStepClock
    // returns the value from before the step.
    int32_t nBefore = KSystem::g_frameStepClock;
    EXPECT_EQ(nBefore, KSystem::AdvanceFrameStepClock(40));
    EXPECT_EQ(nBefore + 40, KSystem::AdvanceFrameStepClock(40));
    KSystem::AdvanceFrameStepClock(40);
    EXPECT_EQ(120, timer.GetTime());
    EXPECT_DOUBLE_EQ(120.0, timer.GetTimeAsDouble());

    // Paused, the reading stays until Restart, which continues from it.
    timer.Pause();
    EXPECT_TRUE(timer.IsPaused());
    KSystem::AdvanceFrameStepClock(50);
    EXPECT_EQ(120, timer.GetTime());
    // A second Pause keeps the frozen reading; it does not take the 50 that passed meanwhile.
    timer.Pause();
    EXPECT_EQ(120, timer.GetTime());
    timer.Restart();
    EXPECT_FALSE(timer.IsPaused());
    EXPECT_EQ(120, timer.GetTime());
    // The 50 spent paused are lost for good, so the reading is 120 + 20 and not 190.
    KSystem::AdvanceFrameStepClock(20);
    EXPECT_EQ(140, timer.GetTime());
    timer.Restart(); // not paused: nothing
    EXPECT_EQ(140, timer.GetTime());

    // Sets the reading, and time goes on from there. Negative values are kept as they are.
    timer.SetTime(500);
    EXPECT_EQ(500, timer.GetTime());
    KSystem::AdvanceFrameStepClock(10);
    EXPECT_EQ(510, timer.GetTime());
    timer.SetTime(-30);
    EXPECT_EQ(-30, timer.GetTime());

    // A timer started during the mode reads virtual time from 0.
    KPerformanceTimer late;
    KSystem::AdvanceFrameStepClock(33);
    EXPECT_EQ(33, late.GetTime());
}

TEST_F(PerformanceTimer, WallClockReadings)
{
    KPerformanceTimer timer;
    int64_t nFirst = timer.GetTime();
    EXPECT_GE(nFirst, 0);
    ::Sleep(20);
    int64_t nSecond = timer.GetTime();
    EXPECT_GT(nSecond, nFirst);
    EXPECT_GE(timer.GetTimeAsDouble(), (double)nSecond);

    timer.SetTime(1000);
    EXPECT_GE(timer.GetTime(), 1000);

    // A paused timer reads one value however much time passes.
    timer.Pause();
    // While paused both readings stand for the same moment, so the whole number must be exactly
    // the rounded double. On a running timer they could differ by the time between the calls.
    double dFrozen = timer.GetTimeAsDouble();
    int64_t nFrozen = timer.GetTime();
    EXPECT_EQ(KSystem::RoundToInt64(dFrozen), nFrozen);
    ::Sleep(20);
    EXPECT_EQ(nFrozen, timer.GetTime());
    EXPECT_EQ(dFrozen, timer.GetTimeAsDouble());
    timer.Restart();
    // Allows one millisecond of slack where the timer goes from its frozen reading back to the
    // running clock.
    EXPECT_GE(timer.GetTimeAsDouble(), dFrozen - 1.0);

    // Leaving frame-step mode brings the wall clock back.
    KSystem::SetFrameStepMode(true);
    // A million milliseconds is over 16 minutes, far beyond the second or so on the wall clock, so
    // the comparison below shows clearly which clock is read.
    KSystem::AdvanceFrameStepClock(1000000);
    int64_t nVirtual = timer.GetTime();
    KSystem::SetFrameStepMode(false);
    EXPECT_LT(timer.GetTime(), nVirtual);
}
