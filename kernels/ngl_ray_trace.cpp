#include "kernels/ngl_ray_trace.h"

#include <algorithm>
#include <cstring>

namespace {

// The slots of the build without SSE.
int32_t SetRayCastParametersUnsupported(NGL_DRAW_CONTEXT *, const NGL_RAY_CAST_PARAMETERS *)
{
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

// Rendering with rays needs the per-pixel surface shading, which this build
// does not have yet in either set.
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
    return 1;
}

// One pointer per packet: the list the casts walk and the primitives gather
// from.  Null (and 0) when there are no packets.
bool MakePacketList(NSLSTACKHEAP heap, NGL_SPHERE_PACKET *packets, uint32_t spheres, void ***list, uint32_t *count)
{
    *list = nullptr;
    *count = 0;
    const uint32_t n = (spheres + 3) / 4;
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

void ClearScene(NGL_DRAW_CONTEXT *context)
{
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

} // namespace

int32_t nglBuildMeshRayPackets(NSLSTACKHEAP heap, NGL_PREPARED_PRIMITIVE *mesh)
{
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
        if (nglBuildMeshRayPackets(heap, mesh) != 0)
            return 1;
        NGL_SPHERE_PACKET &p = out[placed / 4];
        const uint32_t lane = placed % 4;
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
    p.rayFlags = parameters->rayFlags | 0x04;
    p.shadowRayLength = parameters->shadowRayLength;
    p.reflectRayLength = parameters->reflectRayLength;
    p.rayDepth = parameters->rayDepth;
    p.extraHits = (parameters->rayFlags & 0x04) != 0 ? parameters->extraHits : 0;
    p.invShadowRayLength = 1.0f / parameters->shadowRayLength;
    context->SetRenderFlags(context, context->renderFlags);
    return 0;
}

int32_t nglSetRayTracingGeometry(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap, void *casters, uint32_t casterCount,
                                 void *reflectors, uint32_t reflectorCount, void *environment,
                                 uint32_t environmentCount)
{
    ClearScene(context);
    if (heap == nullptr)
        return casterCount + reflectorCount + environmentCount == 0 ? 0 : 1;
    auto entries = [](void *list) { return static_cast<NGL_PREPARED_PRIMITIVE *const *>(list); };
    NGL_SPHERE_PACKET *packets[3] = {};
    uint32_t spheres[3] = {};
    void **lists[2] = {};
    uint32_t listCounts[2] = {};
    const bool packed = nglPackRaySpheres(heap, entries(casters), casterCount, &packets[0], &spheres[0]) == 0 &&
                        nglPackRaySpheres(heap, entries(reflectors), reflectorCount, &packets[1], &spheres[1]) == 0 &&
                        nglPackRaySpheres(heap, entries(environment), environmentCount, &packets[2], &spheres[2]) == 0 &&
                        MakePacketList(heap, packets[0], spheres[0], &lists[0], &listCounts[0]) &&
                        MakePacketList(heap, packets[1], spheres[1], &lists[1], &listCounts[1]);
    if (!packed)
        return 1;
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

int32_t nglBeginRowClaims(NGL_DRAW_CONTEXT *context, const NGL_RECT *band)
{
    if (context->claimTable == nullptr)
        return 1;
    const NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    NGL_RECT b = {image->clipLeft, image->clipTop, image->clipRight, image->clipBottom};
    if (band != nullptr)
    {
        b.left = std::max(b.left, band->left);
        b.top = std::max(b.top, band->top);
        b.right = std::min(b.right, band->right);
        b.bottom = std::min(b.bottom, band->bottom);
    }
    context->claimBand = b;
    if (b.bottom >= b.top)
        for (int64_t i = 0; i <= int64_t(b.bottom) - b.top; ++i)
            __atomic_store_n(&context->claimTable[i], 0u, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    context->claimPosition = 0;
    return 0;
}

int32_t nglClaimRows(NGL_DRAW_CONTEXT *context, NGL_RECT *out, int32_t maximumRows, int32_t reserve)
{
    if (context->claimTable == nullptr || out == nullptr)
        return 0;
    const NGL_RECT band = context->claimBand;
    out->left = band.left;
    out->right = band.right;
    const int64_t top = band.top, bottom = band.bottom;
    int64_t row = top + context->claimPosition;
    if (row + reserve > bottom)
        return 0;
    uint32_t *table = context->claimTable;
    auto claim = [&](int64_t r) { return __atomic_exchange_n(&table[r - top], 1u, __ATOMIC_ACQ_REL) == 0; };
    // Rows before the band's top (a position gone negative) are not the band's.
    row = std::max(row, top);
    while (row <= bottom && !claim(row))
        ++row;
    if (row > bottom)
    {
        context->claimPosition = int32_t(bottom - top + 1);
        return 0;
    }
    const int64_t first = row;
    ++row;
    while (row <= bottom && (maximumRows <= 0 || row - first < maximumRows) && claim(row))
        ++row;
    out->top = int32_t(first);
    out->bottom = int32_t(row - 1);
    context->claimPosition = int32_t(row - top);
    return int32_t(row - first);
}

int32_t nglAbortRendering(NGL_DRAW_CONTEXT *context)
{
    __atomic_store_n(&context->abortWord, 1u, __ATOMIC_RELEASE);
    return 0;
}

int32_t nglGetRenderStatus(NGL_DRAW_CONTEXT *context, uint32_t *out)
{
    if (out == nullptr)
        return 1;
    *out = __atomic_load_n(&context->renderStatus, __ATOMIC_ACQUIRE);
    return 0;
}

void nglSelectRayTraceSlots(NGL_DRAW_CONTEXT *context, bool sse)
{
    context->ClaimRows = nglClaimRows;
    context->RenderRayTraced = RenderRayTracedUnsupported;
    if (sse)
    {
        context->SetRayCastParameters = nglSetRayCastParameters;
        context->SetRayTracingGeometry = nglSetRayTracingGeometry;
        context->BeginRowClaims = nglBeginRowClaims;
        context->AbortRendering = nglAbortRendering;
        context->GetRenderStatus = nglGetRenderStatus;
    }
    else
    {
        context->SetRayCastParameters = SetRayCastParametersUnsupported;
        context->SetRayTracingGeometry = SetRayTracingGeometryUnsupported;
        context->BeginRowClaims = BeginRowClaimsUnsupported;
        context->AbortRendering = AbortRenderingUnsupported;
        context->GetRenderStatus = GetRenderStatusUnsupported;
    }
}
