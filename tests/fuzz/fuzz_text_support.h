// Pieces the readers of text documents share: seeds written as text, and a
// parser error sink that stays quiet (mutated documents raise errors by the
// thousand; the readers judge what is read, not the messages).
#pragma once

#include "fuzz_harness.h"

#include "common/kovara/ksys_parser_error.h"

#include <string>

namespace Fuzz {

inline Bytes FromText(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

class QuietParserErrors : public KSystem::KParserErrorInterface
{
public:
    int m_nErrors = 0;
    void OnError(KSystem::KStringParser *, const wchar_t *) override { ++m_nErrors; }
    void OnWarning(KSystem::KStringParser *, const wchar_t *) override {}
};

} // namespace Fuzz
