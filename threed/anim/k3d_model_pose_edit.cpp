// Pose editing: the per-mesh entries renamed or merged when a model's
// meshes are.
#include "threed/anim/k3d_model_pose.h"

namespace KovaraGL {

namespace {

// Moves the value of the old name to the new one; a value that cannot be
// stored again is deleted.
template <class T> void MoveEntry(K3DModelPose::Table<T> &table, const wchar_t *pwszOld, const wchar_t *pwszNew)
{
    T *pValue = table.Detach(pwszOld);
    if (pValue != nullptr && table.Insert(pwszNew, pValue) < 0)
        delete pValue;
}

template <class T> void RemoveValue(K3DModelPose::Table<T> &table, const T *pValue)
{
    for (uint32_t i = 0; i < table.GetLength(); ++i)
        if (table[i]->m_value == pValue)
        {
            table.RemoveAt(i, 1);
            return;
        }
}

// A copy of the source stored under the name; null when memory ran out.
template <class T> T *StoreCopy(K3DModelPose::Table<T> &table, const wchar_t *pwszName, const T &source)
{
    T *pCopy = new T(source);
    if (pCopy == nullptr)
        return nullptr;
    if (!pCopy->IsCompleteCopyOf(source) || table.Insert(pwszName, pCopy) < 0)
    {
        delete pCopy;
        return nullptr;
    }
    return pCopy;
}

bool CopyStrings(KSystem::KObjectArray<KSystem::KString> &to, const KSystem::KObjectArray<KSystem::KString> &from)
{
    for (uint32_t i = 0; i < from.GetLength(); ++i)
    {
        KSystem::KString *pString = new KSystem::KString(from[i] != nullptr ? *from[i] : KSystem::KString());
        if (pString == nullptr || to.Add(pString) < 0)
        {
            delete pString;
            return false;
        }
    }
    return true;
}

// Folds the source's targets and weights into the entry's.
void MergeMorph(K3DPoseMorph &entry, const K3DPoseMorph &source)
{
    entry.m_disabled = entry.m_disabled && source.m_disabled;
    if (entry.m_target.GetLength() == 0)
        entry.m_target = source.m_target;
    const uint32_t nEntryTargets = entry.m_targets.GetLength(), nSourceTargets = source.m_targets.GetLength();
    if (entry.m_weights.GetLength() == 0 && source.m_weights.GetLength() != 0)
    {
        entry.m_targets.RemoveAll();
        if (CopyStrings(entry.m_targets, source.m_targets))
            entry.m_weights = source.m_weights;
        return;
    }
    if (nEntryTargets == 0 || nSourceTargets == 0 || entry.m_weights.GetLength() == 0 ||
        source.m_weights.GetLength() == 0)
        return;
    const uint32_t nEntryFrames = entry.m_weights.GetLength() / nEntryTargets;
    const uint32_t nSourceFrames = source.m_weights.GetLength() / nSourceTargets;
    const uint32_t nFrames = nEntryFrames < nSourceFrames ? nEntryFrames : nSourceFrames;
    const uint32_t nTargets = nEntryTargets + nSourceTargets;
    KSystem::KArray<float> weights;
    if (weights.Resize(static_cast<uint32_t>(static_cast<uint64_t>(nFrames) * nTargets)) != 0 ||
        !CopyStrings(entry.m_targets, source.m_targets))
        return;
    for (uint32_t f = 0; f < nFrames; ++f)
    {
        for (uint32_t t = 0; t < nEntryTargets; ++t)
            weights[f * nTargets + t] = entry.m_weights[f * nEntryTargets + t];
        for (uint32_t t = 0; t < nSourceTargets; ++t)
            weights[f * nTargets + nEntryTargets + t] = source.m_weights[f * nSourceTargets + t];
    }
    entry.m_weights = weights;
}

void MergeMeshSelector(K3DPoseMeshSelector &target, const K3DPoseMeshSelector &source)
{
    target.m_disabled = target.m_disabled && source.m_disabled;
    target.m_visible = target.m_visible || source.m_visible;
    if (target.m_sequence.EnsureLength(source.m_sequence.GetLength()) == nullptr && source.m_sequence.GetLength() != 0)
        return;
    for (uint32_t f = 0; f < source.m_sequence.GetLength(); ++f)
        target.m_sequence[f] |= source.m_sequence[f];
}

} // namespace

void K3DModelPose::RenameMesh(const wchar_t *pwszOldName, const wchar_t *pwszNewName)
{
    KSystem::KCriticalSectionLock hold(&m_lock);
    MoveEntry(m_morphs, pwszOldName, pwszNewName);
    MoveEntry(m_meshSelectors, pwszOldName, pwszNewName);
    MoveEntry(m_materialSelectors, pwszOldName, pwszNewName);
    ForgetBinding();
}

void K3DModelPose::MergeMeshes(const wchar_t *pwszName, const wchar_t *const *ppwszNames, uint32_t nCount)
{
    if (nCount == 0 || ppwszNames == nullptr)
        return;
    KSystem::KCriticalSectionLock hold(&m_lock);
    K3DPoseMorph *pEntry = m_morphs.GetAs(pwszName);
    K3DPoseMeshSelector *pMeshSelector = m_meshSelectors.GetAs(pwszName);
    K3DPoseMaterialSelector *pMaterialSelector = m_materialSelectors.GetAs(pwszName);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // A source that is the target itself stays as it is.
        K3DPoseMorph *pSource = m_morphs.GetAs(ppwszNames[i]);
        if (pSource != nullptr && pSource != pEntry)
        {
            if (pEntry == nullptr)
                pEntry = StoreCopy(m_morphs, pwszName, *pSource);
            else
                MergeMorph(*pEntry, *pSource);
            RemoveValue(m_morphs, pSource);
            ForgetBinding();
        }
    }
    for (uint32_t i = 0; i < nCount; ++i)
    {
        K3DPoseMeshSelector *pSource = m_meshSelectors.GetAs(ppwszNames[i]);
        if (pSource != nullptr && pSource != pMeshSelector)
        {
            if (pMeshSelector == nullptr)
                pMeshSelector = StoreCopy(m_meshSelectors, pwszName, *pSource);
            else
                MergeMeshSelector(*pMeshSelector, *pSource);
            RemoveValue(m_meshSelectors, pSource);
            ForgetBinding();
        }
    }
    for (uint32_t i = 0; i < nCount; ++i)
    {
        K3DPoseMaterialSelector *pSource = m_materialSelectors.GetAs(ppwszNames[i]);
        if (pSource != nullptr && pSource != pMaterialSelector)
        {
            if (pMaterialSelector == nullptr)
                pMaterialSelector = StoreCopy(m_materialSelectors, pwszName, *pSource);
            else
                pMaterialSelector->m_disabled = pMaterialSelector->m_disabled && pSource->m_disabled;
            RemoveValue(m_materialSelectors, pSource);
            ForgetBinding();
        }
    }
}

} // namespace KovaraGL
