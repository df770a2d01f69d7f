// The render vertex buffer: the store behind every ordinary K3DVertexBuffer.
// It is a render buffer in every respect except replay, where it hands its
// meshes to the target as vertex buffers, in runs of one material and
// transformation, so that a renderer can draw them from its own device
// copies and deform them itself.
//
// The area's start-up routine puts its factory into the device hook, so a
// default-constructed K3DVertexBuffer holds one.
#pragma once

#include "threed/render/k3d_render_buffer.h"

namespace KovaraGL {

class NSL_EXPORT K3DRenderVertexBuffer : public K3DRenderBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(K3DRenderVertexBuffer)

public:
    K3DRenderVertexBuffer() {}
    K3DRenderVertexBuffer(const K3DRenderVertexBuffer &source) : K3DRenderBuffer(source) {}
    K3DRenderVertexBuffer &operator=(const K3DRenderVertexBuffer &source)
    {
        K3DRenderBuffer::operator=(source);
        return *this;
    }

    // RenderVertexBufferTo with this buffer as the variant source, without
    // the lock: nobody may record into the buffer during the replay.
    int32_t RenderBufferTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                           int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                           const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;

    // Puts the factory into the device hook (a copy of the current record
    // with the render-vertex-buffer entry set).
    static void InstallDeviceHookEntry();
};

// The start-up routine of the renderers' CPU half.
NSL_EXPORT void k3dInstallRenderHooks();

} // namespace KovaraGL
