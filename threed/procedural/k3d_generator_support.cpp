// Helpers shared by the generator controllers.
#include "threed/procedural/k3d_generator_support.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/geometry/k3d_geometry_limits.h"

#include <cstring>
#include <cwchar>

namespace KovaraGL {

namespace generator_support {

// Goes from the controller to its owner, casts the owner to an item serializer and asks that for
// the composer. A null controller, a missing owner or an owner of another class ends in null, so
// callers need only the one check.
K3DSceneComposer *ComposerOf(const K3DSceneComposer::Controller *pController)
{
    K3DSceneComposer::ParameterProperty *pOwner = pController != nullptr ? pController->GetOwner() : nullptr;
    auto *pItem = pOwner != nullptr ? static_cast<K3DSceneComposer::ItemSerializer *>(
                                          pOwner->DynamicCast(&K3DSceneComposer::ItemSerializer::m_RuntimeClass))
                                    : nullptr;
    if (pItem == nullptr || pItem->GetComposition() == nullptr)
        return nullptr;
    return pItem->GetComposer();
}

void ResolveAtlasRect(const K3DSceneComposer::Controller *pController, const KSystem::KString &strName, int32_t rect[4])
{
    if (strName.GetLength() == 0)
    {
        rect[0] = 0, rect[1] = 0, rect[2] = 1, rect[3] = 1;
        return;
    }
    K3DSceneComposer *pComposer = ComposerOf(pController);
    // GetTerminatedText needs a string it may modify, while the name comes in as const, so a local
    // copy is terminated instead.
    KSystem::KString strId(strName);
    KGLImageObject *pImage =
        pComposer != nullptr ? pComposer->GetAssets().GetImage(strId.GetTerminatedText()) : nullptr;
    // The rectangle is left untouched here, so the caller must have filled it with a usable value
    // before the call.
    if (pImage == nullptr)
        return;
    KGLImageRect area;
    if (pImage->GetReferenceRect(&area, -1) != 0)
    {
        rect[0] = 0, rect[1] = 0, rect[2] = 1, rect[3] = 1;
        return;
    }
    rect[0] = area.x, rect[1] = area.y, rect[2] = area.w, rect[3] = area.h;
}

bool EnumerateImageAssets(const K3DSceneComposer::Controller *pController,
                          KSystem::KObjectArray<KSystem::KString> &options)
{
    K3DSceneComposer *pComposer = ComposerOf(pController);
    if (pComposer == nullptr)
        return false;
    pComposer->GetAssets().EnumerateAssetsOfClass(options, &KGLImageObject::m_RuntimeClass);
    return true;
}

// Callers can ask for the size with a null buffer and then call again with 16 bytes. A size such
// as 8 returns 0 and writes nothing.
uint32_t GetPairData(const K2DVector &v, void *pBuffer, uint32_t nSize)
{
    if (pBuffer == nullptr || nSize == 0)
        return 16;
    if (nSize != 16)
        return 0;
    // Copying through a plain array keeps the raw format at x then y, whatever the layout of
    // K2DVector, and puts no alignment demand on the caller's buffer.
    const double pair[2] = {v.x, v.y};
    std::memcpy(pBuffer, pair, 16);
    return 16;
}

uint32_t SetPairData(K2DVector &v, const void *pData, uint32_t nSize)
{
    if (pData == nullptr || nSize != 16)
        return 0;
    double pair[2];
    std::memcpy(pair, pData, 16);
    v = K2DVector(pair[0], pair[1]);
    return 16;
}

int32_t ReservePrimitive(K3DVertexBufferInterface *pBuffer, K3DVertexBufferInterface::PrimitiveBuffer &arrays,
                         int32_t nType, uint64_t nIndices, uint64_t nVertices)
{
    // Cleared before the checks, so that an early refusal hands back null pointers and not the
    // caller's old ones.
    arrays = K3DVertexBufferInterface::PrimitiveBuffer{nullptr, nullptr, nullptr, nullptr, nullptr};
    // The counts are compared as 64-bit values before they are narrowed below; a count of
    // 4294967299 would otherwise turn into 3 and seem to fit.
    if (pBuffer == nullptr || !k3dFitsPrimitiveCaps(nVertices, nIndices))
        return 1;
    const int32_t nResult = pBuffer->AllocatePrimitiveBuffer(arrays, nType, (uint32_t)nIndices, (uint32_t)nVertices);
    // Null vertex arrays count as a failure only when vertices were asked for. After a result of 0
    // the reservation is open, and the caller has to end it with FreePrimitiveBuffer.
    if (nResult == 0 && nVertices != 0 && arrays.pvVertex == nullptr)
    {
        // A reservation without arrays cannot be written: end it.
        pBuffer->FreePrimitiveBuffer(arrays);
        return 1;
    }
    return nResult;
}

void AppendMeshGroupNames(K3DModelBuffer *pModel, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (pModel == nullptr)
        return;
    K3DModelBuffer &source = pModel->GetSourceModel();
    // A group without a name is skipped, so a position in the option list need not equal the mesh
    // group index.
    for (uint32_t i = 0; i < source.GetMeshGroupCount(); ++i)
        if (const wchar_t *pwszName = source.GetMeshGroupName(i))
            options.Add(new KSystem::KString(pwszName));
}

const wchar_t *OptionText(const wchar_t *const *ppOptions, int nCount, int32_t nIndex)
{
    return nIndex >= 0 && nIndex < nCount ? ppOptions[nIndex] : nullptr;
}

// The comparison is exact, including case, and the first match wins. Null and unknown texts return
// false and leave nIndex alone, so a caller can pass its live setting directly.
bool TakeOption(const wchar_t *const *ppOptions, int nCount, const wchar_t *pwszText, int32_t &nIndex)
{
    if (pwszText == nullptr)
        return false;
    for (int i = 0; i < nCount; ++i)
        if (std::wcscmp(ppOptions[i], pwszText) == 0)
        {
            nIndex = i;
            return true;
        }
    return false;
}

void AppendOptions(const wchar_t *const *ppOptions, int nCount, KSystem::KObjectArray<KSystem::KString> &options)
{
    for (int i = 0; i < nCount; ++i)
        options.Add(new KSystem::KString(ppOptions[i]));
}

} // namespace generator_support

} // namespace KovaraGL
