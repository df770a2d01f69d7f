// Test support for the editor object's tools: an edit interface over an
// object that records the calls and notifications it passes on (and can
// answer a material), a bridge controller that mirrors notified point data,
// and the welded-mesh topology of a model (Euler characteristic, boundary
// loops, edges used by more than two triangles, dangling references).
#pragma once

#include "tests/threed_mesh_edit/support/mesh_edit_link_owner.h"
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace mesh_edit_probe {

using Patch = KovaraGL::K3DMeshEditor::Patch;

// Passes every edit to the object's model through the interface's base
// operations and writes down what it was asked.
class ProbeInterface : public KovaraGL::K3DMeshEditorInterface
{
public:
    explicit ProbeInterface(KovaraGL::K3DMeshEditorObject &target) : object(target) {}
    const KovaraGL::K3DMeshEditor *GetMeshEditor() const override { return &object; }
    KovaraGL::K3DMeshEditor *GetMeshEditor() override { return &object; }
    // Does nothing, so a tool that asks this interface for a mesh refresh gets none.
    void UpdateMesh() override {}
    // The index is ignored: every slot answers the one pMaterial, which is null until a test sets
    // it.
    KovaraGL::K3DMaterial *GetMaterial(uint32_t) override { return pMaterial; }
    void InsertLine(Patch *pPatch, uint32_t line, float ratio) override
    {
        calls.push_back("line " + std::to_string(line) + " " + std::to_string(ratio));
        K3DMeshEditorInterface::InsertLine(pPatch, line, ratio);
    }
    void InsertColumn(Patch *pPatch, uint32_t column, float ratio) override
    {
        calls.push_back("column " + std::to_string(column) + " " + std::to_string(ratio));
        K3DMeshEditorInterface::InsertColumn(pPatch, column, ratio);
    }
    void RemoveLine(Patch *pPatch, uint32_t line) override
    {
        calls.push_back("remove line " + std::to_string(line));
        K3DMeshEditorInterface::RemoveLine(pPatch, line);
    }
    void RemoveColumn(Patch *pPatch, uint32_t column) override
    {
        calls.push_back("remove column " + std::to_string(column));
        K3DMeshEditorInterface::RemoveColumn(pPatch, column);
    }
    void SwapLine(Patch *pPatch, uint32_t a, uint32_t b) override
    {
        calls.push_back("swap " + std::to_string(a) + " " + std::to_string(b));
        K3DMeshEditorInterface::SwapLine(pPatch, a, b);
    }
    void ShrinkPoints(const KovaraGL::K3DPatchPointSet &points, uint32_t flag) override
    {
        // Only the size of the set is kept; the flag is passed on but not recorded.
        shrinks.push_back(points.GetLength());
        K3DMeshEditorInterface::ShrinkPoints(points, flag);
    }
    void NotifyUpdateVertex(const KovaraGL::K3DSelectPointSet &points) override
    {
        ++vertexNotices;
        // A running sum over calls: a point notified twice counts twice.
        notifiedPoints += points.GetLength();
        K3DMeshEditorInterface::NotifyUpdateVertex(points);
    }
    void NotifyUpdateFace(const KovaraGL::K3DPatchFaceSet &faces) override
    {
        ++faceNotices;
        K3DMeshEditorInterface::NotifyUpdateFace(faces);
    }

    // Held by reference, so the object must outlive the probe.
    KovaraGL::K3DMeshEditorObject &object;
    KovaraGL::K3DMaterial *pMaterial = nullptr;
    // Line, column and swap edits in call order. Shrinks and notifications are kept apart, so
    // their order relative to these is not known.
    std::vector<std::string> calls;
    std::vector<uint32_t> shrinks;
    int vertexNotices = 0;
    int faceNotices = 0;
    uint32_t notifiedPoints = 0;
};

// A controller whose model takes over the point data the item notifies.
class MirrorController : public mesh_edit_link::BridgeController
{
public:
    MirrorController() : BridgeController(true) {}
    void OnNotifyUpdateVertex(const KovaraGL::K3DSelectPointSet &recorded,
                              const KovaraGL::K3DMeshEditor &source) override
    {
        for (uint32_t i = 0; i < recorded.GetLength(); ++i)
        {
            // The patch field of a recorded point carries a patch index cast to a pointer, not an
            // address. It must not be dereferenced; the index picks the matching patch in both
            // models.
            const uint32_t patchIndex = (uint32_t)(uintptr_t)recorded[i].patch;
            const Patch *pSource = source.GetPatchAt(patchIndex);
            Patch *pTarget = object.GetPatchAt(patchIndex);
            const uint32_t p = recorded[i].index;
            if (pSource == nullptr || pTarget == nullptr || p >= pSource->GetPointCount())
                continue;
            // The extra element gives data() real storage even when the patch has no weight
            // layers. The vector must live through both calls below, since data.weights only
            // borrows it.
            std::vector<float> weights(pSource->GetWeightLayerCount() + 1);
            KovaraGL::K3DMeshEditor::PatchPointData data;
            data.weightCount = pSource->GetWeightLayerCount();
            data.weights = weights.data();
            pSource->GetPointData(data, p);
            pTarget->SetPointData(p, data);
            pTarget->MarkGeometry();
        }
        object.SetModified();
    }
};

struct Topology
{
    long euler = 0;
    int boundaryLoops = 0;
    int components = 0;
    int overusedEdges = 0;
    // Counts references, not distinct points: a missing weld member is counted again from each
    // point whose group lists it.
    int dangling = 0;
};

// The visible triangles of every patch on one vertex per weld class.
inline Topology MeasureTopology(KovaraGL::K3DMeshEditor &model)
{
    Topology out;
    std::map<std::pair<const Patch *, uint32_t>, int> vertexOf;
    std::vector<int> parent;
    // Union-find lookup that shortens the path as it climbs. With the chain 3, 2, 1, 0, find(3)
    // repoints 3 to 1 and returns 0.
    auto find = [&](int v) {
        while (parent[v] != v)
            v = parent[v] = parent[parent[v]];
        return v;
    };
    // Numbers the points of all patches before any weld is read, because a weld may lead to a
    // later patch. With patches of 4 and 6 points, the second gets 4 to 9, each its own root.
    for (uint32_t i = 0; i < model.GetPatchCount(); ++i)
    {
        Patch *pPatch = model.GetPatchAt(i);
        for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
        {
            vertexOf[{pPatch, p}] = (int)parent.size();
            parent.push_back((int)parent.size());
        }
    }
    for (uint32_t i = 0; i < model.GetPatchCount(); ++i)
    {
        Patch *pPatch = model.GetPatchAt(i);
        for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
        {
            KSystem::KArray<KovaraGL::K3DMeshEditor::PatchPoint> welded;
            if (!model.CollectWeldedPoints(welded, {pPatch, p}))
                continue;
            for (uint32_t k = 0; k < welded.GetLength(); ++k)
            {
                // Looked up with find, since operator[] would insert a missing point as vertex 0
                // and hide the dangling reference.
                const auto it = vertexOf.find({welded[k].patch, welded[k].index});
                if (it == vertexOf.end())
                {
                    ++out.dangling;
                    continue;
                }
                parent[find(it->second)] = find(vertexOf[{pPatch, p}]);
            }
        }
    }
    std::set<std::vector<int>> triangles;
    std::map<std::pair<int, int>, int> edges;
    std::set<int> used;
    for (uint32_t i = 0; i < model.GetPatchCount(); ++i)
    {
        Patch *pPatch = model.GetPatchAt(i);
        KovaraGL::K3DMeshEditor::PatchMesh mesh;
        pPatch->BuildTriangles(mesh);
        // An incomplete last triple is left out: 7 indices give triangles 0 and 1.
        for (uint32_t t = 0; t * 3 + 2 < mesh.indices.GetLength(); ++t)
        {
            const uint32_t face = KovaraGL::K3DMeshEditorObject::FaceOfTriangle(*pPatch, t);
            // Faces with byte 0 add nothing, so the edges around such a hole count as boundary.
            if (pPatch->GetFaceByte(face) == 0)
                continue;
            int v[3];
            for (int k = 0; k < 3; ++k)
            {
                const uint32_t corner = mesh.indices[t * 3 + k];
                if (corner >= pPatch->GetPointCount())
                {
                    ++out.dangling;
                    v[k] = -1;
                    continue;
                }
                v[k] = find(vertexOf[{pPatch, corner}]);
            }
            // Welding can collapse a triangle to an edge or a point; classes 5, 5, 8 enclose no
            // area and would add an edge from 5 to itself.
            if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[0] == v[1] || v[1] == v[2] || v[0] == v[2])
                continue;
            std::vector<int> key{v[0], v[1], v[2]};
            // Sorting drops the winding, so triangles on the same three vertices count once,
            // whichever way they face.
            std::sort(key.begin(), key.end());
            if (!triangles.insert(key).second)
                continue;
            for (int k = 0; k < 3; ++k)
            {
                const int a = v[k], b = v[(k + 1) % 3];
                // Ordered ends let neighbours that run the edge as 3 to 7 and 7 to 3 share one
                // entry.
                edges[{std::min(a, b), std::max(a, b)}]++;
                used.insert(a);
            }
        }
    }
    // Vertices minus edges plus triangles, counting only vertices that a kept triangle uses. One
    // quad gives 4 - 5 + 2 = 1, a closed tetrahedron 4 - 6 + 4 = 2. The casts keep a negative
    // result from wrapping.
    out.euler = (long)used.size() - (long)edges.size() + (long)triangles.size();
    std::map<int, std::vector<int>> boundary;
    // A second union-find, joined along edges, so that the weld classes in parent stay as they
    // are.
    std::vector<int> comp(parent.size());
    for (size_t i = 0; i < comp.size(); ++i)
        comp[i] = (int)i;
    auto findc = [&](int v) {
        while (comp[v] != v)
            v = comp[v] = comp[comp[v]];
        return v;
    };
    for (const auto &e : edges)
    {
        comp[findc(e.first.first)] = findc(e.first.second);
        if (e.second > 2)
            ++out.overusedEdges;
        if (e.second == 1)
        {
            // Stored from both ends, so the walk below can go either way and finds every neighbour
            // as a key.
            boundary[e.first.first].push_back(e.first.second);
            boundary[e.first.second].push_back(e.first.first);
        }
    }
    std::set<int> roots, seen;
    for (int v : used)
        roots.insert(findc(v));
    out.components = (int)roots.size();
    for (const auto &b : boundary)
    {
        if (seen.count(b.first))
            continue;
        // Each flood over unseen boundary vertices counts as one loop, so two holes that touch at
        // a vertex count as one.
        ++out.boundaryLoops;
        std::vector<int> stack{b.first};
        while (!stack.empty())
        {
            const int v = stack.back();
            stack.pop_back();
            // A vertex can be stacked by several neighbours before it is visited; this check ends
            // the walk around a closed loop.
            if (!seen.insert(v).second)
                continue;
            for (int w : boundary[v])
                stack.push_back(w);
        }
    }
    return out;
}

} // namespace mesh_edit_probe
