/*
 * Lets scripts drive the engine's skin manager through a native object. The constructor attaches a
 * new engine manager to the script object, and the other natives get it back through ThisSkin
 * before they do their work. Loading turns the engine's status into a boolean, while the look-ups
 * by id turn engine objects into script objects with differing ownership: an image stays the
 * manager's, a text style is built anew, and a page goes to the script. The member table binds
 * these functions to script names when the class is defined.
 */
#include "velnor/classlib/vn_skin_manager_class.h"

#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_text_sprite_class.h"
#include "velnor/vn_context.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSkinManagerClass, Velnor::RGenericNativeObjectClass)

namespace Velnor {

using KovaraGL::KGLSkinManager;

namespace {

using ClassLib::MemberRow;

const wchar_t c_wszSkinManager[] = L"SkinManager";

// Null when this holds no skin manager. The callers test for it and return without touching the
// engine.
KGLSkinManager *ThisSkin(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLSkinManager>(pContext, pThis, c_wszSkinManager);
}

VNObject *ConstructSkin(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszSkinManager);
    // No pointer to the new manager is kept here: from now on it is reached through the script
    // object it is attached to. ThisSkin finds nothing until this has run.
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KovaraGL::KGLObject *>(new KGLSkinManager()));
    return nullptr;
}

// The second argument, only when the call gives one.
bool StaticResourceFlag(const VNContext::KArgList &args)
{
    // The false agrees with the default written in the signatures of s_aSkinMembers; change them
    // together.
    return args.GetCount() >= 2 && args.GetBooleanAt(1, false);
}

VNObject *LoadSkinFile(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSkinManager *pSkin = ThisSkin(pContext, pThis);
    if (pSkin == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strPath;
    args.GetStringAt(strPath, 0, L"");
    // The engine reports success as 0, which the script sees as true. A failed load is only a
    // false, with no exception raised here.
    return pContext->NewBoolean(pSkin->LoadSkinFile(strPath.GetTerminatedText(), StaticResourceFlag(args)) == 0);
}

// Both overloads: an InputStream and a RandomAccessFile hold a file
// interface, which stays open and its script object's.
VNObject *ReadSkinFile(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSkinManager *pSkin = ThisSkin(pContext, pThis);
    if (pSkin == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // A skin archive is binary: read past an InputStream's text buffer.
    KSystem::KFileInterface *pFile = ClassLib::GetBinaryFileArgument(args, 0);
    if (pFile == nullptr)
    {
        // An exception that the argument look-up has already raised is kept, as it tells more than
        // this general one. The text says in Japanese that the argument is not an InputStream, and
        // it also serves the RandomAccessFile overload.
        if (!pContext->HasException())
            pContext->ThrowException(L"SkinManager.readSkinFile の引数が InputStream ではありません");
        return nullptr;
    }
    return pContext->NewBoolean(pSkin->ReadSkin(pFile, StaticResourceFlag(args)) == 0);
}

VNObject *CleanupResource(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // Without a manager the call has no effect. The null result means nothing to the script, since
    // this is registered as a procedure.
    if (KGLSkinManager *pSkin = ThisSkin(pContext, pThis))
        pSkin->CleanupResource();
    return nullptr;
}

VNObject *RemoveSkinResource(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (KGLSkinManager *pSkin = ThisSkin(pContext, pThis))
        pSkin->RemoveSkinResource();
    return nullptr;
}

// The manager keeps the image; the script object only refers to it.
VNObject *GetImageAs(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSkinManager *pSkin = ThisSkin(pContext, pThis);
    if (pSkin == nullptr)
        return nullptr;
    KSystem::KString strID;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strID, 0, L"");
    return ClassLib::WrapObject(pContext, L"Image", pSkin->GetImage(strID.GetTerminatedText()));
}

// Unlike getImageAs, this hands out no engine object: the style document found by id is read into
// a local TextStyle, from which a new script object is made.
VNObject *GetTextStyleAs(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSkinManager *pSkin = ThisSkin(pContext, pThis);
    if (pSkin == nullptr)
        return nullptr;
    KSystem::KString strID;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strID, 0, L"");
    KSystem::KXMLDocument *pStyle = pSkin->FindStyle(strID.GetTerminatedText());
    // An id without a style gives the script null, with no exception raised here.
    if (pStyle == nullptr)
        return nullptr;
    KovaraGL::KGLSpriteText::TextStyle style;
    // Filled together with the style and declared at function level, so it is still alive when the
    // style is used in the return line.
    KSystem::KString strFace;
    KovaraGL::KGLSpriteText::ReadTextStyle(style, strFace, *pStyle);
    return VNTextSpriteClass::NewTextStyleObject(pContext, style);
}

// The page belongs to the script until a sprite tree takes it.
VNObject *CreateFormedPage(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSkinManager *pSkin = ThisSkin(pContext, pThis);
    if (pSkin == nullptr)
        return nullptr;
    KSystem::KString strID;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strID, 0, L"");
    // The true hands the page over to the script object; GetImageAs passes no such flag, because
    // its image stays with the manager.
    return ClassLib::WrapSprite(pContext, pSkin->CreateFormedPage(strID.GetTerminatedText()), true);
}

// Both readSkinFile rows lead to one native, which sorts out the kind of stream itself; they
// differ only in the parameter type a script may pass. The memberEnd row closes the table and must
// stay last.
const MemberRow s_aSkinMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructSkin, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"loadSkinFile", L"boolean", L"String file, boolean fStaticRsrc = false", &LoadSkinFile, 0,
     0, 0, nullptr},
    {ClassLib::memberMethod, L"readSkinFile", L"boolean", L"InputStream is, boolean fStaticRsrc = false", &ReadSkinFile,
     0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"readSkinFile", L"boolean", L"RandomAccessFile raf, boolean fStaticRsrc = false",
     &ReadSkinFile, 0, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"cleanupResource", nullptr, L"", &CleanupResource, 0, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"removeSkinResource", nullptr, L"", &RemoveSkinResource, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getImageAs", L"Image", L"String id", &GetImageAs, VNFunctionPrototype::flagConst, 0, 0,
     nullptr},
    {ClassLib::memberMethod, L"getTextStyleAs", L"TextSprite.TextStyle", L"String id", &GetTextStyleAs,
     VNFunctionPrototype::flagConst, 0, 0, nullptr},
    {ClassLib::memberMethod, L"createFormedPage", L"Sprite", L"String id", &CreateFormedPage, 0, 0, 0, nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

} // namespace

VNSkinManagerClass::VNSkinManagerClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszSkinManager) {}

VNSkinManagerClass::~VNSkinManagerClass() {}

void VNSkinManagerClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    // Installs the natives above under their script names; a native without a row in the table
    // cannot be called from a script.
    ClassLib::DefineMemberRows(pContext, this, s_aSkinMembers);
}

// Tests the runtime type, so an object of a class derived from KGLSkinManager counts as well. This
// must stay the type that ConstructSkin attaches and ThisSkin asks for.
bool VNSkinManagerClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KGLSkinManager>(pObject) != nullptr;
}

// Only creates the class object; its members come with DefineMembers, which is given a context.
VNClass *MakeSkinManagerClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSkinManagerClass(pMetaclass);
}

} // namespace Velnor
