#include "common/kovara/ksys_trace.h"

#include "base/nsl_debug_output.h"

#include <cstdarg>
#include <cstdio>

namespace KSystem {

void Trace(const char *pszFormat, ...)
{
    if (pszFormat == nullptr)
        return;
    char szText[4096];
    va_list args;
    va_start(args, pszFormat);
    const int nLength = std::vsnprintf(szText, sizeof(szText), pszFormat, args);
    va_end(args);
    // A format the runtime rejects writes nothing rather than stale bytes.
    if (nLength < 0)
        return;
    nslWriteDebugOutput(szText);
}

} // namespace KSystem
