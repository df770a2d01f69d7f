// K3DScene::ModelItem: draws a model (a render buffer or a model buffer) in
// the passes of its render class, optionally a mesh range and only the
// meshes whose flags meet a filter, with its own custom shader, uniforms,
// shading options and offset border; and registers a collision model,
// either directly or through an own collision world built once.
#pragma once

#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "threed/scene/k3d_collision.h"
#include "threed/scene/k3d_scene_item.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DSceneModelItem : public K3DSceneItem, public K3DSceneLocalShader
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneModelItem)

public:
    using K3DSceneItem::operator new;
    using K3DSceneItem::operator delete;

    enum : uint32_t
    {
        flagModel = 0x1,
        flagCollisionModel = 0x2,
        defaultCollisionAttribute = 3,
    };

    // The commit of a model the scene area cannot see (a model buffer with
    // its textures), installed by the model buffer's area: true when it
    // committed the model's textures and buffer itself.
    struct ModelCommitHook
    {
        bool (*pfnCommitModel)(K3DVertexBufferInterface *pModel, K3DRenderDevice *pDevice);
    };
    // Installs the record (null uninstalls); the record it replaces.
    static const ModelCommitHook *SetModelCommitHook(const ModelCommitHook *pHook);
    static const ModelCommitHook *GetModelCommitHook();

    K3DSceneModelItem();
    ~K3DSceneModelItem() override;
    K3DSceneModelItem(const K3DSceneModelItem &) = delete;
    K3DSceneModelItem &operator=(const K3DSceneModelItem &) = delete;
    static NSLObject *CreateObject();

    // Item header, then the model's and the collision model's names (the
    // thread's saving mapper is needed after the header; 1 without it).
    // Loading looks both up; the own collision is not rebuilt.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;

    int32_t CommitResources(K3DRenderDevice *pDevice, int32_t nWord) override;
    void RegisterCollision(K3DScene *pScene, K3DCollision *pCollision) override;
    void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;

    virtual void SetModel(K3DVertexBufferInterface *pModel);
    virtual void SetCollisionModel(K3DVertexBufferInterface *pModel, bool bRebuild);
    // Renders the collision model into the own world, owned by this item
    // and classed with its classes and collision attribute.
    virtual void RebuildCollision();

    K3DVertexBufferInterface *GetModel() const { return m_pModel; }
    K3DVertexBufferInterface *GetCollisionModel() const { return m_pCollisionModel; }
    void SetCollisionAttribute(uint32_t n) { m_nCollisionAttribute = n; }
    uint32_t GetCollisionAttribute() const { return m_nCollisionAttribute; }
    void ClearCollision();
    bool IsCollisionBuilt() const { return m_bCollisionBuilt != 0; }
    // The own world when built, else the collision model.
    K3DRenderBufferInterface *GetCollisionSource();
    K3DCollision &GetOwnCollision() { return m_collision; }
    void SetRenderFlags(uint32_t nLow, uint32_t nHigh)
    {
        m_nRenderFlags[0] = nLow;
        m_nRenderFlags[1] = nHigh;
    }
    uint64_t GetRenderFlags() const { return ((uint64_t)m_nRenderFlags[1] << 32) | m_nRenderFlags[0]; }
    void SetMeshFilter(uint32_t nLow, uint32_t nHigh)
    {
        m_nMeshFilter[0] = nLow;
        m_nMeshFilter[1] = nHigh;
    }
    uint64_t GetMeshFilter() const { return ((uint64_t)m_nMeshFilter[1] << 32) | m_nMeshFilter[0]; }
    void SetMeshRange(int32_t iFirst, int32_t iEnd)
    {
        m_iFirstMesh = iFirst;
        m_iEndMesh = iEnd;
    }
    void GetMeshRange(int32_t &iFirst, int32_t &iEnd) const
    {
        iFirst = m_iFirstMesh;
        iEnd = m_iEndMesh;
    }
    void SetOffsetBorder(const OffsetBorderParam &border, bool bEnabled)
    {
        m_offsetBorder = border;
        m_bOffsetBorder = bEnabled ? 1 : 0;
    }
    bool GetOffsetBorder(OffsetBorderParam &border) const
    {
        border = m_offsetBorder;
        return m_bOffsetBorder != 0;
    }
    void EnableOffsetBorder(bool bOn) { m_bOffsetBorder = bOn ? 1 : 0; }
    bool IsOffsetBorderEnabled() const { return m_bOffsetBorder != 0; }

    // Pushes a transformation and sets the shader, shading options,
    // uniforms and border the item draws with; the shading flags it found
    // go to nSaved.
    void ApplyRenderState(K3DRenderContextInterface *pContext, uint64_t &nSaved);
    // Meshes first .. end − 1 (end −1 or beyond the count: to the last)
    // whose mesh flags meet the filter, each run of consecutive ones in one
    // RenderBufferTo; a zero filter draws the range in one call.
    static void DrawMeshRange(K3DVertexBufferInterface *pModel, K3DRenderBufferInterface *pContext, uint32_t nFilterLow,
                              uint32_t nFilterHigh, uint32_t nFlagsLow, uint32_t nFlagsHigh, int32_t iFirst,
                              int32_t iEnd);
    // The 64-bit flags of a mesh: its material's shading flags, with the two
    // words a model may write after the sub-list pointers of its
    // description.
    static uint64_t MeshFlagsOf(const K3DVertexBufferInterface::MeshInfo &info);

protected:
    K3DVertexBufferInterface *m_pModel = nullptr;
    K3DVertexBufferInterface *m_pCollisionModel = nullptr;
    uint32_t m_nRenderFlags[2] = {0, 0};
    uint32_t m_nMeshFilter[2] = {0, 0};
    int32_t m_iFirstMesh = 0;
    int32_t m_iEndMesh = -1;
    uint8_t m_bCollisionBuilt = 0;
    uint8_t m_bOffsetBorder = 0;
    uint32_t m_nCollisionAttribute = defaultCollisionAttribute;
    OffsetBorderParam m_offsetBorder = {0, {0, 0}};
    K3DCollision m_collision;
};

} // namespace KovaraGL
