/*
 * Holds a script value that compiles a usage pattern and matches text against it, together with
 * the natives and the class object that expose it to scripts. Every new usage text goes through
 * Compile: the constructor native calls it with a tracer, CloneDeep with a logger it discards, and
 * OperatorMove and setUsage through CompileOrRaise, which turns the first logged error into a
 * script exception. Matching for parse and parseNext runs through MatchWith, which reports by its
 * return value, null standing for a match. The natives check their this before their arguments and
 * return null with the exception pending when such a check fails. DefineMembers binds them to
 * their script names.
 */
#include "velnor/system/vn_usage_matcher.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_string_parser.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_string.h"
#include "velnor/system/vn_string_parser.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNUsageMatcher, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNUsageMatcherClass, Velnor::VNClass)

namespace Velnor {

namespace {

// The message of the first error the logger recorded, empty without one.
KSystem::KString FirstError(const KSystem::KParserErrorLogger &logger)
{
    // The count is tested first so that record 0 is asked for only when something was logged.
    const KSystem::KParserErrorLogger::ErrorRecord *pRecord =
        logger.GetErrorCount() != 0 ? logger.GetErrorAt(0) : nullptr;
    return pRecord != nullptr ? pRecord->strMessage : KSystem::KString();
}

} // namespace

// The value ------------------------------------------------------------------------------

VNUsageMatcher::VNUsageMatcher(VNClass *pClass) : VNObject(pClass, typeOther) {}

VNUsageMatcher::~VNUsageMatcher() {}

const wchar_t *VNUsageMatcher::GetScriptClassName()
{
    return L"UsageMatcher";
}

// The matcher passes for a string whose text is its usage, which ToString supplies.
bool VNUsageMatcher::IsString()
{
    return true;
}

bool VNUsageMatcher::ToString(KSystem::KString &strText)
{
    strText = m_strUsage;
    return true;
}

void VNUsageMatcher::WriteDump(KSystem::KFileInterface *pOutput, int32_t, const wchar_t *)
{
    if (pOutput == nullptr)
        return;
    KSystem::KString strLine(L"usage \"");
    strLine.Append(m_strUsage);
    strLine.AppendChar(L'"');
    pOutput->GetOutputStream()->WriteText(strLine, 1);
}

// The compiled pattern and its text are dropped together, so a reused value never shows a usage
// text it no longer matches by.
void VNUsageMatcher::ResetForReuse(VNContext *pContext)
{
    m_matcher.Clear();
    m_strUsage.FreeString();
    VNObject::ResetForReuse(pContext);
}

// The compiled pattern is rebuilt from the text rather than copied. An empty text needs no
// compile, because a new matcher starts without a usage.
VNObject *VNUsageMatcher::CloneDeep(VNContext *)
{
    VNUsageMatcher *pCopy = new VNUsageMatcher(m_pClass);
    if (m_strUsage.GetLength() != 0)
    {
        // The copy's compile reports nowhere: the usage compiled here once.
        KSystem::KParserErrorLogger ignored;
        pCopy->Compile(m_strUsage, &ignored);
    }
    return pCopy;
}

// Assignment works on the text of the right-hand value, so another UsageMatcher can be assigned
// too: its ToString gives the usage to compile. A null value, or one without a text, raises and
// leaves this matcher as it was.
VNObject *VNUsageMatcher::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    VNObject *pValue = pOther != nullptr ? pOther->Dereference() : nullptr;
    KSystem::KString strUsage;
    if (pValue == nullptr || !pValue->ToString(strUsage))
    {
        pContext->ThrowException(L"文字列へ変換できません");
        return nullptr;
    }
    // The result is not tested: after a failed compile the exception is already pending, and the
    // matcher is still returned as the value of the assignment.
    CompileOrRaise(pContext, strUsage);
    return AddRef();
}

bool VNUsageMatcher::Compile(const KSystem::KString &strUsage, KSystem::KParserErrorInterface *pSink)
{
    // An empty usage text stands for no usage: nothing then matches.
    KSystem::KString strText(strUsage);
    const wchar_t *pwszUsage = strText.GetTerminatedText();
    // An empty text clears the matcher and counts as success, so setting "" is the way to remove a
    // usage. SetUsage reports failure by a value other than 0.
    if (pwszUsage == nullptr || pwszUsage[0] == 0)
        m_matcher.Clear();
    else if (m_matcher.SetUsage(pwszUsage, pSink) != 0)
        return false;
    // Reached only after success, which keeps the text in step with the last usage accepted; the
    // failing branch above must return before it.
    m_strUsage = strUsage;
    return true;
}

// A fresh logger is used for each call, so the message raised belongs to this compile and not to
// an earlier one.
bool VNUsageMatcher::CompileOrRaise(VNContext *pContext, const KSystem::KString &strUsage)
{
    KSystem::KParserErrorLogger logger;
    if (Compile(strUsage, &logger))
        return true;
    KSystem::KString strMessage = FirstError(logger);
    const wchar_t *pwszMessage = strMessage.GetTerminatedText();
    // Failure must always raise, since callers ignore the returned false; without a recorded
    // message the exception carries an empty text.
    pContext->ThrowException(pwszMessage != nullptr ? pwszMessage : L"");
    return false;
}

// The natives -----------------------------------------------------------------------------

namespace {

// this as a matcher, or null after raising "UsageMatcher.<member> 関数の
// this が UsageMatcher ではありません" (a null member: the constructor's
// message).
VNUsageMatcher *MatcherOf(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember)
{
    VNUsageMatcher *pMatcher = pThis != nullptr ? KSystem::TypedCast<VNUsageMatcher>(pThis->Dereference()) : nullptr;
    // An exception that is already pending is kept rather than replaced by this message; the
    // caller gets null either way.
    if (pMatcher == nullptr && !pContext->HasException())
    {
        KSystem::KString strMessage(L"UsageMatcher");
        // With L"find" the message begins "UsageMatcher.find 関数の this が"; with null it begins
        // "UsageMatcher 構築関数の this が".
        if (pwszMember != nullptr)
        {
            strMessage.AppendChar(L'.');
            strMessage.AppendText(pwszMember);
            strMessage.AppendText(L" 関数");
        }
        else
            strMessage.AppendText(L" 構築関数");
        strMessage.AppendText(L"の this が UsageMatcher ではありません");
        pContext->ThrowException(strMessage.GetTerminatedText());
    }
    return pMatcher;
}

// The script parser argument, or null after raising the member's
// NullPointerException.
VNStringParser *ParserArgument(VNContext *pContext, VNObject **ppArguments, uint32_t nArguments,
                               const wchar_t *pwszMember)
{
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    VNStringParser *pParser = pValue != nullptr ? KSystem::TypedCast<VNStringParser>(pValue) : nullptr;
    // A value of another class fails the cast and takes the same path as a null argument.
    if (pParser == nullptr)
    {
        KSystem::KString strMessage(L"UsageMatcher.");
        strMessage.AppendText(pwszMember);
        strMessage.AppendText(L" 関数の引数が null です");
        pContext->ThrowException(strMessage.GetTerminatedText(), L"NullPointerException");
    }
    return pParser;
}

// Matches from the parser's index: null on a match, the parameters stored
// into the array (when given) from index 0; else the first error's text.
VNObject *MatchWith(VNContext *pContext, VNUsageMatcher *pMatcher, KSystem::KStringParser &parser, VNObject *pArray)
{
    KSystem::KObjectArray<KSystem::KString> params;
    KSystem::KParserErrorLogger logger;
    // Match returns 0 for a match. On failure the function leaves before the store loop, so the
    // script's array keeps its contents.
    if (pMatcher->Matcher().Match(parser, &params, &logger) != 0)
        return VNString::NewOfText(pContext, FirstError(logger));
    if (pArray == nullptr)
        return nullptr;
    // Only the indexes below the number of parameters are written; a longer array keeps its later
    // elements.
    for (uint32_t i = 0; i < params.GetLength(); i++)
    {
        KSystem::KString *pParam = params[i];
        // A null parameter is stored as null and not skipped, so the others keep their positions:
        // of three parameters with the second null, the third still lands at index 2. The result
        // of each store is released at once because nobody uses it.
        if (pParam != nullptr)
            pContext->ReleaseObject(pArray->SetElementAt(pContext, i, VNString::NewOfText(pContext, *pParam)));
        else
            pContext->ReleaseObject(pArray->SetElementAt(pContext, i, nullptr));
    }
    return nullptr;
}

VNObject *InitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNUsageMatcher *pMatcher = MatcherOf(pContext, pThis, nullptr);
    if (pMatcher == nullptr)
        return nullptr;
    KSystem::KString strUsage;
    // With a null default, an argument without a text leaves strUsage empty, and Compile then
    // takes its branch for no usage instead of failing.
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strUsage, 0, nullptr);
    // A usage that does not compile is only traced: the constructed
    // matcher stays without usage.
    KSystem::KParserErrorTracer tracer;
    pMatcher->Compile(strUsage, &tracer);
    return nullptr;
}

VNObject *SetUsageNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNUsageMatcher *pMatcher = MatcherOf(pContext, pThis, L"setUsage");
    if (pMatcher == nullptr)
        return nullptr;
    KSystem::KString strUsage;
    // As in the constructor, a null argument becomes an empty text and so removes the present
    // usage.
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strUsage, 0, nullptr);
    pMatcher->CompileOrRaise(pContext, strUsage);
    return nullptr;
}

VNObject *ParseNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNUsageMatcher *pMatcher = MatcherOf(pContext, pThis, L"parse");
    if (pMatcher == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strText;
    args.GetStringAt(strText, 0, nullptr);
    // This parser lives for one call only, so parse starts afresh on its text each time and the
    // script cannot go on from where the match stopped; parseNext serves that purpose.
    KSystem::KStringParser parser(strText);
    return MatchWith(pContext, pMatcher, parser, args.GetObjectAt(1));
}

VNObject *ParseNextNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNUsageMatcher *pMatcher = MatcherOf(pContext, pThis, L"parse");
    if (pMatcher == nullptr)
        return nullptr;
    VNStringParser *pParser = ParserArgument(pContext, ppArguments, nArguments, L"parseNext");
    if (pParser == nullptr)
        return nullptr;
    // The script's own parser is passed by reference, not a copy, so any move of its index during
    // the match is seen by the next call on it.
    return MatchWith(pContext, pMatcher, pParser->Parser(),
                     VNContext::KArgList(ppArguments, nArguments).GetObjectAt(1));
}

VNObject *FindNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNUsageMatcher *pMatcher = MatcherOf(pContext, pThis, L"find");
    if (pMatcher == nullptr)
        return nullptr;
    VNStringParser *pParser = ParserArgument(pContext, ppArguments, nArguments, L"find");
    if (pParser == nullptr)
        return nullptr;
    VNObject *pType = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(1);
    int64_t nType = 0;
    // A missing, null or non-integer type falls back to 0; the value is reset because a failed
    // AsInteger is not relied on to leave it alone.
    if (pType == nullptr || !pType->AsInteger(nType))
        nType = 0;
    KSystem::KStringParser &parser = pParser->Parser();
    // Without a usage the answer is -1 and Find is not called, so the parser is left untouched.
    const int nFound = pMatcher->Matcher().HasUsage() ? pMatcher->Matcher().Find(parser, (int)nType) : -1;
    return pContext->NewInteger(nFound, VNInteger::kindInt64);
}

} // namespace

// The class object --------------------------------------------------------------------------

VNUsageMatcherClass::VNUsageMatcherClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"UsageMatcher", 0) {}

VNUsageMatcherClass::~VNUsageMatcherClass() {}

void VNUsageMatcherClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNUsageMatcher(this));
    // The declaration of find below names UsageMatcher.utWildCardToken as its default argument, so
    // a constant renamed here must be renamed there as well.
    DefineIntegerConstant(pContext, L"utWildCardToken", KSystem::KUsageMatcher::utWildCardToken, attrConstant);
    DefineIntegerConstant(pContext, L"utWildCardUsage", KSystem::KUsageMatcher::utWildCardUsage, attrConstant);
    DefineIntegerConstant(pContext, L"utWildCardExpression", KSystem::KUsageMatcher::utWildCardExpression,
                          attrConstant);
    KSystem::KParserErrorTracer tracer;
    AddNativeMethod(pContext, &tracer, L"<init>", nullptr, L"String usage", &InitNative);
    AddNativeMethod(pContext, &tracer, L"setUsage", nullptr, L"String usage", &SetUsageNative);
    // The three matching members are flagged const because they leave the usage alone; the
    // constructor and setUsage replace it and carry no such flag.
    AddNativeMethod(pContext, &tracer, L"parse", L"String", L"String text, String[] aParams = null", &ParseNative,
                    VNFunctionPrototype::flagConst);
    AddNativeMethod(pContext, &tracer, L"parseNext", L"String", L"StringParser parser, String[] aParams = null",
                    &ParseNextNative, VNFunctionPrototype::flagConst);
    AddNativeMethod(pContext, &tracer, L"find", L"int",
                    L"StringParser parser, int typeWildCard = UsageMatcher.utWildCardToken", &FindNative,
                    VNFunctionPrototype::flagConst);
}

} // namespace Velnor
