// K3DScene::BillboardItem: a set of camera-facing images drawn through the
// mesh shaper, one per position with its frame number and, where their
// arrays hold an entry for every billboard, a colour pair, a scale, an
// orientation and a stretch.
#pragma once

#include "common/kovara/ksys_array.h"
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/scene/k3d_scene_item.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DSceneBillboardItem : public K3DSceneItem
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneBillboardItem)

public:
    using ImageParam = K3DMeshShaper::BillboardImage;

    K3DSceneBillboardItem();
    ~K3DSceneBillboardItem() override;
    K3DSceneBillboardItem(const K3DSceneBillboardItem &) = delete;
    K3DSceneBillboardItem &operator=(const K3DSceneBillboardItem &) = delete;
    static NSLObject *CreateObject();

    // Both need the thread's saving mapper before anything moves (1
    // without it).  Item header, image name, image parameters (the image
    // word written as 0), flags, then each array's count and entries;
    // loading answers 1 for a count beyond the body.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    int32_t CommitResources(K3DRenderDevice *pDevice, int32_t nWord) override;
    void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;

    // One billboard at the origin with the frame; the optional arrays
    // emptied.
    void SetBillboard(KGLImageObject *pImage, uint32_t nFrame, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                      const float params[6]);
    // count entries of each array given; frames (and positions) not given
    // are zero-filled, the other arrays not given stay empty.
    void SetBillboards(const ImageParam &image, uint32_t nFlagsLow, uint32_t nFlagsHigh, uint32_t n,
                       const K3DFloatVector4 *pPositions, const uint32_t *pFrames, const Color3D *pPairs,
                       const float *pFirstScales, const K3DFloatVector4 *pVectors, const float *pSecondScales);
    // Appends n billboards.  An optional array given but shorter than the
    // old count is padded to it with its default first; one not given but
    // not empty is padded to the new count.  Nothing for n = 0.
    void AddBillboards(uint32_t n, const K3DFloatVector4 *pPositions, const uint32_t *pFrames, const Color3D *pPairs,
                       const float *pFirstScales, const K3DFloatVector4 *pVectors, const float *pSecondScales);
    void ClearBillboards();

    uint32_t GetBillboardCount() const { return m_positions.GetLength(); }
    const ImageParam &GetImageParam() const { return m_image; }
    uint64_t GetBillboardFlags() const { return ((uint64_t)m_nFlags64[1] << 32) | m_nFlags64[0]; }
    const KSystem::KArray<K3DFloatVector4> &GetPositions() const { return m_positions; }
    const KSystem::KArray<uint32_t> &GetFrames() const { return m_frames; }
    const KSystem::KArray<Color3D> &GetPairs() const { return m_pairs; }
    const KSystem::KArray<float> &GetFirstScales() const { return m_firstScales; }
    const KSystem::KArray<K3DFloatVector4> &GetVectors() const { return m_vectors; }
    const KSystem::KArray<float> &GetSecondScales() const { return m_secondScales; }

protected:
    K3DMeshShaper m_shaper;
    ImageParam m_image;
    uint32_t m_nFlags64[2] = {0, 0};
    KSystem::KArray<K3DFloatVector4> m_positions;
    KSystem::KArray<uint32_t> m_frames;
    KSystem::KArray<Color3D> m_pairs;
    KSystem::KArray<float> m_firstScales;
    KSystem::KArray<K3DFloatVector4> m_vectors;
    KSystem::KArray<float> m_secondScales;
};

} // namespace KovaraGL
