// KovaraGL::K3DCanvasBillboardController, the "canvas_billboard" canvas
// controller: particles living at 3D positions of the scene drawn as flat
// images on the canvas, each projected through the scene's camera and
// projection, with one or more image entries around the projected point.
// Its image table and its particles come from its programming interface
// (plug-ins, derived controllers); it reads no XML of its own.
//
// KovaraGL::K3DCanvasBillboardParticle is the provided particle: linear
// motion with a velocity decaying over time, a lifetime and a fade-out.
// KovaraGL::BillboardGlyphSet maps characters to image-table indexes so a
// particle can show a text of image glyphs.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "threed/composer/extra/k3d_canvas_controllers.h"
#include "threed/math/k3d_vector.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;
class BillboardGlyphSet;

class NSL_EXPORT K3DCanvasBillboardController : public K3DCanvasBasicController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCanvasBillboardController)

public:
    // Image record: the picture (not owned), its clip rectangle (whose size
    // also centres the drawn image) and a scale pair kept with it.
    struct ImageRecord
    {
        KGLImageObject *pImage;
        KGLImageRect rect;
        float scale[2];
    };
    // One image drawn for a particle: offset in units of its drawn size,
    // size factors and transparency (0 opaque to 256 invisible).
    struct ParticleEntry
    {
        int32_t nImage;
        float x, y;
        float w, h;
        int32_t nTransparency;
    };
    struct DrawInfo
    {
        float x, y, z;
        uint32_t nCount;
        const ParticleEntry *pEntries;
    };

    class NSL_EXPORT Particle : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(Particle)

    public:
        ~Particle() override;
        // 1 when the particle is finished.
        virtual int Advance(K3DCanvasBillboardController *pController, uint32_t msElapsed) = 0;
        virtual void GetDrawInfo(K3DCanvasBillboardController *pController, DrawInfo &info) = 0;
    };

    K3DCanvasBillboardController();
    ~K3DCanvasBillboardController() override;
    static NSLObject *CreateObject();

    // Advances every particle; finished ones are deleted.
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    void CollectImages(KGLDrawImageParamList &list) override;

    // Null rectangle: the whole image; null scale: (1, 1).  The index of
    // the appended record, -1 when memory runs out.
    int32_t AddImage(KGLImageObject *pImage, const KGLImageRect *pRect, const float *pScale);
    int32_t AddImages(const ImageRecord *pRecords, uint32_t nCount);
    void ClearImages() { m_images.Resize(0); }
    uint32_t GetImageCount() const { return m_images.GetLength(); }
    void SetScale(float x, float y)
    {
        m_scale[0] = x;
        m_scale[1] = y;
    }
    float *GetScale() { return m_scale; }

    // The controller owns the particle from then on (deleted when memory
    // runs out).
    void AddParticle(Particle *pParticle);
    uint32_t GetParticleCount();
    // Deletes the particle at the index; a walk under way neither skips
    // nor repeats one.
    void RemoveParticleAt(uint32_t nIndex);

    // A walk over the particles that stays right while they are removed.
    class Walk
    {
    public:
        explicit Walk(K3DCanvasBillboardController &owner);
        ~Walk();
        Walk(const Walk &) = delete;
        Walk &operator=(const Walk &) = delete;
        // The next particle's index, false at the end.
        bool Next(uint32_t &nIndex);

    private:
        friend class K3DCanvasBillboardController;
        K3DCanvasBillboardController &m_owner;
        uint32_t m_nNext;
        Walk *m_pChain;
    };
    Particle *GetParticleAt(uint32_t nIndex) const
    {
        return nIndex < m_particles.GetLength() ? m_particles.GetBuffer()[nIndex] : nullptr;
    }

private:
    KSystem::KArray<ImageRecord> m_images;
    float m_scale[2];
    KSystem::KCriticalSection m_lock;
    KSystem::KArray<Particle *> m_particles;
    Walk *m_pWalks;
};

class NSL_EXPORT K3DCanvasBillboardParticle : public K3DCanvasBillboardController::Particle
{
    NSL_DECLARE_RUNTIME_CLASS(K3DCanvasBillboardParticle)

public:
    typedef K3DCanvasBillboardController::ParticleEntry Entry;
    // Position, velocity, attenuation, then lifetime and fade time (ms).
    struct Setup
    {
        double position[3];
        double velocity[3];
        double attenuation;
        uint32_t msLifetime;
        uint32_t msFade;
    };

    K3DCanvasBillboardParticle();
    // With the one entry {index, 0, 0, 1, 1, 0}.
    K3DCanvasBillboardParticle(const Setup &setup, int32_t nImage);
    ~K3DCanvasBillboardParticle() override;

    int Advance(K3DCanvasBillboardController *pController, uint32_t msElapsed) override;
    void GetDrawInfo(K3DCanvasBillboardController *pController, K3DCanvasBillboardController::DrawInfo &info) override;

    void SetSingleImage(int32_t nImage);
    void SetEntry(const Entry &entry);
    int32_t GetFirstImageIndex() const;
    // Glyph entries centred on the particle, pitch p apart, size s; a
    // character without glyph leaves its place empty.
    void SetText(const BillboardGlyphSet &glyphs, const wchar_t *pwszText, float fpPitch, float fpSize);

    const K3DVector &GetPosition() const { return m_vPosition; }
    void SetPosition(const K3DVector &v) { m_vPosition = v; }
    const K3DVector &GetVelocity() const { return m_vVelocity; }
    void SetVelocity(const K3DVector &v) { m_vVelocity = v; }
    void SetAttenuation(double r) { m_rAttenuation = r; }
    void SetLifetime(uint32_t ms) { m_msLifetime = ms; }
    void SetFadeTime(uint32_t ms) { m_msFade = ms; }
    uint32_t GetAge() const { return m_msAge; }
    uint32_t GetEntryCount() const { return m_entries.GetLength(); }
    const Entry *GetEntries() const { return m_entries.GetBuffer(); }

private:
    K3DVector m_vPosition;
    K3DVector m_vVelocity;
    double m_rAttenuation;
    uint32_t m_msLifetime;
    uint32_t m_msFade;
    KSystem::KArray<Entry> m_entries;
    KSystem::KArray<Entry> m_output;
    uint32_t m_msAge;
};

class NSL_EXPORT BillboardGlyphSet
{
public:
    struct Glyph
    {
        uint16_t nCode;
        int32_t nImage;
    };

    BillboardGlyphSet() = default;
    BillboardGlyphSet(const BillboardGlyphSet &) = delete;
    BillboardGlyphSet &operator=(const BillboardGlyphSet &) = delete;

    // Appends the image record and maps the code unit to it (a code unit
    // mapped before takes the new index); false when memory runs out.
    bool AddGlyph(wchar_t nCode, KGLImageObject *pImage, const KGLImageRect *pRect);
    // The mapped index, or -1.
    int32_t FindGlyph(wchar_t nCode) const;
    // Appends the set's image records to the billboard's table.
    void CopyImagesTo(K3DCanvasBillboardController &billboard) const;
    void ClearGlyphs();
    uint32_t GetImageCount() const { return m_images.GetLength(); }

private:
    KSystem::KArray<Glyph> m_glyphs;
    KSystem::KArray<K3DCanvasBillboardController::ImageRecord> m_images;
};

} // namespace KovaraGL
