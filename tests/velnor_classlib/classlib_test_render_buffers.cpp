// The render-buffer natives of the class library's programs: a render
// buffer that records every call reaching it as a line of text, a custom
// shader that stays for the process, images whose destructors are counted,
// and the linking of libraries (which scripts cannot do themselves).
#include "classlib_test_natives.h"

#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_object.h"
#include "tests/kovaragl_opengl/shader_peer_fixtures.h"
#include "threed/model/k3d_custom_shader.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_material_library.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_texture_library.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/render/device/k3d_opengl_buffered_renderer.h"
#include "threed/render/device/kgl_software_render_device.h"
#include "threed/render/k3d_render_buffer.h"
#include "win32/kovara/ksys_platform.h"
#include "threed/render/k3d_software_renderer.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_custom_shader_class.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/system/vn_number.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace ClassLibTest {

using namespace Velnor;
using namespace KovaraGL;

namespace {

std::string Format(const char *pszFormat, double a)
{
    char sz[64];
    std::snprintf(sz, sizeof(sz), pszFormat, a);
    return sz;
}

std::string Numbers(const double *p, int n)
{
    std::string str = "[";
    for (int i = 0; i < n; i++)
        str += (i != 0 ? " " : "") + Format("%g", p[i]);
    return str + "]";
}

std::string Words(const void *pData, uint32_t nBytes)
{
    if (pData == nullptr)
        return "null";
    std::string str;
    for (uint32_t i = 0; i + 4 <= nBytes; i += 4)
    {
        uint32_t n = 0;
        std::memcpy(&n, static_cast<const uint8_t *>(pData) + i, 4);
        char sz[16];
        std::snprintf(sz, sizeof(sz), "%s%X", i != 0 ? " " : "", n);
        str += sz;
    }
    return str;
}

std::string Present(const void *p)
{
    return p != nullptr ? "set" : "null";
}

// Records each call; keeps the transformation, the shading flags, the shader
// and the last feature blocks so that the getters answer what was set.
class RecordingRenderBuffer : public K3DRenderBufferInterface
{
public:
    std::string m_strRecord;
    uint64_t m_nShading = 0;
    K3DCustomShader *m_pShader = nullptr;
    K3DMatrix m_matrix = K3DMatrix(2.0, 3.0, 4.0);
    K3DVector m_vector = K3DVector(5.0, 6.0, 7.0);
    int32_t m_nTransparency = 77;
    EnvMappingParam m_envMap = EnvMappingParam();

    void Line(const std::string &str) { m_strRecord += str + "\n"; }

    void SetShadingFlag(uint32_t nLow, uint32_t nHigh) override
    {
        m_nShading = ((uint64_t)nHigh << 32) | nLow;
        Line("shading " + Words(&nHigh, 4) + " " + Words(&nLow, 4));
    }
    uint64_t GetShadingFlag() override { return m_nShading; }
    int32_t AttachCustomShader(K3DCustomShader *pShader) override
    {
        m_pShader = pShader;
        Line("attach " + Present(pShader));
        return 0;
    }
    K3DCustomShader *GetCustomShader() override { return m_pShader; }
    void Transformation(const char *pszName, const K3DMatrix &m, const K3DVector &v, const Color3D *pColor, int32_t n)
    {
        const double am[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
        const double av[3] = {v.x, v.y, v.z};
        Line(std::string(pszName) + " " + Numbers(am, 9) + " " + Numbers(av, 3) + " color " + Words(pColor, 8) +
             " transparency " + Format("%g", n));
    }
    int32_t AddMatrixTransformation(const K3DMatrix &m, const K3DVector &v, const Color3D *pColor, int32_t n) override
    {
        Transformation("append", m, v, pColor, n);
        return 0;
    }
    int32_t SetMatrixTransformation(const K3DMatrix &m, const K3DVector &v, const Color3D *pColor, int32_t n) override
    {
        Transformation("set", m, v, pColor, n);
        return 0;
    }
    int32_t GetMatrixTransformation(K3DMatrix &m, K3DVector &v, Color3D *pColor, int32_t *pTransparency) override
    {
        m = m_matrix;
        v = m_vector;
        if (pColor != nullptr)
            *pColor = Color3D(0x112233, 0x445566);
        if (pTransparency != nullptr)
            *pTransparency = m_nTransparency;
        Line("get transformation color " + Present(pColor));
        return 0;
    }
    int32_t PushTransformation() override
    {
        Line("push");
        return 0;
    }
    int32_t PopTransformation() override
    {
        Line("pop");
        return 0;
    }
    int32_t ResetTransformation() override
    {
        Line("reset");
        return 0;
    }
    int32_t SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData, uint32_t nCount) override
    {
        const std::wstring strName(pwszName != nullptr ? pwszName : L"");
        const uint32_t nBytes = K3DCustomShader::GetElementSize(nType) * nCount;
        Line("uniform " + std::string(strName.begin(), strName.end()) + " type " + Format("%g", nType) + " count " +
             Format("%g", nCount) + " data " + Words(pData, nType == uniformTexture ? 4 : nBytes));
        return 0;
    }
    int32_t ResetCustomShaderUniform() override
    {
        Line("reset uniforms");
        return 0;
    }
    void SetOffsetBorderColor(uint32_t) override {}
    void SetOffsetBorderCoefficient(float, float) override {}
    int32_t SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock, uint32_t nSize) override
    {
        Line("set feature " + Format("%g", nFeature) + " param " + Format("%g", nParam) + " size " +
             Format("%g", nSize) + " block " + Words(pBlock, nSize > 64 ? 64 : nSize));
        if (nFeature == featureEnvMap && pBlock != nullptr && nSize == sizeof(m_envMap))
            std::memcpy(static_cast<void *>(&m_envMap), pBlock, sizeof(m_envMap));
        return 0;
    }
    int32_t GetOptionalFeature(int32_t nFeature, int32_t nParam, void *pBlock, uint32_t nSize) override
    {
        Line("get feature " + Format("%g", nFeature) + " param " + Format("%g", nParam) + " size " +
             Format("%g", nSize) + " block " + Present(pBlock));
        if (nFeature == featureEnvMap && pBlock != nullptr && nSize == sizeof(m_envMap))
            std::memcpy(pBlock, static_cast<const void *>(&m_envMap), sizeof(m_envMap));
        return 0;
    }
    int32_t AddIndexedTriangleList(K3DMaterial *, uint32_t, uint32_t, uint32_t, const K3DFloatVector4 *,
                                   const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *,
                                   const uint32_t *) override
    {
        Line("triangles");
        return 0;
    }
    int32_t AddTriangleStrip(K3DMaterial *, uint32_t, uint32_t, const K3DFloatVector4 *, const K3DFloatVector4 *,
                             const K2DFloatVector *, const Color3D *) override
    {
        Line("strip");
        return 0;
    }
    int32_t AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t nType, uint32_t nIndices,
                                    uint32_t nVertices, const K3DFloatVector4 *pVertex, const K3DFloatVector4 *pNormal,
                                    const K2DFloatVector *pUV, const Color3D *pColor, const uint32_t *pIndex) override
    {
        Line("primitives material " + Present(pMaterial) + " flags " + Words(&nFlags, 4) + " type " +
             Format("%g", nType) + " indices " + Format("%g", nIndices) + " vertices " + Format("%g", nVertices) +
             " vertex " + Present(pVertex) + " normal " + Present(pNormal) + " uv " + Present(pUV) + " color " +
             Present(pColor) + " index " + Words(pIndex, pIndex != nullptr ? 4 * nIndices : 0));
        return 0;
    }
    int32_t AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer, int32_t iFirst,
                            int32_t iEnd, uint32_t nInstances, const K4DFloatMatrix *pMatrices,
                            const Color3D *pColors) override
    {
        Line(std::string("vertex buffer material ") + (pMaterial == &g_defaultMaterials[0] ? "default" : "other") +
             " flags " + Words(&nFlags, 4) + " buffer " + Present(pBuffer) + " first " + Format("%g", iFirst) +
             " end " + Format("%g", iEnd) + " instances " + Format("%g", nInstances) + " matrices " +
             Present(pMatrices) + " colors " + Present(pColors));
        return 0;
    }
    int32_t Flush() override
    {
        Line("flush");
        return 0;
    }
    void AddTemporaryObject(NSLObject *pObject) override { delete pObject; }
};

// A shader that compiles nothing; one for the process.
class StillShader : public K3DCustomShader
{
public:
    void ReleaseShader() override {}
    KSystem::KString GetCompileLog() override { return KSystem::KString(); }
    KSystem::KString GetErrorSource() override { return KSystem::KString(); }
    void DeclareUniform(const wchar_t *, int32_t, uint32_t) override {}
    int32_t FindUniform(const wchar_t *) override { return -1; }
    int32_t SetUniform(int32_t, int32_t, const void *, uint32_t) override { return 1; }
};

std::atomic<int> s_nCountedImagesDeleted{0};

class CountedImage : public KGLImage
{
public:
    ~CountedImage() override { s_nCountedImagesDeleted++; }
};

#define TEST_NATIVE(name)                                                                                              \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)

// The engine's render context with every call of the RenderContext
// members that reach it recorded with its arguments, one a line, and then
// carried out.
class RecordingRenderContext : public K3DRenderContext
{
public:
    std::string m_strRecord;

    void Line(const std::string &str) { m_strRecord += str + "\n"; }

    int SetProjectionScreen(const K3DFloatVector &v, double zScale, double aspect) override
    {
        const double a[5] = {v.x, v.y, v.z, zScale, aspect};
        Line("screen " + Numbers(a, 5));
        return K3DRenderContext::SetProjectionScreen(v, zScale, aspect);
    }
    bool GetPerspectiveMatrix(K4DFloatMatrix &matrix) override
    {
        const bool bResult = K3DRenderContext::GetPerspectiveMatrix(matrix);
        Line(std::string("get perspective ") + (bResult ? "true" : "false"));
        return bResult;
    }
    void SetPerspectiveMatrix(int32_t view, const K4DFloatMatrix &matrix, bool flagUse) override
    {
        Line("perspective view " + Format("%g", view) + " m00 " + Format("%g", matrix.m[0][0]) + " use " +
             (flagUse ? "true" : "false"));
        K3DRenderContext::SetPerspectiveMatrix(view, matrix, flagUse);
    }
    bool GetProjectedPosition(K2DVector &vDst, const K3DVector &vPoint, double limit) override
    {
        const double a[3] = {vPoint.x, vPoint.y, vPoint.z};
        Line("projected " + Numbers(a, 3) + " limit " + Format("%.1f", limit));
        return K3DRenderContextInterface::GetProjectedPosition(vDst, vPoint, limit);
    }
    void SetZClipRange(double zMin, double zMax) override
    {
        const double a[2] = {zMin, zMax};
        Line("z clip " + Numbers(a, 2));
        K3DRenderContext::SetZClipRange(zMin, zMax);
    }
    int SetLightEntries(const K3DLightEntry *pLights, uint32_t count) override
    {
        Line("lights " + Format("%g", count) + " " + Present(pLights));
        return K3DRenderContext::SetLightEntries(pLights, count);
    }
    int SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                     KGLImageObject *pSecond) override
    {
        Line("shadow map " + Format("%g", idLight) + " depth " + Present(pDepth) + " info " + Present(pInfo));
        return K3DRenderContext::SetShadowMap(idLight, pDepth, pInfo, pSecond);
    }
    void SetFog(uint32_t rgbFog, double zNear, double zFar) override
    {
        const double a[2] = {zNear, zFar};
        Line("fog " + Words(&rgbFog, 4) + " " + Numbers(a, 2));
        K3DRenderContext::SetFog(rgbFog, zNear, zFar);
    }
    int32_t SetMatrixTransformation(const K3DMatrix &m, const K3DVector &v, const Color3D *pColor,
                                    int32_t nTransparency) override
    {
        Line("transformation color " + Words(pColor, 8) + " transparency " + Format("%g", nTransparency));
        return K3DRenderContext::SetMatrixTransformation(m, v, pColor, nTransparency);
    }
    int Begin3DRenderer(uint32_t nLow, uint32_t nHigh) override
    {
        Line("begin 3D " + Words(&nHigh, 4) + " " + Words(&nLow, 4));
        return K3DRenderContext::Begin3DRenderer(nLow, nHigh);
    }
    int End3DRenderer(uint32_t nLow, uint32_t nHigh) override
    {
        Line("end 3D " + Words(&nHigh, 4) + " " + Words(&nLow, 4));
        return K3DRenderContext::End3DRenderer(nLow, nHigh);
    }
};

TEST_NATIVE(NewRecordingRenderBuffer)
{
    (void)ppArguments;
    (void)nArguments;
    return ClassLib::WrapOwnedObject(pContext, L"RenderBuffer", new RecordingRenderBuffer());
}

// The record of the recording object in argument 0 (then cleared), or
// "(no record)" when the argument is not one.
template <class Recording> VNObject *TakeRecord(VNContext *pContext, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    auto *pRecording = dynamic_cast<Recording *>(args.GetNativeObjectAt(0));
    if (pRecording == nullptr)
        return pContext->NewString(L"(no record)");
    const std::wstring strRecord(pRecording->m_strRecord.begin(), pRecording->m_strRecord.end());
    pRecording->m_strRecord.clear();
    return pContext->NewString(strRecord.c_str());
}

TEST_NATIVE(RenderRecord)
{
    return TakeRecord<RecordingRenderBuffer>(pContext, ppArguments, nArguments);
}

TEST_NATIVE(NewRecordingRenderContext)
{
    (void)ppArguments;
    (void)nArguments;
    return ClassLib::WrapOwnedObject(pContext, L"RenderContext",
                                     static_cast<KGLPaintContextInterface *>(new RecordingRenderContext()));
}

// renderContextRecord(rc): the calls recorded since the last call.
TEST_NATIVE(RenderContextRecord)
{
    return TakeRecord<RecordingRenderContext>(pContext, ppArguments, nArguments);
}

TEST_NATIVE(TestShader)
{
    (void)ppArguments;
    (void)nArguments;
    return VNCustomShaderClass::NewShaderReference(pContext, TestShaderObject());
}

TEST_NATIVE(CountedImageOf)
{
    return NewFilledImage(pContext, new CountedImage(), VNContext::KArgList(ppArguments, nArguments));
}

TEST_NATIVE(CountedImagesDeleted)
{
    (void)ppArguments;
    (void)nArguments;
    return pContext->NewInteger(s_nCountedImagesDeleted.load(), VNInteger::kindInt64);
}

// linkMaterialLibrary(lib, linked, name): the linked library gets the name
// and is linked to lib (referred to, not owned).
TEST_NATIVE(LinkMaterialLibrary)
{
    VNContext::KArgList args(ppArguments, nArguments);
    auto *pLibrary = KSystem::TypedCast<K3DMaterialLibrary>(args.GetNativeObjectAt(0));
    auto *pLinked = KSystem::TypedCast<K3DMaterialLibrary>(args.GetNativeObjectAt(1));
    KSystem::KString strName;
    args.GetStringAt(strName, 2, L"");
    if (pLibrary == nullptr || pLinked == nullptr)
        return pContext->NewBoolean(false);
    pLinked->SetLibraryName(strName.GetTerminatedText());
    return pContext->NewBoolean(pLibrary->AddLinkedLibrary(pLinked) >= 0);
}

// The material a script object holds, as a number (0 when none): two
// wrappers of one material give the same word.
TEST_NATIVE(MaterialWord)
{
    VNContext::KArgList args(ppArguments, nArguments);
    auto *pMaterial = KSystem::TypedCast<K3DMaterial>(args.GetNativeObjectAt(0));
    return pContext->NewInteger((int64_t)(uintptr_t)pMaterial, VNInteger::kindInt64);
}

// The primitives a script recorded into a RenderBuffer of its own drawn by
// the renderer into a new w x h image cleared to 0, with the projection
// centre at the middle, the focal length given and the near plane at
// z = 1; null when the buffer cannot be replayed.
VNObject *ReplayWith(VNContext *pContext, K3DRenderContextInterface &renderer, VNObject **ppArguments,
                     uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    auto *pSource = KSystem::TypedCast<K3DVertexBufferInterface>(args.GetNativeObjectAt(0));
    const int32_t w = args.GetIntegerAt(1, 0), h = args.GetIntegerAt(2, 0);
    const double rFocal = args.GetNumberAt(3, 100.0);
    std::unique_ptr<KGLImage> target(new KGLImage());
    KGLImage depth;
    if (pSource == nullptr || target->CreateImage(w, h, 0x4000001, 32, 0, 1, 0) != 0 ||
        depth.CreateImage(w, h, 0x2005, 32, 0, 1, 0) != 0)
        return nullptr;
    renderer.SetProjectionScreen(K3DFloatVector((float)(w / 2.0), (float)(h / 2.0), (float)rFocal), 1.0, 1.0);
    renderer.SetZClipRange(1.0, 10000.0);
    if (renderer.AttachTargetImage(target.get(), &depth, nullptr) != 0)
        return nullptr;
    renderer.FillClearTarget(0, 0);
    const int32_t nResult = renderer.AddVertexBuffer(&g_defaultMaterials[0], 0, pSource, 0, -1, 0, nullptr, nullptr);
    renderer.Finish();
    renderer.DetachTargetImage();
    return nResult == 0 ? VNImageClass::NewImageObject(pContext, target.release()) : nullptr;
}

// replayToImage(rb, w, h, focal): ReplayWith the software renderer.
TEST_NATIVE(ReplayToImage)
{
    K3DSoftwareRenderer renderer;
    return ReplayWith(pContext, renderer, ppArguments, nArguments);
}

// replayToOpenGLImage(rb, w, h, focal): the same through the buffered
// OpenGL renderer of a context on a hidden window of its own, made for the
// call and stopped after it; null where OpenGL cannot be had.
TEST_NATIVE(ReplayToOpenGLImage)
{
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
        return nullptr;
    VNObject *pImage = nullptr;
    {
        K3DOpenGLBufferedRenderer renderer(&context);
        pImage = ReplayWith(pContext, renderer, ppArguments, nArguments);
    }
    context.Stop();
    return pImage;
}

// newOpenGLDevice(): a RenderDevice over an OpenGL context of its own on a
// hidden window (stopped when the value goes); null where OpenGL cannot be
// had.
TEST_NATIVE(NewOpenGLDevice)
{
    (void)ppArguments;
    (void)nArguments;
    std::unique_ptr<KGLWin32OpenGLContext> device(new KGLWin32OpenGLContext());
    if (device->Start(nullptr) != 0)
        return nullptr;
    return ClassLib::WrapObject(pContext, L"RenderDevice", device.release());
}

// The shader descriptor documents of the OpenGL tests' fixtures (written by
// Python's XML writer), then one without a "shader" element, a malformed
// one, and two with a fragment stage for a live build: one that compiles
// and one that does not.
const char *const s_apShaderDescriptors[] = {
    ShaderPeer::kDescriptor_base_nothing,
    ShaderPeer::kDescriptor_base_unknown,
    ShaderPeer::kDescriptor_empty,
    ShaderPeer::kDescriptor_features,
    ShaderPeer::kDescriptor_instanced,
    ShaderPeer::kDescriptor_mrt1,
    ShaderPeer::kDescriptor_mrt2,
    ShaderPeer::kDescriptor_plain_feature,
    ShaderPeer::kDescriptor_sources,
    ShaderPeer::kDescriptor_uniforms,
    "<other><feature /></other>",
    "<shader><feature base_shader=",
    // A fragment stage that compiles, and one that does not.
    "<shader><fragment_shader>void main() { write_frag1(vec4(1.0, 0.5, 0.25, 1.0)); }</fragment_shader></shader>",
    "<shader><fragment_shader>void main() { this is not a shader; }</fragment_shader></shader>",
};

// writeShaderDescriptor(i, path): document i written to the file; its byte
// count (0, and no file, past the last).
TEST_NATIVE(WriteShaderDescriptor)
{
    VNContext::KArgList args(ppArguments, nArguments);
    const int32_t i = args.GetIntegerAt(0, -1);
    KSystem::KString strPath;
    args.GetStringAt(strPath, 1, L"");
    const size_t nDocuments = sizeof(s_apShaderDescriptors) / sizeof(s_apShaderDescriptors[0]);
    if (i < 0 || (size_t)i >= nDocuments)
        return pContext->NewInteger(0, VNInteger::kindInt64);
    const char *pszDocument = s_apShaderDescriptors[i];
    const size_t nBytes = std::strlen(pszDocument);
    FILE *pFile = _wfopen(strPath.GetTerminatedText(), L"wb");
    const bool bWritten = pFile != nullptr && std::fwrite(pszDocument, 1, nBytes, pFile) == nBytes;
    if (pFile != nullptr)
        std::fclose(pFile);
    return pContext->NewInteger(bWritten ? (int64_t)nBytes : 0, VNInteger::kindInt64);
}

// The number of entries of a texture library's own table (-1 for another
// object).
TEST_NATIVE(OwnTextureCount)
{
    auto *pLibrary =
        KSystem::TypedCast<K3DTextureLibrary>(VNContext::KArgList(ppArguments, nArguments).GetNativeObjectAt(0));
    return pContext->NewInteger(pLibrary != nullptr ? (int64_t)pLibrary->GetOwnTextureCount() : -1,
                                VNInteger::kindInt64);
}

// lockFreeWithin(vb, ms): whether another thread takes the lock of the
// vertex buffer's render buffer within the time.  A thread still waiting
// then is left to finish on its own (it holds nothing of the caller's).
TEST_NATIVE(LockFreeWithin)
{
    VNContext::KArgList args(ppArguments, nArguments);
    auto *pVertex = KSystem::TypedCast<K3DVertexBufferInterface>(args.GetNativeObjectAt(0));
    auto *pBuffer =
        pVertex != nullptr ? KSystem::TypedCast<K3DRenderBuffer>(pVertex->GetRenderVertexBuffer()) : nullptr;
    if (pBuffer == nullptr)
        return pContext->NewBoolean(false);
    auto pTaken = std::make_shared<std::atomic<bool>>(false);
    KSystem::KCriticalSection *pLock = &pBuffer->GetLock();
    std::thread([pLock, pTaken]() {
        pLock->Lock();
        pLock->Unlock();
        pTaken->store(true);
    }).detach();
    // The time is measured by the clock, not counted in sleeps: on a loaded
    // machine starting the thread alone can take a good part of a second.
    const uint64_t nDeadline = ::GetTickCount64() + (uint64_t)std::max<int64_t>(args.GetIntegerAt(1, 1000), 0);
    while (!pTaken->load() && ::GetTickCount64() < nDeadline)
        KSystem::Sleep(1);
    return pContext->NewBoolean(pTaken->load());
}

std::string s_strDeviceLog;

// A shader of the test device: its GL names' release and its end are
// logged; its compile log is a fixed text.
class LoggedShader : public StillShader
{
public:
    ~LoggedShader() override { s_strDeviceLog += "deleted\n"; }
    void ReleaseShader() override { s_strDeviceLog += "release\n"; }
    KSystem::KString GetCompileLog() override { return KSystem::KString(L"stub compile log"); }
};

// A software device whose posting can be refused (the device is stopping),
// which logs each posted procedure with its mode, builds stub shaders
// (counted) and makes the built-in shaders on demand, registering them as
// the OpenGL context does.
class RefusingDevice : public KGLSoftwareRenderDevice
{
public:
    int PostProcedure(KSystem::KProcedure *pProcedure, int32_t nMode) override
    {
        s_strDeviceLog += "post " + std::to_string(nMode) + (m_bRefuse ? " refused\n" : "\n");
        if (m_bRefuse)
            return 2;
        return KGLSoftwareRenderDevice::PostProcedure(pProcedure, nMode);
    }
    K3DCustomShader *CreateCustomShader() override { return new LoggedShader(); }
    int CompileCustomShader(K3DCustomShader *, const DescriptionBlock &, K3DShaderProgressInterface *) override
    {
        m_nBuilds++;
        return m_bRefuseBuild ? 1 : 0;
    }
    K3DCustomShader *GetShader(const wchar_t *pwszName) override
    {
        for (const wchar_t *pwszBuiltin : {L"DEFAULT_NON_SHADING", L"DEFAULT_GOURAUD", L"DEFAULT_PHONG"})
        {
            if (std::wcscmp(pwszName, pwszBuiltin) != 0)
                continue;
            if (K3DCustomShader *pShader = FindCustomShader(pwszName))
                return pShader;
            K3DCustomShader *pShader = new LoggedShader();
            if (RegisterCustomShader(pwszName, pShader) != 0)
            {
                delete pShader;
                return nullptr;
            }
            return pShader;
        }
        return nullptr;
    }
    bool m_bRefuse = false;
    bool m_bRefuseBuild = false;
    int m_nBuilds = 0;
};

// The recording device: a render thread of its own, which the script's
// thread is not on.  Asynchronous procedures wait in its queue until
// runDeviceQueue; every other one runs at once, as on that thread.
class QueueDevice : public RefusingDevice
{
public:
    bool IsContextThread() override { return m_bOnThread; }
    int PostProcedure(KSystem::KProcedure *pProcedure, int32_t nMode) override
    {
        if (pProcedure == nullptr)
            return 3;
        if (nMode != procedureAsync || m_bRefuse)
            return RunOnThread([&] { return RefusingDevice::PostProcedure(pProcedure, nMode); });
        s_strDeviceLog += "post 0 queued\n";
        m_queue.push_back(pProcedure);
        return 0;
    }
    int WaitUntilAsyncAllProcedures(int64_t nTimeout) override
    {
        s_strDeviceLog += "wait " + std::to_string(nTimeout) + "\n";
        return 0;
    }
    void RunQueue()
    {
        std::vector<KSystem::KProcedure *> queue;
        queue.swap(m_queue);
        for (KSystem::KProcedure *pProcedure : queue)
            RunOnThread([&] { return KGLSoftwareRenderDevice::PostProcedure(pProcedure, procedureAsync); });
    }

private:
    template <class F> int RunOnThread(F run)
    {
        m_bOnThread = true;
        const int nResult = run();
        m_bOnThread = false;
        return nResult;
    }
    bool m_bOnThread = false;
    std::vector<KSystem::KProcedure *> m_queue;
};

// A window whose render device is a software one it owns (none when made
// without), for RenderDevice values that hold a window.
class DeviceWindow : public KGLAbstractWindow
{
public:
    explicit DeviceWindow(bool bDevice) : m_pDevice(bDevice ? new RefusingDevice() : nullptr) {}
    ~DeviceWindow() override { delete m_pDevice; }
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    K3DRenderContextInterface *GetRenderContext(int) override { return nullptr; }
    void ReleaseRenderContext(K3DRenderContextInterface *) override {}
    K3DRenderDevice *GetRenderDevice() override { return m_pDevice; }
    HWND__ *GetWindowHandle() override { return nullptr; }
    int GetInternalDisplayPosition(KGLImageRect *pClient, KGLImageRect *pView) override
    {
        *pClient = KGLImageRect{0, 0, 16, 16};
        *pView = *pClient;
        return 0;
    }
    int PostUpdate(const KGLImageRect *) override { return 0; }

private:
    RefusingDevice *m_pDevice;
};

RefusingDevice *DeviceArgument(const VNContext::KArgList &args)
{
    return dynamic_cast<RefusingDevice *>(KSystem::TypedCast<K3DRenderDevice>(args.GetNativeObjectAt(0)));
}

// refuseBuilds(device, flag): the stub's compile fails.
TEST_NATIVE(RefuseBuilds)
{
    VNContext::KArgList args(ppArguments, nArguments);
    RefusingDevice *pDevice = DeviceArgument(args);
    if (pDevice != nullptr)
        pDevice->m_bRefuseBuild = args.GetBooleanAt(1, true);
    return pContext->NewBoolean(pDevice != nullptr);
}

TEST_NATIVE(BuildCount)
{
    RefusingDevice *pDevice = DeviceArgument(VNContext::KArgList(ppArguments, nArguments));
    return pContext->NewInteger(pDevice != nullptr ? pDevice->m_nBuilds : -1, VNInteger::kindInt64);
}

// deviceLog(): the calls logged since the last call, one a line.
TEST_NATIVE(DeviceLog)
{
    (void)ppArguments;
    (void)nArguments;
    std::string strLog;
    strLog.swap(s_strDeviceLog);
    return pContext->NewString(KSystem::KString(strLog.c_str()).GetTerminatedText());
}

// The devices of the programs live for the process: script values only
// refer to a device.
TEST_NATIVE(NewSoftwareDevice)
{
    (void)ppArguments;
    (void)nArguments;
    return ClassLib::WrapObject(pContext, L"RenderDevice", new RefusingDevice());
}

TEST_NATIVE(NewRecordingDevice)
{
    (void)ppArguments;
    (void)nArguments;
    return ClassLib::WrapObject(pContext, L"RenderDevice", new QueueDevice());
}

// runDeviceQueue(device): the recording device runs its queued procedures;
// false for any other device.
TEST_NATIVE(RunDeviceQueue)
{
    QueueDevice *pDevice = dynamic_cast<QueueDevice *>(DeviceArgument(VNContext::KArgList(ppArguments, nArguments)));
    if (pDevice != nullptr)
        pDevice->RunQueue();
    return pContext->NewBoolean(pDevice != nullptr);
}

// newWindowDevice(withDevice): a RenderDevice value holding a window whose
// render device is a software one (or none); null when the value refuses a
// window without a device.
TEST_NATIVE(NewWindowDevice)
{
    DeviceWindow *pWindow = new DeviceWindow(VNContext::KArgList(ppArguments, nArguments).GetBooleanAt(0, true));
    VNObject *pValue = ClassLib::WrapObject(pContext, L"RenderDevice", pWindow);
    if (pValue == nullptr)
        delete pWindow;
    return pValue;
}

// refuseProcedures(device, flag).
TEST_NATIVE(RefuseProcedures)
{
    VNContext::KArgList args(ppArguments, nArguments);
    RefusingDevice *pDevice = DeviceArgument(args);
    if (pDevice != nullptr)
        pDevice->m_bRefuse = args.GetBooleanAt(1, true);
    return pContext->NewBoolean(pDevice != nullptr);
}

const TestNativeRow s_aRenderNatives[] = {
    {L"newRecordingRenderBuffer", L"RenderBuffer", L"", &NewRecordingRenderBuffer},
    {L"renderRecord", L"String", L"RenderBuffer rb", &RenderRecord},
    {L"newRecordingRenderContext", L"RenderContext", L"", &NewRecordingRenderContext},
    {L"renderContextRecord", L"String", L"RenderContext rc", &RenderContextRecord},
    {L"testShader", L"CustomShader", L"", &TestShader},
    {L"countedImage", L"Image", L"int w, int h, int argb", &CountedImageOf},
    {L"countedImagesDeleted", L"int", L"", &CountedImagesDeleted},
    {L"linkMaterialLibrary", L"boolean", L"MaterialLibrary lib, MaterialLibrary linked, String name",
     &LinkMaterialLibrary},
    {L"materialWord", L"long", L"Material m", &MaterialWord},
    {L"ownTextureCount", L"int", L"TextureLibrary lib", &OwnTextureCount},
    {L"replayToImage", L"Image", L"RenderBuffer rb, int w, int h, double focal", &ReplayToImage},
    {L"replayToOpenGLImage", L"Image", L"RenderBuffer rb, int w, int h, double focal", &ReplayToOpenGLImage},
    {L"newOpenGLDevice", L"RenderDevice", L"", &NewOpenGLDevice},
    {L"newWindowDevice", L"RenderDevice", L"boolean withDevice", &NewWindowDevice},
    {L"writeShaderDescriptor", L"long", L"int i, String path", &WriteShaderDescriptor},
    {L"lockFreeWithin", L"boolean", L"VertexBuffer vb, int ms", &LockFreeWithin},
    {L"newSoftwareDevice", L"RenderDevice", L"", &NewSoftwareDevice},
    {L"refuseProcedures", L"boolean", L"RenderDevice device, boolean flag", &RefuseProcedures},
    {L"refuseBuilds", L"boolean", L"RenderDevice device, boolean flag", &RefuseBuilds},
    {L"buildCount", L"int", L"RenderDevice device", &BuildCount},
    {L"deviceLog", L"String", L"", &DeviceLog},
    {L"newRecordingDevice", L"RenderDevice", L"", &NewRecordingDevice},
    {L"runDeviceQueue", L"boolean", L"RenderDevice device", &RunDeviceQueue},
};

} // namespace

KovaraGL::K3DCustomShader *TestShaderObject()
{
    static StillShader *s_pShader = new StillShader();
    return s_pShader;
}

void SetUpRenderBufferNatives(VNVirtualMachine *pMachine, VNContext *pContext)
{
    DefineTestNatives(pMachine, pContext, s_aRenderNatives, sizeof(s_aRenderNatives) / sizeof(s_aRenderNatives[0]));
}

} // namespace ClassLibTest
