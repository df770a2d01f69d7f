// The OpenGL render device: one object per OpenGL rendering context.
//
// Every OpenGL resource of the engine belongs to one context and is made,
// used and deleted on that context's thread.  The context probes the driver
// when it is initialised (version, limits, extensions, features), checks the
// program-binary cache against the driver, keeps the registry of built-in
// shaders, hands work from other threads to its own thread and shadows the
// OpenGL state the drawing code consults.  All contexts form one chain
// through which any code finds the context current on its thread.
//
// The class is abstract: creating the OpenGL context, making it current on
// one thread and running that thread's procedures belong to the platform
// subclass (kgl_win32_opengl_context.h beside it), which calls
// InitializeContext and ReleaseContext on the context thread with the
// OpenGL context current.
//
// The second base, KSystem::KProcedure, is the body of the context's
// function thread, which runs a long function off the context thread while
// the context thread serves the OpenGL work that function hands back
// (CallFunction, PostToFunctionQueue).
//
// Source files: kgl_opengl_context.cpp (probe, shaders, cache, release),
// kgl_opengl_context_chain.cpp (chain and hand-over),
// kgl_opengl_render_state.cpp (shadow, scratch image, frame statistics).
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/kgl_opengl_render_state.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_procedure_queue.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

#include <cstdint>

namespace KovaraGL {

class KGLOpenGLViewState;
class KGLOpenGLShaderProgram;

class NSL_EXPORT KGLOpenGLContext : public K3DRenderDevice, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLContext)

public:
    // The function a function thread runs, and the factory that makes the
    // buffered renderer of a context (installed by the renderers' area).
    typedef int (*FunctionThreadFunction)(uint32_t nArgument);
    typedef K3DRenderContextInterface *(*BufferedRendererFactory)(KGLOpenGLContext *pContext);

    // Indices of the three default shaders.
    enum : int32_t
    {
        defaultNonShading = 0,
        defaultGouraud = 1,
        defaultPhong = 2,
        DefaultShaderCount = 3,
    };

    // The work procedures of other threads (kgl_opengl_context_procedures.h
    // beside this header).
    class CommitImageProcedure;
    class CommitVertexBufferProcedure;
    class CompileDefaultShaderProcedure;
    class CompileCustomShaderProcedure;
    class LoadCustomShaderProcedure;

    KGLOpenGLContext();
    // Does not release the context: stops the function thread, leaves the
    // chain and frees what the object holds.
    virtual ~KGLOpenGLContext();

    // Device interface --------------------------------------------------------
    // False here; the platform subclass answers for its thread.
    bool IsContextThread() override;
    // Refuses every procedure here (1, nothing run).
    int PostProcedure(KSystem::KProcedure *pProcedure, int32_t nMode) override;
    // What the installed factory makes; null (traced) without one.
    K3DRenderContextInterface *CreateBufferedRenderer() override;
    // On the context thread at once; else posted (in pieces with a
    // time-out): 0 done or handed over, 4 the time-out ran out first, 1
    // the context refused the work.
    int CommitImage(KGLImageObject *pImage, int64_t msecTimeout) override;
    // 1: the context has no OpenGL vertex buffers yet.
    int CommitVertexBuffer(K3DVertexBufferInterface *pBuffer, int64_t msecTimeout) override;
    // Detaches the image's texture-buffer interface; 0.
    int ReleaseImage(KGLImageObject *pImage, int64_t msecTimeout) override;
    int ReleaseVertexBuffer(K3DVertexBufferInterface *pBuffer, int64_t msecTimeout) override;
    int GetCapabilities(Capabilities &capabilities) override;
    // A new, empty KGLOpenGLCustomShader of this context.
    K3DCustomShader *CreateCustomShader() override;
    // A registered shader, a default shader by its name, a built-in effect
    // shader made and registered on first use, or null.
    K3DCustomShader *GetShader(const wchar_t *pwszName) override;
    // 1 for an object that is not a KGLOpenGLCustomShader or a refused
    // post; else the shader's compile (on the context thread, the caller
    // waiting) or load result.  A null listener is the device's.
    int CompileCustomShader(K3DCustomShader *pShader, const DescriptionBlock &block,
                            K3DShaderProgressInterface *pProgress) override;
    int LoadCustomShaderBinary(K3DCustomShader *pShader, const K3DShaderBinary &binary,
                               K3DShaderProgressInterface *pProgress) override;
    // A custom shader's program binary, on the calling thread; else 1.
    int GetCustomShaderBinary(K3DShaderBinary &binary, K3DCustomShader *pShader) override;
    void BeginFrameStatistics() override;
    void EndFrameStatistics() override;
    void ReportStatistics(Statistics *pStatistics) override;

    // Operations added by the context ----------------------------------------
    // The probe; on the context thread with the OpenGL context current.
    virtual void InitializeContext();
    // Writes the cache, empties the registry, tells the resources and leaves
    // the chain; on the context thread.
    virtual void ReleaseContext();
    virtual void SetViewState(KGLOpenGLViewState *pViewState);
    virtual void BindFrameBuffer(KGLOpenGLFrameBufferBinding *pFrameBuffer);
    virtual void UseProgram(KGLOpenGLShaderProgram *pProgram);
    virtual void SetCurrentRenderer(K3DRenderContextInterface *pRenderer);
    // Whether commits run at once on the calling thread.
    virtual bool IsImmediateCommit() = 0;

    // The function thread's body (the procedure face).
    int Execute() override;

    // Chain and hand-over -------------------------------------------------------
    void AppendToChain();
    void RemoveFromChain();
    static KGLOpenGLContext *GetChainFirst() { return m_pChainFirst; }
    static void MoveToChainFront(KGLOpenGLContext *pContext);
    // The first context of the chain current on the calling thread, or null.
    static KGLOpenGLContext *GetCurrentContext();
    static KGLOpenGLViewState *GetCurrentViewState();
    // 0 ran in place on a context thread; else the first context's
    // PostProcedure (mode 2); 1 with an empty chain (the procedure stays the
    // caller's).
    static int RunOnContext(KSystem::KProcedure *pProcedure);
    KGLOpenGLContext *GetChainNext() const { return m_pChainNext; }

    // Runs the function on the function thread while this (context) thread
    // serves the procedures the function posts back; in place off the
    // context thread, when the function thread cannot start or while one
    // already runs.  Answers the function's result in every case.
    int CallFunction(FunctionThreadFunction pfnFunction, uint32_t nArgument);
    // 0 run in place (on the context thread) or queued for the serving
    // context thread (and waited for with bWait); 1 refused when no
    // CallFunction is in progress (the caller keeps the procedure).
    int PostToFunctionQueue(KSystem::KProcedure *pProcedure, bool bWait);
    int StartFunctionThread();
    int StopFunctionThread();

    // Driver information -------------------------------------------------------
    bool HasExtension(const wchar_t *pwszName) const;
    static bool IsQuadBufferStereo();
    int GetGLSLVersion() const { return GetGLSLVersionOf(m_nMajorVersion, m_nMinorVersion); }
    static int GetGLSLVersionOf(int nMajor, int nMinor);
    // The GL_VERSION parse of the fall-back: characters before the first
    // digit skipped, then at most two decimal numbers separated by '.';
    // null gives 1.0.
    static void ParseVersionText(const char *pszVersion, int &nMajor, int &nMinor);
    // Splits GL_EXTENSIONS (widened byte for byte) at units up to U+0020,
    // at U+00A0 and U+FEFF into the list, which is emptied first.
    static void SplitExtensionText(const char *pszExtensions, KSystem::KObjectArray<KSystem::KString> &list);
    int GetMajorVersion() const { return m_nMajorVersion; }
    int GetMinorVersion() const { return m_nMinorVersion; }
    const KSystem::KString &GetVendorText() const { return m_strVendor; }
    const KSystem::KString &GetRendererText() const { return m_strRenderer; }
    const KSystem::KString &GetVersionText() const { return m_strVersion; }
    uint32_t GetExtensionCount() const { return m_extensions.GetLength(); }
    bool HasProgramBinaryFormats() const { return m_bProgramBinaryFormats; }
    bool HasCubeMap() const { return m_bCubeMap; }
    bool HasNonPowerOfTwo() const { return m_bNonPowerOfTwo; }
    bool HasDepthTexture() const { return m_bDepthTexture; }
    bool HasMultisample() const { return m_bMultisample; }
    int32_t GetTextureImageUnits() const { return m_nTextureImageUnits; }
    int32_t GetVertexAttributeCount() const { return m_nVertexAttributes; }
    int32_t GetDrawBufferCount() const { return m_nDrawBuffers; }
    bool HasGeometryShader() const { return m_bGeometryShader; }
    bool HasMultiRenderTarget() const { return m_bMultiRenderTarget; }
    bool HasMultiVariantDraw() const { return m_bMultiVariantDraw; }
    bool HasVertexArrayObject() const { return m_bVertexArrayObject; }
    bool HasElementIndexUint() const { return m_bElementIndexUint; }
    int32_t GetMaxTextureSize() const { return m_nTextureSize; }

    // Shaders -----------------------------------------------------------------
    // The default shader of the index (0 non shading, 1 Gouraud, 2 Phong):
    // from the program-binary cache, else built from source (its binary
    // then cached); registered under its built-in name.  Off the context
    // thread the work is posted there and waited for; false at once when
    // the context refuses it.
    bool LoadDefaultShader(int32_t nIndex);
    KGLOpenGLShaderProgram *GetDefaultShaderFor(uint32_t nShadingFlags) const;
    KGLOpenGLShaderProgram *GetDefaultShaderExact(uint32_t nShadingFlags) const;
    // Writes the process-wide program-binary library to its file when it
    // is modified: 0 written or nothing to do, 1 failure (the old file and
    // the modified flag stay).
    static int SaveProgramCache();

    // Render-state shadow (kgl_opengl_render_state.cpp) ------------------------
    void SetBlendMode(int32_t nIndex);
    // Culling: 1 back faces, 2 front faces, 3 none.  Depth: one of
    // KGLOpenGLRenderState's depth states.  A context's shadow skips what
    // OpenGL already has; with no context, or bAlways (a caller that does
    // not trust the shadow), every call is made.  The shadow is updated.
    static void SetCullMode(KGLOpenGLContext *pContext, int32_t nMode, bool bAlways = false);
    static void SetDepthMode(KGLOpenGLContext *pContext, uint32_t nMode, bool bAlways = false);
    static uint32_t GetPrimitiveMode(int32_t nKind);
    void SetTextureBinding(int32_t nUnit, KGLOpenGLTextureBuffer *pTexture, uint32_t target);
    bool GetTextureBinding(int32_t nUnit, uint32_t *pTarget) const;
    // Fills the record over the scratch buffer, which grows to hold the
    // image (never shrinks; contents not kept).
    void GetScratchImage(KGLImageBuffer &image, uint32_t format, uint32_t nBitsPerPixel, int32_t width, int32_t height);
    uint32_t GetScratchCapacity() const { return m_nScratchCapacity; }
    void AddTextureBytes(int32_t nBytes);
    void AddVertexBytes(int32_t nBytes);
    // Binds 0 to the array and element buffers and forgets the bound
    // vertex-buffer record.
    void UnbindVertexBuffer();
    int32_t GetTextureBytes() const { return m_nTextureBytes; }
    int32_t GetTextureBytesPeak() const { return m_nTextureBytesPeak; }
    int32_t GetVertexBytes() const { return m_nVertexBytes; }
    int32_t GetVertexBytesPeak() const { return m_nVertexBytesPeak; }
    StatisticsBlock &GetCurrentStatistics() { return m_statCurrent; }
    KGLOpenGLRenderState &GetRenderState() { return m_state; }
    KGLOpenGLFrameBufferBinding *GetCurrentFrameBuffer() const { return m_pCurrentFrameBuffer; }
    KGLOpenGLShaderProgram *GetCurrentProgram() const { return m_pCurrentProgram; }
    KGLOpenGLViewState *GetViewState() const { return m_pViewState; }
    K3DRenderContextInterface *GetCurrentRenderer() const { return m_pCurrentRenderer; }

    static BufferedRendererFactory SetBufferedRendererFactory(BufferedRendererFactory pfnFactory);
    static int32_t GetInitializedContextCount();

    // Process-wide switches and limits, set by the environment's "opengl"
    // section (kgl_opengl_config.h) before any context starts.
    static bool m_disable_create_std_gouraud_shader;
    static bool m_disable_create_std_phong_shader;
    static bool m_disable_normal_mapping;
    static bool m_disable_height_mapping;
    static bool m_disable_specular_mapping;
    static bool m_disable_global_ao_lightmap;
    static bool m_disable_env_mapping;
    static bool m_disable_env_cube_mapping;
    static bool m_disable_env_sphere_mapping;
    static bool m_disable_env_viewport_mapping;
    static bool m_disable_env_refraction;
    static int32_t m_limit_bone;
    static int32_t m_limit_light;
    static int32_t m_limit_shadowmap;

    static KGLOpenGLContext *m_pChainFirst;

protected:
    // Step 13 of the probe: the initial OpenGL state.
    void SetInitialState();
    // Step 11: the cached binaries against this driver.
    void CheckProgramCache();

    // The calling thread's view of a function run: what the function thread
    // hands back.
    void ServeFunctionQueue();

    KGLOpenGLViewState *m_pViewState;
    KGLOpenGLFrameBufferBinding *m_pCurrentFrameBuffer;
    KGLOpenGLShaderProgram *m_pCurrentProgram;
    KGLOpenGLShaderProgram *m_pDefaultShaders[DefaultShaderCount];
    K3DRenderContextInterface *m_pCurrentRenderer;

    // The function thread.
    KSystem::KThread m_functionThread;
    KSystem::KProcedureQueue m_functionQueue;
    KSystem::KSignalEvent m_eventFunctionWake;
    KSystem::KCriticalSection m_csFunction;
    FunctionThreadFunction m_pfnFunction;
    uint32_t m_nFunctionArgument;
    int m_nFunctionResult;
    bool m_bFunctionRunning;
    bool m_bFunctionQuit;
    bool m_bFunctionBusy;
    bool m_bFunctionDone;

    KSystem::KString m_strVendor;
    KSystem::KString m_strRenderer;
    KSystem::KString m_strVersion;
    int m_nMajorVersion;
    int m_nMinorVersion;

    bool m_bNonPowerOfTwo;
    bool m_bElementIndexUint;
    bool m_bDepthTexture;
    bool m_bMultisample;
    bool m_bCubeMap;
    bool m_bS3TC;
    bool m_bQuadBufferStereo;
    bool m_bProgramBinaryFormats;
    bool m_bMultiRenderTarget;
    bool m_bGeometryShader;
    bool m_bVertexArrayObject;
    bool m_bFloatTexture;
    bool m_bFloatColorBuffer;
    bool m_bMultiVariantDraw;

    int32_t m_nTextureUnits;
    int32_t m_nTextureImageUnits;
    int32_t m_nVertexTextureImageUnits;
    int32_t m_nCombinedTextureImageUnits;
    int32_t m_nTextureSize;
    int32_t m_n3DTextureSize;
    int32_t m_nCubeMapSize;
    int32_t m_nVertexAttributes;
    int32_t m_nVaryingVectors;
    int32_t m_nVertexUniformVectors;
    int32_t m_nFragmentUniformVectors;
    int32_t m_nDrawBuffers;
    int32_t m_nColorAttachments;

    int32_t m_nTextureBytes;
    int32_t m_nTextureBytesPeak;
    int32_t m_nVertexBytes;
    int32_t m_nVertexBytesPeak;
    StatisticsBlock m_statCurrent;
    StatisticsBlock m_statMaximum;
    StatisticsBlock m_statTotal;
    int32_t m_nFrameCount;
    KSystem::KPerformanceTimer m_timerFrame;
    KSystem::KPerformanceTimer m_timerPeriod;

    uint8_t *m_pScratch;
    uint32_t m_nScratchSize;
    uint32_t m_nScratchCapacity;

    KSystem::KObjectArray<KSystem::KString> m_extensions;

    KGLOpenGLRenderState m_state;
    KGLOpenGLContext *m_pChainNext;
};

// Count of initialised contexts and the engine-wide multi-variant-drawing
// flag (ORed by every probe).
NSL_EXPORT extern int32_t g_glInitializedContexts;
NSL_EXPORT extern bool g_glMultiVariantDraw;

} // namespace KovaraGL
