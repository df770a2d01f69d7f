// Doubles of the scene sprites' tests: a render device that answers a
// "DRAW_WITH_DEPTH" shader (or none) and counts its look-ups, the shader
// logging what the depth drawer hands it, a scene camera looking down +z,
// and item sprites placed in a scene by their plane.
#pragma once

#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "common/kovaraglx/render/kglx3d_scene_item_sprite.h"
#include "common/kovaraglx/render/kglx3d_scene_sprite.h"
#include "threed/model/k3d_custom_shader.h"
#include "threed/scene/k3d_scene_camera.h"

#include <string>
#include <vector>

namespace scene_sprite_test {

using namespace KovaraGL;
using Log = std::vector<std::string>;

// A plain shader without the draw-with-depth face.
class PlainShader : public K3DCustomShader
{
public:
    void ReleaseShader() override {}
    KSystem::KString GetCompileLog() override { return KSystem::KString(); }
    KSystem::KString GetErrorSource() override { return KSystem::KString(); }
    void DeclareUniform(const wchar_t *, int32_t, uint32_t) override {}
    int32_t FindUniform(const wchar_t *) override { return -1; }
    int32_t SetUniform(int32_t, int32_t, const void *, uint32_t) override { return 1; }
};

class DepthShader : public PlainShader, public K3DDrawWithDepthShaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(DepthShader)

public:
    explicit DepthShader(Log &log) : m_log(log) {}
    void ApplyUniforms(K3DRenderBufferInterface *) override { m_log.push_back(Held("apply")); }
    void SetDepthTexture(KGLImageObject *p) override { m_log.push_back(Held(p != nullptr ? "depth" : "no depth")); }
    void SetSamplePerspective(const float *p) override
    {
        m_log.push_back(Held(p != nullptr && p[0] == 2.0f ? "matrix" : "other matrix"));
    }
    // Whether the calling thread holds the shader's section (it is
    // recursive, so a try from the holder succeeds; the count tells).
    std::string Held(const char *pszText)
    {
        return std::string(pszText) + (m_csShader.GetLockCount() > 0 ? " held" : "");
    }

    Log &m_log;
};

class ShaderDevice : public K3DRenderDevice
{
public:
    explicit ShaderDevice(Log &log) : m_depth(log) {}
    bool IsContextThread() override { return true; }
    int PostProcedure(KSystem::KProcedure *, int32_t) override { return 1; }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    K3DRenderContextInterface *CreateBufferedRenderer() override { return nullptr; }
    int CommitImage(KGLImageObject *, int64_t) override { return 0; }
    int CommitVertexBuffer(K3DVertexBufferInterface *, int64_t) override { return 0; }
    int ReleaseImage(KGLImageObject *, int64_t) override { return 1; }
    int ReleaseVertexBuffer(K3DVertexBufferInterface *, int64_t) override { return 1; }
    int GetCapabilities(Capabilities &) override { return 1; }
    K3DCustomShader *CreateCustomShader() override { return nullptr; }
    K3DCustomShader *GetShader(const wchar_t *pwszName) override
    {
        ++m_nLookups;
        if (!(KSystem::KString(pwszName) == L"DRAW_WITH_DEPTH"))
            return nullptr;
        if (m_nKind == 0)
            return nullptr;
        return m_nKind == 1 ? static_cast<K3DCustomShader *>(&m_depth) : &m_plain;
    }
    int CompileCustomShader(K3DCustomShader *, const DescriptionBlock &, K3DShaderProgressInterface *) override
    {
        return 1;
    }
    int LoadCustomShaderBinary(K3DCustomShader *, const K3DShaderBinary &, K3DShaderProgressInterface *) override
    {
        return 1;
    }
    int GetCustomShaderBinary(K3DShaderBinary &, K3DCustomShader *) override { return 1; }
    void BeginFrameStatistics() override {}
    void EndFrameStatistics() override {}
    void ReportStatistics(Statistics *) override {}

    DepthShader m_depth;
    PlainShader m_plain;
    // 0 no shader, 1 the depth shader, 2 a shader without its face.
    int m_nKind = 1;
    int m_nLookups = 0;
};

// An item sprite of w x h pixels whose whole rectangle is hit.
inline K3DSceneItemSprite *NewPlane(int32_t w, int32_t h, const K3DMatrix &m, const K3DVector &p)
{
    auto *pSprite = new K3DSceneItemSprite;
    pSprite->SetClickableRect(KGLSpriteRect{0, 0, w, h});
    pSprite->SetLocalMatrix(m);
    pSprite->SetLocalPosition(p);
    return pSprite;
}

// A child sprite covering the rectangle, to be found by deep hit tests.
inline KGLSprite *NewChild(KGLSprite *pParent, int32_t w, int32_t h)
{
    auto *pChild = new KGLSprite;
    pChild->SetClickableRect(KGLSpriteRect{0, 0, w, h});
    pParent->AddChild(pChild);
    return pChild;
}

// A camera at the origin looking down +z with up (0, -1, 0), set as the
// scene's camera; the projection centre (cx, cy) at screen distance d.
inline K3DSceneCamera *LookDownZ(K3DScene &scene, float cx = 320, float cy = 240, float d = 1000)
{
    auto *pCamera = new K3DSceneCamera;
    pCamera->SetEye(K3DVector(0, 0, 0));
    pCamera->SetTarget(K3DVector(0, 0, 1));
    pCamera->SetTop(K3DVector(0, -1, 0));
    scene.GetRootSpace().AddItem(pCamera);
    scene.SetCamera(pCamera);
    K3DProjectionParam projection;
    projection.xCenter = cx;
    projection.yCenter = cy;
    projection.zScreen = d;
    scene.SetProjection(projection);
    return pCamera;
}

} // namespace scene_sprite_test
