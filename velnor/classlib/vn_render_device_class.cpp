/*
 * Implements the script natives of RenderDevice and its nested ShaderDesc, and builds the classes
 * that carry them. A device native finds its engine device through ThisDevice, which accepts a
 * device or a window having one, then reads its arguments, calls the device and turns the result
 * into a script value. DefineMembers hangs the nested classes and row tables on the class and
 * stores the exception class that BuildCustomShader throws. A ShaderDesc is filled from XML first
 * and then passed to buildCustomShader. A procedure accepted by PostProcedure is no longer the
 * native's to delete; a refused one is deleted on the spot.
 */
#include "velnor/classlib/vn_render_device_class.h"

#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "threed/model/k3d_custom_shader.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_custom_shader_class.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/classlib/vn_render_context_class.h"
#include "velnor/system/vn_thread.h"
#include "velnor/vn_context.h"
#include "velnor/vn_exception.h"

#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderDeviceClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderDeviceClass::ShaderDescClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderDeviceClass::DefaultShaderIdClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::K3DCustomShader;
using KovaraGL::K3DRenderDevice;

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Args = VNContext::KArgList;
using ShaderDescriptor = K3DRenderDevice::ShaderDescriptor;

const wchar_t c_wszRenderDevice[] = L"RenderDevice";
const wchar_t c_wszShaderDesc[] = L"RenderDeivce.ShaderDesc";
// The ids IsBuiltinShaderId compares against, and so the ones removeCustomShaderAs refuses. They
// are the same three texts that s_aShaderIds publishes to scripts, so a change in one table has to
// be made in the other.
const wchar_t *const s_apBuiltinShaders[] = {L"DEFAULT_NON_SHADING", L"DEFAULT_GOURAUD", L"DEFAULT_PHONG"};

#define DEVICE_NATIVE(name)                                                                                            \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)

// This's device; members on a value without one answer false or null and
// raise nothing.
K3DRenderDevice *ThisDevice(VNObject *pThis)
{
    return VNRenderDeviceClass::DeviceOf(VNNativeObject::GetNativeObject(pThis));
}

VNObject *Status(VNContext *pContext, int nResult)
{
    // The device calls answer 0 for success, so 0 becomes true and any other code becomes false;
    // the code itself is not passed on to the script.
    return pContext->NewBoolean(nResult == 0);
}

DEVICE_NATIVE(IsOnRenderThread)
{
    (void)ppArguments;
    (void)nArguments;
    K3DRenderDevice *pDevice = ThisDevice(pThis);
    return pContext->NewBoolean(pDevice != nullptr && pDevice->IsContextThread());
}

// A procedure the device refuses is neither run nor deleted by it: it is
// deleted here, so the counts it holds on the machine, the thread and the
// Runnable go back.
DEVICE_NATIVE(Procedure)
{
    K3DRenderDevice *pDevice = ThisDevice(pThis);
    if (pDevice == nullptr)
        return pContext->NewBoolean(false);
    Args args(ppArguments, nArguments);
    VNObject *pRunnable = args.GetObjectAt(0);
    pRunnable = pRunnable != nullptr ? pRunnable->Dereference() : nullptr;
    auto *pProcedure =
        new VNThread::RunnableProcedure(pContext->GetVirtualMachine(), pContext->GetCurrentThread(), pRunnable);
    // Set before posting, since an accepted procedure may run and finish on the render thread
    // before PostProcedure returns.
    pProcedure->m_bDeleteAfter = true;
    if (pDevice->PostProcedure(pProcedure, args.GetIntegerAt(1, 0)) != 0)
    {
        delete pProcedure;
        return pContext->NewBoolean(false);
    }
    return pContext->NewBoolean(true);
}

DEVICE_NATIVE(WaitUntilAsync)
{
    K3DRenderDevice *pDevice = ThisDevice(pThis);
    if (pDevice == nullptr)
        return pContext->NewBoolean(false);
    return Status(pContext, pDevice->WaitUntilAsyncAllProcedures(Args(ppArguments, nArguments).GetInt64At(0, 0)));
}

DEVICE_NATIVE(NewRenderer)
{
    (void)ppArguments;
    (void)nArguments;
    K3DRenderDevice *pDevice = ThisDevice(pThis);
    // Without a device the pointer stays null and the script gets null rather than false, since
    // this member answers an object. NewOwnedContext takes the new renderer over and deletes it
    // itself if no script object can be made, so there is nothing to clean up here.
    KovaraGL::K3DRenderContextInterface *pRender = pDevice != nullptr ? pDevice->CreateBufferedRenderer() : nullptr;
    return pRender != nullptr ? VNRenderContextClass::NewOwnedContext(pContext, pRender) : nullptr;
}

enum DeviceOperation : int
{
    commitImage,
    commitVertexBuffer,
    releaseImage,
    releaseVertexBuffer,
};

// One body serves four script members. Each instantiation has its own address for the member
// table, while the checks are shared: argument 0 is the image or vertex buffer, argument 1 the
// timeout, 0 when omitted.
template <DeviceOperation Op> DEVICE_NATIVE(DeviceMemory)
{
    K3DRenderDevice *pDevice = ThisDevice(pThis);
    if (pDevice == nullptr)
        return pContext->NewBoolean(false);
    Args args(ppArguments, nArguments);
    const int64_t nTimeout = args.GetInt64At(1, 0);
    // Op is fixed in each instantiation. With releaseImage this test holds, argument 0 is
    // unwrapped as an image, and the choice below calls ReleaseImage; with commitVertexBuffer
    // control goes on to the cast further down.
    if (Op == commitImage || Op == releaseImage)
    {
        KovaraGL::KGLImageObject *pImage = VNImageClass::GetImageObject(args.GetObjectAt(0));
        if (pImage == nullptr)
            return pContext->NewBoolean(false);
        return Status(pContext, Op == commitImage ? pDevice->CommitImage(pImage, nTimeout)
                                                  : pDevice->ReleaseImage(pImage, nTimeout));
    }
    auto *pBuffer = KSystem::TypedCast<KovaraGL::K3DVertexBufferInterface>(args.GetNativeObjectAt(0));
    if (pBuffer == nullptr)
        return pContext->NewBoolean(false);
    return Status(pContext, Op == commitVertexBuffer ? pDevice->CommitVertexBuffer(pBuffer, nTimeout)
                                                     : pDevice->ReleaseVertexBuffer(pBuffer, nTimeout));
}

DEVICE_NATIVE(GetCustomShaderAs)
{
    K3DRenderDevice *pDevice = ThisDevice(pThis);
    if (pDevice == nullptr)
        return nullptr;
    KSystem::KString strId;
    Args(ppArguments, nArguments).GetStringAt(strId, 0, L"");
    // FindCustomShader is tried first and GetShader is the fallback. If both give null, that null
    // goes on to NewShaderReference.
    K3DCustomShader *pShader = pDevice->FindCustomShader(strId.GetTerminatedText());
    if (pShader == nullptr)
        pShader = pDevice->GetShader(strId.GetTerminatedText());
    return VNCustomShaderClass::NewShaderReference(pContext, pShader);
}

DEVICE_NATIVE(BuildCustomShader)
{
    K3DRenderDevice *pDevice = ThisDevice(pThis);
    if (pDevice == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    KSystem::KString strId;
    args.GetStringAt(strId, 0, L"");
    auto *pDescriptor = KSystem::TypedCast<ShaderDescriptor>(args.GetNativeObjectAt(1));
    KSystem::KString strLog, strSource;
    K3DCustomShader *pShader = pDevice->BuildCustomShader(strId.GetTerminatedText(), pDescriptor, &strLog, &strSource);
    if (pShader != nullptr)
        return VNCustomShaderClass::NewShaderReference(pContext, pShader);
    // The native has no pointer to its class, so it is fetched by name; the exception class to
    // throw sits in that instance, where DefineMembers put it.
    auto *pClass = KSystem::TypedCast<VNRenderDeviceClass>(pContext->FindClass(c_wszRenderDevice));
    // An exception already pending at this point is left in place, and no second one is thrown
    // over it.
    if (!pContext->HasException())
    {
        // A script can catch BuildShaderException by type when the class is there; otherwise the
        // same log text goes out as a plain exception.
        if (pClass != nullptr && pClass->GetBuildShaderException() != nullptr)
            pContext->ThrowExceptionOfClass(strLog.GetTerminatedText(), pClass->GetBuildShaderException());
        else
            pContext->ThrowException(strLog.GetTerminatedText());
    }
    return nullptr;
}

// Releases the shader's GL names and removes the entry, on the thread that
// owns the GL context.
class RemoveShaderProcedure : public NSLObject, public KSystem::KProcedure
{
public:
    // Holds the id and not the shader pointer, so the shader is looked up when the procedure runs.
    RemoveShaderProcedure(K3DRenderDevice *pDevice, const KSystem::KString &strId) : m_pDevice(pDevice), m_strId(strId)
    {}
    int Execute() override
    {
        // A second look-up, after the one in RemoveCustomShaderAs: the entry may have gone between
        // posting and running, and then nothing is done and 0 is still returned.
        if (K3DCustomShader *pShader = m_pDevice->FindCustomShader(m_strId.GetTerminatedText()))
        {
            // The GL names go first, while the entry still holds the shader; after
            // RemoveCustomShader the pointer must not be used.
            pShader->ReleaseShader();
            m_pDevice->RemoveCustomShader(m_strId.GetTerminatedText());
        }
        return 0;
    }
    // Ends the object's life, so the procedure has to be made with new, and whoever calls OnEnd
    // must not touch it afterwards.
    void OnEnd() override { delete this; }

private:
    K3DRenderDevice *m_pDevice;
    KSystem::KString m_strId;
};

DEVICE_NATIVE(RemoveCustomShaderAs)
{
    (void)pContext;
    K3DRenderDevice *pDevice = ThisDevice(pThis);
    if (pDevice == nullptr)
        return nullptr;
    KSystem::KString strId;
    Args(ppArguments, nArguments).GetStringAt(strId, 0, L"");
    // The built-in shaders are the device's defaults: removing one would
    // leave the device drawing with a deleted shader.
    if (VNRenderDeviceClass::IsBuiltinShaderId(strId.GetTerminatedText()) ||
        pDevice->FindCustomShader(strId.GetTerminatedText()) == nullptr)
        return nullptr;
    auto *pProcedure = new RemoveShaderProcedure(pDevice, strId);
    // On the GL thread the procedure is run in place, Execute and then OnEnd, which deletes it.
    // From another thread it is posted with procedureSync, and only a refusal leaves it to be
    // deleted here; a delete after acceptance would free it twice.
    if (pDevice->IsContextThread())
    {
        pProcedure->Execute();
        pProcedure->OnEnd();
    }
    else if (pDevice->PostProcedure(pProcedure, K3DRenderDevice::procedureSync) != 0)
        delete pProcedure;
    return nullptr;
}

// ShaderDesc --------------------------------------------------------------------

ShaderDescriptor *ThisDescriptor(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember)
{
    // Unlike ThisDevice, a missing descriptor raises a script exception naming the member, so the
    // callers return null at once and let it surface.
    auto *pDescriptor = KSystem::TypedCast<ShaderDescriptor>(VNNativeObject::GetNativeObject(pThis));
    if (pDescriptor == nullptr)
        ClassLib::RaiseMethodText(pContext, c_wszShaderDesc, pwszMember, L"の this が null です", nullptr);
    return pDescriptor;
}

DEVICE_NATIVE(ConstructShaderDesc)
{
    (void)ppArguments;
    (void)nArguments;
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis);
    if (pNative == nullptr)
    {
        ClassLib::RaiseMethodText(pContext, c_wszShaderDesc, L"<init>", L"の this が ShaderDesc ではありません",
                                  nullptr);
        return nullptr;
    }
    // The new descriptor is handed to the script object, where ThisDescriptor finds it again for
    // loadDescriptor and parseDescriptor.
    pNative->AttachObject(static_cast<KSystem::KObject *>(new ShaderDescriptor()));
    return nullptr;
}

// The first "shader" child of the document read by the descriptor.
bool ReadShaderElement(ShaderDescriptor *pDescriptor, KSystem::KXMLDocument &document)
{
    KSystem::KXMLDocument *pShader = document.GetChild(L"shader");
    // A document without the element answers false and leaves the descriptor as it was;
    // ReadDescriptor reports success as 0.
    return pShader != nullptr && pDescriptor->ReadDescriptor(pShader) == 0;
}

DEVICE_NATIVE(LoadDescriptor)
{
    ShaderDescriptor *pDescriptor = ThisDescriptor(pContext, pThis, L"loadDescriptor");
    if (pDescriptor == nullptr)
        return nullptr;
    KSystem::KString strPath;
    Args(ppArguments, nArguments).GetStringAt(strPath, 0, L"");
    KSystem::KXMLDocument document;
    // The file must load with code 0 before the shader element is looked for; the first failing
    // step ends the chain and the script gets false.
    return pContext->NewBoolean(document.LoadFile(strPath.GetTerminatedText(), nullptr) == 0 &&
                                ReadShaderElement(pDescriptor, document));
}

DEVICE_NATIVE(ParseDescriptor)
{
    ShaderDescriptor *pDescriptor = ThisDescriptor(pContext, pThis, L"parseDescriptor");
    if (pDescriptor == nullptr)
        return nullptr;
    uint32_t nBytes = 0;
    auto *pData = static_cast<uint8_t *>(Args(ppArguments, nArguments).GetTypedArrayAt(0, &nBytes));
    if (pData == nullptr)
        return pContext->NewBoolean(false);
    KSystem::KMemoryReferenceFile file;
    file.AttachMemory(pData, nBytes);
    KSystem::KXMLDocument document;
    return pContext->NewBoolean(document.ReadDocument(file, nullptr) == 0 && ReadShaderElement(pDescriptor, document));
}

// Fills the nine slots of a row: the integer value goes in the seventh, and the slots that a
// method would use for types, parameters and function stay null.
constexpr MemberRow Constant(const wchar_t *pwszName, int64_t nValue)
{
    return MemberRow{ClassLib::memberInteger, pwszName, nullptr, nullptr, nullptr, 0, nValue, 0, nullptr};
}

constexpr MemberRow TextConstant(const wchar_t *pwszName, const wchar_t *pwszText)
{
    return MemberRow{ClassLib::memberString, pwszName, nullptr, nullptr, nullptr, 0, 0, 0, pwszText};
}

// The values come straight from the engine's enum, so a script number given as the priority of
// procedure reaches PostProcedure without translation.
const MemberRow s_aDeviceConstants[] = {
    Constant(L"procedureAsync", K3DRenderDevice::procedureAsync),
    Constant(L"procedureSync", K3DRenderDevice::procedureSync),
    Constant(L"procedureDelayable", K3DRenderDevice::procedureDelayable),
    Constant(L"procedureLater", K3DRenderDevice::procedureLater),
    Constant(L"procedureNoRender", K3DRenderDevice::procedureNoRender),
    MembersEnd(),
};

const MemberRow s_aShaderIds[] = {
    TextConstant(L"NonShading", L"DEFAULT_NON_SHADING"),
    TextConstant(L"Gouraud", L"DEFAULT_GOURAUD"),
    TextConstant(L"Phong", L"DEFAULT_PHONG"),
    MembersEnd(),
};

constexpr uint32_t kConst = ClassLib::kConstMethod;

// The parameter text of a row must agree with the indexes its native reads: "Image img, long
// timeout = 0" means arguments 0 and 1 in DeviceMemory. MembersEnd closes the table, which is
// passed on without a count.
const MemberRow s_aDeviceMembers[] = {
    Member(ClassLib::memberMethod, L"isOnRenderThread", L"boolean", L"", &IsOnRenderThread, kConst),
    Member(ClassLib::memberMethod, L"procedure", L"boolean", L"Runnable proc, int priority", &Procedure, 0),
    Member(ClassLib::memberMethod, L"waitUntilAsyncAllProcedures", L"boolean", L"long timeout = 0", &WaitUntilAsync,
           kConst),
    Member(ClassLib::memberMethod, L"newRenderer", L"RenderContext", L"", &NewRenderer, 0),
    Member(ClassLib::memberMethod, L"commitDeviceImage", L"boolean", L"Image img, long timeout = 0",
           &DeviceMemory<commitImage>, 0),
    Member(ClassLib::memberMethod, L"commitDeviceVertexBuffer", L"boolean", L"VertexBuffer vb, long timeout = 0",
           &DeviceMemory<commitVertexBuffer>, 0),
    Member(ClassLib::memberMethod, L"releaseDeviceImage", L"boolean", L"Image img, long timeout = 0",
           &DeviceMemory<releaseImage>, 0),
    Member(ClassLib::memberMethod, L"releaseDeviceVertexBuffer", L"boolean", L"VertexBuffer vb, long timeout = 0",
           &DeviceMemory<releaseVertexBuffer>, 0),
    Member(ClassLib::memberMethod, L"getCustomShaderAs", L"CustomShader", L"String idShader", &GetCustomShaderAs, 0),
    Member(ClassLib::memberMethod, L"buildCustomShader", L"CustomShader",
           L"String idShader, RenderDevice.ShaderDesc shddsc", &BuildCustomShader, 0),
    Member(ClassLib::memberProcedure, L"removeCustomShaderAs", nullptr, L"String idShader", &RemoveCustomShaderAs, 0),
    MembersEnd(),
};

const MemberRow s_aShaderDescMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructShaderDesc, 0),
    Member(ClassLib::memberMethod, L"loadDescriptor", L"boolean", L"String strDescFile", &LoadDescriptor, 0),
    Member(ClassLib::memberMethod, L"parseDescriptor", L"boolean", L"Uint8Pointer ptrDescXml", &ParseDescriptor, 0),
    MembersEnd(),
};

} // namespace

VNRenderDeviceClass::ShaderDescClass::ShaderDescClass(VNClass *pMetaclass)
    : RGenericNativeObjectClass(pMetaclass, L"ShaderDesc")
{}

VNRenderDeviceClass::ShaderDescClass::~ShaderDescClass() {}

void VNRenderDeviceClass::ShaderDescClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aShaderDescMembers);
}

bool VNRenderDeviceClass::ShaderDescClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<ShaderDescriptor>(pObject) != nullptr;
}

VNRenderDeviceClass::DefaultShaderIdClass::DefaultShaderIdClass(VNClass *pMetaclass)
    : VNClass(pMetaclass, L"DefaultShaderId")
{}

VNRenderDeviceClass::DefaultShaderIdClass::~DefaultShaderIdClass() {}

void VNRenderDeviceClass::DefaultShaderIdClass::DefineMembers(VNContext *pContext)
{
    // No native template is made here, unlike in the other two classes: this one holds just text
    // constants and wraps no engine object.
    ClassLib::DefineMemberRows(pContext, this, s_aShaderIds);
}

VNRenderDeviceClass::VNRenderDeviceClass(VNClass *pMetaclass)
    : RGenericNativeObjectClass(pMetaclass, c_wszRenderDevice), m_pBuildShaderException(nullptr)
{}

VNRenderDeviceClass::~VNRenderDeviceClass() {}

void VNRenderDeviceClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    VNClass *pMetaclass = pContext->GetClassAt(VNContext::classClass);
    ClassLib::DefineNestedClass(pContext, this, L"ShaderDesc", new ShaderDescClass(pMetaclass));
    ClassLib::DefineNestedClass(pContext, this, L"DefaultShaderId", new DefaultShaderIdClass(pMetaclass));
    VNClass *pException = new VNExceptionClass(pMetaclass, L"BuildShaderException");
    // Without an Exception class in the machine the new class is still defined, but has no base.
    if (VNClass *pBase = pContext->FindClass(L"Exception"))
        pException->SetBaseClass(pContext, pBase);
    // Kept for BuildCustomShader, which reads it through GetBuildShaderException; until this line
    // has run the getter answers null.
    m_pBuildShaderException = pException;
    ClassLib::DefineNestedClass(pContext, this, L"BuildShaderException", pException);
    ClassLib::DefineMemberRows(pContext, this, s_aDeviceConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aDeviceMembers);
}

bool VNRenderDeviceClass::IsNativeOfClass(NSLObject *pObject)
{
    return DeviceOf(KSystem::TypedCast<KSystem::KObject>(pObject)) != nullptr;
}

K3DRenderDevice *VNRenderDeviceClass::DeviceOf(KSystem::KObject *pObject)
{
    // A device is tried before a window. A window's answer is whatever GetRenderDevice gives,
    // which may be null, so callers test the result even for a window.
    if (auto *pDevice = KSystem::TypedCast<K3DRenderDevice>(pObject))
        return pDevice;
    auto *pWindow = KSystem::TypedCast<KovaraGL::KGLAbstractWindow>(pObject);
    return pWindow != nullptr ? pWindow->GetRenderDevice() : nullptr;
}

bool VNRenderDeviceClass::IsBuiltinShaderId(const wchar_t *pwszId)
{
    // The match is exact and case-sensitive: DEFAULT_PHONG is found at the third entry,
    // default_phong at none. A null id ends in false, because the null test comes before wcscmp.
    for (const wchar_t *pwszBuiltin : s_apBuiltinShaders)
        if (pwszId != nullptr && std::wcscmp(pwszId, pwszBuiltin) == 0)
            return true;
    return false;
}

VNClass *MakeRenderDeviceClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNRenderDeviceClass(pMetaclass);
}

} // namespace Velnor
