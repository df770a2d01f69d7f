// Pieces the readers of text documents share: seeds written as text, and a
// parser error sink that stays quiet (mutated documents raise errors by the
// thousand; the readers judge what is read, not the messages).
#pragma once

#include "fuzz_harness.h"

#include "common/kovara/ksys_parser_error.h"

#include <string>
#include <vector>

namespace Fuzz {

inline Bytes FromText(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// The input split at '|' into n texts, one character per byte; what
// follows the n-th text is dropped.
inline std::vector<std::wstring> SplitAtBars(const Bytes &input, size_t n)
{
    std::vector<std::wstring> values(n);
    size_t nSlot = 0;
    for (uint8_t b : input) {
        if (b == '|') {
            if (++nSlot == values.size())
                break;
        } else if (nSlot < values.size())
            values[nSlot] += (wchar_t)b;
    }
    return values;
}

class QuietParserErrors : public KSystem::KParserErrorInterface
{
public:
    int m_nErrors = 0;
    void OnError(KSystem::KStringParser *, const wchar_t *) override { ++m_nErrors; }
    void OnWarning(KSystem::KStringParser *, const wchar_t *) override {}
};

} // namespace Fuzz
