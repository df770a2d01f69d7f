// Sprite filters: drawer hooks kept in a sprite's filter list that rewrite
// the pixels of the sprite's buffer (ApplyFilter), take over the drawing of
// its image (a drawing filter's Draw), or both.  Every filter maps the
// sprite's two filter parameters through its own six-float transform to its
// two values and takes a step every frame.
//
// How a sprite drives them: the frame step calls UpdateFrame of each filter
// in list order; after the children were painted into the buffer image B,
// each filter in order gets SetFilterParameters and ApplyFilter with the
// current image C (B at first), and a drawing filter that is not the last
// one (or any drawing filter of a sprite with a drawer of its own) draws C
// into its work image (or into B when C is not B), which becomes C.  The
// last drawing filter of a sprite without a drawer draws at paint time.
//
// Saved body of the base (little-endian): the transform as six IEEE
// singles a, b, c, d, e, f, then value 1 and value 2 as i32; every filter
// class's body starts with these 32 bytes.  The alpha-mask filter adds its
// coefficient (i32) and its mask path (u32 n, n UTF-16 units).
#pragma once

#include "common/kovara/ksys_object_ptr.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaraglx/sprite/kglx_sprite_drawer.h"

#include <cstdint>

namespace KovaraGL {

class KGLImage;
struct KGLImageInfo;

class NSL_EXPORT KGLSpriteFilter : public KGLSpriteDrawer
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteFilter)

public:
    enum : uint32_t
    {
        // Bytes of the base's saved body.
        baseBodyBytes = 32,
    };

    KGLSpriteFilter();
    // The transform and the values; no work image.
    KGLSpriteFilter(const KGLSpriteFilter &filter);
    KGLSpriteFilter &operator=(const KGLSpriteFilter &) = delete;
    virtual ~KGLSpriteFilter();

    KGLObject *Duplicate() override;
    // 0, or 1 when the stream took fewer bytes than the body.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // 0, or 1 for a short read (nothing changed then).
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // Whether the filter's Draw replaces the drawing of the sprite image;
    // false here.
    virtual bool IsDrawingFilter();
    // The work image, made on first use and re-made at the info's size,
    // format and depth when its size differs; null when it cannot be made.
    virtual KGLImage *GetWorkImage(const KGLImageInfo &info);
    // Changes the image in place; nothing here.
    virtual void ApplyFilter(KGLPaintContextInterface *pContext, KGLImageObject *pImage);
    // value 1 = a p + c q + e, value 2 = b p + d q + f, in single precision,
    // each rounded to the nearest integer, ties to even.
    virtual void SetFilterParameters(int32_t nParam, int32_t nParam2);
    // The per-frame step; nothing here.
    virtual void UpdateFrame(KGLSprite *pSprite, uint32_t nElapsed);

    void SetParameterTransform(float a, float b, float c, float d, float e, float f);
    const float *GetParameterTransform() const { return m_transform; }
    int32_t GetValue1() const { return m_nValue1; }
    int32_t GetValue2() const { return m_nValue2; }

    static NSLObject *CreateObject();

protected:
    // Lays an extra transparency over the parameter's: nothing at 0 or
    // less; false (nothing to draw) when either is 256 or more; otherwise
    // the opacities multiply.
    static bool LayExtraTransparency(KGLPaintParam &param, int32_t nExtra);
    // The transform and the two values of another filter; a derived body is
    // read into a scratch filter first and taken over only once it read in
    // full.
    void CopyFilterValues(const KGLSpriteFilter &filter);

    float m_transform[6];
    int32_t m_nValue1;
    int32_t m_nValue2;

private:
    KSystem::KObjectPtr<KGLImage> m_pWorkImage;
};

// Extra transparency: value 1 laid over the sprite's own at paint time.
class NSL_EXPORT KGLSpriteFilterTransparencyDrawer : public KGLSpriteFilter
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteFilterTransparencyDrawer)

public:
    KGLSpriteFilterTransparencyDrawer() {}
    KGLSpriteFilterTransparencyDrawer(const KGLSpriteFilterTransparencyDrawer &filter) : KGLSpriteFilter(filter) {}
    virtual ~KGLSpriteFilterTransparencyDrawer();

    KGLObject *Duplicate() override;
    bool IsDrawingFilter() override;
    // Nothing without an image or at value 1 of 256 or more; otherwise the
    // draw with value 1 combined into the transparency.
    void Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage) override;

    static NSLObject *CreateObject();
};

// Alpha mask: a transition over a grey mask image.  With value 1 as the
// progress p from 0 to 256 and coefficient k, each pixel is scaled by
// d = k (m - p) + 256 - p for its mask value m: kept at d >= 255, cleared
// at d <= 0.
class NSL_EXPORT KGLSpriteFilterBlendAlpha : public KGLSpriteFilter
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteFilterBlendAlpha)

public:
    enum : int32_t
    {
        defaultCoefficient = 256,
        // The coefficient the blend takes at most.
        maxCoefficient = 65535,
    };

    KGLSpriteFilterBlendAlpha();
    // The same transform, values, path, coefficient and mask; a loaded mask
    // is shared through a new reference image the copy owns.
    KGLSpriteFilterBlendAlpha(const KGLSpriteFilterBlendAlpha &filter);
    virtual ~KGLSpriteFilterBlendAlpha();

    KGLObject *Duplicate() override;
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // The base body, the coefficient and the path, then LoadMask of the
    // path: its result (so a mask given by SetMask, saved with an empty
    // path, does not load).
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // Loads the mask from the path: 0, or 1 (no mask then; the path stays).
    int LoadMask(const wchar_t *pwszPath);
    // Uses the object as mask without owning it; the path is emptied.
    void SetMask(KSystem::KObject *pMask);
    void SetCoefficient(int32_t nCoefficient) { m_nCoefficient = nCoefficient; }
    int32_t GetCoefficient() const { return m_nCoefficient; }
    const KSystem::KString &GetMaskPath() const { return m_path; }
    KGLImageObject *GetMask() const;

    void ApplyFilter(KGLPaintContextInterface *pContext, KGLImageObject *pImage) override;

    static NSLObject *CreateObject();

private:
    KSystem::KString m_path;
    KSystem::KObjectPtr<KGLImage> m_pOwnedMask;
    KSystem::KSmartReference<KSystem::KObject> m_refMask;
    int32_t m_nCoefficient;
};

} // namespace KovaraGL
