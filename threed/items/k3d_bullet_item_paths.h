// The item references of the bullet controllers of this area: a path text
// and the counted reference it resolves to in the composition of the
// controller's item.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition.h"

#include <cwchar>

namespace KovaraGL {

// The composition of the controller's item, or null.
inline K3DSceneComposer::Composition *k3dBulletOwnerComposition(const K3DSceneComposer::Controller &controller)
{
    K3DSceneComposer::ItemSerializer *pItem =
        KSystem::TypedCast<K3DSceneComposer::ItemSerializer>(controller.GetOwner());
    return pItem != nullptr ? pItem->GetComposition() : nullptr;
}

// Clears the reference; then, with a path and a composition, stores the
// item found (null when none).
inline void k3dBulletResolvePath(KSystem::KSyncReference &reference, KSystem::KString &strPath,
                                 K3DSceneComposer::Composition *pComposition)
{
    reference.SetReference(nullptr);
    if (strPath.GetLength() != 0 && pComposition != nullptr)
        reference.SetReference(pComposition->FindItemInScope(strPath.GetTerminatedText()));
}

// The stored path, never null.
inline const wchar_t *k3dBulletPathText(KSystem::KString &strPath)
{
    const wchar_t *pwsz = strPath.GetTerminatedText();
    return pwsz != nullptr ? pwsz : L"";
}

// Stores a text that differs from the path; true when it did.
inline bool k3dBulletChangePath(KSystem::KString &strPath, const wchar_t *pwszText)
{
    const wchar_t *pwszNew = pwszText != nullptr ? pwszText : L"";
    if (std::wcscmp(pwszNew, k3dBulletPathText(strPath)) == 0)
        return false;
    strPath = pwszNew;
    return true;
}

} // namespace KovaraGL
