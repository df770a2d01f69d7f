// KovaraGL::K3DMeshBufferItemSerializer::MeshController: the base of the
// generator controllers that append procedural geometry to the buffers of
// a mesh-buffer item.  Generate runs once per rebuild pass, UpdateMesh once
// per frame in the 'updatable' mode, both with the item's lock held and in
// the order of the item's controller list; disabled controllers (flag
// 0x100) are skipped.  A generator only appends: it never clears a buffer
// and never keeps the array.  Results are ignored.
//
// This header declares the item only as far as the protocol needs it, so
// that generators and the mesh editor include it without the item's body.
#pragma once

#include "threed/composer/k3d_composer_controller.h"

#include <cstdint>

namespace KovaraGL {

class K3DScene;
class K3DVertexBufferInterface;

class K3DMeshBufferItemSerializer;

class NSL_EXPORT K3DMeshBufferItemController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_RUNTIME_CLASS(K3DMeshBufferItemController)

public:
    explicit K3DMeshBufferItemController(const wchar_t *pwszTypeWord) : Controller(pwszTypeWord) {}

    // buffers[i] is buffer i of the item (1 to 4 entries), cleared, reset
    // and holding the slot's stored meshes when Generate runs.
    virtual int32_t Generate(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                             K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) = 0;
    // The same arguments; the buffers are not cleared before it.
    virtual int32_t UpdateMesh(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                               K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) = 0;
};

} // namespace KovaraGL
