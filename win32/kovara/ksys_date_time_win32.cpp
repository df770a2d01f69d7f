// The date-time record's reading of the system's local time.
#include "common/kovara/ksys_date_time.h"

#include "base/nsl_win32.h"

namespace KSystem {

void KDateTime::SetCurrentTime()
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    m_nYear = (int16_t)st.wYear;
    m_nMonth = st.wMonth;
    m_nDay = st.wDay;
    m_nDayOfWeek = st.wDayOfWeek;
    m_nHour = st.wHour;
    m_nMinute = st.wMinute;
    m_nSecond = st.wSecond;
    m_nMillisecond = st.wMilliseconds;
}

} // namespace KSystem
