// Random beam profiles (indices out of order and segments of no length
// included) with the width and alpha at a random position, and random
// direction choices of the particle controller, for beam_peer.py.
#include "tests/threed_procedural/helpers/beam_peer_dump.h"

#include "threed/geometry/k3d_random_step.h"
#include "threed/procedural/k3d_bullet_particle_controller.h"
#include "threed/procedural/k3d_bullet_render_controller.h"

using namespace KovaraGL;

namespace procedural_peer {

namespace {

// An integer in lo … hi.
int32_t Draw(uint32_t &state, int32_t lo, int32_t hi)
{
    return lo + (int32_t)k3dRandomBounded(state, (uint32_t)(hi - lo + 1));
}

K3DFloatVector DrawVector(uint32_t &state)
{
    const float x = (float)k3dRandomSigned(state), y = (float)k3dRandomSigned(state), z = (float)k3dRandomSigned(state);
    return K3DFloatVector(x, y, z);
}

} // namespace

int DumpProfiles(FILE *pOut, int nCount)
{
    uint32_t state = 20261220;
    for (int i = 0; i < nCount; ++i)
    {
        K3DBulletRenderController beam;
        const int32_t head = Draw(state, -2, 8), tail = Draw(state, -2, 12), end = Draw(state, -2, 16);
        beam.SetParameterInteger(K3DBulletRenderController::paramHeadIndex, head);
        beam.SetParameterInteger(K3DBulletRenderController::paramTailIndex, tail);
        beam.SetParameterInteger(K3DBulletRenderController::paramEndIndex, end);
        double thickness[4], alpha[2];
        const int params[4] = {
            K3DBulletRenderController::paramTopThickness, K3DBulletRenderController::paramHeadThickness,
            K3DBulletRenderController::paramTailThickness, K3DBulletRenderController::paramEndThickness};
        for (int k = 0; k < 4; ++k)
        {
            thickness[k] = 1.5 + 1.5 * k3dRandomSigned(state);
            beam.SetParameterReal(params[k], thickness[k]);
        }
        alpha[0] = 0.5 + 0.5 * k3dRandomSigned(state);
        alpha[1] = 0.5 + 0.5 * k3dRandomSigned(state);
        beam.SetParameterReal(K3DBulletRenderController::paramTopAlpha, alpha[0]);
        beam.SetParameterReal(K3DBulletRenderController::paramTailAlpha, alpha[1]);
        const uint32_t scale = (uint32_t)Draw(state, 0, 256);
        // Whole positions half of the time: the segment ends.
        const double x = (i & 1) != 0 ? (double)Draw(state, 0, 18) : 9.0 + 9.0 * k3dRandomSigned(state);
        float width = 0;
        uint32_t a = 0;
        beam.ComputeProfile(scale, x, width, a);
        std::fprintf(pOut, "profile %d %d %d %.17g %.17g %.17g %.17g %.17g %.17g %u %.17g %.9g %u\n", head, tail, end,
                     thickness[0], thickness[1], thickness[2], thickness[3], alpha[0], alpha[1], scale, x,
                     (double)width, a);
    }
    return 0;
}

int DumpDirections(FILE *pOut, int nCount)
{
    uint32_t state = 7;
    K3DBulletParticleController ctl;
    for (int i = 0; i < nCount; ++i)
    {
        const int32_t type = Draw(state, 0, 6);
        const K3DFloatVector option = DrawVector(state), own = DrawVector(state), movement = DrawVector(state),
                             normal = DrawVector(state);
        const bool bNormal = Draw(state, 0, 3) != 0;
        ctl.SetParameterVector(K3DBulletParticleController::paramDirection, K3DVector(option.x, option.y, option.z));
        const float n[3] = {normal.x, normal.y, normal.z};
        const K3DFloatVector d = ctl.ChooseDirection(type, own, movement, bNormal ? n : nullptr);
        std::fprintf(pOut,
                     "direction %d %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n",
                     type, bNormal ? 1 : 0, (double)option.x, (double)option.y, (double)option.z, (double)own.x,
                     (double)own.y, (double)own.z, (double)movement.x, (double)movement.y, (double)movement.z,
                     (double)normal.x, (double)normal.y, (double)normal.z, (double)d.x, (double)d.y, (double)d.z);
    }
    return 0;
}

} // namespace procedural_peer
