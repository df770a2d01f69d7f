// NSpriteServer: an image sprite holding child sprites.  It keeps them
// sorted by priority (index 0, the smallest priority, is drawn last and lies
// in front), collects the dirty rectangles its children report and redraws
// only those into its own picture: back to front, skipping children hidden
// behind opaque ones, large rectangles in horizontal bands on several
// threads, and a stereo pair into a second picture.  Without a picture of
// its own, or in direct mode, it draws its children straight into its
// parent's target.
#pragma once

#include "base/nptr_array.h"
#include "base/ntag_sort_array.h"
#include "legacy/sprite/nimage_sprite.h"

#include <cstdint>

class NSL_EXPORT NSpriteServer : public NImageSprite
{
    NSL_DECLARE_RUNTIME_CLASS(NSpriteServer)

public:
    enum : int32_t
    {
        dirtyNone = 0,
        dirtyList = 1,
        dirtyAll = 2,
    };
    enum : uint32_t
    {
        maxDirtyRects = 32,
        maxBandParts = 8,
        occlusionDepth = 16,
        bandPixelThreshold = 65535,
    };

    NSpriteServer();
    virtual ~NSpriteServer();

    // NSprite and NImageSprite.
    NGL_RECT *GetRect(NGL_RECT &rect) override;
    bool GetOpaqueRect(NGL_RECT &rect) override;
    void Prepare() override;
    void DrawTo(NGL_DRAW_CONTEXT *pContext) override;
    void DrawToView(NGL_DRAW_CONTEXT *pContext, const NSpriteStereoView *pView) override;
    bool Invalidate(NGL_RECT *pRect) override;
    bool InvalidateChild(NSprite *pChild, const NGL_RECT *pRect) override;
    const NSpritePerspective *GetPerspective() override;
    void SetChildPriority(NSprite *pChild, int32_t nPriority) override;
    uint32_t OnTimer(uint32_t nElapsedMs) override;
    bool Get3DView(float (&position)[3], float (&target)[3], double &rRoll) override;

    virtual void AddChild(int32_t nPriority, NSprite *pSprite);
    virtual int32_t DetachChild(NSprite *pSprite);
    virtual void DetachAllChildren();
    virtual int32_t RemoveChild(NSprite *pSprite);
    virtual void RemoveAllChildren();
    virtual void Compose();
    virtual void DrawDirtyRect(const NGL_RECT &rect);
    virtual void RenderRect(NGL_IMAGE_INFO *pTarget, const NGL_RECT &rect, const NSpriteStereoView *pView);
    virtual void DrawChildren(NGL_DRAW_CONTEXT *pContext, NGL_IMAGE_INFO *pTarget, const NGL_RECT &rect,
                              const NSpriteStereoView *pView, bool flagPrepared);
    virtual void AfterDraw(NGL_DRAW_CONTEXT *pContext, const NSpriteStereoView *pView);
    virtual bool IsDirect();

    // NGLImage.
    NGL_IMAGE_INFO *CreateImage(uint32_t nFormat, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                                uint32_t nBufferFlags) override;
    void DeleteImage() override;

    uint32_t GetChildCount() const { return m_children.GetSize(); }
    NSprite *GetChild(int32_t index) const;
    int32_t IndexOfChild(const NSprite *pSprite) const;
    uint32_t GetBackColor() const { return m_dwBackColor; }
    void SetBackground(uint32_t dwColor, bool flagClear);
    bool GetClearBackground() const { return m_bClearBackground != 0; }
    void SetClearBackground(bool flagClear) { m_bClearBackground = flagClear ? 1 : 0; }
    void SetPerspective(const NSpritePerspective &perspective) { m_perspective = perspective; }
    NSpritePerspective *GetPerspectiveRecord() { return &m_perspective; }
    uint32_t GetRenderFlags() const { return m_dwRenderFlags; }
    void SetRenderFlags(uint32_t dwFlags) { m_dwRenderFlags = dwFlags; }
    uint32_t GetImageDrawFlags() const { return m_dwImageDrawFlags; }
    void SetImageDrawFlags(uint32_t dwFlags) { m_dwImageDrawFlags = dwFlags; }
    void CreateDepthImage();
    void ReleaseDepthImage() { m_imgDepth.DeleteImage(); }
    NGLImage *GetDepthImage() { return &m_imgDepth; }
    // 1 without a picture or when the right-eye picture cannot be made.
    int32_t EnableStereo(const NSpriteStereoView &view);
    void SetStereoView(const NSpriteStereoView &view) { m_stereoView = view; }
    const NSpriteStereoView &GetStereoView() const { return m_stereoView; }
    void DisableStereo();
    NGLImage *GetRightEyeImage() { return &m_imgRightEye; }
    void Set3DView(const float (&position)[3], const float (&target)[3], double rRoll);
    void Enable3DView(bool flagEnable);
    void ClearDirty();
    bool SetDirectChildren(bool flagDirect);

    int32_t GetDirtyState() const { return m_nDirtyState; }
    uint32_t GetDirtyRectCount() const { return m_dirtyRects.GetSize(); }
    const NGL_RECT *GetDirtyRect(uint32_t index) const { return m_dirtyRects.GetAt(index); }
    const NGL_RECT &GetChildBound() const { return m_rcChildBound; }

protected:
    class BeforeMTDrawProc;
    class MTDrawProc;

    // The left or right eye's view of the stereo record.
    NSpriteStereoView EyeView(int32_t nEye) const;
    // Whether the sprite is this server or one of its ancestors.
    bool IsSelfOrAncestor(const NSprite *pSprite) const;
    // The number of parts of parallel work: min(logical processors, 8).
    static uint32_t PartCount();
    // Parts that prepare the draw order in parallel (flag 0x4000): the
    // calling thread alone, one more for each nested server, at most
    // PartCount().
    uint32_t PreparePartCount() const;
    // Direct drawing into the parent's target.
    void DrawDirect(NGL_DRAW_CONTEXT *pContext, const NSpriteStereoView *pView);
    void ReleaseContexts();
    NGL_DRAW_CONTEXT *MainContext();
    void ClearOpaqueRects();

    NGLImage m_imgDepth;
    NSpritePerspective m_perspective;
    uint8_t m_bStereo;
    NGLImage m_imgRightEye;
    NSpriteStereoView m_stereoView;
    NGL_DRAW_CONTEXT *m_pDrawContext;
    uint32_t m_dwRenderFlags;
    uint32_t m_dwImageDrawFlags;
    NIntTagArray<NSprite> m_children;
    NPtrObjArray<NSprite> m_drawOrder;
    int32_t m_nDirtyState;
    NObjArray<NGL_RECT> m_dirtyRects;
    NObjArray<NGL_RECT> m_opaqueRects;
    uint8_t m_bClearBackground;
    uint8_t m_bDirectChildren;
    uint32_t m_dwBackColor;
    NGL_RECT m_rcChildBound;
    uint8_t m_b3DView;
    NSprite3DView m_view3D;
    NGL_DRAW_CONTEXT *m_pThreadContexts[maxBandParts];
};
