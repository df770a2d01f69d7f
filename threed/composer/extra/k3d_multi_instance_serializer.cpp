// The multi_instance item: its parameters, the per-frame collection of its
// list and the hand-over to its target.
#include "threed/composer/extra/k3d_multi_instance_serializer.h"

#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composition.h"
#include "threed/math/k3d_quaternion.h"

#include <cmath>
#include <cstring>

// Gives a scene item a list of instance matrices and colours that another item draws. PrepareFrame
// refills the working part of that list. OnPostUpdate then leads to PushToTarget, which joins
// stored and working entries through Gather, applies this item's colour and transform, and passes
// the result to m_target. That reference is found from a path, on attaching or when the path
// parameter changes. The lock of m_instances is held while entries are set, added or collected.
// Requests for a model, collider or script object travel along the chain of targets instead.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DMultiInstanceSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;

// Used both as a bit position in the constructor and as the class number that OnPostUpdate
// compares, so the two stay in step.
constexpr int32_t kPrerenderClass = 2;
constexpr int kInitialStateMode = 3;

// Row order must follow the parameter enum: row 0 is paramTarget (19) and row 3 is
// paramInstanceZoom (22). The assertion below compares only the number of rows, 23 - 19 = 4, so
// two swapped rows would still compile.
const SC::ParameterDesc kMultiParameters[] = {
    {L"instancing_target", SC::typeString, 0x1005, L"描画ターゲット", nullptr, 0, 0, 0},
    {L"instancing", SC::typeData, 0x1001, L"インスタンス", nullptr, 0, 0, 0},
    {L"instance_rotate", SC::typeRotation, 0x1001, L"回転", nullptr, 0, 0, 0},
    {L"instance_zoom", SC::typeScale, 0x1001, L"拡大", nullptr, 0, 0, 0},
};
static_assert(sizeof(kMultiParameters) / sizeof(kMultiParameters[0]) ==
                  K3DMultiInstanceSerializer::paramCount - K3DMultiInstanceSerializer::paramTarget,
              "one row per parameter index");

const wchar_t *const kGroupNames[] = {L"基本設定", L"複数描画"};

// Base parameters this item does not offer.
bool IsHiddenBaseIndex(int nIndex)
{
    // Both ranges are inclusive and end below paramTarget, so the item's own parameters, 19 to 22,
    // stay enabled.
    return (nIndex >= 7 && nIndex <= 11) || (nIndex >= 15 && nIndex <= 17);
}

K3DMatrix QuaternionMatrixOf(const K3DQuaternion &q)
{
    // A zoom of one on each axis leaves the rotation alone; the instance zoom is a parameter of
    // its own and must not leak into this matrix.
    const K3DFloatMatrix r = K3DItemInstancingSerializer::RotationZoomOf(q, K3DVector(1, 1, 1));
    return K3DMatrix(r.m00, r.m01, r.m02, r.m10, r.m11, r.m12, r.m20, r.m21, r.m22);
}

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DMultiInstanceSerializer::s_multiTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kMultiParameters) / sizeof(kMultiParameters[0])),
    kMultiParameters};

K3DMultiInstanceSerializer::K3DMultiInstanceSerializer() : ItemBasicSerializer(L"multi_instance", &s_multiTable)
{
    ModifyFlags(flagPrepareFrame, 0);
    // Adds bit 2 (1 << 2 = 4) to the classes inherited from the base, keeping those already set.
    SetExtraClasses(GetExtraClasses() | (1u << kPrerenderClass));
}

K3DMultiInstanceSerializer::~K3DMultiInstanceSerializer() = default;

NSLObject *K3DMultiInstanceSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DMultiInstanceSerializer);
}

// Target ------------------------------------------------------------------------------

bool K3DMultiInstanceSerializer::ResolveTarget()
{
    // An empty path counts as success: having no target is a valid state, so AttachControllers
    // does not report it as a missing one.
    if (m_strTargetPath.GetLength() == 0)
    {
        m_target.ReleaseReference();
        return true;
    }
    K3DSceneComposer::Composition *pComposition = GetComposition();
    K3DSceneComposer::ItemSerializer *pItem =
        pComposition != nullptr ? pComposition->FindItemInScope(m_strTargetPath.GetTerminatedText()) : nullptr;
    // A failed lookup stores null, which drops the former target instead of leaving instances
    // flowing to it. The path is kept, so a later attach can try again.
    m_target.SetReference(pItem);
    return pItem != nullptr;
}

// Sets object and path together without any lookup. The two should agree, because the next
// ResolveTarget goes by the path alone: with a null path, stored as empty, it would release the
// object given here.
void K3DMultiInstanceSerializer::SetTarget(KSystem::KObject *pObject, const wchar_t *pwszPath)
{
    m_target.SetReference(pObject);
    m_strTargetPath.SetString(pwszPath != nullptr ? pwszPath : L"");
}

K3DSceneComposer::ItemSerializer *K3DMultiInstanceSerializer::GetTargetItem() const
{
    return dynamic_cast<K3DSceneComposer::ItemSerializer *>(m_target.GetReference());
}

K3DSceneComposer::ItemSerializer *K3DMultiInstanceSerializer::FinalTarget()
{
    K3DSceneComposer::ItemSerializer *pItem = GetTargetItem();
    // Steps over multi_instance items until it meets an item of another kind. The result is null
    // if the chain ends without a target, comes back to this item or is too long.
    for (int n = 0; pItem != nullptr; ++n)
    {
        K3DMultiInstanceSerializer *pMulti = dynamic_cast<K3DMultiInstanceSerializer *>(pItem);
        // The test against this catches only loops that come back here. If A names B while B and C
        // name each other, A is never met again and the count n ends the walk.
        if (pMulti == nullptr)
            return pItem;
        // Items naming each other would otherwise ask round for ever.
        if (pMulti == this || n >= K3DItemInstancingSerializer::maxTargetChain)
            return nullptr;
        pItem = pMulti->GetTargetItem();
    }
    return nullptr;
}

Velnor::VNObject *K3DMultiInstanceSerializer::FindScriptObject(const wchar_t *pwszClassName)
{
    // This item's own controllers come first, so a script object here hides one of the same class
    // further down the chain.
    if (Velnor::VNObject *pObject = ItemSerializer::FindScriptObject(pwszClassName))
        return pObject;
    // The multi_instance items of the chain search their own controllers,
    // as each would when asked in turn.
    K3DSceneComposer::ItemSerializer *pItem = GetTargetItem();
    for (int n = 0; pItem != nullptr && pItem != this; ++n)
    {
        K3DMultiInstanceSerializer *pMulti = dynamic_cast<K3DMultiInstanceSerializer *>(pItem);
        if (pMulti == nullptr)
            return pItem->FindScriptObject(pwszClassName);
        if (n >= K3DItemInstancingSerializer::maxTargetChain)
            return nullptr;
        // The qualified call bypasses the override. A virtual call would make each item walk the
        // rest of the chain itself, searching the later items again.
        if (Velnor::VNObject *pObject = pMulti->ItemSerializer::FindScriptObject(pwszClassName))
            return pObject;
        pItem = pMulti->GetTargetItem();
    }
    return nullptr;
}

K3DModelBuffer *K3DMultiInstanceSerializer::GetModel()
{
    K3DSceneComposer::ItemSerializer *pItem = FinalTarget();
    return pItem != nullptr ? pItem->GetModel() : nullptr;
}

K3DCollider *K3DMultiInstanceSerializer::GetCollider()
{
    K3DSceneComposer::ItemSerializer *pItem = FinalTarget();
    return pItem != nullptr ? pItem->GetCollider() : nullptr;
}

int K3DMultiInstanceSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    int nResult = ItemBasicSerializer::AttachControllers(pComposition, nMask);
    // The base result is kept and the target's bit is only added to it. This is also where a path
    // that named a missing item when it was set gets another lookup.
    if ((nMask & 0x4) != 0 && !ResolveTarget())
        nResult |= 0x4;
    return nResult;
}

// Parameters --------------------------------------------------------------------------

void K3DMultiInstanceSerializer::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    if (nIndex == paramInstanceRotate)
        m = QuaternionMatrixOf(m_instances.GetInstanceRotation());
    else
        ItemBasicSerializer::GetParameterMatrix(m, nIndex);
}

void K3DMultiInstanceSerializer::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex != paramInstanceRotate)
    {
        ItemBasicSerializer::SetParameterMatrix(nIndex, m);
        return;
    }
    // The rotation is held as a quaternion, so the matrix is converted here and built again by
    // QuaternionMatrixOf on reading; it need not come back bit for bit.
    K3DQuaternion q;
    q.FromMatrix(m);
    m_instances.SetInstanceRotation(q);
}

void K3DMultiInstanceSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramInstanceZoom)
        v = m_instances.GetInstanceZoom();
    else
        ItemBasicSerializer::GetParameterVector(v, nIndex);
}

void K3DMultiInstanceSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramInstanceZoom)
        m_instances.SetInstanceZoom(v);
    else
        ItemBasicSerializer::SetParameterVector(nIndex, v);
}

const wchar_t *K3DMultiInstanceSerializer::GetParameterString(int nIndex)
{
    if (nIndex == paramTarget)
        return m_strTargetPath.GetTerminatedText();
    if (nIndex == paramInstancing)
        return m_instances.GetStoredListText();
    return ItemBasicSerializer::GetParameterString(nIndex);
}

void K3DMultiInstanceSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramTarget)
    {
        const wchar_t *pwszPath = pwszText != nullptr ? pwszText : L"";
        // Setting the same path again does no lookup, even if the earlier one failed. The result
        // of ResolveTarget is ignored here, so a path may be set before its item exists.
        if (std::wcscmp(pwszPath, m_strTargetPath.GetTerminatedText()) != 0)
        {
            m_strTargetPath.SetString(pwszPath);
            ResolveTarget();
        }
        return;
    }
    if (nIndex == paramInstancing)
    {
        // Decoding replaces entries that AddInstances and PrepareFrame also work on, so it runs
        // under the same lock.
        KSystem::KCriticalSectionLock lock(&m_instances.GetLock());
        m_instances.DecodeInstanceList(pwszText);
        return;
    }
    ItemBasicSerializer::SetParameterString(nIndex, pwszText);
}

uint32_t K3DMultiInstanceSerializer::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    if (nIndex == paramInstancing)
        return m_instances.GetBlockData(pBuffer, nSize);
    return ItemBasicSerializer::GetParameterData(pBuffer, nSize, nIndex);
}

uint32_t K3DMultiInstanceSerializer::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (nIndex == paramInstancing)
    {
        KSystem::KCriticalSectionLock lock(&m_instances.GetLock());
        return m_instances.SetBlockData(pData, nSize);
    }
    return ItemBasicSerializer::SetParameterData(nIndex, pData, nSize);
}

bool K3DMultiInstanceSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramTarget)
        return ItemBasicSerializer::GetParameterOptions(nIndex, options);
    // Without a composition the options stay empty, yet the call still returns true.
    if (K3DSceneComposer::Composition *pComposition = GetComposition())
    {
        KSystem::KObjectArray<KSystem::KString> names;
        pComposition->EnumerateAllNames(names, nullptr);
        // Instancing items first, then particle render targets.
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t i = 0; i < names.GetLength(); ++i)
            {
                K3DSceneComposer::ItemSerializer *pItem =
                    pComposition->FindItemInScope(names.GetAt(i)->GetTerminatedText());
                const bool bInstancing = dynamic_cast<K3DInstancingItemInterface *>(pItem) != nullptr;
                const bool bTarget = dynamic_cast<K3DParticleRenderTarget *>(pItem) != nullptr;
                // An item with both interfaces is listed in the first pass only, which avoids a
                // duplicate. A name that finds no item gives null for both casts and is skipped.
                if (pass == 0 ? bInstancing : (bTarget && !bInstancing))
                    options.Add(new KSystem::KString(*names.GetAt(i)));
            }
    }
    return true;
}

bool K3DMultiInstanceSerializer::IsParameterEnabled(int nIndex)
{
    return !IsHiddenBaseIndex(nIndex);
}

const wchar_t *K3DMultiInstanceSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

// Frames ------------------------------------------------------------------------------

void K3DMultiInstanceSerializer::AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                                              K3DSceneComposer::ItemSerializer *pSource)
{
    // Another multi_instance item reaches this from its PushToTarget when it has this item as
    // target; that is how lists pass along a chain.
    KSystem::KCriticalSectionLock lock(&m_instances.GetLock());
    m_instances.AddEntries(pMatrices, pColors, nCount, pSource);
}

void K3DMultiInstanceSerializer::PrepareFrame(K3DScene *)
{
    KSystem::KCriticalSectionLock lock(&m_instances.GetLock());
    // Clearing comes first, otherwise each frame's entries would pile up on those of the frame
    // before.
    m_instances.ClearWorkingList();
    m_instances.CollectInstances(this);
}

// Copies both lists into one pair of parallel arrays, stored entries first. With 3 stored and 2
// working entries the length is 5 and the working ones take indices 3 and 4.
void K3DMultiInstanceSerializer::Gather()
{
    const K4DFloatMatrix *pStored = nullptr, *pWorking = nullptr;
    const Color3D *pStoredColors = nullptr, *pWorkingColors = nullptr;
    const uint32_t nStored = (uint32_t)m_instances.GetStoredInstances(pStored, pStoredColors);
    const uint32_t nWorking = (uint32_t)m_instances.GetWorkingInstances(pWorking, pWorkingColors);
    if (m_gatheredMatrices.Resize(nStored + nWorking) != 0 || m_gatheredColors.Resize(nStored + nWorking) != 0)
    {
        // One array may have been resized before the other failed. Both are emptied because
        // callers take the matrix count as the colour count too.
        m_gatheredMatrices.Resize(0);
        m_gatheredColors.Resize(0);
        return;
    }
    // The pointers start as null, and memcpy must not be given a null pointer even for zero bytes,
    // so an empty list is skipped.
    if (nStored != 0)
    {
        std::memcpy(m_gatheredMatrices.GetBuffer(), pStored, nStored * sizeof(K4DFloatMatrix));
        std::memcpy(m_gatheredColors.GetBuffer(), pStoredColors, nStored * sizeof(Color3D));
    }
    if (nWorking != 0)
    {
        std::memcpy(m_gatheredMatrices.GetBuffer() + nStored, pWorking, nWorking * sizeof(K4DFloatMatrix));
        std::memcpy(m_gatheredColors.GetBuffer() + nStored, pWorkingColors, nWorking * sizeof(Color3D));
    }
}

void K3DMultiInstanceSerializer::LateUpdateControllers(double frame, int nMode)
{
    ItemBasicSerializer::LateUpdateControllers(frame, nMode);
    // Other modes stop after the base call. In this mode the list is collected at once, so the
    // controllers below see current entries without waiting for PrepareFrame.
    if (nMode != kInitialStateMode)
        return;
    KSystem::KCriticalSectionLock lock(&m_instances.GetLock());
    m_instances.ClearWorkingList();
    m_instances.CollectInstances(this);
    m_instances.ResetDrawOrder();
    Gather();
    const int nControllers = GetControllerCount();
    // The controllers receive the gathered copy, not the lists inside m_instances, and the next
    // Gather writes over it. Controllers without the interface are passed over.
    for (int c = 0; c < nControllers; ++c)
        if (auto *pEdit = dynamic_cast<K3DPotentialInstancingInterface *>(GetControllerAt(c)))
            pEdit->ModifyInstances(m_gatheredMatrices.GetBuffer(), m_gatheredColors.GetBuffer(),
                                   (int32_t)m_gatheredMatrices.GetLength());
}

void K3DMultiInstanceSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    ItemBasicSerializer::OnPostUpdate(pScene, nRenderClass);
    // Nothing is handed over while flagDrawn is clear. The class test keeps the hand-over to one
    // render class; in any other, only the base call runs.
    if (nRenderClass == kPrerenderClass && (K3DSceneItem::GetFlags() & flagDrawn) != 0)
        PushToTarget(pScene);
}

void K3DMultiInstanceSerializer::SpriteOrientationOf(const K3DFloatMatrix &matrix, float &fpAngle, float &fpSize)
{
    // The third column is where the matrix sends the z axis, that is, the face direction. P is its
    // length within the xz plane and O its full length.
    const double dx = matrix.m02, dy = matrix.m12, dz = matrix.m22;
    const double P = std::sqrt(dx * dx + dz * dz), O = std::sqrt(dx * dx + dy * dy + dz * dz);
    K3DMatrix Ry(1, 1, 1), Rx(1, 1, 1);
    // A direction straight up or down has no heading in the xz plane, so Ry stays the identity and
    // dividing by P is avoided. Rx still tilts the face; a zero direction leaves both as identity.
    if (P > 1e-10)
        Ry = K3DMatrix(dz / P, 0, dx / P, 0, 1, 0, -dx / P, 0, dz / P);
    if (O > 1e-10)
        Rx = K3DMatrix(1, 0, 0, 0, P / O, dy / O, 0, -dy / O, P / O);
    K3DMatrix inverse;
    inverse.InverseOf(Ry * Rx);
    const K3DMatrix S = inverse * K3DMatrix(matrix.m00, matrix.m01, matrix.m02, matrix.m10, matrix.m11, matrix.m12,
                                            matrix.m20, matrix.m21, matrix.m22);
    // The first column of S is the instance's x axis seen from the face; its depth part m20 is
    // left out. For a quarter turn about z with zoom 2, the face turn is the identity, m00 = 0 and
    // m10 = 2, giving an angle of pi/2 and a size of 2.
    fpAngle = (float)std::atan2(S.m10, S.m00);
    fpSize = (float)std::sqrt(S.m00 * S.m00 + S.m10 * S.m10);
}

void K3DMultiInstanceSerializer::PushToTarget(K3DScene *)
{
    KSystem::KObject *pObject = m_target.GetReference();
    K3DSceneComposer::ItemSerializer *pItem = dynamic_cast<K3DSceneComposer::ItemSerializer *>(pObject);
    K3DInstancingItemInterface *pInstancing = dynamic_cast<K3DInstancingItemInterface *>(pObject);
    K3DParticleRenderTarget *pRender = dynamic_cast<K3DParticleRenderTarget *>(pObject);
    // An item naming itself is refused, since it would add its own output to its own list.
    if (pObject == nullptr || pItem == static_cast<K3DSceneComposer::ItemSerializer *>(this) ||
        (pInstancing == nullptr && pRender == nullptr))
        return;
    m_instances.ResetDrawOrder();
    Gather();
    const uint32_t n = m_gatheredMatrices.GetLength();
    // With an empty list the target is not called at all, not even with a count of zero.
    if (n == 0 || m_combinedColors.Resize(n) != 0)
        return;
    Color3D own;
    GetColor(own);
    for (uint32_t i = 0; i < n; ++i)
    {
        // Combine changes its object, so each instance starts from a fresh copy of the item's
        // colour.
        Color3D c = own;
        c.Combine(m_gatheredColors[i]);
        m_combinedColors[i] = c;
    }
    // A target with both interfaces is treated as an instancing item. RelativeTransform needs the
    // item pointer too, hence the second test.
    if (pInstancing != nullptr && pItem != nullptr)
    {
        K3DMatrix R(1, 1, 1);
        K3DVector t(0, 0, 0);
        pItem->RelativeTransform(R, t, this);
        // The translation sits in the last column and T multiplies from the left, so an instance
        // is placed in this item's space first and then carried into the target's. With no
        // rotation and t = (10, 0, 0), an instance at (1, 2, 3) arrives at (11, 2, 3).
        const K4DFloatMatrix T(R.m00, R.m01, R.m02, t.x, R.m10, R.m11, R.m12, t.y, R.m20, R.m21, R.m22, t.z, 0, 0, 0,
                               1);
        if (m_targetMatrices.Resize(n) != 0)
            return;
        for (uint32_t i = 0; i < n; ++i)
            m_targetMatrices[i] = T * m_gatheredMatrices[i];
        pInstancing->AddInstances(m_targetMatrices.GetBuffer(), m_combinedColors.GetBuffer(), (int32_t)n, this);
        return;
    }
    if (pRender == nullptr)
        return;
    K3DMatrix M(1, 1, 1), Rt(1, 1, 1);
    K3DVector q(0, 0, 0), o(0, 0, 0);
    ItemCommonSerializer::GetGlobalTransform(M, q);
    pRender->GetParticleTransform(Rt, o);
    // B and b join two steps into one: the item's global transform (M, q), then the particle
    // transform (Rt, o). A point x becomes Rt * (M * x + q) + o. If Rt doubles, q = (3, 0, 0) and
    // o = (1, 0, 0), then b = (7, 0, 0).
    const K3DMatrix B = Rt * M;
    K3DVector b;
    Rt.TransformVector(b, q);
    b = K3DVector(b.x + o.x, b.y + o.y, b.z + o.z);
    const bool bInstances = pRender->IsInstanceTarget();
    // The arrays are sized before anything is written; if one fails, the whole hand-over is
    // dropped rather than sent in part.
    if (m_particleMatrices.Resize(n) != 0 || m_particlePositions.Resize(n) != 0 ||
        m_particleOrientations.Resize(n) != 0 || m_particleSizes.Resize(n) != 0 || m_particleRanges.Resize(n) != 0 ||
        m_particleFrames.Resize(n) != 0)
        return;
    for (uint32_t i = 0; i < n; ++i)
    {
        const K4DFloatMatrix &g = m_gatheredMatrices[i];
        const K3DMatrix Ri(g.m[0][0], g.m[0][1], g.m[0][2], g.m[1][0], g.m[1][1], g.m[1][2], g.m[2][0], g.m[2][1],
                           g.m[2][2]);
        const K3DFloatMatrix F(B * Ri);
        m_particleMatrices[i] = F;
        K3DVector p(g.m[0][3], g.m[1][3], g.m[2][3]);
        // B turns and scales the position only; the offset b is added on the next line.
        B.TransformVector(p);
        m_particlePositions[i] = K3DFloatVector4(p.x + b.x, p.y + b.y, p.z + b.z, 0.0);
        float fpAngle = 0.0f, fpSize = 0.0f;
        // Angle and size are worked out for sprites only. For an instance target they stay 0, and
        // the arrays holding them are not passed on.
        if (!bInstances)
            SpriteOrientationOf(F, fpAngle, fpSize);
        m_particleOrientations[i] = K3DFloatVector4(F.m02, F.m12, F.m22, fpAngle);
        m_particleSizes[i] = fpSize;
        // Each instance gets a range of its own: instance 4 gives {4, 1, 4}.
        m_particleRanges[i] = K3DParticleRenderTarget::Range{i, 1, i};
        // Instances carry no image animation: frame 0 each.
        m_particleFrames[i] = 0;
    }
    // Instance targets take the full matrices and ranges, while sprite targets take the size and
    // the orientation, whose fourth component is the roll angle. Positions, frames and colours go
    // to both.
    if (bInstances)
        pRender->SetParticleInstances(n, m_particlePositions.GetBuffer(), m_particleRanges.GetBuffer(),
                                      m_particleFrames.GetBuffer(), m_combinedColors.GetBuffer(),
                                      m_particleMatrices.GetBuffer());
    else
        pRender->SetParticleSprites(n, m_particlePositions.GetBuffer(), m_particleFrames.GetBuffer(),
                                    m_combinedColors.GetBuffer(), m_particleSizes.GetBuffer(),
                                    m_particleOrientations.GetBuffer(), nullptr);
}

} // namespace KovaraGL
