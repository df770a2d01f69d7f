// Doubles of the render device, its buffered renderers and the two effect
// shaders, all writing one shared log, for the effectors and the items that
// commit resources.
#pragma once

#include "scene_test_support.h"

#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "threed/model/k3d_custom_shader.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace scene_test {

using Log = std::vector<std::string>;

// Fixed answers for the whole shader interface, so the logging shaders below only override what
// they record. No uniform is ever found, and nothing is stored.
class PlainShader : public K3DCustomShader
{
public:
    // Does nothing because the device double holds its shaders as members, so they must not be
    // deleted through this call.
    void ReleaseShader() override {}
    KSystem::KString GetCompileLog() override { return KSystem::KString(); }
    KSystem::KString GetErrorSource() override { return KSystem::KString(); }
    void DeclareUniform(const wchar_t *, int32_t, uint32_t) override {}
    int32_t FindUniform(const wchar_t *) override { return -1; }
    int32_t SetUniform(int32_t, int32_t, const void *, uint32_t) override { return 1; }
};

class LogBlurShader : public PlainShader, public K3DGaussianBlurShaderInterface
{
    // Pairs with the implementing macro in scene_effect_support.cpp, which names both base
    // classes; a change of bases here has to be repeated there.
    NSL_DECLARE_RUNTIME_CLASS(LogBlurShader)

public:
    explicit LogBlurShader(Log &log) : m_log(log) {}
    void ApplyUniforms(K3DRenderBufferInterface *) override {}
    void SetDeviation(double d) override { m_log.push_back(Text("blur deviation %g", d)); }
    void SetSamplingDirection(double x, double y) override { m_log.push_back(Text("blur direction %g %g", x, y)); }
    void SetGain(double g) override { m_log.push_back(Text("blur gain %g", g)); }
    // A reference to the test's log, which must outlive the shader.
    Log &m_log;
};

class LogDepthShader : public PlainShader, public K3DDepthBlenderShaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(LogDepthShader)

public:
    explicit LogDepthShader(Log &log) : m_log(log) {}
    void ApplyUniforms(K3DRenderBufferInterface *) override {}
    // Records only whether there is a texture. The image names live with the contexts, out of this
    // class's reach.
    void SetDepthTexture(KGLImageObject *p) override { m_log.push_back(p != nullptr ? "depth texture" : "no depth"); }
    void SetFocusDepth(double d) override { m_log.push_back(Text("focus depth %g", d)); }
    void SetFocusRange(double a, double b) override { m_log.push_back(Text("focus range %g %g", a, b)); }
    void SetPerspectiveDepth(double a, double b) override { m_log.push_back(Text("perspective %g %g", a, b)); }
    Log &m_log;
};

// A context that logs the 2D drawing the effects do, naming images.
class EffectContext : public SceneContext
{
public:
    // Images are named in one map that every context of a test shares:
    // the test's own images by the test, the others "work0", "work1" ... in
    // the order they are first seen.
    using Names = std::map<KGLImageObject *, std::string>;
    // Keeps references to the log and the name map, so both must outlive the context. The name is
    // copied and starts each log line, which tells the contexts apart in the shared log.
    EffectContext(Log &log, const char *pszName, Names &names) : m_effectLog(log), m_name(pszName), m_names(names) {}
    // Looks images up by address and adds unknown ones to the map, so logging a draw can itself
    // assign a name. An image created at the address of a deleted one would inherit the old name.
    std::string Name(KGLImageObject *p)
    {
        if (p == nullptr)
            return "none";
        auto it = m_names.find(p);
        if (it != m_names.end())
            return it->second;
        // The next number is the count of names that already begin with "work": with "source" and
        // "work0" in the map, the new image becomes "work1". A test's own name with that beginning
        // would be counted too.
        size_t nWork = 0;
        for (const auto &entry : m_names)
            nWork += entry.second.rfind("work", 0) == 0 ? 1 : 0;
        const std::string name = "work" + std::to_string(nWork);
        m_names[p] = name;
        return name;
    }
    // Null until a test sets m_pDevice; the renderers made by EffectDevice leave it null.
    K3DRenderDevice *GetRenderDevice(uint32_t, uint32_t) override { return m_pDevice; }
    int GetRenderingCapacity(void *p) override
    {
        // The caller must pass a K3DRenderingCapacity. Only the flags are written, and its other
        // fields keep what they held.
        static_cast<K3DRenderingCapacity *>(p)->nFeatureFlags = m_nCapacity;
        return 0;
    }
    int AttachTargetImage(KGLImageObject *p, KGLImageObject *, const KGLImageRect *r) override
    {
        // The size appears only when a rectangle is given, and its position is never logged. A
        // line reads like "blur target work0 64 32".
        m_effectLog.push_back(m_name + " target " + Name(p) +
                              (r != nullptr ? Text(" %g %g", r->w, r->h) : std::string()));
        return 0;
    }
    int DetachTargetImage() override
    {
        m_effectLog.push_back(m_name + " detach");
        return 0;
    }
    int FillClearTarget(uint32_t, uint64_t) override
    {
        m_effectLog.push_back(m_name + " clear");
        return 0;
    }
    int FillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t argb, double, int32_t) override
    {
        // Four integers of up to 11 characters and 8 hex digits need about 60 characters, so the
        // text fits. The context name is added outside the buffer and may have any length.
        char text[80];
        std::snprintf(text, sizeof(text), " fill %d %d %d %d %08X", x, y, w, h, (unsigned)argb);
        m_effectLog.push_back(m_name + text);
        return 0;
    }
    int DrawImage(const KGLPaintParam &param, KGLImageObject *p, const KGLImageRect *r) override
    {
        std::string line = m_name + " draw " + Name(p);
        char text[160];
        std::snprintf(text, sizeof(text), " flags %llX t %u", (unsigned long long)param.nFlags, param.nTransparency);
        line += text;
        if (param.pAffine != nullptr)
        {
            const KGLAffine &a = *param.pAffine;
            // Written column by column, so the shift comes last: a move by (5, 7) reads "affine 1
            // 0 0 1 5 7".
            std::snprintf(text, sizeof(text), " affine %g %g %g %g %g %g", a.a11, a.a21, a.a12, a.a22, a.a13, a.a23);
            line += text;
        }
        if (r != nullptr)
            line += Text(" rect %g %g", r->w, r->h);
        m_effectLog.push_back(line);
        return 0;
    }
    int32_t AttachCustomShader(K3DCustomShader *p) override
    {
        m_effectLog.push_back(m_name + (p != nullptr ? " shader on" : " shader off"));
        // Keeps the last shader attached, or null after it is taken off, for tests to look at.
        m_pShader = p;
        return 0;
    }

    Log &m_effectLog;
    std::string m_name;
    Names &m_names;
    K3DRenderDevice *m_pDevice = nullptr;
    uint32_t m_nCapacity = 0x200;
};

// A device answering the two effect shaders (each may be left out) and
// making logging renderers.
class EffectDevice : public K3DRenderDevice
{
public:
    // The device and both shaders write to the same log, so it shows the order of calls across all
    // of them.
    explicit EffectDevice(Log &log) : m_log(log), m_blur(log), m_depth(log) {}
    bool IsContextThread() override { return true; }
    int PostProcedure(KSystem::KProcedure *, int32_t) override { return 1; }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    K3DRenderContextInterface *CreateBufferedRenderer() override
    {
        m_log.push_back("new renderer");
        // The device keeps no pointer to the new context, so the caller has to delete it. Every
        // renderer is called "blur" and shares the device's name map, which lets the "work"
        // numbers run on from one renderer to the next; none may outlive the device.
        return new EffectContext(m_log, "blur", m_names);
    }
    int CommitImage(KGLImageObject *, int64_t t) override
    {
        // %g keeps six significant digits, so -1 is logged exactly, but 1234567 becomes
        // 1.23457e+06.
        m_log.push_back(Text("commit image %g", (double)t));
        return 0;
    }
    int CommitVertexBuffer(K3DVertexBufferInterface *, int64_t t) override
    {
        m_log.push_back(Text("commit buffer %g", (double)t));
        return 0;
    }
    int ReleaseImage(KGLImageObject *, int64_t) override { return 1; }
    int ReleaseVertexBuffer(K3DVertexBufferInterface *, int64_t) override { return 1; }
    int GetCapabilities(Capabilities &) override { return 1; }
    K3DCustomShader *CreateCustomShader() override { return nullptr; }
    // Returns pointers to the device's own members, valid only while the device lives. A shader
    // that is switched off gets the same null as an unknown name.
    K3DCustomShader *GetShader(const wchar_t *pwszName) override
    {
        const KSystem::KString name(pwszName);
        if (name == L"GAUSSIAN_BLUR_1X9")
            return m_bBlur ? &m_blur : nullptr;
        if (name == L"DEPTH_BLENDER")
            return m_bDepth ? &m_depth : nullptr;
        return nullptr;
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

    Log &m_log;
    LogBlurShader m_blur;
    LogDepthShader m_depth;
    // Clear one of these to test how an effect behaves without that shader.
    bool m_bBlur = true;
    bool m_bDepth = true;
    // The image names of every context of the test.
    EffectContext::Names m_names;
};

} // namespace scene_test
