// The hook through which the 3D model data reaches the render devices and
// renderers, which sit above it: a constant record of function pointers
// that their areas fill and install from their start-up routine.  An entry
// left null (or no record at all) makes the operation that needs it do
// nothing.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;
class K3DRenderContextInterface;
class K3DRenderDevice;
class K3DVertexBufferInterface;

struct K3DDeviceHook
{
    // Uploads the image as a device texture on the device's thread, waiting
    // at most msecTimeout milliseconds; the device's status.
    int (*m_pfnCommitImage)(K3DRenderDevice *pDevice, KGLImageObject *pImage, int64_t msecTimeout);
    // Makes a new render vertex buffer of the kind (1 or above; every kind
    // gives the same class), the store a vertex buffer forwards to; null when
    // it cannot be allocated.
    K3DVertexBufferInterface *(*m_pfnCreateRenderVertexBuffer)(int32_t nKind);
    // Makes a new renderer of the kind (1 the standard render context, 2 the
    // buffered software renderer, 3 the buffered OpenGL renderer on the
    // first OpenGL context of the chain), owned by the caller; null when it
    // cannot be allocated.
    K3DRenderContextInterface *(*m_pfnCreateRenderer)(int32_t nKind);
    // Makes a new renderer that draws through the device, owned by the
    // caller; null on failure.
    K3DRenderContextInterface *(*m_pfnCreateDeviceRenderer)(K3DRenderDevice *pDevice);
    // Prepares / releases the device's copy of a render vertex buffer,
    // waiting at most msecTimeout milliseconds; the device's status.
    int (*m_pfnCommitVertexBuffer)(K3DRenderDevice *pDevice, K3DVertexBufferInterface *pBuffer, int64_t msecTimeout);
    int (*m_pfnReleaseVertexBuffer)(K3DRenderDevice *pDevice, K3DVertexBufferInterface *pBuffer, int64_t msecTimeout);
    // The engine-wide multi-variant-drawing flag (vertex data from float
    // textures), set by the OpenGL context's probe.
    bool (*m_pfnIsMultiVariantDraw)();
};

// Installs the record (null uninstalls) and returns the one it replaces.
NSL_EXPORT const K3DDeviceHook *SetDeviceHook(const K3DDeviceHook *pHook);
NSL_EXPORT const K3DDeviceHook *GetDeviceHook();

} // namespace KovaraGL
