// KovaraGL::K3DIndirectMeshBuilderSerializer, the "mesh_indirect" item: it
// owns no geometry.  In the prerender pass it runs its own generator
// controllers into the buffers of the mesh-buffer item named by
// "mesh_target", with its own placement and colour applied through the
// target buffers' transformation, so that several such items add their
// shapes to one shared mesh-buffer item drawn once.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_item_serializer.h"

namespace KovaraGL {

class K3DMeshBufferItemSerializer;

class NSL_EXPORT K3DIndirectMeshBuilderSerializer : public K3DSceneComposer::ItemBasicSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DIndirectMeshBuilderSerializer)

public:
    enum : int
    {
        paramMeshTarget = 19,
    };
    static const DescriptorTable s_indirectTable;

    K3DIndirectMeshBuilderSerializer();
    ~K3DIndirectMeshBuilderSerializer() override;
    static NSLObject *CreateObject();

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // Mask bit 0x2: a target name that names no item adds 0x2 to the
    // result.
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;

    // An empty name clears the target; otherwise the item of that path in
    // the composition, or false with the target kept.
    bool ResolveTarget();
    // Both stored, without a lookup.
    void SetTarget(K3DSceneComposer::ItemSerializer *pItem, const wchar_t *pwszName);
    // The target when it is a mesh-buffer item, else null.
    K3DMeshBufferItemSerializer *GetTarget();
    const KSystem::KString &GetTargetName() const { return m_strTargetName; }

    // The transparency word of an item colour for the target buffers:
    // 256 − a − (a >> 7) of its alpha byte a.
    static int32_t TransparencyOfColor(uint32_t rgbMul);

private:
    void GenerateIntoTarget(K3DScene *pScene);

    KSystem::KString m_strTargetName;
    KSystem::KSyncReference m_target;
};

} // namespace KovaraGL
