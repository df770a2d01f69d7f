// The body of the level-of-detail split, four instances a step, one lane
// each; compiled once a form (k3d_lod_split_sse.cpp, k3d_lod_split_avx.cpp)
// into the namespace K3D_LOD_SPLIT_FORM, with K3D_LOD_SPLIT_LEAVE() run as
// each entry returns.  The products and sums keep the order of the
// one-instance formulas written beside them, and the comparisons are the
// same (false for NaN), so every lane gives what a scalar single-precision
// loop gives, in either form.
//
// One pass over the instances: a group of four wholly near is copied, a
// group wholly far is shaped straight from the figures its distance test
// made; the far lanes of a mixed group keep their places in the far array
// and are shaped four at a time once four are waiting.  Scaling without a
// turn works on the matrices' rows as they stand (no transposing).  Where
// the caller allows it, near instances are not copied while they are one
// block of the input (the block is copied once one does not extend it).
//
// The including file has included k3d_lod_split_forms.h, <cstring> and
// <xmmintrin.h>.

namespace KovaraGL {
namespace K3D_LOD_SPLIT_FORM {

namespace {

// The frame's figures, each in all four lanes, made once a call.
struct Lanes
{
    __m128 R[3][3], P[3], eye[3], top[3], front[3], topTop[3][3], topCross[3][3], scale[3];
    __m128 one, zero, signBit, minimumProjection, distance2, dipCosine;
    // The scaling as a row (the fourth element 1), and the masks of the
    // first three elements of a row and of its fourth.
    __m128 scaleRow, firstThree, fourth;
    bool bBillboard, bTurn, bShape;

    explicit Lanes(const K3DLODSplitFrame &f)
    {
#pragma GCC unroll 4
        for (int i = 0; i < 3; ++i)
        {
#pragma GCC unroll 4
            for (int j = 0; j < 3; ++j)
            {
                R[i][j] = _mm_set1_ps(f.R[i][j]);
                topTop[i][j] = _mm_set1_ps(f.topTop[i][j]);
                topCross[i][j] = _mm_set1_ps(f.topCross[i][j]);
            }
            P[i] = _mm_set1_ps(f.P[i]);
            eye[i] = _mm_set1_ps(f.eye[i]);
            top[i] = _mm_set1_ps(f.top[i]);
            front[i] = _mm_set1_ps(f.frontInPlane[i]);
            scale[i] = _mm_set1_ps(f.scale[i]);
        }
        one = _mm_set1_ps(1.0f);
        zero = _mm_setzero_ps();
        signBit = _mm_set1_ps(-0.0f);
        minimumProjection = _mm_set1_ps(f.minimumProjection);
        distance2 = _mm_set1_ps(f.distance2);
        dipCosine = _mm_set1_ps(f.dipCosine);
        scaleRow = _mm_setr_ps(f.scale[0], f.scale[1], f.scale[2], 1.0f);
        const __m128 allBits = _mm_cmpeq_ps(zero, zero);
        fourth = _mm_shuffle_ps(zero, _mm_unpackhi_ps(zero, allBits), _MM_SHUFFLE(3, 2, 1, 0));
        firstThree = _mm_andnot_ps(fourth, allBits);
        bBillboard = f.bBillboard;
        bTurn = f.bTurn;
        bShape = f.bShape;
    }
};

// a0 b0 + a1 b1 + a2 b2, summed left to right.
inline __m128 Dot3(__m128 a0, __m128 a1, __m128 a2, __m128 b0, __m128 b1, __m128 b2)
{
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a0, b0), _mm_mul_ps(a1, b1)), _mm_mul_ps(a2, b2));
}

// The first three elements of a, the fourth of b.
inline __m128 FirstThreeWithFourth(const Lanes &K, __m128 a, __m128 b)
{
    return _mm_or_ps(_mm_and_ps(K.firstThree, a), _mm_and_ps(K.fourth, b));
}

inline void CopyMatrix(const K4DFloatMatrix &from, K4DFloatMatrix &to)
{
    const __m128 r0 = _mm_loadu_ps(from.m[0]), r1 = _mm_loadu_ps(from.m[1]);
    const __m128 r2 = _mm_loadu_ps(from.m[2]), r3 = _mm_loadu_ps(from.m[3]);
    _mm_storeu_ps(to.m[0], r0);
    _mm_storeu_ps(to.m[1], r1);
    _mm_storeu_ps(to.m[2], r2);
    _mm_storeu_ps(to.m[3], r3);
}

// m_ij k_j for the 3x3 part and the first three of the fourth row, k the
// frame's scaling; the translation and m33 as they stand.
inline void ScaleMatrix(const Lanes &K, const K4DFloatMatrix &from, K4DFloatMatrix &to)
{
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
    {
        const __m128 r = _mm_loadu_ps(from.m[i]);
        _mm_storeu_ps(to.m[i], FirstThreeWithFourth(K, _mm_mul_ps(r, K.scaleRow), r));
    }
}

// Four colours copied.
inline void CopyColors(const Color3D *pFrom, Color3D *pTo)
{
    const __m128 c01 = _mm_loadu_ps(reinterpret_cast<const float *>(pFrom));
    const __m128 c23 = _mm_loadu_ps(reinterpret_cast<const float *>(pFrom + 2));
    _mm_storeu_ps(reinterpret_cast<float *>(pTo), c01);
    _mm_storeu_ps(reinterpret_cast<float *>(pTo + 2), c23);
}

// Four matrices and their colours copied.
inline void CopyGroup(const K4DFloatMatrix *pFrom, const Color3D *pFromColors, K4DFloatMatrix *pTo, Color3D *pToColors)
{
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l)
        CopyMatrix(pFrom[l], pTo[l]);
    CopyColors(pFromColors, pToColors);
}

// The translations t of a group of four matrices in a row; for billboards
// also the view vector w = eye - (R t + P) and its part along the top axis,
// w . T.
struct Placed
{
    __m128 t[3], w[3], along;
};

// p.t of a group, and R t + P into x.
inline void Place(const Lanes &K, const K4DFloatMatrix *a, Placed &p, __m128 x[3])
{
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
        p.t[i] = _mm_setr_ps(a[0].m[i][3], a[1].m[i][3], a[2].m[i][3], a[3].m[i][3]);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
        x[i] = _mm_add_ps(Dot3(K.R[i][0], K.R[i][1], K.R[i][2], p.t[0], p.t[1], p.t[2]), K.P[i]);
}

// A group placed and aimed.
inline void PlaceAndAim(const Lanes &K, const K4DFloatMatrix *a, Placed &p)
{
    __m128 x[3];
    Place(K, a, p, x);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
        p.w[i] = _mm_sub_ps(K.eye[i], x[i]);
    p.along = Dot3(p.w[0], p.w[1], p.w[2], K.top[0], K.top[1], K.top[2]);
}

// The far lanes of a group (bits), placed into p: beyond the distance, and
// with billboards only while the view dips less than the angle from the
// top axis.  The distance is taken of w = eye - (R t + P), the opposite of
// R t + P - eye: the same squares and the same size along the axis.  With
// billboards and a lane beyond the distance the group is aimed as well
// (p.w, p.along), for its turn.
inline int FarLanes(const Lanes &K, const K4DFloatMatrix *a, Placed &p)
{
    __m128 x[3];
    Place(K, a, p, x);
    const __m128 w0 = _mm_sub_ps(K.eye[0], x[0]), w1 = _mm_sub_ps(K.eye[1], x[1]);
    const __m128 w2 = _mm_sub_ps(K.eye[2], x[2]);
    const __m128 d2 = Dot3(w0, w1, w2, w0, w1, w2);
    __m128 far = _mm_cmpgt_ps(d2, K.distance2);
    if (!K.bBillboard || _mm_movemask_ps(far) == 0)
        return _mm_movemask_ps(far);
    p.w[0] = w0;
    p.w[1] = w1;
    p.w[2] = w2;
    p.along = Dot3(w0, w1, w2, K.top[0], K.top[1], K.top[2]);
    far = _mm_and_ps(far, _mm_cmpgt_ps(K.dipCosine, _mm_div_ps(_mm_andnot_ps(K.signBit, p.along), _mm_sqrt_ps(d2))));
    return _mm_movemask_ps(far);
}

// A far group to turn: four matrices in a row, the places of the first n
// shaped (which may be the matrices themselves): four in a row from pInRow,
// or (pInRow null) pTo; its figures from the distance test (aimed), and its
// turn.
struct Job
{
    const K4DFloatMatrix *a;
    K4DFloatMatrix *pTo[4];
    K4DFloatMatrix *pInRow;
    const Placed *p;
    uint32_t n;
    int nTurn;
    __m128 c, s, oneMinusC, k[3];
};

// The turn of a job's lanes: the cosine, the sine, one minus the cosine,
// the column scaling, and which lanes turn (bits; 15 for all four).
void FindTurn(const Lanes &K, Job &u)
{
    const Placed &p = *u.p;
    // w = eye - (R t + P) (the group is aimed), its part along the top axis
    // removed.
    const __m128 d = p.along;
    const __m128 w0 = _mm_sub_ps(p.w[0], _mm_mul_ps(d, K.top[0]));
    const __m128 w1 = _mm_sub_ps(p.w[1], _mm_mul_ps(d, K.top[1]));
    const __m128 w2 = _mm_sub_ps(p.w[2], _mm_mul_ps(d, K.top[2]));
    const __m128 r = _mm_sqrt_ps(Dot3(w0, w1, w2, w0, w1, w2));
    u.nTurn = _mm_movemask_ps(_mm_cmpge_ps(r, K.minimumProjection));
    if (u.nTurn == 0)
        return;
    // The turn about the top axis: c I + s [T]x + (1 - c) T T'.
    const __m128 *A = K.front, *T = K.top;
    u.c = _mm_div_ps(Dot3(A[0], A[1], A[2], w0, w1, w2), r);
    const __m128 x0 = _mm_sub_ps(_mm_mul_ps(A[1], w2), _mm_mul_ps(A[2], w1));
    const __m128 x1 = _mm_sub_ps(_mm_mul_ps(A[2], w0), _mm_mul_ps(A[0], w2));
    const __m128 x2 = _mm_sub_ps(_mm_mul_ps(A[0], w1), _mm_mul_ps(A[1], w0));
    u.s = _mm_div_ps(Dot3(T[0], T[1], T[2], x0, x1, x2), r);
    u.oneMinusC = _mm_sub_ps(K.one, u.c);
    // The column lengths: each matrix's rows squared and summed, then one
    // column to a lane, times the scaling.
    const K4DFloatMatrix *a = u.a;
    __m128 q[4];
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l)
    {
        const __m128 r0 = _mm_loadu_ps(a[l].m[0]), r1 = _mm_loadu_ps(a[l].m[1]);
        const __m128 r2 = _mm_loadu_ps(a[l].m[2]);
        q[l] = _mm_add_ps(_mm_add_ps(_mm_mul_ps(r0, r0), _mm_mul_ps(r1, r1)), _mm_mul_ps(r2, r2));
    }
    _MM_TRANSPOSE4_PS(q[0], q[1], q[2], q[3]);
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j)
        u.k[j] = _mm_mul_ps(K.scale[j], _mm_sqrt_ps(q[j]));
}

// Room for matrices, left unset (the matrices' own constructor clears
// them, which is needless where they are written before they are read).
template <uint32_t N> union MatrixRoom
{
    MatrixRoom() {}
    K4DFloatMatrix m[N];
};

// Where a job's matrices go: four in a row, or four places apart.
struct InRow
{
    K4DFloatMatrix *p;
    float *Row(int l, int i) const { return p[l].m[i]; }
};
struct Apart
{
    K4DFloatMatrix *const *p;
    float *Row(int l, int i) const { return p[l]->m[i]; }
};

// The turned matrices of a job's lanes into to's first n places; bAll: n
// is 4, so no store is tested.  The entries (1 - c) T_i T_j + s [T]x_ij,
// plus c on the diagonal and + 0 elsewhere (no -0), then times k_j: T T'
// is symmetric, so its products serve both halves, and the diagonal of
// [T]x is 0, so s 0 is taken once; off the diagonal the + 0 goes to the
// shared product first, as (a + 0) + b is (a + b) + 0 for every a and b.
template <bool bAll, class To> void WriteTurned(const Lanes &K, const Job &u, To to)
{
    const K4DFloatMatrix *a = u.a;
    const uint32_t n = bAll ? 4 : u.n;
    const __m128 sZero = _mm_mul_ps(u.s, K.zero);
    __m128 shared[3];
    shared[0] = _mm_add_ps(_mm_mul_ps(u.oneMinusC, K.topTop[0][1]), K.zero);
    shared[1] = _mm_add_ps(_mm_mul_ps(u.oneMinusC, K.topTop[0][2]), K.zero);
    shared[2] = _mm_add_ps(_mm_mul_ps(u.oneMinusC, K.topTop[1][2]), K.zero);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
    {
        __m128 x[4];
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j)
            x[j] = _mm_mul_ps(i == j ? _mm_add_ps(_mm_add_ps(_mm_mul_ps(u.oneMinusC, K.topTop[i][i]), sZero), u.c)
                                     : _mm_add_ps(shared[i + j - 1], _mm_mul_ps(u.s, K.topCross[i][j])),
                              u.k[j]);
        x[3] = u.p->t[i];
        _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
        _mm_storeu_ps(to.Row(0, i), x[0]);
        if (n > 1)
            _mm_storeu_ps(to.Row(1, i), x[1]);
        if (n > 2)
            _mm_storeu_ps(to.Row(2, i), x[2]);
        if (n > 3)
            _mm_storeu_ps(to.Row(3, i), x[3]);
    }
    // The fourth rows: one element to a lane, the first three scaled.
    __m128 y0 = _mm_loadu_ps(a[0].m[3]), y1 = _mm_loadu_ps(a[1].m[3]);
    __m128 y2 = _mm_loadu_ps(a[2].m[3]), y3 = _mm_loadu_ps(a[3].m[3]);
    _MM_TRANSPOSE4_PS(y0, y1, y2, y3);
    y0 = _mm_mul_ps(y0, u.k[0]);
    y1 = _mm_mul_ps(y1, u.k[1]);
    y2 = _mm_mul_ps(y2, u.k[2]);
    _MM_TRANSPOSE4_PS(y0, y1, y2, y3);
    _mm_storeu_ps(to.Row(0, 3), y0);
    if (n > 1)
        _mm_storeu_ps(to.Row(1, 3), y1);
    if (n > 2)
        _mm_storeu_ps(to.Row(2, 3), y2);
    if (n > 3)
        _mm_storeu_ps(to.Row(3, 3), y3);
}

// A job's matrices shaped by its turn.
void ApplyTurn(const Lanes &K, const Job &u)
{
    if (u.nTurn == 15)
    {
        if (u.pInRow != nullptr)
            WriteTurned<true>(K, u, InRow{u.pInRow});
        else if (u.n == 4)
            WriteTurned<true>(K, u, Apart{u.pTo});
        else
            WriteTurned<false>(K, u, Apart{u.pTo});
        return;
    }
    const K4DFloatMatrix *a = u.a;
    const uint32_t n = u.n;
    auto to = [&u](uint32_t l) -> K4DFloatMatrix & { return u.pInRow != nullptr ? u.pInRow[l] : *u.pTo[l]; };
    if (u.nTurn == 0)
    {
        for (uint32_t l = 0; l < n; ++l)
            ScaleMatrix(K, a[l], to(l));
        return;
    }
    // Some lanes turn: into a scratch group first (the places may be the
    // matrices themselves), the lanes that do not turn only scaled.
    MatrixRoom<4> scratch;
    K4DFloatMatrix *const pScratch[4] = {&scratch.m[0], &scratch.m[1], &scratch.m[2], &scratch.m[3]};
    WriteTurned<true>(K, u, Apart{pScratch});
    for (uint32_t l = 0; l < n; ++l)
    {
        if ((u.nTurn >> l & 1) != 0)
            CopyMatrix(scratch.m[l], to(l));
        else
            ScaleMatrix(K, a[l], to(l));
    }
}

// Groups are worked on several at a time in passes (the distance tests,
// the copies, the turns, then the turned matrices written): one group's
// chain of square roots and divisions is long, and many groups in flight
// hide it.
const uint32_t kGroupsAtOnce = 16;

// The turns of a run: far groups in their places, and far lanes of mixed
// or short groups gathered four at a time (copied into a row of their
// own, with figures of their own).
struct Jobs
{
    Job job[2 * kGroupsAtOnce];
    MatrixRoom<4 * (kGroupsAtOnce + 1)> gathered;
    Placed gatheredPlaced[kGroupsAtOnce + 1];
    uint32_t nJobs = 0, nGathered = 0;
    // Far lanes waiting for a fourth, with their places.
    uint32_t nWaiting = 0;
    K4DFloatMatrix *pWaitingTo[4] = {};

    void Add(const Lanes &K, const K4DFloatMatrix *a, K4DFloatMatrix *pTo, uint32_t n, const Placed *p)
    {
        Job &u = job[nJobs++];
        u.a = a;
        u.n = n;
        u.pInRow = n == 4 ? pTo : nullptr;
        if (n != 4)
            for (uint32_t l = 0; l < 4; ++l)
                u.pTo[l] = pTo + (l < n ? l : 0);
        u.p = p;
        FindTurn(K, u);
    }
    // Inlined into the split: called there for mixed groups, where a call
    // measured 2-3 % slower with the instances in random order.
    [[gnu::always_inline]] void AddGathered(const Lanes &K)
    {
        K4DFloatMatrix *a = gathered.m + 4 * nGathered;
        for (uint32_t l = nWaiting; l < 4; ++l)
            CopyMatrix(a[nWaiting - 1], a[l]);
        Placed &p = gatheredPlaced[nGathered++];
        PlaceAndAim(K, a, p);
        Job &u = job[nJobs++];
        u.a = a;
        u.n = nWaiting;
        for (uint32_t l = 0; l < 4; ++l)
            u.pTo[l] = pWaitingTo[l < nWaiting ? l : 0];
        u.pInRow = nullptr;
        u.p = &p;
        FindTurn(K, u);
        nWaiting = 0;
    }
    void Wait(const Lanes &K, const K4DFloatMatrix &from, K4DFloatMatrix *pTo)
    {
        CopyMatrix(from, gathered.m[4 * nGathered + nWaiting]);
        pWaitingTo[nWaiting++] = pTo;
        if (nWaiting == 4)
            AddGathered(K);
    }
    // The turned matrices written; the lanes still waiting move to the
    // first row of gathered matrices.
    void Apply(const Lanes &K)
    {
        for (uint32_t j = 0; j < nJobs; ++j)
        {
            // Whole groups that all turn, the most common, go straight to
            // the writing: ApplyTurn's frame (realigned, with room for a
            // scratch group) is needless for them.
            const Job &u = job[j];
            if (u.nTurn == 15 && u.pInRow != nullptr)
                WriteTurned<true>(K, u, InRow{u.pInRow});
            else
                ApplyTurn(K, u);
        }
        for (uint32_t l = 0; l < nWaiting; ++l)
            CopyMatrix(gathered.m[4 * nGathered + l], gathered.m[l]);
        nJobs = nGathered = 0;
    }
};

void ShapeBody(const K3DLODSplitFrame &frame, K4DFloatMatrix *pMatrices, uint32_t n)
{
    const Lanes K(frame);
    if (!K.bBillboard || !K.bTurn)
    {
        for (uint32_t i = 0; i < n; ++i)
            ScaleMatrix(K, pMatrices[i], pMatrices[i]);
        return;
    }
    Placed placed[kGroupsAtOnce];
    Jobs jobs;
    const uint32_t nWhole = n & ~3u;
    for (uint32_t first = 0; first < nWhole; first += 4 * kGroupsAtOnce)
    {
        for (uint32_t g = 0; g < kGroupsAtOnce && first + 4 * g < nWhole; ++g)
        {
            K4DFloatMatrix *a = pMatrices + first + 4 * g;
            PlaceAndAim(K, a, placed[g]);
            jobs.Add(K, a, a, 4, &placed[g]);
        }
        jobs.Apply(K);
    }
    for (uint32_t i = nWhole; i < n; ++i)
        jobs.Wait(K, pMatrices[i], pMatrices + i);
    if (jobs.nWaiting != 0)
        jobs.AddGathered(K);
    jobs.Apply(K);
}

// The near instances of a split left in place while they form one block.
struct NearBlock
{
    const K4DFloatMatrix *pMatrices;
    const Color3D *pColors;
    K3DLODSplitOutput &out;

    // The block of n instances left in place copied into the near arrays.
    void Copy(uint32_t n)
    {
        std::memcpy(static_cast<void *>(out.pNear), pMatrices + out.nNearFirst, n * sizeof(K4DFloatMatrix));
        if (pColors != nullptr)
            std::memcpy(static_cast<void *>(out.pNearColors), pColors + out.nNearFirst, n * sizeof(Color3D));
        else
            for (uint32_t i = 0; i < n; ++i)
                out.pNearColors[i] = Color3D(0xFFFFFFFFu, 0);
    }
    // Whether near instances from i on (a group or one), after nSoFar near
    // ones all in place, stay in place: they extend the block (or start
    // it).  Else the block so far is copied, and they and all after them
    // are the caller's to copy.
    bool Keeps(int32_t i, uint32_t nSoFar)
    {
        if (nSoFar == 0)
            out.nNearFirst = i;
        else if (i != out.nNearFirst + (int32_t)nSoFar)
        {
            Copy(nSoFar);
            return false;
        }
        return true;
    }
    // Keeps for the near lanes of a group at i with the far lanes nFarLanes
    // (bits, some but not all): only one run of them can extend the block.
    bool KeepsLanes(int32_t i, int nFarLanes, uint32_t nSoFar)
    {
        const unsigned nNearLanes = ~(unsigned)nFarLanes & 15u;
        const int nFirstLane = __builtin_ctz(nNearLanes);
        const unsigned nRun = nNearLanes >> nFirstLane;
        if ((nRun & (nRun + 1)) != 0)
        {
            if (nSoFar != 0)
                Copy(nSoFar);
            return false;
        }
        return Keeps(i + nFirstLane, nSoFar);
    }
};

void SplitBody(const K3DLODSplitFrame &f, const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nFirst,
               int32_t nCount, K3DLODSplitOutput &out)
{
    if (nCount <= 0)
        return;
    const Lanes K(f);
    const bool bTurning = K.bShape && K.bBillboard && K.bTurn;
    const Color3D whites[4] = {Color3D(0xFFFFFFFFu, 0), Color3D(0xFFFFFFFFu, 0), Color3D(0xFFFFFFFFu, 0),
                               Color3D(0xFFFFFFFFu, 0)};
    // Where the next near and far instances go.
    K4DFloatMatrix *pNear = out.pNear + out.nNear, *pFar = out.pFar + out.nFar;
    Color3D *pNearColors = out.pNearColors + out.nNear, *pFarColors = out.pFarColors + out.nFar;
    Placed placed[kGroupsAtOnce];
    int masks[kGroupsAtOnce];
    Jobs jobs;
    // Without colours the near colours are written white, so the near
    // instances are copied.
    NearBlock block{pMatrices, pColors, out};
    bool bInPlace = out.bNearInPlace;
    if (bInPlace && pColors == nullptr)
    {
        if (out.nNear != 0)
            block.Copy(out.nNear);
        bInPlace = false;
    }
    // Whole groups a run at a time; the last few instances one by one.
    const int32_t nEnd = nFirst + (nCount & ~3);
    for (int32_t first = nFirst; first < nEnd; first += 4 * (int32_t)kGroupsAtOnce)
    {
        const uint32_t nGroups =
            nEnd - first >= 4 * (int32_t)kGroupsAtOnce ? kGroupsAtOnce : (uint32_t)(nEnd - first) / 4;
        const K4DFloatMatrix *pRun = pMatrices + first;
        // The distance tests.
        for (uint32_t g = 0; g < nGroups; ++g)
            masks[g] = FarLanes(K, pRun + 4 * g, placed[g]);
        // The copies, the far groups to turn, the far lanes of mixed
        // groups gathered.
        for (uint32_t g = 0; g < nGroups; ++g)
        {
            const K4DFloatMatrix *a = pRun + 4 * g;
            const Color3D *pGroupColors = pColors != nullptr ? pColors + first + 4 * g : whites;
            const int nFarLanes = masks[g];
            if (nFarLanes == 0)
            {
                if (!(bInPlace && (bInPlace = block.Keeps(first + 4 * (int32_t)g, (uint32_t)(pNear - out.pNear)))))
                    CopyGroup(a, pGroupColors, pNear, pNearColors);
                pNear += 4;
                pNearColors += 4;
            }
            else if (nFarLanes == 15)
            {
                if (bTurning)
                {
                    jobs.Add(K, a, pFar, 4, &placed[g]);
                    CopyColors(pGroupColors, pFarColors);
                }
                else if (K.bShape)
                {
#pragma GCC unroll 4
                    for (int l = 0; l < 4; ++l)
                        ScaleMatrix(K, a[l], pFar[l]);
                    CopyColors(pGroupColors, pFarColors);
                }
                else
                    CopyGroup(a, pGroupColors, pFar, pFarColors);
                pFar += 4;
                pFarColors += 4;
            }
            else
            {
                // The near lanes stay in place only where they are one run
                // that extends the block.
                bool bKeep = false;
                if (bInPlace)
                    bInPlace = bKeep =
                        block.KeepsLanes(first + 4 * (int32_t)g, nFarLanes, (uint32_t)(pNear - out.pNear));
                for (int l = 0; l < 4; ++l)
                {
                    if ((nFarLanes >> l & 1) != 0)
                    {
                        *pFarColors++ = pGroupColors[l];
                        if (bTurning)
                            jobs.Wait(K, a[l], pFar);
                        else if (K.bShape)
                            ScaleMatrix(K, a[l], *pFar);
                        else
                            CopyMatrix(a[l], *pFar);
                        ++pFar;
                    }
                    else if (bKeep)
                    {
                        ++pNear;
                        ++pNearColors;
                    }
                    else
                    {
                        *pNearColors++ = pGroupColors[l];
                        CopyMatrix(a[l], *pNear++);
                    }
                }
            }
        }
        jobs.Apply(K);
    }
    // The last instances: each alone, repeated across a group.
    for (int32_t i = nEnd; i < nFirst + nCount; ++i)
    {
        const K4DFloatMatrix *a = pMatrices + i;
        const K4DFloatMatrix group[4] = {*a, *a, *a, *a};
        Placed p;
        const Color3D color = pColors != nullptr ? pColors[i] : whites[0];
        if ((FarLanes(K, group, p) & 1) == 0)
        {
            if (!(bInPlace && (bInPlace = block.Keeps(i, (uint32_t)(pNear - out.pNear)))))
            {
                *pNearColors = color;
                CopyMatrix(*a, *pNear);
            }
            ++pNear;
            ++pNearColors;
            continue;
        }
        *pFarColors++ = color;
        if (bTurning)
            jobs.Wait(K, *a, pFar);
        else if (K.bShape)
            ScaleMatrix(K, *a, *pFar);
        else
            CopyMatrix(*a, *pFar);
        ++pFar;
    }
    if (jobs.nWaiting != 0)
        jobs.AddGathered(K);
    jobs.Apply(K);
    out.nNear = (uint32_t)(pNear - out.pNear);
    out.nFar = (uint32_t)(pFar - out.pFar);
    out.bNearInPlace = bInPlace;
}

} // namespace

void ShapeMatrices(const K3DLODSplitFrame &frame, K4DFloatMatrix *pMatrices, uint32_t n)
{
    ShapeBody(frame, pMatrices, n);
    K3D_LOD_SPLIT_LEAVE();
}

void SplitInstances(const K3DLODSplitFrame &frame, const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                    int32_t nFirst, int32_t nCount, K3DLODSplitOutput &out)
{
    SplitBody(frame, pMatrices, pColors, nFirst, nCount, out);
    K3D_LOD_SPLIT_LEAVE();
}

} // namespace K3D_LOD_SPLIT_FORM
} // namespace KovaraGL
