/*
 * Gives scripts the ModelBuffer class by tying its member names to natives that run on an attached
 * K3DModelBuffer. A call finds the engine model through ThisModel, turns the script arguments into
 * paths, MIME texts or an engine file, and hands the engine's status back as a boolean. The stream
 * members share WithModelFile, while the library getters wrap parts of the model with the script
 * object as owner. DefineMembers sets the prototype first and then installs the member table.
 */
#include "velnor/classlib/threed/vn_model_buffer_class.h"

#include "threed/anim/k3d_model_buffer.h"
#include "velnor/classlib/threed/vn_classlib_threed_support.h"
#include "velnor/system/vn_number.h"
#include "velnor/classlib/vn_vertex_buffer_classes.h"

// The base named here is the C++ base from the class declaration, so the two change together; the
// script base VertexBuffer is set apart from it, in Define.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNModelBufferClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::K3DModelBuffer;

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Args = VNContext::KArgList;

constexpr uint32_t kConst = ClassLib::kConstMethod;
const wchar_t c_wszModelBuffer[] = L"ModelBuffer";

// Null when this holds no model; the natives then return null before they read an argument or call
// the engine.
K3DModelBuffer *ThisModel(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<K3DModelBuffer>(pContext, pThis, c_wszModelBuffer);
}

// A MIME text argument: null when missing, null or not a text.
const wchar_t *MimeArgument(const Args &args, uint32_t nIndex, KSystem::KString &strText)
{
    VNObject *pValue = args.GetObjectAt(nIndex);
    if (pValue == nullptr)
        return nullptr;
    args.GetStringAt(strText, nIndex, nullptr);
    return strText.GetTerminatedText();
}

// The engine calls report success as 0, so 0 becomes true and another value, such as -1, becomes
// false.
VNObject *Status(VNContext *pContext, int nResult)
{
    return pContext->NewBoolean(nResult == 0);
}

THREED_NATIVE(ConstructModel)
{
    (void)ppArguments;
    (void)nArguments;
    // Without a constructed this no model is allocated. The cast chooses the render buffer base as
    // the pointer handed over; ThisModel later gets from the stored object back to K3DModelBuffer.
    if (VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszModelBuffer))
        pNative->AttachObject(static_cast<KovaraGL::K3DRenderBufferInterface *>(new K3DModelBuffer()));
    return nullptr;
}

THREED_NATIVE(LoadModel)
{
    K3DModelBuffer *pModel = ThisModel(pContext, pThis);
    if (pModel == nullptr)
        return nullptr;
    const Args args(ppArguments, nArguments);
    KSystem::KString strPath, strMime;
    args.GetStringAt(strPath, 0, nullptr);
    // Both pointers come from the local strings, which must stay in scope until LoadFile returns.
    // Separate strings keep the MIME text from overwriting the path.
    return Status(pContext, pModel->LoadFile(strPath.GetTerminatedText(), MimeArgument(args, 1, strMime)));
}

// The stream members: the model of this and the engine file of the first
// argument, else false without an engine call; then the operation's status.
template <class Operation>
VNObject *WithModelFile(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                        Operation operation)
{
    K3DModelBuffer *pModel = ThisModel(pContext, pThis);
    if (pModel == nullptr)
        return nullptr;
    const Args args(ppArguments, nArguments);
    // The argument may be an InputStream or a RandomAccessFile, as the member rows show; either
    // comes out as one KFileInterface.
    KSystem::KFileInterface *pFile = ClassLib::GetBinaryFileArgument(args, 0);
    if (pFile == nullptr)
        return pContext->NewBoolean(false);
    // The operation gets the whole argument list, so its own arguments start at index 1, after the
    // file.
    return Status(pContext, operation(*pModel, pFile, args));
}

THREED_NATIVE(ReadModel)
{
    return WithModelFile(pContext, pThis, ppArguments, nArguments,
                         [](K3DModelBuffer &model, KSystem::KFileInterface *pFile, const Args &args) {
                             KSystem::KString strMime;
                             return model.LoadModel(pFile, MimeArgument(args, 1, strMime));
                         });
}

THREED_NATIVE(SaveModel)
{
    K3DModelBuffer *pModel = ThisModel(pContext, pThis);
    if (pModel == nullptr)
        return nullptr;
    const Args args(ppArguments, nArguments);
    KSystem::KString strPath, strMime, strImageMime;
    args.GetStringAt(strPath, 0, nullptr);
    // Index 1 is the MIME text of the model and index 2 that of its images. Both pointers are in
    // use during one call, hence two strings.
    return Status(pContext, pModel->SaveFile(strPath.GetTerminatedText(), MimeArgument(args, 1, strMime),
                                             MimeArgument(args, 2, strImageMime)));
}

THREED_NATIVE(WriteModel)
{
    return WithModelFile(pContext, pThis, ppArguments, nArguments,
                         [](K3DModelBuffer &model, KSystem::KFileInterface *pFile, const Args &args) {
                             KSystem::KString strMime, strImageMime;
                             return model.SaveModel(pFile, MimeArgument(args, 1, strMime),
                                                    MimeArgument(args, 2, strImageMime));
                         });
}

THREED_NATIVE(GetTextureLibrary)
{
    (void)ppArguments;
    (void)nArguments;
    K3DModelBuffer *pModel = ThisModel(pContext, pThis);
    // The library is wrapped by address, not copied, so changes made through the script object
    // reach the model itself.
    return pModel != nullptr
               ? ClassLibThreeD::WrapOwnedBy(pContext, L"TextureLibrary", &pModel->GetTextureLibrary(), pThis)
               : nullptr;
}

THREED_NATIVE(GetMaterialLibrary)
{
    (void)ppArguments;
    (void)nArguments;
    K3DModelBuffer *pModel = ThisModel(pContext, pThis);
    // This library already comes as a pointer, unlike the texture and pose libraries, whose
    // addresses are taken.
    return pModel != nullptr
               ? ClassLibThreeD::WrapOwnedBy(pContext, L"MaterialLibrary", pModel->GetMaterialLibrary(), pThis)
               : nullptr;
}

THREED_NATIVE(GetPoseLibrary)
{
    (void)ppArguments;
    (void)nArguments;
    K3DModelBuffer *pModel = ThisModel(pContext, pThis);
    return pModel != nullptr
               ? ClassLibThreeD::WrapOwnedBy(pContext, L"ModelPoseLibrary", &pModel->GetPoseLibrary(), pThis)
               : nullptr;
}

// The two readModel rows differ in the type of their first parameter and lead to the same native.
// A default such as mime = null reaches the engine as a null pointer through MimeArgument. Loading
// changes the model and so has no kConst, which the saving members and the library getters carry.
const MemberRow s_aModelMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructModel, 0),
    Member(ClassLib::memberMethod, L"loadModel", L"boolean", L"String file, String mime = null", &LoadModel, 0),
    Member(ClassLib::memberMethod, L"readModel", L"boolean", L"InputStream is, String mime = null", &ReadModel, 0),
    Member(ClassLib::memberMethod, L"readModel", L"boolean", L"RandomAccessFile file, String mime = null", &ReadModel,
           0),
    Member(ClassLib::memberMethod, L"saveModel", L"boolean",
           L"String file, String mime = null, String mimeImage = null", &SaveModel, kConst),
    Member(ClassLib::memberMethod, L"writeModel", L"boolean",
           L"RandomAccessFile file, String mime = null, String mimeImage = null", &WriteModel, kConst),
    Member(ClassLib::memberMethod, L"getTextureLibrary", L"TextureLibrary", L"", &GetTextureLibrary, kConst),
    Member(ClassLib::memberMethod, L"getMaterialLibrary", L"MaterialLibrary", L"", &GetMaterialLibrary, kConst),
    Member(ClassLib::memberMethod, L"getPoseLibrary", L"ModelPoseLibrary", L"", &GetPoseLibrary, kConst),
    MembersEnd(),
};

} // namespace

VNModelBufferClass::VNModelBufferClass(VNClass *pMetaclass) : VNClass(pMetaclass, c_wszModelBuffer) {}

VNModelBufferClass::~VNModelBufferClass() {}

void VNModelBufferClass::Define(VNContext *pContext)
{
    ClassLibThreeD::DefineOnNamedBase(this, pContext, L"VertexBuffer");
}

void VNModelBufferClass::DefineMembers(VNContext *pContext)
{
    // The VertexBuffer members keep their primitive-buffer allocation in the
    // script object, so a model's script object is of that kind too.
    SetPrototypeInstance(new VNVertexBufferClass::VertexBufferObject(nullptr, this));
    // The prototype is in place even without a context; the member rows are what needs one.
    if (pContext == nullptr)
        return;
    ClassLib::DefineMemberRows(pContext, this, s_aModelMembers);
}

bool VNModelBufferClass::IsNativeOfClass(NSLObject *pObject)
{
    // The runtime type decides: a vertex buffer that is no K3DModelBuffer is refused, although the
    // script class extends VertexBuffer.
    return KSystem::TypedCast<K3DModelBuffer>(pObject) != nullptr;
}

VNClass *MakeModelBufferClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNModelBufferClass(pMetaclass);
}

} // namespace Velnor
