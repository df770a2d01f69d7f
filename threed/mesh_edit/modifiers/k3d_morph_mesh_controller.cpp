// The morph modifier: its parameters, the blend of its target into the
// working model and the replay of the host's point edits on the target.
#include "threed/mesh_edit/modifiers/k3d_morph_mesh_controller.h"

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/modifiers/k3d_modifier_support.h"

#include <cmath>

// Keeps a target model in m_mesh and adds its difference from the source mesh, scaled by the
// blend, to the working mesh. Patches and points are matched purely by index. The target's first
// weight layer, if it has one, serves as a mask with two roles: it scales the blend per point, and
// it shields points from replayed edits. NotifyUpdateVertex raises that mask, and
// OnNotifyUpdateVertex copies edited points from a source mesh into the target where the mask
// leaves room.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DMorphMeshController, KovaraGL::K3DSceneComposer::Controller,
                              KovaraGL::K3DMeshEditorSerializer::MeshController, KovaraGL::K3DMeshEditorBridge)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DMeshEditor::Patch Patch;

const Desc kMorphParameters[] = {
    {L"mesh_editor", K3DSceneComposer::typeData, 0x01, L"メッシュエディタ", nullptr, 0, 0.0, 1.0},
    {L"blend_param", K3DSceneComposer::typeReal, 0x40, L"適用度", nullptr, 0, 0.0, 1.0},
    {L"auto_sync_mesh", K3DSceneComposer::typeBool, 0x01, L"メッシュ同期", nullptr, 0, 0.0, 1.0},
};

// Blends and replays below this magnitude change nothing.
const double kNegligible = 1e-5;

} // namespace

K3DMorphMeshController::K3DMorphMeshController() : MeshController(L"morph_mesh"), m_blend(0.0), m_autoSync(true)
{
    for (const Desc &desc : kMorphParameters)
        AddParameter(desc);
    // Makes this object the parent interface of its own target; the bridge methods further down
    // answer in that role.
    m_mesh.SetParentInterface(this);
}

K3DMorphMeshController::~K3DMorphMeshController() = default;

NSLObject *K3DMorphMeshController::CreateObject()
{
    // The class has both a controller and a bridge base, so the cast names the path by which the
    // object is returned.
    return static_cast<K3DSceneComposer::Controller *>(new K3DMorphMeshController);
}

// Parameters ------------------------------------------------------------------

double K3DMorphMeshController::GetParameterReal(int nIndex)
{
    return nIndex == paramBlend ? m_blend : MeshController::GetParameterReal(nIndex);
}

void K3DMorphMeshController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramBlend)
        m_blend = r;
    else
        MeshController::SetParameterReal(nIndex, r);
}

bool K3DMorphMeshController::GetParameterBool(int nIndex)
{
    return nIndex == paramAutoSync ? m_autoSync : MeshController::GetParameterBool(nIndex);
}

void K3DMorphMeshController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramAutoSync)
        m_autoSync = f;
    else
        MeshController::SetParameterBool(nIndex, f);
}

const wchar_t *K3DMorphMeshController::GetParameterString(int nIndex)
{
    return nIndex == paramMeshEditor ? K3DModifierSupport::MeshText(m_mesh) : nullptr;
}

void K3DMorphMeshController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramMeshEditor)
        K3DModifierSupport::TakeMeshText(m_mesh, pwszText);
}

uint32_t K3DMorphMeshController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    return nIndex == paramMeshEditor ? K3DModifierSupport::AnswerMeshBlock(m_mesh, pBuffer, nSize) : 0;
}

uint32_t K3DMorphMeshController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    return nIndex == paramMeshEditor ? K3DModifierSupport::TakeMeshBlock(m_mesh, pData, nSize) : 0;
}

const wchar_t *K3DMorphMeshController::GetParameterGroupName(int nGroup)
{
    return nGroup == 0 ? L"モーフィング" : nullptr;
}

// The blend -------------------------------------------------------------------

K3DMeshEditor *K3DMorphMeshController::ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource)
{
    // The magnitude is tested, so a negative blend is accepted and pushes points away from the
    // target shape.
    if (pTarget == nullptr || pSource == nullptr || std::fabs(m_blend) < kNegligible)
        return pTarget;
    const float blend = (float)m_blend;
    const uint32_t nPatches = pTarget->GetPatchCount();
    // The shortest of the three lists sets the limit; further patches of the working mesh stay as
    // they are.
    for (uint32_t i = 0; i < nPatches && i < pSource->GetPatchCount() && i < m_mesh.GetPatchCount(); ++i)
    {
        Patch *w = pTarget->GetPatchAt(i);
        const Patch *b = pSource->GetPatchAt(i);
        const Patch *t = m_mesh.GetPatchAt(i);
        if (w == nullptr || b == nullptr || t == nullptr || (b->GetFlags() & Patch::flagExcluded) != 0)
            continue;
        const uint32_t n = w->GetPointCount();
        // Points correspond by index alone, so a patch whose point counts differ is skipped as a
        // whole.
        if (b->GetPointCount() != n || t->GetPointCount() != n)
            continue;
        const bool bMasked = t->GetWeightLayerCount() != 0;
        for (uint32_t j = 0; j < n; ++j)
        {
            // A blend of 0.5 with a mask weight of 0.4 gives 0.2; without a weight layer each
            // point takes the full blend.
            const float g = bMasked ? blend * t->GetWeight(j, 0) : blend;
            if (g == 0)
                continue;
            K3DFloatVector &p = w->m_positions[j];
            const K3DFloatVector tp = t->m_positions[j], bp = b->m_positions[j];
            // The difference is added to the working point rather than replacing it, so changes
            // already made there survive. With base 1, target 3, working 1.5 and g = 0.5 the
            // result is 2.5.
            p.x += (tp.x - bp.x) * g;
            p.y += (tp.y - bp.y) * g;
            p.z += (tp.z - bp.z) * g;
            Patch::UV &uv = w->m_uvs[j];
            uv.u += (t->m_uvs[j].u - b->m_uvs[j].u) * g;
            uv.v += (t->m_uvs[j].v - b->m_uvs[j].v) * g;
            w->SetPositionsChanged();
        }
    }
    pTarget->SetModified();
    return pTarget;
}

// Bridge face -----------------------------------------------------------------

K3DMaterial *K3DMorphMeshController::GetMaterial(uint32_t index)
{
    K3DMeshEditorInterface *pItem = K3DModifierSupport::ItemInterface(*this);
    return pItem != nullptr ? pItem->GetMaterial(index) : nullptr;
}

void K3DMorphMeshController::GetGlobalTransform(K3DMatrix &rotation, K3DVector &position)
{
    // Without a mesh editor item the bridge's own transform is used.
    if (K3DMeshEditorInterface *pItem = K3DModifierSupport::ItemInterface(*this))
        pItem->GetGlobalTransform(rotation, position);
    else
        K3DMeshEditorBridge::GetGlobalTransform(rotation, position);
}

K3DSceneComposer::ItemSerializer *K3DMorphMeshController::GetLinkOwner()
{
    K3DSceneComposer::ParameterProperty *pOwner = GetOwner();
    return pOwner != nullptr ? static_cast<K3DSceneComposer::ItemSerializer *>(
                                   pOwner->DynamicCast(&K3DSceneComposer::ItemSerializer::m_RuntimeClass))
                             : nullptr;
}

void K3DMorphMeshController::NotifyUpdateVertex(const K3DSelectPointSet &points)
{
    for (uint32_t i = 0; i < points.GetLength(); ++i)
    {
        const K3DMeshEditor::SelectPoint &entry = points[i];
        // Only patches of the target and points within them are painted.
        if (m_mesh.GetPatchIndex(entry.patch) < 0)
            continue;
        Patch *pPatch = entry.patch;
        if (pPatch->GetWeightLayerCount() == 0 || entry.index >= pPatch->GetPointCount())
            continue;
        // The mask is only ever raised here: 0.3 painted with 0.7 becomes 0.7, and a later 0.5
        // leaves it at 0.7.
        if (pPatch->GetWeight(entry.index, 0) < entry.weight)
            pPatch->SetWeight(entry.index, 0, entry.weight);
        pPatch->SetModified();
    }
    m_mesh.SetModified();
}

void K3DMorphMeshController::OnNotifyUpdateVertex(const K3DSelectPointSet &recorded, const K3DMeshEditor &source)
{
    for (uint32_t i = 0; i < recorded.GetLength(); ++i)
    {
        const K3DMeshEditor::SelectPoint &entry = recorded[i];
        // In a recorded set the patch field carries a patch index, not an address, and must not be
        // dereferenced. NotifyUpdateVertex, by contrast, receives real pointers.
        const uint32_t k = (uint32_t)(uintptr_t)entry.patch;
        const Patch *s = source.GetPatchAt(k);
        Patch *t = m_mesh.GetPatchAt(k);
        const uint32_t p = entry.index;
        // The point must lie within both patches: the source's data is read.
        if (s == nullptr || t == nullptr || p >= t->GetPointCount() || p >= s->GetPointCount())
            continue;
        float x = entry.weight;
        // The mask holds the edit back: a weight of 0.8 under a mask of 0.25 leaves 0.8 × 0.75 =
        // 0.6, and a mask of 1 blocks it entirely.
        if (t->GetWeightLayerCount() != 0)
            x *= 1.0f - t->GetWeight(p, 0);
        // Written as a negated comparison so that a NaN weight is skipped as well.
        if (!(x > kNegligible))
            continue;
        // Weights stay the target's own: its first layer is the mask.
        K3DMeshEditor::PatchPointData data;
        s->GetPointData(data, p);
        // Close to full weight the source point is taken as it is. Otherwise the target's own data
        // is mixed in: x = 0.6 passes 0.4 as its share.
        if (x < 0.99999f)
        {
            K3DMeshEditor::PatchPointData own;
            t->GetPointData(own, p);
            Patch::InterpolatePointData(data, own, 1.0f - x);
        }
        t->SetPointData(p, data);
    }
    // The target is marked once after the loop, even if every entry was skipped.
    m_mesh.SetModified();
}

} // namespace KovaraGL
