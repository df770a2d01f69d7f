// One set of the cloth kernel routines, included once for the x87 set and
// once for the SSE set; NGL_CLOTH_SSE selects the set's variants (early-out
// bound, the distance taken as 0, aligned storage).
//
// Inside the namespace of the set, before inclusion: nothing; after it the
// namespace holds BuildMesh, IsInside, FindContact and FindSegmentContact.

inline float Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline void Sub(float *out, const float *a, const float *b)
{
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

inline float Length(const float *v)
{
    return std::sqrt(Dot(v, v));
}

// A distance the corner test takes as 0: the point is on the corner and
// passes the corner's angle test.
inline bool NoDistance(float d)
{
#if NGL_CLOTH_SSE
    return d == 0.0f;
#else
    return __builtin_bit_cast(uint32_t, d) < 0x00800000u;
#endif
}

// The signed distance of point from the triangle's plane.
inline float PlaneDistance(const NGL_CLOTH_TRIANGLE &t, const float *point)
{
#if NGL_CLOTH_SSE
    // Corner and normal are 16-byte aligned: each loads as one vector, the
    // fourth lanes masked off by the point's zero.
    const __m128 p = _mm_movelh_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(point)),
                                   _mm_load_ss(point + 2));
    const __m128 mask = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    const __m128 v = _mm_and_ps(_mm_sub_ps(p, _mm_load_ps(t.p0)), mask);
    const __m128 m = _mm_mul_ps(v, _mm_load_ps(t.normal));
    const __m128 s = _mm_add_ss(_mm_add_ss(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1))), _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(s);
#else
    float v[3];
    Sub(v, point, t.p0);
    return Dot(v, t.normal);
#endif
}

// Whether q lies within the triangle's corner angles at p1 and p2, each
// widened by about k / distance radians.
bool CornerInside(const NGL_CLOTH_TRIANGLE &t, const float *q, float k)
{
    float e[3], v[3];
    Sub(v, q, t.p1);
    const float d1 = Length(v);
    const float t1 = NoDistance(d1) ? t.cosAtP1 - 2.0f : t.cosAtP1 - k / d1;
    Sub(e, t.p0, t.p1);
    if (Dot(e, v) / (t.edge01 * d1) < t1)
        return false;
    Sub(e, t.p2, t.p1);
    if (Dot(e, v) / (t.edge21 * d1) < t1)
        return false;
    Sub(v, q, t.p2);
    const float d2 = Length(v);
    const float t2 = NoDistance(d2) ? t.cosAtP2 - 2.0f : t.cosAtP2 - k / d2;
    Sub(e, t.p0, t.p2);
    if (Dot(e, v) / (t.edge20 * d2) < t2)
        return false;
    Sub(e, t.p1, t.p2);
    if (Dot(e, v) / (t.edge21 * d2) < t2)
        return false;
    return true;
}

void TakeCorner(NGL_CLOTH_KERNELS *k, const float *p)
{
    for (int i = 0; i < 3; ++i)
    {
        if (k->boundsStarted == 0 || p[i] < k->boxMin[i])
            k->boxMin[i] = p[i];
        if (k->boundsStarted == 0 || p[i] > k->boxMax[i])
            k->boxMax[i] = p[i];
    }
    k->boundsStarted = 1;
}

// Fills the next triangle from corners a, b, c and the optional reference
// direction; a degenerate or non-finite triangle makes none.
void MakeTriangle(NGL_CLOTH_KERNELS *k, const float *a, const float *b, const float *c, const float *reference)
{
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(a[i]) || !std::isfinite(b[i]) || !std::isfinite(c[i]))
            return;
    float e1[3], e2[3], e01[3], e21[3], e20[3];
    Sub(e1, b, a);
    Sub(e2, c, a);
    Sub(e01, a, b);
    Sub(e21, c, b);
    Sub(e20, c, a);
    float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const float area = Length(n);
    const float edge01 = Length(e01), edge21 = Length(e21), edge20 = Length(e20);
    if (!(area > 0.0f) || !(edge01 > 0.0f) || !(edge21 > 0.0f) || !(edge20 > 0.0f) || !std::isfinite(area) ||
        !std::isfinite(edge01) || !std::isfinite(edge21) || !std::isfinite(edge20))
        return;
    float ba[3], bc[3], cb[3], ca[3];
    Sub(ba, a, b);
    Sub(bc, c, b);
    Sub(cb, b, c);
    Sub(ca, a, c);
    const float cos1 = Dot(ba, bc) / (edge01 * edge21);
    const float cos2 = Dot(cb, ca) / (edge21 * edge20);
    if (!std::isfinite(cos1) || !std::isfinite(cos2))
        return;
    for (int i = 0; i < 3; ++i)
        n[i] /= area;
    if (reference != nullptr && Dot(n, reference) < 0.0f)
        for (int i = 0; i < 3; ++i)
            n[i] = -n[i];
    TakeCorner(k, a);
    TakeCorner(k, b);
    TakeCorner(k, c);
    NGL_CLOTH_TRIANGLE &t = k->triangles[k->triangleCount++];
    std::memset(&t, 0, sizeof t);
    for (int i = 0; i < 3; ++i)
    {
        t.p0[i] = a[i];
        t.p1[i] = b[i];
        t.p2[i] = c[i];
        t.normal[i] = n[i];
    }
    t.edge01 = edge01;
    t.edge21 = edge21;
    t.edge20 = edge20;
    t.cosAtP1 = cos1;
    t.cosAtP2 = cos2;
}

int32_t BuildMesh(NGL_CLOTH_KERNELS *k, const N3D_MODEL_PRIMITIVE *const *primitives, uint32_t count)
{
    if (k == nullptr || (primitives == nullptr && count != 0))
        return 1;
    k->boundsStarted = 0;
    const uint64_t storage = CountStorage(primitives, count);
    const bool reuse = k->triangleBlock != nullptr && storage == uint64_t(uint32_t(k->triangleCount));
    k->triangleCount = 0;
    int32_t status = 0;
    if (!reuse)
    {
        FreeStorage(k);
        if (storage > kNglClothMaxTriangles)
            status = 1;
        else if (storage != 0)
        {
#if NGL_CLOTH_SSE
            const uint32_t bytes = uint32_t(storage) * 80 + 16;
#else
            const uint32_t bytes = uint32_t(storage) * 80;
#endif
            void *block = nslHeapAllocate(ClothHeap(), bytes, NSL_HEAP_ZERO_FILL | NSL_HEAP_FAIL_SILENTLY);
            if (block == nullptr)
                status = 1;
            else
            {
                k->triangleBlock = block;
#if NGL_CLOTH_SSE
                k->triangles = reinterpret_cast<NGL_CLOTH_TRIANGLE *>((uintptr_t(block) + 15) & ~uintptr_t(15));
#else
                k->triangles = static_cast<NGL_CLOTH_TRIANGLE *>(block);
#endif
            }
        }
    }
    if (status == 0 && storage != 0)
        WalkTriangles(primitives, count, [&](const float *a, const float *b, const float *c, const float *r) {
            if (uint64_t(uint32_t(k->triangleCount)) < storage)
                MakeTriangle(k, a, b, c, r);
        });
    if (k->boundsStarted == 0)
        for (int i = 0; i < 4; ++i)
            k->boxMin[i] = k->boxMax[i] = 0.0f;
    float diagonal[3];
    Sub(diagonal, k->boxMax, k->boxMin);
    for (int i = 0; i < 3; ++i)
        k->boundCenter[i] = (k->boxMin[i] + k->boxMax[i]) * 0.5f;
    k->boundRadius = Length(diagonal) * 0.5f * 1.001f;
    return status;
}

// The early out of IsInside and FindContact: true when point lies beyond
// the bound around the bounding centre.
inline bool OutsideBound(const NGL_CLOTH_KERNELS *k, const float *point, float radius)
{
    float v[3];
    Sub(v, point, k->boundCenter);
#if NGL_CLOTH_SSE
    (void)radius;
    const float bound = k->boundRadius * k->boundRadius;
#else
    const float bound = (k->boundRadius + radius) * (k->boundRadius + radius);
#endif
    return Dot(v, v) > bound;
}

inline bool HasNaN(const float *p, float s)
{
    return std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]) || std::isnan(s);
}

int32_t IsInside(NGL_CLOTH_KERNELS *k, const float *point, float radius, int32_t *result)
{
    if (k == nullptr || point == nullptr || result == nullptr)
        return 1;
    *result = 0;
    if (HasNaN(point, radius) || OutsideBound(k, point, radius))
        return 0;
    for (int32_t i = 0; i < k->triangleCount; ++i)
        if (PlaneDistance(k->triangles[i], point) >= radius)
            return 0;
    *result = -1;
    return 0;
}

int32_t FindContact(NGL_CLOTH_KERNELS *k, const float *point, float radius, int32_t *hit, float *contactPoint,
                    float *contactNormal, float *velocity)
{
    if (k == nullptr || point == nullptr || hit == nullptr)
        return 1;
    *hit = 0;
    if (OutsideBound(k, point, radius))
        return 0;
    float v[3] = {0, 0, 0};
    if (velocity != nullptr)
        std::memcpy(v, velocity, sizeof v);
    // Later triangles must lie nearer than the best so far; the corner test
    // keeps the widening of the radius given.
    float reach = radius;
    for (int32_t i = 0; i < k->triangleCount; ++i)
    {
        const NGL_CLOTH_TRIANGLE &t = k->triangles[i];
        const float s = PlaneDistance(t, point);
        if (!(std::fabs(s) < reach))
            continue;
        const float q[3] = {point[0] - t.normal[0] * s, point[1] - t.normal[1] * s, point[2] - t.normal[2] * s};
        if (!CornerInside(t, q, radius))
            continue;
        *hit = -1;
        reach = std::fabs(s);
        if (contactPoint != nullptr)
            std::memcpy(contactPoint, q, sizeof q);
        if (contactNormal != nullptr)
            std::memcpy(contactNormal, t.normal, 3 * sizeof(float));
        if (velocity != nullptr)
        {
            const float vn = 2.0f * Dot(v, t.normal);
            for (int j = 0; j < 3; ++j)
                velocity[j] = v[j] - vn * t.normal[j];
        }
    }
    return 0;
}

int32_t FindSegmentContact(NGL_CLOTH_KERNELS *k, const float *from, const float *to, float tolerance, int32_t *hit,
                           float *contactPoint, float *contactNormal, float *reflection)
{
    if (k == nullptr || from == nullptr || to == nullptr || hit == nullptr)
        return 1;
    *hit = 0;
    float d[3];
    Sub(d, to, from);
    const float length = Length(d);
    // A NaN length ends the routine like a zero one.
    if (!(length >= 1e-7f))
        return 0;
    float c[3];
    Sub(c, k->boundCenter, from);
    const float p = Dot(c, d) / length;
    const float r2 = k->boundRadius * k->boundRadius;
    const float c2 = Dot(c, c);
    if (r2 < c2 - p * p)
        return 0;
    if (p < 0.0f ? r2 < c2 : k->boundRadius + length < p)
        return 0;
    float best = __builtin_bit_cast(float, 0x3F8003FFu);
    for (int32_t i = 0; i < k->triangleCount; ++i)
    {
        const NGL_CLOTH_TRIANGLE &t = k->triangles[i];
        const float e = Dot(d, t.normal);
        if (std::fabs(e) < 0x1p-124f)
            continue;
        float w[3];
        Sub(w, t.p0, from);
        const float s = Dot(w, t.normal) / e;
        if (std::signbit(s) || !(s < best))
            continue;
        const float q[3] = {from[0] + d[0] * s, from[1] + d[1] * s, from[2] + d[2] * s};
        if (!CornerInside(t, q, tolerance))
            continue;
        best = s;
        *hit = -1;
        if (contactPoint != nullptr)
            std::memcpy(contactPoint, q, sizeof q);
        if (contactNormal != nullptr)
            std::memcpy(contactNormal, t.normal, 3 * sizeof(float));
        if (reflection != nullptr)
            for (int j = 0; j < 3; ++j)
                reflection[j] = d[j] - 2.0f * e * t.normal[j];
    }
    return 0;
}
