/*
 * Gives scripts a text scanner: an object holding a text, a current index and a mark, with natives
 * that test, skip and cut out parts of the text. A native usually turns this into a
 * VNStringParser, asks Parser() for the reader, runs one step on it and wraps the result as a
 * script value. The text is either the parser's own or that of an attached VNString, whose text
 * Parser() takes anew while keeping index and mark. Code that reads m_reader therefore has to go
 * through Parser() first. DefineMembers ties the natives to their script names and signatures.
 */
#include "velnor/system/vn_string_parser.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_stream.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_string.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_native_object_class.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStringParser, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStringParserClass, Velnor::VNClass)

namespace Velnor {

// The value ------------------------------------------------------------------------------

void VNStringParser::Reader::Retake(const KSystem::KString &strText)
{
    // The position is saved before AttachString and put back after it, so scanning goes on where
    // it stood although the text was taken anew. SetPosition has to come last because it clamps
    // against the text just attached: with index 8 and a string since changed to "abc", the index
    // becomes 3.
    const uint32_t nIndex = m_nIndex, nMark = m_nMark;
    AttachString(strText);
    SetPosition(nIndex, nMark);
}

void VNStringParser::Reader::SetPosition(uint32_t nIndex, uint32_t nMark)
{
    // Index and mark may equal the length, which is the end position, but not exceed it.
    // ValuesToAsk relies on this after a Retake: it subtracts the index from the length unsigned,
    // and an index left beyond a shortened text would wrap to a huge count.
    m_nIndex = std::min(nIndex, GetLength());
    m_nMark = std::min(nMark, GetLength());
}

// A new parser holds no string and does not read one. Its text comes later, through SetOwnText,
// AttachString, CopyStateOf or OperatorMove.
VNStringParser::VNStringParser(VNClass *pClass)
    : VNObject(pClass, typeOther), m_pAttached(nullptr), m_bReadsAttached(false)
{}

VNStringParser::~VNStringParser()
{
    // The reader lets go of its text while the string it may be attached to is still held; the
    // reference taken in AttachString is given back after that. ReleaseText keeps the same order.
    // Release also gets a null pointer here when nothing was attached.
    m_reader.ReleaseString();
    VNObject::Release(m_pAttached);
}

KSystem::KStringParser &VNStringParser::Parser()
{
    // While a string is attached its text is fetched again on each call, so changes a script made
    // to the string between two calls are seen. It takes both the flag and the pointer; otherwise
    // the reader is returned as it stands, with the parser's own text.
    if (m_bReadsAttached && m_pAttached != nullptr)
        m_reader.Retake(m_pAttached->GetText());
    return m_reader;
}

void VNStringParser::AttachString(VNString *pString)
{
    // The new string is referenced before the old one is released, so attaching the string that is
    // already attached cannot drop its last reference in between.
    pString->AddRef();
    VNObject::Release(m_pAttached);
    m_pAttached = pString;
    // From here on Parser() takes the text from this string. The string object itself is held, so
    // it lives at least as long as the parser reads it.
    m_bReadsAttached = true;
    m_reader.AttachString(pString->GetText());
}

void VNStringParser::SetOwnText(const KSystem::KString &strText)
{
    // ReleaseText also clears the attached flag; if it stayed set, the next Parser() call would
    // put the string's text over the new one. Since the old text goes first, strText must not
    // depend on it: CopyStateOf passes a KString built beforehand.
    ReleaseText();
    m_reader.SetText(strText);
}

void VNStringParser::ReleaseText()
{
    // The pointer is set to null after the release, so that a second call or the destructor does
    // not release the same string twice. Clearing the flag as well leaves a parser that reads its
    // own, now released, text.
    m_reader.ReleaseString();
    VNObject::Release(m_pAttached);
    m_pAttached = nullptr;
    m_bReadsAttached = false;
}

void VNStringParser::CopyStateOf(VNStringParser *pSource)
{
    // Asking the source through Parser() brings its text up to date first, so the index read next
    // is already clamped to the current length of an attached string.
    KSystem::KStringParser &source = pSource->Parser();
    const uint32_t nIndex = source.GetIndex();
    // A source that reads an attached string makes this parser attach the same string, so later
    // changes to it show in both. Otherwise the text is passed on as this parser's own, with its
    // length given and not found from a terminator.
    if (pSource->m_bReadsAttached && pSource->m_pAttached != nullptr)
        AttachString(pSource->m_pAttached);
    else
        SetOwnText(KSystem::KString(source.GetText(), (int)source.GetLength()));
    // The index is set last, since both branches above replace the reader's text and SetPosition
    // clamps to the new one. The mark is not carried over: a source at index 5 with mark 2 gives a
    // copy at index 5 with mark 0.
    m_reader.SetPosition(nIndex, 0);
}

const wchar_t *VNStringParser::GetScriptClassName()
{
    return L"StringParser";
}

VNObject *VNStringParser::InstanceOfName(const wchar_t *pwszName)
{
    // Returns this without adding a reference. The base class is not asked, so a name that does
    // not compare equal to StringParser gives null, as a null name does.
    return pwszName != nullptr && KSystem::KString::CompareText(pwszName, L"StringParser") == 0 ? this : nullptr;
}

bool VNStringParser::IsString()
{
    // The object counts as a string, yet it is not a VNString: the casts to VNString in
    // attachString and OperatorMove do not accept it, and its text has to be fetched through
    // ToString.
    return true;
}

bool VNStringParser::IsObject()
{
    return true;
}

bool VNStringParser::AsBoolean()
{
    // The whole text decides, not the part after the index: a parser that has read "abc" to its
    // end is still true, and one without text is false.
    return Parser().GetLength() != 0;
}

bool VNStringParser::ToString(KSystem::KString &strText)
{
    // Gives the whole text whatever the index is. For an empty text strText is freed, so that an
    // earlier value does not remain in it. Going through Parser() also refreshes m_reader, on
    // which WriteDump relies.
    KSystem::KStringParser &parser = Parser();
    if (parser.GetLength() != 0)
        strText.InitString(parser.GetText(), (int)parser.GetLength());
    else
        strText.FreeString();
    return true;
}

bool VNStringParser::Equals(VNObject *pOther)
{
    // Equality goes by text: the other object is asked for its own, so a string with the same
    // characters equals the parser, and index and mark play no part. An object that cannot give a
    // text is unequal, as null is.
    if (pOther == nullptr)
        return false;
    KSystem::KString strOther, strText;
    return pOther->ToString(strOther) && ToString(strText) && strText.Compare(strOther) == 0;
}

void VNStringParser::WriteDump(KSystem::KFileInterface *pOutput, int32_t, const wchar_t *)
{
    if (pOutput == nullptr)
        return;
    KSystem::KString strLine(L"\""), strText, strIndex;
    // ToString has to run before the index is read below, because it goes through Parser(), which
    // clamps the index to the current length of an attached string. A parser over abc at index 1
    // is written as "abc", index=1.
    ToString(strText);
    strLine.Append(strText);
    strLine.AppendText(L"\", index=");
    strIndex.SetInteger(m_reader.GetIndex(), 0, 10);
    strLine.Append(strIndex);
    pOutput->GetOutputStream()->WriteText(strLine, 1);
}

void VNStringParser::ResetForReuse(VNContext *pContext)
{
    // The text and the attached string are let go before the base class resets the object, so a
    // parser waiting for reuse neither keeps a string alive nor shows its old text.
    ReleaseText();
    VNObject::ResetForReuse(pContext);
}

VNObject *VNStringParser::CloneDeep(VNContext *)
{
    // The deep copy stops at an attached string: CopyStateOf attaches the very same VNString to
    // the copy, whereas a text of the parser's own becomes the copy's own text.
    VNStringParser *pCopy = new VNStringParser(m_pClass);
    pCopy->CopyStateOf(this);
    return pCopy;
}

VNObject *VNStringParser::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    VNObject *pValue = pOther != nullptr ? pOther->Dereference() : nullptr;
    // Assigning a string attaches it, so the parser follows its later changes. Another value is
    // converted to text once, and that becomes the parser's own. A parser on the right therefore
    // gives its text, but neither its index nor its attached string.
    if (VNString *pString = pValue != nullptr ? KSystem::TypedCast<VNString>(pValue) : nullptr)
    {
        AttachString(pString);
        // The caller receives a reference of its own to this, as it does at the end of the method.
        return AddRef();
    }
    KSystem::KString strText;
    // The text is fetched before ReleaseText because the value can be this very parser, whose text
    // would be gone afterwards. When the conversion fails the old text is released all the same,
    // so the parser is empty after the exception.
    const bool bText = pValue != nullptr && pValue->ToString(strText);
    ReleaseText();
    if (!bText)
    {
        pContext->ThrowException(L"文字列へ変換できません");
        return nullptr;
    }
    m_reader.SetText(strText);
    return AddRef();
}

// The natives -----------------------------------------------------------------------------

namespace {

// this as a parser, or null after raising "StringParser.<member> 関数の this
// が StringParser ではありません" (a null member: the constructors' message)
// unless an exception is pending.
VNStringParser *ParserOf(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember)
{
    // A null this and an object of another class are treated alike. Callers return null when this
    // gives null, and the pending exception tells the context what happened.
    VNStringParser *pParser = pThis != nullptr ? KSystem::TypedCast<VNStringParser>(pThis->Dereference()) : nullptr;
    if (pParser == nullptr && !pContext->HasException())
    {
        if (pwszMember == nullptr)
            pContext->ThrowException(L"StringParser 構築関数の this が StringParser ではありません");
        else
        {
            KSystem::KString strMessage(L"StringParser.");
            strMessage.AppendText(pwszMember);
            strMessage.AppendText(L" 関数の this が StringParser ではありません");
            pContext->ThrowException(strMessage.GetTerminatedText());
        }
    }
    return pParser;
}

void RaiseNullArgument(VNContext *pContext, const wchar_t *pwszMember)
{
    // A null pwszMember selects the constructor's message; a name is put after a dot, as in
    // StringParser.attachString. The exception is a NullPointerException also in those callers
    // whose argument was given but did not cast to the class they need.
    KSystem::KString strMessage(L"StringParser");
    if (pwszMember != nullptr)
    {
        strMessage.AppendChar(L'.');
        strMessage.AppendText(pwszMember);
        strMessage.AppendText(L" 関数の引数が null です");
    }
    else
        strMessage.AppendText(L" 構築関数の引数が null です");
    pContext->ThrowException(strMessage.GetTerminatedText(), L"NullPointerException");
}

VNObject *NewLong(VNContext *pContext, int64_t nValue)
{
    // The 64-bit kind lets unsigned 32-bit lengths and indices go back to the script without
    // turning negative.
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

// The argument's text; an empty one stays a terminated empty text.
KSystem::KString TextAt(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex)
{
    KSystem::KString strText;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strText, nIndex, nullptr);
    return strText;
}

const wchar_t *TerminatedOrEmpty(KSystem::KString &strText)
{
    // A null from GetTerminatedText becomes an empty text, so the reader is handed a real pointer.
    // The pointer can belong to strText, which the caller has to keep alive until the reader's
    // call is over.
    const wchar_t *pwszText = strText.GetTerminatedText();
    return pwszText != nullptr ? pwszText : L"";
}

// Element 0 of an out-parameter array, when one is given.
void SetOutInteger(VNContext *pContext, VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex, int64_t nValue)
{
    // With no array given the value is dropped without an error, which lets a script leave out
    // parameters such as pRetCode or pGetType.
    if (VNObject *pArray = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(nIndex))
        pContext->SetIntegerElement(pArray, 0, nValue);
}

// A member over the parser of this: the call gets the parser and the
// arguments and gives the result value.
template <typename Body>
VNObject *WithParser(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember, Body body)
{
    // Parser() runs once for the native, after the check of this, so the body works on the current
    // text of an attached string. If the check fails the body is not run.
    VNStringParser *pParser = ParserOf(pContext, pThis, pwszMember);
    return pParser != nullptr ? body(pParser->Parser()) : nullptr;
}

// Gives a native the parameter list that the function pointers in the member tables need. The
// bodies use the names pContext, pThis, ppArguments and nArguments, so renaming one here means
// changing them too. The second parameter has no name because no native uses it.
#define VN_PARSER_NATIVE(NAME)                                                                                         \
    VNObject *NAME(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)

#define VN_PARSER_UNUSED_ARGUMENTS                                                                                     \
    (void)ppArguments;                                                                                                 \
    (void)nArguments

VN_PARSER_NATIVE(InitFromText)
{
    // The constructor fills a parser object that already exists. It returns null on success and on
    // failure alike, so the pending exception is what tells them apart.
    VNStringParser *pParser = ParserOf(pContext, pThis, nullptr);
    if (pParser != nullptr)
        pParser->SetOwnText(TextAt(ppArguments, nArguments, 0));
    return nullptr;
}

VN_PARSER_NATIVE(InitFromParser)
{
    VNStringParser *pParser = ParserOf(pContext, pThis, nullptr);
    if (pParser == nullptr)
        return nullptr;
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    VNStringParser *pSource = pValue != nullptr ? KSystem::TypedCast<VNStringParser>(pValue) : nullptr;
    // Null and an object that is not a StringParser raise the same exception. Copying a parser
    // onto itself is skipped and so leaves its text, index and mark alone; CopyStateOf would set
    // the mark to 0.
    if (pSource == nullptr)
        RaiseNullArgument(pContext, nullptr);
    else if (pSource != pParser)
        pParser->CopyStateOf(pSource);
    return nullptr;
}

VN_PARSER_NATIVE(AttachStringNative)
{
    VNStringParser *pParser = ParserOf(pContext, pThis, L"attachString");
    if (pParser == nullptr)
        return nullptr;
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    // An object that merely converts to text is not enough here, since the parser has to hold the
    // VNString itself to follow its changes. A failed cast is reported as a null argument, and the
    // parser keeps the text it had.
    VNString *pString = pValue != nullptr ? KSystem::TypedCast<VNString>(pValue) : nullptr;
    if (pString == nullptr)
        RaiseNullArgument(pContext, L"attachString");
    else
        pParser->AttachString(pString);
    return nullptr;
}

VN_PARSER_NATIVE(ReleaseStringNative)
{
    VN_PARSER_UNUSED_ARGUMENTS;
    if (VNStringParser *pParser = ParserOf(pContext, pThis, L"releaseString"))
        pParser->ReleaseText();
    return nullptr;
}

VN_PARSER_NATIVE(LoadTextFileNative)
{
    VNStringParser *pParser = ParserOf(pContext, pThis, L"loadTextFile");
    if (pParser == nullptr)
        return nullptr;
    KSystem::KString strPath = TextAt(ppArguments, nArguments, 0);
    const int32_t nEncoding = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(1, -1);
    // An empty path gives false before a file is tried. LoadTextFile gives 0 on success. After a
    // failure a parser that was reading an attached string still does so, and the next Parser()
    // call takes that string's text again.
    if (strPath.GetLength() == 0 || pParser->Parser().LoadTextFile(strPath.GetTerminatedText(), nEncoding) != 0)
        return pContext->NewBoolean(false);
    // Needed after a successful load: as long as m_bReadsAttached is set, Parser() would replace
    // the text just loaded with that of the attached string.
    pParser->StopReadingAttached();
    return pContext->NewBoolean(true);
}

VN_PARSER_NATIVE(ReadTextFileNative)
{
    VNStringParser *pParser = ParserOf(pContext, pThis, L"readTextFile");
    if (pParser == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // Serves the overloads for InputStream and RandomAccessFile alike, as either has only to
    // supply a native object that is a KFileInterface. A missing object and one of another kind
    // raise the same exception, here without the class name that RaiseNullArgument passes.
    KSystem::KObject *pObject = args.GetNativeObjectAt(0);
    KSystem::KFileInterface *pFile =
        pObject != nullptr ? KSystem::TypedCast<KSystem::KFileInterface>(pObject) : nullptr;
    if (pFile == nullptr)
    {
        pContext->ThrowException(L"StringParser.readTextFile の引数が null です");
        return nullptr;
    }
    const bool bRead = pParser->Parser().ReadTextFile(*pFile->GetInputStream(), args.GetIntegerAt(1, -1)) == 0;
    if (bRead)
        pParser->StopReadingAttached();
    return pContext->NewBoolean(bRead);
}

VN_PARSER_NATIVE(GetLengthNative)
{
    VN_PARSER_UNUSED_ARGUMENTS;
    return WithParser(pContext, pThis, L"getLength",
                      [&](KSystem::KStringParser &parser) { return NewLong(pContext, parser.GetLength()); });
}

VN_PARSER_NATIVE(GetIndexNative)
{
    VN_PARSER_UNUSED_ARGUMENTS;
    return WithParser(pContext, pThis, L"getIndex",
                      [&](KSystem::KStringParser &parser) { return NewLong(pContext, parser.GetIndex()); });
}

VN_PARSER_NATIVE(SeekIndexNative)
{
    return WithParser(pContext, pThis, L"seekIndex", [&](KSystem::KStringParser &parser) {
        // A negative index reaches the reader as a large unsigned one, -1 as 4294967295, and so
        // counts as a position far past the end.
        const uint32_t nIndex = (uint32_t)VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
        return NewLong(pContext, parser.SeekIndex(nIndex));
    });
}

VN_PARSER_NATIVE(IsIndexOverflowNative)
{
    VN_PARSER_UNUSED_ARGUMENTS;
    return WithParser(pContext, pThis, L"isIndexOverflow",
                      [&](KSystem::KStringParser &parser) { return pContext->NewBoolean(parser.IsIndexOverflow()); });
}

VN_PARSER_NATIVE(SeekStringNative)
{
    return WithParser(pContext, pThis, L"seekString", [&](KSystem::KStringParser &parser) {
        KSystem::KString strText = TextAt(ppArguments, nArguments, 0);
        // An empty text to look for gives false without asking the reader, so the index stays
        // where it is. The same holds for an empty character set in seekAnyCharacters.
        return pContext->NewBoolean(strText.GetLength() != 0 && parser.SeekString(strText.GetTerminatedText()));
    });
}

VN_PARSER_NATIVE(SeekAnyCharactersNative)
{
    return WithParser(pContext, pThis, L"seekAnyCharacters", [&](KSystem::KStringParser &parser) {
        KSystem::KString strChars = TextAt(ppArguments, nArguments, 0);
        return pContext->NewBoolean(strChars.GetLength() != 0 &&
                                    parser.SeekAnyCharacters(strChars.GetTerminatedText()));
    });
}

// A member without arguments or result: the parser's step runs.
VNObject *StepNative(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember,
                     void (KSystem::KStringParser::*pfnStep)())
{
    // The step is applied to the reader that Parser() has just refreshed. The null result stands
    // for a member without a value, not for a failure.
    return WithParser(pContext, pThis, pwszMember, [&](KSystem::KStringParser &parser) -> VNObject * {
        (parser.*pfnStep)();
        return nullptr;
    });
}

// STEP becomes a member pointer of KStringParser, so it has to name a void method without
// parameters. MEMBER is the script name, used in the message when this is not a parser.
#define VN_PARSER_STEP_NATIVE(NAME, MEMBER, STEP)                                                                      \
    VN_PARSER_NATIVE(NAME)                                                                                             \
    {                                                                                                                  \
        VN_PARSER_UNUSED_ARGUMENTS;                                                                                    \
        return StepNative(pContext, pThis, MEMBER, &KSystem::KStringParser::STEP);                                     \
    }
VN_PARSER_STEP_NATIVE(MarkIndexNative, L"markIndex", MarkIndex)
VN_PARSER_STEP_NATIVE(SeekToMarkNative, L"seekToMark", SeekToMark)
VN_PARSER_STEP_NATIVE(ReleaseMarkNative, L"releaseMark", ReleaseMark)
VN_PARSER_STEP_NATIVE(PassStringNative, L"passString", PassString)
#undef VN_PARSER_STEP_NATIVE

// A start taken unsigned: a negative one is past the end.
VN_PARSER_NATIVE(SubStringNative)
{
    return WithParser(pContext, pThis, L"subString", [&](KSystem::KStringParser &parser) {
        VNContext::KArgList args(ppArguments, nArguments);
        const int32_t nStart = args.GetIntegerAt(0, 0);
        // For a text of length 5, start -1 turns into 4294967295 and start 5 equals the length, so
        // both give an empty string without asking the reader, while start 4 goes on. A missing
        // count becomes -1, the default the member table declares.
        if ((uint32_t)nStart >= parser.GetLength())
            return pContext->NewString(L"");
        return VNString::NewOfText(pContext, parser.SubString(nStart, args.GetIntegerAt(1, -1)));
    });
}

VN_PARSER_NATIVE(SubStringFromMarkNative)
{
    VN_PARSER_UNUSED_ARGUMENTS;
    return WithParser(pContext, pThis, L"subStringFromMark", [&](KSystem::KStringParser &parser) {
        return VNString::NewOfText(pContext, parser.SubStringFromMark());
    });
}

VN_PARSER_NATIVE(SubStringFromNative)
{
    return WithParser(pContext, pThis, L"subStringFrom", [&](KSystem::KStringParser &parser) {
        const int32_t nStart = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
        // The same unsigned test as in subString, but the end is the current index and not a
        // count: with the index at 3, start 1 gives the two characters at 1 and 2.
        if ((uint32_t)nStart >= parser.GetLength())
            return pContext->NewString(L"");
        return VNString::NewOfText(pContext, parser.SubStringFrom(nStart));
    });
}

VN_PARSER_NATIVE(GetLineNumberOfNative)
{
    return WithParser(pContext, pThis, L"getLineNumberOf", [&](KSystem::KStringParser &parser) {
        const uint32_t nIndex = (uint32_t)VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
        int nLineStart = 0;
        // The clamp makes a negative index and one past the end both mean the end of the text: for
        // length 20, -1 and 50 become 20. The start of the line found goes to element 0 of the
        // optional second argument.
        const int nLine = parser.GetLineNumberOf((int)std::min(nIndex, parser.GetLength()), &nLineStart);
        SetOutInteger(pContext, ppArguments, nArguments, 1, nLineStart);
        return NewLong(pContext, nLine);
    });
}

VN_PARSER_NATIVE(CurrentCharacterNative)
{
    VN_PARSER_UNUSED_ARGUMENTS;
    return WithParser(pContext, pThis, L"currentCharacter", [&](KSystem::KStringParser &parser) {
        // The cast through uint16_t keeps the character code within 0 to 65535, so it cannot reach
        // the script as a negative number. The other natives that return a character convert it
        // the same way.
        return NewLong(pContext, (uint16_t)parser.CurrentCharacter());
    });
}

VN_PARSER_NATIVE(OffsetAtNative)
{
    return WithParser(pContext, pThis, L"offsetAt", [&](KSystem::KStringParser &parser) {
        // The sum is unsigned, so a negative offset counts backwards by wrapping: index 5 with
        // offset -2 gives 3. A position before the start wraps to a huge value, index 1 with
        // offset -2 to 4294967295, and fails the same length test that catches positions past the
        // end; both give 0.
        const uint32_t nAt =
            parser.GetIndex() + (uint32_t)VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
        return NewLong(pContext, nAt < parser.GetLength() ? (uint16_t)parser.GetText()[nAt] : 0);
    });
}

// The three character tests take the argument's code, 0 when missing.
wchar_t CharacterAt(VNObject **ppArguments, uint32_t nArguments)
{
    // The low 16 bits of the argument count: 65601 is tested as 65, the letter A.
    return (wchar_t)(uint16_t)VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
}

VN_PARSER_NATIVE(IsCharacterSpaceNative)
{
    (void)pThis;
    // The test depends on the argument alone, so this is neither checked nor used and no parser
    // state is touched. The next two natives work alike.
    return pContext->NewBoolean(KSystem::KStringParser::IsCharacterSpace(CharacterAt(ppArguments, nArguments)));
}

VN_PARSER_NATIVE(IsPunctuationNative)
{
    (void)pThis;
    return pContext->NewBoolean(KSystem::KStringParser::IsPunctuation(CharacterAt(ppArguments, nArguments)));
}

VN_PARSER_NATIVE(IsSpecialMarkNative)
{
    (void)pThis;
    return pContext->NewBoolean(KSystem::KStringParser::IsSpecialMark(CharacterAt(ppArguments, nArguments)));
}

VN_PARSER_NATIVE(PassSpaceNative)
{
    VN_PARSER_UNUSED_ARGUMENTS;
    return WithParser(pContext, pThis, L"passSpace",
                      [&](KSystem::KStringParser &parser) { return pContext->NewBoolean(parser.PassSpace()); });
}

VN_PARSER_NATIVE(SeekToNextLineNative)
{
    VN_PARSER_UNUSED_ARGUMENTS;
    return WithParser(pContext, pThis, L"seekToNextLine",
                      [&](KSystem::KStringParser &parser) { return NewLong(pContext, parser.SeekToNextLine()); });
}

VN_PARSER_NATIVE(PassEnclosedStringNative)
{
    return WithParser(pContext, pThis, L"passEnclosedString", [&](KSystem::KStringParser &parser) -> VNObject * {
        VNContext::KArgList args(ppArguments, nArguments);
        // Nothing tells the script whether the closing character was found; getEnclosedString
        // reports that through its out-parameter.
        parser.PassEnclosedString((wchar_t)(uint16_t)args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0));
        return nullptr;
    });
}

VN_PARSER_NATIVE(PassTokenNative)
{
    VN_PARSER_UNUSED_ARGUMENTS;
    return WithParser(pContext, pThis, L"passToken",
                      [&](KSystem::KStringParser &parser) { return NewLong(pContext, parser.PassToken()); });
}

VN_PARSER_NATIVE(PassExpressionTermNative)
{
    return WithParser(pContext, pThis, L"passExpressionTerm", [&](KSystem::KStringParser &parser) -> VNObject * {
        parser.PassExpressionTerm(VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0));
        return nullptr;
    });
}

VN_PARSER_NATIVE(PassExpressionNative)
{
    return WithParser(pContext, pThis, L"passExpression", [&](KSystem::KStringParser &parser) -> VNObject * {
        KSystem::KString strCloses = TextAt(ppArguments, nArguments, 0);
        // The reader gets a pointer taken from strCloses, which is why the text is kept in a local
        // and not passed as a temporary. Without closing characters the reader sees an empty text,
        // not null.
        parser.PassExpression(TerminatedOrEmpty(strCloses),
                              VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(1, 0));
        return nullptr;
    });
}

VN_PARSER_NATIVE(GetCharacterNative)
{
    VN_PARSER_UNUSED_ARGUMENTS;
    return WithParser(pContext, pThis, L"getCharacter", [&](KSystem::KStringParser &parser) {
        return NewLong(pContext, (uint16_t)parser.GetCharacter());
    });
}

VN_PARSER_NATIVE(GetLineNative)
{
    return WithParser(pContext, pThis, L"getLine", [&](KSystem::KStringParser &parser) {
        // Holds 0 until the reader reports a line break. According to the help text a CR LF pair
        // comes back as 0x0D0A, that is 13 * 256 + 10 = 3338, which tells it from a lone 13 or 10.
        int nBreak = 0;
        KSystem::KString strLine = parser.GetLine(&nBreak);
        SetOutInteger(pContext, ppArguments, nArguments, 0, nBreak);
        return VNString::NewOfText(pContext, strLine);
    });
}

VN_PARSER_NATIVE(GetStringNative)
{
    VN_PARSER_UNUSED_ARGUMENTS;
    return WithParser(pContext, pThis, L"getString", [&](KSystem::KStringParser &parser) {
        return VNString::NewOfText(pContext, parser.GetString());
    });
}

VN_PARSER_NATIVE(GetEnclosedStringNative)
{
    return WithParser(pContext, pThis, L"getEnclosedString", [&](KSystem::KStringParser &parser) {
        VNContext::KArgList args(ppArguments, nArguments);
        KSystem::KString strText;
        // The returned character is what tells a text that was really closed from one that ran to
        // the end, where the help text promises 0. It goes to element 0 of the third argument,
        // index 2.
        const wchar_t chClosed =
            parser.GetEnclosedString(strText, (wchar_t)(uint16_t)args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0));
        SetOutInteger(pContext, ppArguments, nArguments, 2, (uint16_t)chClosed);
        return VNString::NewOfText(pContext, strText);
    });
}

VN_PARSER_NATIVE(GetTokenNative)
{
    return WithParser(pContext, pThis, L"getToken", [&](KSystem::KStringParser &parser) {
        KSystem::KString strToken;
        // One step yields two results: the token's text is returned, while its type number goes to
        // element 0 of the optional array.
        const int nType = parser.GetToken(strToken);
        SetOutInteger(pContext, ppArguments, nArguments, 0, nType);
        return VNString::NewOfText(pContext, strToken);
    });
}

VN_PARSER_NATIVE(GetStringTermNative)
{
    return WithParser(pContext, pThis, L"getStringTerm", [&](KSystem::KStringParser &parser) {
        return VNString::NewOfText(
            pContext, parser.GetStringTerm(VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0)));
    });
}

VN_PARSER_NATIVE(GetExpressionTermNative)
{
    return WithParser(pContext, pThis, L"getExpressionTerm", [&](KSystem::KStringParser &parser) {
        return VNString::NewOfText(
            pContext, parser.GetExpressionTerm(VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0)));
    });
}

VN_PARSER_NATIVE(GetExpressionNative)
{
    return WithParser(pContext, pThis, L"getExpression", [&](KSystem::KStringParser &parser) {
        KSystem::KString strCloses = TextAt(ppArguments, nArguments, 0), strText;
        // strCloses lists the characters that may end the expression. The one that did is stored
        // through the third argument, as in getEnclosedString.
        const wchar_t chClosed = parser.GetExpression(strText, TerminatedOrEmpty(strCloses),
                                                      VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(1, 0));
        SetOutInteger(pContext, ppArguments, nArguments, 2, (uint16_t)chClosed);
        return VNString::NewOfText(pContext, strText);
    });
}

VN_PARSER_NATIVE(HasToComeCharNative)
{
    return WithParser(pContext, pThis, L"hasToComeChar", [&](KSystem::KStringParser &parser) {
        KSystem::KString strNext = TextAt(ppArguments, nArguments, 0);
        // A match also moves the index past the character, so the call asks and consumes in one;
        // ReadArray uses the reader's method this way for separators. The result 0 means no match.
        return NewLong(pContext, (uint16_t)parser.HasToComeChar(TerminatedOrEmpty(strNext)));
    });
}

// A has-to-come test of the argument's text, as a boolean.
VNObject *ComesNative(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember, VNObject **ppArguments,
                      uint32_t nArguments, bool (KSystem::KStringParser::*pfnComes)(const wchar_t *))
{
    return WithParser(pContext, pThis, pwszMember, [&](KSystem::KStringParser &parser) {
        KSystem::KString strNext = TextAt(ppArguments, nArguments, 0);
        return pContext->NewBoolean((parser.*pfnComes)(TerminatedOrEmpty(strNext)));
    });
}

// TEST becomes a member pointer, so it has to name a KStringParser method that takes a const
// wchar_t pointer and gives a bool. ComesNative does the rest, passing a missing text as an empty
// one.
#define VN_PARSER_COMES_NATIVE(NAME, MEMBER, TEST)                                                                     \
    VN_PARSER_NATIVE(NAME)                                                                                             \
    {                                                                                                                  \
        return ComesNative(pContext, pThis, MEMBER, ppArguments, nArguments, &KSystem::KStringParser::TEST);           \
    }
VN_PARSER_COMES_NATIVE(HasToComeStringNative, L"hasToComeString", HasToComeString)
VN_PARSER_COMES_NATIVE(HasToComeNoCaseStringNative, L"hasToComeNoCaseString", HasToComeNoCaseString)
VN_PARSER_COMES_NATIVE(HasToComeTokenNative, L"hasToComeToken", HasToComeToken)
#undef VN_PARSER_COMES_NATIVE

VN_PARSER_NATIVE(IsNextNumberNative)
{
    return WithParser(pContext, pThis, L"isNextNumber", [&](KSystem::KStringParser &parser) {
        return NewLong(pContext, parser.IsNextNumber(VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0)));
    });
}

VN_PARSER_NATIVE(NextIntegerNative)
{
    return WithParser(pContext, pThis, L"nextInteger", [&](KSystem::KStringParser &parser) {
        // A missing type is read as 0, the value of both numberInteger and numberDefault in the
        // constant table, which matches the default in the member's signature.
        return NewLong(pContext, parser.NextInteger(VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0)));
    });
}

VN_PARSER_NATIVE(NextRealNumberNative)
{
    return WithParser(pContext, pThis, L"nextRealNumber", [&](KSystem::KStringParser &parser) {
        return pContext->NewNumber(
            parser.NextRealNumber(VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0)));
    });
}

// The array readers: a negative count reads nothing, and every value needs
// at least one unit, so no more values are asked for than units remain
// after the index (the buffer stays bounded by the text).
uint32_t ValuesToAsk(KSystem::KStringParser &parser, int32_t nCount)
{
    // The sign is tested before the cast, because -1 would otherwise turn into the largest count.
    // With 10 units of text, the index at 4 and a count of 1000, the result is 6.
    if (nCount <= 0)
        return 0;
    return std::min((uint32_t)nCount, parser.GetLength() - parser.GetIndex());
}

// A separator text that is given and not empty, else null.
const wchar_t *SeparatorsOf(KSystem::KString &strSeparators)
{
    // Null tells ReadArray not to look for a separator between steps. An empty list in its place
    // would match no character and end a long read after its first step.
    return strSeparators.GetLength() != 0 ? strSeparators.GetTerminatedText() : nullptr;
}

// Values read per step of the array readers: the buffer stays small however
// many values the text holds.
constexpr uint32_t c_nValuesPerStep = 4096;

// After a full first step of a longer read: room in a plain array for the
// values the rest of the text holds at the density of the first step (at
// most the count asked and the array's limit), so that the array's storage
// grows once instead of with every few steps.
void ReserveForRest(VNObject *pArray, KSystem::KStringParser &parser, uint32_t nStart, uint32_t nGot, uint32_t nAsk)
{
    VNArray *pPlain = KSystem::TypedCast<VNArray>(pArray);
    // The text units the first step used up, separators between its values included. The test for
    // 0 below protects the division; an array argument that is not a plain VNArray leaves there as
    // well.
    const uint32_t nUsed = parser.GetIndex() - nStart;
    if (pPlain == nullptr || nUsed == 0)
        return;
    // The product is formed in 64 bits because it can exceed 32. Take 100000 units read from index
    // 0 and 50000 values asked: if the first 4096 values end at index 20480, the other 79520 units
    // promise 79520 * 4096 / 20480 = 15904 more, so room is made for 20000 elements, the array's
    // limit permitting.
    const uint64_t nRest = (uint64_t)(parser.GetLength() - parser.GetIndex()) * nGot / nUsed;
    const uint32_t nValues = (uint32_t)std::min<uint64_t>(nGot + nRest, nAsk);
    // This is an estimate of storage and does not decide how many values are read: too low a
    // figure costs further growth, too high a one leaves room unused.
    pPlain->ReserveElements(std::min(nValues, pPlain->GetElementLimit()));
}

// Reads up to the count with the reader in steps, each step's values stored
// into the array argument at their indices (a missing array raises after
// reading, the index moved).  Between two steps the separator is passed as
// the reader passes it between two values, so the steps read what one call
// over the whole count reads.
template <typename Value, typename Read, typename Store>
VNObject *ReadArray(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember, VNObject **ppArguments,
                    uint32_t nArguments, const wchar_t *pwszSeparators, Read read, Store store)
{
    VNStringParser *pParser = ParserOf(pContext, pThis, pwszMember);
    if (pParser == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // The reader is fetched once for the whole read. The steps below share its text and index, and
    // the attached string is not taken anew while values are being stored.
    KSystem::KStringParser &parser = pParser->Parser();
    const uint32_t nAsk = ValuesToAsk(parser, args.GetIntegerAt(1, 0));
    KSystem::KArray<Value> values;
    // The buffer holds one step, at most 4096 values, and is reused by the following ones. If it
    // cannot be had, the method leaves before the index has moved.
    if (values.Resize(std::min(nAsk, c_nValuesPerStep)) != 0)
    {
        pContext->ThrowException(L"メモリを確保できません");
        return nullptr;
    }
    VNObject *pArray = args.GetObjectAt(0);
    const uint32_t nStart = parser.GetIndex();
    uint32_t nRead = 0;
    // A count of 10000 is read as 4096, 4096 and 1808 values if the text holds that many. With
    // nothing to ask for, the loop does not run and the result is 0.
    while (nRead < nAsk)
    {
        const uint32_t nStep = std::min(nAsk - nRead, values.GetLength());
        const uint32_t nGot = (uint32_t)read(parser, values.GetBuffer(), (int)nStep);
        // A first step that came back short, or that already met the count, has no rest to plan
        // for. The room is made before the store below, so the first values go into storage that
        // has already grown.
        if (nRead == 0 && nGot == nStep && nGot < nAsk)
            ReserveForRest(pArray, parser, nStart, nGot, nAsk);
        if (pArray != nullptr)
            store(pArray, nRead, values.GetBuffer(), nGot);
        nRead += nGot;
        // The order of the tests matters: HasToComeChar moves past the separator, so it may run
        // only when another step is due. After a short step or the last value asked for, it is not
        // called, and a following separator is left to the next call.
        if (nGot < nStep || nRead == nAsk || (pwszSeparators != nullptr && parser.HasToComeChar(pwszSeparators) == 0))
            break;
    }
    if (pArray == nullptr)
    {
        RaiseNullArgument(pContext, pwszMember);
        return nullptr;
    }
    return NewLong(pContext, nRead);
}

// Stores the values as Integers from the index on.
void StoreIntegers(VNContext *pContext, VNObject *pArray, uint32_t nFirst, const int64_t *pValues, uint32_t nCount)
{
    // Adding nFirst continues the numbering across steps: the second step of a long read starts at
    // element 4096, not at 0 again.
    for (uint32_t i = 0; i < nCount; i++)
        pContext->SetIntegerElement(pArray, nFirst + i, pValues[i]);
}

// Stores the values as Numbers from the index on.  At the end of an array of
// Numbers (or of any values) they are appended as they stand, as many as
// its limit takes in one run: the store's cast would only make the same
// Number again.
void StoreNumbers(VNContext *pContext, VNObject *pArray, uint32_t nFirst, const double *pValues, uint32_t nCount)
{
    VNArray *pPlain = KSystem::TypedCast<VNArray>(pArray);
    VNClass *pElement = pPlain != nullptr ? pPlain->GetElementClass() : nullptr;
    // Arrays of other element classes, and array objects that are not a VNArray, are left to
    // SetNumberElement, which converts to what the element class needs.
    const bool bAppendable =
        pPlain != nullptr && (pElement == nullptr || pElement == pContext->GetClassAt(VNContext::classDouble) ||
                              pElement == pContext->GetClassAt(VNContext::classNumber));
    uint32_t i = 0;
    // A run is possible only when writing starts exactly at the end; elements that already exist
    // have to be overwritten in place.
    if (bAppendable && nFirst == pPlain->GetElementCount())
    {
        const uint32_t nEnd = std::min(pPlain->GetElementLimit(), (uint32_t)VNArray::storageCap);
        // The run is cut to the room left. With 10 elements, a limit of 12 and 5 values, at most 2
        // are asked for, given a storage cap of 12 or more. The return value is the number
        // appended, so the loop below goes on with the others.
        if (nFirst < nEnd)
            i = pPlain->AppendNumbers(pContext, pValues, std::min(nCount, nEnd - nFirst));
    }
    // Takes what the run left over and also the values that overwrite. With 2 elements present and
    // 5 values from index 0, the first two go through SetNumberElement; then the index has reached
    // the count and the rest are appended one by one. At the limit or in a full array nothing is
    // appended, and SetNumberElement deals with the index.
    for (; i < nCount; i++)
    {
        const uint32_t nIndex = nFirst + i;
        if (bAppendable && nIndex == pPlain->GetElementCount() && nIndex < pPlain->GetElementLimit() &&
            !pPlain->IsFull())
            pPlain->AppendNumber(pContext, pValues[i]);
        else
            pContext->SetNumberElement(pArray, nIndex, pValues[i]);
    }
}

VN_PARSER_NATIVE(ParseIntegerArrayNative)
{
    VNContext::KArgList args(ppArguments, nArguments);
    const int32_t nFlags = args.GetIntegerAt(2, 0);
    // The separators are used in two places, by the reader between the values of one step and by
    // ReadArray between two steps, and both must get the same list. strSeparators has to outlive
    // the ReadArray call because pwszSeparators points into it.
    KSystem::KString strSeparators = TextAt(ppArguments, nArguments, 3);
    const wchar_t *pwszSeparators = SeparatorsOf(strSeparators);
    return ReadArray<int64_t>(
        pContext, pThis, L"parseIntegerArray", ppArguments, nArguments, pwszSeparators,
        [&](KSystem::KStringParser &parser, int64_t *pValues, int nCount) {
            return parser.ParseIntegerArray(pValues, nCount, nFlags, pwszSeparators);
        },
        [&](VNObject *pArray, uint32_t nFirst, const int64_t *pValues, uint32_t nCount) {
            StoreIntegers(pContext, pArray, nFirst, pValues, nCount);
        });
}

VN_PARSER_NATIVE(ParseHexIntegerArrayNative)
{
    // This reader takes no control flags, so its separators are argument 2, not 3 as in
    // parseIntegerArray and parseNumberArray.
    KSystem::KString strSeparators = TextAt(ppArguments, nArguments, 2);
    const wchar_t *pwszSeparators = SeparatorsOf(strSeparators);
    return ReadArray<int64_t>(
        pContext, pThis, L"parseHexIntegerArray", ppArguments, nArguments, pwszSeparators,
        [&](KSystem::KStringParser &parser, int64_t *pValues, int nCount) {
            return parser.ParseHexIntegerArray(pValues, nCount, pwszSeparators);
        },
        [&](VNObject *pArray, uint32_t nFirst, const int64_t *pValues, uint32_t nCount) {
            StoreIntegers(pContext, pArray, nFirst, pValues, nCount);
        });
}

VN_PARSER_NATIVE(ParseNumberArrayNative)
{
    VNContext::KArgList args(ppArguments, nArguments);
    const int32_t nFlags = args.GetIntegerAt(2, 0);
    KSystem::KString strSeparators = TextAt(ppArguments, nArguments, 3);
    const wchar_t *pwszSeparators = SeparatorsOf(strSeparators);
    // Differs from parseIntegerArray in the value type and in StoreNumbers, which can append a
    // whole step at once to a fitting array.
    return ReadArray<double>(
        pContext, pThis, L"parseNumberArray", ppArguments, nArguments, pwszSeparators,
        [&](KSystem::KStringParser &parser, double *pValues, int nCount) {
            return parser.ParseNumberArray(pValues, nCount, nFlags, pwszSeparators);
        },
        [&](VNObject *pArray, uint32_t nFirst, const double *pValues, uint32_t nCount) {
            StoreNumbers(pContext, pArray, nFirst, pValues, nCount);
        });
}

VN_PARSER_NATIVE(ParseCommaSeparatedValuesNative)
{
    VNStringParser *pParser = ParserOf(pContext, pThis, L"parseCommaSeparatedValues");
    if (pParser == nullptr)
        return nullptr;
    KSystem::KObjectArray<KSystem::KString> fields;
    // The fields are read before the array argument is looked at, so a missing array raises with
    // the reading already done, as in ReadArray.
    const int nStatus = pParser->Parser().ParseCommaSeparatedValues(fields);
    VNObject *pArray = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    if (pArray == nullptr)
    {
        RaiseNullArgument(pContext, L"parseCommaSeparatedValues");
        return nullptr;
    }
    for (uint32_t i = 0; i < fields.GetLength(); i++)
    {
        // A null field is stored as an empty string and not left out, so that the fields after it
        // keep their positions.
        KSystem::KString *pField = fields[i];
        // SetElementAt hands back an object that is released here; without that, a reference would
        // be left over for each field.
        pContext->ReleaseObject(pArray->SetElementAt(
            pContext, i, VNString::NewOfText(pContext, pField != nullptr ? *pField : KSystem::KString())));
    }
    // The script receives the reader's status, not the number of fields, which it has to take from
    // the array.
    return NewLong(pContext, nStatus);
}

#undef VN_PARSER_UNUSED_ARGUMENTS
#undef VN_PARSER_NATIVE

// The help texts state edge cases that the natives above produce, such as the empty string for a
// negative start, which comes from the unsigned test in subString. A change to one has to be made
// in the other.
const wchar_t c_wszSubStringHelp[] =
    L"iStart から nCount 文字の部分文字列を返します。nCount が負または末尾を超えるときは末尾までを返し、"
    L"iStart が負または文字列長以上のときは空文字列を返します。";
const wchar_t c_wszSubStringFromMarkHelp[] =
    L"マークから現在の指標の直前までの部分文字列を返し、マークを現在の指標に移します。";
const wchar_t c_wszSubStringFromHelp[] = L"iStart から現在の指標の直前までの部分文字列を返します。iStart "
                                         L"が文字列長以上または指標以上のときは空文字列を返します。";
const wchar_t c_wszCurrentCharacterHelp[] = L"現在の指標の文字コードを返します。末尾では 0 を返します。";
const wchar_t c_wszOffsetAtHelp[] =
    L"現在の指標から iOffset 離れた位置の文字コードを返します。位置が文字列の外のときは 0 を返します。";
const wchar_t c_wszPassSpaceHelp[] =
    L"空白文字を読み飛ばします。その後に文字が続くときは true、末尾に達したときは false を返します。";
const wchar_t c_wszGetCharacterHelp[] =
    L"現在の指標の文字コードを返し、指標を1つ進めます。末尾では指標を動かさずに 0 を返します。";
const wchar_t c_wszGetLineHelp[] = L"現在の指標から改行文字までの1行を改行文字を含めて返し、次の行へ進みます。"
                                   L"pRetCode[0] には改行の種類 (0x0D0A, 13, 10、改行が無いときは 0) が入ります。";
const wchar_t c_wszGetEnclosedStringHelp[] =
    L"現在の指標から chCloser の直前までの文字列を返し、chCloser を読み飛ばします。pGetClosed[0] "
    L"には見つかった chCloser、見つからなかったときは 0 が入ります。";
const wchar_t c_wszHasToComeCharHelp[] =
    L"空白を読み飛ばし、次の文字が strNext のいずれかの文字であればそれを読み飛ばして"
    L"その文字コードを返します。そうでなければ 0 を返します。";

} // namespace

// The class object --------------------------------------------------------------------------

VNStringParserClass::VNStringParserClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"StringParser", 0) {}

VNStringParserClass::~VNStringParserClass() {}

// Fills the class in order: prototype instance, integer constants, the members that work on a
// parser, and last the character tests. One tracer serves the whole registration.
void VNStringParserClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNStringParser(this));
    KSystem::KParserErrorTracer tracer;
    // The ctrl values are single bits and can be combined: ctrlNoEscInQuote with ctrlCStyleNumber
    // is 9. The numberStyle values carry their radix in the bits of numberRadixMask: 272 & 255 is
    // 16 and 264 & 255 is 8. numberFlagReal lies outside that mask, so it leaves the radix bits
    // alone.
    static const struct
    {
        const wchar_t *pwszName;
        int64_t nValue;
    } c_aConstants[] = {
        {L"tokenInvalid", -1},       {L"tokenNormal", 0},       {L"tokenPunctuation", 1},   {L"tokenSpecialMark", 2},
        {L"ctrlNoEscInQuote", 1},    {L"ctrlNoEscInDQuote", 2}, {L"ctrlNoRadixPostfix", 4}, {L"ctrlCStyleNumber", 8},
        {L"ctrlEscCSVInDQuote", 16}, {L"numberInvalid", -1},    {L"numberDefault", 0},      {L"numberInteger", 0},
        {L"numberRadix2", 2},        {L"numberRadix8", 8},      {L"numberRadix10", 10},     {L"numberRadix16", 16},
        {L"numberStyleOct", 264},    {L"numberStyleHex", 272},  {L"numberRadixMask", 255},  {L"numberFlagReal", 512},
    };
    for (const auto &constant : c_aConstants)
        DefineIntegerConstant(pContext, constant.pwszName, constant.nValue, attrConstant);

    // The positions in pwszParameters are the indices the native reads, and the defaults written
    // there have to agree with its fallbacks: int nCount = -1 goes with GetIntegerAt(1, -1) in
    // SubStringNative. Changing a signature therefore means changing the native too. Members
    // without a result have a null pwszReturn, those without a help text a null pwszHelp.
    static const struct
    {
        const wchar_t *pwszName;
        const wchar_t *pwszReturn;
        const wchar_t *pwszParameters;
        VNNativeMethod pfnNative;
        // flagConst stands on getLength, getIndex and isIndexOverflow. The other rows have 0,
        // among them the members that move the index or the mark.
        uint32_t nFlags;
        const wchar_t *pwszHelp;
    } c_aMembers[] = {
        // The parser overload first, so that a null argument reaches it.
        {L"<init>", nullptr, L"StringParser value", &InitFromParser, 0, nullptr},
        {L"<init>", nullptr, L"String value", &InitFromText, 0, nullptr},
        {L"attachString", nullptr, L"String str", &AttachStringNative, 0, nullptr},
        {L"releaseString", nullptr, L"", &ReleaseStringNative, 0, nullptr},
        {L"loadTextFile", L"boolean", L"String sFilePath, int encoding = String.encodingUnknown", &LoadTextFileNative,
         0, nullptr},
        {L"readTextFile", L"boolean", L"InputStream is, int encoding = String.encodingUnknown", &ReadTextFileNative, 0,
         nullptr},
        {L"readTextFile", L"boolean", L"RandomAccessFile raf, int encoding = String.encodingUnknown",
         &ReadTextFileNative, 0, nullptr},
        {L"getLength", L"int", L"", &GetLengthNative, VNFunctionPrototype::flagConst, nullptr},
        {L"getIndex", L"int", L"", &GetIndexNative, VNFunctionPrototype::flagConst, nullptr},
        {L"seekIndex", L"int", L"int index", &SeekIndexNative, 0, nullptr},
        {L"isIndexOverflow", L"boolean", L"", &IsIndexOverflowNative, VNFunctionPrototype::flagConst, nullptr},
        {L"seekString", L"boolean", L"String str", &SeekStringNative, 0, nullptr},
        {L"seekAnyCharacters", L"boolean", L"String strChars", &SeekAnyCharactersNative, 0, nullptr},
        {L"markIndex", nullptr, L"", &MarkIndexNative, 0, nullptr},
        {L"seekToMark", nullptr, L"", &SeekToMarkNative, 0, nullptr},
        {L"releaseMark", nullptr, L"", &ReleaseMarkNative, 0, nullptr},
        {L"subString", L"String", L"int iStart, int nCount = -1", &SubStringNative, 0, c_wszSubStringHelp},
        {L"subStringFromMark", L"String", L"", &SubStringFromMarkNative, 0, c_wszSubStringFromMarkHelp},
        {L"subStringFrom", L"String", L"int iStart", &SubStringFromNative, 0, c_wszSubStringFromHelp},
        {L"getLineNumberOf", L"int", L"int index, int[] pGetLineIndex = null", &GetLineNumberOfNative, 0, nullptr},
        {L"currentCharacter", L"char", L"", &CurrentCharacterNative, 0, c_wszCurrentCharacterHelp},
        {L"offsetAt", L"char", L"int iOffset", &OffsetAtNative, 0, c_wszOffsetAtHelp},
        {L"passSpace", L"boolean", L"", &PassSpaceNative, 0, c_wszPassSpaceHelp},
        {L"seekToNextLine", L"int", L"", &SeekToNextLineNative, 0, nullptr},
        {L"passString", nullptr, L"", &PassStringNative, 0, nullptr},
        {L"passEnclosedString", nullptr, L"char chCloser, int nCtrlFlags = 0", &PassEnclosedStringNative, 0, nullptr},
        {L"passToken", L"int", L"", &PassTokenNative, 0, nullptr},
        {L"passExpressionTerm", nullptr, L"int nCtrlFlags = 0", &PassExpressionTermNative, 0, nullptr},
        {L"passExpression", nullptr, L"String strCloses, int nCtrlFlags = 0", &PassExpressionNative, 0, nullptr},
        {L"getCharacter", L"char", L"", &GetCharacterNative, 0, c_wszGetCharacterHelp},
        {L"getLine", L"String", L"int[] pRetCode = null", &GetLineNative, 0, c_wszGetLineHelp},
        {L"getString", L"String", L"", &GetStringNative, 0, nullptr},
        {L"getEnclosedString", L"String", L"char chCloser, int nCtrlFlags = 0, char[] pGetClosed = null",
         &GetEnclosedStringNative, 0, c_wszGetEnclosedStringHelp},
        {L"getToken", L"String", L"int[] pGetType = null", &GetTokenNative, 0, nullptr},
        {L"getStringTerm", L"String", L"int nCtrlFlags = 0", &GetStringTermNative, 0, nullptr},
        {L"getExpressionTerm", L"String", L"int nCtrlFlags = 0", &GetExpressionTermNative, 0, nullptr},
        {L"getExpression", L"String", L"String strCloses, int nCtrlFlags = 0, char[] pGetClosed = null",
         &GetExpressionNative, 0, nullptr},
        {L"hasToComeChar", L"char", L"String strNext", &HasToComeCharNative, 0, c_wszHasToComeCharHelp},
        {L"hasToComeString", L"boolean", L"String strNext", &HasToComeStringNative, 0, nullptr},
        {L"hasToComeNoCaseString", L"boolean", L"String strNext", &HasToComeNoCaseStringNative, 0, nullptr},
        {L"hasToComeToken", L"boolean", L"String strNext", &HasToComeTokenNative, 0, nullptr},
        {L"isNextNumber", L"int", L"int nCtrlFlags = 0", &IsNextNumberNative, 0, nullptr},
        {L"nextInteger", L"long", L"int type = StringParser.numberInteger", &NextIntegerNative, 0, nullptr},
        {L"nextRealNumber", L"double", L"int type = StringParser.numberDefault", &NextRealNumberNative, 0, nullptr},
        {L"parseIntegerArray", L"int", L"long[] pNumbers, int nCount, int nCtrlFlags = 0, String strSeparator = null",
         &ParseIntegerArrayNative, 0, nullptr},
        {L"parseHexIntegerArray", L"int", L"long[] pNumbers, int nCount, String strSeparator = null",
         &ParseHexIntegerArrayNative, 0, nullptr},
        {L"parseNumberArray", L"int", L"double[] pNumbers, int nCount, int nCtrlFlags = 0, String strSeparator = null",
         &ParseNumberArrayNative, 0, nullptr},
        {L"parseCommaSeparatedValues", L"int", L"String[] aValues", &ParseCommaSeparatedValuesNative, 0, nullptr},
    };
    for (const auto &member : c_aMembers)
        AddNativeMethod(pContext, &tracer, member.pwszName, member.pwszReturn, member.pwszParameters, member.pfnNative,
                        member.nFlags, member.pwszHelp);

    // These are defined as functions, not as methods, which suits natives that ignore this and
    // read nothing but their argument.
    static const VNNativeMethodEntry c_aTests[] = {
        {L"isCharacterSpace", L"boolean", L"char c", &IsCharacterSpaceNative},
        {L"isPunctuation", L"boolean", L"char c", &IsPunctuationNative},
        {L"isSpecialMark", L"boolean", L"char c", &IsSpecialMarkNative},
    };
    for (const auto &test : c_aTests)
        DefineNativeFunction(pContext, &tracer, test.m_pwszName, test.m_pwszReturnType, test.m_pwszParameters,
                             test.m_pfnNative);
}

} // namespace Velnor
