// The normal and displacement modifiers: the weight map by name, the patch
// pairs and the two per-point operations.
#include "threed/mesh_edit/modifiers/k3d_weight_mesh_controllers.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <functional>

// Two modifiers that let one weight layer of the base model decide, point by point, how far the
// working model is changed. Each class registers a parameter table in its constructor, answers the
// accessors by index and works in ModifyMeshEditor. There, a per-point lambda goes to
// ForEachWeightedPair, which picks the layer, pairs the patches and refreshes the working normals
// before calling it. The normal lambda also sets a flag on the base patch, so it leaves a mark on
// the source model; the displacement lambda only reads the base.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DNormalMeshController, KovaraGL::K3DMeshEditorSerializer::MeshController)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DDisplacementMeshController,
                              KovaraGL::K3DMeshEditorSerializer::MeshController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DMeshEditor::Patch Patch;

// The row order has to agree with the parameter enum in the header (layer name 0, normal 1,
// coverage 2), because the accessors below tell the parameters apart by index alone.
const Desc kNormalParameters[] = {
    {L"ref_weight_layer", K3DSceneComposer::typeString, 0x5, L"参照ウェイトマップ", nullptr, 0, 0.0, 1.0},
    {L"normal", K3DSceneComposer::typeDirection, 0x0, L"法線", nullptr, 0, 0.0, 1.0},
    {L"coverage", K3DSceneComposer::typeReal, 0x40, L"適用度", nullptr, 0, 0.0, 1.0},
};

const Desc kDisplacementParameters[] = {
    {L"ref_weight_layer", K3DSceneComposer::typeString, 0x5, L"参照ウェイトマップ", nullptr, 0, 0.0, 1.0},
    {L"disp_scale", K3DSceneComposer::typeReal, 0x40, L"押し出しスケール", nullptr, 0, 0.0, 10.0},
    {L"base_weight", K3DSceneComposer::typeReal, 0x40, L"基準ウェイト値", nullptr, 0, 0.0, 1.0},
};

// The names of the item's weight layers, an unnamed layer as an empty entry.
bool ListItemLayers(const K3DMeshEditorSerializer::MeshController &controller,
                    KSystem::KObjectArray<KSystem::KString> &options)
{
    // Without an item the list stays empty and the answer is still true: the parameter does offer
    // options, there are just none to show.
    if (K3DMeshEditorSerializer *pItem = controller.GetMeshEditorItem())
    {
        const K3DMeshEditor *pModel = static_cast<K3DMeshEditorInterface *>(pItem)->GetMeshEditor();
        for (uint32_t i = 0; i < pModel->GetWeightLayerCount(); ++i)
        {
            const wchar_t *pwszName = pModel->GetWeightLayerName(i);
            // An unnamed layer still gets an entry, so that position i in the list remains layer i
            // of the model.
            options.Add(new KSystem::KString(pwszName != nullptr ? pwszName : L""));
        }
    }
    return true;
}

// Runs the operation on every kept pair (working patch, base patch) with
// the weight layer the name picks; false (nothing done) when the base model
// has no weight layer.  The working patch's normals are recomputed first
// unless they are explicit, and its neighbour tables brought up to date.
bool ForEachWeightedPair(K3DMeshEditor &target, const K3DMeshEditor &base, KSystem::KString &layerName,
                         const std::function<void(Patch &, Patch &, uint32_t)> &operation)
{
    // Leaving before any patch is touched lets the callers skip SetModified on the target.
    if (base.GetWeightLayerCount() == 0)
        return false;
    int layer = base.FindWeightLayer(layerName.GetTerminatedText());
    // A renamed or removed layer does not switch the modifier off: it goes on with layer 0, which
    // exists because of the count test above.
    if (layer < 0)
        layer = 0;
    // Patches pair by index up to the shorter model; surplus patches on either side are left as
    // they are.
    for (uint32_t j = 0; j < target.GetPatchCount() && j < base.GetPatchCount(); ++j)
    {
        Patch *w = target.GetPatchAt(j);
        Patch *b = base.GetPatchAt(j);
        // Equal point counts are required because the operations use a single index k for both
        // patches: the weight comes from point k of the base and is applied to point k of the
        // working patch.
        if (w == nullptr || b == nullptr || (b->GetFlags() & Patch::flagExcluded) != 0 ||
            w->GetPointCount() != b->GetPointCount())
            continue;
        // The operations read m_normals, so these must match the current positions first. A
        // working patch with flagNormalsFixed is passed over: after mesh_normal has bent its
        // normals, a mesh_displacement run on the same patch pushes along the bent ones.
        if ((w->GetFlags() & Patch::flagNormalsFixed) == 0)
        {
            w->MarkGeometry();
            w->UpdateFaceNormals();
            w->UpdateVertexNormals();
        }
        w->UpdateVertexList();
        operation(*w, *b, (uint32_t)layer);
    }
    // True says only that a weight layer was there; it is also the answer when no pair was kept.
    return true;
}

} // namespace

// mesh_normal -----------------------------------------------------------------

K3DNormalMeshController::K3DNormalMeshController() : MeshController(L"mesh_normal"), m_normal(0, 0, -1), m_coverage(1.0)
{
    for (const Desc &desc : kNormalParameters)
        AddParameter(desc);
}

K3DNormalMeshController::~K3DNormalMeshController() = default;

NSLObject *K3DNormalMeshController::CreateObject()
{
    return new K3DNormalMeshController;
}

void K3DNormalMeshController::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramNormal)
        v = m_normal;
    else
        MeshController::GetParameterVector(v, nIndex);
}

void K3DNormalMeshController::SetParameterVector(int nIndex, const K3DVector &v)
{
    // Stored as given, without normalising. The length matters, since ModifyMeshEditor blends
    // towards this very vector: a zero vector shortens the normals in proportion to the weight.
    if (nIndex == paramNormal)
        m_normal = v;
}

double K3DNormalMeshController::GetParameterReal(int nIndex)
{
    return nIndex == paramCoverage ? m_coverage : 0.0;
}

void K3DNormalMeshController::SetParameterReal(int nIndex, double r)
{
    // No clamp here: the setter takes any value, and the product with the weight is limited for
    // each point in ModifyMeshEditor.
    if (nIndex == paramCoverage)
        m_coverage = r;
}

const wchar_t *K3DNormalMeshController::GetParameterString(int nIndex)
{
    return nIndex == paramRefWeightLayer ? ComposerText(m_refWeightLayer) : nullptr;
}

void K3DNormalMeshController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramRefWeightLayer)
        m_refWeightLayer.SetString(pwszText != nullptr ? pwszText : L"");
}

bool K3DNormalMeshController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    return nIndex == paramRefWeightLayer && ListItemLayers(*this, options);
}

const wchar_t *K3DNormalMeshController::GetParameterGroupName(int nGroup)
{
    return nGroup == 0 ? L"法線" : nullptr;
}

K3DMeshEditor *K3DNormalMeshController::ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource)
{
    if (pTarget == nullptr || pSource == nullptr)
        return pTarget;
    const K3DFloatVector N((float)m_normal.x, (float)m_normal.y, (float)m_normal.z);
    const float c = (float)m_coverage;
    const bool bDone =
        ForEachWeightedPair(*pTarget, *pSource, m_refWeightLayer, [&](Patch &w, Patch &b, uint32_t layer) {
            for (uint32_t k = 0; k < w.GetPointCount(); ++k)
            {
                // With weight 0.5 and coverage 0.6, t is 0.3, and a normal (0, 1, 0) bent towards
                // (0, 0, -1) becomes (0, 0.7, -0.3). The clamp keeps the blend from overshooting:
                // weight 0.8 with coverage 2 gives 1.6, taken as 1, which is the fixed direction
                // itself.
                float t = b.GetWeight(k, layer) * c;
                t = t < 0 ? 0 : (t > 1 ? 1 : t);
                K3DFloatVector &n = w.m_normals[k];
                n.x += (N.x - n.x) * t;
                n.y += (N.y - n.y) * t;
                n.z += (N.z - n.z) * t;
            }
            // The base patch's normals count as explicit from now on, in the
            // item's model and in every working copy made from it.
            b.ModifyFlags(Patch::flagNormalsFixed, 0);
            // The bent normals are the result: the item's update after the
            // modifiers must not recompute them.
            w.ModifyFlags(Patch::flagNormalsFixed, 0);
            w.SetModified();
        });
    if (bDone)
        pTarget->SetModified();
    return pTarget;
}

// mesh_displacement -----------------------------------------------------------

K3DDisplacementMeshController::K3DDisplacementMeshController()
    : MeshController(L"mesh_displacement"), m_dispScale(1.0), m_baseWeight(0.0)
{
    for (const Desc &desc : kDisplacementParameters)
        AddParameter(desc);
}

K3DDisplacementMeshController::~K3DDisplacementMeshController() = default;

NSLObject *K3DDisplacementMeshController::CreateObject()
{
    return new K3DDisplacementMeshController;
}

double K3DDisplacementMeshController::GetParameterReal(int nIndex)
{
    if (nIndex == paramDispScale)
        return m_dispScale;
    return nIndex == paramBaseWeight ? m_baseWeight : 0.0;
}

void K3DDisplacementMeshController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramDispScale)
        m_dispScale = r;
    else if (nIndex == paramBaseWeight)
        m_baseWeight = r;
}

const wchar_t *K3DDisplacementMeshController::GetParameterString(int nIndex)
{
    return nIndex == paramRefWeightLayer ? ComposerText(m_refWeightLayer) : nullptr;
}

void K3DDisplacementMeshController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramRefWeightLayer)
        m_refWeightLayer.SetString(pwszText != nullptr ? pwszText : L"");
}

bool K3DDisplacementMeshController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    return nIndex == paramRefWeightLayer && ListItemLayers(*this, options);
}

const wchar_t *K3DDisplacementMeshController::GetParameterGroupName(int nGroup)
{
    return nGroup == 0 ? L"ディスプレイスメント" : nullptr;
}

K3DMeshEditor *K3DDisplacementMeshController::ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource)
{
    if (pTarget == nullptr || pSource == nullptr)
        return pTarget;
    const double baseWeight = m_baseWeight, scale = m_dispScale;
    const bool bDone =
        ForEachWeightedPair(*pTarget, *pSource, m_refWeightLayer, [&](Patch &w, Patch &b, uint32_t layer) {
            for (uint32_t k = 0; k < w.GetPointCount(); ++k)
            {
                // Signed and not clamped: with base weight 0.25 and scale 4, a weight of 0.75
                // moves the point 2 along its normal, a weight of 0 moves it 1 the other way, and
                // a weight equal to the base leaves it in place.
                const float u = (float)((b.GetWeight(k, layer) - baseWeight) * scale);
                // The normals were brought up to date before the loop and are not written in it,
                // so moving one point does not change the direction in which the next one goes.
                const K3DFloatVector n = w.m_normals[k];
                K3DFloatVector &p = w.m_positions[k];
                p.x += n.x * u;
                p.y += n.y * u;
                p.z += n.z * u;
            }
            // The positions moved after the normals were computed, so the patch's geometry has to
            // be marked as changed once more.
            w.MarkGeometry();
        });
    if (bDone)
        pTarget->SetModified();
    return pTarget;
}

} // namespace KovaraGL
