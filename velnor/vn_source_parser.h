// Velnor::VNSourceParser: the engine's text scanner with the language's rule
// for cutting operator tokens.  "->" and ".*" are one token; at "<" and ">"
// only "<=", ">=" and ">>=" join, so "<<", ">>" and ">>>" arrive as single
// characters (which lets nested type arguments close with ">>").
#pragma once

#include "common/kovara/ksys_parser_error.h"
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

// Passes reports on to another interface (or nowhere) and counts the
// errors, so that a caller learns whether a parse failed.
class NSL_EXPORT VNErrorCounter : public KSystem::KParserErrorInterface
{
public:
    explicit VNErrorCounter(KSystem::KParserErrorInterface *pTarget) : m_pTarget(pTarget), m_nErrors(0) {}
    void OnError(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override;
    void OnWarning(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override;
    uint32_t GetErrorCount() const { return m_nErrors; }

private:
    KSystem::KParserErrorInterface *m_pTarget;
    uint32_t m_nErrors;
};

// Passes on at most errorsKept errors of one parse and counts the rest, so
// that a text with very many errors on long lines cannot make its sink keep
// a record (with the whole line) of each.  Warnings pass unchanged.
class NSL_EXPORT VNErrorLimit : public KSystem::KParserErrorInterface
{
public:
    enum : uint32_t
    {
        errorsKept = 1000
    };
    explicit VNErrorLimit(KSystem::KParserErrorInterface *pTarget) : m_pTarget(pTarget), m_nPassed(0), m_nDropped(0) {}
    void OnError(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override;
    void OnWarning(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override;
    uint32_t GetDroppedCount() const { return m_nDropped; }

private:
    KSystem::KParserErrorInterface *m_pTarget;
    uint32_t m_nPassed;
    uint32_t m_nDropped;
};

} // namespace Velnor
