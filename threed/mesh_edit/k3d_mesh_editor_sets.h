// The orders of the mesh editor's element types in sorted sets
// (KSystem::KArraySet) and the set types the editor hands around.
//
// A patch is compared by its address as an unsigned 32-bit number, so the
// elements of one patch stand together after sorting and the groups follow
// the patches' addresses, not their list positions.  Indices compare
// unsigned, a line's direction signed (lines before columns).  In
// PatchEdge and PatchLine the patch is stored last but compared first.  A
// SelectPoint's weight takes no part: inserting a point already present
// keeps the stored weight, and Sort places equal points where the selection
// sort would.
#pragma once

#include "common/kovara/ksys_array_set.h"
#include "threed/mesh_edit/k3d_mesh_editor.h"

namespace KSystem {

namespace MeshEditOrder {

inline int Unsigned(uint32_t a, uint32_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}
inline int Address(const void *a, const void *b)
{
    return Unsigned((uint32_t)(uintptr_t)a, (uint32_t)(uintptr_t)b);
}
template <class T> int PatchThenIndex(const T &a, const T &b)
{
    const int nOrder = Address(a.patch, b.patch);
    return nOrder != 0 ? nOrder : Unsigned(a.index, b.index);
}

} // namespace MeshEditOrder

template <> struct KArraySetOrder<KovaraGL::K3DMeshEditor::PatchPoint>
{
    static constexpr bool fieldwiseEqual = true;
    static int Compare(const KovaraGL::K3DMeshEditor::PatchPoint &a, const KovaraGL::K3DMeshEditor::PatchPoint &b)
    {
        return MeshEditOrder::PatchThenIndex(a, b);
    }
};

template <> struct KArraySetOrder<KovaraGL::K3DMeshEditor::PatchFace>
{
    static constexpr bool fieldwiseEqual = true;
    static int Compare(const KovaraGL::K3DMeshEditor::PatchFace &a, const KovaraGL::K3DMeshEditor::PatchFace &b)
    {
        return MeshEditOrder::PatchThenIndex(a, b);
    }
};

template <> struct KArraySetOrder<KovaraGL::K3DMeshEditor::SelectPoint>
{
    // Equal points may differ in weight.
    static constexpr bool fieldwiseEqual = false;
    static int Compare(const KovaraGL::K3DMeshEditor::SelectPoint &a, const KovaraGL::K3DMeshEditor::SelectPoint &b)
    {
        return MeshEditOrder::PatchThenIndex(a, b);
    }
};

template <> struct KArraySetOrder<KovaraGL::K3DMeshEditor::PatchEdge>
{
    static constexpr bool fieldwiseEqual = true;
    static int Compare(const KovaraGL::K3DMeshEditor::PatchEdge &a, const KovaraGL::K3DMeshEditor::PatchEdge &b)
    {
        int nOrder = MeshEditOrder::Address(a.patch, b.patch);
        if (nOrder == 0)
            nOrder = MeshEditOrder::Unsigned(a.lower, b.lower);
        return nOrder != 0 ? nOrder : MeshEditOrder::Unsigned(a.higher, b.higher);
    }
};

template <> struct KArraySetOrder<KovaraGL::K3DMeshEditor::PatchLine>
{
    static constexpr bool fieldwiseEqual = true;
    static int Compare(const KovaraGL::K3DMeshEditor::PatchLine &a, const KovaraGL::K3DMeshEditor::PatchLine &b)
    {
        int nOrder = MeshEditOrder::Address(a.patch, b.patch);
        if (nOrder == 0 && a.direction != b.direction)
            nOrder = a.direction < b.direction ? -1 : 1;
        return nOrder != 0 ? nOrder : MeshEditOrder::Unsigned(a.index, b.index);
    }
};

} // namespace KSystem

namespace KovaraGL {

typedef KSystem::KArraySet<K3DMeshEditor::PatchPoint> K3DPatchPointSet;
typedef KSystem::KArraySet<K3DMeshEditor::PatchFace> K3DPatchFaceSet;
typedef KSystem::KArraySet<K3DMeshEditor::SelectPoint> K3DSelectPointSet;
typedef KSystem::KArraySet<K3DMeshEditor::PatchEdge> K3DPatchEdgeSet;
typedef KSystem::KArraySet<K3DMeshEditor::PatchLine> K3DPatchLineSet;
typedef KSystem::KArraySet<K3DMeshEditor::Patch *> K3DPatchSet;
typedef KSystem::KArraySet<uint32_t> K3DPointIndexSet;
typedef KSystem::KArraySet<KSystem::KIndexPair> K3DIndexPairSet;

} // namespace KovaraGL
