/*
 * Lets scripts create poses and pose libraries, fill a library from files or streams, and apply a
 * pose to a ModelBuffer. A library native reads into a temporary library and copies the poses
 * over; GetPoseAs then hands one out by name with the library's script object as owner. Applying
 * goes through ApplyToModel, which holds the model's lock while the engine changes the bones and
 * the bone matrices are brought up to date. A pose native without a pose falls back quietly,
 * whereas a library native without a library raises an exception.
 */
#include "velnor/classlib/threed/vn_model_pose_classes.h"

#include "common/kovara/ksys_file_interface.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "velnor/classlib/threed/vn_classlib_threed_support.h"
#include "velnor/system/vn_number.h"

// The second name is the C++ base from the class declaration; the two have to stay in step.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNModelPoseClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNModelPoseLibraryClass, Velnor::RGenericNativeObjectClass)

namespace Velnor {

using KovaraGL::K3DModelBuffer;
using KovaraGL::K3DModelPose;
using KovaraGL::K3DModelPoseLibrary;

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Args = VNContext::KArgList;

constexpr uint32_t kConst = ClassLib::kConstMethod;
const wchar_t c_wszPose[] = L"ModelPose";
const wchar_t c_wszLibrary[] = L"ModelPoseLibrary";

// ModelPose members answer fallbacks, raising nothing, when this holds no
// pose.
K3DModelPose *ThisPose(VNObject *pThis)
{
    // No context is passed in, so a failed cast can just come back as null; the callers choose the
    // fallback.
    return KSystem::TypedCast<K3DModelPose>(VNNativeObject::GetNativeObject(pThis));
}

// ModelPoseLibrary members raise "ModelPoseLibrary.<method> の this が null
// です" as a NullPointerException.
K3DModelPoseLibrary *ThisLibrary(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMethod)
{
    K3DModelPoseLibrary *pLibrary = KSystem::TypedCast<K3DModelPoseLibrary>(VNNativeObject::GetNativeObject(pThis));
    // The exception is raised here with the caller's method name, so a native that gets null back
    // has nothing left to report and returns at once.
    if (pLibrary == nullptr)
        ClassLib::RaiseMethodText(pContext, c_wszLibrary, pwszMethod, L"の this が null です", L"NullPointerException");
    return pLibrary;
}

THREED_NATIVE(ConstructPose)
{
    (void)ppArguments;
    (void)nArguments;
    if (VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszPose))
        pNative->AttachObject(new K3DModelPose());
    return nullptr;
}

THREED_NATIVE(GetAnimationTime)
{
    (void)ppArguments;
    (void)nArguments;
    K3DModelPose *pPose = ThisPose(pThis);
    // The duration is cut to a 32-bit integer; without a pose the answer is 0.
    return pContext->NewInteger(pPose != nullptr ? (int32_t)pPose->m_duration : 0, VNInteger::kindInt32);
}

THREED_NATIVE(GetFramePerSec)
{
    (void)ppArguments;
    (void)nArguments;
    K3DModelPose *pPose = ThisPose(pThis);
    // The rate is held as 16.16 fixed point, so dividing by 65536 gives frames per second: 1572864
    // / 65536 = 24.0. Dividing as double keeps the fraction of rates that are not whole. The
    // fallback 30.0 equals a stored 1966080.
    return pContext->NewNumber(pPose != nullptr ? (double)pPose->m_frameRate / 65536.0 : 30.0);
}

// The two ways of applying: the model's lock first, then (inside the
// engine call) the pose's; the pose animators take only the pose's lock,
// so the two are never taken the other way round.
template <void (K3DModelPose::*Apply)(double, double, KovaraGL::K3DSkeletalModelInterface *)>
VNObject *ApplyToModel(VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    const Args args(ppArguments, nArguments);
    K3DModelPose *pPose = ThisPose(pThis);
    K3DModelBuffer *pModel = ClassLibThreeD::EngineArgument<K3DModelBuffer>(args, 0);
    // Both objects are checked before the lock is taken, so this early return leaves no lock
    // behind. A further return added between Lock and Unlock would have to unlock first.
    if (pPose == nullptr || pModel == nullptr)
        return nullptr;
    // The fallbacks repeat the defaults of the member rows: full weight at time 0. The script
    // order is weight, then seconds, and Apply takes them in that order too.
    const double w = args.GetNumberAt(1, 1.0);
    const double sec = args.GetNumberAt(2, 0.0);
    pModel->Lock();
    (pPose->*Apply)(w, sec, pModel);
    // A script draws a model through its render buffer, which never passes
    // the model's own drawing that refreshes the skinning: the posed bones
    // reach the meshes' bone matrices here, as the scene's model item does
    // after its poses.
    if (pModel->IsBonesModified())
        pModel->UpdateBoneMatrices();
    pModel->Unlock();
    return nullptr;
}

THREED_NATIVE(ApplyPoseTo)
{
    (void)pContext;
    return ApplyToModel<&K3DModelPose::ApplyPoseTo>(pThis, ppArguments, nArguments);
}

THREED_NATIVE(ProductPoseTo)
{
    (void)pContext;
    return ApplyToModel<&K3DModelPose::ProductPoseTo>(pThis, ppArguments, nArguments);
}

THREED_NATIVE(ConstructLibrary)
{
    (void)ppArguments;
    (void)nArguments;
    if (VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszLibrary))
        pNative->AttachObject(new K3DModelPoseLibrary());
    return nullptr;
}

// The engine's reading replaces a library's table, which would delete
// poses handed out to scripts: the file is read into a library of its own
// and copies of its poses join this one, after those already held.
bool AddPosesOf(K3DModelPoseLibrary &library, K3DModelPoseLibrary &read)
{
    // A pose without data or without a name is passed over and does not count as a failure.
    for (uint32_t i = 0; i < read.GetPoseCount(); i++)
    {
        K3DModelPose *pSource = read.GetPoseAt((int)i);
        const wchar_t *pwszName = read.GetPoseNameAt((int)i);
        if (pSource == nullptr || pwszName == nullptr)
            continue;
        // The copy is needed because the source belongs to the temporary library, which is
        // destroyed when the calling native returns.
        K3DModelPose *pCopy = new K3DModelPose(*pSource);
        // A negative result stops the loop, and there is no rollback. If the pose at index 2
        // fails, those from 0 and 1 stay in the library and the script still gets false.
        if (library.SetPose(pwszName, pCopy) < 0)
            return false;
    }
    return true;
}

THREED_NATIVE(LoadPoseLibrary)
{
    K3DModelPoseLibrary *pLibrary = ThisLibrary(pContext, pThis, L"loadLibrary");
    if (pLibrary == nullptr)
        return nullptr;
    KSystem::KString strPath;
    Args(ppArguments, nArguments).GetStringAt(strPath, 0, nullptr);
    K3DModelPoseLibrary read;
    // The status is tested first: after a failed load AddPosesOf does not run and the script's
    // library is unchanged. True therefore means that the file was read and its usable poses were
    // added.
    const bool bRead = read.LoadFile(strPath.GetTerminatedText()) == 0 && AddPosesOf(*pLibrary, read);
    return pContext->NewBoolean(bRead);
}

THREED_NATIVE(ReadPoseLibrary)
{
    K3DModelPoseLibrary *pLibrary = ThisLibrary(pContext, pThis, L"readLibrary");
    if (pLibrary == nullptr)
        return nullptr;
    KSystem::KFileInterface *pFile = ClassLib::GetBinaryFileArgument(Args(ppArguments, nArguments), 0);
    // A missing or unsuitable stream gives false, while a missing this has already raised.
    if (pFile == nullptr)
        return pContext->NewBoolean(false);
    K3DModelPoseLibrary read;
    // Same order as in LoadPoseLibrary, with the poses taken from the stream in binary form.
    const bool bRead = read.ReadBinary(pFile) == 0 && AddPosesOf(*pLibrary, read);
    return pContext->NewBoolean(bRead);
}

THREED_NATIVE(GetPoseAs)
{
    K3DModelPoseLibrary *pLibrary = ThisLibrary(pContext, pThis, L"getPoseAs");
    if (pLibrary == nullptr)
        return nullptr;
    KSystem::KString strId;
    Args(ppArguments, nArguments).GetStringAt(strId, 0, nullptr);
    const wchar_t *pwszId = strId.GetTerminatedText();
    // A null id skips the lookup, so GetPose is called with a real text. The pointer belongs to
    // strId, which must outlive the call.
    K3DModelPose *pPose = pwszId != nullptr ? pLibrary->GetPose(pwszId) : nullptr;
    return ClassLibThreeD::WrapOwnedBy(pContext, c_wszPose, pPose, pThis);
}

// The procedure rows have no result type, which fits natives that return null. Applying a pose
// changes the model, and those two rows carry no kConst.
const MemberRow s_aPoseMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructPose, 0),
    Member(ClassLib::memberMethod, L"getAnimationTime", L"int", L"", &GetAnimationTime, kConst),
    Member(ClassLib::memberMethod, L"getFramePerSec", L"double", L"", &GetFramePerSec, kConst),
    Member(ClassLib::memberProcedure, L"applyPoseTo", nullptr, L"ModelBuffer model, double w = 1.0, double sec = 0.0",
           &ApplyPoseTo, 0),
    Member(ClassLib::memberProcedure, L"productPoseTo", nullptr, L"ModelBuffer model, double w = 1.0, double sec = 0.0",
           &ProductPoseTo, 0),
    MembersEnd(),
};

// The parameter types decide which native gets what: a path for loadLibrary, a stream for
// readLibrary. Both add to the library, so kConst is left to getPoseAs.
const MemberRow s_aLibraryMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructLibrary, 0),
    Member(ClassLib::memberMethod, L"loadLibrary", L"boolean", L"String file", &LoadPoseLibrary, 0),
    Member(ClassLib::memberMethod, L"readLibrary", L"boolean", L"InputStream is", &ReadPoseLibrary, 0),
    Member(ClassLib::memberMethod, L"getPoseAs", c_wszPose, L"String id", &GetPoseAs, kConst),
    MembersEnd(),
};

} // namespace

VNModelPoseClass::VNModelPoseClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszPose) {}

VNModelPoseClass::~VNModelPoseClass() {}

void VNModelPoseClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aPoseMembers);
}

bool VNModelPoseClass::IsNativeOfClass(NSLObject *pObject)
{
    // The runtime type decides; a pose library is no pose and is refused here.
    return KSystem::TypedCast<K3DModelPose>(pObject) != nullptr;
}

VNModelPoseLibraryClass::VNModelPoseLibraryClass(VNClass *pMetaclass)
    : RGenericNativeObjectClass(pMetaclass, c_wszLibrary)
{}

VNModelPoseLibraryClass::~VNModelPoseLibraryClass() {}

void VNModelPoseLibraryClass::DefineMembers(VNContext *pContext)
{
    // The template is made before the rows go in, the same order as in VNModelPoseClass.
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aLibraryMembers);
}

bool VNModelPoseLibraryClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<K3DModelPoseLibrary>(pObject) != nullptr;
}

VNClass *MakeModelPoseClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNModelPoseClass(pMetaclass);
}

VNClass *MakeModelPoseLibraryClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNModelPoseLibraryClass(pMetaclass);
}

} // namespace Velnor
