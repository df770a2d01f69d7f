// The debug trace of the calling process, captured for a test while the
// capture lives.
#pragma once

#include "base/nsl_debug_output.h"

#include <string>

namespace nolvix_test {

class TraceCapture
{
public:
    TraceCapture() { m_pfnPrevious = nslSetDebugOutputHook(&Collect, &m_strText); }
    ~TraceCapture() { nslSetDebugOutputHook(m_pfnPrevious, nullptr); }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;
    const std::string &Text() const { return m_strText; }

private:
    static void Collect(const char *pszText, void *pContext) { static_cast<std::string *>(pContext)->append(pszText); }

    std::string m_strText;
    NSLDebugOutputHook m_pfnPrevious;
};

} // namespace nolvix_test
