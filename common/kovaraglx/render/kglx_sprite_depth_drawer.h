// KovaraGL::KGLSpriteDepthDrawer: the drawer that paints a buffered sprite's
// image together with the depth its buffer holds, through the render
// device's "DRAW_WITH_DEPTH" shader, so that a scene rendered off-screen
// lands in its parent's target with its depth and crosses other 3D content
// drawn there correctly.
//
// The device and its shader are looked up on the first draw and again
// whenever the render context reports another device.  The drawer joins
// the device's notify list, so that a device that goes away takes the
// drawer's device and shader pointers with it (a new device made at the
// same address is then looked up afresh); it leaves the list when it dies.
//
// Without an attached sprite, a buffer depth image, a perspective matrix, a
// render context, or the shader with its draw-with-depth face, the image is
// drawn as the plain drawer draws it.
#pragma once

#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaraglx/sprite/kglx_sprite_drawer.h"

namespace KovaraGL {

class K3DCustomShader;
class K3DDrawWithDepthShaderInterface;

class NSL_EXPORT KGLSpriteDepthDrawer : public KGLSpriteDrawer
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteDepthDrawer)

public:
    KGLSpriteDepthDrawer();
    KGLSpriteDepthDrawer(const KGLSpriteDepthDrawer &) = delete;
    KGLSpriteDepthDrawer &operator=(const KGLSpriteDepthDrawer &) = delete;
    // Leaves the device's notify list; owns nothing else.
    ~KGLSpriteDepthDrawer() override;

    // A new depth drawer with every field null (the sprite is not copied).
    KGLObject *Duplicate() override;
    void AttachSprite(KGLSprite *pSprite) override;
    void Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage) override;

    KGLSprite *GetSprite() const { return m_pSprite; }
    K3DRenderDevice *GetDevice() const { return m_pDevice; }
    K3DCustomShader *GetShader() const { return m_pShader; }
    K3DDrawWithDepthShaderInterface *GetDepthShader() const { return m_pDepthShader; }

    static NSLObject *CreateObject();

private:
    // The drawer's node in the device's notify list.
    class DeviceNotify : public K3DRenderDevice::Notify
    {
    public:
        explicit DeviceNotify(KGLSpriteDepthDrawer *pOwner) : m_pOwner(pOwner) {}
        ~DeviceNotify() {}
        void OnReleaseDevice(K3DRenderDevice *pDevice) override;

    private:
        KGLSpriteDepthDrawer *m_pOwner;
    };

    // Looks the shader up again when the context's device differs from the
    // stored one, moving the notify node to the new device.
    void UpdateDevice(K3DRenderDevice *pDevice);
    void ForgetDevice();

    KGLSprite *m_pSprite;
    K3DRenderDevice *m_pDevice;
    K3DCustomShader *m_pShader;
    K3DDrawWithDepthShaderInterface *m_pDepthShader;
    DeviceNotify m_notify;
};

} // namespace KovaraGL
