// The lightning bolt polyline of the mesh shaper: segments cut into
// sub-segments whose points a slow wave and a zigzag push across them.
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/geometry/k3d_random_step.h"
#include "threed/geometry/k3d_shaper_vector_ops.h"

#include <cmath>
#include <cstring>

namespace KovaraGL {

using namespace ShaperVector;

namespace {

// Steps the caller's seed once even when the amplitude is 0, so switching an amplitude off leaves
// the later draws of the sequence unchanged.
double Draw(uint32_t *pSeed, double rAmplitude)
{
    return k3dRandomSigned(*pSeed) * rAmplitude;
}

K3DFloatVector Floats(const K3DVector &v)
{
    return K3DFloatVector((float)v.x, (float)v.y, (float)v.z);
}

} // namespace

uint32_t K3DMeshShaper::ThunderContext::CutCount(double h, double rJointLength)
{
    // A joint length of 0 (or too small, or not a number) would give an
    // infinite count: such segments take the most cuts.
    if (!(rJointLength > 1e-6) || !std::isfinite(rJointLength))
        return maxCuts;
    const double n = std::nearbyint(h / rJointLength);
    // The negated test also catches a NaN, and it must come before the cast below, since
    // converting an out-of-range double to an integer is undefined.
    if (!(n <= (double)maxCuts))
        return maxCuts;
    return n < 1 ? 1 : (uint32_t)n;
}

// Reserves space in both arrays before the caller appends anything, so points and parameters keep
// matching indices. Doubling the capacity keeps repeated small additions cheap.
bool K3DMeshShaper::ThunderContext::MakeRoom(uint32_t n)
{
    auto Room = [n](auto &array) {
        const uint32_t nNeed = array.GetLength() + n;
        if (nNeed <= array.GetCapacity())
            return true;
        uint32_t nCapacity = array.GetCapacity() * 2;
        if (nCapacity < nNeed)
            nCapacity = nNeed < 64 ? 64 : nNeed;
        return array.Reserve(nCapacity) == 0;
    };
    return Room(m_arrayPoint) && Room(m_arrayParam);
}

void K3DMeshShaper::ThunderContext::Append(const K3DFloatVector4 &vPoint, double rParam)
{
    m_arrayPoint.Add(vPoint);
    m_arrayParam.Add(rParam);
}

void K3DMeshShaper::ThunderContext::Begin(uint32_t *pSeed, const K3DVector &vPoint, const ThunderParam &param)
{
    m_arrayPoint.Resize(0);
    m_arrayParam.Resize(0);
    // The order of these four draws is part of the shape: reordering them gives a different bolt
    // for the same seed.
    m_vWave.x = Draw(pSeed, param.rWaveAmplitude);
    m_vWave.y = Draw(pSeed, param.rWaveAmplitude);
    m_vPrevWave.x = Draw(pSeed, param.rWaveAmplitude);
    m_vPrevWave.y = Draw(pSeed, param.rWaveAmplitude);
    m_rWavePhase = 0;
    m_vLastPoint = Floats(vPoint);
    m_nInputCount = 0;
    if (!MakeRoom(1))
        return;
    Append(Point(m_vLastPoint, 0), 0.0);
    m_nInputCount = 1;
}

void K3DMeshShaper::ThunderContext::AddPoint(uint32_t *pSeed, const K3DVector &vPoint, const ThunderParam &param)
{
    const K3DFloatVector q = Floats(vPoint);
    const K3DFloatVector D = q - m_vLastPoint;
    const double h = D.Length();
    // A repeated point has no direction to build a frame from. It is skipped without a draw and
    // without counting as an input, so the parameters number only the inputs kept.
    if (h < 1e-7)
        return;
    const uint32_t c = CutCount(h, param.rJointLength);
    if (!MakeRoom(c))
        return;
    const K3DFloatMatrix frame = DirectionFrame(D);
    const K3DFloatVector X = Column(frame, 0), Y = Column(frame, 1);
    // A wave length of 0 (or too small) steps the wave at every point and
    // glides nowhere.
    const bool bWave = param.rWaveLength > 1e-6;
    double tPrevious = 0;
    for (uint32_t g = 1; g <= c; ++g)
    {
        const double t = (double)g / c;
        // The phase is the distance travelled since the last wave step and carries over from one
        // segment to the next, so the wave does not restart at the input points.
        m_rWavePhase += (t - tPrevious) * h;
        tPrevious = t;
        if (!bWave || m_rWavePhase > param.rWaveLength)
        {
            // The old target becomes the start of the next glide, which keeps the wave continuous.
            // With a wave length of 1, a phase of 0.9 advanced by 0.3 gives 1.2, wraps to 0.2, and
            // the point lies 20% of the way to the new target.
            m_vPrevWave = m_vWave;
            m_vWave.x = Draw(pSeed, param.rWaveAmplitude);
            m_vWave.y = Draw(pSeed, param.rWaveAmplitude);
            m_rWavePhase =
                bWave ? m_rWavePhase - std::floor(m_rWavePhase / param.rWaveLength) * param.rWaveLength : 0.0;
        }
        const double k = bWave ? m_rWavePhase / param.rWaveLength : 0.0;
        // The zigzag is drawn afresh for every point, after any wave draws, and is not carried
        // over to the next point.
        const double ju = Draw(pSeed, param.rJointAmplitude);
        const double jv = Draw(pSeed, param.rJointAmplitude);
        const double U = m_vPrevWave.x + (m_vWave.x - m_vPrevWave.x) * k + ju;
        const double V = m_vPrevWave.y + (m_vWave.y - m_vPrevWave.y) * k + jv;
        // Measured from the undisplaced input point, so offsets do not add up along the bolt. At t
        // = 1 the offsets still apply, so the bolt passes near an input point rather than exactly
        // through it.
        const K3DFloatVector p = AddScaled(AddScaled(AddScaled(m_vLastPoint, D, (float)t), X, (float)U), Y, (float)V);
        // With one input counted and 4 cuts, the parameters are 1.25, 1.5, 1.75 and 2.
        Append(Point(p, 0), m_nInputCount + t);
    }
    ++m_nInputCount;
    m_vLastPoint = q;
}

void K3DMeshShaper::ThunderContext::Build(uint32_t *pSeed, const ThunderParam &param, uint32_t n,
                                          const K3DVector *pvPoints)
{
    if (n == 0 || pvPoints == nullptr)
    {
        m_arrayPoint.Resize(0);
        m_arrayParam.Resize(0);
        m_nInputCount = 0;
        return;
    }
    Begin(pSeed, pvPoints[0], param);
    for (uint32_t i = 1; i < n; ++i)
        AddPoint(pSeed, pvPoints[i], param);
}

// Drops the leading points whose parameter is below 1, then lowers the remaining parameters and
// the input count by 1, so that later points continue the same numbering. With no inputs counted,
// the step is 0 and nothing moves.
void K3DMeshShaper::ThunderContext::ConsumeUpTo(void *)
{
    const uint32_t e = m_nInputCount > 0 ? 1 : 0;
    const uint32_t nPoints = m_arrayParam.GetLength();
    const double *pParam = m_arrayParam.GetBuffer();
    uint32_t f = 0;
    while (f < nPoints && !(pParam[f] >= e))
        ++f;
    const uint32_t nLeft = nPoints - f;
    if (f > 0)
    {
        // The source and target ranges can overlap, which memmove allows and memcpy does not.
        std::memmove(m_arrayPoint.GetBuffer(), m_arrayPoint.GetBuffer() + f, nLeft * sizeof(K3DFloatVector4));
        std::memmove(m_arrayParam.GetBuffer(), m_arrayParam.GetBuffer() + f, nLeft * sizeof(double));
        m_arrayPoint.Resize(nLeft);
        m_arrayParam.Resize(nLeft);
    }
    double *pLeft = m_arrayParam.GetBuffer();
    for (uint32_t i = 0; i < nLeft; ++i)
        pLeft[i] -= e;
    m_nInputCount -= e;
}

} // namespace KovaraGL
