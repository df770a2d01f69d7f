// Helper of bake_peer_test.sh: writes what the illumination bake draws and
// what it counts, for bake_peer.py to hold against the analytic
// distribution.
//
//   bake_peer_dump DIRECTIONS PLANES
//
// DIRECTIONS: the first line "seed S count N", then N lines "x y z" of the
// hemisphere directions SampleDirection gives from state S on (each as
// the hexadecimal of its float bits).
// PLANES: one line "plane H L R SAMPLES HITS" a case: the hits the bake
// counted over SAMPLES rays of length L and sweep radius R from vertices
// on the floor under an (in effect) infinite plane at height H, read back
// from the additive colour words (the plane glows blue at full emission
// and the gather intensity makes one hit one unit of blue).
//
// Exit code 0 when both files were written, else 1.
#include "tests/threed/support/recording_vertex_buffer.h"
#include "threed/anim/k3d_model_buffer_bake.h"
#include "threed/model/k3d_material.h"
#include "threed/scene/k3d_collision.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace KovaraGL;

const uint32_t kSeed = 0x2468ACE1u;

uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

void FixedSeed(KovaraCL::KCLRandomizer *pStates, uint32_t nCount)
{
    for (uint32_t i = 0; i < nCount; ++i)
        pStates[i].SetState(kSeed + i);
}

// A mesh of vertices at the origin with normals up; the bake's colours are
// kept.
class FloorBuffer : public threed_test::RecordingVertexBuffer
{
public:
    uint32_t nVertices = 0;
    std::vector<Color3D> colours;

    int32_t GetMeshInfoAt(MeshInfo &info, uint32_t iMesh, uint32_t nCopy, uint32_t, uint32_t) override
    {
        if (iMesh != 0)
            return 1;
        info.typeMesh = primitivePoint;
        info.countPrimitive = nVertices;
        info.countVertex = nVertices;
        for (uint32_t i = 0; i < nCopy; ++i)
        {
            if (info.pvVertex != nullptr)
                info.pvVertex[i] = K3DFloatVector4(0, 0, 0, 1);
            if (info.pvNormal != nullptr)
                info.pvNormal[i] = K3DFloatVector4(0, 0, 1, 0);
        }
        return 0;
    }
    int32_t UpdateIndexedPrimitiveList(uint32_t, uint32_t, uint32_t, uint32_t n, const K3DFloatVector4 *,
                                       const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *pColor,
                                       const uint32_t *) override
    {
        if (pColor != nullptr)
            colours.assign(pColor, pColor + n);
        return 0;
    }
};

bool WritePlanes(FILE *f)
{
    K3DMaterial glow;
    K3DSurfaceAttribute a;
    glow.GetSurfaceAttribute(&a);
    a.nEmission = 256;
    a.colorBase = Color3D(0xFFFFFFFFu, 0x000000FFu);
    glow.SetSurfaceAttribute(a);
    const float heights[] = {0.1f, 0.35f, 0.6f, 0.85f};
    for (float h : heights)
    {
        K3DCollision world;
        const float s = 1e4f;
        const K3DFloatVector4 corners[4] = {K3DFloatVector4(-s, -s, h, 1), K3DFloatVector4(s, -s, h, 1),
                                            K3DFloatVector4(s, s, h, 1), K3DFloatVector4(-s, s, h, 1)};
        const K2DFloatVector uv[4];
        const uint32_t indices[6] = {0, 2, 1, 0, 3, 2};
        if (world.AddIndexedPrimitiveList(&glow, 0, primitiveTriangle, 6, 4, corners, nullptr, uv, nullptr, indices) !=
            0)
            return false;
        FloorBuffer buffer;
        buffer.nVertices = 500;
        K3DModelBuffer::IlluminationParameter p = {};
        p.rotation = K3DFloatMatrix(1, 1, 1);
        p.pVertexBuffer = &buffer;
        p.nSamples = 200;
        p.fpRayLength = 1;
        p.fpOcclusionStrength = 1;
        p.fpGatherIntensity = 200.0f / 255.0f;
        p.fpSweepRadius = 0.001f;
        if (K3DModelBuffer::BakeGlobalIllumination(p, &world, nullptr) != 0 || buffer.colours.size() != 500)
            return false;
        uint64_t nHits = 0;
        for (const Color3D &c : buffer.colours)
            nHits += c.rgbAdd & 0xFF;
        std::fprintf(f, "plane %.9g %.9g %.9g %u %llu\n", (double)h, (double)p.fpRayLength, (double)p.fpSweepRadius,
                     p.nSamples * buffer.nVertices, (unsigned long long)nHits);
    }
    return true;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return 1;
    KSystem::g_cpuLogicalCount = 1;
    K3DSetBakeSeedFunction(FixedSeed);
    FILE *f = _wfopen(argv[1], L"w");
    if (f == nullptr)
        return 1;
    const uint32_t n = 100000;
    std::fprintf(f, "seed %u count %u\n", kSeed, n);
    uint32_t nState = kSeed;
    for (uint32_t i = 0; i < n; ++i)
    {
        const K3DFloatVector d = K3DModelBuffer::GlobalIlluminationProc::SampleDirection(nState);
        std::fprintf(f, "%08x %08x %08x\n", Bits(d.x), Bits(d.y), Bits(d.z));
    }
    std::fclose(f);
    FILE *g = _wfopen(argv[2], L"w");
    if (g == nullptr)
        return 1;
    const bool bOk = WritePlanes(g);
    std::fclose(g);
    return bOk ? 0 : 1;
}
