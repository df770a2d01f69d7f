/*
 * Renders an image with one ray per pixel and keeps the scene data that the rays are cast over.
 * Prepared meshes are packed into sphere packets, four to a packet; casters and reflectors also
 * get a pointer list, which gathering for one primitive overwrites and rendering rebuilds before
 * it casts. Rows are shared between contexts through a claim table with one word per row, so the
 * band has to be begun before rows are claimed or rendered. Hit pixels collect in a batch that is
 * shaded when the object changes, at a miss, at the end of a row and on an abort. Progress and
 * abort requests travel through two atomic words of the context.
 */
#include "kernels/ngl_ray_trace.h"

#include "kernels/ngl_surface_shading.h"

#include <cmath>

#include <algorithm>
#include <cstring>

namespace {

// The slots of the build without SSE.
int32_t SetRayCastParametersUnsupported(NGL_DRAW_CONTEXT *, const NGL_RAY_CAST_PARAMETERS *)
{
    // The supported slots also return nonzero on failure, so a caller that tests the result
    // handles both builds alike.
    return 1;
}

int32_t SetRayTracingGeometryUnsupported(NGL_DRAW_CONTEXT *, NSLSTACKHEAP, void *, uint32_t, void *, uint32_t, void *,
                                         uint32_t)
{
    return 1;
}

int32_t BeginRowClaimsUnsupported(NGL_DRAW_CONTEXT *, const NGL_RECT *)
{
    return 1;
}

int32_t RenderRayTracedUnsupported(NGL_DRAW_CONTEXT *, NGL_DRAW_CONTEXT *)
{
    return 1;
}

int32_t AbortRenderingUnsupported(NGL_DRAW_CONTEXT *)
{
    return 1;
}

int32_t GetRenderStatusUnsupported(NGL_DRAW_CONTEXT *, uint32_t *)
{
    // The output word is left as the caller had it.
    return 1;
}

// One pointer per packet: the list the casts walk and the primitives gather
// from.  Null (and 0) when there are no packets.
bool MakePacketList(NSLSTACKHEAP heap, NGL_SPHERE_PACKET *packets, uint32_t spheres, void ***list, uint32_t *count)
{
    *list = nullptr;
    *count = 0;
    // Rounds up to whole packets: 5 spheres give (5 + 3) / 4 = 2.
    const uint32_t n = (spheres + 3) / 4;
    // An empty set is a success with a null list, so a scene without casters or reflectors can
    // still be set.
    if (n == 0)
        return true;
    void **out = static_cast<void **>(nslStackHeapAllocate(heap, n * uint32_t(sizeof(void *))));
    if (out == nullptr)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        out[i] = packets + i;
    *list = out;
    *count = n;
    return true;
}

// Points every list entry at its packet again (gathering for a primitive
// replaces the lists' contents).
void RebuildPacketList(void **list, uint32_t *count, void *packets, uint32_t spheres)
{
    const uint32_t n = (spheres + 3) / 4;
    // With a count of 0 the casts walk no list at all, so a null list is not read.
    if (list == nullptr || packets == nullptr)
    {
        *count = 0;
        return;
    }
    // Writes in place without allocating. It relies on the list having been made for the same
    // number of spheres, which gives it exactly n entries.
    for (uint32_t i = 0; i < n; ++i)
        list[i] = static_cast<NGL_SPHERE_PACKET *>(packets) + i;
    *count = n;
}

// A copy of spheres sphere packets and a pointer list for them in one
// block of the context heap: the block (null when there is nothing to copy
// or no room), the packets and the list.
void *CopyPackets(NGL_DRAW_CONTEXT *context, const void *from, uint32_t spheres, void **packets, void ***list)
{
    // Widened to 64 bits so that neither the rounding nor the byte count below can wrap before the
    // limit is tested.
    const uint64_t n = (uint64_t(spheres) + 3) / 4;
    if (from == nullptr || n == 0)
        return nullptr;
    // Heap blocks are 8-byte aligned: 8 more bytes put the packets on 16.
    const uint64_t bytes = n * sizeof(NGL_SPHERE_PACKET) + n * sizeof(void *) + 8;
    void *raw = bytes <= kNglImageBlockLimit ? nslHeapAllocate(context->ImageContext()->heap, uint32_t(bytes), 0)
                                             : nullptr;
    if (raw == nullptr)
        return nullptr;
    // Rounds up to the next multiple of 16: a block at 0x1008 puts the packets at 0x1010, and a
    // block already on 16 stays where it is.
    auto *copy = reinterpret_cast<NGL_SPHERE_PACKET *>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15));
    // The object pointers inside the packets are copied as they are, so both scenes refer to the
    // same meshes, and these must outlive the copy. The pointer list behind the packets is still
    // unfilled here; the caller fills it with RebuildPacketList.
    std::memcpy(copy, from, size_t(n) * sizeof(NGL_SPHERE_PACKET));
    *packets = copy;
    *list = reinterpret_cast<void **>(copy + n);
    // The block's own address is returned, not the aligned one, because that is what has to be
    // handed back to the heap.
    return raw;
}

} // namespace

// Frees just the blocks made by nglCopyRayScene. Packets set through nglSetRayTracingGeometry lie
// on the caller's stack heap and are merely forgotten.
void nglReleaseRayScene(NGL_DRAW_CONTEXT *context)
{
    NSLHEAP heap = context->ImageContext()->heap;
    nslHeapFree(heap, context->casterCopy, 0);
    nslHeapFree(heap, context->reflectorCopy, 0);
    // Cleared so that a second release does not free the same blocks again.
    context->casterCopy = context->reflectorCopy = nullptr;
    context->allCasters = nullptr;
    context->allCasterCount = 0;
    context->casterPackets = nullptr;
    context->casterPacketCount = 0;
    context->allReflectors = nullptr;
    context->allReflectorCount = 0;
    context->reflectorPackets = nullptr;
    context->reflectorPacketCount = 0;
    context->environment = nullptr;
    context->environmentCount = 0;
}

// Gives the context its own packets and lists, so that gathering in one context does not disturb
// the other. The source must be a different context, since the release comes first and would empty
// it. The environment is not copied and stays empty.
void nglCopyRayScene(NGL_DRAW_CONTEXT *context, const NGL_DRAW_CONTEXT *source)
{
    nglReleaseRayScene(context);
    context->casterCopy = CopyPackets(context, source->allCasters, source->allCasterCount, &context->allCasters,
                                      &context->casterPackets);
    // A set that was empty or found no room keeps the null pointers and zero counts of the
    // release; the other set is copied regardless.
    if (context->casterCopy != nullptr)
    {
        context->allCasterCount = source->allCasterCount;
        RebuildPacketList(context->casterPackets, &context->casterPacketCount, context->allCasters,
                          context->allCasterCount);
    }
    context->reflectorCopy = CopyPackets(context, source->allReflectors, source->allReflectorCount,
                                         &context->allReflectors, &context->reflectorPackets);
    if (context->reflectorCopy != nullptr)
    {
        context->allReflectorCount = source->allReflectorCount;
        RebuildPacketList(context->reflectorPackets, &context->reflectorPacketCount, context->allReflectors,
                          context->allReflectorCount);
    }
}

namespace {

// A ray that passes through one-sided surfaces seen from behind gives up
// after this many of them.
constexpr int kMaxPassThrough = 64;

// The pixels of one row that hit one object, shaded together.
struct Batch
{
    // The batch holds neighbouring pixels of one row: entry i belongs to column first + i. A miss
    // therefore has to close the batch, and row must not change while pixels are pending.
    NGL_DRAW_CONTEXT *context;
    uint8_t *row;
    float *positions;
    float *normals;
    NGL_COLOR_PAIR *colors;
    uint32_t *texels;
    const NGL_PREPARED_PRIMITIVE *object;
    int32_t first;
    uint32_t count;

    void Shade()
    {
        // An empty batch is accepted, so the renderer can call this at each miss and row end
        // without a test.
        if (count == 0)
            return;
        NGL_SHADING_RECORD record{};
        record.selfObject = object;
        record.selfIndex = 0xFFFFFFFFu;
        ShadeSurfacePixels(context, object->surface, normals, positions, colors, texels, count, &record,
                           context->rayParameters.rayDepth);
        for (uint32_t i = 0; i < count; ++i)
        {
            // Alpha is forced to 255: 0x00204060 is stored as 0xFF204060. Pixels without a hit get
            // alpha 0 instead.
            const uint32_t pixel = colors[i].color2 | 0xFF000000u;
            std::memcpy(row + size_t(first + int32_t(i)) * 4, &pixel, 4);
        }
        // The sum is a plain read followed by an atomic store, which is enough as long as one
        // thread renders into this context. The release order lets a reader that sees the new
        // count also see the pixels written above.
        __atomic_store_n(&context->renderStatus, context->renderStatus + count, __ATOMIC_RELEASE);
        count = 0;
        object = nullptr;
    }
};

} // namespace

int32_t nglBuildMeshRayPackets(NSLSTACKHEAP heap, NGL_PREPARED_PRIMITIVE *mesh)
{
    // A mesh listed in several sets, say as caster and as reflector, is packed once and shared.
    if (mesh->mesh.trianglePackets != nullptr)
        return 0;
    return nglBuildTrianglePackets(heap, mesh);
}

int32_t nglPackRaySpheres(NSLSTACKHEAP heap, NGL_PREPARED_PRIMITIVE *const *entries, uint32_t count,
                          NGL_SPHERE_PACKET **packets, uint32_t *sphereCount)
{
    *packets = nullptr;
    *sphereCount = 0;
    if (entries == nullptr || count == 0)
        return 0;
    // Sized for the case that no entry is skipped: 6 entries take 9 / 4 = 2 packets, 160 bytes.
    const uint64_t bytes = (uint64_t(count) + 3) / 4 * sizeof(NGL_SPHERE_PACKET);
    auto *out = bytes <= 0xFFFFFFF0u ? static_cast<NGL_SPHERE_PACKET *>(nslStackHeapAllocate(heap, uint32_t(bytes)))
                                     : nullptr;
    if (out == nullptr)
        return 1;
    uint32_t placed = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        NGL_PREPARED_PRIMITIVE *mesh = entries[i];
        if (mesh == nullptr || (mesh->type & NGL_PRIMITIVE_MESH) == 0)
            continue;
        if (nglMeshTriangleCount(mesh) < 0)
            continue; // no packets can be built for it
        // Meshes with unsuitable index blocks were skipped above, so a failure here means that
        // memory ran out, and the whole call fails.
        if (nglBuildMeshRayPackets(heap, mesh) != 0)
            return 1;
        // Lanes are counted by meshes placed, not by entries read, so skipped entries leave no
        // gaps and the first sphereCount lanes are the valid ones. With placed = 5 the mesh goes
        // to packet 1, lane 1.
        NGL_SPHERE_PACKET &p = out[placed / 4];
        const uint32_t lane = placed % 4;
        // Clearing a packet when its first lane is filled leaves null objects in the unused lanes
        // of the last one; the cast over a pointer list tests all four lanes and relies on that
        // null.
        if (lane == 0)
            std::memset(&p, 0, sizeof p);
        p.x[lane] = mesh->centroid[0];
        p.y[lane] = mesh->centroid[1];
        p.z[lane] = mesh->centroid[2];
        p.r[lane] = mesh->mesh.radius;
        p.object[lane] = mesh;
        ++placed;
    }
    if (placed == 0)
        return 0;
    *packets = out;
    *sphereCount = placed;
    return 0;
}

int32_t nglSetRayCastParameters(NGL_DRAW_CONTEXT *context, const NGL_RAY_CAST_PARAMETERS *parameters)
{
    if (parameters == nullptr)
        return 1;
    NGL_RAY_CAST_PARAMETERS &p = context->rayParameters;
    // The stored flags have 0x04 set whatever the caller passed, so whether extraHits counts must
    // be decided from the caller's own flags, as is done below.
    p.rayFlags = parameters->rayFlags | 0x04;
    p.shadowRayLength = parameters->shadowRayLength;
    p.reflectRayLength = parameters->reflectRayLength;
    p.rayDepth = parameters->rayDepth;
    p.extraHits = (parameters->rayFlags & 0x04) != 0 ? parameters->extraHits : 0;
    p.invShadowRayLength = 1.0f / parameters->shadowRayLength;
    // Sets the unchanged flags again once all the fields are stored, so that this call runs with
    // the new parameters in place.
    context->SetRenderFlags(context, context->renderFlags);
    return 0;
}

int32_t nglSetRayTracingGeometry(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap, void *casters, uint32_t casterCount,
                                 void *reflectors, uint32_t reflectorCount, void *environment,
                                 uint32_t environmentCount)
{
    // Dropping the old scene first means that each failure below leaves the context with an empty
    // scene, not a half replaced one.
    nglReleaseRayScene(context);
    // A null heap is the way to clear the scene: it succeeds when all three counts are 0.
    if (heap == nullptr)
        return casterCount + reflectorCount + environmentCount == 0 ? 0 : 1;
    auto entries = [](void *list) { return static_cast<NGL_PREPARED_PRIMITIVE *const *>(list); };
    NGL_SPHERE_PACKET *packets[3] = {};
    uint32_t spheres[3] = {};
    void **lists[2] = {};
    uint32_t listCounts[2] = {};
    // The chain stops at the first failure. The environment gets no pointer list because it is
    // cast directly from its packets and is not gathered.
    const bool packed = nglPackRaySpheres(heap, entries(casters), casterCount, &packets[0], &spheres[0]) == 0 &&
                        nglPackRaySpheres(heap, entries(reflectors), reflectorCount, &packets[1], &spheres[1]) == 0 &&
                        nglPackRaySpheres(heap, entries(environment), environmentCount, &packets[2], &spheres[2]) == 0 &&
                        MakePacketList(heap, packets[0], spheres[0], &lists[0], &listCounts[0]) &&
                        MakePacketList(heap, packets[1], spheres[1], &lists[1], &listCounts[1]);
    if (!packed)
        return 1;
    // The context keeps pointers into the stack heap, which therefore has to stay allocated until
    // the scene is replaced or released.
    context->allCasters = packets[0];
    context->allCasterCount = spheres[0];
    context->casterPackets = lists[0];
    context->casterPacketCount = listCounts[0];
    context->allReflectors = packets[1];
    context->allReflectorCount = spheres[1];
    context->reflectorPackets = lists[1];
    context->reflectorPacketCount = listCounts[1];
    context->environment = packets[2];
    context->environmentCount = spheres[2];
    return 0;
}

// Narrows the lists to the packets that a ray starting on the primitive can reach. With a
// primitive radius of 2 and a ray length of 10, a sphere of radius 1 qualifies when its centre is
// closer than 13. Gathering reads the full packets, not the last list, so primitives can follow
// one another without a rebuild. A list whose surface flag is missing stays as it was.
void nglGatherRayCandidates(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *primitive)
{
    const uint32_t flags = primitive->surfaceFlags;
    const float radius = primitive->mesh.radius;
    const NGL_RAY_CAST_PARAMETERS &rays = context->rayParameters;
    // The lists were made with one entry per packet: a gathered list fits.
    if ((flags & N3D_SURFACE_SHADOWS) != 0 && context->allCasterCount != 0 && context->casterPackets != nullptr)
        context->casterPacketCount = nglGatherSpherePackets(
            static_cast<const NGL_SPHERE_PACKET **>(static_cast<void *>(context->casterPackets)),
            static_cast<const NGL_SPHERE_PACKET *>(context->allCasters), context->allCasterCount,
            primitive->centroid, radius + rays.shadowRayLength);
    if ((flags & (N3D_SURFACE_REFLECTION | N3D_SURFACE_REFRACTION)) != 0 && context->allReflectorCount != 0 &&
        context->reflectorPackets != nullptr)
        context->reflectorPacketCount = nglGatherSpherePackets(
            static_cast<const NGL_SPHERE_PACKET **>(static_cast<void *>(context->reflectorPackets)),
            static_cast<const NGL_SPHERE_PACKET *>(context->allReflectors), context->allReflectorCount,
            primitive->centroid, radius + rays.reflectRayLength);
}

int32_t nglBeginRowClaims(NGL_DRAW_CONTEXT *context, const NGL_RECT *band)
{
    if (context->claimTable == nullptr)
        return 1;
    const NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    // All four edges are inclusive, so intersecting with the band takes the larger left and top
    // and the smaller right and bottom.
    NGL_RECT b = {image->clipLeft, image->clipTop, image->clipRight, image->clipBottom};
    if (band != nullptr)
    {
        b.left = std::max(b.left, band->left);
        b.top = std::max(b.top, band->top);
        b.right = std::min(b.right, band->right);
        b.bottom = std::min(b.bottom, band->bottom);
    }
    context->claimBand = b;
    // Entry 0 stands for the band's top row: rows 10 to 19 clear entries 0 to 9. A band with
    // bottom above top clears nothing. Clearing while others still claim would hand out their rows
    // a second time.
    if (b.bottom >= b.top)
        for (int64_t i = 0; i <= int64_t(b.bottom) - b.top; ++i)
            __atomic_store_n(&context->claimTable[i], 0u, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    context->claimPosition = 0;
    return 0;
}

// Takes a run of neighbouring rows and returns its length, or 0 when there is nothing to take.
// claimPosition is where the search starts, while the table decides who owns a row.
int32_t nglClaimRows(NGL_DRAW_CONTEXT *context, NGL_RECT *out, int32_t maximumRows, int32_t reserve)
{
    if (context->claimTable == nullptr || out == nullptr)
        return 0;
    const NGL_RECT band = context->claimBand;
    out->left = band.left;
    out->right = band.right;
    const int64_t top = band.top, bottom = band.bottom;
    int64_t row = top + context->claimPosition;
    // Stops early so that at least reserve rows remain after the starting row. With bottom 99 and
    // reserve 10, a start at row 89 goes on and a start at row 90 returns 0.
    if (row + reserve > bottom)
        return 0;
    uint32_t *table = context->claimTable;
    // The exchange returns the previous word, so of several callers just the one that reads 0 gets
    // the row.
    auto claim = [&](int64_t r) { return __atomic_exchange_n(&table[r - top], 1u, __ATOMIC_ACQ_REL) == 0; };
    // Rows before the band's top (a position gone negative) are not the band's.
    row = std::max(row, top);
    // Passes over rows already taken, for instance by nglRenderRayTraced, which marks the same
    // table without moving claimPosition.
    while (row <= bottom && !claim(row))
        ++row;
    if (row > bottom)
    {
        // One past the band, so the next call with a reserve of 0 or more returns at once.
        context->claimPosition = int32_t(bottom - top + 1);
        return 0;
    }
    const int64_t first = row;
    ++row;
    // The limit is tested before the claim; the other way round, a row could be marked as taken
    // and not returned. A limit of 0 or less means no limit. With rows 4 to 6 free and row 7
    // taken, a limit of 8 gives rows 4 to 6 and returns 3.
    while (row <= bottom && (maximumRows <= 0 || row - first < maximumRows) && claim(row))
        ++row;
    out->top = int32_t(first);
    out->bottom = int32_t(row - 1);
    context->claimPosition = int32_t(row - top);
    return int32_t(row - first);
}

// Draws the rows that it can claim and returns 0 when none are left, 1 when the target or buffers
// do not allow drawing, and 2 after an abort. With claimSource, several contexts share one table
// while each uses its own scene, buffers and status.
int32_t nglRenderRayTraced(NGL_DRAW_CONTEXT *context, NGL_DRAW_CONTEXT *claimSource)
{
    // A request made before this point is dropped; an abort counts once rendering has begun.
    __atomic_store_n(&context->abortWord, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&context->renderStatus, 0u, __ATOMIC_RELAXED);
    RebuildPacketList(context->casterPackets, &context->casterPacketCount, context->allCasters,
                      context->allCasterCount);
    RebuildPacketList(context->reflectorPackets, &context->reflectorPacketCount, context->allReflectors,
                      context->allReflectorCount);
    NGL_DRAW_CONTEXT *source = claimSource != nullptr ? claimSource : context;
    uint32_t *table = source->claimTable;
    const NGL_IMAGE_INFO *target = context->ImageContext()->target;
    if (table == nullptr || target == nullptr || target->pixels == nullptr || target->bitsPerPixel != 32 ||
        context->columnBuffer44 == nullptr)
        return 1;
    NGL_RECT band = source->claimBand;
    // Only rows and columns of this context's target are drawn.
    band.left = std::max(band.left, 0);
    band.right = std::min(band.right, target->width - 1);
    band.bottom = std::min(band.bottom, target->height - 1);
    // Kept unclamped because it is the base of the table index: with a top of -5, image row 0 uses
    // entry 5.
    const int32_t top = source->claimBand.top;

    // The buffer is split into four arrays of this many columns, at 16, 16, 8 and 4 bytes per
    // pixel, 44 in all. A width of 640 gives 656 columns, with normals at byte 10496, colors at
    // 20992 and texels at 26240. A batch stays within one row, so it fits.
    const uint32_t columns = uint32_t(target->width) + 16;
    uint8_t *base = context->columnBuffer44;
    Batch batch{};
    batch.context = context;
    batch.positions = reinterpret_cast<float *>(base);
    batch.normals = reinterpret_cast<float *>(base + size_t(columns) * 16);
    batch.colors = reinterpret_cast<NGL_COLOR_PAIR *>(base + size_t(columns) * 32);
    batch.texels = reinterpret_cast<uint32_t *>(base + size_t(columns) * 40);

    // Room for one entry is enough, as the hit list is sorted by distance and the nearest hit is
    // the one shown.
    alignas(16) uint8_t hitBytes[nglHitRecordBytes(1)];
    NGL_HIT_RECORD *hits = reinterpret_cast<NGL_HIT_RECORD *>(hitBytes);
    const auto *reflectors = reinterpret_cast<const NGL_SPHERE_PACKET *const *>(context->reflectorPackets);
    const auto *environment = static_cast<const NGL_SPHERE_PACKET *>(context->environment);
    // This bit pattern is 2 to the power 127, a finite float, so the distance limit drops no
    // ordinary hit.
    const float farAway = __builtin_bit_cast(float, 0x7F000000u);

    for (int32_t y = std::max(top, 0); y <= band.bottom; ++y)
    {
        if (__atomic_exchange_n(&table[y - top], 1u, __ATOMIC_ACQ_REL) != 0)
            continue;
        batch.row = target->pixels + size_t(y) * size_t(target->bytesPerLine);
        for (int32_t x = band.left; x <= band.right; ++x)
        {
            // The eye is at the origin and the ray runs through the pixel at depth scale. With
            // centre (320, 240) and scale 400, pixel (620, 240) gives (300, 0, 400), which is
            // divided by its length 500 to (0.6, 0, 0.8). The casts need this unit length.
            float d[4] = {float(x) - context->centreX, float(y) - context->centreY, context->scale, 0};
            const float invLength = 1.0f / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (int k = 0; k < 3; ++k)
                d[k] *= invLength;
            float origin[4] = {0, 0, 0, 0};
            // Reset for each pixel, or the self triangle of a previous ray would be ignored by
            // this one.
            std::memset(hits, 0, sizeof *hits);
            hits->tMax = farAway;
            hits->hitCapacity = 1;
            hits->selfIndex = -1;
            NGL_HIT_SAMPLE sample{};
            bool found = false;
            for (int pass = 0; pass < kMaxPassThrough && !found; ++pass)
            {
                nglCastRayPacketList(reflectors, context->reflectorPacketCount, hits, d, origin);
                // The environment is a fallback: any reflector hit hides it, even when an
                // environment surface is nearer.
                if (hits->hitCount == 0)
                    nglCastRayPackets(environment, context->environmentCount, hits, d, origin);
                if (hits->hitCount == 0)
                    break;
                // Copied out because the next cast overwrites the list.
                const NGL_HIT_ENTRY entry = hits->Entries()[0];
                if (nglMakeHitSample(context, &sample, &entry) != 0 || sample.surface == nullptr)
                    break;
                // A positive product means that the normal points along the ray, away from the
                // eye: direction (0, 0, 1) with normal (0, 0, 1) gives 1, a back side.
                if ((sample.flags & N3D_SURFACE_ONE_SIDED) != 0 &&
                    sample.normal[0] * d[0] + sample.normal[1] * d[1] + sample.normal[2] * d[2] > 0.0f)
                {
                    // Seen from behind: the ray goes on from the hit.
                    std::memcpy(origin, entry.point, 12);
                    // Naming the triangle as the ray's own keeps the next cast from hitting it
                    // again at distance 0. If the passes run out this way, found stays false and
                    // the pixel is cleared.
                    hits->selfObject = entry.object;
                    hits->selfIndex = entry.triangle;
                    continue;
                }
                found = true;
                if (entry.object != batch.object || batch.count == 0)
                {
                    // Has to come before object and first change, since the pending pixels are
                    // shaded and stored with the old values.
                    batch.Shade();
                    batch.object = entry.object;
                    batch.first = x;
                }
                const uint32_t i = batch.count++;
                std::memcpy(batch.positions + 4 * size_t(i), entry.point, 12);
                batch.positions[4 * i + 3] = 0;
                std::memcpy(batch.normals + 4 * size_t(i), sample.normal, 16);
                batch.colors[i] = sample.colors;
                batch.texels[i] = sample.texel;
            }
            if (!found)
            {
                // Closes the run before the gap, as later hits would otherwise be stored one
                // column too far left.
                batch.Shade();
                std::memset(batch.row + size_t(x) * 4, 0, 4);
                __atomic_store_n(&context->renderStatus, context->renderStatus + 1, __ATOMIC_RELEASE);
            }
            if (__atomic_load_n(&context->abortWord, __ATOMIC_ACQUIRE) != 0)
            {
                // Pixels already traced are still shaded and counted, so the status matches what
                // is in the image. The rest of the row is left undrawn although its claim stands.
                batch.Shade();
                __atomic_store_n(&context->abortWord, 0u, __ATOMIC_RELAXED);
                return 2;
            }
        }
        // Pending pixels must be written before batch.row moves to the next row.
        batch.Shade();
    }
    __atomic_store_n(&context->abortWord, 0u, __ATOMIC_RELAXED);
    return 0;
}

// Sets the request and returns without waiting; the renderer tests the word after each pixel and
// clears it when it stops.
int32_t nglAbortRendering(NGL_DRAW_CONTEXT *context)
{
    __atomic_store_n(&context->abortWord, 1u, __ATOMIC_RELEASE);
    return 0;
}

// Gives the pixels finished since the last start of rendering in this context, misses included.
// The acquire load pairs with the renderer's release stores.
int32_t nglGetRenderStatus(NGL_DRAW_CONTEXT *context, uint32_t *out)
{
    if (out == nullptr)
        return 1;
    *out = __atomic_load_n(&context->renderStatus, __ATOMIC_ACQUIRE);
    return 0;
}

void nglSelectRayTraceSlots(NGL_DRAW_CONTEXT *context, bool sse)
{
    // Claiming is plain integer and atomic work, so both builds share the one function.
    context->ClaimRows = nglClaimRows;
    if (sse)
    {
        context->RenderRayTraced = nglRenderRayTraced;
        context->SetRayCastParameters = nglSetRayCastParameters;
        context->SetRayTracingGeometry = nglSetRayTracingGeometry;
        context->BeginRowClaims = nglBeginRowClaims;
        context->AbortRendering = nglAbortRendering;
        context->GetRenderStatus = nglGetRenderStatus;
    }
    else
    {
        context->RenderRayTraced = RenderRayTracedUnsupported;
        context->SetRayCastParameters = SetRayCastParametersUnsupported;
        context->SetRayTracingGeometry = SetRayTracingGeometryUnsupported;
        context->BeginRowClaims = BeginRowClaimsUnsupported;
        context->AbortRendering = AbortRenderingUnsupported;
        context->GetRenderStatus = GetRenderStatusUnsupported;
    }
}
