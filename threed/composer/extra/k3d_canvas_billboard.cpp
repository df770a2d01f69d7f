// The canvas billboard: its particle list, the projection of the particles
// onto the canvas, the provided particle and the glyph set.
#include "threed/composer/extra/k3d_canvas_billboard.h"

#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCanvasBillboardController, KovaraGL::K3DCanvasBasicController)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCanvasBillboardController::Particle, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCanvasBillboardParticle, KovaraGL::K3DCanvasBillboardController::Particle)

namespace KovaraGL {

namespace {

// Builds a table record with the defaults filled in. A null image is accepted and gets an empty
// rectangle: it still takes up an index, and CollectImages skips it when drawing.
K3DCanvasBillboardController::ImageRecord RecordOf(KGLImageObject *pImage, const KGLImageRect *pRect,
                                                   const float *pScale)
{
    K3DCanvasBillboardController::ImageRecord record;
    record.pImage = pImage;
    if (pRect != nullptr)
        record.rect = *pRect;
    else
        record.rect =
            KGLImageRect(0, 0, pImage != nullptr ? pImage->GetWidth() : 0, pImage != nullptr ? pImage->GetHeight() : 0);
    record.scale[0] = pScale != nullptr ? pScale[0] : 1.0f;
    record.scale[1] = pScale != nullptr ? pScale[1] : 1.0f;
    return record;
}

} // namespace

K3DCanvasBillboardController::Particle::~Particle() = default;

// The controller ------------------------------------------------------------------------

K3DCanvasBillboardController::K3DCanvasBillboardController()
    : K3DCanvasBasicController(L"canvas_billboard"), m_scale{1.0f, 1.0f}, m_pWalks(nullptr)
{}

K3DCanvasBillboardController::~K3DCanvasBillboardController()
{
    // The particles are owned and deleted here; the images in m_images belong to others and are
    // left alone.
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (uint32_t i = 0; i < m_particles.GetLength(); ++i)
        delete m_particles.GetBuffer()[i];
    m_particles.RemoveAll();
}

NSLObject *K3DCanvasBillboardController::CreateObject()
{
    return static_cast<K3DSceneComposer::Controller *>(new K3DCanvasBillboardController);
}

// Puts the walk at the head of the owner's chain, where RemoveParticleAt finds it. A walk takes no
// lock itself, so whoever creates one must hold m_lock for the walk's whole life, as Advance does.
K3DCanvasBillboardController::Walk::Walk(K3DCanvasBillboardController &owner)
    : m_owner(owner), m_nNext(0), m_pChain(owner.m_pWalks)
{
    owner.m_pWalks = this;
}

K3DCanvasBillboardController::Walk::~Walk()
{
    // Searches the whole chain through the link pointers, so a walk can be unlinked from the head
    // or the middle alike.
    for (Walk **pp = &m_owner.m_pWalks; *pp != nullptr; pp = &(*pp)->m_pChain)
        if (*pp == this)
        {
            *pp = m_pChain;
            break;
        }
}

bool K3DCanvasBillboardController::Walk::Next(uint32_t &nIndex)
{
    if (m_nNext >= m_owner.m_particles.GetLength())
        return false;
    // m_nNext is already one past the index handed out. If the particle at index 2 is being
    // visited, m_nNext is 3; removing index 0 or index 2 itself lowers it to 2, which is where the
    // former index 3 has moved.
    nIndex = m_nNext++;
    return true;
}

int32_t K3DCanvasBillboardController::AddImage(KGLImageObject *pImage, const KGLImageRect *pRect, const float *pScale)
{
    return m_images.Add(RecordOf(pImage, pRect, pScale));
}

int32_t K3DCanvasBillboardController::AddImages(const ImageRecord *pRecords, uint32_t nCount)
{
    // With nothing to add, the answer is the current count, the index the next record would get.
    if (pRecords == nullptr || nCount == 0)
        return (int32_t)m_images.GetLength();
    return m_images.AddArray(pRecords, nCount);
}

void K3DCanvasBillboardController::AddParticle(Particle *pParticle)
{
    if (pParticle == nullptr)
        return;
    KSystem::KCriticalSectionLock lock(&m_lock);
    // Appended behind every walk's position: running walks reach it.
    if (m_particles.Add(pParticle) < 0)
        delete pParticle;
}

uint32_t K3DCanvasBillboardController::GetParticleCount()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return m_particles.GetLength();
}

void K3DCanvasBillboardController::RemoveParticleAt(uint32_t nIndex)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (nIndex >= m_particles.GetLength())
        return;
    Particle *pParticle = m_particles.GetBuffer()[nIndex];
    m_particles.RemoveAt(nIndex);
    // Every walk past the removed slot steps back by one, so the next
    // particle is neither skipped nor repeated.
    for (Walk *pWalk = m_pWalks; pWalk != nullptr; pWalk = pWalk->m_pChain)
        if (pWalk->m_nNext > nIndex)
            --pWalk->m_nNext;
    delete pParticle;
}

// Lets every particle age and move, then closes the gaps left by finished ones. m_lock stays held
// while the particles run, and a particle that calls AddParticle or RemoveParticleAt from its own
// Advance takes it again on the same thread, so the lock must be re-entrant. A particle added
// during the walk is advanced in the same pass, by the same time.
void K3DCanvasBillboardController::Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer,
                                           int32_t nUpdate)
{
    K3DCanvasBasicController::Advance(pScene, pSerializer, nUpdate);
    // A negative step counts as zero; cast directly, -1 would become over four billion
    // milliseconds and end nearly every lifetime.
    const uint32_t ms = nUpdate > 0 ? (uint32_t)nUpdate : 0u;
    KSystem::KCriticalSectionLock lock(&m_lock);
    bool bRemoved = false;
    {
        Walk walk(*this);
        uint32_t i = 0;
        while (walk.Next(i))
        {
            // The buffer is fetched anew on each round because a particle's Advance may add or
            // remove others and so move the array.
            Particle *pParticle = m_particles.GetBuffer()[i];
            if (pParticle != nullptr && pParticle->Advance(this, ms) == 1)
            {
                // The slot may have moved if the particle removed others.
                for (uint32_t k = 0; k < m_particles.GetLength(); ++k)
                    if (m_particles.GetBuffer()[k] == pParticle)
                    {
                        // The slot is emptied rather than removed, so indexes stay put while the
                        // walk runs. Until the compaction below, other code can meet null slots
                        // and has to test for them.
                        m_particles.GetBuffer()[k] = nullptr;
                        break;
                    }
                delete pParticle;
                bRemoved = true;
            }
        }
    }
    if (!bRemoved)
        return;
    // Compacts in place and keeps the order: A, null, C, null, E becomes A, C, E with nKept 3.
    // nKept never passes i, so no unread slot is overwritten. The walk has ended by now, which
    // matters because this step corrects no walk positions.
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < m_particles.GetLength(); ++i)
        if (m_particles.GetBuffer()[i] != nullptr)
            m_particles.GetBuffer()[nKept++] = m_particles.GetBuffer()[i];
    m_particles.Resize(nKept);
}

// Projects each particle to a canvas point and adds its images centred around it. Images enter the
// list in particle order, not sorted by depth. Nothing is added while the controller has no
// serializer or scene.
void K3DCanvasBillboardController::CollectImages(KGLDrawImageParamList &list)
{
    K3DSceneComposer::ItemSerializer *pSerializer = GetOwnerSerializer();
    K3DScene *pScene = pSerializer != nullptr ? pSerializer->GetScene() : nullptr;
    if (pScene == nullptr)
        return;
    K3DProjectionParam projection;
    pScene->GetCurrentProjection(projection);
    // The near limit is the projection's zMin held between 0.0001 and 0.1. The negated test also
    // turns a NaN into 0.0001. A zMin of 5 gives 0.1, so particles nearer than the scene's own
    // near plane can still be drawn.
    double d0 = projection.zMin;
    if (!(d0 >= 0.0001))
        d0 = 0.0001;
    if (d0 > 0.1)
        d0 = 0.1;
    const K3DMatrix &V = pScene->GetViewMatrix();
    const K3DVector &T = pScene->GetViewVector();
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (uint32_t i = 0; i < m_particles.GetLength(); ++i)
    {
        Particle *pParticle = m_particles.GetBuffer()[i];
        if (pParticle == nullptr)
            continue;
        DrawInfo info = {0, 0, 0, 0, nullptr};
        pParticle->GetDrawInfo(this, info);
        if (info.nCount == 0 || info.pEntries == nullptr)
            continue;
        K3DVector v;
        V.TransformVector(v, K3DVector(info.x, info.y, info.z));
        // View space is the view matrix applied to the position, minus the view vector; z is then
        // the depth in front of the camera.
        v = K3DVector(v.x - T.x, v.y - T.y, v.z - T.z);
        // Must come before the projection: it drops points behind or too close to the camera, and
        // a NaN depth too.
        if (!(v.z > d0))
            continue;
        K2DVector screen, scale;
        projection.ProjectScaled(screen, scale, v);
        const double L = m_scale[0] * scale.x, M = m_scale[1] * scale.y;
        for (uint32_t e = 0; e < info.nCount; ++e)
        {
            const ParticleEntry &entry = info.pEntries[e];
            // The cast turns a negative index into a huge one, so this single test rejects both
            // ends.
            if ((uint32_t)entry.nImage >= m_images.GetLength())
                continue;
            const ImageRecord &record = m_images.GetBuffer()[entry.nImage];
            if (record.pImage == nullptr)
                continue;
            const float a = (float)(entry.w * L), d = (float)(entry.h * M);
            KGLAffine affine;
            affine.SetIdentity();
            affine.a11 = a;
            affine.a22 = d;
            // Half the drawn size is taken off so that the image is centred on the point. With a
            // 64 wide rectangle, a = 0.5, entry.x = 0 and screen.x = 100, a13 is 100 - 16 = 84.
            // The entry's offset is multiplied by the same factor a, so it shrinks with distance
            // just as the image does.
            affine.a13 = (float)(a * entry.x + screen.x - record.rect.w * (a * 0.5));
            affine.a23 = (float)(d * entry.y + screen.y - record.rect.h * (d * 0.5));
            KGLPaintParam param;
            param.nTransparency = (uint32_t)entry.nTransparency;
            param.pAffine = &affine;
            list.AddDrawImage(param, record.pImage, &record.rect);
        }
    }
}

// The provided particle -----------------------------------------------------------------

K3DCanvasBillboardParticle::K3DCanvasBillboardParticle()
    : m_vPosition(0, 0, 0), m_vVelocity(0, 0, 0), m_rAttenuation(0.9), m_msLifetime(1000), m_msFade(500), m_msAge(0)
{}

K3DCanvasBillboardParticle::K3DCanvasBillboardParticle(const Setup &setup, int32_t nImage)
    : m_vPosition(setup.position[0], setup.position[1], setup.position[2]),
      m_vVelocity(setup.velocity[0], setup.velocity[1], setup.velocity[2]), m_rAttenuation(setup.attenuation),
      m_msLifetime(setup.msLifetime), m_msFade(setup.msFade), m_msAge(0)
{
    SetSingleImage(nImage);
}

K3DCanvasBillboardParticle::~K3DCanvasBillboardParticle() = default;

int K3DCanvasBillboardParticle::Advance(K3DCanvasBillboardController *, uint32_t msElapsed)
{
    // Age is counted before motion, so a particle that reaches its lifetime in this step ends
    // without moving again.
    m_msAge += msElapsed;
    if (m_msAge >= m_msLifetime)
        return 1;
    const double t = msElapsed / 1000.0;
    m_vPosition = K3DVector(m_vPosition.x + m_vVelocity.x * t, m_vPosition.y + m_vVelocity.y * t,
                            m_vPosition.z + m_vVelocity.z * t);
    // Attenuation is the share of speed lost per second: 0.9 leaves 0.1 of it after one second and
    // about 0.316 after half a second. The power makes the decay independent of how time is cut
    // into steps. The position above used the speed from before this decay.
    const double f = std::pow(1.0 - m_rAttenuation, t);
    m_vVelocity = K3DVector(m_vVelocity.x * f, m_vVelocity.y * f, m_vVelocity.z * f);
    return 0;
}

// Hands out a copy of the entries in m_output with the fade applied, leaving m_entries as set. The
// pointer in info is good only until the next call or until the particle is deleted, so it must be
// used at once, as CollectImages does.
void K3DCanvasBillboardParticle::GetDrawInfo(K3DCanvasBillboardController *,
                                             K3DCanvasBillboardController::DrawInfo &info)
{
    info.x = (float)m_vPosition.x;
    info.y = (float)m_vPosition.y;
    info.z = (float)m_vPosition.z;
    info.nCount = 0;
    info.pEntries = nullptr;
    if (m_msAge >= m_msLifetime)
        return;
    const uint32_t r = m_msLifetime - m_msAge;
    // Fades over the last m_msFade milliseconds. With lifetime 1000, fade 500 and age 750, r is
    // 250 and f is 256 - 128 = 128. A fade time of 0 never reaches the division, since r is not
    // below 0.
    const int32_t f = r < m_msFade ? (int32_t)(256 - (r * 256) / m_msFade) : 0;
    // When the copy cannot be made, nCount is still 0 and the particle is simply not drawn this
    // time.
    if (m_output.Resize(m_entries.GetLength()) != 0)
        return;
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
    {
        m_output.GetBuffer()[i] = m_entries.GetBuffer()[i];
        // The fade replaces whatever transparency the entry was set with.
        m_output.GetBuffer()[i].nTransparency = f;
    }
    info.nCount = m_output.GetLength();
    info.pEntries = m_output.GetBuffer();
}

void K3DCanvasBillboardParticle::SetSingleImage(int32_t nImage)
{
    SetEntry(Entry{nImage, 0.0f, 0.0f, 1.0f, 1.0f, 0});
}

void K3DCanvasBillboardParticle::SetEntry(const Entry &entry)
{
    m_entries.Resize(0);
    m_entries.Add(entry);
}

int32_t K3DCanvasBillboardParticle::GetFirstImageIndex() const
{
    // An answer of 0 can mean the first image or no entries at all; GetEntryCount tells them
    // apart.
    return m_entries.GetLength() != 0 ? m_entries.GetBuffer()[0].nImage : 0;
}

void K3DCanvasBillboardParticle::SetText(const BillboardGlyphSet &glyphs, const wchar_t *pwszText, float fpPitch,
                                         float fpSize)
{
    m_entries.Resize(0);
    if (pwszText == nullptr)
        return;
    uint32_t n = 0;
    while (pwszText[n] != 0)
        ++n;
    // Half the distance between the first and last character. Three characters at pitch 20 give
    // 20, so their offsets are -20, 0 and 20. CollectImages multiplies offsets by the drawn scale,
    // so fpSize 0.5 halves the spacing as well.
    const float fpHalf = fpPitch * (float)(n > 0 ? n - 1 : 0) / 2.0f;
    for (uint32_t j = 0; j < n; ++j)
    {
        const int32_t nImage = glyphs.FindGlyph(pwszText[j]);
        // Position follows j, not the number of entries added, which is why a missing glyph leaves
        // a gap.
        if (nImage < 0)
            continue;
        m_entries.Add(Entry{nImage, (float)j * fpPitch - fpHalf, 0.0f, fpSize, fpSize, 0});
    }
}

// The glyph set ------------------------------------------------------------------------

bool BillboardGlyphSet::AddGlyph(wchar_t nCode, KGLImageObject *pImage, const KGLImageRect *pRect)
{
    const int nImage = m_images.Add(RecordOf(pImage, pRect, nullptr));
    if (nImage < 0)
        return false;
    const uint16_t code = (uint16_t)nCode;
    // Finds the first slot whose code is not below the new one, which keeps m_glyphs sorted for
    // FindGlyph. With 65, 67 and 70 stored, adding 68 ends at lo = 2, between 67 and 70.
    uint32_t lo = 0, hi = m_glyphs.GetLength();
    while (lo < hi)
    {
        const uint32_t mid = (lo + hi) / 2;
        if (m_glyphs.GetBuffer()[mid].nCode < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < m_glyphs.GetLength() && m_glyphs.GetBuffer()[lo].nCode == code)
    {
        // The earlier image record stays in m_images, so the indexes held by other glyphs do not
        // shift.
        m_glyphs.GetBuffer()[lo].nImage = nImage;
        return true;
    }
    const Glyph glyph = {code, nImage};
    return m_glyphs.InsertAt(lo, glyph) == 0;
}

int32_t BillboardGlyphSet::FindGlyph(wchar_t nCode) const
{
    // Narrowed to 16 bits just as AddGlyph does; the two must agree or stored codes would not be
    // found.
    const uint16_t code = (uint16_t)nCode;
    uint32_t lo = 0, hi = m_glyphs.GetLength();
    while (lo < hi)
    {
        const uint32_t mid = (lo + hi) / 2;
        const uint16_t c = m_glyphs.GetBuffer()[mid].nCode;
        if (c == code)
            return m_glyphs.GetBuffer()[mid].nImage;
        if (c < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

void BillboardGlyphSet::CopyImagesTo(K3DCanvasBillboardController &billboard) const
{
    // Glyph indexes count from the start of the set's own table, so they fit the billboard only if
    // its table was empty before this call.
    billboard.AddImages(m_images.GetBuffer(), m_images.GetLength());
}

void BillboardGlyphSet::ClearGlyphs()
{
    // Only the mapping goes; the image records stay, and glyphs added later continue the numbering
    // after them.
    m_glyphs.RemoveAll();
}

} // namespace KovaraGL
