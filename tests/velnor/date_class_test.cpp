// The Date class: time values and fields against Python's calendar at three
// fixed biases, the normalising setters against a model of the day numbers,
// the year range, comparisons and assignment, the receiver check, and the
// real zone of the machine in child runs under other time zones.
#include "machine_fixture.h"

#include "base/nsl_win32.h"
#include "velnor/system/vn_date.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_system_class.h"
#include "win32/kovara/ksys_platform.h"

#include <cstdlib>
#include <cwchar>

namespace VelnorTest {

namespace {

// One instant of the calendar test: setTime is called with m_nTime while m_nBias is in place, and
// the date must then show the fields and text given here. The order of the rows matters, because
// m_nDifference compares a row with the one before it.
struct DateInstantRow
{
    // In milliseconds since 1970-01-01 00:00 UTC.
    int64_t m_nTime;
    // In seconds, with UTC = local + bias, so zones east of Greenwich are negative. The test
    // divides it by 60 to get the minutes of getTimezoneOffset.
    int m_nBias;
    int m_nYear, m_nMonth, m_nDay, m_nDayOfWeek, m_nHour, m_nMinute, m_nSecond, m_nMillisecond;
    // Compare of this row's date with the row before's.
    int m_nDifference;
    // Widened one char at a time by Wide, so it has to stay ASCII.
    const char *m_pszText;
};

// op: 0 setDate, 1 setMonth, 2 setYear, 3 setFullYear; a year of 0 in the
// result means the call is refused.
struct DateSetterRow
{
    // m_nOp is used unchecked as an index into s_apszSetters of the setter test, so the codes and
    // that array must keep the same order.
    int m_nYear, m_nMonth, m_nDay, m_nOp, m_nArgument;
    // When m_nNewYear is 0 the other three are not read; the test then expects the date to be as
    // it was before the call.
    int m_nNewYear, m_nNewMonth, m_nNewDay, m_nNewDayOfWeek;
};

#include "date_fixture.inc"

// Kept at namespace scope because FixedBias takes no argument through which a scope could hand it
// the value.
int g_nBias = 0;

int FixedBias()
{
    return g_nBias;
}

// Puts a fixed bias in place while it lives.
class FixedBiasScope
{
public:
    // The value is stored before the source is installed, so FixedBias cannot answer with the bias
    // of an earlier scope. The destructor puts back the source but not g_nBias, so scopes should
    // follow one another and not nest.
    explicit FixedBiasScope(int nBias)
    {
        g_nBias = nBias;
        m_pfnOld = VNDate::SetBiasSource(&FixedBias);
    }
    ~FixedBiasScope() { VNDate::SetBiasSource(m_pfnOld); }
    // A copy would put the old source back a second time, perhaps while another scope is in force.
    FixedBiasScope(const FixedBiasScope &) = delete;
    FixedBiasScope &operator=(const FixedBiasScope &) = delete;

private:
    VNDate::BiasSource m_pfnOld;
};

// Each char becomes one wchar_t without any decoding, which is right for ASCII text only.
std::wstring Wide(const char *psz)
{
    return std::wstring(psz, psz + strlen(psz));
}

// Builds a local date and time straight from its fields, with no bias involved. The casts narrow
// to the widths of the record, so the year has to fit in 16 signed bits.
KSystem::KDateTime Record(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond, int nMillisecond)
{
    KSystem::KDateTime dt = {};
    dt.m_nYear = (int16_t)nYear;
    dt.m_nMonth = (uint16_t)nMonth;
    dt.m_nDay = (uint16_t)nDay;
    // Derived from the date, so that a record made here agrees with itself and can be compared as
    // a whole after a refused call.
    dt.m_nDayOfWeek = (uint16_t)KSystem::GetDayOfWeek(nYear, nMonth, nDay);
    dt.m_nHour = (uint16_t)nHour;
    dt.m_nMinute = (uint16_t)nMinute;
    dt.m_nSecond = (uint16_t)nSecond;
    dt.m_nMillisecond = (uint16_t)nMillisecond;
    return dt;
}

std::wstring TextOfDate(VNObject *pDate)
{
    KSystem::KString str;
    pDate->ToString(str);
    return Text(str);
}

} // namespace

class DateClassTest : public MachineFixture
{
protected:
    // The caller owns the new date and gives it back with Free.
    VNDate *NewDate(const KSystem::KDateTime &dt)
    {
        VNDate *pDate = new VNDate(Find(L"Date"), dt);
        return pDate;
    }
    // The 64-bit kind is needed because time values in milliseconds soon leave the 32-bit range.
    // The caller frees the object.
    VNObject *Long(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
    // The method's integer result (released), or a sentinel when it gave none.
    int64_t CallInteger(VNObject *pThis, const wchar_t *pwszName, std::initializer_list<VNObject *> arguments = {})
    {
        VNObject *pResult = Call(pThis, pwszName, arguments);
        int64_t n = INT64_MIN;
        // Set again on failure, so that the sentinel is returned whatever AsInteger left in n.
        // INT64_MIN is no time value a Date can hold, so a missing result cannot pass for a real
        // one.
        if (pResult == nullptr || !pResult->AsInteger(n))
            n = INT64_MIN;
        Free(pResult);
        return n;
    }
    // The method called with one integer argument, its result dropped.
    void CallWith(VNObject *pThis, const wchar_t *pwszName, int64_t nArgument)
    {
        // The argument belongs to this helper and is freed after the call. An exception the method
        // raises is left for the caller to check with TakePending.
        VNObject *pArgument = Long(nArgument);
        Free(Call(pThis, pwszName, {pArgument}));
        Free(pArgument);
    }
};

TEST_F(DateClassTest, TimeValuesGiveTheFieldsOfPythonsCalendar)
{
    // One date serves all rows, so every setTime must replace all the fields the row before left
    // behind.
    VNDate *pDate = NewDate(Record(2000, 1, 1, 0, 0, 0, 0));
    VNDate *pPrevious = NewDate(Record(2000, 1, 1, 0, 0, 0, 0));
    for (size_t i = 0; i < sizeof(c_aDateInstants) / sizeof(c_aDateInstants[0]); i++)
    {
        const DateInstantRow &row = c_aDateInstants[i];
        // Made anew for each row and ended with it, so setTime, getTime and getTimezoneOffset of a
        // row all see the same bias.
        FixedBiasScope bias(row.m_nBias);
        CallWith(pDate, L"setTime", row.m_nTime);
        ASSERT_EQ(L"", TakePending()) << row.m_nTime;
        const KSystem::KDateTime &dt = pDate->GetDateTime();
        // Both arrays list the fields in the same order, and the "field" number in a failure is
        // the index in it: 0 is the year, 3 the day of the week, 7 the milliseconds.
        const int aGot[] = {dt.m_nYear, dt.m_nMonth,  dt.m_nDay,    dt.m_nDayOfWeek,
                            dt.m_nHour, dt.m_nMinute, dt.m_nSecond, dt.m_nMillisecond};
        const int aWant[] = {row.m_nYear, row.m_nMonth,  row.m_nDay,    row.m_nDayOfWeek,
                             row.m_nHour, row.m_nMinute, row.m_nSecond, row.m_nMillisecond};
        for (int k = 0; k < 8; k++)
            ASSERT_EQ(aWant[k], aGot[k]) << "field " << k << " of " << row.m_nTime << " at bias " << row.m_nBias;
        ASSERT_EQ(Wide(row.m_pszText), TextOfDate(pDate));
        // The way back: the local fields under the same bias must give the very millisecond that
        // was set.
        ASSERT_EQ(row.m_nTime, CallInteger(pDate, L"getTime"));
        ASSERT_EQ(row.m_nBias / 60, CallInteger(pDate, L"getTimezoneOffset"));
        // The first row has no predecessor, so its m_nDifference is not checked.
        if (i > 0)
        {
            ASSERT_EQ(row.m_nDifference, CallInteger(pDate, L"compareTo", {pPrevious})) << row.m_nTime;
        }
        // Done after the comparison, so that the next row meets this row's fields. Copying the
        // record avoids a conversion through the bias.
        pPrevious->SetDateTime(dt);
    }
    Free(pDate);
    Free(pPrevious);
}

TEST_F(DateClassTest, NormalisingSettersFollowTheDayNumbers)
{
    // Indexed by m_nOp of the rows.
    static const wchar_t *const s_apszSetters[] = {L"setDate", L"setMonth", L"setYear", L"setFullYear"};
    VNDate *pDate = NewDate(Record(2000, 1, 1, 0, 0, 0, 0));
    for (const DateSetterRow &row : c_aDateSetters)
    {
        // A time of day with no zero part, so that a setter that disturbs it is noticed.
        const KSystem::KDateTime before = Record(row.m_nYear, row.m_nMonth, row.m_nDay, 12, 34, 56, 789);
        pDate->SetDateTime(before);
        CallWith(pDate, s_apszSetters[row.m_nOp], row.m_nArgument);
        const KSystem::KDateTime &dt = pDate->GetDateTime();
        const std::wstring strCall =
            std::wstring(s_apszSetters[row.m_nOp]) + L"(" + std::to_wstring(row.m_nArgument) + L") on " +
            Text(KSystem::KString().Format(L"%d/%d/%d", row.m_nYear, row.m_nMonth, row.m_nDay));
        if (row.m_nNewYear == 0)
        {
            ASSERT_EQ(L"Date の年が範囲外です", TakePending()) << strCall;
            // A refused call must leave the whole record alone, not just the year.
            ASSERT_EQ(0, dt.Compare(before)) << strCall;
            continue;
        }
        ASSERT_EQ(L"", TakePending()) << strCall;
        ASSERT_EQ(row.m_nNewYear, dt.m_nYear) << strCall;
        ASSERT_EQ(row.m_nNewMonth, dt.m_nMonth) << strCall;
        ASSERT_EQ(row.m_nNewDay, dt.m_nDay) << strCall;
        ASSERT_EQ(row.m_nNewDayOfWeek, dt.m_nDayOfWeek) << strCall;
        // The time of day as one number of milliseconds, 43200000 + 2040000 + 56789 = 45296789, so
        // a single comparison covers all four fields.
        ASSERT_EQ(12 * 3600000 + 34 * 60000 + 56789,
                  dt.m_nHour * 3600000 + dt.m_nMinute * 60000 + dt.m_nSecond * 1000 + dt.m_nMillisecond)
            << strCall;
    }
    Free(pDate);
}

// The edges of the year range: the first and last instants a Date holds,
// and the next ones beyond, which change nothing.
TEST_F(DateClassTest, TimeValuesOutsideTheYearRangeAreRefused)
{
    FixedBiasScope bias(-32400);
    // Midnight of 1 January of the year 1 in UTC, moved nine hours back, because local midnight
    // nine hours east comes 32400000 ms before that of UTC.
    const int64_t nFirst = -62135596800000LL - 32400000;
    // The first number is the start of the year 32768 in UTC; one millisecond less is the end of
    // 32767, the largest year a signed 16-bit field holds. The nine hours are taken off as for
    // nFirst.
    const int64_t nLast = 971890963200000LL - 1 - 32400000;
    // Each limit is paired with its neighbour just outside. The two ends of int64_t check that a
    // value where applying the bias could overflow is refused as well.
    static const struct
    {
        int64_t m_nTime;
        // 0: refused.
        int m_nYear;
    } s_aCases[] = {
        {nFirst, 1}, {nLast, 32767}, {nFirst - 1, 0}, {nLast + 1, 0}, {INT64_MIN, 0}, {INT64_MAX, 0},
    };
    VNDate *pDate = NewDate(Record(2024, 3, 22, 14, 5, 9, 7));
    for (const auto &c : s_aCases)
    {
        // Reset for every case, so that a refused call has a known text to be compared with and no
        // case depends on the one before.
        pDate->SetDateTime(Record(2024, 3, 22, 14, 5, 9, 7));
        CallWith(pDate, L"setTime", c.m_nTime);
        if (c.m_nYear == 0)
        {
            EXPECT_EQ(L"Date の年が範囲外です", TakePending()) << c.m_nTime;
            EXPECT_EQ(L"2024/03/22 14:05:09.007", TextOfDate(pDate)) << c.m_nTime;
            continue;
        }
        EXPECT_EQ(L"", TakePending()) << c.m_nTime;
        EXPECT_EQ(c.m_nYear, pDate->GetDateTime().m_nYear);
        EXPECT_EQ(c.m_nTime, pDate->GetTime());
    }
    Free(pDate);
}

TEST_F(DateClassTest, ComparisonsAnswerOnlyForDates)
{
    VNDate *pDate = NewDate(Record(2024, 3, 22, 14, 5, 9, 7));
    VNDate *pEarlier = NewDate(Record(2024, 3, 22, 14, 5, 9, 6));
    VNDate *pSame = NewDate(Record(2024, 3, 22, 14, 5, 9, 7));
    // The same instant as pDate, and pString has the same text, so only the type of the operand
    // can make the answers false.
    VNObject *pInteger = Long(pDate->GetTime());
    VNObject *pString = Str(L"2024/03/22 14:05:09.007");
    typedef VNObject *(VNObject::*Operator)(VNContext *, VNObject *);
    static const struct
    {
        Operator m_pfn;
        const char *m_pszName;
        // The answers expected with pDate on the left and, on the right, the date one millisecond
        // earlier or the equal one.
        bool m_bEarlier, m_bSame;
    } s_aOperators[] = {
        {&VNObject::OperatorEqual, "==", false, true},       {&VNObject::OperatorNotEqual, "!=", true, false},
        {&VNObject::OperatorGreaterEqual, ">=", true, true}, {&VNObject::OperatorGreaterThan, ">", true, false},
        {&VNObject::OperatorLessEqual, "<=", false, true},   {&VNObject::OperatorLessThan, "<", false, false},
    };
    auto Answer = [&](Operator pfn, VNObject *pOther) {
        VNObject *pResult = (pDate->*pfn)(m_pContext, pOther);
        // An operator that gives no object shows as "(none)" and so is not taken for false.
        const std::wstring str = pResult != nullptr ? TextOf(pResult) : L"(none)";
        Free(pResult);
        return str;
    };
    for (const auto &op : s_aOperators)
    {
        EXPECT_EQ(op.m_bEarlier ? L"true" : L"false", Answer(op.m_pfn, pEarlier)) << op.m_pszName;
        EXPECT_EQ(op.m_bSame ? L"true" : L"false", Answer(op.m_pfn, pSame)) << op.m_pszName;
        // Even "!=" answers false for an operand that is no Date, so it is not the negation of
        // "==" there.
        for (VNObject *pOther : {pInteger, pString, (VNObject *)nullptr})
            EXPECT_EQ(L"false", Answer(op.m_pfn, pOther)) << op.m_pszName;
    }
    EXPECT_TRUE(pDate->Equals(pSame));
    EXPECT_FALSE(pDate->Equals(pEarlier));
    EXPECT_FALSE(pDate->Equals(pInteger));
    // Comparing with another type or with null raises nothing.
    EXPECT_EQ(L"", TakePending());
    for (VNObject *p : {(VNObject *)pDate, (VNObject *)pEarlier, (VNObject *)pSame, pInteger, pString})
        Free(p);
}

TEST_F(DateClassTest, AssignmentTakesDatesAndTimeValues)
{
    FixedBiasScope bias(-32400);
    VNDate *pDate = NewDate(Record(2024, 3, 22, 14, 5, 9, 7));
    VNDate *pOther = NewDate(Record(1999, 12, 31, 23, 59, 58, 1));
    // At nine hours east time 0 reads 09:00, and -32400001 is nine hours and one millisecond
    // earlier, hence 23:59:59.999 of the day before. The refused cases keep the text set at the
    // start of the round.
    static const struct
    {
        int m_nKind; // 0 the other Date, 1 an Integer, 2 a String, 3 null
        int64_t m_nTime;
        const wchar_t *m_pwszText;
        const wchar_t *m_pwszRaised;
    } s_aCases[] = {
        {0, 0, L"1999/12/31 23:59:58.001", L""},
        {1, 0, L"1970/01/01 09:00:00.000", L""},
        {1, -32400001, L"1969/12/31 23:59:59.999", L""},
        {1, INT64_MAX, L"2024/03/22 14:05:09.007", L"Date の年が範囲外です"},
        {2, 0, L"2024/03/22 14:05:09.007", L"Date へ代入できません"},
        {3, 0, L"2024/03/22 14:05:09.007", L"Date へ代入できません"},
    };
    for (const auto &c : s_aCases)
    {
        pDate->SetDateTime(Record(2024, 3, 22, 14, 5, 9, 7));
        // The other Date gets an extra reference, so that the Free at the end of the round fits
        // every kind and pOther lasts until the end of the test.
        VNObject *pValue = c.m_nKind == 0   ? (pOther->AddRef(), pOther)
                           : c.m_nKind == 1 ? Long(c.m_nTime)
                           : c.m_nKind == 2 ? Str(L"x")
                                            : nullptr;
        VNObject *pResult = pDate->OperatorMove(m_pContext, pValue);
        EXPECT_EQ(c.m_pwszRaised, TakePending()) << c.m_pwszText;
        // A successful assignment gives the date itself as its result; a refused one gives none.
        EXPECT_EQ(c.m_pwszRaised[0] == 0 ? (VNObject *)pDate : nullptr, pResult);
        EXPECT_EQ(c.m_pwszText, TextOfDate(pDate));
        Free(pResult);
        Free(pValue);
    }
    Free(pDate);
    Free(pOther);
}

// The natives themselves test this (the call machinery would refuse a
// String before them).
TEST_F(DateClassTest, MembersRefuseAThisThatIsNoDate)
{
    VNClass *pDateClass = Find(L"Date");
    ASSERT_NE(nullptr, pDateClass);
    VNObject *pString = Str(L"x");
    auto CallNativeOn = [&](const wchar_t *pwszMember) {
        // The String is both the receiver and the only argument.
        return CallNativeEntry(pDateClass, pwszMember, pString, {pString});
    };
    for (const wchar_t *pwszMember : {L"getDate", L"getTime", L"setHours", L"setFullYear", L"compareTo", L"<init>"})
    {
        EXPECT_EQ(nullptr, CallNativeOn(pwszMember)) << pwszMember;
        EXPECT_EQ(L"this が Date ではありません", TakePending()) << pwszMember;
    }
    // getTimezoneOffset needs no Date as its receiver, since the offset comes from the bias alone:
    // 12600 / 60 = 210.
    FixedBiasScope bias(12600);
    VNObject *pOffset = CallNativeOn(L"getTimezoneOffset");
    EXPECT_EQ(L"210", pOffset != nullptr ? TextOf(pOffset) : L"(none)");
    EXPECT_EQ(L"", TakePending());
    Free(pOffset);
    Free(pString);
}

// Without the seam the machine's own zone holds: the offset is the
// system's bias, and a new Date agrees with the UTC clock.  CTest repeats
// this case in processes started under other zones (TZ, see
// CMakeLists.txt; a child started from here would inherit this process's
// zone); VN_DATE_ZONE_OFFSETS then lists the offsets (minutes) that zone
// may give, VN_DATE_EPOCH_TEXT the text of time 0.
TEST_F(DateClassTest, TheMachinesZoneHolds)
{
    wchar_t wszZone[64];
    // A new date holds the time it was made: between the clock's readings
    // before and after (a second either way for the clocks' steps).
    const int64_t nBefore = VNSystemClass::CurrentTimeMillis();
    VNDate *pDate = new VNDate(Find(L"Date"));
    const int64_t nAfter = VNSystemClass::CurrentTimeMillis();
    const int64_t nOffset = CallInteger(pDate, L"getTimezoneOffset");
    // QueryTimeZone answers in seconds, the method in minutes.
    EXPECT_EQ(KSystem::QueryTimeZone(wszZone, 64) / 60, nOffset);
    const int64_t nTime = CallInteger(pDate, L"getTime");
    EXPECT_LE(nTime, nAfter + 1000);
    EXPECT_GE(nTime, nBefore - 1000);
    wchar_t wszOffsets[64] = {};
    if (::GetEnvironmentVariableW(L"VN_DATE_ZONE_OFFSETS", wszOffsets, 64) != 0)
    {
        bool bListed = false;
        // Walks a list such as "-60,-120": wcstol moves pEnd behind the number, and a comma there
        // leads to the next one. Once a match is found wcstol is no longer called, pEnd stays at
        // the start of an item, and the loop ends.
        for (wchar_t *p = wszOffsets; p != nullptr && *p != 0;)
        {
            wchar_t *pEnd = p;
            bListed = bListed || std::wcstol(p, &pEnd, 10) == nOffset;
            p = *pEnd == L',' ? pEnd + 1 : nullptr;
        }
        EXPECT_TRUE(bListed) << nOffset << " not in " << Text(KSystem::KString(wszOffsets));
    }
    wchar_t wszText[64] = {};
    if (::GetEnvironmentVariableW(L"VN_DATE_EPOCH_TEXT", wszText, 64) != 0)
    {
        // Time 0 shows the zone's offset in 1970, which may differ from today's.
        CallWith(pDate, L"setTime", 0);
        EXPECT_EQ(std::wstring(wszText), TextOfDate(pDate));
    }
    Free(pDate);
}

} // namespace VelnorTest
