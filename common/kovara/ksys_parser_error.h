// How the engine's text parsers report errors and warnings.
//
// A parser hands each problem to a KParserErrorInterface with a message and
// itself, whose current index locates the problem.  KParserErrorTracer
// prints each error as one line of debug trace and ignores warnings (every
// XML document carries one as its default sink); KParserErrorLogger keeps
// every error and warning as a record with source name, line, column and the
// offending line's text, and can print them too.
//
// None of the three derives from NSLObject.  The interface and the tracer
// have no virtual destructor: sinks are not deleted through them.  A sink
// is used by the thread that runs the parse; a logger shared between threads
// is locked by its owner.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KSystem {

class KStringParser;

class NSL_EXPORT KParserErrorInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KParserErrorInterface)

public:
    // An error or a warning at the parser's current index.  Both do nothing
    // here.
    virtual void OnError(KStringParser *pParser, const wchar_t *pwszMessage);
    virtual void OnWarning(KStringParser *pParser, const wchar_t *pwszMessage);

    // Class functions: the record, its name, the kind test (the record
    // only) and the cast by class name.
    // The tracer and the logger answer the same questions virtually.
    const NSLRuntimeClass *GetRuntimeClass() const { return &m_RuntimeClass; }
    const char *GetClassName() const { return m_RuntimeClass.m_pszClassName; }
    bool IsKindOf(const NSLRuntimeClass *pClass) const { return pClass == &m_RuntimeClass; }
    void *DynamicCast(const NSLRuntimeClass *pClass);

protected:
    KParserErrorInterface() {}
    ~KParserErrorInterface() {}
};

class NSL_EXPORT KParserErrorTracer : public KParserErrorInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KParserErrorTracer)

public:
    KParserErrorTracer() {}

    // One trace line "<parser name> error: <message>" in the system code
    // page; the parser is not used.
    void OnError(KStringParser *pParser, const wchar_t *pwszMessage) override;
    // Nothing.
    void OnWarning(KStringParser *pParser, const wchar_t *pwszMessage) override;

    virtual const NSLRuntimeClass *GetRuntimeClass() const;
    virtual const char *GetClassName() const;
    // The tracer's and the interface's records.
    virtual bool IsKindOf(const NSLRuntimeClass *pClass) const;
    // The object for the tracer's record and the interface's (known by its
    // class-name text); null otherwise.
    virtual void *DynamicCast(const NSLRuntimeClass *pClass);
    // The name printed before "error:".
    virtual const char *GetParserName() const;
};

class NSL_EXPORT KParserErrorLogger : public KParserErrorTracer
{
    NSL_DECLARE_INTERFACE_CLASS(KParserErrorLogger)

public:
    // One report.  Other code copies records field by field, so the order
    // and the types are fixed.
    struct NSL_EXPORT ErrorRecord
    {
        KString strSourceName; // the parser's file name, empty without one
        int32_t nLine;         // 1-based
        int32_t nColumn;       // 1-based, in UTF-16 units
        KString strLineText;   // the whole line with its line break
        KString strMessage;
        int32_t nUserParam; // the logger's user parameter at the report

        ErrorRecord() : nLine(0), nColumn(0), nUserParam(0) {}
        // Records live on the engine's default heap, so that the logger can
        // free records its callers allocated.
        static void *operator new(size_t nSize) noexcept;
        static void operator delete(void *pBlock) noexcept;
    };

    enum : uint32_t
    {
        // Units of line text the logger's own records keep together.  A
        // record made past it keeps no line text (its line and column stay):
        // many errors on one long line would otherwise keep as many copies.
        MaxKeptLineText = 1u << 20,
    };

    KParserErrorLogger();
    virtual ~KParserErrorLogger();
    KParserErrorLogger(const KParserErrorLogger &) = delete;
    KParserErrorLogger &operator=(const KParserErrorLogger &) = delete;

    // A record at the parser's index; with the print switch on, the trace
    // lines "<name> error: <message>" and "(<line>行 <column>桁):<line text>".
    void OnError(KStringParser *pParser, const wchar_t *pwszMessage) override;
    // A record; with the print switch on, "<name> warning: <message>".
    void OnWarning(KStringParser *pParser, const wchar_t *pwszMessage) override;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;

    // Both print switches on.
    void EnableTrace();
    // Whether a print switch is on (a logger of the same output is made so).
    bool IsTraceEnabled() const { return m_fPrintErrors != 0 || m_fPrintWarnings != 0; }
    void SetUserParam(int32_t nParam) { m_nUserParam = nParam; }
    int32_t GetUserParam() const { return m_nUserParam; }
    uint32_t GetErrorCount() const { return m_arrayErrors.GetLength(); }
    uint32_t GetWarningCount() const { return m_arrayWarnings.GetLength(); }
    // The record, or null when the index (unsigned) is not below the count.
    const ErrorRecord *GetErrorAt(uint32_t index) const { return m_arrayErrors.GetAt(index); }
    const ErrorRecord *GetWarningAt(uint32_t index) const { return m_arrayWarnings.GetAt(index); }
    // Appends a record allocated with new, which the logger owns from then
    // on; returns its index (-1, the record deleted, when no room was had).
    int AddError(ErrorRecord *pRecord);
    int AddWarning(ErrorRecord *pRecord);
    // Deletes every record (and so frees the line-text allowance).
    void ClearAll();

private:
    // A record of the parser's position, the message and the user parameter.
    ErrorRecord *MakeRecord(KStringParser *pParser, const wchar_t *pwszMessage);

    KObjectArray<ErrorRecord> m_arrayErrors;
    KObjectArray<ErrorRecord> m_arrayWarnings;
    int32_t m_nUserParam;
    // Line-text units the records of MakeRecord keep.
    uint32_t m_nKeptLineText;
    uint8_t m_fPrintErrors;
    uint8_t m_fPrintWarnings;
};

} // namespace KSystem
