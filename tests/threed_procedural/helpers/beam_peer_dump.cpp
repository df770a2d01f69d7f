// Random beam profiles (indices out of order and segments of no length
// included) with the width and alpha at a random position, and random
// direction choices of the particle controller, for beam_peer.py.
#include "tests/threed_procedural/helpers/beam_peer_dump.h"

#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/geometry/k3d_random_step.h"
#include "threed/procedural/k3d_bullet_item.h"
#include "threed/procedural/k3d_bullet_particle_controller.h"
#include "threed/procedural/k3d_bullet_render_controller.h"

#include <cmath>
#include <cwchar>
#include <string>

using namespace KovaraGL;

namespace procedural_peer {

namespace {

// An integer in lo … hi.
int32_t Draw(uint32_t &state, int32_t lo, int32_t hi)
{
    // The bound is the number of values, so lo and hi can both come up: Draw(state, -2, 8) asks
    // for one of 11 values and shifts it by -2. hi must not be below lo, as the bound would become
    // 0 or wrap to a huge unsigned number.
    return lo + (int32_t)k3dRandomBounded(state, (uint32_t)(hi - lo + 1));
}

K3DFloatVector DrawVector(uint32_t &state)
{
    // Named locals fix the order of the three draws. As constructor arguments they could be
    // evaluated in any order, and the same seed could then give different vectors on different
    // compilers.
    const float x = (float)k3dRandomSigned(state), y = (float)k3dRandomSigned(state), z = (float)k3dRandomSigned(state);
    return K3DFloatVector(x, y, z);
}

// Notes, after the beam renderer's own update, what its rule fed the
// bolt: the first point and every step of the head, a consumed tail when
// the track dropped its oldest point.
class BoltNotes : public K3DBulletItemInterface::BulletController
{
public:
    BoltNotes() : BulletController(L"bolt_notes") {}
    void OnFire(K3DBulletItemInterface *, K3DBulletItemInterface::Bullet *) override {}
    void OnHit(K3DBulletItemInterface *, K3DSceneComposer::ItemSerializer *, K3DCollision::MeshCollision *,
               const float *, const float *, K3DBulletItemInterface::Bullet *, uint32_t) override
    {}
    void OnBeginUpdate(K3DBulletItemInterface *, float, K3DBulletItemInterface::Bullet *const *, uint32_t) override {}
    // Turns the state of the first bullet after each update into a list of operations. The first
    // call records where the track begins; later calls record at most one drop and then one new
    // head position.
    void OnUpdate(K3DBulletItemInterface *, float, K3DBulletItemInterface::Bullet *const *ppBullets,
                  uint32_t nCount) override
    {
        if (nCount == 0 || ppBullets[0] == nullptr)
            return;
        const K3DBulletItemInterface::Bullet *b = ppBullets[0];
        if (!m_bStarted)
        {
            // Track index 0 is the newest point and m_trackCount the oldest, so this is the far
            // end of the track, where the bolt starts.
            m_start = b->Track()[b->m_trackCount];
            m_bStarted = true;
            // With a track count of 0 the start point is itself the head, and adding it again
            // would feed the bolt a step of no length.
            if (b->m_trackCount >= 1)
                Add(b->m_position);
            return;
        }
        // The drop goes in before the new head, so the peer replays both in this order within one
        // update.
        if ((b->m_flags & K3DBulletItemInterface::stateTrackDropped) != 0)
        {
            // An operation is four numbers wide: 0 for a drop or 1 for a step, then three
            // coordinates. The zeros here pad the drop to that width, so the list can be split
            // without looking at the kinds.
            m_ops += " 0x0p+0 0x0p+0 0x0p+0 0x0p+0";
            ++m_nOps;
        }
        Add(b->m_position);
    }
    void OnRegisterCollision(K3DScene *, K3DCollision *, K3DBulletItemInterface *,
                             K3DBulletItemInterface::Bullet *const *, uint32_t) override
    {}
    void OnRenderScene(K3DScene *, K3DBulletItemInterface *, K3DBulletItemInterface::Bullet *const *, uint32_t) override
    {}

    void Add(const K3DVector &p)
    {
        m_ops += " 0x1p+0" + Hex(p.x) + Hex(p.y) + Hex(p.z);
        ++m_nOps;
    }
    static std::string Hex(double d)
    {
        char text[40];
        // %a writes the double exactly in hexadecimal, so nothing is lost to decimal rounding. The
        // longest finite result, sign and exponent included, is well under 40 characters.
        std::snprintf(text, sizeof text, " %a", d);
        return text;
    }

    bool m_bStarted = false;
    K3DVector m_start;
    std::string m_ops;
    // Has to grow together with m_ops, as it is written in front of the list to tell the reader
    // how many groups of four follow.
    uint32_t m_nOps = 0;
};

} // namespace

// Returns 0, or 1 as soon as a run ends without a bolt; the lines of earlier runs have been
// written by then.
int DumpBolts(FILE *pOut, int nCount)
{
    // Each run: a free bullet on a curving flight with a beam renderer of
    // one bolt, 120 updates from a seed word, written as the mesh shaper's
    // peer reads a bolt (seed, shape, start, the steps fed, the result).
    for (int i = 0; i < nCount; ++i)
    {
        // Each run has a state of its own, so run i gives the same line whatever nCount is.
        uint32_t state = 1000 + (uint32_t)i;
        K3DBulletItemSerializer shots;
        shots.SetMaxTrackCount((int32_t)Draw(state, 2, 8));
        // The 120 updates of 1/30 add up to 4, far below this life, so b does not expire during
        // the loop that keeps using the pointer.
        shots.SetBulletLife(100.0);
        K3DBulletRenderController *pBeam = new K3DBulletRenderController;
        // The beam renderer is added before the notes, which are meant to see the bullet after the
        // renderer's update. Keep this order.
        shots.AddController(pBeam);
        BoltNotes *pNotes = new BoltNotes;
        shots.AddController(pNotes);
        pBeam->SetParameterInteger(K3DBulletRenderController::paramThunderCount, 1);
        const uint32_t seed = k3dRandomStep(state);
        // Set before the bullet is spawned, so that what the renderer draws for the bolt starts
        // from the seed word printed in the line.
        pBeam->SetRandomState(seed);
        // Sizes run from 0.5 to 2.0 in steps of 0.1; a draw of 7 gives 1.2.
        const float size = 0.5f + (float)Draw(state, 0, 15) / 10.0f;
        K3DBulletItemInterface::Bullet *b = shots.SpawnBullet(K3DVector(0, 0, 0), K3DVector(3, 1, 2), size, nullptr);
        for (int step = 0; step < 120; ++step)
        {
            // Overwritten before each update to bend the path. The x part stays between 2 and 4,
            // so the head moves on at every step and no step has zero length.
            b->m_velocity = K3DVector(3 + std::sin(step * 0.1), 1 + std::cos(step * 0.07), 2);
            // The qualified name calls the base class's Update directly instead of an override.
            // There is no collision world, and the identity matrix with a zero offset adds no
            // motion of the item.
            shots.K3DBulletItemInterface::Update(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 1.0f / 30);
        }
        // The cast relies on the lookup by runtime class; a null result stays null through it and
        // is caught below.
        const K3DBulletRenderController::ThunderInstance *pInstance =
            static_cast<K3DBulletRenderController::ThunderInstance *>(
                shots.FindAttachment(b, &K3DBulletRenderController::ThunderInstance::m_RuntimeClass));
        if (pInstance == nullptr || pInstance->GetLength() == 0 || pInstance->GetAt(0) == nullptr)
            return 1;
        const K3DMeshShaper::ThunderContext &bolt = *pInstance->GetAt(0);
        // The four shape numbers are worked out here from the bullet size, not read back from the
        // bolt: size 1.2 gives 0.6, 0.6, 1.2 and 6.
        std::string line = "bolt" + BoltNotes::Hex(seed) + BoltNotes::Hex(0.5 * size) + BoltNotes::Hex(0.5 * size) +
                           BoltNotes::Hex(1.0 * size) + BoltNotes::Hex(5.0 * size);
        // The start is rounded to float here, while the steps in m_ops keep their double values.
        line += BoltNotes::Hex((float)pNotes->m_start.x) + BoltNotes::Hex((float)pNotes->m_start.y) +
                BoltNotes::Hex((float)pNotes->m_start.z);
        line += BoltNotes::Hex(pNotes->m_nOps) + pNotes->m_ops;
        line += BoltNotes::Hex(bolt.m_nInputCount) + BoltNotes::Hex(bolt.m_arrayPoint.GetLength());
        // Points and parameters are parallel arrays: entry k of one belongs to entry k of the
        // other.
        for (uint32_t k = 0; k < bolt.m_arrayPoint.GetLength(); ++k)
        {
            const K3DFloatVector4 &p = bolt.m_arrayPoint.GetBuffer()[k];
            line += BoltNotes::Hex(p.x) + BoltNotes::Hex(p.y) + BoltNotes::Hex(p.z) + BoltNotes::Hex(p.w) +
                    BoltNotes::Hex(bolt.m_arrayParam.GetBuffer()[k]);
        }
        std::fprintf(pOut, "%s\n", line.c_str());
    }
    return 0;
}

int DumpProfiles(FILE *pOut, int nCount)
{
    // One state runs through all samples, so a larger nCount extends the list without changing its
    // beginning.
    uint32_t state = 20261220;
    for (int i = 0; i < nCount; ++i)
    {
        K3DBulletRenderController beam;
        // The three indices are drawn independently. Head 5, tail 3, end 3, for example, gives a
        // tail before the head and a last segment of no length; negative values occur as well.
        const int32_t head = Draw(state, -2, 8), tail = Draw(state, -2, 12), end = Draw(state, -2, 16);
        beam.SetParameterInteger(K3DBulletRenderController::paramHeadIndex, head);
        beam.SetParameterInteger(K3DBulletRenderController::paramTailIndex, tail);
        beam.SetParameterInteger(K3DBulletRenderController::paramEndIndex, end);
        double thickness[4], alpha[2];
        // The order matters: thickness[k] is set through params[k] and printed at position k, so
        // the peer reads top, head, tail, end.
        const int params[4] = {
            K3DBulletRenderController::paramTopThickness, K3DBulletRenderController::paramHeadThickness,
            K3DBulletRenderController::paramTailThickness, K3DBulletRenderController::paramEndThickness};
        for (int k = 0; k < 4; ++k)
        {
            // Maps -1 to 0 and 1 to 3, so the thickness is centred on 1.5.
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
        // Both results start at 0, so the printed values are defined even if a path through the
        // profile were to leave one untouched.
        float width = 0;
        uint32_t a = 0;
        beam.ComputeProfile(scale, x, width, a);
        // 17 significant digits bring a double back exactly and 9 do so for a float, hence the two
        // formats.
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
        // Three samples in four pass a normal. The vector is drawn and printed either way, and the
        // flag in the line tells the peer whether the controller received it.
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

// The index of the controller's direction option nIndex.
int DirectionIndex(K3DBulletParticleController *pCtl, int nIndex)
{
    // Matches the parameter's text against the controller's own name table, so the dump holds a
    // number where the parameter holds a name. A name not in the table gives -1.
    const wchar_t *pwsz = pCtl->GetParameterString(nIndex);
    for (int i = 0; i < K3DBulletParticleController::dirCount; ++i)
        if (std::wcscmp(pwsz, K3DBulletParticleController::s_directionNames[i]) == 0)
            return i;
    return -1;
}

// Random emissions of the particle controller into an emitter whose state
// is set before each: the controller's parameters, the bullet with its
// track, the emitter's emission parameters and the particles it added.
// The emitter's cone has no spread (its angles are 0), so every position
// and velocity follows from the draws without a trigonometric function;
// its radius, speed and speed jitter are random.
int DumpParticles(FILE *pOut, int nCount)
{
    typedef K3DBulletParticleController Ctl;
    typedef K3DParticleSerializer PS;
    uint32_t state = 246;
    K3DBulletItemSerializer shots;
    // Matches the longest track built by hand below, six older points besides the current one.
    shots.SetMaxTrackCount(6);
    Ctl *pCtl = new Ctl;
    shots.AddController(pCtl);
    PS emitter;
    pCtl->SetParticleTarget(static_cast<K3DSceneComposer::ItemSerializer *>(&emitter));
    // The position in this table is the drawn timing number, which also selects the call in the
    // switch and is printed with the case. The three must stay in step.
    const wchar_t *const timings[4] = {L"fire", L"hit", L"flight", L"pre_move"};
    const wchar_t *const directions[6] = {L"default", L"front", L"back", L"hit_normal", L"hit_reflect", L"option"};
    const wchar_t *const rotations[3] = {L"no_rotation", L"rotation_2d", L"rotation_3d"};
    const float sizes[4] = {1.0f, 1.5f, 2.0f, 0.5f};
    // Failure leaves the loop through this variable instead of a return, so the emitter is still
    // detached at the end.
    int nResult = 0;
    for (int c = 0; c < nCount; ++c)
    {
        const int32_t timing = Draw(state, 0, 3);
        // Held on hit during the setup, so that a fire notice raised by spawning the bullet adds
        // no particles. The drawn timing is set just before the controller is called.
        pCtl->SetParameterString(Ctl::paramTiming, L"hit");
        pCtl->SetParameterInteger(Ctl::paramGenCount, timing >= 2 ? Draw(state, 0, 600) : Draw(state, 0, 6));
        // Drawn independently of the track length, so it can ask for more than there is, such as 5
        // segments of a track with 2.
        pCtl->SetParameterInteger(Ctl::paramFlightTracks, Draw(state, 0, 5));
        pCtl->SetParameterString(Ctl::paramDirType, directions[Draw(state, 0, 5)]);
        pCtl->SetParameterString(Ctl::paramSpeedDirType, directions[Draw(state, 0, 5)]);
        pCtl->SetParameterString(Ctl::paramFaceDirType, directions[Draw(state, 0, 5)]);
        const K3DFloatVector option = DrawVector(state);
        pCtl->SetParameterVector(Ctl::paramDirection, K3DVector(option.x, option.y, option.z));
        pCtl->SetParameterReal(Ctl::paramGenSpeed, 2 * k3dRandomSigned(state));
        pCtl->SetParameterReal(Ctl::paramGenSpeedScale, k3dRandomSigned(state));
        pCtl->SetParameterReal(Ctl::paramZoomScale, 1 + k3dRandomSigned(state) / 2);

        const K3DFloatVector direction = DrawVector(state), base = DrawVector(state);
        emitter.SetParameterVector(PS::paramEmissionDirection, K3DVector(direction.x, direction.y, direction.z));
        emitter.SetParameterVector(PS::paramEmissionBaseSpeed, K3DVector(base.x, base.y, base.z));
        emitter.SetParameterReal(PS::paramEmissionMinAngle, 0.0);
        emitter.SetParameterReal(PS::paramEmissionAngle, 0.0);
        emitter.SetParameterReal(PS::paramEmissionSpeed, 3 * k3dRandomSigned(state));
        // (1 + r) / 2 maps -1 to 0 and 1 to 1, which keeps this and the next two values from going
        // negative.
        emitter.SetParameterReal(PS::paramEmissionJitter, (1 + k3dRandomSigned(state)) / 2);
        emitter.SetParameterReal(PS::paramEmissionScale, (1 + k3dRandomSigned(state)) / 2);
        emitter.SetParameterReal(PS::paramParticleZoomJitter, (1 + k3dRandomSigned(state)) / 2);
        emitter.SetParameterString(PS::paramRotationType, rotations[Draw(state, 0, 2)]);
        emitter.SetParameterString(PS::paramEmissionShape, L"sphere");
        // The emitter is shared by all cases; without this the copy taken below would include
        // particles of earlier ones.
        emitter.ClearParticles();

        const K3DFloatVector at = DrawVector(state), velocity = DrawVector(state);
        const float fpSize = sizes[Draw(state, 0, 3)];
        K3DBulletItemInterface::Bullet *b =
            shots.SpawnBullet(K3DVector(at.x * 10, at.y * 10, at.z * 10),
                              K3DVector(velocity.x * 20, velocity.y * 20, velocity.z * 20), fpSize, nullptr);
        if (b == nullptr)
        {
            nResult = 1;
            break;
        }
        // A track of up to six older points, one of them sometimes the
        // same as the next (a segment of no length).
        b->m_trackCount = (uint32_t)Draw(state, 0, 6);
        // Works backwards in time from point 0: each older point is the one before it in the array
        // minus a random offset, so every entry needs its predecessor filled in first.
        for (uint32_t k = 1; k <= b->m_trackCount; ++k)
        {
            const K3DFloatVector d = DrawVector(state);
            b->Track()[k] = Draw(state, 0, 5) == 0 ? b->Track()[k - 1]
                                                   : K3DVector(b->Track()[k - 1].x - d.x, b->Track()[k - 1].y - d.y,
                                                               b->Track()[k - 1].z - d.z);
        }
        // Drawn and printed for every timing, which keeps the line layout the same, though only
        // the hit call receives them.
        const K3DFloatVector point = DrawVector(state), normal = DrawVector(state);
        const float hitPoint[3] = {point.x * 10, point.y * 10, point.z * 10};
        const float hitNormal[3] = {normal.x, normal.y, normal.z};
        const float dt = Draw(state, 0, 1) == 0 ? 1.0f / 60 : 1.0f / 30;
        const uint32_t nSeed = k3dRandomStep(state);
        // Seeded after the setup, right before the emission, so the seed and the final state
        // printed below span just the random numbers of this case.
        emitter.SetRandomState(nSeed);
        pCtl->SetParameterString(Ctl::paramTiming, timings[timing]);
        switch (timing)
        {
        case 0:
            pCtl->OnFire(&shots, b);
            break;
        case 1:
            pCtl->OnHit(&shots, nullptr, nullptr, hitPoint, hitNormal, b, 0);
            break;
        // Both flight timings come through here, with the address of b serving as an array of one
        // bullet. This is the only call that uses dt.
        default:
            pCtl->OnUpdate(&shots, dt, &b, 1);
            break;
        }
        // Read back from the emitter, so the peer gets the float values it holds and not the
        // doubles passed to the setters.
        PS::EmissionParameters e;
        emitter.GetEmissionParameters(e);
        PS::ParticleParameters particle;
        emitter.GetParticleParameters(particle);
        KSystem::KArray<PS::Particle> made;
        emitter.CopyParticles(made);
        std::fprintf(pOut, "case %d %.9g %u %d %d %d %d %d %.9g %.9g %.9g %.17g %.17g %.17g %.9g", timing, (double)dt,
                     b->m_trackCount, pCtl->GetParameterInteger(Ctl::paramFlightTracks),
                     pCtl->GetParameterInteger(Ctl::paramGenCount), DirectionIndex(pCtl, Ctl::paramDirType),
                     DirectionIndex(pCtl, Ctl::paramSpeedDirType), DirectionIndex(pCtl, Ctl::paramFaceDirType),
                     (double)option.x, (double)option.y, (double)option.z, pCtl->GetParameterReal(Ctl::paramGenSpeed),
                     pCtl->GetParameterReal(Ctl::paramGenSpeedScale), pCtl->GetParameterReal(Ctl::paramZoomScale),
                     (double)b->m_size);
        std::fprintf(pOut, " %.17g %.17g %.17g", b->m_velocity.x, b->m_velocity.y, b->m_velocity.z);
        // The bound is inclusive: a track count of 0 still writes one point, and a count of 6
        // writes seven.
        for (uint32_t k = 0; k <= b->m_trackCount; ++k)
            std::fprintf(pOut, " %.17g %.17g %.17g", b->Track()[k].x, b->Track()[k].y, b->Track()[k].z);
        std::fprintf(pOut, " %.9g %.9g %.9g %.9g %.9g %.9g", (double)hitPoint[0], (double)hitPoint[1],
                     (double)hitPoint[2], (double)hitNormal[0], (double)hitNormal[1], (double)hitNormal[2]);
        // The last three numbers are the seed, the generator state after the emission and the
        // number of "p" lines that follow.
        std::fprintf(pOut, " %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %d %u %u %u %u\n",
                     (double)direction.x, (double)direction.y, (double)direction.z, (double)base.x, (double)base.y,
                     (double)base.z, (double)e.fpMinAngle, (double)e.fpAngleRange, (double)e.fpSpeed,
                     (double)e.fpSpeedJitter, (double)e.fpRadius, e.nShape, particle.nFlags, nSeed,
                     emitter.GetRandomState(), made.GetLength());
        for (uint32_t k = 0; k < made.GetLength(); ++k)
        {
            const PS::Particle &q = made.GetBuffer()[k];
            std::fprintf(pOut, "p %.9g %.9g %.9g %.9g %.9g %.9g\n", (double)q.position[0], (double)q.position[1],
                         (double)q.position[2], (double)q.velocity[0], (double)q.velocity[1], (double)q.velocity[2]);
        }
        // Comes last because the lines above still read the bullet's size, velocity and track.
        shots.FreeBullet(b);
    }
    // emitter is declared after shots and so is destroyed first. Detaching it keeps the controller
    // from being left with a pointer to a dead object.
    pCtl->SetParticleTarget(nullptr);
    return nResult;
}

} // namespace procedural_peer
