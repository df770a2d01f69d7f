// What the application shell tells the system library.
//
// The shells live in a library built on this one, so they hand the library
// their services through one hook record that they install at start-up, as
// the window layer installs its own.  Without the record none of the
// services exists and the callers here do without them.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

class NSLObject;

namespace KSystem {

class KFileInterface;
class KXMLDocument;

// A package of the update version list as the shell describes it.
struct KVersionPackageInfo
{
    int32_t m_nVersion = 0;
    KString m_strDisplayName;
    KString m_strDescription;
    uint32_t m_nFileCount = 0;
    uint64_t m_nTotalSize = 0;
};

// The services of the application shell.  An entry left null is a service
// the shell does not offer.
struct KApplicationShellHook
{
    // Sets the text to the machine identifier (the password of the files
    // enciphered for this machine) and answers true, or answers false when
    // it has none.
    bool (*m_pfnGetMachineUID)(KString &strUID) = nullptr;

    // The install log and the privileged write server -------------------------
    //
    // Both services are objects of the shell, handed out as NSLObject
    // handles that the caller deletes.
    //
    // The install log: a new, empty log manager (null when none can be
    // made); Load reads the log from the path and remembers it (0 success);
    // AddFile records an installed file; GetDocument gives the log document
    // that the caller writes back.
    NSLObject *(*m_pfnNewSetupFileManager)() = nullptr;
    int (*m_pfnLoadSetupFile)(NSLObject *pManager, const wchar_t *pwszPath) = nullptr;
    void (*m_pfnAddSetupFile)(NSLObject *pManager, const wchar_t *pwszPath) = nullptr;
    KXMLDocument *(*m_pfnGetSetupDocument)(NSLObject *pManager) = nullptr;
    // The client of the write server: a new client (null when none can be
    // made); Start launches the server with the command line and connects
    // (0 success); OpenFile gives a new file (owned by the caller) whose
    // writes the server performs, created or truncated with its folders
    // made, or null; RemoveFile has the server delete the file (0 success);
    // Stop ends the server and waits for it (the client's deletion does the
    // same).
    NSLObject *(*m_pfnNewPrivilegeWriteClient)() = nullptr;
    int (*m_pfnStartWriteServer)(NSLObject *pClient, const wchar_t *pwszCommandLine) = nullptr;
    KFileInterface *(*m_pfnOpenWriteServerFile)(NSLObject *pClient, const wchar_t *pwszPath) = nullptr;
    int (*m_pfnRemoveWriteServerFile)(NSLObject *pClient, const wchar_t *pwszPath) = nullptr;
    void (*m_pfnStopWriteServer)(NSLObject *pClient) = nullptr;

    // The update version list (the update check) --------------------------------
    //
    // The reader is an object of the shell, handed out as an NSLObject handle
    // that the caller deletes (the list goes with it).  NewVersionDownloader
    // gives a new reader (null when none can be made); LoadVersionList reads
    // the list at the location (0 success); SelectPackages empties the array
    // and appends the list's package elements selected for the installed
    // version, answering their number; GetPackageInfo describes one of them
    // (0 success).
    NSLObject *(*m_pfnNewVersionDownloader)() = nullptr;
    int (*m_pfnLoadVersionList)(NSLObject *pReader, const wchar_t *pwszLocation) = nullptr;
    int (*m_pfnSelectPackages)(NSLObject *pReader, KArray<KXMLDocument *> &arrayPackages, int64_t nVersion) = nullptr;
    int (*m_pfnGetPackageInfo)(NSLObject *pReader, KXMLDocument *pPackage, KVersionPackageInfo &info) = nullptr;
};

// Installs the shell's record (null removes it) and returns the one it
// replaces; the record must stay valid while it is installed.
NSL_EXPORT const KApplicationShellHook *SetApplicationShellHook(const KApplicationShellHook *pHook);
NSL_EXPORT const KApplicationShellHook *GetApplicationShellHook();

// The machine identifier through the installed record: true with the text
// set, false (the text untouched) without a record or an identifier.
NSL_EXPORT bool GetShellMachineUID(KString &strUID);

} // namespace KSystem
