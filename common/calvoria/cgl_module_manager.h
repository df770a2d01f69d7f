// CalvoriaGL::CGLModuleManager: the cache of scenario modules, and
// CalvoriaGL::CGLModulePtr, a counted pointer to a cached module.
//
// Modules are cached under their key: the path's file name with A-Z folded
// to a-z.  Modules in different folders with the same file name therefore
// share one cache entry; saved positions name modules by this key, so the
// rule stays.
//
// Every holder of a module position owns one count of it and gives it back
// through ReleaseModule.  A module whose count drops to 0 stays cached on the
// idle list (the most recently released first); when the list is full the
// oldest idle module is deleted.  A module replaced by LoadModuleFrom while
// it is still counted is retired: it leaves the cache but lives until its
// last count comes back, so that threads running it keep valid positions.
//
// Every operation takes the manager's recursive lock for its work on the
// cache; counts change only atomically.
#pragma once

#include "common/calvoria/cgl_module.h"
#include "common/kovara/ksys_reference.h"

#include <vector>

namespace KSystem {
class KCriticalSection;
class KFileInterface;
} // namespace KSystem

namespace CalvoriaGL {

class NSL_EXPORT CGLModuleManager : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(CGLModuleManager)

public:
    enum : int32_t
    {
        defaultMaxIdle = 64,
    };

    CGLModuleManager();
    virtual ~CGLModuleManager();

    // The cached module of the path's key with one more count, else the file
    // opened (with ".xmlcgl" appended when the key has no extension and the
    // path does not open) and loaded; null when it does not open or load.
    virtual CGLModule *LoadModule(const wchar_t *pwszPath);
    // A new module read from the open file (which stays the caller's) under
    // the path's key, with count 1, replacing a cached module of that key;
    // null when it does not load.
    virtual CGLModule *LoadModuleFrom(KSystem::KFileInterface *pFile, const wchar_t *pwszPath);
    // The cached module with one more count, or null.
    virtual CGLModule *FindModule(const wchar_t *pwszPath);
    // Gives one count back: 0, or 1 when the count reached 0 and the module
    // is not in the cache (a retired module is then deleted).
    virtual int ReleaseModule(CGLModule *pModule);
    // The environment's opener, else the URL opener, else a plain file, each
    // for reading; an owned file or null.
    virtual KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath);

    void RemoveAll();
    void PurgeIdle();
    bool ContainsModule(const CGLModule *pModule);

    uint32_t GetIdleCount();
    // Modules replaced while still in use, waiting for their last count.
    uint32_t GetRetiredCount();

    int32_t m_nMaxIdle;

protected:
    struct Entry
    {
        KSystem::KString m_strKey;
        CGLModule *m_pModule;
    };

    KSystem::KCriticalSection *m_csLock;
    // Sorted by key.
    std::vector<Entry> m_mapModules;
    // Most recently released first.
    std::vector<CGLModule *> m_arrayIdle;
    std::vector<CGLModule *> m_arrayRetired;

    // Index of the entry of the key, or of where it would go.
    size_t LowerBound(const KSystem::KString &strKey) const;
    int FindEntryOf(const CGLModule *pModule) const;
    void RemoveIdle(const CGLModule *pModule);
    // Deletes the entry and its module.
    void DeleteEntry(size_t index);
};

class NSL_EXPORT CGLModulePtr : public KSystem::KSyncReference
{
    NSL_DECLARE_RUNTIME_CLASS(CGLModulePtr)

public:
    CGLModulePtr();
    // Adopts the count the caller holds from LoadModule or FindModule.
    CGLModulePtr(CGLModule *pModule, CGLModuleManager *pManager);
    // Takes one more count.
    CGLModulePtr(const CGLModulePtr &pointer);
    // Gives its own count back, then takes one of the other's module.
    CGLModulePtr &operator=(const CGLModulePtr &pointer);
    virtual ~CGLModulePtr();

    // Gives the count back and refers to nothing.
    void Reset();
    CGLModule *GetModule() const;
    CGLModuleManager *GetManager() const { return m_refManager.Get(); }

    KSystem::KSmartReference<CGLModuleManager> m_refManager;
};

} // namespace CalvoriaGL
