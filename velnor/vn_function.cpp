/*
 * Describes callable functions by their prototypes and groups the prototypes into function objects
 * that act as overload sets. An argument text is parsed into a script tree, read through a code
 * stream and stored as parallel lists of classes, names and defaults. AddPrototype then places the
 * finished prototype in a function object, and FindPrototype later picks the first one that
 * accepts the values of a call. A function object owns its prototypes and gives them up through
 * Discard, because a machine may still be marking one that has been replaced or removed.
 */
#include "velnor/vn_function.h"

#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string_parser.h"
#include "win32/kovara/ksys_critical_section.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNFunctionPrototype, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNFunctionObject, Velnor::VNDynamicObject)

namespace Velnor {

VNObject *VNObjectFinalizeNative(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return nullptr;
}

// Prototype ------------------------------------------------------------------------

VNFunctionPrototype::VNFunctionPrototype()
    : m_nFlags(0), m_nSecondWord(0), m_pReturnClass(nullptr), m_pScope(nullptr), m_pBody(nullptr),
      m_nEntryAddress(~0ull), m_pfnNative(nullptr), m_nNativeData(0), m_nAnnotation(0), m_nReserved(0), m_nArrowType(0),
      m_pOwnerClass(nullptr), m_pFunction(nullptr), m_pwszHelp(nullptr), m_bCompileAttempted(false),
      m_pMarkingMachine(nullptr), m_pReplacement(nullptr), m_bRetired(false)
{}

// The copy has its own name strings and its own counts on the scope and the defaults, while the
// body, classes and help text are shared pointers. Marking, replacement and retirement concern the
// original object only and start empty. The function pointer still names the source's function
// until the caller changes it, as CloneDeep does.
VNFunctionPrototype::VNFunctionPrototype(const VNFunctionPrototype &prototype)
    : NSLObject(), m_nFlags(prototype.m_nFlags), m_nSecondWord(prototype.m_nSecondWord),
      m_pReturnClass(prototype.m_pReturnClass), m_pScope(prototype.m_pScope), m_pBody(prototype.m_pBody),
      m_nEntryAddress(prototype.m_nEntryAddress), m_pfnNative(prototype.m_pfnNative),
      m_nNativeData(prototype.m_nNativeData), m_nAnnotation(prototype.m_nAnnotation),
      m_nReserved(prototype.m_nReserved), m_nArrowType(prototype.m_nArrowType), m_pOwnerClass(prototype.m_pOwnerClass),
      m_pFunction(prototype.m_pFunction), m_pwszHelp(prototype.m_pwszHelp),
      m_bCompileAttempted(prototype.m_bCompileAttempted), m_pMarkingMachine(nullptr), m_pReplacement(nullptr),
      m_bRetired(false)
{
    if (m_pScope != nullptr)
        m_pScope->AddRef();
    for (uint32_t i = 0; i < prototype.GetArgumentCount(); i++)
    {
        AddArgument(prototype.m_arrayClasses[i], prototype.GetArgumentName(i));
        VNObject *pDefault = prototype.GetArgumentDefault(i);
        // SetDefault takes over a count, so one is added here and the source keeps its own.
        if (pDefault != nullptr)
            SetDefault(i, pDefault->AddRef());
    }
}

// Gives back what the prototype owns: the scope count, the name strings and the default counts.
// The body, classes and help text are borrowed and left alone.
VNFunctionPrototype::~VNFunctionPrototype()
{
    ReleaseScope();
    for (uint32_t i = 0; i < m_arrayNames.GetLength(); i++)
        delete m_arrayNames[i];
    for (uint32_t i = 0; i < m_arrayDefaults.GetLength(); i++)
        VNObject::Release(m_arrayDefaults[i]);
}

// Follows replacements to the prototype in force. If A was retired for B and B for C, a call on A
// returns C; a retired prototype without a replacement returns itself.
VNFunctionPrototype *VNFunctionPrototype::GetCurrent()
{
    // A replacement of a retired prototype is marked in turn, so every link
    // of the chain stays valid while the modules exist.
    VNFunctionPrototype *pPrototype = this;
    while (pPrototype->m_bRetired && pPrototype->m_pReplacement != nullptr)
        pPrototype = pPrototype->m_pReplacement;
    return pPrototype;
}

// The way to drop a prototype that may have been in use. One marked by a machine is handed to that
// machine along with its replacement; an unmarked one is deleted at once. The caller must not use
// the pointer afterwards in either case.
void VNFunctionPrototype::Discard(VNFunctionPrototype *pPrototype, VNFunctionPrototype *pReplacement)
{
    if (pPrototype == nullptr)
        return;
    if (pPrototype->m_pMarkingMachine != nullptr)
        pPrototype->m_pMarkingMachine->RetirePrototype(pPrototype, pReplacement);
    else
        delete pPrototype;
}

void VNFunctionPrototype::ReleaseScope()
{
    // The member is cleared before the release, so code that runs during the release no longer
    // finds the scope here, and a second call cannot give the same count back twice.
    VNObject *pScope = m_pScope;
    m_pScope = nullptr;
    VNObject::Release(pScope);
}

void VNFunctionPrototype::ClearArguments()
{
    for (uint32_t i = 0; i < m_arrayNames.GetLength(); i++)
        delete m_arrayNames[i];
    for (uint32_t i = 0; i < m_arrayDefaults.GetLength(); i++)
        VNObject::Release(m_arrayDefaults[i]);
    m_arrayNames.RemoveAll();
    m_arrayDefaults.RemoveAll();
    m_arrayClasses.RemoveAll();
    // The variadic flag comes from the argument list, so it goes with it; the other flags stay.
    m_nFlags &= ~flagVariadic;
}

namespace {

// Errors of an argument list carry no place of their own.
void ReportArgumentError(KSystem::KParserErrorInterface *pErrors, const wchar_t *pwszMessage)
{
    if (pErrors == nullptr)
        return;
    KSystem::KStringParser parser;
    parser.AttachString(L"", 0);
    pErrors->OnError(&parser, pwszMessage);
}

// A pending exception of the context becomes a report; true when there was
// one.
bool ReportException(VNContext *pContext, KSystem::KParserErrorInterface *pErrors)
{
    // The exception is taken out of the context even when there is no sink, so the caller can
    // carry on with nothing pending. The count that comes with it is given back below, once the
    // message has been delivered.
    VNObject *pException = pContext->TakeException();
    if (pException == nullptr)
        return false;
    KSystem::KString strMessage;
    // An exception that cannot be turned into text is reported by its class name.
    if (!pException->ToString(strMessage))
        strMessage = pException->GetScriptClassName();
    const wchar_t *pwszMessage = strMessage.GetTerminatedText();
    ReportArgumentError(pErrors, pwszMessage != nullptr ? pwszMessage : L"");
    pContext->ReleaseObject(pException);
    return true;
}

} // namespace

int VNFunctionPrototype::ParseArguments(VNContext *pContext, const wchar_t *pwszText,
                                        KSystem::KParserErrorInterface *pErrors)
{
    // Old arguments go first, so a null text leaves an empty list and counts as success. After a
    // failure the arguments read before the error are still in the list, which is why NewNative
    // deletes the whole prototype.
    ClearArguments();
    if (pwszText == nullptr)
        return 0;
    VNScript script;
    if (script.ParseDetached(pContext, pwszText, pErrors) != 0)
        return 1;
    VNCodeStream stream(&script);
    int nResult = ParseArgumentList(pContext, stream, pErrors);
    // Evaluating a default leaves the context's code place in this tree,
    // which goes now: a later report must not walk it.
    pContext->ForgetPlacesIn(&script);
    return nResult;
}

int VNFunctionPrototype::ParseArgumentList(VNContext *pContext, VNCodeStream &stream,
                                           KSystem::KParserErrorInterface *pErrors)
{
    enum : int32_t
    {
        keyVoid = 31,
        opAssign = 25,
        opComma = 44,
    };
    if (stream.AtEnd())
        return 0;
    // The keyword void is valid only as the whole list; anything after it is an error. It leaves
    // the argument count at zero, just as an empty list does.
    if (stream.TakeKeyword(keyVoid) != nullptr)
    {
        if (stream.AtEnd())
            return 0;
        ReportArgumentError(pErrors, L"void 指定の書式が不正です");
        return 1;
    }
    // Each round reads a type, a name, an optional default and a comma. Two typed names, the
    // second with "= 2", followed by "..." give two arguments, a default at index 1 and the
    // variadic flag; the dots themselves add no argument.
    while (!stream.AtEnd())
    {
        // Tested before the type and name, because the dots have neither. They must end the list,
        // so reading stops here.
        if (stream.TakeSymbol(L"...") != nullptr)
        {
            if (!stream.AtEnd())
            {
                ReportArgumentError(pErrors, L"引数が ... で終わっていません");
                return 1;
            }
            m_nFlags |= flagVariadic;
            return 0;
        }
        VNClass *pClass = pContext->ParseTypeSpec(stream);
        // Checked before the name is read, so that a type error is reported as such and not as a
        // missing name.
        if (ReportException(pContext, pErrors))
            return 1;
        VNCodeSymbol *pName = stream.TakeSymbol();
        if (pName == nullptr)
        {
            ReportArgumentError(pErrors, L"引数名が指定されていません");
            return 1;
        }
        VNObject *pDefault = nullptr;
        if (stream.TakeOperator(opAssign) != nullptr)
        {
            pDefault = pContext->Evaluate(stream, 1);
            // A default that raises is reported, but the list goes on: the argument is added
            // without a default and a call must supply it.
            if (ReportException(pContext, pErrors))
            {
                pContext->ReleaseObject(pDefault);
                pDefault = nullptr;
            }
        }
        // Taken before AddArgument lengthens the list, so it is the index of the new argument.
        uint32_t nIndex = GetArgumentCount();
        AddArgument(pClass, pName->GetName().GetBuffer());
        if (pDefault != nullptr)
            SetDefault(nIndex, pDefault);
        if (!stream.AtEnd() && stream.TakeOperator(opComma) == nullptr)
        {
            ReportArgumentError(pErrors, L"引数が ',' で区切られていません");
            return 1;
        }
    }
    return 0;
}

// Library declarations -----------------------------------------------------------------

VNFunctionPrototype *VNFunctionPrototype::NewNative(VNContext *pContext, KSystem::KParserErrorInterface *pTracer,
                                                    const wchar_t *pwszReturnType, const wchar_t *pwszParameters,
                                                    VNNativeMethod pfnNative)
{
    if (pContext == nullptr)
        return nullptr;
    VNClass *pReturnClass = nullptr;
    // The return type is parsed before anything is allocated, so a bad type leaves nothing to
    // free.
    if (pContext->ParseDeclaredType(pwszReturnType, pTracer, pReturnClass) != 0)
        return nullptr;
    VNFunctionPrototype *pPrototype = new VNFunctionPrototype();
    if (pPrototype == nullptr)
        return nullptr;
    if (pPrototype->ParseArguments(pContext, pwszParameters, pTracer) != 0)
    {
        delete pPrototype;
        return nullptr;
    }
    pPrototype->m_pReturnClass = pReturnClass;
    pPrototype->m_pfnNative = pfnNative;
    pPrototype->m_nNativeData = 0;
    return pPrototype;
}

VNFunctionPrototype *VNGenericObject::DefineNativeFunction(VNContext *pContext, KSystem::KParserErrorInterface *pTracer,
                                                           const wchar_t *pwszName, const wchar_t *pwszReturnType,
                                                           const wchar_t *pwszParameters, VNNativeMethod pfnNative,
                                                           const wchar_t *pwszHelp)
{
    // A null name or a failed parse ends here, before the object's members are touched.
    VNFunctionPrototype *pPrototype =
        pwszName != nullptr
            ? VNFunctionPrototype::NewNative(pContext, pTracer, pwszReturnType, pwszParameters, pfnNative)
            : nullptr;
    if (pPrototype == nullptr)
        return nullptr;
    pPrototype->m_pwszHelp = pwszHelp;

    // Only a function object among this object's own members takes the
    // overload: the lookup of a class or scope also reaches its base and
    // outer scopes, whose functions must not change.  The machine guards
    // its own members with the engine-wide lock, so the table is read under
    // it.
    KSystem::LockGlobalCriticalSection();
    VNObject *pMember = VNGenericObject::GetMember(pContext, pwszName);
    KSystem::UnlockGlobalCriticalSection();
    // The member may be a reference, so the function is looked for behind it. The count stays with
    // pMember, which is what gets released at the end.
    VNFunctionObject *pFunction =
        KSystem::TypedCast<VNFunctionObject>(pMember != nullptr ? pMember->Dereference() : nullptr);
    // No function under this name yet: the looked-up member is given back and a new function
    // object is defined in its place.
    if (pFunction == nullptr)
    {
        pContext->ReleaseObject(pMember);
        pFunction = new VNFunctionObject(pContext->GetClassAt(VNContext::classFunction));
        if (pFunction == nullptr)
        {
            delete pPrototype;
            return nullptr;
        }
        pFunction->SetName(pwszName);
        pMember = DefineMember(pContext, pwszName, pFunction);
        if (pMember == nullptr)
        {
            // A member of the name that is no function ("は二重定義です").
            pContext->ReportPendingException(pTracer);
            delete pPrototype;
            return nullptr;
        }
    }
    // With replacement on, declaring the same argument types again puts the new native function in
    // place of the old one instead of adding an overload.
    pFunction->AddPrototype(pPrototype, true);
    // AddPrototype returns -1 both for a new entry and for a failed insertion, so its result
    // cannot tell them apart. The list is searched instead, comparing addresses only, since a
    // prototype that was not kept has already been deleted.
    bool bKept = false;
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount() && !bKept; i++)
        bKept = pFunction->GetPrototypeAt(i) == pPrototype;
    pContext->ReleaseObject(pMember);
    return bKept ? pPrototype : nullptr;
}

// Classes and names grow together so that one index serves both; a nameless argument still takes a
// null entry.
void VNFunctionPrototype::AddArgument(VNClass *pClass, const wchar_t *pwszName)
{
    m_arrayClasses.Add(pClass);
    m_arrayNames.Add(pwszName != nullptr ? new KSystem::KString(pwszName) : nullptr);
}

// Takes over the caller's count on the value, also on failure. Missing entries are filled with
// null: setting index 2 on an empty list makes three entries, the first two without a default.
void VNFunctionPrototype::SetDefault(uint32_t nIndex, VNObject *pDefault)
{
    while (m_arrayDefaults.GetLength() <= nIndex)
    {
        if (m_arrayDefaults.Add(nullptr) < 0)
        {
            VNObject::Release(pDefault);
            return;
        }
    }
    // The new value is in its slot before the old one is released, so the list never holds a
    // released object.
    VNObject *pOld = m_arrayDefaults[nIndex];
    m_arrayDefaults[nIndex] = pDefault;
    VNObject::Release(pOld);
}

VNClass *VNFunctionPrototype::GetArgumentClass(uint32_t nIndex) const
{
    return nIndex < m_arrayClasses.GetLength() ? m_arrayClasses[nIndex] : nullptr;
}

const wchar_t *VNFunctionPrototype::GetArgumentName(uint32_t nIndex) const
{
    // Null means the argument has no name, while a name without a buffer comes back as an empty
    // string.
    if (nIndex >= m_arrayNames.GetLength() || m_arrayNames[nIndex] == nullptr)
        return nullptr;
    const wchar_t *pwszName = m_arrayNames[nIndex]->GetBuffer();
    return pwszName != nullptr ? pwszName : L"";
}

VNObject *VNFunctionPrototype::GetArgumentDefault(uint32_t nIndex) const
{
    // The defaults list reaches only as far as the last default set, so a later index simply has
    // none.
    return nIndex < m_arrayDefaults.GetLength() ? m_arrayDefaults[nIndex] : nullptr;
}

// Tells whether a call with these values fits. With three arguments and a default only on the
// last, two values pass, but one value fails because index 1 has no default. Extra values need the
// variadic flag and are not checked for type, and an argument without a class takes any value.
bool VNFunctionPrototype::Accepts(VNObject **ppValues, uint32_t nCount) const
{
    uint32_t n = GetArgumentCount();
    bool bVariadic = (m_nFlags & flagVariadic) != 0;
    if (nCount > n && !bVariadic)
        return false;
    for (uint32_t i = nCount; i < n; i++)
    {
        if (GetArgumentDefault(i) == nullptr)
            return false;
    }
    for (uint32_t j = 0; j < nCount && j < n; j++)
    {
        VNClass *pClass = m_arrayClasses[j];
        if (pClass != nullptr && !pClass->AcceptsValue(ppValues[j], 0))
            return false;
    }
    return true;
}

// Only the argument classes, their number and the variadic flag count. Names, defaults and the
// return class are ignored, so two prototypes that differ in nothing else cannot stand side by
// side as overloads.
bool VNFunctionPrototype::SameSignature(const VNFunctionPrototype *pOther) const
{
    if (pOther == nullptr || GetArgumentCount() != pOther->GetArgumentCount() ||
        ((m_nFlags ^ pOther->m_nFlags) & flagVariadic) != 0)
        return false;
    for (uint32_t i = 0; i < GetArgumentCount(); i++)
    {
        if (m_arrayClasses[i] != pOther->m_arrayClasses[i])
            return false;
    }
    return true;
}

// Compares what would run, by identity of body, entry address, native function and native data;
// the arguments play no part.
bool VNFunctionPrototype::SameImplementation(const VNFunctionPrototype *pOther) const
{
    return pOther != nullptr && m_pBody == pOther->m_pBody && m_nEntryAddress == pOther->m_nEntryAddress &&
           m_pfnNative == pOther->m_pfnNative && m_nNativeData == pOther->m_nNativeData;
}

void VNFunctionPrototype::FormatArguments(KSystem::KString &strText) const
{
    strText = nullptr;
    for (uint32_t i = 0; i < GetArgumentCount(); i++)
    {
        if (i != 0)
            strText.AppendText(L", ");
        VNClass *pClass = m_arrayClasses[i];
        const wchar_t *pwszName = GetArgumentName(i);
        if (pClass != nullptr)
        {
            strText.Append(pClass->GetQualifiedName());
            if (pwszName != nullptr)
                strText.AppendChar(L' ');
        }
        if (pwszName != nullptr)
            strText.AppendText(pwszName);
        VNObject *pDefault = GetArgumentDefault(i);
        KSystem::KString strDefault;
        // A default whose text is empty or cannot be made is left out together with its equals
        // sign.
        if (pDefault != nullptr && pDefault->ToString(strDefault) && strDefault.GetLength() != 0)
        {
            strText.AppendText(L" = ");
            strText.Append(strDefault);
        }
    }
    // The separator is needed only after other arguments; a purely variadic list reads "...".
    if ((m_nFlags & flagVariadic) != 0)
        strText.AppendText(strText.GetLength() != 0 ? L", ..." : L"...");
}

// Function object ----------------------------------------------------------------------

VNFunctionObject::VNFunctionObject(VNClass *pClass)
    : VNDynamicObject(pClass), m_pStaticClass(nullptr), m_pDefault(nullptr)
{
    m_nTypeId = typeFunction;
}

VNFunctionObject::VNFunctionObject(VNFunctionPrototype *pPrototype, VNClass *pClass) : VNFunctionObject(pClass)
{
    if (pPrototype != nullptr)
        AddPrototype(pPrototype, true);
}

VNFunctionObject::~VNFunctionObject()
{
    DeletePrototypes();
}

void VNFunctionObject::DeletePrototypes()
{
    for (uint32_t i = 0; i < m_arrayPrototypes.GetLength(); i++)
        VNFunctionPrototype::Discard(m_arrayPrototypes[i], nullptr);
    m_arrayPrototypes.RemoveAll();
    // The default is a borrowed pointer to one of the prototypes just dropped, so it must not
    // outlive them.
    m_pDefault = nullptr;
}

const wchar_t *VNFunctionObject::GetScriptClassName()
{
    return L"Function";
}

void VNFunctionObject::ResetForReuse(VNContext *pContext)
{
    VNDynamicObject::ResetForReuse(pContext);
    // Scopes go first: a prototype handed to a marking machine is not deleted here and would
    // otherwise keep its scope.
    ReleasePrototypeScopes();
    DeletePrototypes();
}

// Each prototype is copied, so the two functions can later gain or lose overloads independently.
// The copy's default is its first prototype, whichever one the source used.
VNObject *VNFunctionObject::CloneDeep(VNContext *pContext)
{
    VNFunctionObject *pCopy = new VNFunctionObject(m_pClass);
    if (pCopy == nullptr)
        return nullptr;
    pCopy->CopyFrom(pContext, this);
    pCopy->m_strName = m_strName;
    pCopy->m_pStaticClass = m_pStaticClass;
    for (uint32_t i = 0; i < m_arrayPrototypes.GetLength(); i++)
    {
        VNFunctionPrototype *pPrototype = new VNFunctionPrototype(*m_arrayPrototypes[i]);
        if (pPrototype == nullptr)
            continue;
        // The copied pointer still names the source function, so it is set to the new owner.
        pPrototype->m_pFunction = pCopy;
        if (pCopy->m_arrayPrototypes.Add(pPrototype) < 0)
            delete pPrototype;
    }
    pCopy->m_pDefault = pCopy->GetPrototypeAt(0);
    return pCopy;
}

VNObject *VNFunctionObject::Clone(VNContext *pContext)
{
    return CloneDeep(pContext);
}

int VNFunctionObject::IndexOfSameSignature(const VNFunctionPrototype *pPrototype) const
{
    for (uint32_t i = 0; i < m_arrayPrototypes.GetLength(); i++)
    {
        if (m_arrayPrototypes[i]->SameSignature(pPrototype))
            return (int)i;
    }
    return -1;
}

VNFunctionPrototype *VNFunctionObject::FindSameSignature(const VNFunctionPrototype *pPrototype) const
{
    int nIndex = IndexOfSameSignature(pPrototype);
    return nIndex >= 0 ? m_arrayPrototypes[(uint32_t)nIndex] : nullptr;
}

// True only when the overload with the same argument types also runs the same code; a matching
// signature alone is not enough.
bool VNFunctionObject::HasPrototype(const VNFunctionPrototype *pPrototype) const
{
    VNFunctionPrototype *pSame = FindSameSignature(pPrototype);
    return pSame != nullptr && pSame->SameImplementation(pPrototype);
}

// Compares position by position, so the same overloads in another order count as different
// functions.
bool VNFunctionObject::IsSameFunction(const VNFunctionObject *pOther) const
{
    if (pOther == nullptr || pOther->GetPrototypeCount() != GetPrototypeCount())
        return false;
    for (uint32_t i = 0; i < GetPrototypeCount(); i++)
    {
        if (!m_arrayPrototypes[i]->SameImplementation(pOther->m_arrayPrototypes[i]))
            return false;
    }
    return true;
}

// Takes ownership of the prototype in every case; without replacement, one whose signature is
// already present is deleted. The result is the index of the entry that had the same signature, or
// -1 if there was none, so -1 alone does not mean failure.
int VNFunctionObject::AddPrototype(VNFunctionPrototype *pPrototype, bool bReplace)
{
    pPrototype->m_pFunction = this;
    int nIndex = IndexOfSameSignature(pPrototype);
    if (nIndex < 0)
    {
        // Inserts behind the leading run of prototypes with the same owner class. With owners A,
        // A, B a new one of A goes to index 2, while one of C goes to index 0. FindPrototype
        // searches from the front, so this order decides which overload is tried first.
        uint32_t nAt = 0;
        while (nAt < m_arrayPrototypes.GetLength() && m_arrayPrototypes[nAt] != nullptr &&
               m_arrayPrototypes[nAt]->m_pOwnerClass == pPrototype->m_pOwnerClass)
            nAt++;
        if (m_arrayPrototypes.InsertAt(nAt, pPrototype) < 0)
        {
            delete pPrototype;
            return -1;
        }
    }
    else if (bReplace)
    {
        VNFunctionPrototype *pOld = m_arrayPrototypes[(uint32_t)nIndex];
        // Cleared here so that the new prototype becomes the default below instead of the pointer
        // staying on the old one.
        if (pOld == m_pDefault)
            m_pDefault = nullptr;
        // The slot is overwritten before the old prototype is discarded, and the new one is passed
        // along as its replacement.
        m_arrayPrototypes[(uint32_t)nIndex] = pPrototype;
        VNFunctionPrototype::Discard(pOld, pPrototype);
    }
    else
    {
        delete pPrototype;
        return nIndex;
    }
    if (m_pDefault == nullptr)
        m_pDefault = pPrototype;
    return nIndex;
}

// The first match wins, with no ranking by closeness of types, so a general overload placed early
// hides a more specific one behind it. Null means that none accepts the values.
VNFunctionPrototype *VNFunctionObject::FindPrototype(VNObject **ppArguments, uint32_t nCount) const
{
    for (uint32_t i = 0; i < m_arrayPrototypes.GetLength(); i++)
    {
        if (m_arrayPrototypes[i]->Accepts(ppArguments, nCount))
            return m_arrayPrototypes[i];
    }
    return nullptr;
}

// Drops only the scope counts; the prototypes stay in the list.
void VNFunctionObject::ReleasePrototypeScopes()
{
    for (uint32_t i = 0; i < m_arrayPrototypes.GetLength(); i++)
        m_arrayPrototypes[i]->ReleaseScope();
}

// Changes the owner without reordering the list; it affects where AddPrototype inserts later
// prototypes.
void VNFunctionObject::SetOwnerClass(VNClass *pClass)
{
    for (uint32_t i = 0; i < m_arrayPrototypes.GetLength(); i++)
        m_arrayPrototypes[i]->m_pOwnerClass = pClass;
}

} // namespace Velnor
