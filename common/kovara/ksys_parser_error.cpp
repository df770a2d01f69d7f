// Parser error sinks: the interface, the tracer and the logger.
#include "common/kovara/ksys_parser_error.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_trace.h"

#include <cstring>

// Takes the messages a string parser reports and drops, prints or stores them. The interface's
// handlers ignore everything, the tracer prints errors at once, and the logger files each error or
// warning as a record, printing it only when the matching flag is set. The logger's records stay
// until ClearAll, which its destructor also runs. Kind tests and casts climb from the logger
// through the tracer to the interface, each level checking its own class record before asking its
// base.
NSL_IMPLEMENT_INTERFACE_CLASS(KSystem::KParserErrorInterface)

namespace KSystem {

const NSLRuntimeClass KParserErrorTracer::m_RuntimeClass = {
    "KSystem::KParserErrorTracer", &KParserErrorInterface::m_RuntimeClass, nullptr};
const NSLRuntimeClass KParserErrorLogger::m_RuntimeClass = {
    "KSystem::KParserErrorLogger", &KParserErrorTracer::m_RuntimeClass, nullptr};

namespace {

// Comparing names rather than addresses also accepts a second copy of the same class record. A
// null class or a class without a name never matches, while the name in record must not be null
// because strcmp reads it unchecked.
bool IsNamed(const NSLRuntimeClass *pClass, const NSLRuntimeClass &record)
{
    return pClass != nullptr && pClass->m_pszClassName != nullptr &&
           std::strcmp(pClass->m_pszClassName, record.m_pszClassName) == 0;
}

// The text in the system code page, terminated; an empty text for null.
KArray<char> SystemText(const wchar_t *pwszText)
{
    KString text(pwszText != nullptr ? pwszText : L"");
    KArray<char> bytes;
    // The zero is needed because the bytes are printed through "%s". If the conversion or the
    // added zero fails, the array is emptied rather than left unterminated.
    if (text.ToMultiByte(bytes) == nullptr || bytes.AddZero() < 0)
        bytes.RemoveAll();
    return bytes;
}

const char *TextOf(const KArray<char> &bytes)
{
    // The pointer belongs to the array, so callers keep the array in a local variable until Trace
    // has returned.
    return bytes.GetBuffer() != nullptr ? bytes.GetBuffer() : "";
}

} // namespace

// KParserErrorInterface -----------------------------------------------------------


void KParserErrorInterface::OnError(KStringParser *, const wchar_t *) {}

void KParserErrorInterface::OnWarning(KStringParser *, const wchar_t *) {}

void *KParserErrorInterface::DynamicCast(const NSLRuntimeClass *pClass)
{
    return IsNamed(pClass, m_RuntimeClass) ? this : nullptr;
}

// KParserErrorTracer ------------------------------------------------------------------

bool KParserErrorTracer::NSLClassKindOf(const NSLRuntimeClass *pClass)
{
    return pClass != nullptr &&
           (pClass == &m_RuntimeClass || KParserErrorInterface::NSLClassKindOf(pClass));
}

void *KParserErrorTracer::NSLClassCast(KParserErrorTracer *pObject, const NSLRuntimeClass *pClass)
{
    if (pClass == &m_RuntimeClass)
        return pObject;
    // The result travels as void *, so the conversion to the base class has to happen here, while
    // the compiler still knows the type and can adjust the address.
    if (IsNamed(pClass, KParserErrorInterface::m_RuntimeClass))
        return static_cast<KParserErrorInterface *>(pObject);
    return nullptr;
}

void KParserErrorTracer::OnError(KStringParser *, const wchar_t *pwszMessage)
{
    const KArray<char> message = SystemText(pwszMessage);
    Trace("%s error: %s\n", GetParserName(), TextOf(message));
}

void KParserErrorTracer::OnWarning(KStringParser *, const wchar_t *) {}

const NSLRuntimeClass *KParserErrorTracer::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *KParserErrorTracer::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool KParserErrorTracer::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass);
}

void *KParserErrorTracer::DynamicCast(const NSLRuntimeClass *pClass)
{
    return NSLClassCast(this, pClass);
}

const char *KParserErrorTracer::GetParserName() const
{
    return "parser";
}

// KParserErrorLogger --------------------------------------------------------------------

void *KParserErrorLogger::ErrorRecord::operator new(size_t nSize) noexcept
{
    // Being noexcept, this operator may return null, and the new expression then yields null
    // without running the constructor. MakeRecord relies on that for its null test.
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void KParserErrorLogger::ErrorRecord::operator delete(void *pBlock) noexcept
{
    // Blocks go back to the same heap, the one named by null, that operator new took them from.
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

bool KParserErrorLogger::NSLClassKindOf(const NSLRuntimeClass *pClass)
{
    return pClass != nullptr &&
           (pClass == &m_RuntimeClass || KParserErrorTracer::NSLClassKindOf(pClass));
}

void *KParserErrorLogger::NSLClassCast(KParserErrorLogger *pObject, const NSLRuntimeClass *pClass)
{
    if (pClass == &m_RuntimeClass)
        return pObject;
    return KParserErrorTracer::NSLClassCast(pObject, pClass);
}

KParserErrorLogger::KParserErrorLogger() : m_nUserParam(0), m_nKeptLineText(0), m_fPrintErrors(0), m_fPrintWarnings(0)
{
}

KParserErrorLogger::~KParserErrorLogger()
{
    ClearAll();
}

const NSLRuntimeClass *KParserErrorLogger::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *KParserErrorLogger::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool KParserErrorLogger::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass);
}

void *KParserErrorLogger::DynamicCast(const NSLRuntimeClass *pClass)
{
    return NSLClassCast(this, pClass);
}

void KParserErrorLogger::EnableTrace()
{
    // Both flags start at 0, so a new logger only stores. Setting them affects later messages;
    // records already stored are not printed.
    m_fPrintErrors = 1;
    m_fPrintWarnings = 1;
}

KParserErrorLogger::ErrorRecord *KParserErrorLogger::MakeRecord(KStringParser *pParser,
                                                                const wchar_t *pwszMessage)
{
    ErrorRecord *pRecord = new ErrorRecord;
    if (pRecord == nullptr)
        return nullptr;
    if (pParser != nullptr)
    {
        pRecord->strSourceName = pParser->GetFileName();
        // The variable goes in as the parser's index, and the value it has after GetLineInfo is
        // stored as the column.
        int nColumn = (int)pParser->GetIndex();
        pRecord->nLine = pParser->GetLineInfo(pRecord->strLineText, nColumn);
        pRecord->nColumn = nColumn;
        const uint32_t nUnits = pRecord->strLineText.GetLength();
        // The line texts share one budget, and subtracting avoids the overflow that adding nUnits
        // first could cause. The count never passes the limit here, so the difference cannot wrap.
        // With a limit of 100 and 90 used, a line of 15 units is dropped and the count stays 90; a
        // later line of 8 is kept and makes it 98. A record that loses its text keeps its line and
        // column.
        if (nUnits > MaxKeptLineText - m_nKeptLineText)
            pRecord->strLineText.FreeString();
        else
            m_nKeptLineText += nUnits;
    }
    pRecord->strMessage = pwszMessage;
    // The value is copied at the time of the message, so a later change of m_nUserParam leaves
    // earlier records as they were.
    pRecord->nUserParam = m_nUserParam;
    return pRecord;
}

void KParserErrorLogger::OnError(KStringParser *pParser, const wchar_t *pwszMessage)
{
    ErrorRecord *pRecord = MakeRecord(pParser, pwszMessage);
    // AddError deletes the record when it cannot store it, so pRecord must not be touched after a
    // negative answer. After success the list holds it and it can still be read below.
    if (pRecord == nullptr || AddError(pRecord) < 0)
        return;
    if (m_fPrintErrors != 0)
    {
        const KArray<char> message = SystemText(pwszMessage);
        // This text is empty when MakeRecord dropped the line to stay within the budget; the
        // position is printed all the same.
        const KArray<char> line = SystemText(pRecord->strLineText.GetBuffer());
        Trace("%s error: %s\n", GetParserName(), TextOf(message));
        Trace("(%d行 %d桁):%s\n", (int)pRecord->nLine, (int)pRecord->nColumn, TextOf(line));
    }
}

void KParserErrorLogger::OnWarning(KStringParser *pParser, const wchar_t *pwszMessage)
{
    ErrorRecord *pRecord = MakeRecord(pParser, pwszMessage);
    if (pRecord == nullptr || AddWarning(pRecord) < 0)
        return;
    // Only the message is printed for a warning; its position is found in the stored record.
    if (m_fPrintWarnings != 0)
    {
        const KArray<char> message = SystemText(pwszMessage);
        Trace("%s warning: %s\n", GetParserName(), TextOf(message));
    }
}

int KParserErrorLogger::AddError(ErrorRecord *pRecord)
{
    // The record is handed over in either case: the list keeps it, or it is deleted here.
    const int index = m_arrayErrors.Add(pRecord);
    if (index < 0)
        delete pRecord;
    return index;
}

int KParserErrorLogger::AddWarning(ErrorRecord *pRecord)
{
    const int index = m_arrayWarnings.Add(pRecord);
    if (index < 0)
        delete pRecord;
    return index;
}

void KParserErrorLogger::ClearAll()
{
    m_arrayErrors.RemoveFirst(m_arrayErrors.GetLength());
    m_arrayWarnings.RemoveFirst(m_arrayWarnings.GetLength());
    // The budget restarts with the emptied lists; otherwise a logger that had used it up would go
    // on dropping line texts after a clear.
    m_nKeptLineText = 0;
}

} // namespace KSystem
