/*
 * Animates a highlight mesh by recomputing its vertices from scratch on each frame. UpdateFrame
 * first steps the effectors and drops the finished ones, then lays the shared vertex buffer flat,
 * and last hands that buffer to each remaining effector in list order. Because the flat layout
 * wipes the previous frame's displacement, an effector must derive its shape from its own state,
 * such as the wave's running time, and not from the vertices' earlier positions. Displacements of
 * several effectors add up, since the wave subtracts from the z it finds.
 */
#include "common/kovaraglx/sprite/kglx_sprite_wave_highlight.h"

#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_saved_records.h"

#include <cmath>

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteWaveHighlight, KovaraGL::KGLSpriteMeshHighlight)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteWaveHighlight::Effector, KovaraGL::KGLObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteWaveHighlight::WaveEffector,
                              KovaraGL::KGLSpriteWaveHighlight::Effector)

namespace KovaraGL {

namespace {

constexpr double kDefaultAmplitude = 50.0;
constexpr double kDefaultPeriod = 8.0;
// With these defaults the wavelength is speed times period, 50 × 8 = 400 units.
constexpr double kDefaultSpeed = 50.0;
constexpr double kDefaultFadeRadius = 2000.0;
constexpr double kTwoPi = 6.283185307179586476925286766559;

} // namespace

// The wave highlight ---------------------------------------------------------------

NSLObject *KGLSpriteWaveHighlight::CreateObject()
{
    return new KGLSpriteWaveHighlight;
}

KGLSpriteWaveHighlight::KGLSpriteWaveHighlight() {}

KGLSpriteWaveHighlight::KGLSpriteWaveHighlight(const KGLSpriteWaveHighlight &sprite) : KGLSpriteMeshHighlight(sprite)
{
    const uint32_t n = sprite.m_effectors.GetLength();
    if (m_effectors.SetSize(n) != 0)
        return;
    for (uint32_t i = 0; i < n; ++i)
    {
        Effector *pSource = sprite.m_effectors.GetAt(i);
        // Duplicate answers a plain KGLObject, so the copy is checked before it enters the list.
        // One of another type is deleted here, and its slot stays null so that the indexes still
        // match the source.
        KGLObject *pCopy = pSource != nullptr ? pSource->Duplicate() : nullptr;
        Effector *pEffector = KSystem::TypedCast<Effector>(pCopy);
        if (pEffector == nullptr)
            delete pCopy;
        m_effectors.SetAt(i, pEffector);
    }
}

KGLSpriteWaveHighlight::~KGLSpriteWaveHighlight()
{
    m_effectors.RemoveAll();
}

KGLObject *KGLSpriteWaveHighlight::Duplicate()
{
    return new KGLSpriteWaveHighlight(*this);
}

void KGLSpriteWaveHighlight::AddEffector(Effector *pEffector)
{
    if (pEffector == nullptr)
        return;
    // The effector sees the grid as it is at this moment. Nothing in this class calls Attach
    // again, so one that stores these numbers does not hear of later grid changes.
    pEffector->Attach(m_nColumns, m_nRows, m_nWidth, m_nHeight);
    if (m_effectors.Add(pEffector) < 0)
        delete pEffector;
}

void KGLSpriteWaveHighlight::UpdateFrame(uint32_t nElapsed)
{
    // The step of KGLSprite is called by name, so the mesh highlight's own level is passed over.
    KGLSprite::UpdateFrame(nElapsed);
    // The length is read again on each pass, so an effector that an Update appends is stepped in
    // the same frame.
    for (uint32_t i = 0; i < m_effectors.GetLength(); ++i)
    {
        Effector *pEffector = m_effectors.GetAt(i);
        if (pEffector != nullptr && pEffector->Update(this, nElapsed))
            m_effectors.SetAt(i, nullptr);
    }
    // Close up the list, keeping the order of the rest.
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < m_effectors.GetLength(); ++i)
    {
        Effector *pEffector = m_effectors.GetAt(i);
        if (pEffector == nullptr)
            continue;
        if (i != nKept)
        {
            // The pointer is moved through the raw buffer because SetAt deletes the entry it
            // replaces, which would destroy the effector being moved. For {A, null, B}, B goes
            // from slot 2 to slot 1 and slot 2 becomes null.
            m_effectors.GetBuffer()[nKept] = pEffector;
            m_effectors.GetBuffer()[i] = nullptr;
        }
        ++nKept;
    }
    // The slots cut off here are all null by now, so no living effector is lost.
    m_effectors.SetSize(nKept);

    // A grid without cells has no flat layout (the spacing would divide by
    // zero), and divisions beyond the largest grid come only from damage.
    if (m_nColumns < 1 || m_nRows < 1 || m_nColumns > maxDivision || m_nRows > maxDivision)
        return;
    // The buffer grows when needed but does not shrink here. If it cannot grow, the frame ends
    // with the effectors stepped and no new layout.
    const uint32_t nNeeded = GetGridVertexCount();
    if (m_vertices.GetLength() < nNeeded && m_vertices.Resize(nNeeded) != 0)
        return;
    // A width of 300 over 10 columns gives a spacing of 30, so column 10 lies at x = 300, on the
    // right edge. That is why the loops run up to and including the last index.
    const float sx = (float)m_nWidth / (float)m_nColumns;
    const float sy = (float)m_nHeight / (float)m_nRows;
    K3DFloatVector4 *p = m_vertices.GetBuffer();
    for (int32_t j = 0; j <= m_nRows; ++j)
        for (int32_t k = 0; k <= m_nColumns; ++k)
        {
            // Vertices lie row by row, one more per row than there are columns: with 4 columns,
            // row 2, column 3 is vertex 2 × 5 + 3 = 13.
            K3DFloatVector4 &v = p[(uint32_t)j * (uint32_t)(m_nColumns + 1) + (uint32_t)k];
            v.x = sx * (float)k;
            v.y = sy * (float)j;
            v.z = 0.0f;
        }
    if (m_effectors.GetLength() == 0)
        return;
    bool bChanged = false;
    for (uint32_t i = 0; i < m_effectors.GetLength(); ++i)
    {
        Effector *pEffector = m_effectors.GetAt(i);
        // Apply is called before bChanged is looked at, so an earlier change does not keep later
        // effectors from running.
        if (pEffector != nullptr && pEffector->Apply(this, p, m_nColumns, m_nRows))
            bChanged = true;
    }
    if (bChanged)
        InvalidateSprite();
}

int KGLSpriteWaveHighlight::SaveObject(KSystem::KFileInterface *pStream)
{
    const int nStatus = KGLSpriteMeshHighlight::SaveObject(pStream);
    if (nStatus != 0)
        return nStatus;
    return SavedBody::WriteRecords<Effector>(pStream, m_effectors.GetLength(),
                                             [this](uint32_t i) { return m_effectors.GetAt(i); });
}

int KGLSpriteWaveHighlight::LoadObject(KSystem::KFileInterface *pStream)
{
    const int nStatus = KGLSpriteMeshHighlight::LoadObject(pStream);
    if (nStatus != 0)
        return nStatus;
    uint32_t n = 0;
    if (SavedBody::ReadWord(pStream, n) != 0)
        return 1;
    // The count comes from the stream: the list never grows beyond the
    // records actually there, whatever it says.
    for (uint32_t i = 0; i < n; ++i)
    {
        bool bConsumed = false;
        Effector *pEffector = SavedBody::ReadRecord<Effector>(pStream, bConsumed);
        // SetAt lengthens the list as records arrive and deletes an effector already in the slot.
        // When it fails, the new effector is still ours to delete.
        if (!bConsumed || m_effectors.SetAt(i, pEffector) != 0)
        {
            delete pEffector;
            m_effectors.SetSize(i);
            return 1;
        }
    }
    // Drops what is left of a longer earlier list: loading 2 records over 5 entries replaces the
    // first two and removes the other three.
    m_effectors.SetSize(n);
    return 0;
}

// The effector interface -------------------------------------------------------------

NSLObject *KGLSpriteWaveHighlight::Effector::CreateObject()
{
    return new Effector;
}

KGLSpriteWaveHighlight::Effector::~Effector() {}

void KGLSpriteWaveHighlight::Effector::Attach(int32_t, int32_t, int32_t, int32_t) {}

bool KGLSpriteWaveHighlight::Effector::Update(KGLSpriteWaveHighlight *, uint32_t)
{
    return true;
}

bool KGLSpriteWaveHighlight::Effector::Apply(KGLSpriteWaveHighlight *, K3DFloatVector4 *, int32_t, int32_t)
{
    return false;
}

// The wave effector ------------------------------------------------------------------

NSLObject *KGLSpriteWaveHighlight::WaveEffector::CreateObject()
{
    return new WaveEffector;
}

KGLSpriteWaveHighlight::WaveEffector::WaveEffector()
    : m_time(0.0), m_amplitude(kDefaultAmplitude), m_period(kDefaultPeriod), m_speed(kDefaultSpeed),
      m_nRepeat(0), m_rectRepeat{0, 0, 0, 0}, m_fadeRadius(kDefaultFadeRadius)
{}

// The base is default-constructed because Effector's copy constructor is deleted. A caller who
// wants the source's centre or lattice must set them on the copy with SetWave and SetRepeat.
KGLSpriteWaveHighlight::WaveEffector::WaveEffector(const WaveEffector &effector)
    : Effector(), m_time(effector.m_time), m_amplitude(effector.m_amplitude), m_period(effector.m_period),
      m_speed(effector.m_speed), m_nRepeat(0), m_rectRepeat{0, 0, 0, 0}, m_fadeRadius(kDefaultFadeRadius)
{}

KGLSpriteWaveHighlight::WaveEffector::~WaveEffector() {}

KGLObject *KGLSpriteWaveHighlight::WaveEffector::Duplicate()
{
    return new WaveEffector(*this);
}

int KGLSpriteWaveHighlight::WaveEffector::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    uint8_t bytes[bodyBytes];
    // The order of these values is the file format and must match the field list in LoadObject.
    const double values[6] = {m_center.x, m_center.y, m_time, m_amplitude, m_period, m_speed};
    for (int i = 0; i < 6; ++i)
        SavedBody::PutDouble(bytes + 8 * i, values[i]);
    return pStream->Write(bytes, bodyBytes) == bodyBytes ? 0 : 1;
}

int KGLSpriteWaveHighlight::WaveEffector::LoadObject(KSystem::KFileInterface *pStream)
{
    uint8_t bytes[bodyBytes];
    if (pStream == nullptr || pStream->Read(bytes, bodyBytes) != bodyBytes)
        return 1;
    double *const fields[6] = {&m_center.x, &m_center.y, &m_time, &m_amplitude, &m_period, &m_speed};
    for (int i = 0; i < 6; ++i)
        SavedBody::GetDouble(*fields[i], bytes + 8 * i);
    m_nRepeat = 0;
    m_rectRepeat = RepeatRect{0, 0, 0, 0};
    m_fadeRadius = kDefaultFadeRadius;
    return 0;
}

void KGLSpriteWaveHighlight::WaveEffector::Attach(int32_t, int32_t, int32_t, int32_t) {}

bool KGLSpriteWaveHighlight::WaveEffector::Update(KGLSpriteWaveHighlight *, uint32_t nElapsed)
{
    // Milliseconds become seconds, so the period is in seconds too. Wrapping removes whole
    // periods, which are whole turns of the sine, so the wave does not jump: at period 8, a time
    // of 20.5 becomes 4.5.
    m_time += nElapsed * 0.001;
    // Without a positive period there is nothing to wrap into (the wrap
    // would make the time NaN).
    if (m_time > m_period && m_period > 0.0)
        m_time -= std::floor(m_time / m_period) * m_period;
    return false;
}

bool KGLSpriteWaveHighlight::WaveEffector::Apply(KGLSpriteWaveHighlight *, K3DFloatVector4 *pVertices, int32_t nColumns,
                                                 int32_t nRows)
{
    // A negative repeat count gives no sources.
    if (pVertices == nullptr || nColumns < 0 || nRows < 0 || m_nRepeat < 0)
        return true;
    // The members in locals: the vertex stores then cannot make the
    // compiler read them again for every source.
    const double wavelength = m_speed * m_period;
    // With the default wave at time 2 the phase is 2 / 8 = 0.25. A vertex at r = 200 gets 200 /
    // 400 - 0.25 = a quarter turn, so h = 50 and z drops by 50; at r = 100 the wave is at 0.
    const double phase = m_time / m_period;
    const double amplitude = m_amplitude, fadeRadius = m_fadeRadius;
    const double cx = m_center.x, cy = m_center.y;
    const double spacingX = m_rectRepeat.width, spacingY = m_rectRepeat.height;
    const int32_t n = m_nRepeat;
    const uint32_t nVertices = (uint32_t)(nColumns + 1) * (uint32_t)(nRows + 1);
    for (uint32_t i = 0; i < nVertices; ++i)
    {
        K3DFloatVector4 &v = pVertices[i];
        const double x = v.x, y = v.y;
        float z = v.z;
        // A count of 0 leaves the single source at the centre. A count of 1 already means 9
        // sources, each costing a square root and a sine per vertex.
        for (int32_t j = -n; j <= n; ++j)
        {
            const double dy = y - (cy + (double)j * spacingY);
            for (int32_t k = -n; k <= n; ++k)
            {
                const double dx = x - (cx + (double)k * spacingX);
                const double r = std::sqrt(dx * dx + dy * dy);
                double h = amplitude * std::sin(kTwoPi * (r / wavelength - phase));
                // A lone wave does not fade, whatever the radius. In a lattice, r = 500 with
                // radius 2000 keeps three quarters of the height, and a radius of 0 or less
                // silences every source without reaching the division.
                if (n != 0)
                    h = r < fadeRadius ? h * (1.0 - r / fadeRadius) : 0.0;
                z = z - (float)h;
            }
        }
        v.z = z;
    }
    return true;
}

void KGLSpriteWaveHighlight::WaveEffector::SetWave(const K2DVector &center, double amplitude, double period,
                                                   double speed)
{
    // The time is left running, so changing the wave does not restart it; SetTime does that.
    m_center = center;
    m_amplitude = amplitude;
    m_period = period;
    m_speed = speed;
}

void KGLSpriteWaveHighlight::WaveEffector::SetRepeat(const RepeatRect &rect, int32_t nCount, double fadeRadius)
{
    m_rectRepeat = rect;
    m_nRepeat = nCount;
    m_fadeRadius = fadeRadius;
}

} // namespace KovaraGL
