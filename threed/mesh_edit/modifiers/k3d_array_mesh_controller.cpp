// The array modifier: its parameters, the placements of the copies and the
// welds between them.
#include "threed/mesh_edit/modifiers/k3d_array_mesh_controller.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/modifiers/k3d_modifier_support.h"

#include <cmath>
#include <string>

// Fills a mesh editor with placed copies of its patches and can weld neighbouring copies where
// their points meet. ModifyMeshEditor drives the work: BasePlacement gives the first copy's
// transform, NextPlacement derives each later one from its predecessor, and FindArraySeams
// compares the first two placements to get point pairs that WeldArraySeam reuses along the array.
// The pairs hold patch and point indices of the source, so the copies must keep the source's patch
// order. Parameter setters store what they are given; the copy limit and the conversion from
// degrees are applied during the work.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DArrayMeshController, KovaraGL::K3DMeshEditorSerializer::MeshController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DMeshEditor::Patch Patch;
typedef K3DArrayMeshController::Placement Placement;
using K3DModifierSupport::Choice;

// The constructor registers the rows in this order and passes no index with them, so the order has
// to agree with the param constants the accessors compare against.
const Desc kArrayParameters[] = {
    {L"position", K3DSceneComposer::typeVector, 0x3, L"基準座標", nullptr, 0, 0.0, 1.0},
    {L"rotation", K3DSceneComposer::typeRotation, 0x1, L"基準回転", nullptr, 0, 0.0, 1.0},
    {L"zoom", K3DSceneComposer::typeScale, 0x1, L"基準拡大率", nullptr, 0, 0.0, 1.0},
    {L"array_count", K3DSceneComposer::typeInteger, 0x1, L"配列数", nullptr, 0, 0.0, 1.0},
    {L"keep_original", K3DSceneComposer::typeBool, 0x1, L"元メッシュを保持", nullptr, 0, 0.0, 1.0},
    {L"move_delta", K3DSceneComposer::typeVector, 0x3, L"移動量", nullptr, 0, 0.0, 1.0},
    {L"rot_center", K3DSceneComposer::typeVector, 0x1, L"回転中心", nullptr, 0, 0.0, 1.0},
    {L"rot_axis", K3DSceneComposer::typeString, 0xd, L"回転軸", nullptr, 0, 0.0, 1.0},
    {L"rot_angle", K3DSceneComposer::typeReal, 0x41, L"回転角", nullptr, 0, 0.0, 180.0},
    {L"zoom_delta", K3DSceneComposer::typeScale, 0x1, L"拡大率差分", nullptr, 0, 0.0, 1.0},
    {L"seam_flag", K3DSceneComposer::typeBool, 0x1, L"近接頂点縮退", nullptr, 0, 0.0, 1.0},
    {L"seam_gap", K3DSceneComposer::typeReal, 0x40, L"縮退許容距離", nullptr, 0, 0.0, 1.0},
};

// The numbers are the cases NextPlacement switches on, so texts and cases must be changed
// together.
const Choice kAxes[] = {{L"x", 0}, {L"y", 1}, {L"z", 2}};

// Applies the matrix to a column vector and then adds the offset.
K3DFloatVector Place(const Placement &p, const K3DFloatVector &v)
{
    return K3DFloatVector(p.m[0][0] * v.x + p.m[0][1] * v.y + p.m[0][2] * v.z + p.t[0],
                          p.m[1][0] * v.x + p.m[1][1] * v.y + p.m[1][2] * v.z + p.t[1],
                          p.m[2][0] * v.x + p.m[2][1] * v.y + p.m[2][2] * v.z + p.t[2]);
}

// Applies the matrix without the offset, as a direction does not move. Zoom factors change the
// length, so the result is brought back to length 1; a zero vector is returned as zero to avoid
// the division.
K3DFloatVector Turn(const Placement &p, const K3DFloatVector &v)
{
    K3DFloatVector r(p.m[0][0] * v.x + p.m[0][1] * v.y + p.m[0][2] * v.z,
                     p.m[1][0] * v.x + p.m[1][1] * v.y + p.m[1][2] * v.z,
                     p.m[2][0] * v.x + p.m[2][1] * v.y + p.m[2][2] * v.z);
    const float len = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
    if (len > 0)
        r /= len;
    return r;
}

// Stays squared so that the nearest-point search needs no square root; callers compare it with a
// squared gap or take the root themselves.
float Distance2(const K3DFloatVector &a, const K3DFloatVector &b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// A missing patch counts as excluded, so callers can use the patch without a further null test
// once this answers false.
bool IsExcluded(const Patch *pPatch)
{
    return pPatch == nullptr || (pPatch->GetFlags() & Patch::flagExcluded) != 0;
}

} // namespace

// The defaults describe an array that does nothing yet: a count of 0 makes ModifyMeshEditor return
// its target untouched. Axis 1 is "y" in kAxes.
K3DArrayMeshController::K3DArrayMeshController()
    : MeshController(L"mesh_array"), m_rotation(1, 1, 1), m_zoom(1, 1, 1), m_arrayCount(0), m_keepOriginal(true),
      m_rotAxis(1), m_rotAngle(0.0), m_zoomDelta(1, 1, 1), m_seamFlag(true), m_seamGap(0.0)
{
    for (const Desc &desc : kArrayParameters)
        AddParameter(desc);
}

K3DArrayMeshController::~K3DArrayMeshController() = default;

NSLObject *K3DArrayMeshController::CreateObject()
{
    return new K3DArrayMeshController;
}

// Parameters ------------------------------------------------------------------

void K3DArrayMeshController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    // Indices other than the rotation answer with the value m_rotation itself starts from.
    m = nIndex == paramRotation ? m_rotation : K3DMatrix(1, 1, 1);
}

void K3DArrayMeshController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex == paramRotation)
        m_rotation = m;
}

void K3DArrayMeshController::GetParameterVector(K3DVector &v, int nIndex)
{
    switch (nIndex)
    {
    case paramPosition:
        v = m_position;
        break;
    case paramZoom:
        v = m_zoom;
        break;
    case paramMoveDelta:
        v = m_moveDelta;
        break;
    case paramRotCenter:
        v = m_rotCenter;
        break;
    case paramZoomDelta:
        v = m_zoomDelta;
        break;
    default:
        MeshController::GetParameterVector(v, nIndex);
        break;
    }
}

void K3DArrayMeshController::SetParameterVector(int nIndex, const K3DVector &v)
{
    switch (nIndex)
    {
    case paramPosition:
        m_position = v;
        break;
    case paramZoom:
        m_zoom = v;
        break;
    case paramMoveDelta:
        m_moveDelta = v;
        break;
    case paramRotCenter:
        m_rotCenter = v;
        break;
    case paramZoomDelta:
        m_zoomDelta = v;
        break;
    default:
        break;
    }
}

double K3DArrayMeshController::GetParameterReal(int nIndex)
{
    if (nIndex == paramRotAngle)
        return m_rotAngle;
    return nIndex == paramSeamGap ? m_seamGap : 0.0;
}

void K3DArrayMeshController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramRotAngle)
        m_rotAngle = r;
    else if (nIndex == paramSeamGap)
        m_seamGap = r;
}

int32_t K3DArrayMeshController::GetParameterInteger(int nIndex)
{
    return nIndex == paramArrayCount ? m_arrayCount : 0;
}

void K3DArrayMeshController::SetParameterInteger(int nIndex, int32_t n)
{
    // The count is stored unclamped; ModifyMeshEditor treats values below 1 as nothing to do and
    // caps large ones.
    if (nIndex == paramArrayCount)
        m_arrayCount = n;
}

bool K3DArrayMeshController::GetParameterBool(int nIndex)
{
    if (nIndex == paramKeepOriginal)
        return m_keepOriginal;
    return nIndex == paramSeamFlag ? m_seamFlag : false;
}

void K3DArrayMeshController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramKeepOriginal)
        m_keepOriginal = f;
    else if (nIndex == paramSeamFlag)
        m_seamFlag = f;
}

const wchar_t *K3DArrayMeshController::GetParameterString(int nIndex)
{
    return nIndex == paramRotAxis ? K3DModifierSupport::ChoiceText(kAxes, m_rotAxis) : nullptr;
}

void K3DArrayMeshController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramRotAxis)
        K3DModifierSupport::TakeChoice(kAxes, pwszText, m_rotAxis);
}

bool K3DArrayMeshController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramRotAxis)
        return false;
    K3DModifierSupport::ListChoices(kAxes, options);
    return true;
}

const wchar_t *K3DArrayMeshController::GetParameterGroupName(int nGroup)
{
    return nGroup == 0 ? L"複製配列" : nullptr;
}

// Placements ------------------------------------------------------------------

Placement K3DArrayMeshController::BasePlacement() const
{
    const double R[3][3] = {{m_rotation.m00, m_rotation.m01, m_rotation.m02},
                            {m_rotation.m10, m_rotation.m11, m_rotation.m12},
                            {m_rotation.m20, m_rotation.m21, m_rotation.m22}};
    const double zoom[3] = {m_zoom.x, m_zoom.y, m_zoom.z};
    Placement p;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p.m[r][c] = (float)(R[r][c] * zoom[c]);
    p.t[0] = (float)m_position.x;
    p.t[1] = (float)m_position.y;
    p.t[2] = (float)m_position.z;
    return p;
}

// Advances a placement by one step: turn about the centre, then move, with the zoom delta applied
// along the mesh's own axes. Because each step builds on the last, zoom accumulates: a delta of 2
// gives factors 1, 2, 4 from a base of 1. The offset between copies is not scaled by it.
Placement K3DArrayMeshController::NextPlacement(const Placement &p) const
{
    const double a = m_rotAngle * 3.14159265358979323846 / 180.0;
    const float s = (float)std::sin(a), c = (float)std::cos(a);
    float D[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    switch (m_rotAxis)
    {
    case 0:
        D[1][1] = c, D[1][2] = s, D[2][1] = -s, D[2][2] = c;
        break;
    case 1:
        D[0][0] = c, D[0][2] = s, D[2][0] = -s, D[2][2] = c;
        break;
    case 2:
        D[0][0] = c, D[0][1] = -s, D[1][0] = s, D[1][1] = c;
        break;
    // An axis outside 0 to 2 leaves D as the identity, so the step only moves and scales.
    default:
        break;
    }
    const float C[3] = {(float)m_rotCenter.x, (float)m_rotCenter.y, (float)m_rotCenter.z};
    const float move[3] = {(float)m_moveDelta.x, (float)m_moveDelta.y, (float)m_moveDelta.z};
    const float zd[3] = {(float)m_zoomDelta.x, (float)m_zoomDelta.y, (float)m_zoomDelta.z};
    Placement n;
    for (int r = 0; r < 3; ++r)
    {
        // Here e collects C + move - D * C, the constant part of turning about C. With 90 degrees
        // about z, centre (1, 0, 0) and no move, D * C is (0, 1, 0), so a copy at the origin goes
        // to (1, -1, 0).
        float e = C[r] + move[r], dt = 0;
        for (int k = 0; k < 3; ++k)
        {
            e -= D[r][k] * C[k];
            dt += D[r][k] * p.t[k];
        }
        n.t[r] = dt + e;
        for (int col = 0; col < 3; ++col)
        {
            float v = 0;
            for (int k = 0; k < 3; ++k)
                v += D[r][k] * p.m[k][col];
            // Scaling by column puts the zoom in front of the rotation, as BasePlacement does.
            n.m[r][col] = v * zd[col];
        }
    }
    return n;
}

// Seams -----------------------------------------------------------------------

void K3DArrayMeshController::FindArraySeams(SeamMap &map, const K3DMeshEditor &source, const Placement &first,
                                            const Placement &second) const
{
    const float gap2 = (float)(m_seamGap * m_seamGap);
    // The first copy's points, placed once.
    std::vector<std::vector<K3DFloatVector>> placed(source.GetPatchCount());
    for (uint32_t j = 0; j < source.GetPatchCount(); ++j)
    {
        const Patch *pPatch = source.GetPatchAt(j);
        // An excluded patch keeps an empty row, so that j remains the patch's index in the source.
        if (IsExcluded(pPatch))
            continue;
        for (uint32_t k = 0; k < pPatch->GetPointCount(); ++k)
            placed[j].push_back(Place(first, pPatch->m_positions[k]));
    }
    for (uint32_t i = 0; i < source.GetPatchCount(); ++i)
    {
        const Patch *pPatch = source.GetPatchAt(i);
        if (IsExcluded(pPatch))
            continue;
        for (uint32_t q = 0; q < pPatch->GetPointCount(); ++q)
        {
            const K3DFloatVector A = Place(second, pPatch->m_positions[q]);
            // Starting above the limit lets a distance of exactly the gap be accepted and leaves a
            // failed search rejected. With a gap of 0, best starts at 1 and only coincident points
            // reach 0.
            float best = gap2 + 1;
            PointKey found(0, 0);
            for (uint32_t j = 0; j < placed.size(); ++j)
                for (uint32_t k = 0; k < placed[j].size(); ++k)
                {
                    const float d = Distance2(A, placed[j][k]);
                    // The strict comparison keeps the earliest of equally near points, which makes
                    // the pairing repeatable.
                    if (d < best)
                    {
                        best = d;
                        found = PointKey(j, k);
                    }
                }
            if (best <= gap2)
                map[found].push_back(PointKey(i, q));
        }
    }
}

// Snaps the partners in the copy starting at patch index next onto their base points in the copy
// starting at prev, then hands each group to ShrinkPoints. Map indices are relative to a copy, so
// the starts are added to them. With bCheck, partners further away than the gap are left alone.
void K3DArrayMeshController::WeldArraySeam(K3DMeshEditor &editor, uint32_t prev, uint32_t next, const SeamMap &map,
                                           bool bCheck) const
{
    const float gap = (float)m_seamGap;
    for (const auto &entry : map)
    {
        Patch *pBase = editor.GetPatchAt(prev + entry.first.first);
        const uint32_t k = entry.first.second;
        // The pairs were found on the source, so each index is checked against the copy before
        // use.
        if (pBase == nullptr || k >= pBase->GetPointCount())
            continue;
        const K3DFloatVector P = pBase->m_positions[k], N = pBase->m_normals[k];
        KSystem::KArraySet<K3DMeshEditor::PatchPoint> points;
        points.Insert(K3DMeshEditor::PatchPoint{pBase, k});
        for (const PointKey &partner : entry.second)
        {
            Patch *pPatch = editor.GetPatchAt(next + partner.first);
            const uint32_t q = partner.second;
            if (pPatch == nullptr || q >= pPatch->GetPointCount())
                continue;
            if (bCheck && std::sqrt(Distance2(pPatch->m_positions[q], P)) > gap)
                continue;
            // Position and normal are taken from the base point first, so the group already
            // coincides when it is merged.
            pPatch->m_positions[q] = P;
            pPatch->m_normals[q] = N;
            pPatch->MarkGeometry();
            points.Insert(K3DMeshEditor::PatchPoint{pPatch, q});
        }
        // A group holding just the base point has nothing to merge.
        if (points.GetLength() > 1)
            editor.ShrinkPoints(points, 0);
    }
}

// Apply -----------------------------------------------------------------------

K3DMeshEditor *K3DArrayMeshController::ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource)
{
    if (pTarget == nullptr || m_arrayCount < 1)
        return pTarget;
    const int32_t nCopies = m_arrayCount < k3dMaxArrayCopies ? m_arrayCount : k3dMaxArrayCopies;
    const K3DMeshEditor *pFrom = pTarget;
    if (!m_keepOriginal)
    {
        pTarget->RemoveAllPatches();
        // Without a separate source there is nothing left to copy, and the emptied target is
        // returned.
        if (pSource == nullptr || pSource == pTarget)
            return pTarget;
        pFrom = pSource;
    }
    // Read before copies are appended: when source and target are the same editor, a live count
    // would make the loop copy its own copies.
    const uint32_t S = pFrom->GetPatchCount();

    Placement placement = BasePlacement();
    SeamMap seams;
    // One search serves the whole array. With a zoom delta of 1, each step is the same rigid
    // motion, so points that meet between copies 1 and 2 also meet between 2 and 3.
    if (m_seamFlag && nCopies > 1)
        FindArraySeams(seams, *pFrom, placement, NextPlacement(placement));

    uint32_t nFirstCopy = pTarget->GetPatchCount(), nPrevious = nFirstCopy;
    for (int32_t n = 0; n < nCopies; ++n)
    {
        // Index of this copy's first patch; source patch i is expected at F + i by the weld.
        const uint32_t F = pTarget->GetPatchCount();
        const std::wstring suffix = L"." + std::to_wstring(n + 1);
        for (uint32_t i = 0; i < S; ++i)
        {
            const Patch *pOriginal = pFrom->GetPatchAt(i);
            Patch *pCopy = pTarget->CreatePatch();
            if (pCopy == nullptr)
                continue;
            // An excluded patch is not filled, but an empty named patch still takes its slot so
            // that later patches keep their offsets.
            const bool bCopied = !IsExcluded(pOriginal);
            if (bCopied && pCopy->CopyFrom(*pOriginal) != 0)
            {
                // The copy is not in the editor yet, so it is still released here.
                delete pCopy;
                continue;
            }
            KSystem::KString name = pOriginal->GetName();
            // Copies are numbered from 1: a patch "a" yields "a.1", "a.2" and so on.
            name.AppendText(suffix.c_str());
            pCopy->SetName(name.GetTerminatedText());
            if (bCopied)
            {
                for (uint32_t k = 0; k < pCopy->GetPointCount(); ++k)
                {
                    pCopy->m_positions[k] = Place(placement, pCopy->m_positions[k]);
                    pCopy->m_normals[k] = Turn(placement, pCopy->m_normals[k]);
                }
                pCopy->MarkAll();
            }
            if (pTarget->InsertPatchAt(pTarget->GetPatchCount(), pCopy) < 0)
                delete pCopy;
        }
        // Runs once the whole copy is in place, since a seam may join different patches. The
        // distance check is off because the pairs were measured between neighbours.
        if (m_seamFlag && n > 0)
            WeldArraySeam(*pTarget, nPrevious, F, seams, false);
        nPrevious = F;
        placement = NextPlacement(placement);
    }
    // Joins the last copy to the first, where the pairs are not known to meet, so the distance is
    // checked. Four copies turned by 90 degrees without a move close into a ring and can be
    // welded, while three leave an opening.
    if (m_seamFlag && nCopies > 1)
        WeldArraySeam(*pTarget, nPrevious, nFirstCopy, seams, true);
    pTarget->SetModified();
    return pTarget;
}

} // namespace KovaraGL
