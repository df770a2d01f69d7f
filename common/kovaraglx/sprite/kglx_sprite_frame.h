// The nine-part frame sprite: a rectangular frame of any size composed from
// four corners, four edges and a centre pane.  The corners are drawn once,
// the edges and the pane repeated as tiles, into one image that the sprite
// shows as its own, so that painting, hit tests and buffering are those of
// a plain image sprite.
//
// The composed image is as large as the frame size less the remainders of
// dividing the inner size by the pane's: it is never stretched.  Edges step
// by the pane's width and height, not by their own, so an edge narrower
// than the pane leaves gaps and a wider one is partly covered by the piece
// drawn after it.  A missing part leaves the new image's cleared pixels.
//
// The frame adds nothing to the saved sprite body: a loaded frame has no
// parts and no composed image until they are set again.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovaraglx/sprite/kglx_image_rect_ref.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

namespace KSystem {
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class KGLImage;
class KGLSkinManager;

class NSL_EXPORT KGLSpriteFrame : public KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteFrame)

public:
    // The parts, in the order of their attributes in a frame style.
    enum : int
    {
        partUpperLeft = 0,
        partUpper,
        partUpperRight,
        partLeft,
        partPane,
        partRight,
        partUnderLeft,
        partUnder,
        partUnderRight,
        partCount,
    };

    // The nine part records.  A copy points every set rectangle pointer at
    // its own rectangle.  A record's rectangle width and height are the
    // part's size, named rectangle or not.
    struct NSL_EXPORT ImageSet
    {
        KGLImageRectRef images[partCount];

        // No image, no rectangle pointer, a zero rectangle in every record.
        void Clear();
        // Cleared, then every record of the other table copied; a set
        // rectangle pointer is pointed at this table's own rectangle.
        void CopyFrom(const ImageSet &other);
        // The nine records of a parameter set copied the same way, without
        // clearing first.
        void SetFrom(const ImageSet &parameters);
        // Width of `left`, height of `upper`, width of `right`, height of
        // `under`.
        void GetMargins(int32_t *pLeft, int32_t *pTop, int32_t *pRight, int32_t *pBottom) const;
    };

    // The attribute names of the parts in a style's `image` element.
    static const wchar_t *const s_partNames[partCount];

    KGLSpriteFrame();
    // The sprite's copy with the parts and the size, recomposed.
    KGLSpriteFrame(const KGLSpriteFrame &frame);
    virtual ~KGLSpriteFrame();

    KGLObject *Duplicate() override;

    // Reads the nine image references of the style's first `image` child
    // through the skin into the set; a reference that does not resolve
    // leaves its record, a style without `image` the whole set, as it was.
    static void ReadFrameImages(KGLSkinManager *pSkin, ImageSet &set, KSystem::KXMLDocument *pStyle);

    // Under the sprite lock: takes the parts (holding each image through a
    // reference) and recomposes.
    void SetFrameImages(const ImageSet &set);
    // Under the sprite lock: takes the size and recomposes.
    void SetFrameSize(int32_t nWidth, int32_t nHeight);

    const ImageSet &GetFrameImages() const { return m_parts; }
    int32_t GetFrameWidth() const { return m_nFrameWidth; }
    int32_t GetFrameHeight() const { return m_nFrameHeight; }
    // The rectangle covered by the repeated pane, in the frame's own
    // coordinates; (0, 0, 0, 0) when the size is below the borders.
    const KGLImageRect &GetInteriorRect() const { return m_rectInterior; }
    // The image last composed (also the sprite's image), or null.
    KGLImage *GetComposedImage() const { return m_bComposed ? m_pComposed : nullptr; }

    // Composes a new image of the parts for the size (the caller owns it),
    // or null when the size is below the borders (the interior then
    // (0, 0, 0, 0)) or the image cannot be made.
    static KGLImage *ComposeFrame(const ImageSet &set, int32_t nWidth, int32_t nHeight, KGLImageRect *pInterior);

    static NSLObject *CreateObject();

protected:
    // Shows nothing while the image is rebuilt, refreshes the parts' images
    // from their references, composes, then replaces the old image.
    void Recompose();
    void TakePartReferences();

    KGLImage *m_pComposed;
    uint8_t m_bComposed;
    KSystem::KSmartReference<KGLImageObject> m_refParts[partCount];
    ImageSet m_parts;
    int32_t m_nFrameWidth;
    int32_t m_nFrameHeight;
    KGLImageRect m_rectInterior;
};

// The frame's image table under its own name.
typedef KGLSpriteFrame::ImageSet KGLSpriteFrameImageTable;

} // namespace KovaraGL
