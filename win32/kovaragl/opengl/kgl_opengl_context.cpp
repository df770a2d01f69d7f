// The OpenGL context: construction, the driver probe, the built-in shaders,
// the program-binary cache and the release.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include "base/nsl_result.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_text_encoding.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/kgl_opengl_config.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "win32/kovaragl/opengl/kgl_opengl_context_procedures.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_shader_program.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"

#include <cstring>

#ifndef GL_TEXTURE_FREE_MEMORY_ATI
// Carries an OpenGL context from construction through driver probing and shader creation to
// release. InitializeContext needs a current GL context: it reads versions, limits and features
// into members, lets CheckProgramCache drop binaries made by another driver, and only then loads
// the default shaders. GetShader supplies further shaders by name on demand, and work that needs
// GL from a different thread is handed over through PostProcedure. ReleaseContext saves the
// program cache before it frees the shaders. The count of initialized contexts is shared by the
// process and changes under the global lock.
#define GL_TEXTURE_FREE_MEMORY_ATI 0x87FC
#endif
#ifndef GPU_MEMORY_INFO_DEDICATED_VIDMEM_NVX
#define GPU_MEMORY_INFO_DEDICATED_VIDMEM_NVX 0x9047
#define GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX 0x9049
#endif

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLContext, KovaraGL::K3DRenderDevice, KSystem::KProcedure)

int32_t g_glInitializedContexts = 0;
// Process-wide and sticky: InitializeContext ORs each context's result into it, so one capable
// context turns it on and a later, weaker one does not turn it off.
bool g_glMultiVariantDraw = false;

KGLOpenGLContext *KGLOpenGLContext::m_pChainFirst = nullptr;
// These switches start as true, meaning off, so a feature stays off until the configuration
// section says "enabled" for it.
bool KGLOpenGLContext::m_disable_create_std_gouraud_shader = true;
bool KGLOpenGLContext::m_disable_create_std_phong_shader = true;
bool KGLOpenGLContext::m_disable_normal_mapping = true;
bool KGLOpenGLContext::m_disable_height_mapping = true;
bool KGLOpenGLContext::m_disable_specular_mapping = true;
bool KGLOpenGLContext::m_disable_global_ao_lightmap = true;
bool KGLOpenGLContext::m_disable_env_mapping = true;
bool KGLOpenGLContext::m_disable_env_cube_mapping = true;
bool KGLOpenGLContext::m_disable_env_sphere_mapping = true;
bool KGLOpenGLContext::m_disable_env_viewport_mapping = true;
bool KGLOpenGLContext::m_disable_env_refraction = true;
// Starting limits; ReadOpenGLSection passes the current values as defaults, so they hold unless an
// attribute replaces them.
int32_t KGLOpenGLContext::m_limit_bone = 12;
int32_t KGLOpenGLContext::m_limit_light = 2;
int32_t KGLOpenGLContext::m_limit_shadowmap = 1;

namespace {

// Shared by all contexts and null until SetBufferedRendererFactory is called;
// CreateBufferedRenderer then fails with a trace. It is read and written without a lock.
KGLOpenGLContext::BufferedRendererFactory s_pfnBufferedRendererFactory = nullptr;

// Indexed by the default shader index, so the order must match the enumeration and s_kinds in
// LoadDefaultShader. The same text is the registry name and the name in the program cache; after a
// rename, binaries stored under the old name are no longer found.
const wchar_t *const s_defaultShaderNames[KGLOpenGLContext::DefaultShaderCount] = {
    L"DEFAULT_NON_SHADING", L"DEFAULT_GOURAUD", L"DEFAULT_PHONG"};

// The device hook's reading of the engine-wide flag.
bool IsMultiVariantDraw()
{
    // The hook receives this function and not a copy of the flag, so it sees a change made by a
    // context that is initialized later.
    return g_glMultiVariantDraw;
}

// One checked glGetIntegerv into the value; a failed query leaves it.
void QueryInteger(GLenum name, const char *pszDescription, int32_t &value)
{
    // CheckGLError answers true when no error was raised. The caller therefore presets a usable
    // fallback: m_nCubeMapSize is set to 1 before its query and is still 1 if the driver does not
    // know the name.
    GLint result = value;
    glGetIntegerv(name, &result);
    if (CheckGLError(pszDescription))
        value = result;
}

// The # operator takes the argument unexpanded, so the trace shows the constant's name, as in
// "glGetIntegerv(GL_MAX_DRAW_BUFFERS)", and not its number.
#define KGL_QUERY(name, value) QueryInteger(name, "glGetIntegerv(" #name ")", value)

} // namespace

// Makes no direct GL call, so the object can be built before a GL context is current. The limits
// stay zero and the features false until InitializeContext fills them in.
KGLOpenGLContext::KGLOpenGLContext()
    : m_pViewState(nullptr), m_pCurrentFrameBuffer(nullptr), m_pCurrentProgram(nullptr), m_pCurrentRenderer(nullptr),
      m_pfnFunction(nullptr), m_nFunctionArgument(0), m_nFunctionResult(0), m_bFunctionRunning(false),
      m_bFunctionQuit(false), m_bFunctionBusy(false), m_bFunctionDone(false), m_nMajorVersion(1), m_nMinorVersion(0),
      m_bNonPowerOfTwo(false), m_bElementIndexUint(false), m_bDepthTexture(false), m_bMultisample(false),
      m_bCubeMap(false), m_bS3TC(false), m_bQuadBufferStereo(false), m_bProgramBinaryFormats(false),
      m_bMultiRenderTarget(false), m_bGeometryShader(false), m_bVertexArrayObject(false), m_bFloatTexture(false),
      m_bFloatColorBuffer(false), m_bMultiVariantDraw(false), m_nTextureUnits(0), m_nTextureImageUnits(0),
      m_nVertexTextureImageUnits(0), m_nCombinedTextureImageUnits(0), m_nTextureSize(0), m_n3DTextureSize(0),
      m_nCubeMapSize(0), m_nVertexAttributes(0), m_nVaryingVectors(0), m_nVertexUniformVectors(0),
      m_nFragmentUniformVectors(0), m_nDrawBuffers(0), m_nColorAttachments(0), m_nTextureBytes(0),
      m_nTextureBytesPeak(0), m_nVertexBytes(0), m_nVertexBytesPeak(0), m_nFrameCount(0), m_pScratch(nullptr),
      m_nScratchSize(0), m_nScratchCapacity(0), m_pChainNext(nullptr)
{
    for (KGLOpenGLShaderProgram *&pShader : m_pDefaultShaders)
        pShader = nullptr;
    memset(&m_statCurrent, 0, sizeof(m_statCurrent));
    memset(&m_statMaximum, 0, sizeof(m_statMaximum));
    memset(&m_statTotal, 0, sizeof(m_statTotal));
    // The clearing has to come before the non-zero defaults below, which it would otherwise wipe
    // out. It also requires the state to remain a plain structure without constructors or virtual
    // methods of its own.
    memset(&m_state, 0, sizeof(m_state));
    for (KGLOpenGLRenderState::TextureUnit &unit : m_state.textureUnits)
        unit.target = GL_TEXTURE_2D;
    m_state.cullBack = 1;
    m_state.blendMode = 2;
    m_state.depthMode = KGLOpenGLRenderState::depthOff;
    AppendToChain();
}

// The function thread is stopped first, so it cannot still be using the extension list, the
// scratch buffer or the wake event while they are taken down. ReleaseContext also removes the
// context from the chain, so for a released context the removal here is a second one.
KGLOpenGLContext::~KGLOpenGLContext()
{
    StopFunctionThread();
    RemoveFromChain();
    m_extensions.RemoveAll();
    delete[] m_pScratch;
    m_pScratch = nullptr;
    m_eventFunctionWake.Close();
    // The procedure queue's and the thread object's destructors follow as
    // members; the device base then empties the registry.
}

//
// Device interface
//

bool KGLOpenGLContext::IsContextThread()
{
    // Together with the refusal in PostProcedure this describes a context without a thread of its
    // own. With these two answers LoadDefaultShader returns false for a shader not yet loaded; a
    // context that owns a thread has to supply both.
    return false;
}

int KGLOpenGLContext::PostProcedure(KSystem::KProcedure *, int32_t)
{
    // Non-zero tells the caller that the procedure was not queued and will not run, so it must not
    // wait for it.
    return 1;
}

KGLOpenGLContext::BufferedRendererFactory
KGLOpenGLContext::SetBufferedRendererFactory(BufferedRendererFactory pfnFactory)
{
    BufferedRendererFactory pfnOld = s_pfnBufferedRendererFactory;
    s_pfnBufferedRendererFactory = pfnFactory;
    // The previous factory is returned so that a caller can put it back later.
    return pfnOld;
}

K3DRenderContextInterface *KGLOpenGLContext::CreateBufferedRenderer()
{
    if (s_pfnBufferedRendererFactory == nullptr)
    {
        KSystem::Trace("no buffered renderer is available for the OpenGL context.\n");
        return nullptr;
    }
    return s_pfnBufferedRendererFactory(this);
}

// A null image counts as success here, while ReleaseVertexBuffer answers 1 for a null buffer.
int KGLOpenGLContext::ReleaseImage(KGLImageObject *pImage, int64_t)
{
    if (pImage != nullptr)
        pImage->ReleaseBufferInterface(0x1000000);
    return 0;
}

int KGLOpenGLContext::ReleaseVertexBuffer(K3DVertexBufferInterface *pBuffer, int64_t)
{
    if (pBuffer == nullptr)
        return 1;
    pBuffer->ReleaseDeviceBuffers();
    return 0;
}

// Reports what the probe stored and makes no GL query itself. Before InitializeContext has run,
// the limits therefore read as zero.
int KGLOpenGLContext::GetCapabilities(Capabilities &caps)
{
    memset(&caps, 0, sizeof(caps));
    uint32_t flags = 0;
    if (m_bNonPowerOfTwo)
        flags |= featureNonPowerOfTwo;
    if (m_bDepthTexture)
        flags |= featureDepthTexture;
    if (m_bCubeMap)
        flags |= featureCubeMap;
    if (m_bMultisample)
        flags |= featureMultisample;
    if (m_bS3TC)
        flags |= featureS3TC;
    if (m_bProgramBinaryFormats)
        flags |= featureProgramBinary;
    if (m_bMultiRenderTarget)
        flags |= featureMultiRenderTarget;
    if (m_bGeometryShader)
        flags |= featureGeometryShader;
    if (m_bFloatTexture)
        flags |= featureFloatTexture;
    if (m_bFloatColorBuffer)
        flags |= featureFloatColorBuffer;
    // Taken from a process-wide flag, unlike the neighbouring features, which are members of this
    // context.
    if (g_glInstancedDraw)
        flags |= featureInstancedDraw;
    if (m_bMultiVariantDraw)
        flags |= featureMultiVariantDraw;
    caps.featureFlags = flags;
    caps.maxTextureSize = (uint32_t)m_nTextureSize;
    caps.max3DTextureSize = (uint32_t)m_n3DTextureSize;
    caps.maxCubeMapTextureSize = (uint32_t)m_nCubeMapSize;
    caps.maxTextureImageUnits = (uint32_t)m_nTextureImageUnits;
    caps.maxVertexTextureImageUnits = (uint32_t)m_nVertexTextureImageUnits;
    caps.maxCombinedTextureImageUnits = (uint32_t)m_nCombinedTextureImageUnits;
    caps.maxVertexAttributes = (uint32_t)m_nVertexAttributes;
    caps.maxVaryingVectors = (uint32_t)m_nVaryingVectors;
    caps.maxVertexUniformVectors = (uint32_t)m_nVertexUniformVectors;
    caps.maxFragmentUniformVectors = (uint32_t)m_nFragmentUniformVectors;
    caps.maxDrawBuffers = (uint32_t)m_nDrawBuffers;
    return 0;
}

void KGLOpenGLContext::SetViewState(KGLOpenGLViewState *pViewState)
{
    m_pViewState = pViewState;
}

void KGLOpenGLContext::SetCurrentRenderer(K3DRenderContextInterface *pRenderer)
{
    m_pCurrentRenderer = pRenderer;
}

int32_t KGLOpenGLContext::GetInitializedContextCount()
{
    // InitializeContext and ReleaseContext change the count under this same lock.
    KGLGlobalLock lock;
    return g_glInitializedContexts;
}

//
// Driver information
//

bool KGLOpenGLContext::HasExtension(const wchar_t *pwszName) const
{
    if (pwszName == nullptr)
        return false;
    // Compares whole words from the split list. A plain substring search in the driver's text
    // would also accept a name that is only the beginning of a longer one.
    for (uint32_t i = 0; i < m_extensions.GetLength(); ++i)
    {
        const KSystem::KString *pWord = m_extensions.GetAt(i);
        if (pWord != nullptr && pWord->Compare(pwszName) == 0)
            return true;
    }
    return false;
}

bool KGLOpenGLContext::IsQuadBufferStereo()
{
    // Preset to false, so a failed query means no stereo.
    GLboolean stereo = GL_FALSE;
    glGetBooleanv(GL_STEREO, &stereo);
    return CheckGLError("glGetBooleanv(GL_STEREO)") && stereo != GL_FALSE;
}

int KGLOpenGLContext::GetGLSLVersionOf(int nMajor, int nMinor)
{
    if (nMajor < 2)
        return 0;
    if (nMajor == 2)
        return nMinor == 0 ? 110 : 120;
    if (nMajor == 3 && nMinor <= 2)
        return 130 + nMinor * 10;
    return nMajor * 100 + (nMinor <= 9 ? nMinor * 10 : nMinor);
}

// Takes the first two dotted numbers and ignores text in front of them and after them. "4.6.0"
// gives 4 and 6, "OpenGL ES 3.2" gives 3 and 2, and a lone "3" gives 3 and 0. Null or text without
// a digit gives 1.0.
void KGLOpenGLContext::ParseVersionText(const char *pszVersion, int &nMajor, int &nMinor)
{
    nMajor = 1;
    nMinor = 0;
    if (pszVersion == nullptr)
        return;
    const char *p = pszVersion;
    while (*p != 0 && (*p < '0' || *p > '9'))
        ++p;
    if (*p == 0)
        return;
    int numbers[2] = {0, 0};
    int nCount = 0;
    while (nCount < 2)
    {
        if (*p < '0' || *p > '9')
            break;
        int n = 0;
        while (*p >= '0' && *p <= '9')
        {
            n = n * 10 + (*p - '0');
            ++p;
        }
        numbers[nCount++] = n;
        if (*p != '.')
            break;
        // Steps over the dot; if no digit follows, the loop ends with one number and the minor
        // version stays 0.
        ++p;
    }
    nMajor = numbers[0];
    if (nCount > 1)
        nMinor = numbers[1];
}

void KGLOpenGLContext::SplitExtensionText(const char *pszExtensions, KSystem::KObjectArray<KSystem::KString> &list)
{
    list.RemoveAll();
    if (pszExtensions == nullptr)
        return;
    // Widened byte for byte, so U+00A0 is the byte 0xA0; U+FEFF cannot come
    // from a byte and needs no test here.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pszExtensions);
    // The bytes are compared as unsigned. With a signed char, values from 0x80 up would be
    // negative and would pass the <= 0x20 test as spaces.
    auto isSpace = [](unsigned char c) { return c <= 0x20 || c == 0xA0; };
    while (*p != 0)
    {
        // Skipping a whole run of separators keeps empty words out of the list, whether the spaces
        // are doubled, leading or trailing.
        while (*p != 0 && isSpace(*p))
            ++p;
        if (*p == 0)
            break;
        const unsigned char *pStart = p;
        while (*p != 0 && !isSpace(*p))
            ++p;
        KSystem::KString *pWord = new KSystem::KString;
        for (const unsigned char *q = pStart; q < p; ++q)
            pWord->AppendChar((wchar_t)*q);
        list.Add(pWord);
    }
}

//
// Probe
//

void KGLOpenGLContext::InitializeContext()
{
    // The constructor has already appended the context once. The guard reads a null m_pChainNext
    // as not being linked, and only then appends it.
    if (m_pChainNext == nullptr)
        AppendToChain();
    {
        KGLGlobalLock lock;
        // Only the step from 0 to 1 loads the entry points. The lock stays held during loading, so
        // a second context cannot get past this block while the function pointers are half filled.
        // When ReleaseContext has brought the count back to 0, the next context loads them again.
        if (++g_glInitializedContexts == 1)
        {
            LoadGLEntryPoints();
            const char *pszVersion = reinterpret_cast<const char *>(glGetString(GL_VERSION));
            KSystem::Trace("OpenGL version: %s\n", pszVersion != nullptr ? pszVersion : "");
        }
    }

    // Extensions.
    SplitExtensionText(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)), m_extensions);
    for (uint32_t i = 0; i < m_extensions.GetLength(); ++i)
    {
        const KSystem::KAnsiText word(m_extensions.GetAt(i)->GetTerminatedText());
        nslTrace("  + %s\n", word.Get());
    }

    // Version.
    GLint major = 0;
    GLint minor = 0;
    // These two queries exist from OpenGL 3.0 on; an older driver raises an error and the version
    // text is parsed instead. The members are set only when both queries succeed, so a major
    // number from one source is not paired with a minor number from the other.
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    bool bVersion = CheckGLError("glGetIntegerv(GL_MAJOR_VERSION)");
    if (bVersion)
    {
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        bVersion = CheckGLError("glGetIntegerv(GL_MINOR_VERSION)");
    }
    if (bVersion)
    {
        m_nMajorVersion = major;
        m_nMinorVersion = minor;
    }
    else
        ParseVersionText(reinterpret_cast<const char *>(glGetString(GL_VERSION)), m_nMajorVersion, m_nMinorVersion);

    const char *pszVendor = reinterpret_cast<const char *>(glGetString(GL_VENDOR));
    const char *pszRenderer = reinterpret_cast<const char *>(glGetString(GL_RENDERER));
    const char *pszVersion = reinterpret_cast<const char *>(glGetString(GL_VERSION));
    // Reset first, so that a string the driver does not supply keeps nothing from an earlier
    // initialization. CheckProgramCache compares these three texts with the record in the cache.
    m_strVendor = nullptr;
    m_strRenderer = nullptr;
    m_strVersion = nullptr;
    if (pszVendor != nullptr)
        KSystem::DecodeText(m_strVendor, KSystem::charsetUTF8, pszVendor);
    if (pszRenderer != nullptr)
        KSystem::DecodeText(m_strRenderer, KSystem::charsetUTF8, pszRenderer);
    if (pszVersion != nullptr)
        KSystem::DecodeText(m_strVersion, KSystem::charsetUTF8, pszVersion);
    KSystem::Trace("identified OpenGL version: %d.%d\n", m_nMajorVersion, m_nMinorVersion);

    // Texture units.
    m_nTextureUnits = 1;
    m_nTextureImageUnits = 1;
    m_nVertexTextureImageUnits = 0;
    m_nCombinedTextureImageUnits = 1;
    if (g_glMultitexture)
    {
        KGL_QUERY(GL_MAX_TEXTURE_UNITS, m_nTextureUnits);
        // Presets the image unit count with the fixed-function count, which is kept if the driver
        // does not know the next query.
        m_nTextureImageUnits = m_nTextureUnits;
        KGL_QUERY(GL_MAX_TEXTURE_IMAGE_UNITS, m_nTextureImageUnits);
        KGL_QUERY(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, m_nVertexTextureImageUnits);
        KGL_QUERY(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, m_nCombinedTextureImageUnits);
    }
    KSystem::Trace("max multi texture units: %d\n", m_nTextureUnits);
    KSystem::Trace("max texture images: %d\n", m_nTextureImageUnits);
    KSystem::Trace("max vertex shader texture images: %d\n", m_nVertexTextureImageUnits);
    KSystem::Trace("max combined texture images: %d\n", m_nCombinedTextureImageUnits);

    // Sizes.
    m_nTextureSize = 1;
    m_n3DTextureSize = 1;
    m_nCubeMapSize = 1;
    KGL_QUERY(GL_MAX_TEXTURE_SIZE, m_nTextureSize);
    KGL_QUERY(GL_MAX_3D_TEXTURE_SIZE, m_n3DTextureSize);
    KGL_QUERY(GL_MAX_CUBE_MAP_TEXTURE_SIZE, m_nCubeMapSize);
    KSystem::Trace("max texture size: %d\n", m_nTextureSize);
    KSystem::Trace("max 3D texture size: %d\n", m_n3DTextureSize);
    KSystem::Trace("max Cubemap texture size: %d\n", m_nCubeMapSize);

    // Attributes, varyings, uniforms and draw buffers.
    m_nVertexAttributes = 0;
    KGL_QUERY(GL_MAX_VERTEX_ATTRIBS, m_nVertexAttributes);
    KSystem::Trace("max vertex attributes: %d\n", m_nVertexAttributes);
    m_nVaryingVectors = 0;
    KGL_QUERY(GL_MAX_VARYING_VECTORS, m_nVaryingVectors);
    KSystem::Trace("max varying vectors: %d\n", m_nVaryingVectors);
    m_nVertexUniformVectors = 0;
    m_nFragmentUniformVectors = 0;
    KGL_QUERY(GL_MAX_VERTEX_UNIFORM_VECTORS, m_nVertexUniformVectors);
    KGL_QUERY(GL_MAX_FRAGMENT_UNIFORM_VECTORS, m_nFragmentUniformVectors);
    KSystem::Trace("max vertex uniform vectors: %d\n", m_nVertexUniformVectors);
    KSystem::Trace("max fragment uniform vectors: %d\n", m_nFragmentUniformVectors);
    m_nDrawBuffers = 1;
    m_nColorAttachments = 1;
    KGL_QUERY(GL_MAX_DRAW_BUFFERS, m_nDrawBuffers);
    KGL_QUERY(GL_MAX_COLOR_ATTACHMENTS, m_nColorAttachments);
    KSystem::Trace("max draw buffers: %d\n", m_nDrawBuffers);
    KSystem::Trace("max color attachments: %d\n", m_nColorAttachments);

    // Features.
    m_bMultiRenderTarget = g_glShader && m_nDrawBuffers >= 2;
    // Geometry shaders belong to core OpenGL from 3.2 on, so 3.2 and 4.0 qualify by version, while
    // 3.1 needs the extension.
    m_bGeometryShader = HasExtension(L"GL_EXT_geometry_shader") || m_nMajorVersion >= 4 ||
                        (m_nMajorVersion == 3 && m_nMinorVersion >= 2);
    m_bVertexArrayObject = g_glVertexArrayObject &&
                           (HasExtension(L"GL_ARB_vertex_array_object") || HasExtension(L"GL_OES_vertex_array_object"));
    if (HasExtension(L"GL_ATI_meminfo"))
    {
        // This query returns four integers, so the array must keep four elements. The numbers are
        // only traced; no limit or feature depends on them.
        GLint memory[4] = {0, 0, 0, 0};
        glGetIntegerv(GL_TEXTURE_FREE_MEMORY_ATI, memory);
        CheckGLError("glGetIntegerv(GL_TEXTURE_FREE_MEMORY_ATI)");
        KSystem::Trace("ATI texture free memory; total:%d, available:%d, auxiliary:%d, %d\n", memory[0], memory[1],
                       memory[2], memory[3]);
    }
    if (HasExtension(L"GL_NVX_gpu_memory_info"))
    {
        GLint total = 0;
        GLint available = 0;
        glGetIntegerv(GPU_MEMORY_INFO_DEDICATED_VIDMEM_NVX, &total);
        CheckGLError("glGetIntegerv(GPU_MEMORY_INFO_DEDICATED_VIDMEM_NVX)");
        glGetIntegerv(GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX, &available);
        CheckGLError("glGetIntegerv(GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX)");
        KSystem::Trace("NVIDIA texture free memory; total:%d, available:%d\n", total, available);
    }
    // The configuration switch wins over the driver: when it is set, neither the extension nor
    // version 2.0 turns the feature on.
    m_bNonPowerOfTwo =
        !g_glDisableNonPowerOfTwo && (HasExtension(L"GL_ARB_texture_non_power_of_two") || m_nMajorVersion >= 2);
    m_bDepthTexture = HasExtension(L"GL_ARB_depth_texture") || HasExtension(L"GL_OES_depth_texture") ||
                      HasExtension(L"GL_SGIX_depth_texture");
    m_bMultisample = HasExtension(L"GL_ARB_multisample") || HasExtension(L"GL_ARB_texture_multisample") ||
                     HasExtension(L"GL_ARB_texture_storage_multisample");
    // A failed size query leaves 1, which is below 16, so in that case the extension names decide.
    m_bCubeMap =
        m_nCubeMapSize >= 16 || HasExtension(L"GL_EXT_texture_cube_map") || HasExtension(L"GL_ARB_texture_cube_map");
    m_bS3TC = HasExtension(L"GL_EXT_texture_compression_s3tc");
    m_bElementIndexUint = !g_glDisableElementIndexUint;
    m_bFloatTexture = HasExtension(L"GL_ARB_texture_float") || HasExtension(L"GL_OES_texture_float");
    m_bFloatColorBuffer = HasExtension(L"GL_ARB_color_buffer_float");
    // Has to follow the unit, attribute and float texture results above, since it combines them.
    // For example, 16 image units, 16 attributes and float textures still give false when the
    // driver offers no vertex texture unit.
    m_bMultiVariantDraw = g_glInstancedDraw && m_nTextureImageUnits >= 4 && m_bFloatTexture &&
                          m_nVertexTextureImageUnits >= 1 && m_nVertexAttributes >= 10;
    g_glMultiVariantDraw = g_glMultiVariantDraw || m_bMultiVariantDraw;
    InstallMultiVariantDrawEntry(&IsMultiVariantDraw);
    if (m_bMultiVariantDraw)
        KSystem::Trace("multi variant draw: enabled.\n");
    m_bQuadBufferStereo = IsQuadBufferStereo();
    if (m_bQuadBufferStereo)
        KSystem::Trace("OpenGL supports Quad Buffer.\n");
    // Starts at 0, so a driver that does not know the query counts as having no binary formats,
    // and LoadDefaultShader then leaves the cache alone.
    int32_t nFormats = 0;
    QueryInteger(GL_NUM_PROGRAM_BINARY_FORMATS, "glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS)", nFormats);
    m_bProgramBinaryFormats = nFormats != 0;
    if (m_bProgramBinaryFormats)
        KSystem::Trace("OpenGL supports %d program binary formats.\n", nFormats);

    // The place matters: it needs the driver strings read above, and it must run before the
    // default shaders are loaded, or a binary made by a different driver could be picked up from
    // the cache.
    CheckProgramCache();

    // A default shader that cannot be had is not reported further.
    LoadDefaultShader(defaultNonShading);
    // The non-shading program is attempted regardless of configuration. The other two are loaded
    // here only when their switches, which start as disabled, have been enabled.
    if (!m_disable_create_std_gouraud_shader)
        LoadDefaultShader(defaultGouraud);
    if (!m_disable_create_std_phong_shader)
        LoadDefaultShader(defaultPhong);

    SetInitialState();
    // Comes last, so whoever is notified meets a context with its limits and features known and
    // its default shaders already attempted.
    NotifyDevice();
}

void KGLOpenGLContext::CheckProgramCache()
{
    K3DShaderBinaryLibrary *pLibrary = K3DShaderBinaryLibrary::GetDefault();
    if (pLibrary == nullptr)
        return;
    // The library's own operations take its recursive lock; the record is
    // compared and replaced as one step by holding the global lock around
    // them, which every other user of the default library also takes.
    KGLGlobalLock lock;
    K3DShaderBinaryLibrary::DriverRecord *pRecord = pLibrary->FindDriverRecord();
    // Program binaries are tied to the driver that made them, so a difference in any one of the
    // three strings, such as a new version after a driver update, empties the cache. A library
    // without a record is not a mismatch, and its binaries are kept.
    if (pRecord != nullptr &&
        (pRecord->m_strVendor.Compare(m_strVendor) != 0 || pRecord->m_strRenderer.Compare(m_strRenderer) != 0 ||
         pRecord->m_strVersion.Compare(m_strVersion) != 0))
        pLibrary->RemoveBinaries();
    // Runs whether or not anything was removed, so the next save names the current driver. It
    // leaves the modified flag alone, so a changed record by itself does not cause a save; a newly
    // added binary does.
    pLibrary->SetDriverRecord(m_strVendor.GetTerminatedText(), m_strRenderer.GetTerminatedText(),
                              m_strVersion.GetTerminatedText());
}

//
// Shaders
//

bool KGLOpenGLContext::LoadDefaultShader(int32_t nIndex)
{
    if (nIndex < 0 || nIndex >= DefaultShaderCount)
        return false;
    // Makes repeated calls cheap and harmless: a loaded shader is neither built nor registered
    // twice.
    if (m_pDefaultShaders[nIndex] != nullptr)
        return true;
    if (!IsContextThread())
    {
        // The build runs on the context thread; this thread waits for it.
        // A refused post never runs, so it answers false at once.
        CompileDefaultShaderProcedure procedure(this, nIndex);
        if (procedure.Prepare() != 0 || PostProcedure(&procedure, procedureNoRender) != 0)
            return false;
        // The procedure object lives on this stack, so the wait has no time limit. Returning early
        // would destroy the object while the context thread could still be using it.
        procedure.GetEvent().Wait(-1);
        return procedure.GetResult();
    }

    // Without binary formats the library is treated as absent, which skips both the lookup and the
    // storing below.
    K3DShaderBinaryLibrary *const pLibrary = m_bProgramBinaryFormats ? K3DShaderBinaryLibrary::GetDefault() : nullptr;
    const wchar_t *const pwszName = s_defaultShaderNames[nIndex];
    KGLOpenGLDefaultShader *pShader = new KGLOpenGLDefaultShader(this);
    if (pShader == nullptr)
        return false;
    bool bLoaded = false;
    if (pLibrary != nullptr)
    {
        // The library keeps ownership of the binary it returns, so it is only read here and not
        // deleted.
        if (K3DShaderBinary *pBinary = pLibrary->FindBinary(pwszName, K3DShaderBinary::kindOpenGL))
        {
            if (pShader->LoadProgramBinary(*pBinary, m_pProgressInterface) == 0)
                bLoaded = true;
            else
            {
                // A binary that fails to load is not an error, only a reason to build from source.
                // The shader object is replaced so the build starts from a fresh one;
                // ReleaseShader goes before the delete because the destructor makes no GL call.
                pShader->ReleaseShader();
                delete pShader;
                pShader = new KGLOpenGLDefaultShader(this);
                if (pShader == nullptr)
                    return false;
            }
        }
    }
    if (!bLoaded)
    {
        if (pShader->BuildProgram(nIndex, m_pProgressInterface) != 0)
        {
            pShader->ReleaseShader();
            delete pShader;
            return false;
        }
        if (pLibrary != nullptr)
        {
            K3DShaderBinary *pBinary = new K3DShaderBinary;
            // Storing the binary is optional: whatever fails here, the shader that was built is
            // still used. If a cached binary was found but did not load, AddBinary replaces it,
            // since name and kind are the same.
            if (pBinary != nullptr && pShader->GetProgramBinary(*pBinary) == 0)
            {
                // The name must be set before AddBinary, which looks for an existing binary by
                // name and kind and refuses an empty name. After a refusal the binary still
                // belongs to this method and is deleted.
                pBinary->SetName(pwszName);
                if (pLibrary->AddBinary(pBinary) != 0)
                    delete pBinary;
            }
            else
                delete pBinary;
        }
    }
    // Once registered, the shader belongs to the registry, which deletes it in
    // RemoveAllCustomShaders. Until then this method has to release it itself.
    if (RegisterCustomShader(pwszName, pShader) != 0)
    {
        pShader->ReleaseShader();
        delete pShader;
        return false;
    }
    // A second, non-owning pointer for quick access by index. It is stored only after registration
    // has succeeded, so the array does not refer to a deleted shader.
    m_pDefaultShaders[nIndex] = pShader;
    static const char *const s_kinds[DefaultShaderCount] = {"non shading", "gouraud shading", "phong shading"};
    KSystem::Trace("enabled %s by GLSL.\n", s_kinds[nIndex]);
    return true;
}

// Picks the closest loaded shader. The bits of 0xC are tested before 0x2, so flags 0x6 ask for
// phong even though the gouraud bit is set as well. If the wanted shader is missing, the other lit
// one is taken and then the non-shading one: flags 0x2 with only phong and non-shading loaded give
// phong. The result is null only when no candidate is loaded.
KGLOpenGLShaderProgram *KGLOpenGLContext::GetDefaultShaderFor(uint32_t nShadingFlags) const
{
    KGLOpenGLShaderProgram *const pNone = m_pDefaultShaders[defaultNonShading];
    KGLOpenGLShaderProgram *const pGouraud = m_pDefaultShaders[defaultGouraud];
    KGLOpenGLShaderProgram *const pPhong = m_pDefaultShaders[defaultPhong];
    if ((nShadingFlags & 0xC) != 0)
        return pPhong != nullptr ? pPhong : (pGouraud != nullptr ? pGouraud : pNone);
    if ((nShadingFlags & 0x2) != 0)
        return pGouraud != nullptr ? pGouraud : (pPhong != nullptr ? pPhong : pNone);
    return pNone;
}

// Uses the same order of tests as GetDefaultShaderFor but does not substitute, so null tells the
// caller that this particular shader is not loaded.
KGLOpenGLShaderProgram *KGLOpenGLContext::GetDefaultShaderExact(uint32_t nShadingFlags) const
{
    if ((nShadingFlags & 0xC) != 0)
        return m_pDefaultShaders[defaultPhong];
    if ((nShadingFlags & 0x2) != 0)
        return m_pDefaultShaders[defaultGouraud];
    return m_pDefaultShaders[defaultNonShading];
}

namespace {

void ReleaseShaderProcedure(void *pShader)
{
    // The void pointer must have been made from a K3DCustomShader pointer, as ReleaseEffect does.
    // Passing a derived pointer directly could give a wrong address after the cast if the base
    // does not lie at its start.
    static_cast<K3DCustomShader *>(pShader)->ReleaseShader();
}

// Frees a shader that was not registered: its GL names on the context
// thread (the destructor makes no GL call), then the object.
void ReleaseEffect(KGLOpenGLContext *pContext, K3DCustomShader *pShader)
{
    if (pContext->IsContextThread())
        pShader->ReleaseShader();
    else
    {
        // Both the caller object on this stack and the shader must outlive the call, so it is
        // posted with procedureSync and the delete comes afterwards.
        KSystem::KProcedureCaller release(&ReleaseShaderProcedure, pShader);
        pContext->PostProcedure(&release, K3DRenderDevice::procedureSync);
    }
    delete pShader;
}

} // namespace

// Looks in the registry first, then among the default names, and only then makes an effect shader
// from the name. The returned shader stays owned by the registry, so callers must not delete it.
// Null means that the name is null, unknown, or could not be built.
K3DCustomShader *KGLOpenGLContext::GetShader(const wchar_t *pwszName)
{
    if (pwszName == nullptr)
        return nullptr;
    if (K3DCustomShader *pShader = FindCustomShader(pwszName))
        return pShader;
    // A default name ends here even when loading fails; it is not tried as an effect name.
    for (int32_t i = 0; i < DefaultShaderCount; ++i)
        if (KSystem::KString::CompareText(pwszName, s_defaultShaderNames[i]) == 0)
            return LoadDefaultShader(i) ? m_pDefaultShaders[i] : nullptr;
    DescriptionBlock block;
    KGLOpenGLCustomShader *pEffect = MakeEffectShader(this, pwszName, block);
    if (pEffect == nullptr)
        return nullptr;
    // Built from the cache or the descriptor and registered; a failed build
    // is traced there.
    if (MakeCustomShader(pwszName, pEffect, block, nullptr) == 0)
        return pEffect;
    // Reached only when registration did not take place, so the object still belongs to this
    // method.
    ReleaseEffect(this, pEffect);
    // Another thread may have registered the name meanwhile.
    return FindCustomShader(pwszName);
}

//
// Program cache and release
//

namespace {

// The first of the two keys the default environment holds.
bool GetOpenGLKey(KSystem::KEnvironmentInterface *pEnvironment, KSystem::KString &value, const wchar_t *pwszName)
{
    // For "program_cache" this asks for "dorvane\opengl\program_cache" first and for
    // "script\opengl\program_cache" only if that is absent. A key that is present but empty still
    // counts as found and hides the second one.
    KSystem::KString key(L"dorvane\\opengl\\");
    key.AppendText(pwszName);
    if (pEnvironment->GetEnvironmentString(value, key.GetTerminatedText()))
        return true;
    key = L"script\\opengl\\";
    key.AppendText(pwszName);
    return pEnvironment->GetEnvironmentString(value, key.GetTerminatedText());
}

// Moves the written temporary file over the target: the target goes to a
// backup name first and comes back when the move fails.
int ReplaceCacheFile(KSystem::KString target, KSystem::KString temporary)
{
    // On a result of 1 the temporary file is left in place for the caller to remove.
    KSystem::KString backup(target);
    backup.AppendText(L".bak");
    const bool bHadTarget = KSystem::IsExistingFile(target.GetTerminatedText());
    KSystem::KFileOpener *pOpener = KSystem::FindFileOpener(target.GetTerminatedText(), false);
    if (pOpener == nullptr)
        pOpener = KSystem::g_pURLOpener != nullptr ? KSystem::g_pURLOpener : &KSystem::g_defURLOpener;
    if (bHadTarget)
    {
        // A backup left by an interrupted earlier run would otherwise stand in the way of the
        // rename. The current target is still in place at this moment, so removing the old backup
        // loses nothing that is in use.
        KSystem::RemoveFile(backup.GetTerminatedText());
        if (pOpener->RenameFile(target.GetTerminatedText(), backup.GetTerminatedText()) != 0)
            return 1;
    }
    if (pOpener->RenameFile(temporary.GetTerminatedText(), target.GetTerminatedText()) != 0)
    {
        // Puts the previous cache back under its own name, so a failed replacement leaves the old
        // file for the next start.
        if (bHadTarget)
            pOpener->RenameFile(backup.GetTerminatedText(), target.GetTerminatedText());
        return 1;
    }
    if (bHadTarget)
        KSystem::RemoveFile(backup.GetTerminatedText());
    return 0;
}

// The whole cache file as it is written, in memory.
class MemoryOutput : public KSystem::KOutputStream
{
public:
    // Appends to the array and reports either the full count or 0, with no partial writes. SaveTo
    // sees 0 for a non-empty block as a short write and fails with the modified flag still set.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        const uint32_t nOld = m_bytes.GetLength();
        if (nBytes == 0)
            return 0;
        // The sum is tested for wrapping before it is used as a size: 0xFFFFFFF0 held bytes plus
        // 0x20 new ones give 0x10, which is less than the old length and is refused.
        if (pBuffer == nullptr || nOld + nBytes < nOld || m_bytes.Resize(nOld + nBytes) != 0)
            return 0;
        memcpy(m_bytes.GetBuffer() + nOld, pBuffer, nBytes);
        return nBytes;
    }

    KSystem::KArray<uint8_t> m_bytes;
};

} // namespace

int KGLOpenGLContext::SaveProgramCache()
{
    // Having no library or nothing new to store is success, so an unchanged cache file is not
    // rewritten at each release.
    K3DShaderBinaryLibrary *pLibrary = K3DShaderBinaryLibrary::GetDefault();
    if (pLibrary == nullptr || !pLibrary->IsModified())
        return 0;
    KSystem::KEnvironmentInterface *pEnvironment = KSystem::KEnvironmentInterface::m_pDefault;
    if (pEnvironment == nullptr)
        return 1;
    KSystem::KString path;
    // A missing path is a failure, not a silent skip, and the library stays marked as modified.
    if (!GetOpenGLKey(pEnvironment, path, L"program_cache") || path.GetLength() == 0)
        return 1;
    if (IsOnlineCachePath(path.GetTerminatedText()))
    {
        const KSystem::KAnsiText ansiPath(path.GetTerminatedText());
        KSystem::Trace("failed to open OpenGL program chache '%s'.\n", ansiPath.Get());
        return 1;
    }
    // The version is written into the file, and LoadFrom refuses a file whose version differs from
    // the one it is given. A missing key, or text that does not start with a number, gives 0,
    // which is also the default ReadOpenGLSection uses.
    KSystem::KString version;
    const uint32_t nVersion = GetOpenGLKey(pEnvironment, version, L"program_ver")
                                  ? (uint32_t)wcstoul(version.GetTerminatedText(), nullptr, 10)
                                  : 0;

    // The whole file is made in memory and written beside the target, so a
    // failed write leaves the old cache as it was.
    MemoryOutput image;
    if (pLibrary->SaveTo(image, nVersion) != 0)
        return 1;
    // The temporary name only adds a suffix to the target path, so both files lie in the same
    // folder and the replacement can be a simple rename.
    KSystem::KString temporary(path);
    temporary.AppendText(L".tmp");
    KSystem::KFileInterface *pFile = OpenProgramCacheFile(temporary.GetTerminatedText(), 0x85);
    bool bWritten = false;
    if (pFile != nullptr)
    {
        const KSystem::KArray<uint8_t> &bytes = image.m_bytes;
        const uint32_t nBytes = bytes.GetLength();
        // An empty image counts as written without asking the array for its first element, which
        // would not exist.
        bWritten = nBytes == 0 || pFile->Write(bytes.GetAt(0), nBytes) == nBytes;
        // The file object is deleted before any removal or rename, because Windows normally
        // refuses both while a file is still open.
        delete pFile;
        if (!bWritten)
            KSystem::RemoveFile(temporary.GetTerminatedText());
    }
    if (!bWritten || ReplaceCacheFile(path, temporary) != 0)
    {
        // Only a fully written temporary file can still be here; an incomplete one was already
        // removed above.
        if (bWritten)
            KSystem::RemoveFile(temporary.GetTerminatedText());
        // SaveTo cleared the flag for the image in memory; the file was
        // not written, so the next release tries again.
        pLibrary->MarkModified();
        return 1;
    }
    return 0;
}

void KGLOpenGLContext::ReleaseContext()
{
    // The result is ignored on purpose of the release: a cache that cannot be saved must not keep
    // the context from being taken down.
    SaveProgramCache();
    // The registry deletes the default shaders; their GL names go first,
    // here on the context thread.
    for (KGLOpenGLShaderProgram *pShader : m_pDefaultShaders)
        if (pShader != nullptr)
            pShader->ReleaseShader();
    RemoveAllCustomShaders();
    // The registry has just deleted the shaders, so this pointer and the default shader array
    // would otherwise refer to freed objects. Clearing the array also lets LoadDefaultShader build
    // the shaders again if the context is initialized once more.
    m_pCurrentProgram = nullptr;
    for (KGLOpenGLShaderProgram *&pShader : m_pDefaultShaders)
        pShader = nullptr;
    m_pCurrentRenderer = nullptr;
    m_pProgressInterface = nullptr;
    NotifyReleaseDevice();
    RemoveFromChain();
    // Balances the increment in InitializeContext, so one release must match one initialization.
    // An extra release would push the count below its true value, and the next context would then
    // miss the step to 1 that loads the entry points.
    KGLGlobalLock lock;
    --g_glInitializedContexts;
}

} // namespace KovaraGL
