// KovaraGL::K3DCubeEnvironmentMapSerializer: the "envmap_target" item, the
// point from which the scene renders its cube environment map.  Every frame
// it hands the scene a cube-map colour image and a depth image of its size,
// its own global position and the render classes drawn into the map; the
// scene renders the six faces when the map is dirty.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/k3d_composer_item_serializer.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DCubeEnvironmentMapSerializer : public K3DSceneComposer::ItemBasicSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCubeEnvironmentMapSerializer)

public:
    enum : int
    {
        paramCubemapWidth = 19,
        paramUpdateEnvmap = 20,
        paramFirstClass = 21,
        paramLastClass = 27,
        paramLayeredItem = 28,
    };
    // The map's size: six faces of 4096 x 4096 at 32 bits already take
    // 400 MB, and a size below 1 makes no image.
    static constexpr int32_t kMinSize = 1;
    static constexpr int32_t kMaxSize = 4096;
    // Classes 6 to 13 (backscape ... dynamic_item3).
    static constexpr uint32_t kDefaultClassMask = 0x3FC0;
    static constexpr uint64_t kPassFlags = 0x4000000;

    static const DescriptorTable s_envMapTable;

    K3DCubeEnvironmentMapSerializer();
    ~K3DCubeEnvironmentMapSerializer() override;
    static NSLObject *CreateObject();

    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The scene's preparation of the item, every frame: the images made to
    // size and handed to the scene with the position and the classes.
    void PrepareFrame(K3DScene *pScene) override;
    // The view is detached: the scene's target is cleared (the next frame
    // sets it again while the item stays enabled).
    void DetachSecondaryView(K3DScene *pScene);
    // Clears the scene's target: a dirty mark when it had an image, no
    // images, not enabled.
    static void ClearTarget(K3DScene *pScene);

    // Clamped to 1 ... 4096 each.
    void SetMapSize(int32_t nWidth, int32_t nHeight);
    int32_t GetMapWidth() const { return m_nWidth; }
    int32_t GetMapHeight() const { return m_nHeight; }
    void SetClassMask(uint32_t nMask) { m_nClassMask = nMask; }
    uint32_t GetClassMask() const { return m_nClassMask; }
    void SetEnabled(bool bOn) { m_bEnabled = bOn ? 1 : 0; }
    KGLImage &GetColorImage() { return m_imgColor; }
    KGLImage &GetDepthImage() { return m_imgDepth; }

    static int32_t ClampSize(int32_t n);

private:
    uint32_t m_nClassMask;
    int32_t m_nWidth;
    int32_t m_nHeight;
    uint8_t m_bEnabled;
    uint8_t m_bUpdate;
    KGLImage m_imgColor;
    KGLImage m_imgDepth;
};

} // namespace KovaraGL
