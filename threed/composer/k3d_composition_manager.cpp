// The composition manager's type registries and the creation by type word.
#include "threed/composer/k3d_composition_manager.h"

#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composer_resource_procedure.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCompositionManager, KSystem::KObject)

namespace KovaraGL {

namespace {

struct BuiltinBlock
{
    int m_nKind;
    const K3DCompositionTypeRecord *m_pRecords;
    uint32_t m_nCount;
};

// Filled by static initialisers only, before any manager exists.
std::vector<BuiltinBlock> &BuiltinBlocks()
{
    static std::vector<BuiltinBlock> blocks;
    return blocks;
}

} // namespace

int K3DCompositionManager::CompareTypeWords(const wchar_t *pwszA, const wchar_t *pwszB)
{
    const uint16_t *a = reinterpret_cast<const uint16_t *>(pwszA != nullptr ? pwszA : L"");
    const uint16_t *b = reinterpret_cast<const uint16_t *>(pwszB != nullptr ? pwszB : L"");
    for (;; ++a, ++b)
    {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (*a == 0)
            return 0;
    }
}

void K3DCompositionManager::AddBuiltinTypeRecords(int nKind, const K3DCompositionTypeRecord *pRecords, uint32_t nCount)
{
    if (nKind < 0 || nKind >= kindCount || pRecords == nullptr)
        return;
    BuiltinBlocks().push_back(BuiltinBlock{nKind, pRecords, nCount});
}

std::vector<const K3DCompositionTypeRecord *> K3DCompositionManager::GetBuiltinTypeRecords(int nKind)
{
    std::vector<const K3DCompositionTypeRecord *> records;
    for (const BuiltinBlock &block : BuiltinBlocks())
        if (block.m_nKind == nKind)
            for (uint32_t i = 0; i < block.m_nCount; ++i)
                records.push_back(block.m_pRecords + i);
    return records;
}

K3DCompositionManager::K3DCompositionManager()
{
    for (int nKind = 0; nKind < kindCount; ++nKind)
        for (const K3DCompositionTypeRecord *pRecord : GetBuiltinTypeRecords(nKind))
            Register(nKind, pRecord);
}

K3DCompositionManager::~K3DCompositionManager() {}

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
    void *pPart = pObject->DynamicCast(pBaseClass);
    if (pPart == nullptr)
        delete pObject;
    return pPart;
}

K3DSceneComposer *K3DCompositionManager::CreateComposer()
{
    return new K3DSceneComposer(this);
}

K3DSceneComposer::ItemSerializer *K3DCompositionManager::CreateItem(const wchar_t *pwszTypeWord)
{
    return static_cast<K3DSceneComposer::ItemSerializer *>(
        CreateTypedObject(kindItem, pwszTypeWord, &K3DSceneComposer::ItemSerializer::m_RuntimeClass));
}

K3DSceneComposer::ResourceProcedure *K3DCompositionManager::CreateResourceProcedure(const wchar_t *pwszTypeWord)
{
    return static_cast<K3DSceneComposer::ResourceProcedure *>(
        CreateTypedObject(kindProcedure, pwszTypeWord, &K3DSceneComposer::ResourceProcedure::m_RuntimeClass));
}

K3DSceneComposer::Controller *K3DCompositionManager::CreateController(const wchar_t *pwszTypeWord)
{
    return static_cast<K3DSceneComposer::Controller *>(
        CreateTypedObject(kindController, pwszTypeWord, &K3DSceneComposer::Controller::m_RuntimeClass));
}

} // namespace KovaraGL
