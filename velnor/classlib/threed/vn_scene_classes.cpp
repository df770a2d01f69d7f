/*
 * Lets scripts create a scene, a composition manager and a composer, and walk the space tree of a
 * scene. GetRootSpace starts the walk and GetChildAs goes down one level per call, comparing
 * composer identities. A composer needs a manager first: ConstructComposer takes the manager from
 * its argument and makes the new script object reference it. VNSceneClass also defines the nested
 * class Space, whose objects come from these two lookups and not from a script constructor.
 */
#include "velnor/classlib/threed/vn_scene_classes.h"

#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/scene/k3d_scene.h"
#include "velnor/classlib/threed/vn_classlib_threed_support.h"
#include "velnor/system/vn_number.h"

#include <cwchar>

// The names follow the C++ declarations, so the nested class is written with its outer class. A
// changed base has to be changed here as well.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSceneClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSceneClass::VNSpaceClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSceneManagerClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSceneComposerClass, Velnor::RGenericNativeObjectClass)

namespace Velnor {

using KovaraGL::K3DCompositionManager;
using KovaraGL::K3DScene;
using KovaraGL::K3DSceneComposer;
using KovaraGL::K3DSceneSpace;

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Args = VNContext::KArgList;

constexpr uint32_t kConst = ClassLib::kConstMethod;
const wchar_t c_wszScene[] = L"Scene";
// The full name is used to find and wrap spaces, while the nested class itself is registered under
// the short name Space.
const wchar_t c_wszSpace[] = L"Scene.Space";
const wchar_t c_wszManager[] = L"SceneManager";
const wchar_t c_wszComposer[] = L"SceneComposer";

// The two casts fix the way from a space to KObject through KGLObject, so the root and the child
// spaces are wrapped through the same base.
KSystem::KObject *SpaceObject(K3DSceneSpace *pSpace)
{
    return static_cast<KSystem::KObject *>(static_cast<KovaraGL::KGLObject *>(pSpace));
}

// The identity of a space: that of the composer space it is, or none.
const wchar_t *SpaceIdentity(K3DSceneSpace *pSpace)
{
    K3DSceneComposer::SpaceSerializer *pSerializer = K3DSceneComposer::SpaceSerializer::SerializerOf(pSpace);
    // The serializer holds the identity, not the space, so a space without a serializer has none
    // and cannot be found by id.
    return pSerializer != nullptr ? pSerializer->GetId() : nullptr;
}

THREED_NATIVE(ConstructScene)
{
    (void)ppArguments;
    (void)nArguments;
    if (VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszScene))
        pNative->AttachObject(new K3DScene());
    return nullptr;
}

THREED_NATIVE(GetRootSpace)
{
    (void)ppArguments;
    (void)nArguments;
    K3DScene *pScene = ClassLib::GetThisObject<K3DScene>(pContext, pThis, c_wszScene);
    // The root space is part of the scene and is wrapped by address; no copy is made.
    return pScene != nullptr ? ClassLib::WrapObject(pContext, c_wszSpace, SpaceObject(&pScene->GetRootSpace()))
                             : nullptr;
}

// Looks at the direct children and returns the first match. With child identities null, "a" and
// "b", a search for "b" skips index 0, fails at 1 and wraps index 2. A grandchild is reached by
// calling getChildAs again on the result.
THREED_NATIVE(GetChildAs)
{
    K3DSceneSpace *pSpace = ClassLib::GetThisObject<K3DSceneSpace>(pContext, pThis, c_wszSpace);
    if (pSpace == nullptr)
        return nullptr;
    KSystem::KString strId;
    Args(ppArguments, nArguments).GetStringAt(strId, 0, nullptr);
    // A null id is replaced by an empty text, since wcscmp must not be given a null pointer.
    const wchar_t *pwszId = strId.GetTerminatedText() != nullptr ? strId.GetTerminatedText() : L"";
    for (uint32_t i = 0; i < pSpace->GetSpaceCount(); i++)
    {
        K3DSceneSpace *pChild = pSpace->GetSpaceAt(i);
        const wchar_t *pwszChild = SpaceIdentity(pChild);
        // The null test has to come first for the same reason. The comparison is exact, so upper
        // and lower case differ.
        if (pwszChild != nullptr && wcscmp(pwszChild, pwszId) == 0)
            return ClassLib::WrapObject(pContext, c_wszSpace, SpaceObject(pChild));
    }
    return nullptr;
}

THREED_NATIVE(ConstructManager)
{
    (void)ppArguments;
    (void)nArguments;
    if (VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszManager))
        pNative->AttachObject(new K3DCompositionManager());
    return nullptr;
}

THREED_NATIVE(ConstructComposer)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszComposer);
    // Without a constructed this the arguments are not looked at and nothing is raised here.
    if (pNative == nullptr)
        return nullptr;
    const Args args(ppArguments, nArguments);
    K3DCompositionManager *pManager = ClassLibThreeD::EngineArgument<K3DCompositionManager>(args, 0);
    // Checked before the composer is created: a wrong or missing argument raises a mismatch that
    // names SceneManager, and nothing is attached.
    if (pManager == nullptr)
    {
        ClassLib::RaiseArgumentMismatch(pContext, c_wszComposer, L"<init>", c_wszManager);
        return nullptr;
    }
    pNative->AttachObject(new K3DSceneComposer(pManager));
    // The engine composer keeps a plain pointer to the manager: the script
    // manager lives while this composer does.
    pNative->AddReferencedObject(args.GetObjectAt(0));
    return nullptr;
}

const MemberRow s_aSceneMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructScene, 0),
    Member(ClassLib::memberMethod, L"getRootSpace", c_wszSpace, L"", &GetRootSpace, kConst),
    MembersEnd(),
};

// There is no constructor row, as a space exists as part of a scene.
const MemberRow s_aSpaceMembers[] = {
    Member(ClassLib::memberMethod, L"getChildAs", c_wszSpace, L"String id", &GetChildAs, kConst),
    MembersEnd(),
};

const MemberRow s_aManagerMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructManager, 0),
    MembersEnd(),
};

const MemberRow s_aComposerMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"SceneManager manager", &ConstructComposer, 0),
    MembersEnd(),
};

} // namespace

VNSceneClass::VNSpaceClass::VNSpaceClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Space") {}

VNSceneClass::VNSpaceClass::~VNSpaceClass() {}

void VNSceneClass::VNSpaceClass::DefineMembers(VNContext *pContext)
{
    // Space sets up its own template and rows; VNSceneClass creates the class object and hands it
    // to DefineNestedClass.
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aSpaceMembers);
}

VNSceneClass::VNSceneClass(VNClass *pMetaclass) : VNClass(pMetaclass, c_wszScene) {}

VNSceneClass::~VNSceneClass() {}

void VNSceneClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    // The steps below need a context, the first one to fetch the metaclass. Without one the class
    // has just its template.
    if (pContext == nullptr)
        return;
    // The nested class gets the context's class object as metaclass. It is defined before the
    // scene rows, where getRootSpace names Scene.Space as its result type.
    ClassLib::DefineNestedClass(pContext, this, L"Space",
                                new VNSpaceClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::DefineMemberRows(pContext, this, s_aSceneMembers);
}

bool VNSceneClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<K3DScene>(pObject) != nullptr;
}

VNSceneManagerClass::VNSceneManagerClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszManager) {}

VNSceneManagerClass::~VNSceneManagerClass() {}

void VNSceneManagerClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aManagerMembers);
}

bool VNSceneManagerClass::IsNativeOfClass(NSLObject *pObject)
{
    // The class accepts composition managers by runtime type, the same type that ConstructComposer
    // asks of its argument.
    return KSystem::TypedCast<K3DCompositionManager>(pObject) != nullptr;
}

VNSceneComposerClass::VNSceneComposerClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszComposer)
{}

VNSceneComposerClass::~VNSceneComposerClass() {}

void VNSceneComposerClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aComposerMembers);
}

bool VNSceneComposerClass::IsNativeOfClass(NSLObject *pObject)
{
    // An attached K3DSceneComposer passes this test; its manager does not.
    return KSystem::TypedCast<K3DSceneComposer>(pObject) != nullptr;
}

VNClass *MakeSceneClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    // The machine is not used; the new class takes its metaclass from the caller.
    return new VNSceneClass(pMetaclass);
}

VNClass *MakeSceneManagerClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSceneManagerClass(pMetaclass);
}

VNClass *MakeSceneComposerClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSceneComposerClass(pMetaclass);
}

} // namespace Velnor
