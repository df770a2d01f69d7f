/*
 * Keeps a calendar date and time as a record of local fields and exposes it to scripts as a Date
 * object. Scripts enter through static natives, which cast the receiver, read the first argument
 * and work on the VNDate. Its day changes go through a day number checked against years 1 to
 * 32767, and a refused one raises an exception with the date unchanged. Milliseconds since 1970
 * are not stored: GetTime and SetTime convert to and from the record with one shared, replaceable
 * bias in seconds, so both must see the same bias for a value to survive a round trip.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_date.h"

#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_object_classes.h"
#include "win32/kovara/ksys_platform.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDate, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDateClass, Velnor::VNClass)

namespace Velnor {

namespace {

// 1970-01-01 as a day number.
constexpr int64_t kEpochDay = 719162;
constexpr int64_t kMillisecondsPerDay = 86400000;
// The day numbers of 1 January of year 1 and of 31 December 32767.
constexpr int64_t kFirstDay = 0;
// Counts 365 days for each of 32767 years, adds the leap days (8191 - 327 + 81) and subtracts 1
// because day numbers start at 0, which gives 11967899.
constexpr int64_t kLastDay = 32767LL * 365 + 32767 / 4 - 32767 / 100 + 32767 / 400 - 1;

// Only the returned bias is used; the zone name is written to a local buffer and dropped. The
// callers treat the result as seconds to add to local time to reach UTC.
int SystemBias()
{
    wchar_t wszZone[64];
    return KSystem::QueryTimeZone(wszZone, 64);
}

// Shared by all dates and never null: it starts with the system source, and SetBiasSource puts
// that back when it is given null.
VNDate::BiasSource g_pfnBias = &SystemBias;

const wchar_t kYearRange[] = L"Date の年が範囲外です";

// Raises the script exception itself, so a caller that gets null must only return and not raise
// again.
VNDate *DateOf(VNContext *pContext, VNObject *pThis)
{
    VNDate *pDate = KSystem::TypedCast<VNDate>(pThis);
    if (pDate == nullptr)
        pContext->ThrowException(L"this が Date ではありません");
    return pDate;
}

// The first argument as a whole integer, 0 when absent or not convertible.
int64_t IntegerArgument(VNObject **ppArguments, uint32_t nArguments)
{
    return VNContext::KArgList(ppArguments, nArguments).GetInt64At(0, 0);
}

VNObject *NewLong(VNContext *pContext, int64_t nValue)
{
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

// Sets the date from the day number, or raises the year range.
void SetDayOrRaise(VNContext *pContext, VNDate *pDate, int64_t nDayNumber)
{
    // SetDayNumber changes nothing when it refuses the day, so the script still sees the old date
    // after catching the exception.
    if (!pDate->SetDayNumber(nDayNumber))
        pContext->ThrowException(kYearRange, L"IllegalArgumentException");
}

void SetTimeOrRaise(VNContext *pContext, VNDate *pDate, int64_t nTime)
{
    if (!pDate->SetTime(nTime))
        pContext->ThrowException(kYearRange, L"IllegalArgumentException");
}

// Day number of a year given in 64 bits with the date's month and day; -1
// for a year that no Date can hold (the range test then refuses it).
int64_t DayNumberOfYear(const KSystem::KDateTime &dt, int64_t nYear)
{
    // The test must come before the cast to int, which would otherwise cut a large year down to
    // one that might look valid. The -1 works as a refusal because it lies below kFirstDay, so
    // SetDayNumber returns false and the caller raises the year range.
    if (nYear < 1 || nYear > 32767)
        return -1;
    return KSystem::DateToDayNumber((int)nYear, dt.m_nMonth, dt.m_nDay);
}

// Natives --------------------------------------------------------------------------------------

VNObject *InitNowNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNDate *pDate = DateOf(pContext, pThis);
    if (pDate != nullptr)
    {
        KSystem::KDateTime now;
        now.SetCurrentTime();
        pDate->SetDateTime(now);
    }
    return nullptr;
}

// Takes the same path as setTime, so a time value outside the year range raises from the
// constructor too.
VNObject *InitTimeNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDate *pDate = DateOf(pContext, pThis);
    if (pDate != nullptr)
        SetTimeOrRaise(pContext, pDate, IntegerArgument(ppArguments, nArguments));
    return nullptr;
}

VNObject *CompareToNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDate *pDate = DateOf(pContext, pThis);
    if (pDate == nullptr)
        return nullptr;
    // FromValue looks through a reference and gives null for a missing argument as well as for
    // another type, so both end in the exception below.
    VNDate *pOther = VNDate::FromValue(VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0));
    if (pOther == nullptr)
    {
        pContext->ThrowException(L"Date.compareTo の引数が Date ではありません");
        return nullptr;
    }
    // The records are compared directly, without a conversion to milliseconds, so the bias plays
    // no part in the order.
    return NewLong(pContext, pDate->GetDateTime().Compare(pOther->GetDateTime()));
}

// The getters of the fields: the native data word names the field.
enum : uint32_t
{
    // FieldOf has no case for fieldTime and answers it from its default branch. A field added here
    // without a case there would silently return the time value.
    fieldDay,
    fieldDayOfWeek,
    fieldHour,
    fieldMinute,
    fieldMonth,
    fieldSecond,
    fieldYear,
    fieldFullYear,
    fieldTime,
};

int64_t FieldOf(const VNDate *pDate, uint32_t nField)
{
    const KSystem::KDateTime &dt = pDate->GetDateTime();
    switch (nField)
    {
    case fieldDay:
        return dt.m_nDay;
    case fieldDayOfWeek:
        return dt.m_nDayOfWeek;
    case fieldHour:
        return dt.m_nHour;
    case fieldMinute:
        return dt.m_nMinute;
    case fieldMonth:
        // Scripts count months from 0 while the record counts from 1: January is stored as 1 and
        // returned as 0.
        return (int64_t)dt.m_nMonth - 1;
    case fieldSecond:
        return dt.m_nSecond;
    case fieldYear:
        // Years are given relative to 1900, so 2024 returns 124 and 1899 returns -1.
        return (int64_t)dt.m_nYear - 1900;
    case fieldFullYear:
        return dt.m_nYear;
    default:
        return pDate->GetTime();
    }
}

// The field is a template argument, so each row of the getter table points to its own
// instantiation and the unnamed uint32_t parameter goes unused.
template <uint32_t nField> VNObject *GetterNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNDate *pDate = DateOf(pContext, pThis);
    return pDate != nullptr ? NewLong(pContext, FieldOf(pDate, nField)) : nullptr;
}

VNObject *GetTimezoneOffsetNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // The bias is in seconds and the script gets minutes: -32400, nine hours ahead of UTC, returns
    // -540. The receiver is not looked at, since the bias belongs to no single date.
    return NewLong(pContext, VNDate::GetBias() / 60);
}

// The normalising setters: a day number from the fields with one replaced.
VNObject *SetDateNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDate *pDate = DateOf(pContext, pThis);
    if (pDate == nullptr)
        return nullptr;
    const KSystem::KDateTime &dt = pDate->GetDateTime();
    // The day is not checked against the length of the month here; the only limit applied is the
    // range test on the resulting day number.
    const int32_t nDay = (int32_t)IntegerArgument(ppArguments, nArguments);
    SetDayOrRaise(pContext, pDate, KSystem::DateToDayNumber(dt.m_nYear, dt.m_nMonth, nDay));
    return nullptr;
}

VNObject *SetMonthNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDate *pDate = DateOf(pContext, pThis);
    if (pDate == nullptr)
        return nullptr;
    const KSystem::KDateTime &dt = pDate->GetDateTime();
    const int32_t nMonth = (int32_t)IntegerArgument(ppArguments, nArguments);
    SetDayOrRaise(pContext, pDate, KSystem::DateToDayNumber(dt.m_nYear, nMonth, dt.m_nDay));
    return nullptr;
}

// The offset is added to the argument: 1900 for setYear, 0 for
// setFullYear.
template <int nOffset>
VNObject *SetYearNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDate *pDate = DateOf(pContext, pThis);
    if (pDate == nullptr)
        return nullptr;
    // The argument is first cut to 32 bits and then widened, so adding the offset cannot overflow.
    // With offset 1900, an argument of 124 gives 2024, and -1900 gives year 0, which
    // DayNumberOfYear refuses.
    const int64_t nYear = (int64_t)(int32_t)IntegerArgument(ppArguments, nArguments) + nOffset;
    SetDayOrRaise(pContext, pDate, DayNumberOfYear(pDate->GetDateTime(), nYear));
    return nullptr;
}

// hours, minutes and seconds: the low 16 bits, without carry.
template <uint16_t KSystem::KDateTime::*pField>
VNObject *SetFieldNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDate *pDate = DateOf(pContext, pThis);
    if (pDate == nullptr)
        return nullptr;
    KSystem::KDateTime dt = pDate->GetDateTime();
    // The member pointer picks the field, so one body serves all three setters. The cast wraps
    // instead of raising: 65541 is stored as 5.
    dt.*pField = (uint16_t)IntegerArgument(ppArguments, nArguments);
    pDate->SetDateTime(dt);
    return nullptr;
}

VNObject *SetTimeNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDate *pDate = DateOf(pContext, pThis);
    if (pDate != nullptr)
        SetTimeOrRaise(pContext, pDate, IntegerArgument(ppArguments, nArguments));
    return nullptr;
}

// The row of null pointers ends the table; the loop in DefineMembers stops at the null name, so
// new getters go above it.
const VNNativeMethodEntry s_aGetters[] = {
    {L"getDate", L"int", L"", &GetterNative<fieldDay>},
    {L"getDay", L"int", L"", &GetterNative<fieldDayOfWeek>},
    {L"getHours", L"int", L"", &GetterNative<fieldHour>},
    {L"getMinutes", L"int", L"", &GetterNative<fieldMinute>},
    {L"getMonth", L"int", L"", &GetterNative<fieldMonth>},
    {L"getSeconds", L"int", L"", &GetterNative<fieldSecond>},
    {L"getYear", L"int", L"", &GetterNative<fieldYear>},
    {L"getFullYear", L"int", L"", &GetterNative<fieldFullYear>},
    {L"getTime", L"long", L"", &GetterNative<fieldTime>},
    {L"getTimezoneOffset", L"int", L"", &GetTimezoneOffsetNative},
    {nullptr, nullptr, nullptr, nullptr},
};

// Sets year, month, day and day of week of the record from a day number;
// false (nothing changed) outside the years 1 to 32767.
bool SetDayNumberOf(KSystem::KDateTime &dt, int64_t nDayNumber)
{
    // Both limits are inclusive. The test has to precede the cast to unsigned, which would turn a
    // negative day number into a huge positive one.
    if (nDayNumber < kFirstDay || nDayNumber > kLastDay)
        return false;
    dt.SetDayNumber((uint64_t)nDayNumber);
    return true;
}

} // namespace

// VNDate -------------------------------------------------------------------------------------

VNDate::VNDate(VNClass *pClass) : VNObject(pClass, typeOther)
{
    m_dateTime.SetCurrentTime();
}

VNDate::VNDate(VNClass *pClass, const KSystem::KDateTime &dateTime) : VNObject(pClass, typeOther), m_dateTime(dateTime)
{}

VNDate::~VNDate() {}

// Returns the source that was in force so that a caller can put it back later. The bias is asked
// for at each conversion, so a new source also changes what GetTime returns for dates that already
// exist.
VNDate::BiasSource VNDate::SetBiasSource(BiasSource pfnSource)
{
    BiasSource pfnOld = g_pfnBias;
    g_pfnBias = pfnSource != nullptr ? pfnSource : &SystemBias;
    return pfnOld;
}

int VNDate::GetBias()
{
    return g_pfnBias();
}

VNDate *VNDate::FromValue(VNObject *pValue)
{
    return pValue != nullptr ? KSystem::TypedCast<VNDate>(pValue->Dereference()) : nullptr;
}

int64_t VNDate::GetTime() const
{
    const int64_t nDays =
        KSystem::DateToDayNumber(m_dateTime.m_nYear, m_dateTime.m_nMonth, m_dateTime.m_nDay) - kEpochDay;
    // Plain sums in 64 bits, with the bias added to go from local time to UTC. For 1970-01-02
    // 00:00:01.005 and bias 0, nDays is 1 and the result is 86401005; with a bias of -32400 it is
    // 54001005.
    return (nDays * 86400 + m_dateTime.m_nSecond) * 1000 + (int64_t)m_dateTime.m_nHour * 3600000 +
           (int64_t)m_dateTime.m_nMinute * 60000 + m_dateTime.m_nMillisecond + (int64_t)GetBias() * 1000;
}

bool VNDate::SetDayNumber(int64_t nDayNumber)
{
    return SetDayNumberOf(m_dateTime, nDayNumber);
}

bool VNDate::SetTime(int64_t nTime)
{
    int64_t nLocal = 0;
    // A time value close to the 64-bit limits can overflow when the bias is taken off; it is
    // refused like a year out of range.
    if (__builtin_sub_overflow(nTime, (int64_t)GetBias() * 1000, &nLocal))
        return false;
    // Floor division keeps the time of day within 0 to 86399999.
    int64_t nDays = nLocal / kMillisecondsPerDay;
    int64_t nOfDay = nLocal - nDays * kMillisecondsPerDay;
    // Division in C++ rounds toward zero, so times before 1970 need this step. With bias 0, a time
    // of -1 first gives day 0 and -1 ms, then day -1 and 86399999 ms, which is 1969-12-31
    // 23:59:59.999.
    if (nOfDay < 0)
    {
        nDays--;
        nOfDay += kMillisecondsPerDay;
    }
    // The work is done on a copy and stored at the end, so a refused day leaves the date as it was
    // and the day and time fields change together.
    KSystem::KDateTime dt = m_dateTime;
    if (!SetDayNumberOf(dt, kEpochDay + nDays))
        return false;
    dt.m_nMillisecond = (uint16_t)(nOfDay % 1000);
    dt.m_nSecond = (uint16_t)(nOfDay / 1000 % 60);
    dt.m_nMinute = (uint16_t)(nOfDay / 60000 % 60);
    dt.m_nHour = (uint16_t)(nOfDay / 3600000);
    m_dateTime = dt;
    return true;
}

// A Date passes as an integer whose value is its time in milliseconds, as AsInteger delivers it.
// Code that treats dates and numbers differently must therefore test for a Date first.
bool VNDate::IsInteger()
{
    return true;
}

bool VNDate::IsObject()
{
    return true;
}

bool VNDate::AsInteger(int64_t &nValue)
{
    nValue = GetTime();
    return true;
}

bool VNDate::ToString(KSystem::KString &strText)
{
    // The widths are minimums, so a year above 9999 prints five digits. The fields are printed as
    // stored, without the bias: 2024/01/05 09:03:07.040.
    strText.Format(L"%04d/%02d/%02d %02d:%02d:%02d.%03d", (int)m_dateTime.m_nYear, (int)m_dateTime.m_nMonth,
                   (int)m_dateTime.m_nDay, (int)m_dateTime.m_nHour, (int)m_dateTime.m_nMinute,
                   (int)m_dateTime.m_nSecond, (int)m_dateTime.m_nMillisecond);
    return true;
}

bool VNDate::Equals(VNObject *pOther)
{
    VNDate *pDate = FromValue(pOther);
    return pDate != nullptr && m_dateTime.Compare(pDate->m_dateTime) == 0;
}

VNObject *VNDate::CloneDeep(VNContext *)
{
    return new VNDate(m_pClass, m_dateTime);
}

// The six comparisons: Compare of the two dates tested against 0; false
// for a value that is not a Date.
#define VN_DATE_COMPARISON(name, test)                                                                                 \
    VNObject *VNDate::name(VNContext *pContext, VNObject *pOther)                                                      \
    {                                                                                                                  \
        VNDate *pDate = FromValue(pOther);                                                                             \
        const int nOrder = pDate != nullptr ? m_dateTime.Compare(pDate->m_dateTime) : 0;                               \
        return pContext->NewBoolean(pDate != nullptr && (nOrder test 0));                                              \
    }
// nOrder is 0 when the other value is not a Date, so the null test in the result has to stay:
// without it ==, >= and <= would be true for such a value.
VN_DATE_COMPARISON(OperatorEqual, ==)
VN_DATE_COMPARISON(OperatorNotEqual, !=)
VN_DATE_COMPARISON(OperatorGreaterEqual, >=)
VN_DATE_COMPARISON(OperatorGreaterThan, >)
VN_DATE_COMPARISON(OperatorLessEqual, <=)
VN_DATE_COMPARISON(OperatorLessThan, <)
#undef VN_DATE_COMPARISON

VNObject *VNDate::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    // The Date case comes first because a Date also answers true to IsInteger. Copying its record
    // keeps the fields exactly and avoids two conversions through the bias.
    VNDate *pDate = FromValue(pOther);
    VNObject *pValue = pOther != nullptr ? pOther->Dereference() : nullptr;
    int64_t nTime = 0;
    // Only numbers are time values: a String would convert to anything.
    if (pDate != nullptr)
        m_dateTime = pDate->m_dateTime;
    else if (pValue == nullptr || !(pValue->IsInteger() || pValue->IsNumber()) || !pValue->AsInteger(nTime))
    {
        pContext->ThrowException(L"Date へ代入できません");
        return nullptr;
    }
    else if (!SetTime(nTime))
    {
        pContext->ThrowException(kYearRange, L"IllegalArgumentException");
        return nullptr;
    }
    // The result is this same object, so a reference is added for the caller to own; the failing
    // paths return null without adding one.
    AddRef();
    return this;
}

// VNDateClass --------------------------------------------------------------------------------

VNDateClass::VNDateClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Date", 0) {}

VNDateClass::~VNDateClass() {}

void VNDateClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNDate(this));
    AddDirectMethod(this, pContext, L"<init>", L"", &InitNowNative);
    AddDirectMethod(this, pContext, L"<init>", L"long dateVal", &InitTimeNative);
    // compareTo and the getters carry flagConst because they leave the date unchanged; the setters
    // below are registered without it.
    AddNativeMethod(pContext, nullptr, L"compareTo", L"int", L"Date date", &CompareToNative,
                    VNFunctionPrototype::flagConst);
    for (const VNNativeMethodEntry *pEntry = s_aGetters; pEntry->m_pwszName != nullptr; pEntry++)
        AddNativeMethod(pContext, nullptr, pEntry->m_pwszName, pEntry->m_pwszReturnType, pEntry->m_pwszParameters,
                        pEntry->m_pfnNative, VNFunctionPrototype::flagConst);
    AddDirectMethod(this, pContext, L"setDate", L"int date", &SetDateNative);
    AddDirectMethod(this, pContext, L"setHours", L"int hours", &SetFieldNative<&KSystem::KDateTime::m_nHour>);
    AddDirectMethod(this, pContext, L"setMinutes", L"int minutes", &SetFieldNative<&KSystem::KDateTime::m_nMinute>);
    AddDirectMethod(this, pContext, L"setMonth", L"int month", &SetMonthNative);
    AddDirectMethod(this, pContext, L"setSeconds", L"int seconds", &SetFieldNative<&KSystem::KDateTime::m_nSecond>);
    AddDirectMethod(this, pContext, L"setYear", L"int year", &SetYearNative<1900>);
    AddDirectMethod(this, pContext, L"setFullYear", L"int year", &SetYearNative<0>);
    AddDirectMethod(this, pContext, L"setTime", L"long time", &SetTimeNative);
}

} // namespace Velnor
