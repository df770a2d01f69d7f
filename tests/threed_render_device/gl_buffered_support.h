// Shared fixtures of the buffered OpenGL renderer's tests and picture dump:
// a Windows OpenGL context that counts the procedures posted to it, its
// fixed-function form, images with CPU access, a procedure that holds the
// context thread until released, and paint and light records.
#pragma once

#include "base/nsl_win32.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace gltest {

using namespace KovaraGL;

// Passes every post on and counts it by mode.
class CountingContext : public KGLWin32OpenGLContext
{
public:
    explicit CountingContext(bool bShader = true) : m_bShader(bShader) {}
    int PostProcedure(KSystem::KProcedure *pProcedure, int32_t nMode) override
    {
        ++m_posts[nMode >= 0 && nMode < 5 ? nMode : 4];
        return KGLWin32OpenGLContext::PostProcedure(pProcedure, nMode);
    }
    // Without GLSL the renderers take the fixed-function path.
    void InitializeContext() override
    {
        const bool bSaved = g_glDisableShader;
        if (!m_bShader)
            g_glDisableShader = true;
        KGLWin32OpenGLContext::InitializeContext();
        g_glDisableShader = bSaved;
    }
    int Posts(int32_t nMode) const { return m_posts[nMode].load(); }

private:
    bool m_bShader;
    std::atomic<int> m_posts[5] = {};
};

// Runs the function on the context thread and waits.
inline int RunOn(KGLOpenGLContext &context, const std::function<void()> &function)
{
    struct Proc : NSLObject, KSystem::KProcedure
    {
        const std::function<void()> *pFunction = nullptr;
        int Execute() override
        {
            (*pFunction)();
            return 0;
        }
    } proc;
    proc.pFunction = &function;
    return context.PostProcedure(&proc, K3DRenderDevice::procedureSync);
}

// Posted without waiting, it holds the context thread until Release.
class Blocker : public NSLObject, public KSystem::KProcedure
{
public:
    Blocker()
    {
        m_release.Create(false);
        m_started.Create(false);
    }
    int Execute() override
    {
        m_started.SetSignal();
        m_release.Wait(-1);
        return 0;
    }
    void WaitStarted() { m_started.Wait(-1); }
    void Release() { m_release.SetSignal(); }

private:
    KSystem::KSignalEvent m_release, m_started;
};

// A 32-bit colour image (formatRGB) or z-buffer (formatZ) with every word
// given.
inline std::unique_ptr<KGLSmartImage> MakeImage(uint32_t format, int32_t width, int32_t height,
                                                const std::function<uint32_t(int32_t, int32_t)> &word = nullptr)
{
    KGLImageInfo info;
    info.format = format;
    info.depth = 32;
    info.width = width;
    info.height = height;
    KGLImageBuffer *p = kglCreateImageBuffer(&info, 0, 0);
    if (p == nullptr)
        return nullptr;
    p->sizeFrame[0] = (uint32_t)width;
    p->sizeFrame[1] = (uint32_t)height;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            *reinterpret_cast<uint32_t *>(p->ptrBuffer + y * p->pitchLine + x * 4) = word ? word(x, y) : 0;
    return std::unique_ptr<KGLSmartImage>(new KGLSmartImage(p));
}

inline uint32_t WordAt(KGLImageObject &image, int32_t x, int32_t y)
{
    KGLImageBuffer *p = image.GetImageBuffer();
    return *reinterpret_cast<const uint32_t *>(p->ptrBuffer + y * p->pitchLine + x * 4);
}

inline int ChannelDistance(uint32_t a, uint32_t b)
{
    int most = 0;
    for (int shift = 0; shift < 24; shift += 8)
    {
        const int d = (int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF);
        most = d < 0 ? (-d > most ? -d : most) : (d > most ? d : most);
    }
    return most;
}

// A paint parameter at (x, y) scaled by s.
struct PaintAt
{
    KGLAffine affine;
    KGLPaintParam param;
    PaintAt(float s, float x, float y, uint64_t flags, uint32_t transparency = 0)
    {
        affine = KGLAffine{s, 0, 0, s, x, y};
        param.pAffine = &affine;
        param.nFlags = flags;
        param.nTransparency = transparency;
    }
};

inline K3DLightEntry Light(uint32_t type, uint32_t rgb, float brightness, K3DFloatVector4 position,
                           K3DFloatVector4 direction, float attenuation = 0)
{
    K3DLightEntry light = {};
    light.typeLight = type;
    light.rgbColor = rgb;
    light.fpBrightness = brightness;
    light.fpAttenuationPower = attenuation;
    light.vecPosition = position;
    light.vecDirection = direction;
    return light;
}

} // namespace gltest
