// KovaraGL::K3DSceneItemSprite: a 2D sprite placed in a 3D scene.  It is one
// object with two faces, a formed sprite (its pixels, children and form)
// and a scene item (its placement in a space), and joins them: it draws the
// sprite in the scene, maps points between its pixels and the screen of the
// scene sprite that shows the scene (for hit tests and pointer input), and
// shares its lock with that scene.
//
// Two coordinate modes: in frame_3d (0) the sprite is a plane in the scene,
// spanned by the item's local x and y axes; in view_2d (1) it is drawn flat
// over the scene, centred on the projection centre and scaled so that the
// view half-angle tangent covers the canvas width.
//
// Each scene preparation paints the sprite into its buffer (when it has
// one) and enters it in the scene sprite's item-sprite list, which the
// scene sprite's hit tests walk until the next preparation.
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "threed/scene/k3d_scene.h"

#include <cstdint>

namespace KovaraGL {

class K3DSceneSprite;

class NSL_EXPORT K3DSceneItemSprite : public KGLSpriteFormed, public K3DSceneItem
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneItemSprite)

public:
    using KGLSpriteFormed::operator new;
    using KGLSpriteFormed::operator delete;

    enum : int32_t
    {
        coordsFrame3D = 0,
        coordsView2D = 1,
    };

    enum : uint32_t
    {
        // The sprite's own flag bit set by the constructor (frame_3d).
        spriteFlagFrame3D = 0x4,
    };

    // Item flag 0x08 (prepared every frame) and sprite flag bit 2 set.
    K3DSceneItemSprite();
    K3DSceneItemSprite(const K3DSceneItemSprite &) = delete;
    K3DSceneItemSprite &operator=(const K3DSceneItemSprite &) = delete;
    // Leaves its sprite parent first (see K3DSceneSprite's destructor: a
    // parent that cannot be locked in time is waited for, so the sprite is
    // never left in a child list), then both faces go.
    ~K3DSceneItemSprite() override;

    static NSLObject *CreateObject();

    // Sprite face ---------------------------------------------------------------
    // The scene sprite is invalidated whole; then the sprite itself.
    void InvalidateRect(const KGLSpriteRect *pRect) override;
    bool LocalToParent(K2DVector &point) override;
    bool ParentToLocal(K2DVector &point) override;
    // The scene sprite that owns the item's space; null outside a space or
    // in a scene that is no sprite.
    KGLSprite *GetParent() override;
    // The inherited form, then the scene sprite's OnCommand.
    bool NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                       int32_t bOverwritable) override;

    // Item face -----------------------------------------------------------------
    // The scene's frame preparation: the form collected, the buffer painted,
    // the sprite entered in the scene sprite's list.
    void PrepareFrame(K3DScene *pScene) override;
    void RenderItem(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;
    // A time-out is reported with the source location.
    int LockAt(const char *pszFile, int nLine, int64_t nTimeout = -1) override;
    // The scene lock is the sprite lock.
    int LockScene(long long nMilliseconds) override;
    int UnlockScene() override;
    int GetSceneLockCount() override;

    // The view_2d affine (scale, then translation to the projection centre)
    // of the scene's base projection.
    KGLAffine ViewAffine(K3DScene *pScene) const;

    int32_t GetCoordsMode() const { return m_nCoordsMode; }
    void SetCoordsMode(int32_t nMode) { m_nCoordsMode = nMode; }
    double GetViewTangent() const { return m_fpViewTangent; }
    void SetViewTangent(double fpTangent) { m_fpViewTangent = fpTangent; }
    int32_t GetCanvasWidth() const { return m_nCanvasWidth; }
    void SetCanvasWidth(int32_t nWidth) { m_nCanvasWidth = nWidth; }
    int32_t GetDepthMaskOp() const { return m_nDepthMaskOp; }
    void SetDepthMaskOp(int32_t nOp) { m_nDepthMaskOp = nOp; }

    // The scene sprite of the scene, or null.
    static K3DSceneSprite *SceneSpriteOf(K3DScene *pScene);

protected:
    // The camera of the mappings: the scene's current camera, else its
    // camera; null when it has neither.
    static K3DSceneCamera *MappingCamera(K3DScene *pScene);
    // The view selector of a render pass of the scene: eye 0, 1 or -1.
    static int ViewSelector(K3DScene *pScene);
    // frame_3d drawing of the attached image as one textured polygon, and
    // of the collected sprite as batches of textured quads.
    void RenderAttachedImage(K3DRenderContextInterface *pContext, KGLImageObject *pImage, int nView);
    void RenderCollected(K3DRenderContextInterface *pContext, int nView);

    int32_t m_nCoordsMode;
    double m_fpViewTangent;
    int32_t m_nCanvasWidth;
    int32_t m_nDepthMaskOp;
};

} // namespace KovaraGL
