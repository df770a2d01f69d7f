// The composition manager's type registries and the creation by type word.
#include "threed/composer/k3d_composition_manager.h"

#include "common/kovara/ksys_file_interface.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"
#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/composer/extra/k3d_simple_water_shader_controller.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composer_plugin.h"
#include "threed/composer/k3d_composer_resource_procedure.h"

#include <algorithm>

// Keeps three sorted tables from type word to type record and makes items, controllers and
// resource procedures from them. Records are published into a process-wide list during static
// initialisation, and the constructor copies that list into the new manager's tables. The manager
// also owns a script machine, a list of plug-ins and a cache of imported documents sorted by key.
// Imports and their release follow the chain of parent managers, so the parent link must stay in
// place until the cache has been emptied. Objects that need random numbers can take their start
// state from one shared counter.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCompositionManager, KSystem::KObject)

namespace KovaraGL {

namespace {

// Points at the publisher's own array and copies nothing, so that array must stay alive and
// unchanged.
struct BuiltinBlock
{
    int m_nKind;
    const K3DCompositionTypeRecord *m_pRecords;
    uint32_t m_nCount;
};

// Filled by static initialisers only, before any manager exists.
std::vector<BuiltinBlock> &BuiltinBlocks()
{
    // Built on the first call, so static initialisers in different source files may publish in
    // whatever order they run.
    static std::vector<BuiltinBlock> blocks;
    return blocks;
}

} // namespace

int K3DCompositionManager::CompareTypeWords(const wchar_t *pwszA, const wchar_t *pwszB)
{
    // Each character is read as one unsigned 16-bit unit, which needs a 16-bit wchar_t. Null
    // counts as the empty text.
    const uint16_t *a = reinterpret_cast<const uint16_t *>(pwszA != nullptr ? pwszA : L"");
    const uint16_t *b = reinterpret_cast<const uint16_t *>(pwszB != nullptr ? pwszB : L"");
    for (;; ++a, ++b)
    {
        // The terminator takes part in the comparison: for "ab" against "abc" the third units are
        // 0 and 'c', so the shorter word sorts first. Case matters, since 'Z' (0x5A) comes before
        // 'a' (0x61).
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (*a == 0)
            return 0;
    }
}

// A bad kind or a null array is dropped silently. Managers that already exist do not see a block
// added later, because they read the list only in their constructor.
void K3DCompositionManager::AddBuiltinTypeRecords(int nKind, const K3DCompositionTypeRecord *pRecords, uint32_t nCount)
{
    if (nKind < 0 || nKind >= kindCount || pRecords == nullptr)
        return;
    BuiltinBlocks().push_back(BuiltinBlock{nKind, pRecords, nCount});
}

// The publishing order matters to the constructor: Register replaces an equal word, so of two
// records with the same word the later one wins.
std::vector<const K3DCompositionTypeRecord *> K3DCompositionManager::GetBuiltinTypeRecords(int nKind)
{
    std::vector<const K3DCompositionTypeRecord *> records;
    for (const BuiltinBlock &block : BuiltinBlocks())
        if (block.m_nKind == nKind)
            for (uint32_t i = 0; i < block.m_nCount; ++i)
                records.push_back(block.m_pRecords + i);
    return records;
}

// The machine exists from here on, so the script methods use it without a null check. The context
// stays null until InitializeScripting.
K3DCompositionManager::K3DCompositionManager()
    : m_pParent(nullptr), m_pMachine(new Velnor::VNVirtualMachine), m_pContext(nullptr), m_pHostObject(nullptr),
      m_nScriptFlag(0), m_bScriptReady(false)
{
    // The generator starts at state 1, step 0, then takes the clock.
    m_random.Randomize();
    // Calls Register directly and not the virtual Register methods, since an override in a derived
    // class would not be reached during construction.
    for (int nKind = 0; nKind < kindCount; ++nKind)
        for (const K3DCompositionTypeRecord *pRecord : GetBuiltinTypeRecords(nKind))
            Register(nKind, pRecord);
}

K3DCompositionManager::~K3DCompositionManager()
{
    // The cache is emptied while the parent link and the script context still exist. Documents
    // being deleted may release imports held by a parent, and ResetScripting would cut that link.
    ClearImportCache();
    ResetScripting();
    // Each instance releases its plug-in as it goes.
    m_plugins.RemoveAll();
    // The machine's own contexts hold counts on it: its classes go first.
    Velnor::VNObject::Release(m_pMachine);
    m_pMachine = nullptr;
}

// Plug-ins ----------------------------------------------------------------------------------

void K3DCompositionManager::AddPlugin(K3DSceneComposerPluginInstance *pInstance)
{
    if (pInstance == nullptr)
        return;
    // Without room for it the instance is not kept: it is deleted here, as
    // the list would have.
    if (m_plugins.Add(pInstance) < 0)
        delete pInstance;
}

void K3DCompositionManager::BeginPlugins(uint32_t nArgument)
{
    // The length is read again on each pass, so an instance appended by a plug-in during the loop
    // is visited as well.
    for (uint32_t i = 0; i < m_plugins.GetLength(); ++i)
        if (m_plugins[i] != nullptr)
            m_plugins[i]->BeginCall(nArgument);
}

// Runs in the same order as BeginPlugins, not in reverse, and ignores what each EndCall answers.
void K3DCompositionManager::EndPlugins()
{
    for (uint32_t i = 0; i < m_plugins.GetLength(); ++i)
        if (m_plugins[i] != nullptr)
            (void)m_plugins[i]->EndCall();
}

void K3DCompositionManager::CallPlugins(uint32_t nArgument)
{
    for (uint32_t i = 0; i < m_plugins.GetLength(); ++i)
        if (m_plugins[i] != nullptr)
            m_plugins[i]->CallPlugin(nArgument);
}

// The script machine --------------------------------------------------------------------

bool K3DCompositionManager::InitializeScripting(Velnor::VNVirtualMachine *pSource, KSystem::KObject *pHost,
                                                uint32_t nFlag)
{
    if (pSource == nullptr)
        m_pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    else
        m_pMachine->InitializeFrom(pSource);
    // A null host leaves an earlier one in place; only ResetScripting clears it.
    if (pHost != nullptr)
        m_pHostObject = pHost;
    m_nScriptFlag = nFlag;
    // The new context is stored before the old one is deleted, so m_pContext never points at a
    // deleted context.
    Velnor::VNContext *pOld = m_pContext;
    m_pContext = new Velnor::VNContext(m_pMachine);
    delete pOld;
    m_bScriptReady = m_pContext != nullptr;
    return m_bScriptReady;
}

bool K3DCompositionManager::InitializeScriptingFrom(K3DCompositionManager *pParent)
{
    // A manager that was its own parent would make every walk along m_pParent endless. Those walks
    // stop only at null, so callers must keep longer chains free of rings too.
    if (pParent == nullptr || pParent == this)
        return false;
    m_pParent = pParent;
    return InitializeScripting(pParent->m_pMachine, pParent->m_pHostObject, pParent->m_nScriptFlag);
}

// Leaves the machine itself alive but without classes, so InitializeScripting can be called again.
// The parent link goes too: later imports no longer look in the parent's cache until a parent is
// set again.
void K3DCompositionManager::ResetScripting()
{
    if (m_pMachine != nullptr)
        m_pMachine->ClearClasses();
    delete m_pContext;
    m_pContext = nullptr;
    m_pHostObject = nullptr;
    m_bScriptReady = false;
    m_pParent = nullptr;
}

void K3DCompositionManager::ShutdownScripting()
{
    // Must come before ResetScripting, which drops the parent link that nested releases walk
    // along.
    ClearImportCache();
    ResetScripting();
}

int K3DCompositionManager::CompileScripts(bool bOption, bool bNative, KSystem::KParserErrorLogger *pLogger)
{
    return m_pMachine->CompileClasses(bOption, bNative, pLogger);
}

void K3DCompositionManager::AddScriptSource(KSystem::KFileInterface *pFile)
{
    if (pFile != nullptr)
        m_pMachine->AddFileInterface(pFile);
}

void K3DCompositionManager::RemoveScriptSource(KSystem::KFileInterface *pFile)
{
    if (pFile != nullptr)
        m_pMachine->RemoveFileInterface(pFile);
}

// The import cache ----------------------------------------------------------------------

KSystem::KString K3DCompositionManager::ImportKeyOf(const wchar_t *pwszPath)
{
    const wchar_t *pwszText = pwszPath != nullptr ? pwszPath : L"";
    const wchar_t *pwszName = pwszText;
    for (const wchar_t *p = pwszText; *p != 0; ++p)
        if (*p == L'\\' || *p == L'/')
            pwszName = p + 1;
    KSystem::KString strKey(pwszName);
    strKey.MakeLower();
    return strKey;
}

// Answers the first position whose key is not smaller than strKey, which is the size of the list
// when all are smaller. Callers must still check the bound and test for equality.
size_t K3DCompositionManager::LowerBoundImport(const KSystem::KString &strKey) const
{
    auto it = std::lower_bound(m_imports.begin(), m_imports.end(), strKey,
                               [](const CachedImport &entry, const KSystem::KString &key) {
                                   return CompareTypeWords(entry.m_strKey.GetBuffer(), key.GetBuffer()) < 0;
                               });
    return (size_t)(it - m_imports.begin());
}

// Looks in this manager's cache only; LoadImport does the step to the parent.
K3DSceneComposer *K3DCompositionManager::FindCachedImport(const wchar_t *pwszPath) const
{
    const KSystem::KString strKey = ImportKeyOf(pwszPath);
    const size_t index = LowerBoundImport(strKey);
    if (index < m_imports.size() && m_imports[index].m_strKey == strKey)
        return m_imports[index].m_pComposer;
    return nullptr;
}

int K3DCompositionManager::AddCachedImport(const wchar_t *pwszPath, K3DSceneComposer *pComposer)
{
    if (pComposer == nullptr)
        return 1;
    const KSystem::KString strKey = ImportKeyOf(pwszPath);
    const size_t index = LowerBoundImport(strKey);
    if (index < m_imports.size() && m_imports[index].m_strKey == strKey)
    {
        // The composer itself is not deleted here: it stays with the caller, as LoadImport shows.
        pComposer->ReleaseImportReference();
        return 1;
    }
    // Inserting at the lower bound keeps the list sorted for the binary search: "b.xml" goes to
    // index 1 between "a.xml" and "c.xml". From now on the cache owns the composer.
    m_imports.insert(m_imports.begin() + (ptrdiff_t)index, CachedImport{strKey, pComposer});
    return 0;
}

// Searches the whole parent chain, unlike the cache lookup in LoadImport, because a cycle may pass
// through several managers.
bool K3DCompositionManager::IsImportLoading(const wchar_t *pwszPath) const
{
    const KSystem::KString strKey = ImportKeyOf(pwszPath);
    for (const K3DCompositionManager *pManager = this; pManager != nullptr; pManager = pManager->m_pParent)
        for (const KSystem::KString &strLoading : pManager->m_loading)
            if (strLoading == strKey)
                return true;
    return false;
}

// Adds up the loads in progress along the chain: two here and one in the parent give 3.
uint32_t K3DCompositionManager::GetImportDepth() const
{
    uint32_t nDepth = 0;
    for (const K3DCompositionManager *pManager = this; pManager != nullptr; pManager = pManager->m_pParent)
        nDepth += (uint32_t)pManager->m_loading.size();
    return nDepth;
}

// Tries the caches first, then refuses cycles and chains that are too deep, and only then opens
// and loads the file. A file passed in remains the caller's; only one opened here is deleted here.
K3DSceneComposer *K3DCompositionManager::LoadImport(const wchar_t *pwszPath, KSystem::KFileInterface *pFile,
                                                    bool fTrusted)
{
    for (K3DCompositionManager *pManager = this; pManager != nullptr; pManager = pManager->m_pParent)
    {
        if (K3DSceneComposer *pCached = pManager->FindCachedImport(pwszPath))
        {
            pCached->AddImportReference();
            return pCached;
        }
        // Only the direct parent is asked, as the cache's rule says.
        if (pManager != this)
            break;
    }
    // A document that imports itself, directly or through others, would be
    // loaded again and again: it enters the cache only after its own load.
    if (IsImportLoading(pwszPath) || GetImportDepth() >= (uint32_t)K3DSceneComposer::maxImportDepth)
        return nullptr;
    KSystem::KFileInterface *pOwnFile = nullptr;
    if (pFile == nullptr)
    {
        pOwnFile = KSystem::OpenFile(pwszPath, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
        if (pOwnFile == nullptr)
            return nullptr;
        pFile = pOwnFile;
    }
    KSystem::KString strFolder = k3dFolderOfPath(pwszPath);

    K3DSceneComposer *pComposer = CreateComposer();
    if (pComposer != nullptr)
    {
        // Set before loading, so the setting is already in place while the document is read.
        pComposer->SetTrusted(fTrusted);
        // The key is listed only for the duration of the load. An import nested in this document
        // comes back through LoadImport and finds it there.
        m_loading.push_back(ImportKeyOf(pwszPath));
        const int nResult = pComposer->LoadFromFile(pFile, strFolder.GetTerminatedText());
        m_loading.pop_back();
        if (nResult != 0)
        {
            delete pComposer;
            pComposer = nullptr;
        }
        else if (AddCachedImport(pwszPath, pComposer) != 0)
        {
            // Its own imports cannot have cached its key (they were refused
            // as a cycle), so this does not happen; the composer is not
            // lost either way.
            delete pComposer;
            pComposer = nullptr;
        }
    }
    delete pOwnFile;
    return pComposer;
}

// Finds the composer by its address, not by key, and searches every manager up the chain.
int K3DCompositionManager::ReleaseImport(K3DSceneComposer *pComposer)
{
    if (pComposer == nullptr)
        return 1;
    for (K3DCompositionManager *pManager = this; pManager != nullptr; pManager = pManager->m_pParent)
        for (size_t i = 0; i < pManager->m_imports.size(); ++i)
        {
            if (pManager->m_imports[i].m_pComposer != pComposer)
                continue;
            // Other users remain, so the composer stays cached.
            if (!pComposer->ReleaseImportReference())
                return 0;
            // The entry leaves the list before the composer is deleted, because the deletion may
            // release further imports and change this same list. Returning at once avoids using
            // the index after that.
            pManager->m_imports[i].m_pComposer = nullptr;
            pManager->m_imports.erase(pManager->m_imports.begin() + (ptrdiff_t)i);
            delete pComposer;
            return 0;
        }
    return 1;
}

// Deletes every cached composer whatever its reference count, so pointers obtained from LoadImport
// must no longer be used.
void K3DCompositionManager::ClearImportCache()
{
    // A cached document may release its own imports into this cache while
    // it is deleted, so each one leaves the cache before it goes.
    while (!m_imports.empty())
    {
        K3DSceneComposer *pComposer = m_imports.back().m_pComposer;
        m_imports.pop_back();
        delete pComposer;
    }
}

void K3DCompositionManager::AddTrustedOrigin(const wchar_t *pwszPrefix)
{
    // An empty prefix is ignored because it would match every path.
    if (pwszPrefix != nullptr && *pwszPrefix != 0)
        m_trustedOrigins.emplace_back(pwszPrefix);
}

bool K3DCompositionManager::IsTrustedOrigin(const wchar_t *pwszPath) const
{
    const KSystem::KString strPath(pwszPath != nullptr ? pwszPath : L"");
    const bool fRemote = strPath.CompareNoCaseText(strPath.Left(7).GetTerminatedText(), L"http://") == 0 ||
                         strPath.CompareNoCaseText(strPath.Left(8).GetTerminatedText(), L"https://") == 0;
    if (!fRemote)
        return true;
    for (const std::wstring &strOrigin : m_trustedOrigins)
        if (KSystem::KString::CompareNoCaseText(strPath.Left((int)strOrigin.size()).GetTerminatedText(),
                                                strOrigin.c_str()) == 0)
            return true;
    return false;
}

// Copies the word but keeps the record's address, so the record must outlive its entry.
void K3DCompositionManager::Register(int nKind, const K3DCompositionTypeRecord *pRecord)
{
    if (nKind < 0 || nKind >= kindCount || pRecord == nullptr || pRecord->m_pwszTypeWord == nullptr ||
        pRecord->m_pRuntimeClass == nullptr)
        return;
    std::vector<Entry> &registry = m_registries[nKind];
    auto it = std::lower_bound(registry.begin(), registry.end(), pRecord->m_pwszTypeWord,
                               [](const Entry &entry, const wchar_t *pwszWord) {
                                   return CompareTypeWords(entry.m_strWord.c_str(), pwszWord) < 0;
                               });
    // An equal word swaps the record in place and the count stays the same; otherwise the
    // insertion at the lower bound keeps the order FindType relies on.
    if (it != registry.end() && CompareTypeWords(it->m_strWord.c_str(), pRecord->m_pwszTypeWord) == 0)
        it->m_pRecord = pRecord;
    else
        registry.insert(it, Entry{pRecord->m_pwszTypeWord, pRecord});
}

void K3DCompositionManager::RegisterItemType(const K3DCompositionTypeRecord *pRecord)
{
    Register(kindItem, pRecord);
}

void K3DCompositionManager::RegisterControllerType(const K3DCompositionTypeRecord *pRecord)
{
    Register(kindController, pRecord);
}

void K3DCompositionManager::RegisterProcedureType(const K3DCompositionTypeRecord *pRecord)
{
    Register(kindProcedure, pRecord);
}

// Must compare exactly as Register does, or the binary search would miss entries. The match is
// case-sensitive.
const K3DCompositionTypeRecord *K3DCompositionManager::FindType(int nKind, const wchar_t *pwszTypeWord) const
{
    if (nKind < 0 || nKind >= kindCount || pwszTypeWord == nullptr)
        return nullptr;
    const std::vector<Entry> &registry = m_registries[nKind];
    auto it = std::lower_bound(registry.begin(), registry.end(), pwszTypeWord,
                               [](const Entry &entry, const wchar_t *pwszWord) {
                                   return CompareTypeWords(entry.m_strWord.c_str(), pwszWord) < 0;
                               });
    if (it == registry.end() || CompareTypeWords(it->m_strWord.c_str(), pwszTypeWord) != 0)
        return nullptr;
    return it->m_pRecord;
}

uint32_t K3DCompositionManager::GetTypeCount(int nKind) const
{
    return nKind >= 0 && nKind < kindCount ? (uint32_t)m_registries[nKind].size() : 0;
}

void *K3DCompositionManager::CreateTypedObject(int nKind, const wchar_t *pwszTypeWord,
                                               const NSLRuntimeClass *pBaseClass)
{
    const K3DCompositionTypeRecord *pRecord = FindType(nKind, pwszTypeWord);
    if (pRecord == nullptr || pRecord->m_pRuntimeClass->m_pfnCreateObject == nullptr)
        return nullptr;
    NSLObject *pObject = pRecord->m_pRuntimeClass->m_pfnCreateObject();
    if (pObject == nullptr)
        return nullptr;
    // The answered address may differ from pObject when the base is not the first one. As it
    // travels as void*, the caller must cast it to exactly the class described by pBaseClass.
    void *pPart = pObject->DynamicCast(pBaseClass);
    if (pPart == nullptr)
        delete pObject;
    return pPart;
}

// LoadImport creates its composers through this virtual method, so an override also decides what
// imports are loaded into.
K3DSceneComposer *K3DCompositionManager::CreateComposer()
{
    return new K3DSceneComposer(this);
}

K3DSceneComposer::ItemSerializer *K3DCompositionManager::CreateItem(const wchar_t *pwszTypeWord)
{
    K3DSceneComposer::ItemSerializer *pItem = static_cast<K3DSceneComposer::ItemSerializer *>(
        CreateTypedObject(kindItem, pwszTypeWord, &K3DSceneComposer::ItemSerializer::m_RuntimeClass));
    uint32_t nState = 0;
    // A failed creation gives null here as well, so no state is used up for it.
    if (K3DParticleSerializer *pEmitter = dynamic_cast<K3DParticleSerializer *>(pItem))
        if (TakeFixedRandomSeed(nState))
            pEmitter->SetRandomState(nState);
    return pItem;
}

// Restarts the count, so setting the same seed again repeats the same series of states.
void K3DCompositionManager::SetFixedRandomSeed(bool bOn, uint32_t nSeed)
{
    m_bFixedSeed = bOn;
    m_nFixedSeed = nSeed;
    m_nFixedCount = 0;
}

bool K3DCompositionManager::TakeFixedRandomSeed(uint32_t &nState)
{
    if (!m_bFixedSeed)
        return false;
    // With seed 100 the states are 100, 101, 102 and so on, wrapping to 0 after 0xFFFFFFFF.
    // Emitters and waters draw from this one counter, so a repeatable run must create them in the
    // same order.
    nState = m_nFixedSeed + m_nFixedCount++;
    return true;
}

K3DSceneComposer::ResourceProcedure *K3DCompositionManager::CreateResourceProcedure(const wchar_t *pwszTypeWord)
{
    return static_cast<K3DSceneComposer::ResourceProcedure *>(
        CreateTypedObject(kindProcedure, pwszTypeWord, &K3DSceneComposer::ResourceProcedure::m_RuntimeClass));
}

K3DSceneComposer::Controller *K3DCompositionManager::CreateController(const wchar_t *pwszTypeWord)
{
    K3DSceneComposer::Controller *pController = static_cast<K3DSceneComposer::Controller *>(
        CreateTypedObject(kindController, pwszTypeWord, &K3DSceneComposer::Controller::m_RuntimeClass));
    // A water takes its seed from the fixed ones too, so pictures repeat.
    uint32_t nState = 0;
    if (auto *pWater = dynamic_cast<K3DSimpleWaterShaderController *>(pController))
        if (TakeFixedRandomSeed(nState))
            pWater->SetParameterInteger(K3DSimpleWaterShaderController::paramSeed,
                                        (int32_t)(nState % K3DSimpleWaterShaderController::seedCount));
    return pController;
}

} // namespace KovaraGL
