// Helper of instancing_view_peer_test.sh: reads the cases
// instancing_view_peer.py wrote, one a line (kind, name, numbers), runs
// each through an instance list or a physics_instance controller and
// writes, one case a line, the name and what came out:
//   cull    the opaque count, then the drawn instances' indices in order;
//   camera  the drawn 3x3 parts, row by row;
//   contact per contact point x, y, z and radius;
//   actor   per actor its position, orientation (w, x, y, z) and scale
//           after the initial-state pass, then rows 0-2 of its instance
//           matrix after the actor was moved and the item advanced;
//   rotor   the rotation controller's matrix about its axis vector;
//   pushed  rows 0-2 of each instance a multi_instance item pushed into
//           its target.
//
//   instancing_view_peer_dump CASES OUT
//
// Exit code 0 when the file was written, else 1.
#include "threed/composer/extra/k3d_instance_rotation_controller.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/extra/k3d_multi_instance_serializer.h"
#include "threed/composer/extra/k3d_physics_instancing_controller.h"
#include "threed/scene/k3d_scene.h"

#include "tests/support/threed_composer/instancing_doubles.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// Reads the numbers of a case in order.
class Numbers
{
public:
    // Extraction stops at the first token that is not a number, so the kind and the name must
    // already have been taken from the stream.
    explicit Numbers(std::istringstream &in)
    {
        double x;
        while (in >> x)
            m_values.push_back(x);
    }
    // Past the last number this gives 0.0, so a short case line runs on with zeros. The order of
    // the calls in a case function is the line's format.
    double Next() { return m_next < m_values.size() ? m_values[m_next++] : 0.0; }
    K3DVector Vector()
    {
        // x and y are read in statements of their own because the evaluation order of function
        // arguments is unspecified; three Next() calls inside one argument list could swap the
        // coordinates. The same pattern is used wherever several numbers feed one call.
        const double x = Next(), y = Next();
        return K3DVector(x, y, Next());
    }
    K3DMatrix Matrix()
    {
        // Nine numbers, row by row; the array fixes the reading order before the constructor's
        // arguments are evaluated.
        double m[9];
        for (double &v : m)
            v = Next();
        return K3DMatrix(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    }
    // A 3x3 part and a translation.
    K4DFloatMatrix Instance()
    {
        // Twelve numbers: the 3x3 part row by row, then x, y, z for column 3. The bottom row keeps
        // the constructor's 0 0 0 1.
        K4DFloatMatrix m(1, 1, 1, 1);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m.m[i][j] = (float)Next();
        for (int i = 0; i < 3; ++i)
            m.m[i][3] = (float)Next();
        return m;
    }

private:
    std::vector<double> m_values;
    size_t m_next = 0;
};

// A case line holds a number that indexes these tables, so reordering the entries changes what
// existing case files mean.
const wchar_t *const kCulling[] = {L"no_culling", L"by_z", L"by_frustum"};
const wchar_t *const kSorting[] = {L"no_sorting", L"only_transparenct", L"all_items"};

// Reads, in order: culling and sorting numbers, near and far depth, offset, gap, five projection
// values, eye, view matrix, world matrix, position, the count, then x, y, z and opacity per
// instance. The scene supplies the view here, where Camera passes none.
void Cull(Numbers &in, std::FILE *pOut)
{
    K3DItemInstancingSerializer list;
    // The remainder folds larger numbers back onto the table: 4 % 3 = 1 selects by_z. The numbers
    // are expected to be non-negative.
    list.SetCullingMethod(kCulling[(int)in.Next() % 3]);
    list.SetSortingMethod(kSorting[(int)in.Next() % 3]);
    list.SetCullingNearZ((float)in.Next());
    list.SetCullingFarZ((float)in.Next());
    const double offset = in.Next(), gap = in.Next();
    K3DProjectionParam projection;
    projection.xCenter = (float)in.Next();
    projection.yCenter = (float)in.Next();
    projection.zScreen = (float)in.Next();
    projection.zScale = (float)in.Next();
    projection.pixelAspect = (float)in.Next();
    K3DScene scene;
    scene.SetProjection(projection);
    // The eye is read ahead of the call, so the view matrix is the one read left among the
    // arguments.
    const K3DVector eye = in.Vector();
    scene.SetCurrentView(eye, in.Matrix());
    const K3DMatrix world = in.Matrix();
    const K3DVector position = in.Vector();
    const uint32_t n = (uint32_t)in.Next();
    std::vector<K4DFloatMatrix> matrices;
    std::vector<Color3D> colors;
    for (uint32_t i = 0; i < n; ++i)
    {
        K4DFloatMatrix m(1, 1, 1, 1);
        for (int r = 0; r < 3; ++r)
            m.m[r][3] = (float)in.Next();
        matrices.push_back(m);
        // The opacity goes into the top byte over white, so 128 gives 0x80FFFFFF. The instance's
        // index travels in rgbAdd, which lets the output loop name an instance after culling and
        // sorting have moved it.
        colors.push_back(Color3D(((uint32_t)in.Next() << 24) | 0xFFFFFFu, i));
    }
    list.SetStoredInstances(matrices.data(), colors.data(), n);
    list.ResetDrawOrder();
    list.PrepareRenderInstances(&scene, world, position, offset, gap);
    std::fprintf(pOut, " %d", list.GetOpaqueCount());
    for (uint32_t i = 0; i < list.GetRenderCount(); ++i)
        std::fprintf(pOut, " %u", list.GetRenderColors()[i].rgbAdd);
}

// Reads the instance rotation as w, x, y, z, the zoom, the camera matrix, the count and the
// instances, then prints what the list draws with camera-linked rotation on.
void Camera(Numbers &in, std::FILE *pOut)
{
    K3DItemInstancingSerializer list;
    const double w = in.Next(), x = in.Next(), y = in.Next(), z = in.Next();
    list.SetInstanceRotation(K3DQuaternion(w, x, y, z));
    list.SetInstanceZoom(in.Vector());
    const K3DMatrix c = in.Matrix();
    K3DFloatMatrix camera;
    camera.m00 = (float)c.m00, camera.m01 = (float)c.m01, camera.m02 = (float)c.m02;
    camera.m10 = (float)c.m10, camera.m11 = (float)c.m11, camera.m12 = (float)c.m12;
    camera.m20 = (float)c.m20, camera.m21 = (float)c.m21, camera.m22 = (float)c.m22;
    const uint32_t n = (uint32_t)in.Next();
    std::vector<K4DFloatMatrix> matrices;
    for (uint32_t i = 0; i < n; ++i)
        matrices.push_back(in.Instance());
    const std::vector<Color3D> colors(n, Color3D(0xFFFFFFFFu, 0));
    list.SetStoredInstances(matrices.data(), colors.data(), n);
    list.SetCameraRotationMatrix(camera);
    list.SetCameraLinkedRotation(true);
    // A wide depth range, under an identity view and world: an instance outside 0 to 1e6 would be
    // missing from the output and the following ones would move up.
    list.SetCullingNearZ(0);
    list.SetCullingFarZ(1e6f);
    list.ResetDrawOrder();
    list.PrepareRenderInstances(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 0, 0);
    // Nine significant digits are enough to read a float back to the same bits.
    for (uint32_t e = 0; e < list.GetRenderCount(); ++e)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                std::fprintf(pOut, " %.9g", list.GetRenderMatrices()[e].m[i][j]);
}

// The number of points chosen may differ from the number given and is not written; a reader gets
// it from the line's length, four values per point.
void Contact(Numbers &in, std::FILE *pOut)
{
    const uint32_t n = (uint32_t)in.Next();
    std::vector<K3DFloatVector> points;
    for (uint32_t i = 0; i < n; ++i)
    {
        const float x = (float)in.Next(), y = (float)in.Next();
        points.push_back(K3DFloatVector(x, y, (float)in.Next()));
    }
    KSystem::KArray<K3DPhysicsScene::CollisionSphere> chosen;
    K3DOPhysicsInstancingController::SelectContactPoints(points.data(), n, chosen);
    for (uint32_t i = 0; i < chosen.GetLength(); ++i)
        std::fprintf(pOut, " %.9g %.9g %.9g %.9g", chosen[i].x, chosen[i].y, chosen[i].z, chosen[i].radius);
}

// Builds the actors from the stored instances, notes their initial state, moves them as a
// simulation step would, and lets Advance carry the new poses back into the instance matrices. Per
// instance the line holds twelve matrix numbers, a position and an orientation as w, x, y, z.
void Actors(Numbers &in, std::FILE *pOut)
{
    nolvix_test::TestInstancingItem item;
    item.SetTransformMatrix(in.Matrix());
    item.SetTransformPosition(in.Vector());
    const uint32_t n = (uint32_t)in.Next();
    std::vector<K4DFloatMatrix> matrices;
    std::vector<K3DVector> places;
    std::vector<K3DFloatQuaternion> turns;
    for (uint32_t i = 0; i < n; ++i)
    {
        matrices.push_back(in.Instance());
        places.push_back(in.Vector());
        const float w = (float)in.Next(), x = (float)in.Next(), y = (float)in.Next();
        turns.push_back(K3DFloatQuaternion(w, x, y, (float)in.Next()));
    }
    // Allocated on the heap and handed to the item by AddController; nothing here deletes it.
    auto *pController = new K3DOPhysicsInstancingController;
    const std::vector<Color3D> colors(n, Color3D(0xFFFFFFFFu, 0));
    pController->GetInstancingSerializer().SetStoredInstances(matrices.data(), colors.data(), n);
    item.AddController(pController);
    // The actors are listed after this pass, and their text is taken before they are moved, so it
    // shows the state derived from the matrices.
    pController->LateAdvance(&item, 0, 3);
    // The texts wait here because they are written just for instances that Advance reports, and
    // that count is known later.
    std::vector<std::string> made;
    for (uint32_t i = 0; i < pController->GetActorCount(); ++i)
    {
        K3DPhysicsScene::Actor *pActor = pController->GetActorAt(i);
        char text[512];
        // Positions are doubles and take 17 digits, the floats 9. Ten such numbers need fewer than
        // 200 characters, well within the buffer.
        std::snprintf(text, sizeof text, " %.17g %.17g %.17g %.9g %.9g %.9g %.9g %.9g %.9g %.9g", pActor->m_vPosition.x,
                      pActor->m_vPosition.y, pActor->m_vPosition.z, pActor->m_orientation.w, pActor->m_orientation.x,
                      pActor->m_orientation.y, pActor->m_orientation.z, pActor->m_vScale.x, pActor->m_vScale.y,
                      pActor->m_vScale.z);
        made.push_back(text);
        if (i < n)
        {
            // The scale stays as the controller set it, so the matrix printed later combines the
            // new pose with the original scale.
            pActor->m_vPosition = places[i];
            pActor->m_orientation = turns[i];
        }
    }
    pController->Advance(nullptr, &item, 16);
    const K4DFloatMatrix *pMatrices = nullptr;
    const Color3D *pColors = nullptr;
    const int32_t nWritten = pController->GetInstanceEntries(pMatrices, pColors);
    // The signed comparison makes a zero or negative count write nothing.
    for (uint32_t i = 0; i < made.size() && (int32_t)i < nWritten; ++i)
    {
        std::fputs(made[i].c_str(), pOut);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                std::fprintf(pOut, " %.9g", pMatrices[i].m[r][c]);
    }
}

// Reads the angle in degrees and the axis. Advance is not called, so no accumulated turn enters
// the matrix.
void Rotor(Numbers &in, std::FILE *pOut)
{
    K3DInstanceRotationController rotor;
    rotor.SetParameterReal(K3DInstanceRotationController::paramAngle, in.Next());
    rotor.SetParameterString(K3DInstanceRotationController::paramAxisType, L"vector");
    rotor.SetParameterVector(K3DInstanceRotationController::paramAxisVector, in.Vector());
    const K3DMatrix r = rotor.CurrentRotation();
    std::fprintf(pOut, " %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g", r.m00, r.m01, r.m02, r.m10, r.m11,
                 r.m12, r.m20, r.m21, r.m22);
}

// Runs one frame by hand: the target collects its own instances first, then the item prepares and
// pushes its stored ones, which end up in the target's working list.
void Pushed(Numbers &in, std::FILE *pOut)
{
    nolvix_test::TestInstancingItem target;
    K3DMultiInstanceSerializer multi;
    multi.SetTarget(static_cast<K3DSceneComposer::ItemSerializer *>(&target), L"t");
    multi.SetTransformMatrix(in.Matrix());
    multi.SetTransformPosition(in.Vector());
    const uint32_t n = (uint32_t)in.Next();
    std::vector<K4DFloatMatrix> matrices;
    for (uint32_t i = 0; i < n; ++i)
        matrices.push_back(in.Instance());
    const std::vector<Color3D> colors(n, Color3D(0xFFFFFFFFu, 0));
    multi.GetInstancingSerializer()->SetStoredInstances(matrices.data(), colors.data(), n);
    target.Collect();
    multi.PrepareFrame(nullptr);
    multi.OnPostUpdate(nullptr, 2);
    const K3DItemInstancingSerializer &list = target.m_list;
    for (uint32_t e = 0; e < list.GetWorkingCount(); ++e)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                std::fprintf(pOut, " %.9g", list.GetWorkingMatrices()[e].m[r][c]);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 1;
    std::ifstream in(argv[1]);
    std::FILE *pOut = std::fopen(argv[2], "w");
    if (!in || pOut == nullptr)
        return 1;
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string kind, name;
        // A blank line, or one with a single word, gives no output line. An unknown kind does give
        // one, holding just the name.
        if (!(fields >> kind >> name))
            continue;
        Numbers numbers(fields);
        // The case functions append values with a leading space and no line break; the break is
        // added after the dispatch.
        std::fprintf(pOut, "%s", name.c_str());
        if (kind == "cull")
            Cull(numbers, pOut);
        else if (kind == "camera")
            Camera(numbers, pOut);
        else if (kind == "contact")
            Contact(numbers, pOut);
        else if (kind == "actor")
            Actors(numbers, pOut);
        else if (kind == "rotor")
            Rotor(numbers, pOut);
        else if (kind == "pushed")
            Pushed(numbers, pOut);
        std::fprintf(pOut, "\n");
    }
    // fclose flushes the buffer, so a write that fails at that point still turns into exit code 1.
    return std::fclose(pOut) == 0 ? 0 : 1;
}
