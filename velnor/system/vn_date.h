// Velnor::VNDate, the value of the script class Date: one local date and
// time of day (KSystem::KDateTime) that converts to and from milliseconds
// since 1970-01-01 00:00 UTC with the time-zone bias in force at the moment
// of each conversion; and Velnor::VNDateClass, its class object.
//
// Years stay within 1 to 32767: a setter, a time value or an assignment that
// would leave that range raises IllegalArgumentException and changes
// nothing.  Local millisecond counts below 0 split with floor division, so
// the time of day always lies within one day.
#pragma once

#include "common/kovara/ksys_date_time.h"
#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNDate : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNDate)

public:
    // The local time of this moment.
    explicit VNDate(VNClass *pClass);
    // A copy of the record.
    VNDate(VNClass *pClass, const KSystem::KDateTime &dateTime);
    virtual ~VNDate();

    bool IsInteger() override;
    bool IsObject() override;
    bool AsInteger(int64_t &nValue) override;
    bool ToString(KSystem::KString &strText) override;
    bool Equals(VNObject *pOther) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *OperatorEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorNotEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorGreaterEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorGreaterThan(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorLessEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorLessThan(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;

    const KSystem::KDateTime &GetDateTime() const { return m_dateTime; }
    void SetDateTime(const KSystem::KDateTime &dateTime) { m_dateTime = dateTime; }
    // Milliseconds since 1970-01-01 00:00 UTC of the fields.
    int64_t GetTime() const;
    // Sets the fields from milliseconds since 1970-01-01 00:00 UTC; false
    // (nothing changed) when the year would leave 1 to 32767.
    bool SetTime(int64_t nTime);
    // Sets year, month, day and day of week from a day number; false
    // (nothing changed) outside the years 1 to 32767.
    bool SetDayNumber(int64_t nDayNumber);

    // The time-zone bias in seconds (UTC = local + bias) read by every
    // conversion.  Tests put their own source in place; null restores
    // KSystem::QueryTimeZone.  Returns the previous one.
    typedef int (*BiasSource)();
    static BiasSource SetBiasSource(BiasSource pfnSource);
    static int GetBias();

    // The Date a value dereferences to, or null.
    static VNDate *FromValue(VNObject *pValue);

private:
    KSystem::KDateTime m_dateTime;
};

// "Date": its prototype instance holds the local time of the moment the
// members were declared; getters, setters, compareTo and two constructors.
class NSL_EXPORT VNDateClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNDateClass)

public:
    explicit VNDateClass(VNClass *pMetaclass);
    virtual ~VNDateClass();
    void DefineMembers(VNContext *pContext) override;
};

} // namespace Velnor
