// CalvoriaGL::CGLLumicProcessor: the base of the scenario tag processors, and
// CalvoriaGL::CGLLumicFuncProcessor, a processor whose tags map to handler
// functions through a registration list.
//
// A kernel asks its processors in order for the handler of a tag; handlers
// are plain functions (processor, thread, element) returning 1 (advance),
// 2 (the position moved) or 3 (wait for the next frame).  Tag records are
// static: a list head is a global pointer onto which records are pushed
// before the program's main code runs, so a list runs from the last record
// pushed back to the first.  A func processor copies its list into a table
// sorted by name when it is constructed: records pushed later are not seen.
//
// The expression operations evaluate attribute texts through the kernel's
// script context, with the thread's script instance as `this` (the kernel's
// default object when the thread has none); without a kernel each gives its
// default.
#pragma once

#include "common/calvoria/cgl_code.h"
#include "common/calvoria/cgl_object.h"
#include "common/kovaragl/kgl_registration.h"
#include "common/kovara/ksys_string.h"
#include "velnor/vn_object.h"

#include <cstdint>
#include <vector>

namespace CalvoriaGL {

class CGLThread;

typedef KovaraGL::KGLTagRecord CGLTagRecord;

// Pushes the record onto the list; the previous head.
inline CGLTagRecord *RegisterTag(CGLTagRecord *&pHead, CGLTagRecord &record)
{
    CGLTagRecord *pPrevious = pHead;
    KovaraGL::PushTagRecord(pHead, record);
    return pPrevious;
}

inline CGLTagHandler HandlerOf(const CGLTagRecord &record)
{
    return reinterpret_cast<CGLTagHandler>(record.m_pHandler);
}

// Tag names with a value each, found by binary search over an index sorted
// by name (UTF-16 units compared as unsigned numbers, a prefix first).  With
// several entries of one name the one the search lands on wins.
template <class Value> class CGLTagTable
{
public:
    // The value of the name, or null when the table has none.
    const Value *Find(const wchar_t *pwszName) const
    {
        const size_t position = LowerBound(pwszName);
        if (position < m_arraySorted.size() && Compare(m_arrayNames[m_arraySorted[position]], pwszName) == 0)
            return &m_arrayValues[m_arraySorted[position]];
        return nullptr;
    }
    void Add(const wchar_t *pwszName, const Value &value)
    {
        const size_t position = LowerBound(pwszName);
        m_arrayNames.emplace_back(pwszName != nullptr ? pwszName : L"");
        m_arraySorted.insert(m_arraySorted.begin() + (ptrdiff_t)position, (uint32_t)(m_arrayNames.size() - 1));
        m_arrayValues.push_back(value);
    }
    void Clear()
    {
        m_arrayNames.clear();
        m_arraySorted.clear();
        m_arrayValues.clear();
    }
    size_t GetCount() const { return m_arrayValues.size(); }

private:
    std::vector<KSystem::KString> m_arrayNames;
    std::vector<uint32_t> m_arraySorted;
    std::vector<Value> m_arrayValues;

    static int Compare(const KSystem::KString &strName, const wchar_t *pwszName)
    {
        const wchar_t *p = CGLTextOf(strName);
        const wchar_t *q = pwszName != nullptr ? pwszName : L"";
        for (;; ++p, ++q)
        {
            const uint16_t a = (uint16_t)*p, b = (uint16_t)*q;
            if (a != b)
                return a < b ? -1 : 1;
            if (a == 0)
                return 0;
        }
    }
    size_t LowerBound(const wchar_t *pwszName) const
    {
        size_t lo = 0, hi = m_arraySorted.size();
        while (lo < hi)
        {
            const size_t mid = (lo + hi) / 2;
            if (Compare(m_arrayNames[m_arraySorted[mid]], pwszName) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
};

class NSL_EXPORT CGLLumicProcessor : public CGLObject
{
    NSL_DECLARE_RUNTIME_CLASS(CGLLumicProcessor)

public:
    // Wait kinds: the bit numbers of a thread's skip permissions.
    enum : int
    {
        waitTime = 0,
        waitMessage = 1,
        waitEffect = 2,
        waitEvent = 3,
    };

    CGLLumicProcessor() : m_pKernel(nullptr) {}
    virtual ~CGLLumicProcessor();

    CGLKernel *GetKernel() override { return m_pKernel; }
    virtual const wchar_t *GetProcessorName() = 0;
    virtual void Configure(KSystem::KXMLDocument *pConfiguration) = 0;
    virtual CGLTagHandler FindTagHandler(const wchar_t *pwszTag) = 0;
    // Once per frame, before any thread runs.
    virtual void OnFrame() = 0;
    virtual void ResetScenario() {}
    virtual void CloseScene(int64_t nTime) { (void)nTime; }
    virtual void ClearScene() {}
    virtual bool IsSkipRequested(int nKind)
    {
        (void)nKind;
        return false;
    }
    virtual void OnWaitSkipped(int nKind) { (void)nKind; }
    virtual int64_t AdjustWaitTime(int64_t nTime, int nKind)
    {
        (void)nKind;
        return nTime;
    }
    virtual void SetKernel(CGLKernel *pKernel) { m_pKernel = pKernel; }
    // The kernel drops the processor.
    virtual void Detach() {}

    // A "cond" attribute: the element's compiled script (the text is
    // compiled into the element's attached-object slot on first use only)
    // evaluated to its truth; the default without a value.
    bool EvaluateCondition(CGLThread *pThread, CGLCode *pCode, const wchar_t *pwszExpression, bool bDefault);
    KSystem::KString EvaluateString(CGLThread *pThread, const wchar_t *pwszExpression, const wchar_t *pwszDefault);
    int64_t EvaluateInteger(CGLThread *pThread, const wchar_t *pwszExpression, int64_t nDefault);
    double EvaluateNumber(CGLThread *pThread, const wchar_t *pwszExpression, double rDefault);
    bool EvaluateBoolean(CGLThread *pThread, const wchar_t *pwszExpression, bool bDefault);
    // The value with its context (both null without a kernel or a value).
    Velnor::VNObjectHolder EvaluateValue(CGLThread *pThread, const wchar_t *pwszExpression);
    // The kernel's text expansion; without a kernel a copy (null: empty).
    KSystem::KString ExpandText(CGLThread *pThread, const wchar_t *pwszText);

    CGLKernel *m_pKernel;
};

class NSL_EXPORT CGLLumicFuncProcessor : public CGLLumicProcessor
{
    NSL_DECLARE_RUNTIME_CLASS(CGLLumicFuncProcessor)

public:
    CGLLumicFuncProcessor(const CGLTagRecord *pListHead, const wchar_t *pwszName);
    virtual ~CGLLumicFuncProcessor();

    const wchar_t *GetProcessorName() override { return CGLTextOf(m_strName); }
    void Configure(KSystem::KXMLDocument *pConfiguration) override { (void)pConfiguration; }
    CGLTagHandler FindTagHandler(const wchar_t *pwszTag) override;
    void OnFrame() override {}

    CGLTagTable<const CGLTagRecord *> m_tableTags;
    KSystem::KString m_strName;
};

} // namespace CalvoriaGL
