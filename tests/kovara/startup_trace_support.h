// Helpers shared by the start-up tests: capturing the trace and finding its
// lines.
#pragma once

#include "base/nsl_debug_output.h"

#include <cstring>
#include <string>
#include <vector>

namespace StartupTest {

inline void CollectTrace(const char *pszText, void *pContext)
{
    static_cast<std::string *>(pContext)->append(pszText);
}

// Captures the trace while it lives.
class TraceCapture
{
public:
    TraceCapture() { m_pfnPrevious = nslSetDebugOutputHook(&CollectTrace, &m_strText); }
    ~TraceCapture() { nslSetDebugOutputHook(m_pfnPrevious, nullptr); }
    const std::string &Text() const { return m_strText; }

private:
    std::string m_strText;
    NSLDebugOutputHook m_pfnPrevious;
};

inline std::vector<std::string> SplitLines(const std::string &strText)
{
    std::vector<std::string> lines;
    size_t nStart = 0;
    while (nStart < strText.size())
    {
        size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        lines.push_back(strText.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    return lines;
}

// The first line that begins with the prefix, or null.
inline const std::string *FindLine(const std::vector<std::string> &lines, const char *pszPrefix)
{
    for (const std::string &line : lines)
        if (line.compare(0, std::strlen(pszPrefix), pszPrefix) == 0)
            return &line;
    return nullptr;
}

// The "+hh:mm" / "-hh:mm" that ends a "current time:" line.
inline std::string OffsetOfTimeLine(const std::string &line)
{
    return line.size() >= 6 ? line.substr(line.size() - 6) : std::string();
}

} // namespace StartupTest
