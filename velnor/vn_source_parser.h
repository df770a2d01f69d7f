// Velnor::VNSourceParser: the engine's text scanner with the language's rule
// for cutting operator tokens.  "->" and ".*" are one token; at "<" and ">"
// only "<=", ">=" and ">>=" join, so "<<", ">>" and ">>>" arrive as single
// characters (which lets nested type arguments close with ">>").
#pragma once

#include "common/kovara/ksys_string_parser.h"

namespace Velnor {

class NSL_EXPORT VNSourceParser : public KSystem::KStringParser
{
    NSL_DECLARE_RUNTIME_CLASS(VNSourceParser)

public:
    VNSourceParser() {}
    explicit VNSourceParser(const KSystem::KString &strText) : KSystem::KStringParser(strText) {}
    virtual ~VNSourceParser();

    int PassToken() override;
};

} // namespace Velnor
