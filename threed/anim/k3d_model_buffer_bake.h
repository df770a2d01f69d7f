// Offline baking on a model buffer (k3d_model_buffer_bake.cpp).
//
// Texture projection writes, for every texel of a mesh's texture, what a
// short ray along the mesh's surface normal hits in a collision world that
// holds detailed geometry: the hit's colour, its luminous sample and its
// normal in the texel's tangent space, optionally lit by one directional
// light.  The texel (x, y) is looked up as the mesh's texture coordinate
// (x, y), so it suits meshes whose coordinates are in texels.
//
// The illumination bake shoots hemisphere rays from every vertex of one
// mesh of a vertex buffer and writes an occlusion multiplier and the
// gathered luminous and emissive light into the vertex colours.
//
// Both hand their work out one piece at a time (a row, a vertex) to
// min(g_cpuLogicalCount, 32) contexts of a parallel procedure.
#pragma once

#include "codec/kcl_randomizer.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/model/k3d_material.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_parallel_procedure.h"

#include <atomic>
#include <cstdint>

namespace KovaraGL {

class KGLImageObject;

// Told how far a bake has come; false asks it to stop.
class NSL_EXPORT K3DBakeProgressInterface
{
public:
    virtual ~K3DBakeProgressInterface() {}
    virtual bool OnBakeProgress(uint32_t nDone, uint32_t nTotal) = 0;
};

// What the texture projection is asked to do.
struct K3DModelBuffer::ProjectionParameter
{
    enum : uint32_t
    {
        flagApplyLight = 1,
    };

    // Required; the other two are optional and must match its size.
    KGLImageObject *pTarget;
    KGLImageObject *pLuminous;
    KGLImageObject *pNormal;
    uint32_t nFlags;
    uint32_t iMesh;
    // The ray runs from depth in front above the surface to depth behind
    // below it.
    float fpDepthBehind;
    float fpDepthInFront;
    float fpSweepRadius;
    // The direction the light travels in (need not be of unit length).
    float vLightDirection[3];
    float fpDiffuseFactor;
    float fpAmbient;
};
static_assert(sizeof(K3DModelBuffer::ProjectionParameter) == 13 * 4, "thirteen words");

// A point on a mesh found through its texture coordinates.
struct K3DModelBuffer::SurfacePoint
{
    K3DFloatVector vPosition;
    K3DFloatVector vNormal;
    float uv[2];
    // The derivatives of the position along u and along v.
    K3DFloatVector vTangent;
    K3DFloatVector vBinormal;
};
static_assert(sizeof(K3DModelBuffer::SurfacePoint) == 14 * 4, "fourteen floats");

// What the illumination bake is asked to do.
struct K3DModelBuffer::IlluminationParameter
{
    // The mesh's place in the collision world.
    K3DFloatMatrix rotation;
    K3DFloatVector vTranslation;
    K3DVertexBufferInterface *pVertexBuffer;
    uint32_t iMesh;
    uint32_t nSamples;
    uint32_t rgbOcclusion;
    float fpRayLength;
    float fpOcclusionStrength;
    float fpGatherIntensity;
    // Also how far off the surface the rays start.
    float fpSweepRadius;
};

// A uniform grid over the texture coordinates of one mesh: each cell lists,
// in index order, the triangles whose texture-space box (widened by more
// than the edge test's tolerance) reaches it, so that a lookup tests only
// those and still finds the first triangle that holds the point, as the
// model's linear GetSurfacePoint does, with the same results.
class NSL_EXPORT K3DMeshSurfaceGrid
{
public:
    // 0; 1 when the mesh cannot be looked up, or the grid would pass its
    // entry cap or memory (lookups then search the mesh linearly).
    int Build(K3DModelBuffer &model, uint32_t iMesh);
    // The model's GetSurfacePoint of the mesh, through the grid.
    int GetSurfacePoint(KSystem::KArray<K3DModelBuffer::SurfacePoint> &points, float u, float v) const;
    bool HasGrid() const { return m_bGrid; }

    enum : uint32_t
    {
        maxEntries = 1u << 24,
    };

private:
    int Fail();
    uint32_t Cell(double x, double x0, double fpScale) const;

    K3DModelBuffer *m_pModel = nullptr;
    uint32_t m_iMesh = 0;
    bool m_bGrid = false;
    // Cells a side (0 for a mesh of no triangle that can hold a point).
    uint32_t m_nCells = 0;
    double m_u0 = 0, m_v0 = 0, m_fpScaleU = 0, m_fpScaleV = 0;
    // Cell c lists the triangles from offset c to offset c + 1.
    KSystem::KArray<uint32_t> m_offsets;
    KSystem::KArray<uint32_t> m_triangles;
};

// The material images a bake's workers sample, each locked for reading once,
// on its first sample, and unlocked by Release (or the destructor) after the
// workers are done.  Locking an image for every sample takes the engine-wide
// lock twice and counts on the image's lock count, which every worker then
// hands from processor to processor; held for the whole bake, the samples
// read the locked pixels alone.  What another thread sees of an image is
// what it sees of any read lock held meanwhile: its pixels stay, and a
// re-created image is sampled as it was when first sampled.
class NSL_EXPORT K3DBakeTextureLocks
{
public:
    // One image: its pixels and the lock's information, or no pixels when
    // the image is sampled as SampleTextureImage samples it (it could not be
    // locked whole, or its information differs from the lock's).
    struct Entry
    {
        KGLImageObject *pImage = nullptr;
        const uint8_t *pPixels = nullptr;
        KGLImageInfo locked = {};
    };

    // A worker's sampler: the entries it has met, then the shared ones.
    class NSL_EXPORT Sampler : public K3DTextureSampler
    {
    public:
        explicit Sampler(K3DBakeTextureLocks *pLocks = nullptr) : m_pLocks(pLocks) {}
        void Attach(K3DBakeTextureLocks *pLocks)
        {
            m_pLocks = pLocks;
            m_nCached = 0;
        }
        bool SampleImage(uint32_t *pColor, const K3DSurfaceAttribute &attribute, double u, double v,
                         KGLImageObject *pImage) override;

    private:
        static constexpr uint32_t cacheSize = 8;
        K3DBakeTextureLocks *m_pLocks;
        const Entry *m_cache[cacheSize] = {};
        uint32_t m_nCached = 0;
    };

    K3DBakeTextureLocks() = default;
    ~K3DBakeTextureLocks() { Release(); }
    K3DBakeTextureLocks(const K3DBakeTextureLocks &) = delete;
    K3DBakeTextureLocks &operator=(const K3DBakeTextureLocks &) = delete;

    // The entry of the image, locking it on its first call; entries stay
    // where they are until Release.
    const Entry *Find(KGLImageObject *pImage);
    // Unlocks every image locked and forgets the entries.
    void Release();
    // The images locked now.
    uint32_t GetLockedCount();

private:
    KSystem::KCriticalSection m_cs;
    // Owned; an entry's address stays while the workers hold it.
    KSystem::KArray<Entry *> m_entries;
};

// The rows of a texture projection.
class NSL_EXPORT K3DModelBuffer::ProjectMeshTextureProc : public KSystem::KParallelProcedure
{
public:
    // One locked image buffer (no pixels when the image is not given).
    struct Buffer
    {
        int32_t width = 0;
        int32_t height = 0;
        int32_t pitch = 0;
        uint8_t *pPixels = nullptr;
    };
    // A worker's piece (texels nFirst up to nEnd of row nRow), its reused
    // point list, and its own timer since it last looked at the shared
    // progress timer.
    // One context a cache line: each worker rewrites its point list for
    // every texel, and neighbours' lists would otherwise share a line.
    struct alignas(64) Context
    {
        uint32_t nRow = 0;
        uint32_t nFirst = 0;
        uint32_t nEnd = 0;
        KSystem::KArray<SurfacePoint> points;
        KSystem::KPerformanceTimer sinceProgressCheck;
        // The hit materials' images, through the bake's locks.
        K3DBakeTextureLocks::Sampler sampler;
    };
    // The texels of a piece: a row is handed out in pieces of this many, so
    // that the workers' last pieces end close together; the last pieces of
    // the image shrink down to texelsInLastPieces.
    static constexpr uint32_t texelsPerPiece = 64;
    static constexpr uint32_t texelsInLastPieces = 8;

    // The light direction is taken already normalised; texels are found
    // through the grid.
    ProjectMeshTextureProc(const K3DMeshSurfaceGrid &grid, const ProjectionParameter &parameter,
                           const K3DFloatVector &vLight, const Buffer buffers[3], K3DCollider &collider,
                           K3DBakeProgressInterface *pProgress);

    bool NextWork(void *pContext) override;
    void DoWork(void *pContext) override;
    bool IsAborted() const { return m_bAbort.load(); }

    // The colour of a hit lit by the light as seen from the baked surface's
    // normal nb (unit length).
    static uint32_t LightColor(uint32_t rgbColor, const K3DCollisionHitInfo &hit, const K3DFloatVector &vBaked,
                               const K3DFloatVector &vLight, float fpDiffuseFactor, float fpAmbient);
    // The hit's normal in the point's tangent space as a colour word.
    static uint32_t EncodeNormal(const K3DCollisionHitInfo &hit, const K3DFloatVector &vBaked,
                                 const SurfacePoint &point);

private:
    void ProjectTexel(Context &context, uint32_t x, uint32_t y);
    // Calls the progress interface when 10 ms have passed; false to stop.
    // A worker takes the lock for it at most once a millisecond of its own.
    bool ReportProgress(Context &context, uint32_t nDone);

    // What every texel reads starts a cache line of its own, apart from the
    // procedure's lock and the cursor, which are written once a piece.
    alignas(64) const K3DMeshSurfaceGrid &m_grid;
    const ProjectionParameter &m_parameter;
    K3DFloatVector m_vLight;
    Buffer m_buffers[3];
    K3DCollider &m_collider;
    K3DBakeProgressInterface *m_pProgress;
    uint32_t m_nRows;
    std::atomic<bool> m_bAbort{false};
    // The next piece, under the procedure's lock.
    alignas(64) uint32_t m_nNextRow = 0;
    uint32_t m_nNextTexel = 0;
    KSystem::KPerformanceTimer m_timer;
};

// The vertices of an illumination bake.
class NSL_EXPORT K3DModelBuffer::GlobalIlluminationProc : public KSystem::KParallelProcedure
{
public:
    // A worker's random state and its vertex.
    // One context a cache line, so that workers never share one.
    struct alignas(64) Context
    {
        KovaraCL::KCLRandomizer random;
        uint32_t iVertex = 0;
        // The hit materials' images, through the bake's locks.
        K3DBakeTextureLocks::Sampler sampler;
    };

    GlobalIlluminationProc(const IlluminationParameter &parameter, const K3DFloatVector4 *pPositions,
                           const K3DFloatVector4 *pNormals, uint32_t nVertices, Color3D *pResults,
                           K3DCollider &collider, K3DBakeProgressInterface *pProgress);

    bool NextWork(void *pContext) override;
    void DoWork(void *pContext) override;
    bool IsAborted() const { return m_bAbort.load(); }

    // The hemisphere direction (about +Z) of the next two steps of the state.
    static K3DFloatVector SampleDirection(uint32_t &nState);
    // The two colour words of a vertex from its hit count and accumulated
    // light (red, green, blue).
    static Color3D ResultColors(const IlluminationParameter &parameter, uint32_t nHits, const double light[3]);

private:
    const IlluminationParameter &m_parameter;
    const K3DFloatVector4 *m_pPositions;
    const K3DFloatVector4 *m_pNormals;
    uint32_t m_nVertices;
    Color3D *m_pResults;
    K3DCollider &m_collider;
    K3DBakeProgressInterface *m_pProgress;
    uint32_t m_nNext = 0;
    std::atomic<bool> m_bAbort{false};
    KSystem::KPerformanceTimer m_timer;
};

// Seeds the random states of an illumination bake's 32 contexts; by default
// each from the clock (Randomize), so two bakes differ in their noise.
typedef void (*K3DBakeSeedFunction)(KovaraCL::KCLRandomizer *pStates, uint32_t nCount);
// Replaces the seeding function (null restores the default); the previous.
NSL_EXPORT K3DBakeSeedFunction K3DSetBakeSeedFunction(K3DBakeSeedFunction pfnSeed);

} // namespace KovaraGL
