/*
 * Paints a sprite's image with the depth of its buffer through a device shader, or as a plain
 * image when a needed part is missing. Draw drives it: UpdateDevice refreshes the cached device
 * and shaders, then the sprite's buffer supplies the depth image and the perspective matrix. The
 * cached pointers belong to one device and are cleared together, either by ForgetDevice or by the
 * notify node when that device is released.
 */
#include "common/kovaraglx/render/kglx_sprite_depth_drawer.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/model/k3d_custom_shader.h"
#include "threed/model/k3d_render_context.h"

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteDepthDrawer, KovaraGL::KGLSpriteDrawer)

KGLSpriteDepthDrawer::KGLSpriteDepthDrawer()
    : m_pSprite(nullptr), m_pDevice(nullptr), m_pShader(nullptr), m_pDepthShader(nullptr), m_notify(this)
{}

KGLSpriteDepthDrawer::~KGLSpriteDepthDrawer()
{
    // The node is a member of this object, so it must be out of the device's list before the
    // object's memory goes.
    K3DRenderDevice::RemoveNotify(&m_notify);
}

NSLObject *KGLSpriteDepthDrawer::CreateObject()
{
    return new KGLSpriteDepthDrawer;
}

KGLObject *KGLSpriteDepthDrawer::Duplicate()
{
    return new KGLSpriteDepthDrawer;
}

void KGLSpriteDepthDrawer::AttachSprite(KGLSprite *pSprite)
{
    m_pSprite = pSprite;
}

void KGLSpriteDepthDrawer::DeviceNotify::OnReleaseDevice(K3DRenderDevice *pDevice)
{
    // Runs under the engine-wide lock with the list walked by the device:
    // unlinking here is what the walk allows.
    if (pDevice == m_pOwner->m_pDevice)
    {
        Unlink();
        m_pOwner->m_pDevice = nullptr;
        m_pOwner->m_pShader = nullptr;
        m_pOwner->m_pDepthShader = nullptr;
    }
}

void KGLSpriteDepthDrawer::ForgetDevice()
{
    K3DRenderDevice::RemoveNotify(&m_notify);
    m_pDevice = nullptr;
    m_pShader = nullptr;
    m_pDepthShader = nullptr;
}

void KGLSpriteDepthDrawer::UpdateDevice(K3DRenderDevice *pDevice)
{
    if (pDevice == m_pDevice)
        return;
    // The old device is forgotten first: the node has to leave one list before it joins another. A
    // null device stops after this step, with nothing cached.
    ForgetDevice();
    if (pDevice == nullptr)
        return;
    m_pDevice = pDevice;
    pDevice->AddNotify(&m_notify);
    m_pShader = pDevice->GetShader(L"DRAW_WITH_DEPTH");
    // The shader may exist without this interface. m_pShader is then set and m_pDepthShader null,
    // which is why Draw tests both.
    if (m_pShader != nullptr)
        m_pDepthShader = static_cast<K3DDrawWithDepthShaderInterface *>(
            m_pShader->DynamicCast(&K3DDrawWithDepthShaderInterface::m_RuntimeClass));
}

void KGLSpriteDepthDrawer::Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage)
{
    if (pImage == nullptr || pContext == nullptr)
        return;
    auto *pRender =
        static_cast<K3DRenderContextInterface *>(pContext->DynamicCast(&K3DRenderContextInterface::m_RuntimeClass));
    if (pRender == nullptr)
    {
        // A plain paint context has no device and no depth to test against.
        pContext->PushTransformation();
        pContext->DrawImage(param, pImage, nullptr);
        pContext->PopTransformation();
        return;
    }
    UpdateDevice(pRender->GetRenderDevice(0, 0));

    K4DFloatMatrix matrix(1, 1, 1, 1);
    KGLImageObject *pDepth = nullptr;
    if (m_pSprite != nullptr)
    {
        KGLSprite::Buffer *pBuffer = m_pSprite->GetBuffer();
        // The matrix is requested last, so a depth image is chosen only when the matrix has been
        // filled. Otherwise pDepth stays null and the plain path is taken.
        if (pBuffer != nullptr && pBuffer->HasDepthImage() && pBuffer->GetContext().GetPerspectiveMatrix(matrix))
            pDepth = &pBuffer->GetDepthImage();
    }
    pContext->PushTransformation();
    if (pDepth != nullptr && m_pShader != nullptr && m_pDepthShader != nullptr)
    {
        pRender->AttachCustomShader(m_pShader);
        // The shader is shared by every user of the device: its parameters
        // are set and applied as one under its own section.
        KSystem::KCriticalSectionLock hold(&m_pShader->GetShaderSection());
        // Texture and matrix must be set before ApplyUniforms, which passes them on to the render
        // context.
        m_pDepthShader->SetDepthTexture(pDepth);
        m_pDepthShader->SetSamplePerspective(&matrix.m[0][0]);
        m_pDepthShader->ApplyUniforms(pRender);
    }
    pContext->DrawImage(param, pImage, nullptr);
    pContext->PopTransformation();
}

} // namespace KovaraGL
