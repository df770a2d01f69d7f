// The morph dump of mesh_edit_peer_dump (mesh_edit_peer_dump morph OUT
// COUNT): COUNT random meshes blended by the morph modifier: a base patch
// of random points and texture coordinates, a working copy moved away from
// it (as earlier modifiers leave it), a target of moved points and texture
// coordinates, in every other case with a first weight layer of random
// weights, and a random blend weight (some below 1e-5 in size).
//
// Lines: "case SEED BLEND MASKED"; per point "p" with the base's X Y Z U V,
// the working copy's, the target's and the target's first-layer weight (−1
// without the layer); then per point "r X Y Z U V" of the blended working
// copy.  Floats in decimal with nine digits, the blend with seventeen.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/modifiers/k3d_morph_mesh_controller.h"

#include <cstdio>
#include <random>

using namespace KovaraGL;

int DumpMorph(std::FILE *pFile, uint32_t nCount);

int DumpMorph(std::FILE *pFile, uint32_t nCount)
{
    for (uint32_t seed = 1; seed <= nCount; ++seed)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> unit(-1, 1), weight(0, 1);
        const uint32_t nPoints = 4 + random() % 9;
        const bool bMasked = seed % 2 == 0;
        double blend = std::uniform_real_distribution<double>(-1, 1)(random);
        if (seed % 10 == 3)
            blend *= 1e-5;
        K3DMeshEditor base, working;
        K3DMeshEditor::Patch *b = base.CreatePatch();
        for (uint32_t k = 0; k < nPoints; ++k)
        {
            const K3DFloatVector P(unit(random), unit(random), unit(random));
            b->InsertExtraPoints(k, &P, 1);
            b->SetUV(k, unit(random), unit(random));
        }
        base.AddPatch(b);
        working.CopyFrom(base);
        K3DMeshEditor::Patch *w = working.GetPatchAt(0);
        K3DMorphMeshController morph;
        K3DMeshEditor &target = morph.GetMeshObject();
        target.CopyFrom(base);
        K3DMeshEditor::Patch *t = target.GetPatchAt(0);
        if (bMasked)
            target.InsertWeightLayer(0, L"mask");
        for (uint32_t k = 0; k < nPoints; ++k)
        {
            const K3DFloatVector P = b->GetPosition(k);
            w->SetPosition(k, K3DFloatVector(P.x + 0.1f * unit(random), P.y + 0.1f * unit(random), P.z));
            w->SetUV(k, b->GetUV(k).u + 0.1f * unit(random), b->GetUV(k).v);
            t->SetPosition(k, K3DFloatVector(P.x + unit(random), P.y + unit(random), P.z + unit(random)));
            t->SetUV(k, unit(random), unit(random));
            if (bMasked)
                t->SetWeight(k, 0, k == 0 ? 0.0f : (k == 1 ? 1.0f : weight(random)));
        }
        morph.SetParameterReal(1, blend);
        std::fprintf(pFile, "case %u %.17g %d\n", (unsigned)seed, morph.GetParameterReal(1), bMasked ? 1 : 0);
        for (uint32_t k = 0; k < nPoints; ++k)
        {
            std::fprintf(pFile, "p");
            for (const K3DMeshEditor::Patch *p :
                 {(const K3DMeshEditor::Patch *)b, (const K3DMeshEditor::Patch *)w, (const K3DMeshEditor::Patch *)t})
            {
                const K3DFloatVector P = p->GetPosition(k);
                std::fprintf(pFile, " %.9g %.9g %.9g %.9g %.9g", P.x, P.y, P.z, p->GetUV(k).u, p->GetUV(k).v);
            }
            std::fprintf(pFile, " %.9g\n", bMasked ? t->GetWeight(k, 0) : -1.0f);
        }
        morph.ModifyMeshEditor(&working, &base);
        for (uint32_t k = 0; k < nPoints; ++k)
        {
            const K3DFloatVector P = w->GetPosition(k);
            std::fprintf(pFile, "r %.9g %.9g %.9g %.9g %.9g\n", P.x, P.y, P.z, w->GetUV(k).u, w->GetUV(k).v);
        }
    }
    return 0;
}
