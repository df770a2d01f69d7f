// KovaraGL::K3DStringBillboardSerializer, the "string_billboard" item: text
// drawn as camera-facing quads of character images.  The bitmap font
// (K3DStringBillboardRenderer) is cut from a tile image of equal cells and
// from further single-character images; the item lays out its own text at
// its origin and any number of short-lived text particles (floating scores
// and the like), each moving along a curve and fading out at its end.
//
// Locks: m_particleLock guards the particle list, which other items may add
// to from their own update while this one advances and draws.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/math/k3d_vector.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;

// The glyph part: a character map kept sorted by code, with the spacing of
// the laid-out text.
class NSL_EXPORT K3DStringBillboardRenderer
{
public:
    struct Glyph
    {
        uint16_t nCode;
        KGLImageObject *pImage;
        int32_t x, y, w, h;
        int32_t nFrame;
    };
    enum : uint32_t
    {
        alignCenter = 0,
        alignLeft = 1,
        alignRight = 2,
        alignTop = 1,
        alignBottom = 2,
    };

    K3DStringBillboardRenderer();
    virtual ~K3DStringBillboardRenderer();

    // Inserted in code order; a later entry for a code replaces the
    // earlier one.
    void SetGlyph(const Glyph &glyph);
    const Glyph *FindGlyph(uint32_t nCode) const;
    void ClearGlyphs() { m_glyphs.RemoveAll(); }
    uint32_t GetGlyphCount() const { return m_glyphs.GetLength(); }
    const Glyph &GetGlyphAt(uint32_t i) const { return m_glyphs[i]; }

    // The text's glyphs appended as quads at the position: one line pitch
    // down per line feed, the kerning after every other character (also
    // after characters without a glyph), then the block of this call
    // shifted by the alignments.  False when the records cannot be stored.
    bool LayoutText(KSystem::KArray<K3DMeshShaper::SpriteQuad> &records, const wchar_t *pwszText,
                    const K3DFloatVector &vPosition, float rScaleX, float rScaleY, const Color3D &color,
                    uint32_t nHorzAlign, uint32_t nVertAlign) const;

    int32_t m_nKerning;
    int32_t m_nLinePitch;

private:
    KSystem::KArray<Glyph> m_glyphs;
};

class NSL_EXPORT K3DStringBillboardSerializer : public K3DSceneComposer::ItemBasicSerializer,
                                                public K3DStringBillboardRenderer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DStringBillboardSerializer)

public:
    // One floating text: moved and faded by its own Advance.
    class NSL_EXPORT Particle : public KSystem::KObject
    {
        NSL_DECLARE_RUNTIME_CLASS(Particle)

    public:
        Particle();
        ~Particle() override;
        virtual void Advance(K3DScene *pScene, K3DStringBillboardSerializer *pItem, uint32_t ms) = 0;
        virtual bool IsAlive() = 0;

        KSystem::KString m_strText;
        K3DFloatVector m_vPosition;
        float m_rScaleX, m_rScaleY;
        uint32_t m_nColor;
        uint32_t m_nColorAdd;
    };

    enum : int
    {
        paramHorzAlign = 19,
        paramVertAlign,
        paramKerning,
        paramLinePitch,
        paramString,
        paramPixelDensity,
        paramZBias,
        paramZBufOperation,
        paramCharsetExpr,
        paramTileImage,
        paramTileWidth,
        paramTileHeight,
        paramCharImageCount,
        paramFirstCharImage,
    };
    enum : uint32_t
    {
        zWrite = 0,
        zNoWrite = 1,
        zNoBuffer = 2,
    };
    // Far beyond any font's single-character images; a document's count is
    // kept within it, since every entry adds a parameter row.
    static constexpr int32_t kMaxCharImages = 1024;
    // The flag word of the drawing's view.
    static constexpr uint32_t kDrawFlags = 0x20000400;

    static const DescriptorTable s_stringTable;

    K3DStringBillboardSerializer();
    ~K3DStringBillboardSerializer() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // Flag 1 looks the images up again.
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;

    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;

    // Takes the particle.
    void AddParticle(Particle *pParticle);
    uint32_t GetParticleCount();

    // The font's images from the composer's assets, then the glyph map.
    void ReloadImages();
    // The character list, the tile cells, then the extra images.
    void BuildGlyphMap();
    // charset_expr expanded: a backslash takes the next character as it
    // is; a minus ranges from the character after the previous one up to
    // the next; a trailing minus or backslash adds nothing.
    static void ExpandCharset(KSystem::KArray<wchar_t> &list, const wchar_t *pwszExpr);
    // Clamped to 0 ... kMaxCharImages; entries are only ever added.
    void SetCharImageCount(int32_t n);
    int32_t GetCharImageCount() const { return m_nCharImageCount; }
    uint32_t GetCharImageRowCount() const { return m_rows.GetLength(); }

    // The records the last drawing laid out.
    const KSystem::KArray<K3DMeshShaper::SpriteQuad> &GetRecords() const { return m_records; }
    // The records of the item's text and its particles, as the drawing lays
    // them out (the glyph map rebuilt when dirty).
    void LayoutFrame();
    const K3DMeshShaper::SpriteQuadView &GetLastView() const { return m_lastView; }

    uint32_t m_nHorzAlign;
    uint32_t m_nVertAlign;
    double m_rPixelDensity;
    double m_rZBias;
    uint32_t m_nZBufOperation;

private:
    K3DMeshShaper m_shaper;
    KSystem::KArray<K3DMeshShaper::SpriteQuad> m_records;
    KSystem::KObjectArray<Particle> m_particles;
    KSystem::KCriticalSection m_particleLock;
    KSystem::KString m_strString;
    bool m_bImagesDirty;
    bool m_bGlyphsDirty;
    KSystem::KString m_strCharset;
    KSystem::KArray<wchar_t> m_charList;
    KSystem::KString m_strTileImage;
    KGLImageObject *m_pTileImage;
    int32_t m_nTileWidth, m_nTileHeight;
    int32_t m_nCharImageCount;
    KSystem::KObjectArray<KSystem::KString> m_extraNames;
    KSystem::KArray<KGLImageObject *> m_extraImages;
    KSystem::KArray<K3DSceneComposer::ParameterDesc> m_rows;
    KSystem::KObjectArray<KSystem::KString> m_rowTexts;
    DescriptorTable m_table;
    K3DMeshShaper::SpriteQuadView m_lastView;
};

// A text moving along a cubic Bezier path (a straight line unless given
// one), scaled along an optional curve, its alpha fading to 0 over the last
// fade time of its duration.
class NSL_EXPORT K3DSimpleStringBillboardParticle : public K3DStringBillboardSerializer::Particle
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSimpleStringBillboardParticle)

public:
    K3DSimpleStringBillboardParticle();
    K3DSimpleStringBillboardParticle(const wchar_t *pwszText, const K3DVector &vStart, const K3DVector &vVelocity,
                                     const Color3D &color, uint32_t nDuration, uint32_t nFadeTime);
    ~K3DSimpleStringBillboardParticle() override;

    void Advance(K3DScene *pScene, K3DStringBillboardSerializer *pItem, uint32_t ms) override;
    bool IsAlive() override { return m_nElapsed < m_nDuration; }

    void SetText(const wchar_t *pwszText);
    void SetColor(uint32_t nColor);
    // Velocity per second; the curve a straight move of four points.
    void SetMotion(const K3DVector &vStart, const K3DVector &vVelocity, uint32_t nDuration);
    void SetDuration(uint32_t nDuration, uint32_t nFadeTime);
    void SetPositionCurve(const K3DVector *pPoints, uint32_t n);
    void SetScaleCurve(const K2DVector *pPairs, uint32_t n);
    uint32_t GetElapsed() const { return m_nElapsed; }

private:
    KSystem::KArray<K3DVector> m_positionCurve;
    KSystem::KArray<K2DVector> m_scaleCurve;
    uint32_t m_nDuration;
    uint32_t m_nFadeTime;
    uint32_t m_nElapsed;
    uint32_t m_nBaseColor;
};

} // namespace KovaraGL
