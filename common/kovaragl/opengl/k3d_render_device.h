// The abstract 3D render device every renderer draws through.
//
// The device fixes the virtual interface of a rendering device (work on the
// device thread, commits and releases of images and vertex buffers,
// renderers, built-in and custom shaders, capabilities and statistics) and
// owns three things of its own:
// - the notification chain through which it tells the objects that hold
//   device resources that it is going away: a sentinel node embedded in the
//   device, the registered nodes hanging off its next link, newest first;
// - the registry of custom shaders by id (sorted by UTF-16 code units; it
//   owns the shaders), filled from the program-binary cache or by compiles
//   from shader descriptors;
// - the default shader-progress listener handed to shader builds.
//
// Every change and walk of the chain, and every look-up, insertion and
// removal of the registry, runs under the engine-wide critical section,
// which is recursive, so a node may unlink itself from inside a broadcast.
//
// The shader descriptor (ShaderDescriptor) is in k3d_shader_descriptor.h;
// the build procedure (MakeShaderProc) and the building operations, which
// wait on the device thread, are in the area's Windows half
// (win32/kovaragl/opengl/k3d_make_shader_proc.h).
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/opengl/kgl_opengl_shader_program.h"
#include "threed/model/k3d_custom_shader.h"

#include <cstdint>

namespace KSystem {
class KProcedure;
}

namespace KovaraGL {

class KGLImageObject;
class K3DVertexBufferInterface;
class K3DRenderContextInterface;
class K3DShaderBinary;

class NSL_EXPORT K3DRenderDevice : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DRenderDevice)

public:
    // A node of the notification chain: an object that holds resources of a
    // device.  The links are changed only under the engine-wide lock.
    class NSL_EXPORT Notify
    {
    public:
        Notify() : m_pPrevious(nullptr), m_pNext(nullptr) {}
        Notify(const Notify &) = delete;
        Notify &operator=(const Notify &) = delete;

        // The device is going away: the node gives up everything of it.
        virtual void OnReleaseDevice(K3DRenderDevice *pDevice) = 0;
        // A second notice with the same argument; nothing here.
        virtual void OnDeviceNotify(K3DRenderDevice *pDevice);

        // Links pNode directly behind this node.  No lock is taken.
        void InsertAfter(Notify *pNode);
        // Joins the neighbours and clears both links.  No lock is taken.
        void Unlink();

        Notify *GetPrevious() const { return m_pPrevious; }
        Notify *GetNext() const { return m_pNext; }
        bool IsLinked() const { return m_pPrevious != nullptr || m_pNext != nullptr; }

    protected:
        // Unlinks under the engine-wide lock when still linked.  Not
        // virtual: a derived node that is deleted through this face adds its
        // own virtual destructor.
        ~Notify();

        Notify *m_pPrevious;
        Notify *m_pNext;
    };

    // The sentinel head of a device's chain; its notices do nothing.
    class NSL_EXPORT FirstNotify : public Notify
    {
    public:
        FirstNotify() {}
        ~FirstNotify() {}
        void OnReleaseDevice(K3DRenderDevice *pDevice) override;
    };

    // Modes of PostProcedure (the script class publishes them by these
    // names without the prefix).
    enum : int32_t
    {
        procedureAsync = 0,
        procedureSync = 1,
        procedureDelayable = 2,
        procedureLater = 3,
        procedureNoRender = 4,
    };

    // Feature bits of the capability record.
    enum : uint32_t
    {
        featureNonPowerOfTwo = 0x1,
        featureDepthTexture = 0x2,
        featureCubeMap = 0x4,
        featureMultisample = 0x8,
        featureS3TC = 0x10,
        featureProgramBinary = 0x100,
        featureMultiRenderTarget = 0x200,
        featureGeometryShader = 0x400,
        featureFloatTexture = 0x1000,
        featureFloatColorBuffer = 0x2000,
        featureInstancedDraw = 0x4000,
        featureMultiVariantDraw = 0x8000,
    };

    // What the device can do, filled by GetCapabilities (zeroed first).
    struct Capabilities
    {
        uint32_t featureFlags;
        uint32_t reserved1[3];
        uint32_t maxTextureSize;
        uint32_t max3DTextureSize;
        uint32_t maxCubeMapTextureSize;
        uint32_t maxTextureImageUnits;
        uint32_t maxVertexTextureImageUnits;
        uint32_t maxCombinedTextureImageUnits;
        uint32_t maxVertexAttributes;
        uint32_t maxVaryingVectors;
        uint32_t maxVertexUniformVectors;
        uint32_t maxFragmentUniformVectors;
        uint32_t maxDrawBuffers;
        uint32_t reserved2[19];
    };

    // The counts of one frame, or their maxima or totals over a period.
    struct StatisticsBlock
    {
        int32_t drawCalls;
        int32_t instances;
        int32_t vertices;
        int32_t transmittedVertices;
        int32_t transferredPixels;
        int32_t shapesByCPU;
        double shapeTime;
        double frameTime;
        int32_t renderContextSwitches;
        int32_t shaderSwitches;
        int32_t materialSwitches;
    };

    // A period's report, filled by ReportStatistics; the two timer times
    // are left as they are by the device and filled by the window.
    struct Statistics
    {
        int32_t frameCount;
        double periodSeconds;
        StatisticsBlock maximum;
        StatisticsBlock total;
        int32_t textureBytes;
        int32_t textureBytesPeak;
        int32_t vertexBytes;
        int32_t vertexBytesPeak;
        double averageTimerTime;
        double longestTimerTime;
    };

    // The leading part of a shader descriptor that a device's custom-shader
    // compile reads.
    struct DescriptionBlock
    {
        int32_t language;   // 1 GLSL
        uint32_t version;   // GLSL version asked for; 0 the builder chooses
        int32_t baseShader; // 0 non shading, 2 Gouraud, 4 Phong
        uint32_t flags;     // feature flags of ShaderDescriptor
        uint32_t renderTargetCount;
        uint32_t limitBone;
        uint32_t limitLight;
        uint32_t limitShadowmap;
        uint32_t subShaderFlags; // what the user lighting function supplies
        KGLOpenGLShaderProgram::SourcePiece lightingPiece;
        KGLOpenGLShaderProgram::SourcePiece vertexPiece;
        KGLOpenGLShaderProgram::SourcePiece fragmentPiece;
        KGLOpenGLShaderProgram::SourcePiece geometryPiece;
    };

    class ShaderDescriptor;
    class MakeShaderProc;

    K3DRenderDevice();
    // Deletes every registered shader and unlinks the sentinel: the nodes
    // still registered stay linked among themselves, the first one with no
    // predecessor.
    virtual ~K3DRenderDevice();

    // The device interface; every operation but SetShaderProgressInterface
    // is given by the devices.
    virtual bool IsContextThread() = 0;
    // Hands the procedure to the device thread; 0 accepted.
    virtual int PostProcedure(KSystem::KProcedure *pProcedure, int32_t nMode) = 0;
    virtual int WaitUntilAsyncAllProcedures(int64_t msecTimeout) = 0;
    virtual K3DRenderContextInterface *CreateBufferedRenderer() = 0;
    virtual int CommitImage(KGLImageObject *pImage, int64_t msecTimeout) = 0;
    virtual int CommitVertexBuffer(K3DVertexBufferInterface *pBuffer, int64_t msecTimeout) = 0;
    virtual int ReleaseImage(KGLImageObject *pImage, int64_t msecTimeout) = 0;
    virtual int ReleaseVertexBuffer(K3DVertexBufferInterface *pBuffer, int64_t msecTimeout) = 0;
    virtual int GetCapabilities(Capabilities &capabilities) = 0;
    // A new, empty custom shader of this device.
    virtual K3DCustomShader *CreateCustomShader() = 0;
    virtual void SetShaderProgressInterface(K3DShaderProgressInterface *pInterface);
    // A built-in shader by name, or null.
    virtual K3DCustomShader *GetShader(const wchar_t *pwszName) = 0;
    virtual int CompileCustomShader(K3DCustomShader *pShader, const DescriptionBlock &block,
                                    K3DShaderProgressInterface *pProgress) = 0;
    virtual int LoadCustomShaderBinary(K3DCustomShader *pShader, const K3DShaderBinary &binary,
                                       K3DShaderProgressInterface *pProgress) = 0;
    virtual int GetCustomShaderBinary(K3DShaderBinary &binary, K3DCustomShader *pShader) = 0;
    virtual void BeginFrameStatistics() = 0;
    virtual void EndFrameStatistics() = 0;
    virtual void ReportStatistics(Statistics *pStatistics) = 0;

    K3DShaderProgressInterface *GetShaderProgressInterface() const { return m_pProgressInterface; }

    // Notification chain --------------------------------------------------------

    // Inserts the node directly after the sentinel.
    void AddNotify(Notify *pNode);
    // Unlinks the node from whatever chain holds it.
    static void RemoveNotify(Notify *pNode);
    // Calls every node's OnReleaseDevice / OnDeviceNotify, first to last,
    // reading the next link before each call.
    void NotifyReleaseDevice();
    void NotifyDevice();
    // The sentinel, whose next link is the first registered node.
    Notify *GetFirstNotify() { return &m_firstNotify; }

    // Custom-shader registry ------------------------------------------------------

    // The registered shader of the id, or null.
    K3DCustomShader *FindCustomShader(const wchar_t *pwszId);
    // Inserts the shader at the id's sorted place, before any entry of the
    // same id (the registry never replaces); it owns the shader from then
    // on.  0, or 1 when memory ran out (the shader stays the caller's).
    int RegisterCustomShader(const wchar_t *pwszId, K3DCustomShader *pShader);
    // Deletes the entry of the id and its shader.
    void RemoveCustomShader(const wchar_t *pwszId);
    void RemoveAllCustomShaders();
    uint32_t GetCustomShaderCount();

    // Fills the shader from the process-wide program-binary cache, or by
    // compiling the block, and registers it.  Runs on the device thread.
    // 0 built and registered; 1 when the id is already registered; else the
    // compile's result.
    int MakeCustomShader(const wchar_t *pwszId, K3DCustomShader *pShader, const DescriptionBlock &block,
                         K3DShaderProgressInterface *pProgress);
    // The registered shader of the id, or the one built from the descriptor
    // on the device thread (the caller waits); null when the build failed
    // (the compile log and the failing source in the strings given) or the
    // device refused the work.  Without a descriptor the built-in shader of
    // that name is asked for.  Callable from any thread.
    K3DCustomShader *BuildCustomShader(const wchar_t *pwszId, const ShaderDescriptor *pDescriptor,
                                       KSystem::KString *pErrorLog, KSystem::KString *pErrorSource);

    // Sets the device hook's entries that reach a render device, keeping
    // the entries other areas filled.  Run by this area's start-up.
    static void InstallDeviceHook();
    // Sets the hook's multi-variant-drawing entry (the OpenGL probe).
    static void InstallMultiVariantDrawEntry(bool (*pfnIsMultiVariantDraw)());

protected:
    // The registry: shaders sorted by id, inserted before equal ids.
    class ShaderRegistry : public KSystem::KStrSortObjectArray<K3DCustomShader>
    {
    public:
        int Insert(const wchar_t *pwszId, K3DCustomShader *pShader)
        {
            int nInsert = 0;
            if (this->Search(pwszId, &nInsert) >= 0)
                while (nInsert > 0 && CompareKey(this->m_pBuffer[nInsert - 1]->m_key, pwszId) == 0)
                    --nInsert;
            return this->InsertEntry(nInsert, pwszId, pShader);
        }
    };

    FirstNotify m_firstNotify;
    ShaderRegistry m_customShaders;
    K3DShaderProgressInterface *m_pProgressInterface;
};

} // namespace KovaraGL
