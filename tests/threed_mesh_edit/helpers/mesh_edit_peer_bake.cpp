// The composition bake dump of mesh_edit_peer_dump (mesh_edit_peer_dump
// bake OUT COUNT): COUNT generated compositions (nested spaces, some
// animated over 30 frames; mesh editor items with several placements,
// subdivision and every edge method; in some cases a skinned item over bone
// spaces) baked under a bake transform of rotation, zoom and offset.
//
// Lines, reals as "%.9g" (float data) or "%.17g":
//   case N FLAGS
//   bake m00 .. m22 ox oy oz            (the bake matrix and offset)
//   timing FPS SCALE FRAMES DURATION RATIO
//   space I PARENT r00 .. r22 zx zy zz px py pz   (parent -1: the root)
//   source ITEM SPACE NV NT then per placement "place p00 .. p22 tx ty tz",
//     "v X Y Z" lines and "t A B C" lines: the item's own mesh output
//     (BuildMeshes of its subdivided model) in item space
//   points ITEM N LAYERS NAME... then "p X Y Z W..." (skinned items' points
//     with their raw bone-layer weights)
//   mesh NAME CX CY CZ NV NT then "v X Y Z NX NY NZ" and "t A B C"
//   weight BONE W0 W1 ... (per bone, the weight of every vertex of the mesh)
//   joint NAME BX BY BZ TOP N then per frame "f r00..r22 z0 z1 z2 p0 p1 p2" and
//     "m" with the 16 floats of the joint's matrix frame
//   visible NAME N then "s SAMPLED TRACK" per frame
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_pose_records.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/mesh_edit/k3d_bone_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "threed/mesh_edit/k3d_model_bake.h"
#include "threed/model/k3d_vertex_buffer_data.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/render/k3d_render_vertex_buffer.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

// Generates random compositions, bakes each one into a model buffer and writes the inputs and the
// baked result as text, so that another implementation can repeat the bake and compare. DumpOne
// builds one composition, prints the bake transform, spaces, items and raw weights, and only then
// runs the bake and prints its timing, meshes and joints. One random generator is passed through
// all the helpers, so adding, removing or reordering a draw changes everything generated after it.
// The first failure ends the run with 1 and leaves the lines already written in the output.
int DumpBake(std::FILE *pFile, uint32_t nCount);

namespace {

typedef K3DSceneComposer SC;
typedef std::mt19937 Random;

// Serves as both the composition's total length and the length of each allocated sequence, so an
// animated space has a key on each of the frames 0 to 29.
const uint32_t kFrames = 30;

double Uniform(Random &random, double a, double b)
{
    return std::uniform_real_distribution<double>(a, b)(random);
}

// The distribution includes both ends, hence n - 1: Pick(random, 4) gives 0 to 3. n must be at
// least 1, since 0 would wrap to the largest uint32_t and open the full range.
uint32_t Pick(Random &random, uint32_t n)
{
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
}

// A rotation by the angle about a random unit axis.
K3DMatrix RandomRotation(Random &random, double angle)
{
    // The declarators are evaluated left to right, so x takes the first draw, y the second and z
    // the third.
    double x = Uniform(random, -1, 1), y = Uniform(random, -1, 1), z = Uniform(random, -1, 1);
    // The small term keeps the division finite should all three draws be zero; otherwise it is far
    // too small to matter.
    const double l = std::sqrt(x * x + y * y + z * z) + 1e-12;
    x /= l, y /= l, z /= l;
    // The axis-angle formula, written row by row. At angle 0, c is 1 and s and t are 0, which
    // gives the identity. For the z axis and a quarter turn the first row becomes 0 -1 0 and the
    // second 1 0 0.
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    return K3DMatrix(t * x * x + c, t * x * y - s * z, t * x * z + s * y, t * x * y + s * z, t * y * y + c,
                     t * y * z - s * x, t * x * z - s * y, t * y * z + s * x, t * z * z + c);
}

// Each number brings its own leading space and no line end is written, so callers can chain
// matrices and vectors after a tag and close the line themselves. Seventeen digits bring a double
// back exactly.
void PrintMatrix(std::FILE *pFile, const K3DMatrix &m)
{
    std::fprintf(pFile, " %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g", m.m00, m.m01, m.m02, m.m10, m.m11,
                 m.m12, m.m20, m.m21, m.m22);
}

void PrintVector(std::FILE *pFile, const K3DVector &v)
{
    std::fprintf(pFile, " %.17g %.17g %.17g", v.x, v.y, v.z);
}

// Makes a grid of 2 to 4 columns by 2 to 4 lines. Each point sits near its whole-number grid
// place, moved by at most 0.3 in x and y, so neighbours along a line stay about 0.4 or more apart
// in x and the grid does not fold over; z is free between -1 and 1.
K3DMeshEditor::Patch *AddPatch(K3DMeshEditor &model, Random &random, int32_t nSlot)
{
    K3DMeshEditor::Patch *pPatch = model.CreatePatch();
    const uint32_t columns = 2 + Pick(random, 3), lines = 2 + Pick(random, 3);
    pPatch->SetSize(columns, lines);
    pPatch->SetMaterial(nSlot);
    for (uint32_t l = 0; l < lines; ++l)
        for (uint32_t c = 0; c < columns; ++c)
            pPatch->SetPosition(c, l,
                                K3DFloatVector((float)(c + Uniform(random, -0.3, 0.3)),
                                               (float)(l + Uniform(random, -0.3, 0.3)), (float)Uniform(random, -1, 1)));
    // Sixteen characters suffice: the letter, at most ten digits and the terminator make twelve.
    // The number is the patch count read before this patch is added.
    wchar_t name[16];
    swprintf(name, 16, L"p%u", model.GetPatchCount());
    pPatch->SetName(name);
    model.AddPatch(pPatch);
    return pPatch;
}

// The item's own output: its model subdivided as the item asks and built
// into the four slot buffers, read back as one vertex set.
void PrintSource(std::FILE *pFile, K3DMeshEditorSerializer &item, uint32_t nItem, uint32_t nSpace)
{
    const K3DMeshEditor::MeshParam &param = item.GetEditorObject().GetMeshParam();
    K3DMeshEditor model;
    // Divisions of 1 by 1 leave nothing to subdivide, so the model is then a plain copy. Either
    // way the work is done on a local model and the item's own editor stays as it was for the
    // bake.
    if (param.horizontalDivision > 1 || param.verticalDivision > 1)
        model.BuildSubdivided(item.GetEditorObject(), param);
    else
        model.CopyFrom(item.GetEditorObject());
    // The unique pointers own the buffers until the function returns; targets holds the same
    // buffers as the raw pointer array that BuildMeshes takes.
    std::unique_ptr<K3DRenderBuffer> buffers[4];
    K3DRenderBuffer *targets[4];
    const K3DMaterial *materials[4] = {};
    uint32_t counts[4];
    for (int s = 0; s < 4; ++s)
        targets[s] = (buffers[s] = std::make_unique<K3DRenderBuffer>()).get();
    model.BuildMeshes(targets, materials, counts, param, 0);
    std::vector<float> positions;
    std::vector<uint32_t> triangles;
    for (int s = 0; s < 4; ++s)
    {
        // A slot that cannot be read or has no vertices adds nothing. The generated patches use
        // only materials 0 and 1, so not every slot has to be filled.
        K3DVertexBufferData data;
        if (K3DVertexBufferData::AppendVertexBuffer(data, targets[s]) != 0 || data.GetVertexCount() == 0)
            continue;
        // Indices count from the start of their own slot and must be shifted into the joined
        // vertex list. If slot 0 gave 12 vertices, positions holds 36 floats, base is 12 and index
        // 3 of the next slot becomes 15. The base has to be taken before this slot's positions are
        // appended.
        const uint32_t base = (uint32_t)(positions.size() / 3);
        for (uint32_t v = 0; v < data.GetVertexCount(); ++v)
            positions.insert(positions.end(),
                             {data.GetPositions()[v].x, data.GetPositions()[v].y, data.GetPositions()[v].z});
        for (uint32_t k = 0; k < data.GetIndexCount(); ++k)
            triangles.push_back(base + data.GetIndices()[k]);
    }
    const K3DMeshEditorSerializer::InstanceList &list = *item.GetInstancingSerializer();
    std::fprintf(pFile, "source %u %u %u %u %u\n", nItem, nSpace, (uint32_t)(positions.size() / 3),
                 (uint32_t)(triangles.size() / 3), list.GetCount());
    for (uint32_t i = 0; i < list.GetCount(); ++i)
    {
        // The rotation part is the upper left 3 by 3 block and the translation is column 3, the
        // same layout DumpOne uses when it fills a placement. The fourth row is not written.
        const K4DFloatMatrix &m = list.GetMatrices()[i];
        std::fprintf(pFile, "place");
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                std::fprintf(pFile, " %.9g", m.m[r][c]);
        std::fprintf(pFile, " %.9g %.9g %.9g\n", m.m[0][3], m.m[1][3], m.m[2][3]);
    }
    for (size_t v = 0; v < positions.size(); v += 3)
        std::fprintf(pFile, "v %.9g %.9g %.9g\n", positions[v], positions[v + 1], positions[v + 2]);
    for (size_t t = 0; t < triangles.size(); t += 3)
        std::fprintf(pFile, "t %u %u %u\n", triangles[t], triangles[t + 1], triangles[t + 2]);
}

// Prints the baked groups that consist of exactly one mesh with a vertex run, and passes over the
// others. Vertices, normals and bone weights lie in arrays shared by the whole model, so each is
// read from the start of this mesh's run, while the printed vertex numbers begin at 0 for each
// mesh.
void PrintMeshes(std::FILE *pFile, K3DModelBuffer &model)
{
    for (uint32_t g = 0; g < model.GetMeshGroupCount(); ++g)
    {
        const K3DMeshGroupRecord *pRecord = model.GetMeshGroupAt(g);
        uint32_t nVertices = 0, nFirst = 0, nNormal = 0;
        // The order of the tests matters: the record is checked for null before its fields are
        // read, and the mesh record is dereferenced below only after GetMeshVertexRun has
        // succeeded.
        if (pRecord == nullptr || pRecord->m_meshCount != 1 ||
            !model.GetMeshVertexRun(pRecord->m_firstMesh, nVertices, nFirst, nNormal))
            continue;
        const K3DModelBuffer::MeshRecord &mesh = *model.GetMeshRecordAt(pRecord->m_firstMesh);
        std::fprintf(pFile, "mesh %ls %.17g %.17g %.17g %u %u\n", model.GetMeshGroupName(g), pRecord->m_center[0],
                     pRecord->m_center[1], pRecord->m_center[2], nVertices, mesh.m_nPrimitives);
        for (uint32_t v = 0; v < nVertices; ++v)
        {
            // Positions and normals have separate run starts, so nFirst must not be used to look
            // up a normal.
            const K3DFloatVector4 &p = *model.GetVertexAt(nFirst + v);
            const K3DFloatVector4 &n = *model.GetNormalAt(nNormal + v);
            std::fprintf(pFile, "v %.9g %.9g %.9g %.9g %.9g %.9g\n", p.x, p.y, p.z, n.x, n.y, n.z);
        }
        // Three indices per primitive, printed as stored: triangle 2 uses entries 6, 7 and 8.
        for (uint32_t t = 0; t < mesh.m_nPrimitives; ++t)
            std::fprintf(pFile, "t %u %u %u\n", *mesh.m_indices.GetAt(3 * t), *mesh.m_indices.GetAt(3 * t + 1),
                         *mesh.m_indices.GetAt(3 * t + 2));
        for (uint32_t b = 0; b < model.GetBoneCount(); ++b)
        {
            K3DModelBoneSpace *pBone = model.GetBoneAt(b);
            // A bone that has no weight on this mesh gets no line, so a reader takes a missing
            // bone as zero for all vertices. The scan stops at the first nonzero weight. Weights
            // are looked up by model-wide vertex number, hence nFirst + v.
            bool fAny = false;
            for (uint32_t v = 0; v < nVertices && !fAny; ++v)
                fAny = pBone->GetWeight(nFirst + v) != 0;
            if (!fAny)
                continue;
            std::fprintf(pFile, "weight %ls", model.GetBoneName(b));
            for (uint32_t v = 0; v < nVertices; ++v)
                std::fprintf(pFile, " %.9g", pBone->GetWeight(nFirst + v));
            std::fprintf(pFile, "\n");
        }
    }
}

// Keeps a space together with the name it was added under, since PrintPose needs the pointer for
// the source curves and the name to find the baked joint and bone. The pointer is not owned here.
struct SpaceRecord
{
    SC::SpaceSerializer *pSpace;
    std::wstring name;
};

// Writes, for each frame of a joint, the source rotation, zoom and position next to the baked
// matrix, so that the two can be compared line by line. Without a first pose it prints nothing.
void PrintPose(std::FILE *pFile, K3DModelBuffer &model, const std::vector<SpaceRecord> &spaces)
{
    K3DModelPose *pPose = model.GetPoseLibrary().GetPoseAt(0);
    if (pPose == nullptr)
        return;
    for (const SpaceRecord &record : spaces)
    {
        K3DPoseJoint *pJoint = pPose->GetJoint(record.name.c_str());
        K3DModelBoneSpace *pBone = model.FindBone(record.name.c_str());
        // Spaces that have no joint or no bone in the baked model are left out, so joint lines
        // must be matched by name and not by their position in the list.
        if (pJoint == nullptr || pBone == nullptr)
            continue;
        std::fprintf(pFile, "joint %ls", record.name.c_str());
        PrintVector(pFile, pBone->GetLocalPosition());
        // Top-level bones took the bake offset after their joints were
        // built.
        std::fprintf(pFile, " %d %u\n",
                     (pBone->GetParentBone() == nullptr || pBone->GetParentBone() == &model.GetBoneRoot()) ? 1 : 0,
                     pJoint->m_matrixTrack.GetLength());
        SC::Sequencer *pRotation = record.pSpace->GetSequencer(SC::CommonSerializer::paramRotation);
        SC::Sequencer *pZoom = record.pSpace->GetSequencer(SC::CommonSerializer::paramZoom);
        SC::Sequencer *pPosition = record.pSpace->GetSequencer(SC::CommonSerializer::paramPosition);
        for (uint32_t i = 0; i < pJoint->m_matrixTrack.GetLength(); ++i)
        {
            // Set afresh for every frame, so a channel without a sequencer prints a unit rotation,
            // a zoom of 1 or a default position. The fixed parameters of a space are on its
            // "space" line instead.
            K3DMatrix r(1.0, 1.0, 1.0);
            K3DVector z(1, 1, 1), p;
            if (pRotation != nullptr)
                pRotation->GetMatrixAt(r, (double)i);
            if (pZoom != nullptr)
                pZoom->GetVectorAt(z, (double)i);
            if (pPosition != nullptr)
                pPosition->GetVectorAt(p, (double)i);
            std::fprintf(pFile, "f");
            PrintMatrix(pFile, r);
            PrintVector(pFile, z);
            PrintVector(pFile, p);
            // The closing flag tells a position read from a sequencer (1) from the default vector
            // (0), which the three numbers alone could not show.
            std::fprintf(pFile, " %d\nm", pPosition != nullptr ? 1 : 0);
            const K4DFloatMatrix &m = *pJoint->m_matrixTrack.GetAt(i);
            // Runs through the matrix row by row: k = 7 is row 1, column 3.
            for (int k = 0; k < 16; ++k)
                std::fprintf(pFile, " %.9g", m.m[k / 4][k % 4]);
            std::fprintf(pFile, "\n");
        }
    }
}

// Builds, prints and bakes one composition, and returns 1 as soon as a child cannot be added, a
// sequence cannot be allocated or the bake fails. The locals are declared so that comp is
// destroyed before the scene, info, composer and manager it was given.
int DumpOne(std::FILE *pFile, Random &random, uint32_t nCase)
{
    K3DCompositionManager manager;
    K3DSceneComposer composer(&manager);
    SC::CompositionInfo info;
    const uint32_t rates[4] = {24, 25, 30, 60};
    info.SetFrameRate(rates[Pick(random, 4)], Pick(random, 2) == 0 ? 1 : 1001);
    info.SetTotalFrames(kFrames);
    std::unique_ptr<K3DScene> scene(new K3DScene);
    SC::Composition comp(&composer, &info, nullptr, 0);
    comp.SetScene(scene.get());

    // Spaces: a chain and a branch, some animated.
    std::vector<SpaceRecord> spaces;
    std::vector<int> parents;
    const uint32_t nSpaces = 1 + Pick(random, 3);
    for (uint32_t s = 0; s < nSpaces; ++s)
    {
        // A parent is always the root or a space made earlier, so the tree has no cycles and the
        // lookup in spaces stays in range. For s = 2, Pick gives 0 to 2 and the parent is -1, 0 or
        // 1. The first space takes no draw.
        const int parent = s == 0 ? -1 : (int)Pick(random, s + 1) - 1;
        SC::SpaceSerializer *pSpace = new SC::SpaceSerializer;
        wchar_t name[16];
        swprintf(name, 16, L"s%u", s);
        SC::SpaceSerializer *pParent = parent < 0 ? &comp : spaces[(size_t)parent].pSpace;
        if (comp.AddChild(pParent, pSpace, name) != 0)
            return 1;
        const K3DMatrix rotation = RandomRotation(random, Uniform(random, -3, 3));
        const K3DVector zoom(Uniform(random, 0.5, 1.5), Uniform(random, 0.5, 1.5), Uniform(random, 0.5, 1.5));
        const K3DVector position(Uniform(random, -3, 3), Uniform(random, -3, 3), Uniform(random, -3, 3));
        pSpace->SetParameterMatrix(SC::CommonSerializer::paramRotation, rotation);
        pSpace->SetParameterVector(SC::CommonSerializer::paramZoom, zoom);
        pSpace->SetParameterVector(SC::CommonSerializer::paramPosition, position);
        // About half of the spaces are animated, with all three channels keyed together. The fixed
        // parameters set above stay in place and are what the "space" line reports.
        if (Pick(random, 2) == 0)
        {
            SC::Sequencer *pMove = pSpace->GetOrCreateSequencer(SC::CommonSerializer::paramPosition);
            SC::Sequencer *pTurn = pSpace->GetOrCreateSequencer(SC::CommonSerializer::paramRotation);
            SC::Sequencer *pZoom = pSpace->GetOrCreateSequencer(SC::CommonSerializer::paramZoom);
            // The null tests come first, so AllocateSequence is called only once all three
            // sequencers exist, and the key writes below run only after all three allocations
            // succeeded.
            if (pMove == nullptr || pTurn == nullptr || pZoom == nullptr || pMove->AllocateSequence(0, kFrames) != 0 ||
                pTurn->AllocateSequence(0, kFrames) != 0 || pZoom->AllocateSequence(0, kFrames) != 0)
                return 1;
            // A base turn shared by all frames. The factor multiplied on below has angle 0 at
            // frame 0, which leaves this base alone, and reaches 0.58 radians at frame 29. Its
            // axis is drawn anew for each frame, so the motion is uneven and not a smooth spin.
            const K3DMatrix axis = RandomRotation(random, 1.0);
            for (uint32_t f = 0; f < kFrames; ++f)
            {
                // Starts at the fixed position and by frame 29 has moved by 2.9 in x and -1.45 in
                // z.
                pMove->SetSequenceVector((int32_t)f,
                                         K3DVector(position.x + 0.1 * f, position.y, position.z - 0.05 * f));
                pTurn->SetSequenceMatrix((int32_t)f, axis * RandomRotation(random, 0.02 * f));
                // Ends at 1.29 in x and 0.71 in z, so the zoom is uneven but never reaches zero.
                pZoom->SetSequenceVector((int32_t)f, K3DVector(1 + 0.01 * f, 1, 1 - 0.01 * f));
            }
        }
        // spaces and parents grow together, so one index serves both, and a later space can refer
        // to this one by its number.
        spaces.push_back(SpaceRecord{pSpace, name});
        parents.push_back(parent);
    }

    // Bone spaces for the skinned item, under the root.
    const bool fSkinned = Pick(random, 3) == 0;
    // Drawn even when the case has no skinned item, so this draw is always taken; the result is 2
    // to 5.
    const uint32_t nBones = 2 + Pick(random, 4);
    if (fSkinned)
        for (uint32_t b = 0; b < nBones; ++b)
        {
            wchar_t name[16];
            swprintf(name, 16, L"bone%u", b);
            K3DBoneSerializer *pBone = new K3DBoneSerializer;
            if (comp.AddChild(&comp, pBone, name) != 0)
                return 1;
            pBone->SetParameterVector(SC::CommonSerializer::paramPosition,
                                      K3DVector(Uniform(random, -2, 2), Uniform(random, -2, 2), 0));
        }

    // Items.
    const uint32_t nItems = 1 + Pick(random, 3);
    // The second member is the index into spaces, which PrintSource writes as the SPACE of the
    // item.
    std::vector<std::pair<K3DMeshEditorSerializer *, uint32_t>> items;
    for (uint32_t i = 0; i < nItems; ++i)
    {
        const uint32_t nSpace = Pick(random, nSpaces);
        K3DMeshEditorSerializer *pItem = new K3DMeshEditorSerializer;
        wchar_t name[16];
        swprintf(name, 16, L"item%u", i);
        if (comp.AddChild(spaces[nSpace].pSpace, pItem, name) != 0)
            return 1;
        K3DMeshEditor &editor = pItem->GetEditorObject();
        const uint32_t nPatches = 1 + Pick(random, 3);
        for (uint32_t p = 0; p < nPatches; ++p)
            AddPatch(editor, random, (int32_t)Pick(random, 2));
        K3DMeshEditor::MeshParam param = pItem->GetEditorObject().GetMeshParam();
        // Clears the old edge method and puts one of 0 to 3 in its place; the other flags keep
        // their values.
        param.flags = (param.flags & ~K3DMeshEditor::MeshParam::edgeMethodMask) | Pick(random, 4);
        // The skinned item, always item 0, is never subdivided, and for it the second draw is
        // skipped by the short circuit. A divided item may still draw 1 in both directions, in
        // which case PrintSource copies the model instead of subdividing it.
        const bool fDivide = !(fSkinned && i == 0) && Pick(random, 2) == 0;
        param.horizontalDivision = fDivide ? 1 + Pick(random, 2) : 1;
        param.verticalDivision = fDivide ? 1 + Pick(random, 2) : 1;
        pItem->GetEditorObject().SetMeshParam(param);
        // The skinned item gets no extra placements; the others get up to two.
        const uint32_t nExtra = fSkinned && i == 0 ? 0 : Pick(random, 3);
        for (uint32_t k = 0; k < nExtra; ++k)
        {
            // Starts as the identity and only the first three rows are overwritten, so the last
            // row stays 0 0 0 1.
            K4DFloatMatrix placement(1, 1, 1, 1);
            const K3DMatrix r = RandomRotation(random, Uniform(random, -3, 3));
            const double rows[3][3] = {{r.m00, r.m01, r.m02}, {r.m10, r.m11, r.m12}, {r.m20, r.m21, r.m22}};
            for (int a = 0; a < 3; ++a)
            {
                for (int b = 0; b < 3; ++b)
                    placement.m[a][b] = (float)rows[a][b];
                placement.m[a][3] = (float)Uniform(random, -5, 5);
            }
            pItem->GetInstancingSerializer()->InsertFront(placement, Color3D(0xFFFFFFFFu, 0));
        }
        if (fSkinned && i == 0)
        {
            K3DMeshEditor::WeightLayerInfo layer;
            layer.flags = K3DMeshEditor::WeightLayerInfo::flagBoneWeights;
            for (uint32_t b = 0; b < nBones; ++b)
            {
                wchar_t bone[16];
                // The layers carry the same names as the bone spaces added above. The two formats
                // must stay alike, as the name is all that ties layer b to its bone here.
                swprintf(bone, 16, L"bone%u", b);
                editor.InsertWeightLayer(b, bone);
                editor.SetWeightLayerInfo(b, layer);
            }
            for (uint32_t p = 0; p < editor.GetPatchCount(); ++p)
            {
                K3DMeshEditor::Patch *pPatch = editor.GetPatchAt(p);
                // Each point is weighted to each bone, with at least 0.05, and the weights are not
                // scaled to a sum of 1: with two bones the sum lies between 0.1 and 2. A reader of
                // the "points" lines therefore gets the raw values.
                for (uint32_t k = 0; k < pPatch->GetPointCount(); ++k)
                    for (uint32_t b = 0; b < nBones; ++b)
                        pPatch->SetWeight(k, b, (float)Uniform(random, 0.05, 1.0));
            }
            // Comes after the layers and weights are in place. The printing below uses this state
            // to decide which items get "points" lines.
            pItem->EnableBone();
        }
        editor.SetModified();
        items.emplace_back(pItem, nSpace);
    }

    K3DModelBakeParam param;
    param.m_nFlags = Pick(random, 2) == 0 ? (uint32_t)K3DModelBakeParam::flagOptimizeBones : 0u;
    param.m_pszName = L"bake";
    const double zoom = Uniform(random, 0.5, 2.0);
    // The zoom is the same on all three axes, so the bake transform turns and scales but does not
    // shear.
    param.m_matTransform = RandomRotation(random, Uniform(random, -3, 3)) * K3DMatrix(zoom, zoom, zoom);
    param.m_vOffset = K3DVector(Uniform(random, -4, 4), Uniform(random, -4, 4), Uniform(random, -4, 4));

    std::fprintf(pFile, "case %u %u\nbake", nCase, param.m_nFlags);
    PrintMatrix(pFile, param.m_matTransform);
    PrintVector(pFile, param.m_vOffset);
    std::fprintf(pFile, "\n");
    for (size_t s = 0; s < spaces.size(); ++s)
    {
        // Read back from the space and not taken from the drawn values, so the line shows what the
        // space holds when it is baked.
        K3DMatrix r;
        K3DVector z, p;
        spaces[s].pSpace->GetParameterMatrix(r, SC::CommonSerializer::paramRotation);
        spaces[s].pSpace->GetParameterVector(z, SC::CommonSerializer::paramZoom);
        spaces[s].pSpace->GetParameterVector(p, SC::CommonSerializer::paramPosition);
        std::fprintf(pFile, "space %u %d", (uint32_t)s, parents[s]);
        PrintMatrix(pFile, r);
        PrintVector(pFile, z);
        PrintVector(pFile, p);
        std::fprintf(pFile, "\n");
    }
    for (uint32_t i = 0; i < items.size(); ++i)
    {
        PrintSource(pFile, *items[i].first, i, items[i].second);
        if (!items[i].first->IsBoneEnabled())
            continue;
        K3DMeshEditor &editor = items[i].first->GetEditorObject();
        // The total over all patches goes on the header line before any point, so it needs a pass
        // of its own. The points then follow patch by patch in the same order.
        uint32_t nPoints = 0;
        for (uint32_t p = 0; p < editor.GetPatchCount(); ++p)
            nPoints += editor.GetPatchAt(p)->GetPointCount();
        std::fprintf(pFile, "points %u %u %u", i, nPoints, editor.GetWeightLayerCount());
        for (uint32_t b = 0; b < editor.GetWeightLayerCount(); ++b)
            std::fprintf(pFile, " %ls", editor.GetWeightLayerName(b));
        std::fprintf(pFile, "\n");
        for (uint32_t p = 0; p < editor.GetPatchCount(); ++p)
        {
            const K3DMeshEditor::Patch &patch = *editor.GetPatchAt(p);
            for (uint32_t k = 0; k < patch.GetPointCount(); ++k)
            {
                const K3DFloatVector v = patch.GetPosition(k);
                std::fprintf(pFile, "p %.9g %.9g %.9g", v.x, v.y, v.z);
                for (uint32_t b = 0; b < editor.GetWeightLayerCount(); ++b)
                    std::fprintf(pFile, " %.9g", patch.GetWeight(k, b));
                std::fprintf(pFile, "\n");
            }
        }
    }

    K3DModelBuffer model;
    // All the inputs are already printed by now, so a failing bake leaves a case that ends without
    // a "timing" line.
    if (k3dBuildModelFromComposition(&model, &comp, &comp, &param) != 0)
        return 1;
    // The pose may be missing; the duration and ratio are then printed as 0.
    K3DModelPose *pPose = model.GetPoseLibrary().GetPoseAt(0);
    std::fprintf(pFile, "timing %u %u %u %u %u\n", info.GetFramesPerSec(), info.GetFrameScale(), kFrames,
                 pPose != nullptr ? pPose->m_duration : 0, pPose != nullptr ? pPose->m_frameRate : 0);
    PrintMeshes(pFile, model);
    PrintPose(pFile, model, spaces);
    comp.SetScene(nullptr);
    return 0;
}

} // namespace

int DumpBake(std::FILE *pFile, uint32_t nCount)
{
    // Done once, before any case creates a render buffer.
    k3dInstallRenderHooks();
    // The fixed seed makes runs repeatable, and one generator serves all the cases in turn: a run
    // of 10 cases begins with the same 5 as a run of 5, but a later case cannot be produced
    // without those before it.
    Random random(233);
    for (uint32_t c = 0; c < nCount; ++c)
        if (DumpOne(pFile, random, c) != 0)
            return 1;
    return 0;
}
