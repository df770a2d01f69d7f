// Readers of the scene animations' bodies (K3DScene::Animation and every
// Bezier class, LoadObject), with the shared body checks of
// scene_body_reader.h and the target word: a body whose word after the
// target reference is neither 0 nor 152 never reads.
#include "scene_body_reader.h"

#include "threed/scene/k3d_scene_animation.h"

namespace {

using namespace SceneFuzz;

// Supplies eight animation classes to the checks inherited from BodyReader. The constructor fills
// a table that pairs a label with an instance of this factory template, which hands back a new
// object as a plain KGLObject pointer. AddSeeds then sets up one object of each class and passes
// it on under its table position. ExtraChecks receives the same position with a body and its load
// result, and adds a rule about the target word. The item and space used as targets come from the
// base class.
template <class T> KGLObject *Make()
{
    return new T;
}

class SceneAnimationReader : public BodyReader
{
public:
    SceneAnimationReader()
    {
        // The order matters: a position here is the kind number that AddSeeds passes and
        // ExtraChecks tests, so a new class goes at the end, or those numbers change too.
        m_kinds = {
            {"animation", &Make<K3DScene::Animation>}, {"rotation", &Make<K3DScene::RotationBezier>},
            {"angles", &Make<K3DScene::AngleBezier>},  {"zoom", &Make<K3DScene::ZoomBezier>},
            {"move", &Make<K3DScene::MoveBezier>},     {"transparency", &Make<K3DScene::TransparencyBezier>},
            {"colour", &Make<K3DScene::ColorBezier>},  {"layer", &Make<K3DScene::LayeredParamBezier>},
        };
    }
    const char *Name() const override { return "scene animations"; }
    uint32_t SeedNumber() const override { return 0x5CE2; }

protected:
    void AddSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const uint32_t segments[2] = {100, 300};
        K3DScene::Animation plain;
        plain.SetSegments(segments, 2);
        plain.SetTarget(m_pItem.get());
        AddSeed(seeds, 0, plain, "animation with a target and segments");
        K3DScene::RotationBezier rotation;
        rotation.SetRotation(K3DMatrix(1, 1, 1), K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1), 1, 1);
        AddSeed(seeds, 1, rotation, "rotation");
        K3DScene::AngleBezier angles;
        angles.SetAngles(K3DMatrix(1, 2, 3), 0, 0, 90, 0, 0);
        AddSeed(seeds, 2, angles, "angles");
        K3DScene::ZoomBezier zoom;
        zoom.SetZoom(K3DMatrix(1, 1, 1), K3DFloatVector(1, 1, 1), K3DFloatVector(2, 2, 2), 1, 1);
        AddSeed(seeds, 3, zoom, "zoom");
        K3DScene::MoveBezier move;
        move.SetDuration(1000);
        move.SetRepeat(-1, 1);
        move.SetMove(&m_pItem->GetInfo(), 1, 2, 3, 1, 1);
        move.SetTarget(m_pItem.get());
        AddSeed(seeds, 4, move, "move, endless ping-pong");
        K3DScene::TransparencyBezier transparency;
        transparency.SetTransparency(nullptr, 0.5, 1, 1);
        AddSeed(seeds, 5, transparency, "transparency");
        K3DScene::ColorBezier colour;
        colour.SetColor(nullptr, Color3D(0xFF102030, 0x01020304), 1, 1);
        AddSeed(seeds, 6, colour, "colour");
        K3DScene::LayeredParamBezier layer;
        layer.SetDuration(500);
        layer.SetLayerTransparency(m_pSpace.get(), 0.25f, 1, 1);
        AddSeed(seeds, 7, layer, "layer transparency");
    }
    void ExtraChecks(size_t iKind, const Fuzz::Bytes &body, int nRead, Fuzz::Check &check) override
    {
        if (iKind == 7 || body.size() < 8)
            return;
        // Held in 64 bits so the offset cannot wrap: a count of 0xFFFFFFFE gives 0x200000004,
        // where 32 bits would give 4 and pass the bounds test. With 3 two-byte units the word lies
        // at 14, and the body needs 18 bytes.
        const uint64_t nUnits = K3DSceneStream::GetWord(body.data() + 4);
        const uint64_t nWordAt = 8 + 2 * nUnits;
        if (nUnits == 0xFFFFFFFFu || nWordAt + 4 > body.size())
            return;
        const uint32_t nWord = K3DSceneStream::GetWord(body.data() + nWordAt);
        // The rule works one way only: with 0 or 152 here nothing is claimed, since the load may
        // still fail elsewhere.
        if (nWord != 0 && nWord != K3DScene::Animation::targetWord)
            check.Expect(nRead == 1, "a target word other than 0 and 152 read");
    }
};

Fuzz::Registration<SceneAnimationReader> s_sceneAnimations;

} // namespace
