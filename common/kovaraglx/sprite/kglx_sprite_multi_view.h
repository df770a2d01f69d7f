// The multi-view sprite: a buffered sprite shown in several views of one
// window at once (its client area and secondary views such as the eyes of a
// head-mounted display).  It keeps one off-screen buffer per view: the
// primary view's is the sprite's own buffer, a secondary view's lives in a
// table keyed by the view's producer.  While the tree is drawn for a view,
// the sprite renders its children into that view's buffer from that view's
// own dirty region and paints it with that view's enable flag, extra
// transparency and 2D transform per eye.
//
// The view being drawn is the producer bound to the drawing thread under
// "KGLSecondaryViewProducer::Current" (none: the primary view).  Draw
// selects it, OnPostPaint selects the primary view again; between paints
// the primary view is current.  A view without a buffer of its own shows
// the primary buffer and follows the primary view's dirty region.
//
// The table is keyed by the producer's address only; a producer that dies
// keeps its pair until the sprite releases that view's buffer or dies.
// Views are not saved with the sprite (its own buffer is, as a
// SecondaryBuffer record).
//
// SecondaryBuffer saved body (little-endian, 96 bytes): u32 options (0x10
// always: 8-byte buffer flags; 0x1 second-eye image, 0x2 depth image, 0x4
// fill back), u32 render-context kind, u32 fill colour, the buffer flags as
// two u32 (low word first; the low word alone without 0x10), u32 format,
// bits per pixel, width and height of the first image, u32 state (0x1
// enabled, 0x2 created), u32 width and height of the second-eye image, and
// the two view transforms as 12 floats (a, b, c, d, e, f each).
#pragma once

#include "codec/kgl_affine.h"
#include "codec/kgl_point.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object_ptr.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KovaraGL {

class KGLSecondaryViewProducer;

class NSL_EXPORT KGLSpriteMultiView : public KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteMultiView)

public:
    class SecondaryBuffer;

    // The stereo camera that places a 3D point in both eyes: per eye a
    // rotation (rows), a position, a projection centre and a projection
    // distance.  Eye 0 is the right eye, eye 1 the left one.
    struct StereoCamera
    {
        struct Eye
        {
            float rotation[3][3];
            float position[3];
            float center[2];
            float distance;
        };
        Eye eyes[2];
    };

    KGLSpriteMultiView();
    // The sprite part of the source (its own buffer copied); no views.
    KGLSpriteMultiView(const KGLSpriteMultiView &sprite);
    KGLSpriteMultiView &operator=(const KGLSpriteMultiView &) = delete;
    // Leaves the parent first, then deletes every view's buffer.
    virtual ~KGLSpriteMultiView();

    KGLObject *Duplicate() override;
    // The sprite's body; the views are not loaded and the current view's
    // buffer is looked up again.
    int LoadObject(KSystem::KFileInterface *pStream) override;

    void Draw(int nView) override;
    void OnPostPaint(int nView) override;
    void InvalidateRect(const KGLSpriteRect *pRect) override;
    // The sprite's placement, then the enable flag, extra transparency and
    // the eye's transform of the view bound to the calling thread.
    bool GetTransform(KGLPaintParam *pParam, KGLAffine *pAffine, View3D *pView, int nView) override;
    int CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth, uint64_t nFlags, bool bZBuffer,
                     bool bStereo, int nKind) override;
    // Deletes the current view's buffer only.
    void ReleaseBuffer() override;
    // The code goes to every buffer's context; the first non-zero answer.
    int BufferOperation(int nCode) override;
    // While a view is current: its buffer once created, else null;
    // otherwise the sprite's own buffer.
    Buffer *GetBuffer() override;

    // Virtual operations after the sprite's -----------------------------------
    // Stores the sprite's dirty state into the current view's buffer and
    // switches to the view of the key (null: the primary view).
    virtual void SelectView(KGLSecondaryViewProducer *pKey);
    // Gives the current view's buffer (made with the option when missing) a
    // first image of size and a second-eye image of secondSize; 0, or 1
    // when the images cannot be made.
    virtual int CreateSeparateBuffer(const KGLSize &size, const KGLSize &secondSize, uint32_t nFormat, uint32_t nDepth,
                                     uint64_t nFlags, bool bZBuffer, int nOption);
    virtual void OnViewBufferCreated(SecondaryBuffer *pBuffer, const KGLSize &size, const KGLSize &secondSize,
                                     uint32_t nFormat, uint32_t nDepth, uint64_t nFlags, bool bZBuffer, bool bStereo);
    // Called before a view's buffer that holds an attached object goes.
    virtual void OnViewObjectReleased(NSLObject *pObject);

    // Non-virtual operations ----------------------------------------------------
    KGLSecondaryViewProducer *GetCurrentViewKey() const { return m_pCurrentKey; }
    SecondaryBuffer *GetCurrentViewBuffer() const { return m_pCurrent; }
    NSLObject *GetCurrentViewObject() const;
    // The buffer of the view (null: the primary view's own buffer when it is
    // a SecondaryBuffer), or null.
    SecondaryBuffer *FindView(KGLSecondaryViewProducer *pKey) const;
    uint32_t GetViewCount() const { return m_views.GetLength(); }

    // The setters make the current view's buffer when it is missing: 0, or
    // 1 when it cannot be made.
    int SetViewEnabled(bool bEnable);
    bool IsViewEnabled() const;
    int SetViewTransparency(int32_t nTransparency);
    int32_t GetViewTransparency() const;
    int SetViewTransforms(const KGLAffine *pTransforms);
    // Copies up to two transforms (a count of 3 or more counts as 2) and
    // answers how many; 0 without a current buffer.
    int GetViewTransforms(KGLAffine *pOut, int nCount) const;
    // Sets both eyes' transforms so that the sprite appears unrotated,
    // scaled by the scale, with its anchor at each eye's projection of the
    // point: 0, or 1 when the placement fails, the point lies at or behind
    // an eye's plane, or no buffer can be made (nothing is changed then).
    int SetViewTransformsForPoint(const StereoCamera &camera, const K3DFloatVector &point, const K2DFloatVector &anchor,
                                  const K2DFloatVector &scale);
    // The point (0, 0, depth), the anchor at the image's centre and the
    // scale that shows the image width wide at the first eye's distance: 0,
    // or 1 when the sprite has no image (the scale is then 0).
    int GetPointViewParameters(K3DFloatVector *pPoint, K2DFloatVector *pAnchor, K2DFloatVector *pScale,
                               const StereoCamera &camera, float width, float depth);

    static NSLObject *CreateObject();

private:
    struct ViewPair
    {
        KGLSecondaryViewProducer *pKey;
        SecondaryBuffer *pBuffer;
    };

    // The pair index of the key, or where it would be inserted (bFound
    // tells which).
    uint32_t FindPairIndex(KGLSecondaryViewProducer *pKey, bool &bFound) const;
    // The current view's buffer, made with the option when missing (a new
    // primary buffer takes the old own buffer's sizes and settings); null
    // when it cannot be made.
    SecondaryBuffer *EnsureCurrentBuffer(int nOption);
    // Points the image references at the current view's images (the
    // primary buffer's for a view without a created buffer of its own).
    void ShowCurrentImages();
    void ShowImagesOf(Buffer *pBuffer);
    void DeleteViews();

    KSystem::KArray<ViewPair> m_views;
    KGLSecondaryViewProducer *m_pCurrentKey;
    SecondaryBuffer *m_pCurrent;
};

class NSL_EXPORT KGLSpriteMultiView::SecondaryBuffer : public KGLSprite::Buffer
{
    NSL_DECLARE_DYNCREATE_CLASS(SecondaryBuffer)

public:
    enum : uint32_t
    {
        // State word of the saved body.
        stateEnabled = 0x1,
        stateCreated = 0x2,
    };

    explicit SecondaryBuffer(int32_t nKind = 1);
    // The source's settings, flags, enable flag, transparency and
    // transforms, and images of its sizes when it was created; no attached
    // object.
    SecondaryBuffer(const SecondaryBuffer &buffer);
    SecondaryBuffer &operator=(const SecondaryBuffer &) = delete;
    virtual ~SecondaryBuffer();

    KGLObject *Duplicate() override;
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // 0, or 1 for a short body (nothing changed) or when a buffer saved as
    // created cannot be made again: without its first image it is not
    // created, without a second-eye image of its own size it goes on
    // without one.
    int LoadObject(KSystem::KFileInterface *pStream) override;

    bool IsCreated() const { return m_bCreated != 0; }
    bool IsEnabled() const { return m_bEnabled != 0; }
    void SetEnabled(bool bEnable) { m_bEnabled = bEnable ? 1 : 0; }
    int32_t GetTransparency() const { return m_nTransparency; }
    void SetTransparency(int32_t nTransparency) { m_nTransparency = nTransparency; }
    // The second transform for index 1, the first otherwise.
    const KGLAffine &GetViewTransform(int nIndex) const { return m_transforms[nIndex == 1 ? 1 : 0]; }
    // 1 for an index above 1; else stored, 0.
    int SetViewTransform(int nIndex, const KGLAffine &transform);

    int32_t GetDirtyState() const { return m_dirtyState; }
    const KGLSpriteRect &GetDirtyRect() const { return m_rectDirty; }
    void SetDirty(int32_t nState, const KGLSpriteRect &rect)
    {
        m_dirtyState = nState;
        m_rectDirty = rect;
    }

    // The buffer's images (Buffer::CreateBuffer); created tells whether
    // they were made.
    int Create(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth, uint64_t nFlags, bool bZBuffer,
               bool bStereo);
    // The same with a second-eye image of its own size, which must be made;
    // the depth image takes the larger sides of the two.
    int CreateSeparate(const KGLSize &size, const KGLSize &secondSize, uint32_t nFormat, uint32_t nDepth,
                       uint64_t nFlags, bool bZBuffer);

    // An object a derived sprite keeps with the view, owned (deleted with
    // the buffer), and a word of its own.
    void SetAttachedObject(NSLObject *pObject, uint32_t nWord);
    NSLObject *GetAttachedObject() const { return m_pAttached.Get(); }
    uint32_t GetAttachedWord() const { return m_nAttachedWord; }

    static NSLObject *CreateObject();

private:
    uint8_t m_bCreated;
    uint8_t m_bEnabled;
    int32_t m_dirtyState;
    KGLSpriteRect m_rectDirty;
    int32_t m_nTransparency;
    KGLAffine m_transforms[2];
    KSystem::KObjectPtr<NSLObject> m_pAttached;
    uint32_t m_nAttachedWord;
};

} // namespace KovaraGL
