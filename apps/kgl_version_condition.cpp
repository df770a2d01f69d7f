/*
 * Evaluates a condition by recursive descent, computing its value while reading instead of
 * building a tree. Each level parses its left operand through the next tighter one (or, and,
 * comparison, unary) and then folds in its own operators. The levels share one cursor that only
 * moves forward. A false return means that the text does not parse, not that the condition is
 * false; the value travels separately in nValue and counts only after a true return.
 */
#include "apps/kgl_version_condition.h"

namespace KovaraGL {

namespace {

// Bounds the stack: each "!" or "(" costs one level, so a text with thousands of them fails
// instead of recursing on. Depths 0 to 255 are accepted.
const int kMaxDepth = 256;

class ConditionParser
{
public:
    ConditionParser(const wchar_t *pwszText, int64_t nVersion) : m_p(pwszText), m_nVersion(nVersion) {}

    bool Evaluate(int64_t &nValue)
    {
        if (!ParseOr(nValue, 0))
            return false;
        // Whatever is left over makes the text invalid: "1 2" parses the 1, stops at the 2 and
        // fails here.
        SkipSpace();
        return *m_p == 0;
    }

private:
    void SkipSpace()
    {
        while (*m_p == L' ' || *m_p == L'\t' || *m_p == L'\r' || *m_p == L'\n')
            ++m_p;
    }

    bool Take(const wchar_t *pwszToken)
    {
        SkipSpace();
        int n = 0;
        // Stops at the first difference, so the text's own terminator ends the match before
        // anything behind it is read. On failure only the blanks have been consumed.
        while (pwszToken[n] != 0)
        {
            if (m_p[n] != pwszToken[n])
                return false;
            ++n;
        }
        m_p += n;
        return true;
    }

    bool ParseOr(int64_t &nValue, int nDepth)
    {
        if (!ParseAnd(nValue, nDepth))
            return false;
        while (Take(L"||"))
        {
            int64_t nRight;
            // The right side is parsed even when the left already decides the result, so "1 || ("
            // is malformed rather than true.
            if (!ParseAnd(nRight, nDepth))
                return false;
            nValue = (nValue != 0 || nRight != 0) ? 1 : 0;
        }
        return true;
    }

    bool ParseAnd(int64_t &nValue, int nDepth)
    {
        if (!ParseCompare(nValue, nDepth))
            return false;
        while (Take(L"&&"))
        {
            int64_t nRight;
            if (!ParseCompare(nRight, nDepth))
                return false;
            nValue = (nValue != 0 && nRight != 0) ? 1 : 0;
        }
        return true;
    }

    bool ParseCompare(int64_t &nValue, int nDepth)
    {
        if (!ParseUnary(nValue, nDepth))
            return false;
        // Two-unit operators before their one-unit heads.
        static const wchar_t *const kOperators[] = {L"==", L"!=", L"<=", L">=", L"<", L">"};
        // At most one comparison is taken per level: "1 < 2 < 3" leaves "< 3" unread, and Evaluate
        // refuses it.
        for (int i = 0; i < 6; ++i)
        {
            if (!Take(kOperators[i]))
                continue;
            int64_t nRight;
            if (!ParseUnary(nRight, nDepth))
                return false;
            bool bResult = false;
            // The case numbers are indexes into kOperators, so the table and the cases must change
            // together.
            switch (i)
            {
            case 0:
                bResult = nValue == nRight;
                break;
            case 1:
                bResult = nValue != nRight;
                break;
            case 2:
                bResult = nValue <= nRight;
                break;
            case 3:
                bResult = nValue >= nRight;
                break;
            case 4:
                bResult = nValue < nRight;
                break;
            default:
                bResult = nValue > nRight;
                break;
            }
            nValue = bResult ? 1 : 0;
            return true;
        }
        return true;
    }

    bool ParseUnary(int64_t &nValue, int nDepth)
    {
        if (nDepth >= kMaxDepth)
            return false;
        SkipSpace();
        if (*m_p == L'!' && m_p[1] != L'=')
        {
            ++m_p;
            if (!ParseUnary(nValue, nDepth + 1))
                return false;
            // Negation binds tighter than comparison: for version 5, "!version == 0" becomes 0 ==
            // 0 and gives 1.
            nValue = nValue == 0 ? 1 : 0;
            return true;
        }
        if (*m_p == L'(')
        {
            ++m_p;
            if (!ParseOr(nValue, nDepth + 1))
                return false;
            return Take(L")");
        }
        if (*m_p >= L'0' && *m_p <= L'9')
        {
            uint64_t n = 0;
            while (*m_p >= L'0' && *m_p <= L'9')
            {
                n = n * 10 + static_cast<uint64_t>(*m_p - L'0');
                if (n > static_cast<uint64_t>(INT64_MAX))
                    return false;
                ++m_p;
            }
            // A number must end at a unit that cannot belong to a name, so "12abc" and "1.5" fail
            // at this point.
            if (IsNameUnit(*m_p))
                return false;
            nValue = static_cast<int64_t>(n);
            return true;
        }
        static const wchar_t kVersion[] = L"version";
        for (int i = 0; i < 7; ++i)
            if (m_p[i] != kVersion[i])
                return false;
        // The seven units before this one matched and are not zero, so reading it stays within the
        // text. It refuses longer words such as "versions".
        if (IsNameUnit(m_p[7]))
            return false;
        m_p += 7;
        nValue = m_nVersion;
        return true;
    }

    static bool IsNameUnit(wchar_t c)
    {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' ||
               c == L'.';
    }

    const wchar_t *m_p;
    int64_t m_nVersion;
};

} // namespace

bool EvaluateVersionCondition(const wchar_t *pwszCondition, int64_t nVersion)
{
    if (pwszCondition == nullptr)
        return false;
    ConditionParser parser(pwszCondition, nVersion);
    int64_t nValue = 0;
    return parser.Evaluate(nValue) && nValue != 0;
}

} // namespace KovaraGL
