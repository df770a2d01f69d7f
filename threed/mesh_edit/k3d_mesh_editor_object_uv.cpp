// Texture coordinates of the editor object's patches: planar, cylindrical
// and spherical projections, three ways of unfolding a patch grid flat from
// its edge lengths (by mean lengths, from reference lines with fans around
// collapsed poles, onto the mean normal plane), and the packing of the
// mapped regions side by side into the material's texture.
//
// Regions or blocks of zero extent (one point, coincident points, rings on
// top of each other) never divide by zero: a zero extent counts as 1 in the
// scales, and a zero radius or step leaves the point at its target, so every
// coordinate written is finite.
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include "common/kovaragl/kgl_area_allocator.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/math/k3d_matrix.h"
#include "threed/model/k3d_material.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace KovaraGL {

namespace {

typedef K3DMeshEditor::Patch Patch;

const float kPi2Float = 6.2831855f;
const double kPi2 = 6.283185307179586;

// Subtraction is done in double so that two close points far from the origin keep as much of their
// float difference as possible; coincident points give exactly 0, which the callers test for
// before dividing.
double Distance(const K3DFloatVector &a, const K3DFloatVector &b)
{
    const double x = (double)a.x - b.x, y = (double)a.y - b.y, z = (double)a.z - b.z;
    return std::sqrt(x * x + y * y + z * z);
}

// The fit of a size into a cell: a zero extent drops its term, both zero
// give 1.
double Fit(double width, double cellWidth, double height, double cellHeight)
{
    const bool bWidth = width > 0, bHeight = height > 0;
    // The smaller of the two ratios is the largest uniform scale that still keeps both sides
    // inside: 4 by 1 into 2 by 2 gives min(0.5, 2) = 0.5.
    if (bWidth && bHeight)
        return std::min(cellWidth / width, cellHeight / height);
    if (bWidth)
        return cellWidth / width;
    if (bHeight)
        return cellHeight / height;
    return 1.0;
}

// Grows the bounds to hold (u, v). The first point has to overwrite them instead of extending
// them: callers hand in zeroed bounds, and taking a minimum or maximum with those zeros would drag
// the origin into every region. The distance field is left alone.
void Widen(K3DMeshEditorObject::UVBounds &bounds, bool bFirst, float u, float v)
{
    if (bFirst)
    {
        bounds.minU = bounds.maxU = u;
        bounds.minV = bounds.maxV = v;
        return;
    }
    bounds.minU = std::min(bounds.minU, u);
    bounds.maxU = std::max(bounds.maxU, u);
    bounds.minV = std::min(bounds.minV, v);
    bounds.maxV = std::max(bounds.maxV, v);
}

// The grid index of block point (i, j): wrapped for reading geometry, or
// unwrapped and refused past the grid for writing.
struct BlockGrid
{
    // C and L are the patch's point counts, sc and sl the block's first column and line. A block
    // of n steps has n + 1 points per direction, so on a closed patch its last column or line may
    // lie one past the grid and mean the first one again.
    const Patch *patch;
    uint32_t C, L, sc, sl;

    explicit BlockGrid(const K3DMeshEditorObject::UVBlock &block)
        : patch(block.patch), C(block.patch->GetColumnCount()), L(block.patch->GetLineCount()), sc(block.column.start),
          sl(block.line.start)
    {}
    // Points are stored line after line, column varying fastest. With C = 8 and sc = 6, block
    // column 2 reads grid column 0.
    uint32_t Wrapped(uint32_t i, uint32_t j) const { return (sc + i) % C + ((sl + j) % L) * C; }
    // Tests the unwrapped sum on purpose. The seam point reached by wrapping already belongs to
    // the first column or line, and writing it again would overwrite that coordinate with the one
    // from the far side of the block.
    bool Inside(uint32_t i, uint32_t j) const { return sc + i < C && sl + j < L; }
    K3DFloatVector Position(uint32_t i, uint32_t j) const { return patch->GetPosition(Wrapped(i, j)); }
};

// Writes block-local coordinates (nc + 1 by nl + 1, column-major inside a
// line) into the points inside the grid.
void WriteBlock(const K3DMeshEditorObject::UVBlock &block, const std::vector<double> &uv)
{
    const BlockGrid grid(block);
    Patch *pPatch = block.patch;
    const uint32_t nc = block.column.steps, nl = block.line.steps;
    for (uint32_t j = 0; j <= nl; ++j)
        for (uint32_t i = 0; i <= nc; ++i)
            if (grid.Inside(i, j))
            {
                // With nc = 3, point (1, 2) starts at 2 * (2 * 4 + 1) = 18.
                const size_t k = 2 * (j * (nc + 1) + i);
                pPatch->SetUV(grid.Wrapped(i, j), (float)uv[k], (float)uv[k + 1]);
            }
    pPatch->SetModified();
}

// The block centred in its cell at the fit times 0.95.
void FitBlockIntoCell(const K3DMeshEditorObject::UVBlock &block, const K3DMeshEditorObject::UVBlockWalker &walker,
                      const K3DMeshEditorObject::UVCell &cell)
{
    K3DMeshEditorObject::UVBounds b{};
    if (!K3DMeshEditorObject::GetBlockUVBounds(block, walker, b))
        return;
    // The 0.95 leaves a margin so that neighbouring cells do not touch. For u from 0 to 4 and a
    // cell 2 wide at 0, with the height not limiting, z is 0.475 and the offset 1 - 2 * 0.475 =
    // 0.05, so the block ends up from 0.05 to 1.95.
    const double z = Fit(b.maxU - b.minU, cell.width, b.maxV - b.minV, cell.height) * 0.95;
    const K3DMeshEditorObject::UVTransform t{(float)z,
                                             0,
                                             0,
                                             (float)z,
                                             (float)(cell.width * 0.5 + cell.u - (b.minU + b.maxU) * 0.5 * z),
                                             (float)(cell.height * 0.5 + cell.v - (b.minV + b.maxV) * 0.5 * z)};
    K3DMeshEditorObject::TransformBlockUV(block, walker, t);
}

// The runs of a patch's column (direction 1) or line (direction 0) steps
// that carry faces, with the running start of every step (steps + 1
// entries) and the total of the step means.
float MeasureSteps(const Patch &patch, int direction, std::vector<K3DMeshEditorObject::UVSegment> &segments,
                   std::vector<float> &starts)
{
    const uint32_t C = patch.GetColumnCount(), L = patch.GetLineCount();
    const bool bColumns = direction == 1;
    const uint32_t n = bColumns ? C : L, across = bColumns ? L : C;
    // A closed direction has one more step, from the last column or line back to the first; the
    // modulo on s + 1 below supplies its far end.
    const uint32_t steps = patch.IsClosed(bColumns ? 0 : 1) ? n : n - 1;
    const uint32_t faceAcross = bColumns ? patch.GetFaceLineCount() : patch.GetFaceColumnCount();
    float total = 0;
    starts.assign(1, 0.0f);
    K3DMeshEditorObject::UVSegment current{0, 0, 0, 0};
    for (uint32_t s = 0; s < steps; ++s)
    {
        double sum = 0, maximum = 0;
        bool bFaces = false;
        for (uint32_t j = 0; j < across; ++j)
        {
            const uint32_t a = bColumns ? patch.PointIndex(s, j) : patch.PointIndex(j, s);
            const uint32_t b = bColumns ? patch.PointIndex((s + 1) % n, j) : patch.PointIndex(j, (s + 1) % n);
            const double d = Distance(patch.GetPosition(a), patch.GetPosition(b));
            sum += d;
            maximum = std::max(maximum, d);
            // Faces are looked up by their lowest corner, and an open direction has fewer faces
            // than points, so the last j may have an edge to measure but no face to ask about.
            if (j < faceAcross && patch.GetFaceByte(a) != 0)
                bFaces = true;
        }
        const float mean = (float)(sum / across);
        total += mean;
        starts.push_back(total);
        // A step without faces ends the run. With 8 steps and only step 3 empty, the segments are
        // start 0 with 3 steps and start 4 with 4 steps. They cover points 0 to 3 and 4 to 8, so
        // consecutive runs share no point. Runs meeting at the seam of a closed patch stay
        // separate.
        if (!bFaces)
        {
            if (current.steps > 0)
                segments.push_back(current);
            current = K3DMeshEditorObject::UVSegment{s + 1, 0, 0, 0};
            continue;
        }
        current.steps++;
        current.meanSum += mean;
        current.maxSum += (float)maximum;
    }
    // The last run has no faceless step after it to push it, so it is added here.
    if (current.steps > 0)
        segments.push_back(current);
    return total;
}

} // namespace

bool K3DMeshEditorObject::HasSelectedPointsIn(const Patch *pPatch) const
{
    for (uint32_t i = 0; i < m_setSelectPoints.GetLength(); ++i)
        if (m_setSelectPoints[i].patch == pPatch)
            return true;
    return false;
}

int32_t K3DMeshEditorObject::PackedAreaLength(float extent, float scale)
{
    // Nearest, ties to even (the threads' default rounding); an area is at
    // least one unit so that the allocator places it.
    const float length = extent * scale + 0.5f;
    // The comparison is negated so that NaN also enters this branch, where it yields 1. Values too
    // large for the cast below yield 2147483520, the largest float under 2^31. For ordinary values
    // the added half pushes the rounding upward: 10.3 becomes 10.8 and then 11, while 10.0 becomes
    // 10.5 and goes to the even 10.
    if (!(length < 2147483520.0f))
        return length >= 1 ? 0x7FFFFF80 : 1;
    return std::max<int32_t>(1, (int32_t)std::nearbyint(length));
}

// Maps one point; function is method * 3 + axis, so 4 is the cylinder around axis 1. The curved
// methods add the point's distance from the axis or centre to the running sum in distance, which
// the caller averages; the planar one leaves it untouched and ignores the centre.
void K3DMeshEditorObject::ProjectPoint(int function, const double p[3], const K3DFloatVector &center, double &distance,
                                       float uv[2])
{
    const int method = function / 3, axis = function % 3;
    if (method == 0)
    {
        // The tables choose the two coordinates that span the plane across each axis: axis 0 takes
        // (z, y), axis 1 takes (x, -z) and axis 2 takes (x, y).
        static const int kU[3] = {2, 0, 0}, kV[3] = {1, 2, 1};
        uv[0] = (float)p[kU[axis]];
        uv[1] = (float)(axis == 1 ? -p[kV[axis]] : p[kV[axis]]);
        return;
    }
    const double d[3] = {p[0] - center.x, p[1] - center.y, p[2] - center.z};
    double a, b;
    if (axis == 0)
        a = d[1], b = d[2];
    else if (axis == 1)
        a = d[2], b = d[0];
    else
        a = -d[1], b = d[0];
    const double h = d[axis];
    const double r = std::sqrt(a * a + b * b);
    // The angle lies between -pi and pi, and a point on the axis gets an angle from atan2 without
    // any division.
    uv[0] = (float)std::atan2(a, b);
    if (method == 1)
    {
        // The height is the raw coordinate, not the one relative to the centre; a later offset
        // moves the whole region anyway.
        uv[1] = (float)p[axis];
        distance += r;
    }
    else
    {
        // The polar angle runs from 0 at the negative end of the axis to pi at the positive end: r
        // = 0 with h = -1 gives 0, and r = 0 with h = 1 gives pi.
        uv[1] = (float)std::atan2(r, -h);
        distance += std::sqrt(r * r + h * h);
    }
}

// Works in two passes. The first projects each patch in its own units and collects its bounds; the
// second moves and scales all of them with one common factor, so that patches keep their relative
// sizes. That factor needs the largest extent, which is known only after the first pass.
void K3DMeshEditorObject::ProjectUV(const UVProjection &projection, K3DMeshEditorInterface *pInterface)
{
    K3DMeshEditorInterface *pTarget = pInterface != nullptr ? pInterface : this;
    // Runs before the selection is consulted, because both the patch filter below and the choice
    // of points read it.
    PruneSelection();
    struct Entry
    {
        Patch *patch;
        UVBounds bounds;
    };
    std::vector<Entry> work;
    // The object's own patches: its selection names them.
    for (uint32_t i = 0; i < GetPatchCount(); ++i)
    {
        Patch *pPatch = GetPatchAt(i);
        if (pPatch == nullptr || (projection.m_bSelectedOnly && !HasSelectedPointsIn(pPatch)))
            continue;
        UVBounds bounds{0, 0, 0, 0, 0};
        if (ProjectPatchUV(pPatch, bounds, projection, pTarget))
            work.push_back(Entry{pPatch, bounds});
    }
    if (work.empty())
        return;

    // The target is one unit square unless the material has a texture with a size and does not
    // tile; then coordinates are laid out in that image's pixel dimensions.
    float texW = 1, texH = 1;
    K3DMaterial *pMaterial = pTarget->GetMaterial(0);
    if (pMaterial != nullptr && (pMaterial->FaceAttribute().flagsShading & shadingTextureTiling) == 0)
    {
        int slot = 0;
        if (pMaterial->GetTexture(0) == nullptr)
            slot = pMaterial->FindTextureTypeOf(0);
        KGLImageObject *pImage = slot >= 0 && slot <= 4 ? pMaterial->GetTexture(slot) : nullptr;
        if (pImage != nullptr)
        {
            const KGLSize size = pImage->GetImageSize();
            // An image without pixels leaves the unit target.
            if (size.w > 0 && size.h > 0)
                texW = (float)size.w, texH = (float)size.h;
        }
    }

    float largestW = 0, largestH = 0;
    for (const Entry &e : work)
    {
        largestW = std::max(largestW, e.bounds.maxU - e.bounds.minU);
        largestH = std::max(largestH, e.bounds.maxV - e.bounds.minV);
    }
    // A region without extent would make the scales infinite.
    if (!(largestW > 0))
        largestW = 1;
    if (!(largestH > 0))
        largestH = 1;

    if (projection.m_bPackAreas)
    {
        // Scales the regions to whole units for the allocator so that the tighter of the two
        // largest extents becomes 1000, just under the 1024 starting area. Extents of 2 and 4 give
        // min(500, 250) = 250.
        const float B = std::min(1000.0f / largestW, 1000.0f / largestH);
        std::vector<KGLSize> sizes(work.size());
        for (size_t i = 0; i < work.size(); ++i)
        {
            const UVBounds &b = work[i].bounds;
            sizes[i] = KGLSize(PackedAreaLength(b.maxU - b.minU, B), PackedAreaLength(b.maxV - b.minV, B));
        }
        KGLAreaAllocator allocator(atlasFlagExpandPOT, KGLSize(1024, 1024), KGLSize(0x7FFFFFFF, 0x7FFFFFFF));
        std::vector<KGLAreaNode *> nodes(work.size(), nullptr);
        allocator.AllocateAreas(nodes.data(), sizes.data(), (uint32_t)work.size(), nullptr);
        // X and Y become the last occupied unit in each direction over all placed areas, held in
        // 64 bits because a position plus a size may exceed 32.
        int64_t X = 0, Y = 0;
        for (const KGLAreaNode *pNode : nodes)
            if (pNode != nullptr)
            {
                X = std::max<int64_t>(X, (int64_t)pNode->x + pNode->usedWidth - 1);
                Y = std::max<int64_t>(Y, (int64_t)pNode->y + pNode->usedHeight - 1);
            }
        // The first factor is texture size per allocator unit, with the occupied area widened
        // slightly; multiplying by B turns it into texture size per projected unit, which is what
        // the coordinates need.
        const float N = std::min(texW / (float)(X + 2), texH / (float)(Y + 2)) * B;
        for (size_t i = 0; i < work.size(); ++i)
        {
            if (nodes[i] == nullptr)
                continue;
            const float scale[2] = {N, N};
            // Sends the region's minimum to its area's corner. With x = 500, B = 250, minU = 1 and
            // N = 0.4, the offset is (2 - 1) * 0.4 = 0.4, and minU lands on 0.8, which is x / B *
            // N.
            const float offset[2] = {((float)nodes[i]->x / B - work[i].bounds.minU) * N,
                                     ((float)nodes[i]->y / B - work[i].bounds.minV) * N};
            TransformPatchUV(work[i].patch, work[i].bounds, scale, offset, projection, pTarget);
        }
        return;
    }

    // Without packing every region is centred on the same spot of the texture, so regions of
    // several patches overlap. For u from -1 to 3, S = 100 and texW = 512, the offset is 256 - 2 *
    // 50 = 156, giving 56 to 456.
    const float S = std::min(texW / largestW, texH / largestH);
    for (Entry &e : work)
    {
        const float scale[2] = {S, S};
        const float offset[2] = {texW * 0.5f - (e.bounds.maxU + e.bounds.minU) * (S * 0.5f),
                                 texH * 0.5f - (e.bounds.maxV + e.bounds.minV) * (S * 0.5f)};
        TransformPatchUV(e.patch, e.bounds, scale, offset, projection, pTarget);
    }
}

namespace {

// The points to map: the patch's selected points with their weights, or
// every point with weight 1.
void TargetPoints(K3DSelectPointSet &out, const K3DSelectPointSet &selected, Patch *pPatch, bool bSelectedOnly)
{
    out.RemoveAll();
    if (bSelectedOnly)
    {
        for (uint32_t i = 0; i < selected.GetLength(); ++i)
            if (selected[i].patch == pPatch && selected[i].index < pPatch->GetPointCount())
                out.Add(selected[i]);
        return;
    }
    for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
        out.Add(K3DMeshEditor::SelectPoint{pPatch, p, 1.0f});
}

} // namespace

// Returns false, without having written any coordinate, for an invalid method or axis or when
// there is no point to map. On success bounds encloses the coordinates as they stand on return and
// its distance is the mean over the mapped points.
bool K3DMeshEditorObject::ProjectPatchUV(Patch *pPatch, UVBounds &bounds, const UVProjection &projection,
                                         K3DMeshEditorInterface *pInterface)
{
    if (projection.m_nMethod >= 3)
        return UnfoldPatchUV(pPatch, bounds, projection, pInterface);
    if (projection.m_nMethod < 0 || projection.m_nAxis < 0 || projection.m_nAxis > 2)
        return false;
    K3DSelectPointSet set;
    TargetPoints(set, m_setSelectPoints, pPatch, projection.m_bSelectedOnly != 0);
    if (set.GetLength() == 0)
        return false;
    const int function = projection.m_nMethod * 3 + projection.m_nAxis;
    const float(*m)[3] = projection.m_matRotation;
    bounds.distance = 0;
    for (uint32_t i = 0; i < set.GetLength(); ++i)
    {
        const K3DFloatVector v = pPatch->GetPosition(set[i].index);
        double p[3] = {v.x, v.y, v.z};
        if (projection.m_bTransform)
        {
            // The three inputs are copied first because p is overwritten row by row. The matrix is
            // applied before the translation, and the projection centre is compared with the
            // result, so it is expressed in the transformed space.
            const double x = p[0], y = p[1], z = p[2];
            p[0] = (double)m[0][0] * x + (double)m[0][1] * y + (double)m[0][2] * z + projection.m_vTranslate.x;
            p[1] = (double)m[1][0] * x + (double)m[1][1] * y + (double)m[1][2] * z + projection.m_vTranslate.y;
            p[2] = (double)m[2][0] * x + (double)m[2][1] * y + (double)m[2][2] * z + projection.m_vTranslate.z;
        }
        float uv[2];
        ProjectPoint(function, p, projection.m_vCenter, bounds.distance, uv);
        pPatch->SetUV(set[i].index, uv[0], uv[1]);
        Widen(bounds, i == 0, uv[0], uv[1]);
    }
    pPatch->SetModified();
    // The set is known not to be empty here, so the mean is defined.
    bounds.distance /= set.GetLength();
    if (projection.m_nMethod == 1)
    {
        // Turns the cylinder's angle into arc length at the mean radius so that u and v share one
        // unit. With a mean radius of 2, a full turn from -pi to pi becomes about -6.283 to 6.283;
        // v already is a length.
        const float scale[2] = {(float)bounds.distance, 1.0f};
        const float offset[2] = {0, 0};
        TransformPatchUV(pPatch, bounds, scale, offset, projection, pInterface);
    }
    pInterface->NotifyUpdateVertex(set);
    return true;
}

// Applies scale and offset to the same points that were projected and keeps bounds in step with
// them, so the caller can go on using it. The scales must not be negative, since minimum and
// maximum are transformed separately and would change places. Selection weights do not soften the
// change.
void K3DMeshEditorObject::TransformPatchUV(Patch *pPatch, UVBounds &bounds, const float scale[2], const float offset[2],
                                           const UVProjection &projection, K3DMeshEditorInterface *pInterface)
{
    K3DSelectPointSet set;
    TargetPoints(set, m_setSelectPoints, pPatch, projection.m_bSelectedOnly != 0);
    for (uint32_t i = 0; i < set.GetLength(); ++i)
    {
        const Patch::UV uv = pPatch->GetUV(set[i].index);
        pPatch->SetUV(set[i].index, uv.u * scale[0] + offset[0], uv.v * scale[1] + offset[1]);
    }
    bounds.minU = bounds.minU * scale[0] + offset[0];
    bounds.maxU = bounds.maxU * scale[0] + offset[0];
    bounds.minV = bounds.minV * scale[1] + offset[1];
    bounds.maxV = bounds.maxV * scale[1] + offset[1];
    if (set.GetLength() == 0)
        return;
    pPatch->SetModified();
    pInterface->NotifyUpdateVertex(set);
}

// Lays out the whole patch block by block even when only selected points are wanted, because a
// point's place depends on its neighbours; the unselected points get their old coordinates back at
// the end. Methods 3, 4 and 5 choose the layout. Returning false before the first write leaves the
// patch's coordinates as they were.
bool K3DMeshEditorObject::UnfoldPatchUV(Patch *pPatch, UVBounds &bounds, const UVProjection &projection,
                                        K3DMeshEditorInterface *pInterface)
{
    const uint32_t C = pPatch->GetColumnCount(), L = pPatch->GetLineCount();
    const uint32_t nGrid = C * L;
    if (nGrid == 0 || projection.m_nMethod > 5)
        return false;

    const KSystem::KArray<Patch::UV> saved(pPatch->m_uvs);
    // One bit per grid point, highest bit first: point 10 is mask 0x20 in byte 1. Without the
    // selection filter all bits are set.
    std::vector<uint8_t> bits((nGrid + 7) / 8, projection.m_bSelectedOnly ? 0 : 0xFF);
    if (projection.m_bSelectedOnly)
        for (uint32_t i = 0; i < m_setSelectPoints.GetLength(); ++i)
        {
            const SelectPoint &s = m_setSelectPoints[i];
            if (s.patch == pPatch && s.index < nGrid)
                bits[s.index / 8] |= (uint8_t)(0x80 >> (s.index % 8));
        }

    std::vector<UVSegment> columns, lines;
    std::vector<float> columnStarts, lineStarts;
    const float extentU = MeasureSteps(*pPatch, 1, columns, columnStarts);
    const float extentV = MeasureSteps(*pPatch, 0, lines, lineStarts);
    if (columns.empty() || lines.empty())
        return false;

    // Gives every grid point a plain start at its running mean lengths. Points that belong to no
    // block, because the steps around them carry no faces, keep these values.
    for (uint32_t l = 0; l < L; ++l)
        for (uint32_t c = 0; c < C; ++c)
            pPatch->SetUV(c, l, columnStarts[c], lineStarts[l]);
    // The normal plane layout reads the stored face normals, so they have to be brought up to date
    // before the blocks are visited.
    if (projection.m_nMethod == 5)
        pPatch->UpdateFaceNormals();

    // Cells line up edge to edge: each column run takes its mean length in u and each line run its
    // own in v. Faceless steps contribute nothing, so they leave no gap between cells.
    float originU = 0;
    for (const UVSegment &column : columns)
    {
        float originV = 0;
        for (const UVSegment &line : lines)
        {
            const UVBlock block{pPatch, column, line};
            const UVCell cell{originU, originV, column.meanSum, line.meanSum};
            if (projection.m_nMethod == 3)
                LayOutBlockByMeanLength(block, cell);
            else if (projection.m_nMethod == 4)
            {
                // The walker is filled only when a pole is found, and the short-circuit makes sure
                // that the fan is its only reader.
                UVBlockWalker walker;
                if (projection.m_bFindPoles && FindBlockPole(block, walker))
                    LayOutBlockAsFan(block, walker, cell);
                else
                    LayOutBlockFromReferenceLines(block, cell, extentU, extentV);
            }
            else
                LayOutBlockOnNormalPlane(block, cell);
            originV += line.meanSum;
        }
        originU += column.meanSum;
    }

    K3DSelectPointSet set;
    for (uint32_t p = 0; p < nGrid; ++p)
    {
        // Bounds are gathered only from points that keep their new coordinates; the restored ones
        // must not influence the scale chosen later by the caller.
        if ((bits[p / 8] & (0x80 >> (p % 8))) == 0)
        {
            pPatch->m_uvs[p] = saved[p];
            continue;
        }
        const Patch::UV uv = pPatch->GetUV(p);
        Widen(bounds, set.GetLength() == 0, uv.u, uv.v);
        set.Add(SelectPoint{pPatch, p, 1.0f});
    }
    bounds.distance = 1;
    pPatch->SetModified();
    if (set.GetLength() == 0)
        return false;
    pInterface->NotifyUpdateVertex(set);
    return true;
}

// The plain walk: the inner loop goes along a line's columns and the outer one from line to line,
// starting at the block's first point.
K3DMeshEditorObject::UVBlockWalker K3DMeshEditorObject::BlockWalker(const UVBlock &block)
{
    return UVBlockWalker{0, 0, block.column.steps, 1, 0, block.line.steps, 0, 1, 0, -1, false};
}

// Looks for exactly one collapsed side and sets up a walk whose outer steps lead away from it, so
// that ring 0 is the pole. If both opposite sides collapse, that direction is rejected and the
// other is tried. When it returns false the walker has not been written.
bool K3DMeshEditorObject::FindBlockPole(const UVBlock &block, UVBlockWalker &walker)
{
    const BlockGrid grid(block);
    const uint32_t nc = block.column.steps, nl = block.line.steps;
    // Whether every point of block line j (bLine) or block column j has one
    // non-zero degenerate value.
    auto collapses = [&](bool bLine, uint32_t j) {
        const uint32_t n = bLine ? nc : nl;
        const uint32_t v = block.patch->GetDegenerateValue(bLine ? grid.Wrapped(0, j) : grid.Wrapped(j, 0));
        if (v == 0)
            return false;
        for (uint32_t k = 1; k <= n; ++k)
            if (block.patch->GetDegenerateValue(bLine ? grid.Wrapped(k, j) : grid.Wrapped(j, k)) != v)
                return false;
        return true;
    };
    const bool firstLine = collapses(true, 0), lastLine = collapses(true, nl);
    const bool firstColumn = collapses(false, 0), lastColumn = collapses(false, nc);
    if (firstLine != lastLine)
        walker = firstLine ? UVBlockWalker{0, 0, nc, 1, 0, nl, 0, 1, 1, 0, false}
                           : UVBlockWalker{0, nl, nc, 1, 0, nl, 0, -1, 1, 1, false};
    else if (firstColumn != lastColumn)
        walker = firstColumn ? UVBlockWalker{0, 0, nl, 0, 1, nc, 1, 0, 0, 2, false}
                             : UVBlockWalker{nc, 0, nl, 0, 1, nc, -1, 0, 0, 3, false};
    else
        return false;
    walker.closed = true;
    // The fan counts as closed only if the two ends of each ring beyond the pole carry the same
    // non-zero degenerate value; a single ring that differs makes it open.
    for (uint32_t r = 1; r <= walker.outerCount; ++r)
    {
        const uint32_t c0 = walker.column + r * walker.outerColumnStep, l0 = walker.line + r * walker.outerLineStep;
        const uint32_t c1 = c0 + walker.innerCount * walker.innerColumnStep;
        const uint32_t l1 = l0 + walker.innerCount * walker.innerLineStep;
        const uint32_t v = block.patch->GetDegenerateValue(grid.Wrapped(c0, l0));
        if (v == 0 || v != block.patch->GetDegenerateValue(grid.Wrapped(c1, l1)))
        {
            walker.closed = false;
            break;
        }
    }
    return true;
}

void K3DMeshEditorObject::LayOutBlockByMeanLength(const UVBlock &block, const UVCell &cell)
{
    const BlockGrid grid(block);
    const Patch &patch = *block.patch;
    const uint32_t C = grid.C, L = grid.L, nc = block.column.steps, nl = block.line.steps;
    std::vector<double> columnStart(nc + 2, 0.0), lineStart(nl + 2, 0.0);
    // The mean of a column step is taken over all lines of the patch, not just those of the block,
    // which gives blocks above one another identical column spacing. The line steps below do the
    // same over all columns.
    for (uint32_t i = 0; i <= nc; ++i)
    {
        const uint32_t c = (grid.sc + i) % C;
        double sum = 0;
        for (uint32_t j = 0; j < L; ++j)
            sum += Distance(patch.GetPosition(c, j), patch.GetPosition((c + 1) % C, j));
        columnStart[i + 1] = columnStart[i] + sum / L;
    }
    for (uint32_t j = 0; j <= nl; ++j)
    {
        const uint32_t l = (grid.sl + j) % L;
        double sum = 0;
        for (uint32_t i = 0; i < C; ++i)
            sum += Distance(patch.GetPosition(i, l), patch.GetPosition(i, (l + 1) % L));
        lineStart[j + 1] = lineStart[j] + sum / C;
    }
    const double Bw = columnStart[nc], Bh = lineStart[nl];
    // The scale never exceeds 0.98, so a block smaller than its cell is not enlarged. The
    // comparison also keeps a zero Bw or Bh from being divided by.
    const double k =
        std::min(cell.width < Bw ? cell.width / Bw * 0.98 : 0.98, cell.height < Bh ? cell.height / Bh * 0.98 : 0.98);
    Patch *pPatch = block.patch;
    for (uint32_t j = 0; j <= nl; ++j)
        for (uint32_t i = 0; i <= nc; ++i)
            if (grid.Inside(i, j))
                pPatch->SetUV(grid.Wrapped(i, j),
                              (float)(cell.u + cell.width * 0.5 - k * Bw * 0.5 + k * columnStart[i]),
                              (float)(cell.v + cell.height * 0.5 - k * Bh * 0.5 + k * lineStart[j]));
    pPatch->SetModified();
}

// Lays one line and one column out straight at their true edge lengths as a cross, then fills the
// four quadrants outward from it, each point derived from three neighbours already placed.
// Distortion therefore grows with the distance from the cross, which is why lines near the middle
// are preferred.
void K3DMeshEditorObject::LayOutBlockFromReferenceLines(const UVBlock &block, const UVCell &cell, float extentU,
                                                        float extentV)
{
    const BlockGrid grid(block);
    const uint32_t nc = block.column.steps, nl = block.line.steps;
    const uint32_t w = nc + 1;
    // lineEdge(i, j): from (i, j) to (i + 1, j); columnEdge(i, j): from
    // (i, j) to (i, j + 1).
    std::vector<double> lineEdge(nc * (nl + 1)), columnEdge((nc + 1) * nl);
    for (uint32_t j = 0; j <= nl; ++j)
        for (uint32_t i = 0; i < nc; ++i)
            lineEdge[j * nc + i] = Distance(grid.Position(i, j), grid.Position(i + 1, j));
    for (uint32_t j = 0; j < nl; ++j)
        for (uint32_t i = 0; i <= nc; ++i)
            columnEdge[j * w + i] = Distance(grid.Position(i, j), grid.Position(i, j + 1));

    std::vector<double> lineTotal(nl + 1, 0.0), columnTotal(nc + 1, 0.0);
    for (uint32_t j = 0; j <= nl; ++j)
        for (uint32_t i = 0; i < nc; ++i)
            lineTotal[j] += lineEdge[j * nc + i];
    for (uint32_t j = 0; j < nl; ++j)
        for (uint32_t i = 0; i <= nc; ++i)
            columnTotal[i] += columnEdge[j * w + i];
    // The longest candidate (those that do not run past the patch's last
    // line or column); one within 5% nearer the middle replaces it.
    auto choose = [](const std::vector<double> &totals, uint32_t start, uint32_t limit) {
        const double middle = (totals.size() - 1) * 0.5;
        int best = -1;
        double bestTotal = 0;
        for (uint32_t k = 0; k < totals.size() && start + k < limit; ++k)
        {
            const double t = totals[k];
            // Near totals are decided by position alone, even against a longer one: for 10, 8,
            // 10.3 the first stays chosen, since the third is within 5% but no nearer the middle.
            // For 10, 10.3, 9.9 the second wins.
            const bool bNear = best >= 0 && std::fabs(bestTotal - t) < bestTotal * 0.05;
            if (best < 0 || (bNear && std::fabs(k - middle) < std::fabs(best - middle)) || (!bNear && t > bestTotal))
            {
                best = (int)k;
                bestTotal = t;
            }
        }
        return best;
    };
    const int refLine = choose(lineTotal, grid.sl, grid.L);
    const int refColumn = choose(columnTotal, grid.sc, grid.C);
    if (refLine < 0 || refColumn < 0)
        return;
    const uint32_t rl = (uint32_t)refLine, rc = (uint32_t)refColumn;

    const double lineLength = lineTotal[rl], columnLength = columnTotal[rc];
    // Reference lengths longer than the patch's mean extent are shrunk to it, and shorter ones are
    // not stretched. The same factors are applied to every edge placed later.
    const double fu = lineLength > 0 ? std::min(1.0, extentU / lineLength) : 1.0;
    const double fv = columnLength > 0 ? std::min(1.0, extentV / columnLength) : 1.0;

    std::vector<double> uv(2 * w * (nl + 1), 0.0);
    std::vector<double> us(w), vs(nl + 1);
    us[0] = cell.u + (extentU - fu * lineLength) * 0.5;
    for (uint32_t i = 0; i < nc; ++i)
        us[i + 1] = us[i] + lineEdge[rl * nc + i] * fu;
    vs[0] = cell.v + (extentV - fv * columnLength) * 0.5;
    for (uint32_t j = 0; j < nl; ++j)
        vs[j + 1] = vs[j] + columnEdge[j * w + rc] * fv;
    for (uint32_t i = 0; i <= nc; ++i)
        uv[2 * (rl * w + i)] = us[i], uv[2 * (rl * w + i) + 1] = vs[rl];
    for (uint32_t j = 0; j <= nl; ++j)
        uv[2 * (j * w + rc)] = us[rc], uv[2 * (j * w + rc) + 1] = vs[j];

    // Completes a quad whose other corners are placed: D is diagonal to the new point P, A shares
    // P's line and B its column. One guess starts at A and goes parallel to D-B, the other starts
    // at B and goes parallel to D-A; P is their average. With D (0, 0), B (2, 0), A (0, 1) and
    // edges 2 and 1, both guesses are (2, 1).
    auto place = [&](int c, int l, int du, int dv) {
        const double *A = &uv[2 * (l * w + (c - du))];
        const double *B = &uv[2 * ((l - dv) * w + c)];
        const double *D = &uv[2 * ((l - dv) * w + (c - du))];
        // The edge arrays are indexed by an edge's lower end, so the lower column and line are
        // taken whichever way the quadrant runs.
        const uint32_t ec = (uint32_t)std::min(c, c - du), el = (uint32_t)std::min(l, l - dv);
        const double eu = lineEdge[el * nc + ec], ev = columnEdge[el * w + ec];
        double bd[2] = {B[0] - D[0], B[1] - D[1]}, ad[2] = {A[0] - D[0], A[1] - D[1]};
        const double nb = std::sqrt(bd[0] * bd[0] + bd[1] * bd[1]), na = std::sqrt(ad[0] * ad[0] + ad[1] * ad[1]);
        // If the two corners coincide the direction stays zero, and that guess is simply its
        // starting corner.
        if (nb > 0)
            bd[0] /= nb, bd[1] /= nb;
        if (na > 0)
            ad[0] /= na, ad[1] /= na;
        double *P = &uv[2 * (l * w + c)];
        P[0] = 0.5 * ((A[0] + bd[0] * fu * eu) + (B[0] + ad[0] * fv * ev));
        P[1] = 0.5 * ((A[1] + bd[1] * fu * eu) + (B[1] + ad[1] * fv * ev));
    };
    static const int kQuadrants[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    auto inBlock = [&](int c, int l) { return c >= 0 && l >= 0 && c <= (int)nc && l <= (int)nl; };
    for (const auto &q : kQuadrants)
    {
        const int du = q[0], dv = q[1];
        // Moves along the quadrant's diagonal; each round fills the rest of line dl and then the
        // rest of column dc. This order guarantees that the three corners place reads are
        // finished.
        for (int dc = (int)rc + du, dl = (int)rl + dv; inBlock(dc, dl); dc += du, dl += dv)
        {
            for (int c = dc; inBlock(c, dl); c += du)
                place(c, dl, du, dv);
            for (int l = dl + dv; inBlock(dc, l); l += dv)
                place(dc, l, du, dv);
        }
    }
    WriteBlock(block, uv);
    // The cross was centred using the whole patch's extents, so the block is still to be scaled
    // and moved into its own cell.
    FitBlockIntoCell(block, BlockWalker(block), cell);
}

// Places the block as rings around the pole, each built from the one before it. Ring 0 needs no
// step of its own: the buffer starts at zero, which puts all pole points at the origin.
void K3DMeshEditorObject::LayOutBlockAsFan(const UVBlock &block, const UVBlockWalker &walker, const UVCell &cell)
{
    const BlockGrid grid(block);
    const uint32_t nc = block.column.steps, w = nc + 1;
    std::vector<double> uv(2 * w * (block.line.steps + 1), 0.0);
    auto at = [&](uint32_t r, uint32_t k, uint32_t &i, uint32_t &j) {
        i = walker.column + r * walker.outerColumnStep + k * walker.innerColumnStep;
        j = walker.line + r * walker.outerLineStep + k * walker.innerLineStep;
    };
    double radius = 0;
    for (uint32_t r = 1; r <= walker.outerCount; ++r)
    {
        // A ring of innerCount edges has one more point; rim[k] is the edge leading to point k, so
        // rim[0] stays zero.
        const uint32_t spokes = walker.innerCount + 1;
        std::vector<double> radial(spokes), rim(spokes, 0.0);
        double radialSum = 0, perimeter = 0;
        for (uint32_t k = 0; k < spokes; ++k)
        {
            uint32_t i, j, pi, pj;
            at(r, k, i, j);
            at(r - 1, k, pi, pj);
            radial[k] = Distance(grid.Position(i, j), grid.Position(pi, pj));
            if (k > 0)
            {
                uint32_t qi, qj;
                at(r, k - 1, qi, qj);
                rim[k] = Distance(grid.Position(i, j), grid.Position(qi, qj));
            }
            radialSum += radial[k];
            perimeter += rim[k];
        }
        double scale = 1, span = kPi2Float;
        if (!walker.closed)
        {
            // For an open fan the radius is the sum of the mean radial lengths so far, and q
            // compares the ring's real length with a full circle of that radius. Radius 2 with a
            // length of 6.283 gives q = 0.5, a half circle. Above 1 the angle is capped at a full
            // turn and the radial lengths are reduced by q instead.
            radius += radialSum / spokes;
            // A first ring on the pole keeps its scale and a full span.
            double q = radius > 0 ? perimeter / (radius * kPi2) : 1.0;
            if (q > 1)
            {
                scale = 1 / q;
                q = 1;
            }
            span = q * kPi2;
        }
        // Splits the unused angle evenly, so the opening of an open fan is centred on angle 0,
        // which is the negative v direction in the target formula below. A span of pi runs from pi
        // / 2 to 3 pi / 2.
        double theta = (kPi2 - span) * 0.5;
        for (uint32_t k = 0; k < spokes; ++k)
        {
            // Angles are shared out in proportion to rim length; a ring of coincident points has
            // no length and keeps one angle.
            if (perimeter > 0)
                theta += span / perimeter * rim[k];
            uint32_t i, j, pi, pj;
            at(r, k, i, j);
            at(r - 1, k, pi, pj);
            const double *p = &uv[2 * (pj * w + pi)];
            const double s = scale * radial[k];
            const double len = std::sqrt(p[0] * p[0] + p[1] * p[1]) + s;
            const double target[2] = {-std::sin(theta) * len, -std::cos(theta) * len};
            const double dx = target[0] - p[0], dy = target[1] - p[1];
            const double d = std::sqrt(dx * dx + dy * dy);
            double *out = &uv[2 * (j * w + i)];
            // Without a step or a radial length the point takes the target.
            if (d > 0 && s > 0)
            {
                const double step = std::sqrt(d / s) / d;
                out[0] = p[0] + dx * step;
                out[1] = p[1] + dy * step;
            }
            else
                out[0] = target[0], out[1] = target[1];
        }
    }
    WriteBlock(block, uv);
    FitBlockIntoCell(block, walker, cell);
}

// Projects the block flat along an averaged face normal. Only nc by nl faces are read, as each
// belongs to its lowest corner, and each counts equally whatever its size because the normals are
// brought to unit length first.
void K3DMeshEditorObject::LayOutBlockOnNormalPlane(const UVBlock &block, const UVCell &cell)
{
    const BlockGrid grid(block);
    const uint32_t nc = block.column.steps, nl = block.line.steps;
    auto unitNormal = [&](uint32_t i, uint32_t j) {
        const K3DFloatVector n = block.patch->GetFaceNormal(grid.Wrapped(i, j));
        const double len = std::sqrt((double)n.x * n.x + (double)n.y * n.y + (double)n.z * n.z);
        return len > 0 ? K3DVector(n.x / len, n.y / len, n.z / len) : K3DVector(0, 0, 0);
    };
    K3DVector sum(0, 0, 0);
    for (uint32_t j = 0; j < nl; ++j)
        for (uint32_t i = 0; i < nc; ++i)
        {
            const K3DVector n = unitNormal(i, j);
            sum = K3DVector(sum.x + n.x, sum.y + n.y, sum.z + n.z);
        }
    // Normals that cancel out, or are all zero, give no usable direction; a fixed one then decides
    // the signs in the second pass.
    if (std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z) < 1e-5)
        sum = K3DVector(0, 0, -1);
    K3DVector oriented(0, 0, 0);
    for (uint32_t j = 0; j < nl; ++j)
        for (uint32_t i = 0; i < nc; ++i)
        {
            const K3DVector n = unitNormal(i, j);
            // Faces turned against the overall direction are flipped before summing, so that in a
            // block with mixed orientation they strengthen the average instead of cancelling it.
            const double sign = n.x * sum.x + n.y * sum.y + n.z * sum.z >= 0 ? 1.0 : -1.0;
            oriented = K3DVector(oriented.x + sign * n.x, oriented.y + sign * n.y, oriented.z + sign * n.z);
        }
    K3DMatrix m(1, 1, 1);
    m.RotateToDirection(K3DVector(-oriented.x, -oriented.y, -oriented.z));

    const uint32_t w = nc + 1;
    std::vector<double> uv(2 * w * (nl + 1));
    for (uint32_t j = 0; j <= nl; ++j)
        for (uint32_t i = 0; i <= nc; ++i)
        {
            const K3DFloatVector p = grid.Position(i, j);
            // Only the first two rows of the matrix are used; the third would give the depth along
            // the view direction, which a flat layout drops.
            uv[2 * (j * w + i)] = m.m00 * p.x + m.m01 * p.y + m.m02 * p.z;
            uv[2 * (j * w + i) + 1] = m.m10 * p.x + m.m11 * p.y + m.m12 * p.z;
        }
    WriteBlock(block, uv);
    const UVBlockWalker walker = BlockWalker(block);
    UVBounds b{};
    if (!GetBlockUVBounds(block, walker, b))
        return;
    const double bw = b.maxU - b.minU, bh = b.maxV - b.minV;
    // s1 is the fit as the block lies, s2 the fit after a quarter turn, where its width has to go
    // into the cell's height. A 4 by 1 block in a 1 by 4 cell fits at 0.25 upright but at 1 when
    // turned.
    const double s1 = Fit(bw, cell.width, bh, cell.height), s2 = Fit(bw, cell.height, bh, cell.width);
    if (s2 > s1)
    {
        TransformBlockUV(block, walker, UVTransform{0, (float)(0.95 * s2), (float)(-0.95 * s2), 0, 0, 0});
        return;
    }
    const double s = 0.95 * s1;
    TransformBlockUV(block, walker,
                     UVTransform{(float)s, 0, 0, (float)s,
                                 (float)(cell.width * 0.5 + cell.u - (b.minU + b.maxU) * 0.5 * s),
                                 (float)(cell.height * 0.5 + cell.v - (b.minV + b.maxV) * 0.5 * s)});
}

namespace {

// Calls visit(point index) for every walked point inside the grid.
template <class Visit>
void WalkBlock(const K3DMeshEditorObject::UVBlock &block, const K3DMeshEditorObject::UVBlockWalker &walker, Visit visit)
{
    const BlockGrid grid(block);
    for (uint32_t r = 0; r <= walker.outerCount; ++r)
        for (uint32_t k = 0; k <= walker.innerCount; ++k)
        {
            const uint32_t i = walker.column + r * walker.outerColumnStep + k * walker.innerColumnStep;
            const uint32_t j = walker.line + r * walker.outerLineStep + k * walker.innerLineStep;
            if (grid.Inside(i, j))
                visit(grid.Wrapped(i, j));
        }
}

} // namespace

// Returns false when no walked point lies inside the grid, and bounds is then unchanged; otherwise
// its previous content is replaced, except for the distance.
bool K3DMeshEditorObject::GetBlockUVBounds(const UVBlock &block, const UVBlockWalker &walker, UVBounds &bounds)
{
    bool bAny = false;
    WalkBlock(block, walker, [&](uint32_t p) {
        const Patch::UV uv = block.patch->GetUV(p);
        Widen(bounds, !bAny, uv.u, uv.v);
        bAny = true;
    });
    return bAny;
}

void K3DMeshEditorObject::TransformBlockUV(const UVBlock &block, const UVBlockWalker &walker, const UVTransform &t)
{
    WalkBlock(block, walker, [&](uint32_t p) {
        const Patch::UV uv = block.patch->GetUV(p);
        // u becomes a * u + c * v + e and v becomes b * u + d * v + f. Both are computed from the
        // pair read beforehand, so the new u does not leak into v.
        block.patch->SetUV(p, t.a * uv.u + t.c * uv.v + t.e, t.b * uv.u + t.d * uv.v + t.f);
    });
    block.patch->SetModified();
}

void K3DMeshEditorObject::ScaleBlockUV(const UVBlock &block, const UVBlockWalker &walker, float scale, float offsetU,
                                       float offsetV)
{
    TransformBlockUV(block, walker, UVTransform{scale, 0, 0, scale, offsetU, offsetV});
}

} // namespace KovaraGL
