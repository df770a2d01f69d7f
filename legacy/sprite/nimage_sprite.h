// NImageSprite: a sprite showing a picture (its NGLImage base) with a
// position, an origin, scales, a rotation, a skew between the image axes,
// transparency and colour words, an optional 16.16 position, stereo
// parallax and a 3D perspective mode.  It is also the base of every sprite
// server.
//
// UpdateDrawParam turns the parameter block into the record the drawing
// context's image entry receives (a 16.16 draw position and the 2x2 matrix,
// or no matrix when the picture is shown untransformed) and the rectangles
// the sprite covers in its parent.
#pragma once

#include "kernels/ngl_image_draw_prepare.h"
#include "legacy/image/ngl_image.h"
#include "legacy/sprite/nsprite.h"

#include <cstdint>

class NSL_EXPORT NImageSprite : public NSprite, public NGLImage
{
    NSL_DECLARE_RUNTIME_CLASS(NImageSprite)

public:
    enum : uint32_t
    {
        flagAlpha = 0x0001,       // the picture has alpha
        flagGrey = 0x0003,        // a grey picture (colour words white)
        flagSubPixel = 0x0010,    // keep the sub-pixel part when untransformed
        flagFixedPoint = 0x0040,  // position and origin are 16.16
        flagParallel = 0x4000,    // servers: draw in parallel bands
        flagPerspective = 0x8000, // 3D perspective mode
        flagsOwn = 0xF000,        // never handed to the drawing context
        flagsNotOpaque = 0xFFFF0000u,
    };
    enum : uint32_t
    {
        formatAlpha = 0x04000001,
        formatGrey = 2,
        formatAlphaBit = 0x04000000,
        formatClipBit = 0x02000000,
        formatSideBySide = 0x10000000,
    };

    // The parameter block, read and written as one record.
    struct Parameters
    {
        uint32_t m_dwFlags;
        int32_t m_x;
        int32_t m_y;
        int32_t m_xOrigin;
        int32_t m_yOrigin;
        float m_rScaleX;
        float m_rScaleY;
        float m_rAngle;     // degrees
        float m_rAxisAngle; // degrees between the image's axes
        uint32_t m_dwColor1;
        uint32_t m_dwColor2;
        int32_t m_nTransparency; // 0 opaque .. 256 invisible
        float m_rDepth;
        uint32_t m_dwReserved;
        float m_rBaseDepth;
    };

    using NSprite::operator new;
    using NSprite::operator delete;

    NImageSprite();
    virtual ~NImageSprite();

    // NSprite.
    bool IsDrawable() override;
    bool IsVisible() override;
    NGL_RECT *GetRect(NGL_RECT &rect) override;
    NGL_RECT *GetViewRect(NGL_RECT &rect, const NSpriteStereoView *pView) override;
    bool GetOpaqueRect(NGL_RECT &rect) override;
    void Prepare() override;
    void DrawTo(NGL_DRAW_CONTEXT *pContext) override;
    void DrawToView(NGL_DRAW_CONTEXT *pContext, const NSpriteStereoView *pView) override;
    void MapRectToParent(NGL_RECT &rect, const NSpriteStereoView *pView) override;
    float GetDepth() override;

    virtual NSLResult LoadPicture(NSLFileObject *pFile);
    virtual void CopyParameters(const NImageSprite &other);
    virtual NGL_POINT GetPosition();
    virtual void SetPosition(int32_t x, int32_t y);
    virtual void SetDepth(float rDepth);
    virtual float GetBaseDepth();
    virtual void SetBaseDepth(float rBaseDepth);

    // NGLImage: the picture changes.
    void AttachImage(NGL_IMAGE_INFO *pImage) override;
    NGL_IMAGE_INFO *DuplicateImage(const NGL_IMAGE_INFO *pSource, const NGL_RECT *pRect) override;
    NGL_IMAGE_INFO *CreateImage(uint32_t nFormat, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                                uint32_t nBufferFlags) override;
    NGL_IMAGE_INFO *CopyImage(const NGL_IMAGE_INFO *pSource, uint32_t nBufferFlags) override;

    void GetParameters(Parameters &out) const { out = m_params; }
    void SetParameters(const Parameters &in);
    int32_t GetTransparency() const { return m_params.m_nTransparency; }
    void SetTransparency(int32_t nTransparency);
    void UpdateDrawParam();
    // A point of the parent in the picture's coordinates.
    NGL_POINT ParentToLocal(int32_t x, int32_t y);
    // A point of the picture in the parent's coordinates.
    NGL_POINT TransformPoint(int32_t x, int32_t y) const { return TransformPointBy(m_drawParam, x, y); }
    NGL_RECT TransformRect(const NGL_RECT &rect) const { return TransformRectBy(m_drawParam, rect); }

    const NGL_DRAW_PARAM &GetDrawParam() const { return m_drawParam; }
    const float *GetMatrix() const { return m_matrix; }
    const NGL_RECT &GetBoundRect() const { return m_rcBound; }
    const NGL_RECT &GetOpaqueBound() const { return m_rcOpaque; }
    // The depth the 3D step last projected to.
    float GetProjectedDepth() const { return m_rProjectedDepth; }
    // The draw parameters moved by the stereo parallax of a view.
    NGL_DRAW_PARAM GetViewDrawParam(const NSpriteStereoView *pView);

protected:
    NGL_POINT TransformPointBy(const NGL_DRAW_PARAM &param, int32_t x, int32_t y) const;
    NGL_RECT TransformRectBy(const NGL_DRAW_PARAM &param, const NGL_RECT &rect) const;
    // Asks the parent for a redraw of the whole sprite when drawable.
    void InvalidateInParent();
    // The flag words a new picture implies.
    void AdoptPictureFlags(bool flagClearAll, bool flagClearGrey, bool flagWhiteForGrey);
    // Draws the picture with a parameter record.
    static void DrawParam(NGL_DRAW_CONTEXT *pContext, const NGL_DRAW_PARAM &param);

    Parameters m_params;
    NGL_RECT m_rcBound;
    NGL_RECT m_rcOpaque;
    NGL_DRAW_PARAM m_drawParam;
    float m_matrix[4];
    float m_rProjectedDepth;
};

// One draw of an image record into a context: the image entry, and its
// completion when the entry prepared the draw.
NSL_EXPORT void NSpriteDrawImage(NGL_DRAW_CONTEXT *pContext, const NGL_DRAW_PARAM &param);
