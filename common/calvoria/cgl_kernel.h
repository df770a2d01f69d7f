// CalvoriaGL::CGLKernel: runs a scenario.
//
// The kernel owns the scenario threads, holds the ordered processors (not
// owned; the first added wins a tag several know), the script context in
// which tag expressions run and the module manager its threads load from.
// ExecuteFrame gives every processor its frame hook, then runs each thread
// until a handler ends its frame, the thread stops, or it overruns its time
// budget (compared after every 11 steps).
//
// Tags reach processors through two caches: the element's cached handler
// and the kernel's table of tag name to processor and handler.  Each kernel
// carries a generation drawn from one process-wide counter, renewed when its
// processors change or it closes; an element's cache counts only for a
// kernel of the generation it was stored under, so neither a removed
// processor nor a kernel made at a freed kernel's address is reached through
// an old cache.  The processor list does not change while a frame runs.
//
// The thread list keeps live cursors, so that handlers may add, find and
// remove threads while ExecuteFrame walks it; removed threads wait in the
// dead list until the end of the frame's run.
//
// Saved form: "threads" (with "next_thread_id" and one "thread" per thread)
// unless the thread state is skipped, then one element per processor named
// by the processor.
#pragma once

#include "common/calvoria/cgl_lumic_processor.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_reference.h"

#include <cstdint>
#include <vector>

namespace KSystem {
class KCriticalSection;
class KParserErrorInterface;
} // namespace KSystem

namespace Velnor {
class VNContext;
class VNScript;
class VNVirtualMachine;
} // namespace Velnor

namespace CalvoriaGL {

class CGLModuleManager;
class CGLThread;

class NSL_EXPORT CGLKernel : public CGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(CGLKernel)

public:
    // ExecuteFrame's result when no thread is left.
    enum : int
    {
        frameNoThreads = 2,
    };

    CGLKernel();
    virtual ~CGLKernel();
    static NSLObject *CreateObject();

    CGLKernel *GetKernel() override { return this; }
    int SaveState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int OnRestored(CGLKernel *pKernel) override;

    virtual void Close();
    // Owns the thread from then on; 0.
    virtual int AddThread(CGLThread *pThread);
    virtual KSystem::KSmartReference<CGLThread> CreateThread(const wchar_t *pwszFile, const wchar_t *pwszLabel,
                                                             Velnor::VNObject *pInstance, const wchar_t *pwszName);
    virtual CGLThread *FindThread(uint32_t nThreadID);
    virtual CGLThread *FindThreadByName(const wchar_t *pwszName);
    virtual void ResetScenario();
    virtual void CloseScene(int64_t nTime);
    virtual void ClearScene();
    virtual bool IsSkipRequested(int nKind);
    virtual void OnWaitSkipped(int nKind);
    virtual int64_t AdjustWaitTime(int64_t nTime, int nKind);
    // The message as one trace line, and a warning to the error interface.
    virtual void ErrorOutput(const wchar_t *pwszMessage);

    bool SetVirtualMachine(Velnor::VNVirtualMachine *pMachine);
    Velnor::VNVirtualMachine *GetVirtualMachine() const { return m_pVM; }
    Velnor::VNContext *GetContext() const { return m_pContext; }
    // Takes one count of the object (null: none).
    void SetDefaultObject(Velnor::VNObject *pObject);
    const Velnor::VNObjectHolder &GetDefaultObject() const { return m_holderDefault; }
    void SetErrorInterface(KSystem::KParserErrorInterface *pErrors) { m_pErrorInterface = pErrors; }
    void SetModuleManager(CGLModuleManager *pManager);
    CGLModuleManager *GetModuleManager() const { return m_pModuleManager; }

    // 0, or 1 (nothing changed, a trace line) while a frame runs.
    int AddProcessor(CGLLumicProcessor *pProcessor);
    int RemoveProcessor(CGLLumicProcessor *pProcessor);
    CGLLumicProcessor *FindProcessor(const NSLRuntimeClass *pClass);
    // From the position, which is left after the processor found.
    CGLLumicProcessor *FindNextProcessor(const NSLRuntimeClass *pClass, uint32_t &nPosition);
    uint32_t GetProcessorCount() const { return (uint32_t)m_arrayProcessors.size(); }
    void Configure(KSystem::KXMLDocument *pConfiguration);

    // 0 while threads remain, frameNoThreads when none is left.
    int ExecuteFrame();
    // The thread's status after its run.
    int ExecuteThread(CGLThread *pThread);
    // The handler's result, or -1 when no processor knows the tag.
    int ExecuteCode(CGLThread *pThread, CGLCode *pCode);

    bool ContainsThread(CGLThread *pThread);
    // Into the dead list (deleted at the end of the next ExecuteFrame).
    void RemoveThread(CGLThread *pThread);
    void RemoveAllThreads();
    void RemoveThreadsOfManager(CGLModuleManager *pManager);
    // Owns the thread from then on, at the index of the thread list, with
    // its kernel set (the id it has stays); 1 for an index past the end.
    int InsertThread(uint32_t index, CGLThread *pThread);
    uint32_t GetThreadCount();
    CGLThread *GetThreadAt(uint32_t index);

    uint32_t GetSkipThreadState() const { return m_nSkipThreadState; }
    void SetSkipThreadState(uint32_t nState) { m_nSkipThreadState = nState; }
    uint32_t GetNextThreadID() const { return m_nNextThreadID; }
    void SetNextThreadID(uint32_t nThreadID) { m_nNextThreadID = nThreadID; }
    uint32_t GetGeneration() const { return m_nGeneration; }

    // Script services: a null `this` means the default object; a pending
    // exception is reported to the error interface and cleared afterwards.
    // 0 compiled; 1 without a context, else the error count.
    int CompileScript(Velnor::VNScript *pScript, const wchar_t *pwszSource);
    // The script in the element's attached-object slot; made and compiled
    // from the source (null: left empty) when the slot holds none.  A text
    // that does not compile leaves an empty script, so it is reported once
    // and never runs in part.  Null only when memory runs out.
    Velnor::VNScript *CompileAttached(CGLCode *pCode, const wchar_t *pwszSource);
    void ExecuteScript(Velnor::VNScript *pScript, Velnor::VNObject *pThis);
    Velnor::VNObjectHolder EvaluateScript(Velnor::VNScript *pScript, Velnor::VNObject *pThis);
    Velnor::VNObjectHolder EvaluateText(const wchar_t *pwszExpression, Velnor::VNObject *pThis);
    // Copies the text with "%(expression)" replaced by the value's text and
    // "%c" by c.
    KSystem::KString ExpandText(const wchar_t *pwszText, Velnor::VNObject *pThis);

    Velnor::VNVirtualMachine *m_pVM;
    Velnor::VNContext *m_pContext;
    int32_t m_bContext;
    Velnor::VNObjectHolder m_holderDefault;
    KSystem::KParserErrorInterface *m_pErrorInterface;
    CGLModuleManager *m_pModuleManager;
    std::vector<CGLLumicProcessor *> m_arrayProcessors;
    std::vector<CGLThread *> m_arrayThreads;
    std::vector<CGLThread *> m_arrayDead;
    uint32_t m_nSkipThreadState;
    uint32_t m_nNextThreadID;
    KSystem::KCriticalSection *m_csLock;
    KSystem::KPerformanceTimer m_timer;

    struct TagEntry
    {
        CGLLumicProcessor *m_pProcessor;
        CGLTagHandler m_pfnHandler;
    };
    CGLTagTable<TagEntry> m_tableTagCache;

protected:
    // A walk of the thread list in progress: the thread it stands on (-1
    // once that thread left the list) and the one it visits next.
    struct Cursor
    {
        int32_t m_nCurrent;
        uint32_t m_nNext;
    };
    std::vector<Cursor *> m_arrayCursors;
    uint32_t m_nGeneration;
    int32_t m_nFrameDepth;
    KSystem::KParserErrorTracer m_tracerDefault;

    void RenewGeneration();
    // Both under the lock, with the cursors adjusted.
    void InsertThreadAt(uint32_t index, CGLThread *pThread);
    void RemoveThreadsAt(uint32_t index, uint32_t nCount);
    // Under the lock: every listed thread removed and deleted.
    void DeleteAllThreads();
    KSystem::KParserErrorInterface *ErrorSink();
    void ReportPending(const wchar_t *pwszSource);
    Velnor::VNObject *ThisOrDefault(Velnor::VNObject *pThis) const;
};

} // namespace CalvoriaGL
