// NSLProcess: a child process started by the previous generation's thread
// class.  Its thread part holds the child's primary thread (handle and id),
// its process object the process handle; waits on it wait for the process.
// A process object gets its handles only from Create, never from Begin.
#pragma once

#include "base/system/nsl_thread.h"

class NSL_EXPORT NSLProcess : public NSLThread
{
    NSL_DECLARE_RUNTIME_CLASS(NSLProcess)

public:
    NSLProcess();
    virtual ~NSLProcess();

    // Closes the process handle, then the thread part as NSLThread::Close
    // does.
    void Close() override;

    // Starts a child process.  The texts are 8-bit (system code page); each
    // may be null, and an empty one counts as null.  The environment block
    // is a sequence of zero-terminated texts ended by an empty one, passed
    // whole to the child; null (or an empty block) gives the child the
    // caller's environment.  Handles are not inherited.  Closes the object
    // first; 0 with the child's handles and ids held, or 1.
    virtual NSLResult Create(const char *pszApplicationName, const char *pszCommandLine,
                             uint32_t nCreationFlags, const char *pEnvironment,
                             const char *pszCurrentFolder);

    // Waits for the process to end: 0 with its exit code stored (when
    // pExitCode is not null), 4 on time-out, 1 when there is no process,
    // the wait fails or the code cannot be read.
    NSLResult Wait(uint32_t nMilliseconds, uint32_t *pExitCode = nullptr);

    // The child's process id; 0 while closed.
    uint32_t GetProcessId() const { return m_nProcessId; }

protected:
    NSLSyncObject m_Process;
    uint32_t m_nProcessId;
};
