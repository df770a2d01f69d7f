/*
 * Keeps loaded scenario modules in a vector sorted by key and hands them out with counts. A load
 * by path looks the key up first and reads a file only on a miss. Giving back the last count puts
 * a cached module on the idle list, a look-up takes it off again, and eviction or purging deletes
 * it together with its entry. The counted pointer at the end wraps one count and returns it
 * through its manager. The lists change under one recursive lock, which methods may take again
 * when they call each other.
 */
#include "common/calvoria/cgl_module_manager.h"

#include "common/calvoria/cgl_lock.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_url_opener.h"

#include <algorithm>

namespace CalvoriaGL {

NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLModuleManager, KSystem::KObject)
// The pointer's kind test and cast are its own (below): classes other than
// its own are asked of the module, as every reference does.
const NSLRuntimeClass CGLModulePtr::m_RuntimeClass = {"CalvoriaGL::CGLModulePtr",
                                                      &KSystem::KSyncReference::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(CalvoriaGL::CGLModulePtr, KSystem::KSyncReference)

namespace {

// Read an existing file while others may read it.
const int openReadShared = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;

bool KeyLess(const KSystem::KString &a, const KSystem::KString &b)
{
    return CompareCodeUnits(a, b) < 0;
}

// A new module read from the open file under the key; null when it does not
// load.
CGLModule *ReadModule(KSystem::KFileInterface *pFile, const KSystem::KString &strKey)
{
    CGLModule *pModule = new CGLModule;
    if (pModule != nullptr && pModule->LoadFromStream(pFile, CGLTextOf(strKey)) != 0)
    {
        delete pModule;
        pModule = nullptr;
    }
    return pModule;
}

} // namespace

// The manager ----------------------------------------------------------------

CGLModuleManager::CGLModuleManager() : m_nMaxIdle(defaultMaxIdle), m_csLock(NewLockSection()) {}

CGLModuleManager::~CGLModuleManager()
{
    // RemoveAll takes the lock itself, so the lock section can go only after it.
    RemoveAll();
    DeleteLockSection(m_csLock);
}

size_t CGLModuleManager::LowerBound(const KSystem::KString &strKey) const
{
    // Finds the first entry whose key is not less than strKey: with keys "a" and "c", "b" gives 1
    // and "d" gives 2, which is the size, so callers check the range before they read an entry.
    auto it =
        std::lower_bound(m_mapModules.begin(), m_mapModules.end(), strKey,
                         [](const Entry &entry, const KSystem::KString &key) { return KeyLess(entry.m_strKey, key); });
    return (size_t)(it - m_mapModules.begin());
}

int CGLModuleManager::FindEntryOf(const CGLModule *pModule) const
{
    // The vector is ordered by key, so a search by module has to walk it. Only addresses are
    // compared, which lets ReleaseModule ask about a pointer whose module may already be gone.
    for (size_t i = 0; i < m_mapModules.size(); ++i)
    {
        if (m_mapModules[i].m_pModule == pModule)
            return (int)i;
    }
    return -1;
}

void CGLModuleManager::RemoveIdle(const CGLModule *pModule)
{
    auto it = std::find(m_arrayIdle.begin(), m_arrayIdle.end(), pModule);
    if (it != m_arrayIdle.end())
        m_arrayIdle.erase(it);
}

void CGLModuleManager::DeleteEntry(size_t index)
{
    // The pointer is read before erase removes the entry that holds it. The idle list is left to
    // the callers: ReleaseModule takes the module off before the call, PurgeIdle clears the list
    // after it.
    CGLModule *pModule = m_mapModules[index].m_pModule;
    m_mapModules.erase(m_mapModules.begin() + (ptrdiff_t)index);
    delete pModule;
}

CGLModule *CGLModuleManager::LoadModule(const wchar_t *pwszPath)
{
    // The look-up runs under the lock the load holds (it is recursive), so
    // two threads loading one new path read it once and share one entry.
    CGLLockHold hold(m_csLock);
    CGLModule *pFound = FindModule(pwszPath);
    if (pFound != nullptr)
        return pFound;
    // The key is taken before a suffix is appended, so "intro" and "intro.xmlcgl" are two entries
    // even when both lead to the same file.
    const KSystem::KString strKey = ModuleKeyOf(pwszPath);
    KSystem::KString strPath(pwszPath != nullptr ? pwszPath : L"");
    KSystem::KFileInterface *pFile = OpenFile(strPath.GetTerminatedText());
    if (pFile == nullptr)
    {
        // A key such as "intro" gets the suffix and "intro.txt" does not. "intro." counts as
        // having no extension but stays as it is, since a second dot would follow its own.
        if (HasNoExtension(strKey) && (strKey.GetLength() == 0 || strKey.CharLastCodeAt(0) != L'.'))
            strPath.AppendText(L".xmlcgl");
        pFile = OpenFile(strPath.GetTerminatedText());
        if (pFile == nullptr)
            return nullptr;
    }
    CGLModule *pModule = ReadModule(pFile, strKey);
    if (pModule != nullptr)
    {
        // The lock has been held since the look-up failed, so the key is still absent and
        // inserting here keeps the order. A module that failed to load leaves no entry, and the
        // next call tries the file again.
        const size_t index = LowerBound(strKey);
        m_mapModules.insert(m_mapModules.begin() + (ptrdiff_t)index, Entry{strKey, pModule});
    }
    delete pFile;
    return pModule;
}

CGLModule *CGLModuleManager::LoadModuleFrom(KSystem::KFileInterface *pFile, const wchar_t *pwszPath)
{
    CGLLockHold hold(m_csLock);
    const KSystem::KString strKey = ModuleKeyOf(pwszPath);
    // The new module is read before the cache is touched, so a failed read leaves the previous one
    // in place.
    CGLModule *pModule = ReadModule(pFile, strKey);
    if (pModule == nullptr)
        return nullptr;
    const size_t index = LowerBound(strKey);
    if (index < m_mapModules.size() && m_mapModules[index].m_strKey == strKey)
    {
        CGLModule *pPrevious = m_mapModules[index].m_pModule;
        // The entry is reused, since its key and so its position stay the same. The previous
        // module must leave the idle list, which would otherwise point to a module deleted below.
        RemoveIdle(pPrevious);
        m_mapModules[index].m_pModule = pModule;
        // Threads may still stand in the previous module: it goes when its
        // last count comes back.
        if (pPrevious->GetRefCount() > 0)
            m_arrayRetired.push_back(pPrevious);
        else
            delete pPrevious;
    }
    else
        m_mapModules.insert(m_mapModules.begin() + (ptrdiff_t)index, Entry{strKey, pModule});
    return pModule;
}

CGLModule *CGLModuleManager::FindModule(const wchar_t *pwszPath)
{
    CGLLockHold hold(m_csLock);
    const KSystem::KString strKey = ModuleKeyOf(pwszPath);
    const size_t index = LowerBound(strKey);
    if (index >= m_mapModules.size() || m_mapModules[index].m_strKey != strKey)
        return nullptr;
    CGLModule *pModule = m_mapModules[index].m_pModule;
    // Eviction and purging delete what is listed, so a module in use must not stay on the idle
    // list.
    RemoveIdle(pModule);
    pModule->AddRef();
    return pModule;
}

int CGLModuleManager::ReleaseModule(CGLModule *pModule)
{
    if (pModule == nullptr)
        return KSystem::statusFailed;
    if (pModule->Release() >= 1)
        return KSystem::statusSuccess;
    CGLLockHold hold(m_csLock);
    // LoadModuleFrom may have replaced and deleted the module while the lock was free. Until it is
    // found in one of the lists, the pointer is used as an address only.
    if (FindEntryOf(pModule) < 0)
    {
        auto it = std::find(m_arrayRetired.begin(), m_arrayRetired.end(), pModule);
        if (it != m_arrayRetired.end())
        {
            m_arrayRetired.erase(it);
            delete pModule;
        }
        return KSystem::statusFailed;
    }
    // The count fell before the lock was taken, so another thread may have
    // taken the module up again (it is in use and does not wait as idle) or
    // taken it up and released it (it is listed already): either way it is
    // listed once at most.
    if (pModule->GetRefCount() > 0 || std::find(m_arrayIdle.begin(), m_arrayIdle.end(), pModule) != m_arrayIdle.end())
        return KSystem::statusSuccess;
    // With a limit of 64 and 64 modules listed, the last one goes and the new one is inserted in
    // front, which gives 64 again. The test for an empty list guards back() when the limit is 0 or
    // less.
    if ((int32_t)m_arrayIdle.size() >= m_nMaxIdle && !m_arrayIdle.empty())
    {
        // An idle module has no user (FindModule takes it out of the list
        // under this lock before counting it), so eviction deletes it
        // without touching its count again.
        CGLModule *pOldest = m_arrayIdle.back();
        m_arrayIdle.pop_back();
        if (pOldest->GetRefCount() <= 0)
        {
            const int index = FindEntryOf(pOldest);
            if (index >= 0)
                DeleteEntry((size_t)index);
        }
    }
    m_arrayIdle.insert(m_arrayIdle.begin(), pModule);
    return KSystem::statusSuccess;
}

KSystem::KFileInterface *CGLModuleManager::OpenFile(const wchar_t *pwszPath)
{
    KSystem::KFileInterface *pFile = nullptr;
    KSystem::KEnvironmentInterface *pEnvironment = KSystem::KEnvironmentInterface::GetDefault();
    if (pEnvironment != nullptr)
        pFile = pEnvironment->OpenFile(pwszPath, openReadShared);
    if (pFile == nullptr)
        pFile = KSystem::g_defURLOpener.OpenFile(pwszPath, openReadShared);
    if (pFile == nullptr)
        pFile = KSystem::KFile::NewOpen(pwszPath, openReadShared);
    return pFile;
}

void CGLModuleManager::RemoveAll()
{
    CGLLockHold hold(m_csLock);
    // Modules are deleted here whatever their count, so holders must have given theirs back
    // before.
    std::vector<Entry> entries;
    entries.swap(m_mapModules);
    std::vector<CGLModule *> retired;
    retired.swap(m_arrayRetired);
    m_arrayIdle.clear();
    for (Entry &entry : entries)
        delete entry.m_pModule;
    for (CGLModule *pModule : retired)
        delete pModule;
}

void CGLModuleManager::PurgeIdle()
{
    CGLLockHold hold(m_csLock);
    for (CGLModule *pModule : m_arrayIdle)
    {
        // DeleteEntry changes the module vector but not the idle list being walked; the stale
        // pointers go with the clear below.
        const int index = FindEntryOf(pModule);
        if (index >= 0)
            DeleteEntry((size_t)index);
    }
    m_arrayIdle.clear();
}

bool CGLModuleManager::ContainsModule(const CGLModule *pModule)
{
    CGLLockHold hold(m_csLock);
    return FindEntryOf(pModule) >= 0;
}

uint32_t CGLModuleManager::GetIdleCount()
{
    CGLLockHold hold(m_csLock);
    return (uint32_t)m_arrayIdle.size();
}

uint32_t CGLModuleManager::GetRetiredCount()
{
    CGLLockHold hold(m_csLock);
    return (uint32_t)m_arrayRetired.size();
}

// The counted pointer ----------------------------------------------------------

CGLModulePtr::CGLModulePtr() {}

const NSLRuntimeClass *CGLModulePtr::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *CGLModulePtr::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool CGLModulePtr::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || ForwardIsKindOf(this, GetReference(), pClass);
}

void *CGLModulePtr::DynamicCast(const NSLRuntimeClass *pClass)
{
    void *pResult = NSLClassCast(this, pClass);
    return pResult != nullptr ? pResult : ForwardCast(this, GetReference(), pClass);
}

CGLModulePtr::CGLModulePtr(CGLModule *pModule, CGLModuleManager *pManager)
    : KSystem::KSyncReference(pModule), m_refManager(pManager)
{}

CGLModulePtr::CGLModulePtr(const CGLModulePtr &pointer)
    : KSystem::KSyncReference(pointer), m_refManager(pointer.m_refManager)
{
    if (CGLModule *pModule = GetModule())
        pModule->AddRef();
}

CGLModulePtr &CGLModulePtr::operator=(const CGLModulePtr &pointer)
{
    if (&pointer == this)
        return *this;
    // Reset needs the old manager, so it runs before m_refManager is overwritten. When both
    // pointers hold the same module, the other one's count keeps it alive until AddRef.
    Reset();
    CGLModule *pModule = pointer.GetModule();
    SetReference(pModule);
    m_refManager = pointer.m_refManager;
    if (pModule != nullptr)
        pModule->AddRef();
    return *this;
}

CGLModulePtr::~CGLModulePtr()
{
    Reset();
    m_refManager.ReleaseReference();
}

void CGLModulePtr::Reset()
{
    CGLModule *pModule = GetModule();
    CGLModuleManager *pManager = m_refManager.Get();
    if (pModule != nullptr && pManager != nullptr)
        pManager->ReleaseModule(pModule);
    ReleaseReference();
}

CGLModule *CGLModulePtr::GetModule() const
{
    return KSystem::TypedCast<CGLModule>(GetReference());
}

} // namespace CalvoriaGL
