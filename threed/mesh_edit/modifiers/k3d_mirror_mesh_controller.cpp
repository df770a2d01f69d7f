// The mirror modifier: its parameters, the naming rule of weight maps and
// the mirrored copies with their welded seam.
#include "threed/mesh_edit/modifiers/k3d_mirror_mesh_controller.h"

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/modifiers/k3d_modifier_support.h"

#include <cmath>
#include <string>

// Builds a reflection from the chosen axis and base point and appends a reflected copy of the
// target's patches that are not excluded. The accessors only store and return settings; the work
// happens in ModifyMeshEditor, which reads them all. It first collects pairs of weight layers by
// asking MirrorWeightName for each layer's partner, adding a partner layer where none exists, and
// only then copies patches, so the copies are taken after the layer set is complete. For each copy
// it reflects points and normals, welds those near the plane, swaps the paired weights and turns
// the faces over.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DMirrorMeshController, KovaraGL::K3DMeshEditorSerializer::MeshController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DMeshEditor::Patch Patch;
using K3DModifierSupport::Choice;

// The constructor adds the rows in this order and the accessors compare against the param*
// enumerators, so a row's position must stay equal to its enumerator.
const Desc kMirrorParameters[] = {
    {L"base_position", K3DSceneComposer::typeVector, 0x1, L"基準座標", nullptr, 0, 0.0, 1.0},
    {L"mirror_axis", K3DSceneComposer::typeString, 0xd, L"反転軸", nullptr, 0, 0.0, 1.0},
    {L"seam_flag", K3DSceneComposer::typeBool, 0x1, L"近接頂点縮退", nullptr, 0, 0.0, 1.0},
    {L"seam_gap", K3DSceneComposer::typeReal, 0x40, L"縮退許容距離", nullptr, 0, 0.0, 1.0},
    {L"mirror_weight", K3DSceneComposer::typeBool, 0x11, L"ウェイトマップ自動反転", nullptr, 0, 0.0, 1.0},
    {L"weight_name_rule", K3DSceneComposer::typeString, 0xd, L"反転名規則", nullptr, 0, 0.0, 1.0},
    {L"weight_right_name", K3DSceneComposer::typeCommand, 0x1, L"ウェイト右側名", nullptr, 0, 0.0, 1.0},
    {L"weight_left_name", K3DSceneComposer::typeCommand, 0x1, L"ウェイト左側名", nullptr, 0, 0.0, 1.0},
};

// The values double as indexes into Mirror::diag and Mirror::offset, so they must stay within 0 to
// 2.
const Choice kAxes[] = {{L"x", 0}, {L"y", 1}, {L"z", 2}};
// The values must equal the rule* enumerators that MirrorWeightName switches on.
const Choice kRules[] = {{L"inclusive", 0}, {L"match_lead", 1}, {L"match_end", 2}};

std::wstring Text(const KSystem::KString &s)
{
    return s.GetBuffer() != nullptr ? std::wstring(s.GetBuffer(), s.GetLength()) : std::wstring();
}

// Replaces the part of the name at [at, at + n) by the other name.
KSystem::KString Replaced(const std::wstring &name, size_t at, size_t n, const std::wstring &other)
{
    // The two names may differ in length, since the text grows or shrinks at the cut. Replacing 右
    // at 0 in 右腕 by 左 gives 左腕.
    std::wstring result = name;
    result.replace(at, n, other);
    return KSystem::KString(result.c_str(), (int)result.size());
}

bool Starts(const std::wstring &name, const std::wstring &part)
{
    return name.size() >= part.size() && name.compare(0, part.size(), part) == 0;
}

bool Ends(const std::wstring &name, const std::wstring &part)
{
    // The size test comes first because the unsigned subtraction would wrap for a name shorter
    // than the part.
    return name.size() >= part.size() && name.compare(name.size() - part.size(), part.size(), part) == 0;
}

// The reflection: a diagonal of ones with −1 on the axis, and the offset
// that keeps the base point in place.
struct Mirror
{
    // The defaults are the identity, which remains in force if no axis is set.
    float diag[3] = {1, 1, 1};
    float offset[3] = {0, 0, 0};

    // With the plane at x = 2 the offset is 4, so x = 5 becomes -5 + 4 = -1: both lie 3 from the
    // plane.
    K3DFloatVector Point(const K3DFloatVector &p) const
    {
        return K3DFloatVector(diag[0] * p.x + offset[0], diag[1] * p.y + offset[1], diag[2] * p.z + offset[2]);
    }
    // A direction takes no offset, and factors of ±1 keep its length.
    K3DFloatVector Normal(const K3DFloatVector &n) const
    {
        return K3DFloatVector(diag[0] * n.x, diag[1] * n.y, diag[2] * n.z);
    }
};

// The face turned over: a front face becomes a back face and every back
// face a front face; holes stay holes.
uint8_t TurnedFace(uint8_t faceByte)
{
    // Reflecting across one axis reverses the winding of a face; switching its side makes up for
    // that without reordering its points.
    if (faceByte == 0)
        return 0;
    return faceByte == 1 ? 0xFF : 1;
}

} // namespace

// With the default gap of 0 the seam joins only points that coincide with their own image.
K3DMirrorMeshController::K3DMirrorMeshController()
    : MeshController(L"mesh_mirror"), m_mirrorAxis(0), m_seamFlag(true), m_seamGap(0.0), m_mirrorWeight(true),
      m_weightNameRule(ruleInclusive), m_weightRightName(L"右"), m_weightLeftName(L"左")
{
    for (const Desc &desc : kMirrorParameters)
        AddParameter(desc);
}

K3DMirrorMeshController::~K3DMirrorMeshController() = default;

NSLObject *K3DMirrorMeshController::CreateObject()
{
    return new K3DMirrorMeshController;
}

// Parameters ------------------------------------------------------------------

void K3DMirrorMeshController::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramBasePosition)
        v = m_basePosition;
    else
        MeshController::GetParameterVector(v, nIndex);
}

void K3DMirrorMeshController::SetParameterVector(int nIndex, const K3DVector &v)
{
    // Other indexes are ignored on writing, while the getter passes them to the base class.
    if (nIndex == paramBasePosition)
        m_basePosition = v;
}

double K3DMirrorMeshController::GetParameterReal(int nIndex)
{
    return nIndex == paramSeamGap ? m_seamGap : 0.0;
}

void K3DMirrorMeshController::SetParameterReal(int nIndex, double r)
{
    // The value is stored unchecked; a negative gap is below any distance, so it welds nothing.
    if (nIndex == paramSeamGap)
        m_seamGap = r;
}

bool K3DMirrorMeshController::GetParameterBool(int nIndex)
{
    if (nIndex == paramSeamFlag)
        return m_seamFlag;
    return nIndex == paramMirrorWeight ? m_mirrorWeight : false;
}

void K3DMirrorMeshController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramSeamFlag)
        m_seamFlag = f;
    else if (nIndex == paramMirrorWeight)
        m_mirrorWeight = f;
}

const wchar_t *K3DMirrorMeshController::GetParameterString(int nIndex)
{
    // Choices are held as numbers and answered as the table's text; the two names are answered
    // from the stored strings.
    switch (nIndex)
    {
    case paramMirrorAxis:
        return K3DModifierSupport::ChoiceText(kAxes, m_mirrorAxis);
    case paramWeightNameRule:
        return K3DModifierSupport::ChoiceText(kRules, m_weightNameRule);
    case paramWeightRightName:
        return ComposerText(m_weightRightName);
    case paramWeightLeftName:
        return ComposerText(m_weightLeftName);
    default:
        return nullptr;
    }
}

void K3DMirrorMeshController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    // An unknown or null choice text leaves the current axis or rule as it was, because TakeChoice
    // writes only on a match.
    switch (nIndex)
    {
    case paramMirrorAxis:
        K3DModifierSupport::TakeChoice(kAxes, pwszText, m_mirrorAxis);
        break;
    case paramWeightNameRule:
        K3DModifierSupport::TakeChoice(kRules, pwszText, m_weightNameRule);
        break;
    case paramWeightRightName:
        // Null is stored as an empty name, which makes MirrorWeightName return its input and so
        // turns pairing off.
        m_weightRightName.SetString(pwszText != nullptr ? pwszText : L"");
        break;
    case paramWeightLeftName:
        m_weightLeftName.SetString(pwszText != nullptr ? pwszText : L"");
        break;
    default:
        break;
    }
}

bool K3DMirrorMeshController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramMirrorAxis)
        K3DModifierSupport::ListChoices(kAxes, options);
    else if (nIndex == paramWeightNameRule)
        K3DModifierSupport::ListChoices(kRules, options);
    else
        return false;
    return true;
}

bool K3DMirrorMeshController::IsParameterEnabled(int nIndex)
{
    if (nIndex == paramWeightNameRule || nIndex == paramWeightRightName || nIndex == paramWeightLeftName)
        return m_mirrorWeight;
    return true;
}

const wchar_t *K3DMirrorMeshController::GetParameterGroupName(int nGroup)
{
    return nGroup == 0 ? L"鏡映反転" : nullptr;
}

// The naming rule -------------------------------------------------------------

KSystem::KString K3DMirrorMeshController::MirrorWeightName(const KSystem::KString &name) const
{
    const std::wstring text = Text(name), R = Text(m_weightRightName), L = Text(m_weightLeftName);
    if (R.empty() || L.empty())
        return KSystem::KString(text.c_str(), (int)text.size());
    // Each rule tries the right name before the left and makes one replacement at most. With 右 and
    // 左, the inclusive rule turns 左右 into 左左, and 左左 into 右左, so applying it twice need not give
    // the first name back.
    switch (m_weightNameRule)
    {
    case ruleInclusive: {
        const size_t r = text.find(R);
        if (r != std::wstring::npos)
            return Replaced(text, r, R.size(), L);
        const size_t l = text.find(L);
        if (l != std::wstring::npos)
            return Replaced(text, l, L.size(), R);
        break;
    }
    case ruleMatchLead:
        if (Starts(text, R))
            return Replaced(text, 0, R.size(), L);
        if (Starts(text, L))
            return Replaced(text, 0, L.size(), R);
        break;
    case ruleMatchEnd:
        // The match must be at the very end: 腕右 becomes 腕左, while 右腕 is left alone under this
        // rule.
        if (Ends(text, R))
            return Replaced(text, text.size() - R.size(), R.size(), L);
        if (Ends(text, L))
            return Replaced(text, text.size() - L.size(), L.size(), R);
        break;
    default:
        break;
    }
    // Returning the name unchanged is how the caller learns that the layer has no partner.
    return KSystem::KString(text.c_str(), (int)text.size());
}

// Apply -----------------------------------------------------------------------

K3DMeshEditor *K3DMirrorMeshController::ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *)
{
    if (pTarget == nullptr)
        return pTarget;
    Mirror mirror;
    const double base[3] = {m_basePosition.x, m_basePosition.y, m_basePosition.z};
    // Reflection about b is p' = 2b - p, hence the doubled base in the offset. The range check
    // guards the two array indexes.
    if (m_mirrorAxis >= 0 && m_mirrorAxis < 3)
    {
        mirror.diag[m_mirrorAxis] = -1;
        mirror.offset[m_mirrorAxis] = (float)(2.0 * base[m_mirrorAxis]);
    }

    // Weight maps: the pairs (a, b) whose weights the copies exchange.
    KSystem::KArray<uint32_t> pairs;
    // The owning item supplies the global transform needed to reflect layer matrices. Without one
    // no pairs are formed, and the copies keep their weights unswapped.
    K3DSceneComposer::ParameterProperty *pOwner = GetOwner();
    K3DSceneComposer::ItemSerializer *pItem =
        pOwner != nullptr ? static_cast<K3DSceneComposer::ItemSerializer *>(
                                pOwner->DynamicCast(&K3DSceneComposer::ItemSerializer::m_RuntimeClass))
                          : nullptr;
    if (m_mirrorWeight && pItem != nullptr)
    {
        K3DMatrix r;
        K3DVector t;
        pItem->GetGlobalTransform(r, t);
        // The translation goes in the last column, matching the [a][3] entries handled below.
        const K4DFloatMatrix H(r.m00, r.m01, r.m02, t.x, r.m10, r.m11, r.m12, t.y, r.m20, r.m21, r.m22, t.z, 0, 0, 0,
                               1);
        const K4DFloatMatrix Hinv(K4DFloatMatrix::inverseOf, H);
        // The count is taken before the loop, so layers appended inside it are not visited as
        // sources themselves.
        const uint32_t nLayers = pTarget->GetWeightLayerCount();
        for (uint32_t j = 0; j < nLayers; ++j)
        {
            const wchar_t *pwszName = pTarget->GetWeightLayerName(j);
            const KSystem::KString name(pwszName != nullptr ? pwszName : L"");
            KSystem::KString partner = MirrorWeightName(name);
            if (partner == name)
                continue;
            const int d = pTarget->FindWeightLayer(partner.GetTerminatedText());
            if (d >= 0)
            {
                // Recording a pair only from its lower index keeps it from being swapped twice,
                // which would undo the exchange: layers 0 and 3 are added at j = 0 and passed over
                // at j = 3. The bound nLayers leaves out partners created in this loop, which are
                // already paired. For example 右左 and 左右 both map to 左左; the first creates it, the
                // second finds it and adds nothing.
                if ((uint32_t)d > j && (uint32_t)d < nLayers)
                {
                    pairs.Add(j);
                    pairs.Add((uint32_t)d);
                }
                continue;
            }
            const uint32_t created = pTarget->GetWeightLayerCount();
            pTarget->InsertWeightLayer(created, partner.GetTerminatedText());
            // The insertion is confirmed by the count, so that a layer that was not added is
            // neither written to nor paired.
            if (pTarget->GetWeightLayerCount() != created + 1)
                continue;
            K3DMeshEditor::WeightLayerInfo info;
            if (const K3DMeshEditor::WeightLayerInfo *pSource = pTarget->GetWeightLayerInfo(j))
                info = *pSource;
            // X = H·L in item space; its rotation conjugated by the mirror
            // and its translation mirrored; back by H⁻¹.
            K4DFloatMatrix X = H * info.matrix;
            K4DFloatMatrix Xm = X;
            for (int a = 0; a < 3; ++a)
            {
                // Multiplying by the diagonal on both sides keeps a rotation a rotation, since the
                // two sign changes cancel in the determinant. For the x axis only the entries
                // coupling x with y or z change sign.
                for (int b = 0; b < 3; ++b)
                    Xm.m[a][b] = mirror.diag[a] * X.m[a][b] * mirror.diag[b];
                Xm.m[a][3] = mirror.diag[a] * X.m[a][3] + mirror.offset[a];
                Xm.m[3][a] = 0;
            }
            Xm.m[3][3] = 1;
            info.matrix = Hinv * Xm;
            pTarget->SetWeightLayerInfo(created, info);
            // In the copies the swap then moves the weights of layer j into the new layer.
            pairs.Add(j);
            pairs.Add(created);
        }
    }

    const float gap = (float)m_seamGap;
    // Fixed before the loop, because each copy is appended to the same list and would otherwise be
    // mirrored again.
    const uint32_t nPatches = pTarget->GetPatchCount();
    for (uint32_t i = 0; i < nPatches; ++i)
    {
        Patch *pSource = pTarget->GetPatchAt(i);
        if (pSource == nullptr || (pSource->GetFlags() & Patch::flagExcluded) != 0)
            continue;
        Patch *pCopy = pTarget->CreatePatch();
        if (pCopy == nullptr || pCopy->CopyFrom(*pSource) != 0)
        {
            // Until InsertPatchAt succeeds the copy belongs to this loop, so both failure paths
            // delete it; deleting null does nothing.
            delete pCopy;
            continue;
        }
        KSystem::KString name = pSource->GetName();
        name.AppendText(L"_mirror");
        pCopy->SetName(name.GetTerminatedText());
        if (pTarget->InsertPatchAt(pTarget->GetPatchCount(), pCopy) < 0)
        {
            delete pCopy;
            continue;
        }
        const uint32_t nPoints = pSource->GetPointCount();
        for (uint32_t k = 0; k < nPoints; ++k)
        {
            // Taken by value, because the weld below overwrites the source point while the
            // originals are still needed.
            const K3DFloatVector P = pSource->m_positions[k], n = pSource->m_normals[k];
            const K3DFloatVector p = mirror.Point(P), m = mirror.Normal(n);
            const float dx = p.x - P.x, dy = p.y - P.y, dz = p.z - P.z;
            // The distance runs from the point to its image, twice its distance to the plane: a
            // gap of 0.2 welds points up to 0.1 away.
            if (m_seamFlag && std::sqrt(dx * dx + dy * dy + dz * dz) <= gap)
            {
                // The midpoint lies on the plane: with the plane at x = 2, x = 2.04 and its image
                // 1.96 meet at 2.
                const K3DFloatVector mid((P.x + p.x) * 0.5f, (P.y + p.y) * 0.5f, (P.z + p.z) * 0.5f);
                K3DFloatVector nm((n.x + m.x) * 0.5f, (n.y + m.y) * 0.5f, (n.z + m.z) * 0.5f);
                const float len = std::sqrt(nm.x * nm.x + nm.y * nm.y + nm.z * nm.z);
                // A normal at right angles to the plane cancels against its image, (1,0,0) plus
                // (-1,0,0); it then stays zero instead of being divided by zero.
                if (len > 0)
                    nm /= len;
                // Both sides receive the same position and normal, so the source patch changes too
                // and has to be marked.
                pSource->m_positions[k] = mid;
                pSource->m_normals[k] = nm;
                pCopy->m_positions[k] = mid;
                pCopy->m_normals[k] = nm;
                pSource->MarkGeometry();
                // Index k names the same point in both patches because the copy was taken from the
                // source.
                KSystem::KArraySet<K3DMeshEditor::PatchPoint> weld;
                weld.Insert(K3DMeshEditor::PatchPoint{pSource, k});
                weld.Insert(K3DMeshEditor::PatchPoint{pCopy, k});
                pTarget->ShrinkPoints(weld, 0);
            }
            else
            {
                pCopy->m_positions[k] = p;
                pCopy->m_normals[k] = m;
            }
            // Written as e + 1 < length, because length - 1 would wrap when there are no pairs.
            for (uint32_t e = 0; e + 1 < pairs.GetLength(); e += 2)
            {
                float *pa = pCopy->GetWeightPtr(k, pairs[e]), *pb = pCopy->GetWeightPtr(k, pairs[e + 1]);
                if (pa != nullptr && pb != nullptr)
                {
                    const float w = *pa;
                    *pa = *pb;
                    *pb = w;
                }
            }
        }
        const uint32_t nFaces = pCopy->GetFaceCount();
        for (uint32_t f = 0; f < nFaces && f < pCopy->m_faceMap.GetLength(); ++f)
            pCopy->m_faceMap[f] = TurnedFace(pCopy->m_faceMap[f]);
        // Points, weights and faces were written directly into the copy's storage, so it is marked
        // as changed once all are final.
        pCopy->MarkAll();
    }
    pTarget->SetModified();
    return pTarget;
}

} // namespace KovaraGL
