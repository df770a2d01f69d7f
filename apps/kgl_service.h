// KovaraGL::KGLService: a background service.  One thread of its own lives
// from StartService to ShutdownService; it tells a listener when it starts
// and ends and fires a one-shot alarm at a local date and time (checked once
// a second).  KGLStdServiceListener keeps a service profile of its own
// ("qvx4serice.profile", empty password) and a queue of named tasks.
//
// The thread's procedure, its event, the lock, the listener and the alarm
// live in one reference-counted block that the service and its running
// thread share.  A service destroyed while its thread still runs (the wait
// in ShutdownService expired, or the destructor runs on the service thread)
// tells the block it is gone (once a listener call that is running has
// returned) and drops its share; the thread then makes no further call and
// frees the block when it ends.
#pragma once

#include "apps/kgl_app_profile.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_procedure.h"

#include <cstdint>

namespace KovaraGL {

class KGLService;

class NSL_EXPORT KGLServiceListener
{
    NSL_DECLARE_INTERFACE_CLASS(KGLServiceListener)

public:
    virtual void OnInitializeService(KGLService *pService);
    virtual void OnStartService(KGLService *pService);
    virtual void OnShutdownService(KGLService *pService);
    virtual void OnAlarm(KGLService *pService, const wchar_t *pwszText);

protected:
    ~KGLServiceListener() {}
};

class NSL_EXPORT KGLService : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLService)

public:
    enum : int
    {
        // How often the thread checks the alarm, and how long a shutdown
        // waits for the thread, in milliseconds.
        CheckInterval = 1000,
        ShutdownWait = 10000,
    };

    struct SharedBlock;

    // The thread's work: the notifications and the alarm loop.
    class NSL_EXPORT ServiceProc : public KSystem::KProcedure
    {
    public:
        explicit ServiceProc(SharedBlock *pBlock) : m_pBlock(pBlock) {}
        int Execute() override;
        // Drops the thread's share of the block (which may free the block
        // and this procedure with it).
        void OnEnd() override;

    private:
        SharedBlock *m_pBlock;
    };

    KGLService();
    virtual ~KGLService();

    virtual void OnInitializeService();
    virtual void OnStartService();
    virtual void OnShutdownService();
    virtual void OnAlarm(const wchar_t *pwszText);

    // 0 started; 1 when already started or the thread cannot begin.
    int StartService();
    // Always 0.
    int ShutdownService();
    int SetAlarm(const KSystem::KDateTime &time, const wchar_t *pwszText);
    int CancelAlarm(const KSystem::KDateTime &time, const wchar_t *pwszText);
    void SetListener(KGLServiceListener *pListener);
    KGLServiceListener *GetListener() const;
    bool IsStarted() const;
    bool IsAlarmArmed() const;

    static KGLService *GetCurrentService();
    // Shared blocks freed so far in this process (for tests of the
    // lifetime rule).
    static int32_t GetFreedBlockCount();

protected:
    SharedBlock *m_pBlock;
};

class NSL_EXPORT KGLStdServiceListener : public KSystem::KObject, public KGLServiceListener
{
    NSL_DECLARE_RUNTIME_CLASS(KGLStdServiceListener)

public:
    class NSL_EXPORT EventTask : public KSystem::KObject
    {
        NSL_DECLARE_RUNTIME_CLASS(EventTask)

    public:
        explicit EventTask(const wchar_t *pwszName);
        EventTask(const EventTask &task);
        virtual ~EventTask();
        virtual void Execute();

        KSystem::KString m_strName;
        int32_t m_nValue;
    };

    KGLStdServiceListener();
    virtual ~KGLStdServiceListener();

    void OnInitializeService(KGLService *pService) override;
    void OnShutdownService(KGLService *pService) override;

    virtual KSystem::KString &GetServiceDirectory(KSystem::KString &strDir);
    virtual KSystem::KString &GetServiceProfilePath(KSystem::KString &strPath);
    void SaveServiceProfile();

    void AddTask(EventTask *pTask);
    void RemoveTask(EventTask *pTask);
    void RemoveTasksByName(const wchar_t *pwszName);
    EventTask *PopTask();
    bool HasTasks();

    KGLAppProfile &GetServiceProfile() { return m_profile; }

protected:
    KGLAppProfile m_profile;
    KSystem::KObjectArray<EventTask> m_tasks;
};

} // namespace KovaraGL
