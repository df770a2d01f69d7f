// Helper of scene_items_peer_test.sh: writes the inputs and the engine's
// answers of the light cascades, the animation curves, the rotation curve's
// matrices and the sound item's spatialisation, one line each, for
// scene_items_peer.py to recompute.
//
//   scene_items_peer_dump OUT
//
// Lines (numbers as %.17g, float inputs already rounded to float):
//   cascade KIND FLAGS J W T(3) E(3) S(17) -> C(3) scale distance density near far ZCLIP(2)
//   curve N T P(3N+1) -> V
//   fcurve N T P(3(3N+1)) -> V(3)
//   rotation Q(4) -> M(9)
//   sound R(9) E(3) RI(9) P(3) FLAGS VOLUME FADE(2) EXPONENT REFERENCE D(3) CONE(3) EARS(6) T -> LEFT RIGHT
// Exit code 0 when the file was written, else 1.
#include "../noting_player.h"

#include "tests/threed/support/recording_render_context.h"
#include "threed/scene/k3d_scene_animation.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_light.h"
#include "threed/scene/k3d_scene_sound_item.h"

#include <cmath>
#include <cstdio>
#include <random>

using namespace KovaraGL;

namespace {

// Stands in for a renderer so that the clip range ComputeShadowMapCascade passes to SetZClipRange
// can be read back. Both members stay 0 when the call is not made, so a fresh object per cascade
// keeps an earlier range from leaking into the next line.
class ClipContext : public threed_test::RecordingRenderContext
{
public:
    void SetZClipRange(double a, double b) override
    {
        zNear = a;
        zFar = b;
    }
    double zNear = 0, zFar = 0;
};

// Each number brings its own leading space, so keywords and "->" are printed without a trailing
// one. 17 significant digits bring a double back bit for bit, and a float widened to double loses
// nothing.
void Put(FILE *out, double v)
{
    std::fprintf(out, " %.17g", v);
}

void PutVector(FILE *out, const K3DVector &v)
{
    Put(out, v.x);
    Put(out, v.y);
    Put(out, v.z);
}

// Walks the matrix as nine doubles from m00 on, so the printed order is the order of the members
// in memory; it needs them contiguous and of type double.
void PutMatrix(FILE *out, const K3DMatrix &m)
{
    const double *p = &m.m00;
    for (int i = 0; i < 9; ++i)
        Put(out, p[i]);
}

// Writes two lines, for cascades 0 and 1, in each of 200 rounds. The modulo tests on i mix special
// cases into the random settings. Where a special case skips a draw, all later draws shift, so
// changing one condition changes the inputs of the rounds after it.
void Cascades(FILE *out, std::mt19937 &random)
{
    std::uniform_real_distribution<double> u(-50, 50), positive(0.1, 4);
    for (int i = 0; i < 200; ++i)
    {
        // The error precisions and the cascade count are not set below; they keep their initial
        // values and are printed with the rest, so the reader need not know them.
        K3DScene::Light::ShadowMapSettings s;
        s.nFlags = (uint32_t)(i % 4);
        // Cycles through 256, 512 and 1024, out of step with the four flag values, so all twelve
        // pairs occur within twelve rounds.
        s.nWidth = 256 << (i % 3);
        s.nHeight = s.nWidth;
        s.fpPixelDensity = (float)(positive(random) * 0.01);
        s.fpDivisor = (float)positive(random);
        s.fpDistance = (float)(positive(random) * 10);
        // Rounds 9, 19, 29 and so on use a distance of exactly 0; the random branch gives about 1
        // to 40 and would not reach it.
        s.fpCameraStdDistance = i % 10 == 9 ? 0.0f : (float)(positive(random) * 10);
        s.fpPersNear = (float)positive(random);
        s.fpPersFar = (float)(positive(random) * 100);
        s.fpCascadeRatio = (float)positive(random);
        s.fpCascadeLength = (float)positive(random);
        s.fpCascadeLengthOffset = (float)(positive(random) * 5);
        s.fpCascadeDepth = (float)positive(random);
        s.fpCascadeDistance = (float)positive(random);
        K3DLightEntry e{};
        e.typeLight = i % 5 == 4 ? lightTypePoint : lightTypeVector;
        // Direction and position are the same in each round and are not printed, so a change here
        // has to be made in the script that recomputes the lines too.
        e.vecDirection = K3DFloatVector4(0.2, 1, 0.3, 0);
        e.vecPosition = K3DFloatVector4(0, -30, 0, 0);
        const K3DVector target(u(random), u(random), u(random));
        // In rounds 6, 13, 20 and so on the eye lies on the target, which leaves no viewing
        // direction between them. The order in which constructor arguments draw is up to the
        // compiler, so points may differ between builds; the printed values are the ones used.
        const K3DVector eye = i % 7 == 6 ? target : K3DVector(u(random), u(random), u(random));
        const int32_t size[2] = {s.nWidth, s.nHeight};
        for (int j = 0; j < 2; ++j)
        {
            K3DScene::Light::CascadeView view;
            K3DScene::Light::GetCascadeView(view, s, e, j, size, target, eye);
            ClipContext context;
            ShadowMapInfo info{};
            K3DScene::Light::ComputeShadowMapCascade(&context, info, s, e, j, size, target, eye);
            std::fprintf(out, "cascade %u %u %d %d", e.typeLight, s.nFlags, j, s.nWidth);
            PutVector(out, target);
            PutVector(out, eye);
            // The order here is the order of S in the line. The integers are small enough for a
            // float to hold exactly.
            const float settings[17] = {(float)s.nFlags,       (float)s.nWidth,       (float)s.nHeight,
                                        s.fpPixelDensity,      s.fpDivisor,           s.fpDistance,
                                        s.fpCameraStdDistance, s.fpPersNear,          s.fpPersFar,
                                        s.fpErrorPrecision,    s.fpErrorSubPrecision, (float)s.nCascadeCount,
                                        s.fpCascadeRatio,      s.fpCascadeLength,     s.fpCascadeLengthOffset,
                                        s.fpCascadeDepth,      s.fpCascadeDistance};
            for (float f : settings)
                Put(out, f);
            std::fprintf(out, " ->");
            PutVector(out, view.vCentre);
            Put(out, view.scale);
            Put(out, view.distance);
            Put(out, view.density);
            Put(out, view.zNear);
            Put(out, view.zFar);
            Put(out, context.zNear);
            Put(out, context.zFar);
            std::fprintf(out, "\n");
        }
    }
}

// Evaluates a scalar and a vector curve for 1 to 12 pieces, ten parameters each. Pieces share
// their end points, so n of them take 3n + 1 control points: 4 for one, 37 for twelve.
void Curves(FILE *out, std::mt19937 &random)
{
    std::uniform_real_distribution<double> u(-100, 100), param(0, 1);
    for (uint32_t n = 1; n <= 12; ++n)
        for (int k = 0; k < 10; ++k)
        {
            // The first two rounds pin the parameter to the two ends, 1 and 0, which random draws
            // cannot be relied on to hit.
            const double t = k == 0 ? 1.0 : k == 1 ? 0.0 : param(random);
            K3DScene::TransparencyBezier doubles;
            K3DScene::AngleBezier floats;
            doubles.GetCurve().Resize(3 * n + 1);
            floats.GetCurve().Resize(3 * n + 1);
            for (uint32_t i = 0; i <= 3 * n; ++i)
            {
                doubles.GetCurve()[i] = u(random);
                floats.GetCurve()[i] = K3DFloatVector((float)u(random), (float)u(random), (float)u(random));
            }
            double v = 0;
            K3DSceneBezier::Evaluate(doubles.GetCurve().GetBuffer(), 3 * n + 1, 1, t, &v);
            std::fprintf(out, "curve %u", n);
            Put(out, t);
            for (uint32_t i = 0; i <= 3 * n; ++i)
                Put(out, doubles.GetCurve()[i]);
            std::fprintf(out, " ->");
            Put(out, v);
            // The leading newline ends the curve line; both lines share n and t.
            std::fprintf(out, "\nfcurve %u", n);
            Put(out, t);
            for (uint32_t i = 0; i <= 3 * n; ++i)
            {
                Put(out, floats.GetCurve()[i].x);
                Put(out, floats.GetCurve()[i].y);
                Put(out, floats.GetCurve()[i].z);
            }
            K3DFloatVector f;
            K3DSceneBezier::Evaluate(floats.GetCurve().GetBuffer(), 3 * n + 1, t, f);
            std::fprintf(out, " ->");
            Put(out, f.x);
            Put(out, f.y);
            Put(out, f.z);
            std::fprintf(out, "\n");
        }
}

void Rotations(FILE *out, std::mt19937 &random)
{
    std::normal_distribution<double> g(0, 1);
    for (int i = 0; i < 200; ++i)
    {
        double q[4] = {g(random), g(random), g(random), g(random)};
        const double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (double &c : q)
            c /= l;
        K3DScene::RotationBezier rotation;
        rotation.GetCurve().Resize(4);
        // With four equal control points the curve stays at q for any parameter, up to rounding,
        // so the line tests the conversion to a matrix and the unprinted 0.37 does not matter.
        for (uint32_t k = 0; k < 4; ++k)
            rotation.GetCurve()[k] = K3DQuaternion(q[0], q[1], q[2], q[3]);
        K3DSceneSpaceInfo info;
        rotation.Apply(nullptr, &info, 0.37);
        std::fprintf(out, "rotation");
        for (double c : q)
            Put(out, c);
        std::fprintf(out, " ->");
        PutMatrix(out, info.m_matLocal);
        std::fprintf(out, "\n");
    }
}

// Four normal draws scaled to length 1 give a uniformly spread rotation. The engine builds the
// matrix, but Sounds prints it as an input, so its rounding does not disturb the comparison.
K3DMatrix RandomRotation(std::mt19937 &random)
{
    std::normal_distribution<double> g(0, 1);
    const K3DQuaternion q(g(random), g(random), g(random), g(random));
    const double l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    return K3DSceneBezier::MatrixOfQuaternion(K3DQuaternion(q.w / l, q.x / l, q.y / l, q.z / l));
}

void Sounds(FILE *out, std::mt19937 &random)
{
    std::uniform_real_distribution<double> u(-20, 20), unit(0, 1), angle(5, 120);
    for (int i = 0; i < 1000; ++i)
    {
        K3DScene::Camera camera;
        camera.SetEars(K3DVector(u(random), u(random), u(random)), K3DVector(u(random), u(random), u(random)));
        // Every fiftieth round takes a threshold from 1 to 2, the others from -0.9 to 0.9.
        camera.SetEarThreshold(i % 50 == 49 ? 1.0 + unit(random) : unit(random) * 1.8 - 0.9);
        K3DScene::SoundItem item;
        // Covers the eight combinations of the three lowest flag bits.
        item.SetSoundFlags((uint32_t)(random() % 8));
        item.SetVolume(unit(random) * 2);
        item.SetFadeRange(unit(random) * 30, unit(random) * 20);
        item.SetAttenuation(i % 9 == 0 ? 0 : unit(random) * 2, unit(random) * 5);
        item.SetDirectivity(K3DVector(u(random), u(random), u(random)), unit(random), angle(random), angle(random) / 4);
        const K3DMatrix R = RandomRotation(random), Ri = RandomRotation(random);
        const K3DVector e(u(random), u(random), u(random)), p(u(random), u(random), u(random));
        scene_test::NotingPlayer player;
        item.Spatialise(R, e, Ri, p, &camera, &player, 1.0);
        std::fprintf(out, "sound");
        PutMatrix(out, R);
        PutVector(out, e);
        PutMatrix(out, Ri);
        PutVector(out, p);
        // Settings are read back from the item and the camera, not kept from the arguments, so
        // anything a setter changes is already in the line.
        Put(out, item.GetSoundFlags());
        Put(out, item.GetVolume());
        Put(out, item.GetFadeStart());
        Put(out, item.GetFadeLength());
        Put(out, item.GetAttenuationExponent());
        Put(out, item.GetReferenceDistance());
        PutVector(out, item.GetDirection());
        Put(out, item.GetConeThreshold());
        Put(out, item.GetConeFade());
        Put(out, item.GetOutsideVolume());
        PutVector(out, camera.GetLeftEar());
        PutVector(out, camera.GetRightEar());
        Put(out, camera.GetEarThreshold());
        std::fprintf(out, " ->");
        // Unless the player noted exactly two levels, both answers are -1; a call that sets none
        // thus still gives a complete line.
        Put(out, player.m_levels.size() == 2 ? player.m_levels[0] : -1);
        Put(out, player.m_levels.size() == 2 ? player.m_levels[1] : -1);
        std::fprintf(out, "\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr)
        return 1;
    // One generator with a fixed seed runs through all four parts, so their order and number of
    // draws decide the inputs of the later ones.
    std::mt19937 random(209);
    Cascades(out, random);
    Curves(out, random);
    Rotations(out, random);
    Sounds(out, random);
    // Closing writes out what is still buffered, so a failure there, such as a full disk, must
    // reach the exit code.
    return std::fclose(out) == 0 ? 0 : 1;
}
