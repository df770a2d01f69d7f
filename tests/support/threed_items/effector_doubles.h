// Doubles for the effector items' tests and the mutation harness: stub shaders under the device's
// three effect-shader names that record every interface call, a device that
// answers them (each may be left out) and makes recording renderers, and a
// recording context that keeps its additional targets and shader and logs
// the drawing the effects do.
#pragma once

#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "tests/support/threed/recording_shader.h"
#include "tests/support/threed_composer/recording_device.h"
#include "tests/threed/support/recording_render_context.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace effector_test {

using namespace KovaraGL;
using Log = std::vector<std::string>;

// Lets a test check an effect by reading one list of strings. The device registers the stub
// shaders and creates off-screen contexts, passing the same log to all of them, so parameter calls
// and drawing steps appear in the order they happened. The log is held by reference throughout and
// has to outlive the device, the stubs and the contexts. Text formats the entries; its arguments
// must match the format as with printf, and a std::string needs c_str().
std::string Text(const char *pszFormat, ...);

// The stubs' shader face: the recording shader of the render tests.
using PlainShader = ThreeDTest::RecordingShader;

// Takes its shader side from PlainShader and adds the light interface, whose setters write to the
// log instead of setting uniforms.
class DelayLightStub : public PlainShader, public K3DDelayLightShaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(DelayLightStub)

public:
    explicit DelayLightStub(Log &log) : m_log(log) {}
    void ApplyUniforms(K3DRenderBufferInterface *) override {}
    void SetLight(const K3DLightEntry &light) override
    {
        // The whole entry is kept because the log line carries no values; a later light replaces
        // it.
        m_light = light;
        m_log.push_back("light");
    }
    // %g drops trailing zeros and keeps six significant digits, so 0.5 and 0.25 log as "diffusion
    // 0.5 0.25".
    void SetDiffusionSpecular(float d, float s) override { m_log.push_back(Text("diffusion %g %g", d, s)); }
    void SetAirScattering(float s, float u) override { m_log.push_back(Text("air %g %g", s, u)); }
    void SetSamplePerspective(const float *) override { m_log.push_back("perspective"); }
    void SetRenderTargets(KGLImageObject *const *, uint32_t n, KGLImageObject *) override
    {
        // Only the number of targets is logged, not which images they are.
        m_log.push_back(Text("targets %u", n));
    }
    Log &m_log;
    K3DLightEntry m_light{};
};

// The perspective and target entries carry the word "sampler", since DelayLightStub writes the
// bare words to the same log.
class SamplerStub : public PlainShader, public K3DSSGISamplerInterface
{
    NSL_DECLARE_RUNTIME_CLASS(SamplerStub)

public:
    explicit SamplerStub(Log &log) : m_log(log) {}
    void ApplyUniforms(K3DRenderBufferInterface *) override {}
    void SetReach(float a, float b) override { m_log.push_back(Text("reach %g %g", a, b)); }
    void SetAOSamplingCount(int32_t n) override { m_log.push_back(Text("ao count %d", n)); }
    void SetGISamplingCount(int32_t n) override { m_log.push_back(Text("gi count %d", n)); }
    void SetDiffusionLuminousness(float v) override { m_log.push_back(Text("luminousness %g", v)); }
    void SetSamplePerspective(const float *) override { m_log.push_back("sampler perspective"); }
    void SetRenderTargets(KGLImageObject *const *, uint32_t n, KGLImageObject *) override
    {
        m_log.push_back(Text("sampler targets %u", n));
    }
    void SetWith3WayMapping(bool b) override { m_log.push_back(Text("3way %d", b ? 1 : 0)); }
    void Set3WaySamplePerspective(const float *) override { m_log.push_back("3way perspective"); }
    void Set3WayTargets(KGLImageObject *const *, uint32_t n, KGLImageObject *) override
    {
        m_log.push_back(Text("3way targets %u", n));
    }
    Log &m_log;
};

class ComposerStub : public PlainShader, public K3DSSGIComposerInterface
{
    NSL_DECLARE_RUNTIME_CLASS(ComposerStub)

public:
    explicit ComposerStub(Log &log) : m_log(log) {}
    void ApplyUniforms(K3DRenderBufferInterface *) override {}
    // Reads two floats, so the pointer must not be null.
    void SetSamplingScale(const float *p) override { m_log.push_back(Text("composer scale %g %g", p[0], p[1])); }
    void SetBlend(float a, float g) override { m_log.push_back(Text("blend %g %g", a, g)); }
    // Padded to six digits: 0xFF logs as "shade 0000FF". Bits above the low 24 are not masked and
    // would lengthen the text.
    void SetAOShadeColor(uint32_t rgb) override { m_log.push_back(Text("shade %06X", rgb)); }
    void SetRenderTargets(KGLImageObject *const *, uint32_t n) override
    {
        m_log.push_back(Text("composer targets %u", n));
    }
    Log &m_log;
};

class EffectDevice;

// Logs the effects' drawing with the shader in use and the targets.
class EffectContext : public threed_test::RecordingRenderContext
{
public:
    // The name is copied and starts each line this context adds to the log, which tells its lines
    // from those of other contexts. The device is not a parameter: m_pDevice stays null until the
    // creator sets it.
    EffectContext(Log &log, const char *pszName) : m_effectLog(log), m_name(pszName) {}
    K3DRenderDevice *GetRenderDevice(uint32_t, uint32_t) override { return m_pDevice; }
    int AttachMultiTargetImages(KGLImageObject *const *pp, uint32_t n) override
    {
        // A null array empties the list, while the log line shows the count as it was passed.
        m_targets.assign(pp != nullptr ? pp : nullptr, pp != nullptr ? pp + n : nullptr);
        m_effectLog.push_back(m_name + Text(" extra targets %u", n));
        return 0;
    }
    KGLImageObject *const *GetMultiTargetImages(uint32_t *pCount) override
    {
        if (pCount != nullptr)
            *pCount = (uint32_t)m_targets.size();
        // The pointer goes into m_targets and holds only until the next AttachMultiTargetImages.
        return m_targets.empty() ? nullptr : m_targets.data();
    }
    int32_t AttachCustomShader(K3DCustomShader *p) override
    {
        // Only the pointer is stored; null takes the shader off and is logged as "shader off".
        m_pShader = p;
        m_effectLog.push_back(m_name + (p != nullptr ? " shader on" : " shader off"));
        return 0;
    }
    K3DCustomShader *GetCustomShader() override { return m_pShader; }
    int AttachTargetImage(KGLImageObject *, KGLImageObject *, const KGLImageRect *r) override
    {
        // The images are not logged, only the rectangle; without one the line ends at "target".
        m_effectLog.push_back(m_name + (r != nullptr
                                            ? Text(" target %d %d %d %d", (int)r->x, (int)r->y, (int)r->w, (int)r->h)
                                            : std::string(" target")));
        return 0;
    }
    int FillClearTarget(uint32_t, uint64_t) override
    {
        m_effectLog.push_back(m_name + " clear");
        return 0;
    }
    int DrawImage(const KGLPaintParam &param, KGLImageObject *p, const KGLImageRect *r) override
    {
        // The line grows by the optional parts that are present, for example "offscreen draw ? t 0
        // scale 0.5 0.5 rect 64 32". Of the affine only a11 and a22 are logged, and of the
        // rectangle only its size.
        std::string line = m_name + Text(" draw %s t %u", Name(p).c_str(), param.nTransparency);
        if (param.pAffine != nullptr)
            line += Text(" scale %g %g", param.pAffine->a11, param.pAffine->a22);
        if (r != nullptr)
            line += Text(" rect %d %d", (int)r->w, (int)r->h);
        m_effectLog.push_back(line);
        return 0;
    }
    int Flush() override
    {
        m_effectLog.push_back(m_name + " flush");
        return 0;
    }
    std::string Name(KGLImageObject *p)
    {
        // Uses find, not the index operator, so asking for an unknown image does not add an empty
        // name to the shared map. The keys are plain addresses, so an entry must not outlast its
        // image, or a new image at that address would take the old name.
        auto it = m_names.find(p);
        return it != m_names.end() ? it->second : std::string("?");
    }

    Log &m_effectLog;
    std::string m_name;
    K3DRenderDevice *m_pDevice = nullptr;
    K3DCustomShader *m_pShader = nullptr;
    std::vector<KGLImageObject *> m_targets;
    // Shared by every context of a test: the off-screen renderers the
    // items make name the images as the test's context does.
    static inline std::map<KGLImageObject *, std::string> m_names;
};

// Answers its registered stubs by name as built-in shaders and makes
// recording renderers.
class EffectDevice : public nolvix_test::ComposerRecordingDevice
{
public:
    // A stub that is switched off is never registered, which lets a test run an effect without
    // that shader. m_pLight is kept so that a test can read the light last set, and stays null
    // when bLight is false.
    explicit EffectDevice(Log &log, bool bLight = true, bool bSampler = true, bool bComposer = true) : m_log(log)
    {
        if (bLight)
            RegisterCustomShader(L"DELAY_LIGHT", m_pLight = new DelayLightStub(log));
        if (bSampler)
            RegisterCustomShader(L"DEFAULT_SSGI_SAMPPLER", new SamplerStub(log));
        if (bComposer)
            RegisterCustomShader(L"DEFAULT_SSGI_COMPOSER", new ComposerStub(log));
    }
    // The base device answers null for every name; this one looks in the registry the constructor
    // filled.
    K3DCustomShader *GetShader(const wchar_t *pwszName) override { return FindCustomShader(pwszName); }
    K3DRenderContextInterface *CreateBufferedRenderer() override
    {
        ++m_nRenderers;
        // Every renderer gets the same name, so the log does not tell two of them apart;
        // m_nRenderers gives their number.
        auto *p = new EffectContext(m_log, "offscreen");
        // Leads the new context's GetRenderDevice back to this device, where an effect drawing
        // off-screen finds the same stubs.
        p->m_pDevice = this;
        return p;
    }
    Log &m_log;
    DelayLightStub *m_pLight = nullptr;
    int m_nRenderers = 0;
};

} // namespace effector_test
