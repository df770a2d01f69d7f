// The script class System: time, debug output, evaluation of expression
// texts, the environment's readable and writable file locations, the
// user-interface language, the process environment variables, launching
// documents and programs, and snapshots of whole object graphs as XML text
// or bytes.  Everything is a static function or constant of the class
// object; the nested record class System.ShellResult receives the outcome
// of shellOpenFile.
#pragma once

#include "velnor/vn_class.h"

namespace KSystem {
struct KDateTime;
class KOffsetFileOpener;
} // namespace KSystem

namespace Velnor {

class NSL_EXPORT VNSystemClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSystemClass)

public:
    explicit VNSystemClass(VNClass *pMetaclass);
    virtual ~VNSystemClass();
    // ShellResult, the constants, then the sixteen static functions.
    void DefineMembers(VNContext *pContext) override;

    // "System.ShellResult": a record of two Integer fields, "nFlags" and
    // "nExitCode", both 0 in a new instance.
    class NSL_EXPORT ShellResultClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(ShellResultClass)

    public:
        explicit ShellResultClass(VNClass *pMetaclass);
        virtual ~ShellResultClass();
        void DefineMembers(VNContext *pContext) override;
    };

    // The clock of currentTimeMillis: the local date and time and the
    // time-zone bias in seconds (UTC = local + bias).  Tests put their own
    // in place; null restores the system's.  Returns the previous one.
    typedef void (*Clock)(KSystem::KDateTime &local, int &nBiasSeconds);
    static Clock SetClock(Clock pfnClock);
    // Milliseconds since 1970-01-01 00:00 UTC by the clock.
    static int64_t CurrentTimeMillis();

    // The maker of the directory openers of addReadableFilePath and
    // setWritableFilePath (KSystem::CreateDirectoryOpener unless a test put
    // another in place; null restores it).  Returns the previous one.
    typedef KSystem::KOffsetFileOpener *(*DirectoryOpenerMaker)(const wchar_t *pwszPath);
    static DirectoryOpenerMaker SetDirectoryOpenerMaker(DirectoryOpenerMaker pfnMake);
};

} // namespace Velnor
