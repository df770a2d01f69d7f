/*
 * Lets scripts drive a KGLBasicFormParser through the native class BasicFormParser. The script
 * constructor attaches a fresh parser to the object; the other natives fetch that parser from the
 * script's "this" and return early when there is none. Arguments are read with fallbacks for
 * missing values, and engine results go back as script values. createFormedSprite looks its form
 * up among the descriptions the parser already holds, so loading has to come first. The member
 * table ties script names to these natives, and DefineMembers installs it.
 */
#include "velnor/classlib/vn_basic_form_parser_class.h"

#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"

#include <memory>

// The runtime record is written out so that its name can go without the
// namespace.
const NSLRuntimeClass Velnor::VNBasicFormParserClass::m_RuntimeClass = {
    "VNBasicFormParserClass", &Velnor::RGenericNativeObjectClass::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(Velnor::VNBasicFormParserClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_QUERIES_(Velnor::VNBasicFormParserClass)

namespace Velnor {

using KovaraGL::KGLBasicFormParser;

namespace {

using ClassLib::MemberRow;

const wchar_t c_wszBasicFormParser[] = L"BasicFormParser";

// This is dereferenced first; any failure raises the null-pointer text.
KGLBasicFormParser *ThisParser(VNContext *pContext, VNObject *pThis)
{
    return VNNativeObject::GetThisObject<KGLBasicFormParser>(pContext, pThis);
}

VNObject *ConstructParser(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // A null result means there is no object to attach to, so no parser is allocated. The new
    // parser is handed over to the script object and not touched here again.
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszBasicFormParser);
    if (pNative != nullptr)
        pNative->AttachObject(new KGLBasicFormParser());
    return nullptr;
}

// The caller supplies the string buffer and must keep it alive for as long as it uses the pointer
// from GetTerminatedText. The fallback is an empty text, so the engine gets a valid pointer even
// when the argument is left out.
KSystem::KString &TextAt(KSystem::KString &strText, VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex)
{
    return VNContext::KArgList(ppArguments, nArguments).GetStringAt(strText, nIndex, L"");
}

VNObject *OpenPackage(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLBasicFormParser *pParser = ThisParser(pContext, pThis);
    if (pParser == nullptr)
        return nullptr;
    KSystem::KString strPath;
    // The engine answers 0 for success, so the comparison turns 0 into true and any other code
    // into false; the code itself does not reach the script.
    return pContext->NewBoolean(pParser->OpenPackage(TextAt(strPath, ppArguments, nArguments, 0).GetTerminatedText()) ==
                                0);
}

VNObject *ClosePackage(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (KGLBasicFormParser *pParser = ThisParser(pContext, pThis))
        pParser->ClosePackage();
    return nullptr;
}

VNObject *LoadForm(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLBasicFormParser *pParser = ThisParser(pContext, pThis);
    if (pParser == nullptr)
        return nullptr;
    KSystem::KString strPath;
    return pContext->NewBoolean(pParser->LoadForm(TextAt(strPath, ppArguments, nArguments, 0).GetTerminatedText()) ==
                                0);
}

// The parser keeps the image; the script object only refers to it.
VNObject *GetImageAs(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLBasicFormParser *pParser = ThisParser(pContext, pThis);
    if (pParser == nullptr)
        return nullptr;
    KSystem::KString strID;
    return ClassLib::WrapObject(
        pContext, L"Image", pParser->GetImage(TextAt(strID, ppArguments, nArguments, 0).GetTerminatedText(), nullptr));
}

// An argument that is there and converts to an integer, else the default.
int64_t IntegerOr(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex, int64_t nDefault)
{
    // The value is converted at 64 bits, and callers narrow it as they need. An argument list of
    // one entry asked for index 1 gives nDefault.
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(nIndex);
    int64_t nValue = 0;
    return pValue != nullptr && pValue->AsInteger(nValue) ? nValue : nDefault;
}

VNObject *BuildImageAtlas(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLBasicFormParser *pParser = ThisParser(pContext, pThis);
    if (pParser == nullptr)
        return nullptr;
    const int32_t nMaxSize = (int32_t)IntegerOr(ppArguments, nArguments, 0, 2048);
    // An absent second argument and one that does not convert both end at 3. A script call with
    // only 1024 therefore asks for a maximum size of 1024 and a batch count of 3.
    const uint32_t nBatch = nArguments >= 2 ? (uint32_t)IntegerOr(ppArguments, nArguments, 1, 3) : 3;
    return pContext->NewInteger(pParser->BuildImageAtlas(nMaxSize, nBatch), VNInteger::kindInt64);
}

// Finds the description by id, builds a form from it, gives parser and form to a new sprite, and
// places the sprite at the form's own x and y. An unknown id or a failed build answers null before
// a sprite is allocated.
VNObject *CreateFormedSprite(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                             uint32_t nArguments)
{
    KGLBasicFormParser *pParser = ThisParser(pContext, pThis);
    if (pParser == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strID;
    KSystem::KXMLDocument *pDescription =
        pParser->FindFormDescription(args.GetStringAt(strID, 0, L"").GetTerminatedText());
    // The unique_ptr frees the form on the early return below; ownership leaves it only after the
    // build has succeeded.
    std::unique_ptr<KovaraGL::KGLBasicForm> form(new KovaraGL::KGLBasicForm);
    // The null test has to come first, because it keeps BuildForm from being called without a
    // description. Any non-zero code from BuildForm counts as failure.
    if (pDescription == nullptr || pParser->BuildForm(form.get(), pDescription, nullptr) != 0)
        return nullptr;
    KovaraGL::KGLSpriteFormed *pSprite = new KovaraGL::KGLSpriteFormed;
    pSprite->SetParser(pParser);
    // From here this function no longer frees the form. pForm is still read after SetForm, so the
    // sprite has to keep that same object.
    KovaraGL::KGLBasicForm *pForm = form.release();
    pSprite->SetForm(pForm);
    const KovaraGL::KGLImageRect &rect = pForm->GetFormRect();
    pSprite->SetPosition((double)rect.x, (double)rect.y);
    // A buffer is made only when the second argument is given and true; otherwise the third
    // argument is not read at all. The buffer takes the form's width and height, while x and y
    // went into the position.
    if (nArguments >= 2 && args.GetBooleanAt(1, false))
    {
        const uint64_t nFlags = nArguments >= 3 ? (uint64_t)IntegerOr(ppArguments, nArguments, 2, 0) : 0;
        pSprite->CreateBuffer(rect.w, rect.h, 0x4000001, 32, nFlags, false, false, 1);
    }
    return ClassLib::WrapSprite(pContext, pSprite, true);
}

// The table is passed without a length, so the memberEnd row must stay last. Defaults in the
// parameter texts repeat the fallbacks in the natives (2048 and 3 for the atlas, false and 0 for
// the sprite), so change both together.
const MemberRow s_aParserMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructParser, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"openPackage", L"boolean", L"String file", &OpenPackage, 0, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"closePackage", nullptr, L"", &ClosePackage, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"loadForm", L"boolean", L"String file", &LoadForm, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getImageAs", L"Image", L"String id", &GetImageAs, VNFunctionPrototype::flagConst, 0, 0,
     nullptr},
    {ClassLib::memberMethod, L"buildImageAtlas", L"int", L"int nMaxAtlasSize = 2048, int nReqBatchCount = 3",
     &BuildImageAtlas, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"createFormedSprite", L"Sprite",
     L"String id, boolean fBuffered = false, long nBufFlags = 0", &CreateFormedSprite, VNFunctionPrototype::flagConst,
     0, 0, nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

} // namespace

VNBasicFormParserClass::VNBasicFormParserClass(VNClass *pMetaclass)
    : RGenericNativeObjectClass(pMetaclass, c_wszBasicFormParser)
{}

VNBasicFormParserClass::~VNBasicFormParserClass() {}

void VNBasicFormParserClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aParserMembers);
}

bool VNBasicFormParserClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KGLBasicFormParser>(pObject) != nullptr;
}

// Only constructs the class object; the script members come when DefineMembers runs.
VNClass *MakeBasicFormParserClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNBasicFormParserClass(pMetaclass);
}

} // namespace Velnor
