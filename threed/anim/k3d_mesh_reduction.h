// KovaraGL::K3DMeshReduction: lowers the triangle count of one triangle
// mesh by collapsing the vertices around which the surface bends least
// onto a neighbour.  It works on its own copy of the index list; the
// positions are only read and no vertex is removed or renumbered, so the
// reduced list draws with the unchanged vertex arrays.
//
// Use: construct, Prepare or Analyse, optionally GetCostStatistics to pick
// a threshold, Reduce, GetIndexList, delete.  Reduce works on the analysis
// as last computed; a further pass needs a new Analyse of the reduced list.
// An analysis that fails (a bad index, or arrays that cannot be had) leaves
// the object empty, so that Reduce does nothing and GetIndexList gives 0.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KovaraGL {

class K3DModelBuffer;

class NSL_EXPORT K3DMeshReduction : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DMeshReduction)

public:
    struct VertexRecord
    {
        // Triangles that use the vertex, and where their indices start in
        // the adjacency storage.
        uint32_t nFaces;
        uint32_t *pFaces;
        // Every face around the vertex is chained to the next one across a
        // shared edge, all the way round.
        uint8_t bClosed;
        // A neighbour collapsed in the current pass.
        uint8_t bLocked;
        float cost;
    };

    K3DMeshReduction() {}
    K3DMeshReduction(const K3DMeshReduction &) = delete;
    K3DMeshReduction &operator=(const K3DMeshReduction &) = delete;
    ~K3DMeshReduction() override;

    // Analyses mesh iMesh of the model: its run of the shared positions and
    // its index list.  1 for a null model, a mesh index past the records, a
    // mesh that is not an indexed triangle list, a run that does not lie
    // inside the position pool or an index outside the run; otherwise
    // Analyse's answer.
    int Prepare(K3DModelBuffer *pModel, uint32_t iMesh);
    // Copies the indices and computes face normals, adjacency, closed flags
    // and costs; 0, or 1 (the object empty) for an index at or past the
    // vertex count or arrays that cannot be had.  The positions stay the
    // caller's and must outlive the object's use.
    int Analyse(const K3DFloatVector4 *pPositions, uint32_t nVertices, const uint32_t *pIndices, uint32_t nTriangles);
    // Mean and standard deviation of the cost over the vertices that have a
    // face (both 0 when none has); 0.
    int GetCostStatistics(float &fpMean, float &fpDeviation) const;
    // One pass: in ascending cost up to the first vertex costing more than
    // the threshold, each unlocked vertex with faces collapses onto its
    // cheapest allowed neighbour; degenerate triangles are then dropped.  0.
    int Reduce(float fpThreshold);
    // The same pass over a given visiting order (nVertices entries).
    int ReduceInOrder(float fpThreshold, const uint32_t *pOrder);
    // The current index list (3 x the triangle count); the triangle count.
    uint32_t GetIndexList(KSystem::KArray<uint32_t> &dst) const;
    // The third index of the triangle when it holds the directed edge
    // a -> b in its winding; -1 otherwise (and for a triangle past the end).
    int32_t ThirdVertexOfEdge(uint32_t iTriangle, uint32_t a, uint32_t b) const;

    uint32_t GetTriangleCount() const { return m_nTriangles; }
    uint32_t GetVertexCount() const { return m_nVertices; }
    const VertexRecord *GetVertexRecord(uint32_t index) const { return m_vertices.GetAt(index); }

    // The visiting order of Reduce: the vertices by ascending cost exactly
    // as a selection sort that swaps the first smallest of the rest into
    // each position would leave them (a NaN cost above every number),
    // computed with an indexed heap.  0, or 1 when its arrays cannot be had.
    static int SortByCost(const float *pCosts, uint32_t n, KSystem::KArray<uint32_t> &order);
    // That selection sort itself, quadratic: the reference the heap form is
    // checked and measured against.
    static int SelectionSortByCost(const float *pCosts, uint32_t n, KSystem::KArray<uint32_t> &order);

private:
    void Clear();
    void MeasureVertex(uint32_t i);

    uint32_t m_nTriangles = 0;
    uint32_t m_nVertices = 0;
    const K3DFloatVector4 *m_pPositions = nullptr;
    KSystem::KArray<uint32_t> m_indices;
    KSystem::KArray<K3DFloatVector> m_normals;
    KSystem::KArray<VertexRecord> m_vertices;
    KSystem::KArray<uint32_t> m_adjacency;
};

} // namespace KovaraGL
