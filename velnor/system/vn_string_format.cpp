// The String members that turn values into text and text into bytes and
// back: format, the encoding names and codes, detection, encodeTo and
// decode, Base64, hexadecimal, and the C and CSV escape forms.  Byte data
// comes in as a Uint8Pointer window and goes out as a Uint8Pointer over a
// new ArrayBuffer holding exactly the bytes made.
#include "velnor/system/vn_string.h"

#include "common/kovara/ksys_text_encoding.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

namespace Velnor {

namespace {

const wchar_t c_wszLengthBeyond[] = L"引数がバッファ長を超えています";

// The bytes a Uint8Pointer argument and an optional length give.
struct ByteRange
{
    // Borrowed address inside the window given by the argument; nothing here frees it. It is set
    // only on RangeResult::ready.
    const uint8_t *m_pBytes = nullptr;
    // May be 0 on RangeResult::ready, when the length is 0 or the first byte is zero, so callers
    // test the count separately from the result.
    uint32_t m_nCount = 0;
};

// Three outcomes instead of a bool, because callers must tell them apart: noData still yields an
// ordinary return value, while raised means an exception is pending and the native has to return
// null at once.
enum class RangeResult
{
    noData, // no pointer with data: the member's no-data result
    ready,
    raised, // the length exceeds the window (IndexOutOfBoundsException raised)
};

// A length that is not negative must fit the window; a negative one stops
// before the first zero byte (the whole window when there is none).
RangeResult ReadByteRange(VNContext *pContext, VNObject **ppArguments, uint32_t nArguments, uint32_t nPointer,
                          ByteRange &range)
{
    // nPointer is the index of the pointer argument and the length is taken from the one after it:
    // 0 and 1 for most members, 1 and 2 for decode, whose first argument is the encoding.
    VNContext::KArgList args(ppArguments, nArguments);
    VNObject *pValue = args.GetObjectAt(nPointer);
    // A value of another type casts to null here and so ends as noData, just like a missing
    // argument; no exception is raised for it.
    VNTypedArrayPointer *pPointer = pValue != nullptr ? KSystem::TypedCast<VNTypedArrayPointer>(pValue) : nullptr;
    const uint8_t *pBytes = pPointer != nullptr ? pPointer->GetAddress() : nullptr;
    if (pBytes == nullptr)
        return RangeResult::noData;
    const uint32_t nWindow = pPointer->GetLength();
    // -1 stands for a length that was left out, and leads to the zero-byte scan below.
    int64_t nLength = -1;
    if (VNObject *pLength = args.GetObjectAt(nPointer + 1))
    {
        // A value that has no integer reading counts as left out; the reset discards whatever the
        // failed conversion may have stored.
        if (!pLength->AsInteger(nLength))
            nLength = -1;
    }
    if (nLength >= 0)
    {
        // Compared in 64 bits before the narrowing below: 4294967297 cast to 32 bits first would
        // become 1 and pass. A length equal to the window is accepted, so with a window of 8, 8 is
        // ready and 9 raises.
        if ((uint64_t)nLength > nWindow)
        {
            pContext->ThrowException(c_wszLengthBeyond, L"IndexOutOfBoundsException");
            return RangeResult::raised;
        }
        range.m_nCount = (uint32_t)nLength;
    }
    else
    {
        uint32_t n = 0;
        // The bound is tested before the byte is read, so a window without a zero byte is never
        // overrun. Bytes 41 42 00 43 give a count of 2; 41 42 43 44 give 4.
        while (n < nWindow && pBytes[n] != 0)
            n++;
        range.m_nCount = n;
    }
    range.m_pBytes = pBytes;
    return RangeResult::ready;
}

// A Uint8Pointer over a new ArrayBuffer holding the bytes.
VNObject *NewBytes(VNContext *pContext, const uint8_t *pBytes, uint32_t nCount)
{
    VNArrayBuffer *pBuffer = new VNArrayBuffer(pContext->GetClassAt(VNContext::classArrayBuffer));
    // A nonzero result means failure. The new buffer has not been handed to anything yet, so it is
    // released here before the exception is raised.
    if (pBuffer->Allocate(nCount) != 0)
    {
        VNObject::Release(pBuffer);
        pContext->ThrowException(L"メモリを確保できません");
        return nullptr;
    }
    // With a count of 0 the loop does not touch pBytes, so the pointer may be null for an empty
    // result.
    for (uint32_t i = 0; i < nCount; i++)
        pBuffer->GetData()[i] = pBytes[i];
    return pContext->NewTypedArrayPointer(pBuffer, 0, 0, -1);
}

// An empty array is a valid input and gives a Uint8Pointer over an empty buffer, not null.
VNObject *NewBytes(VNContext *pContext, const KSystem::KArray<uint8_t> &arrayBytes)
{
    return NewBytes(pContext, arrayBytes.GetBuffer(), arrayBytes.GetLength());
}

// The units of a text up to its first zero unit, terminated.
KSystem::KString TextToFirstZero(const KSystem::KString &strText)
{
    // The constructor gets a bare pointer without a length, which is what cuts the text: the units
    // a, b, zero, c give "ab". An empty text is replaced by L"" so that its buffer is not needed.
    return KSystem::KString(strText.GetLength() != 0 ? strText.GetBuffer() : L"");
}

// Letters missing here, such as u and p, make KeepUnknownDirectives treat the directive as plain
// text, so "%u" is printed as "%u" and consumes no argument. The length modifiers l, h and L are
// skipped by the caller before this test.
bool IsConversionLetter(wchar_t c)
{
    switch (c)
    {
    case L'd':
    case L'i':
    case L'o':
    case L'x':
    case L'X':
    case L'e':
    case L'E':
    case L'f':
    case L'g':
    case L'G':
    case L'c':
    case L'C':
    case L's':
    case L'S':
        return true;
    default:
        return false;
    }
}

// The format with the '%' of every directive that has no known conversion
// letter (or that the end cuts short) doubled, so that such a directive
// comes out as it stands instead of losing its first two units.
KSystem::KString KeepUnknownDirectives(const KSystem::KString &strFormat)
{
    const wchar_t *p = strFormat.GetBuffer();
    const uint32_t n = strFormat.GetLength();
    KSystem::KString strOut;
    for (uint32_t i = 0; i < n; i++)
    {
        // Each unit is copied here exactly once. The scan below looks ahead with j and leaves i
        // alone, so the rest of a directive is copied by the following rounds.
        strOut.AppendChar(p[i]);
        if (p[i] != L'%')
            continue;
        // An existing "%%" is copied as a pair and stepped over; otherwise its first '%' would be
        // doubled again and the output would show two percent signs.
        if (i + 1 < n && p[i + 1] == L'%')
        {
            strOut.AppendChar(p[++i]);
            continue;
        }
        // Skips flags, width, precision and length modifiers in that order to find the conversion
        // letter. "%-5.2lf" reaches f and stays as it is; "%5.2q" stops at q and becomes "%%5.2q".
        // A '*' width is not skipped, so "%*d" becomes "%%*d". A space counts as a flag, so "% d"
        // is a directive.
        uint32_t j = i + 1;
        while (j < n && (p[j] == L' ' || p[j] == L'#' || p[j] == L'+' || p[j] == L'-' || p[j] == L'0'))
            j++;
        while (j < n && p[j] >= L'0' && p[j] <= L'9')
            j++;
        if (j < n && p[j] == L'.')
        {
            j++;
            while (j < n && p[j] >= L'0' && p[j] <= L'9')
                j++;
        }
        while (j < n && (p[j] == L'l' || p[j] == L'h' || p[j] == L'L'))
            j++;
        // The end of the text is tested first, since p[j] must not be read there: "100%" leaves j
        // equal to n and becomes "100%%".
        if (j >= n || !IsConversionLetter(p[j]))
            strOut.AppendChar(L'%');
    }
    return strOut;
}

VNObject *FormatNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // This check also protects the call below, where nArguments - 1 is unsigned and would wrap to
    // a huge count for 0.
    if (nArguments == 0)
    {
        pContext->ThrowException(L"String.format 関数の引数が少なすぎます");
        return nullptr;
    }
    KSystem::KString strFormat, strText;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strFormat, 0, nullptr);
    strFormat = KeepUnknownDirectives(strFormat);
    // The pointer belongs to strFormat, which therefore must stay unchanged until FormatString
    // returns. No length goes with it.
    const wchar_t *pwszFormat = strFormat.GetTerminatedText();
    // Argument 0 is the format itself, so the values start one later: for ("%d", 5) FormatString
    // sees one value, 5.
    VNContext::FormatString(strText, pwszFormat != nullptr ? pwszFormat : L"", ppArguments + 1, nArguments - 1);
    return VNString::NewOfText(pContext, strText);
}

// A code without a name (outside 0 to 4) gives the empty String.
VNObject *GetEncodingNameNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    int64_t nCode = 0;
    // A missing or non-integer code counts as 0, which lies inside the named range, so such a call
    // gets the name of code 0 and not the empty String.
    if (pValue == nullptr || !pValue->AsInteger(nCode))
        nCode = 0;
    // The range is tested on the 64-bit value before the cast to int; 4294967296 narrowed first
    // would turn into 0 and be given a name.
    const wchar_t *pwszName = nCode >= KSystem::charsetShiftJIS && nCode <= KSystem::charsetUTF16
                                  ? KSystem::CharsetName((int)nCode)
                                  : nullptr;
    return pContext->NewString(pwszName != nullptr ? pwszName : L"");
}

VNObject *GetEncodingTypeNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KString strName;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strName, 0, nullptr);
    const wchar_t *pwszName = strName.GetTerminatedText();
    return pContext->NewInteger(KSystem::CharsetFromName(pwszName != nullptr ? pwszName : L""), VNInteger::kindInt64);
}

// Keeps two cases apart: no pointer with data answers -1, while a pointer whose range is empty
// answers the UTF-8 code.
VNObject *AnalyzeEncodingNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    ByteRange range;
    switch (ReadByteRange(pContext, ppArguments, nArguments, 0, range))
    {
    case RangeResult::raised:
        return nullptr;
    case RangeResult::noData:
        return pContext->NewInteger(-1, VNInteger::kindInt64);
    case RangeResult::ready:
        break;
    }
    // The detector is called only with at least one byte. A window that starts with a zero byte
    // and has no length argument also counts as empty here.
    const int nCode =
        range.m_nCount == 0 ? KSystem::charsetUTF8 : KSystem::DetectCharset(range.m_pBytes, (int)range.m_nCount);
    return pContext->NewInteger(nCode, VNInteger::kindInt64);
}

VNObject *EncodeToNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // CastThis has already raised when it returns null, so the natives that use it just return
    // null and add no exception of their own.
    VNString *pString = VNString::CastThis(pContext, pThis, L"encodeTo");
    if (pString == nullptr)
        return nullptr;
    const int32_t nCode = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, KSystem::charsetShiftJIS);
    const KSystem::KString &strText = pString->GetText();
    KSystem::KArray<uint8_t> arrayBytes;
    // The length is passed along, so zero units inside the text are encoded too, unlike in the C
    // escape members, which stop at the first one.
    KSystem::EncodeText(arrayBytes, nCode, strText.GetLength() != 0 ? strText.GetBuffer() : L"",
                        (int)strText.GetLength());
    return NewBytes(pContext, arrayBytes);
}

VNObject *DecodeNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    ByteRange range;
    // The pointer is argument 1 here, so with fewer than two arguments there is nothing to read
    // and the result is the empty String.
    const RangeResult result =
        nArguments < 2 ? RangeResult::noData : ReadByteRange(pContext, ppArguments, nArguments, 1, range);
    if (result == RangeResult::raised)
        return nullptr;
    KSystem::KString strText;
    // noData and an empty range both fall through to the empty String; only raised returns null.
    // The encoding argument is read only when there are bytes to decode.
    if (result == RangeResult::ready && range.m_nCount != 0)
    {
        const int32_t nCode = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, KSystem::charsetShiftJIS);
        KSystem::DecodeText(strText, nCode, range.m_pBytes, (int)range.m_nCount);
    }
    return VNString::NewOfText(pContext, strText);
}

// A text made from the byte range (the empty text for no bytes).
template <typename Encode>
VNObject *EncodeRangeNative(VNContext *pContext, VNObject **ppArguments, uint32_t nArguments, Encode encode)
{
    ByteRange range;
    const RangeResult result = ReadByteRange(pContext, ppArguments, nArguments, 0, range);
    if (result == RangeResult::raised)
        return nullptr;
    KSystem::KString strText;
    // The encoder can rely on a non-null pointer and a count of at least 1.
    if (result == RangeResult::ready && range.m_nCount != 0)
        encode(range, strText);
    return VNString::NewOfText(pContext, strText);
}

VNObject *EncodeBase64Native(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return EncodeRangeNative(pContext, ppArguments, nArguments, [](const ByteRange &range, KSystem::KString &strText) {
        KSystem::EncodeBase64(strText, range.m_pBytes, range.m_nCount);
    });
}

VNObject *EncodeHexNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return EncodeRangeNative(pContext, ppArguments, nArguments, [](const ByteRange &range, KSystem::KString &strText) {
        KSystem::KString::EncodeHex(range.m_pBytes, range.m_nCount, strText);
    });
}

// Malformed text keeps the bytes of the groups decoded before it.
VNObject *DecodeBase64Native(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNString *pString = VNString::CastThis(pContext, pThis, L"decodeBase64");
    if (pString == nullptr)
        return nullptr;
    const KSystem::KString &strText = pString->GetText();
    KSystem::KArray<uint8_t> arrayBytes;
    if (strText.GetLength() != 0)
        KSystem::DecodeBase64(arrayBytes, strText.GetBuffer(), (int)strText.GetLength());
    return NewBytes(pContext, arrayBytes);
}

VNObject *DecodeHexNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNString *pString = VNString::CastThis(pContext, pThis, L"decodeHex");
    if (pString == nullptr)
        return nullptr;
    const KSystem::KString &strText = pString->GetText();
    KSystem::KArray<uint8_t> arrayBytes;
    // One digit cannot make a byte, so texts of 0 or 1 units skip the decoder and give an empty
    // buffer.
    if (strText.GetLength() >= 2)
        KSystem::KString::DecodeHex(arrayBytes, strText.GetBuffer(), (int)strText.GetLength());
    return NewBytes(pContext, arrayBytes);
}

// An escape form of the text up to its first zero unit.
VNObject *EscapeNative(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember,
                       int (*pfnConvert)(KSystem::KString &, const wchar_t *))
{
    VNString *pString = VNString::CastThis(pContext, pThis, pwszMember);
    if (pString == nullptr)
        return nullptr;
    // The converter takes a terminated pointer without a length, hence the cut text. The local
    // copy keeps that pointer valid during the call.
    KSystem::KString strText = TextToFirstZero(pString->GetText()), strOut;
    pfnConvert(strOut, strText.GetLength() != 0 ? strText.GetBuffer() : L"");
    return VNString::NewOfText(pContext, strOut);
}

VNObject *DecodeCLangStringNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return EscapeNative(pContext, pThis, L"decodeCLangString", &KSystem::KString::DecodeCLangString);
}

VNObject *EncodeCLangStringNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return EscapeNative(pContext, pThis, L"encodeCLangString", &KSystem::KString::EncodeCLangString);
}

VNObject *DecodeCSVStringNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNString *pString = VNString::CastThis(pContext, pThis, L"decodeCSVString");
    if (pString == nullptr)
        return nullptr;
    // DecodeCSVString rewrites its argument in place, so it works on a copy and the text of this
    // String stays unchanged. The whole text is handed over, without a cut at the first zero unit.
    KSystem::KString strText(pString->GetText());
    KSystem::KString::DecodeCSVString(strText);
    return VNString::NewOfText(pContext, strText);
}

VNObject *EncodeCSVStringNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNString *pString = VNString::CastThis(pContext, pThis, L"encodeCSVString");
    if (pString == nullptr)
        return nullptr;
    KSystem::KString strText = TextToFirstZero(pString->GetText()), strOut;
    // EncodeCSVString reports through this flag that the field needs enclosing quotes but does not
    // add them; that is done below. With the flag set, an encoded a,b goes out as "a,b" including
    // the quotes.
    bool bQuotes = false;
    KSystem::KString::EncodeCSVString(strText.GetLength() != 0 ? strText.GetBuffer() : L"", strOut, bQuotes);
    if (!bQuotes)
        return VNString::NewOfText(pContext, strOut);
    KSystem::KString strQuoted(L"\"");
    strQuoted.Append(strOut);
    strQuoted.AppendChar(L'"');
    return VNString::NewOfText(pContext, strQuoted);
}

} // namespace

// Registers the natives in two groups: functions called without a String, which ignore pThis, and
// methods, which take their text from this through CastThis. The parameter strings fix the
// argument order, so they must agree with the indexes the natives read; the default nLength = -1
// matches the scan to the first zero byte in ReadByteRange.
void VNStringClass::DefineFormatMembers(VNContext *pContext, KSystem::KParserErrorInterface *pTracer)
{
    static const struct
    {
        const wchar_t *pwszName;
        const wchar_t *pwszReturn;
        const wchar_t *pwszParameters;
        VNNativeMethod pfnNative;
    } c_aStatics[] = {
        {L"format", L"String", L"String fmt, ...", &FormatNative},
        // Without a format the call still reaches the native, which raises.
        {L"format", L"String", L"", &FormatNative},
        {L"getEncodingName", L"String", L"int encoding", &GetEncodingNameNative},
        {L"getEncodingType", L"int", L"String encoding", &GetEncodingTypeNative},
        {L"analyzeEncoding", L"int", L"Uint8Pointer ptrSrc, int nLength = -1", &AnalyzeEncodingNative},
        {L"decode", L"String", L"int encoding, Uint8Pointer ptrSrc, int nLength = -1", &DecodeNative},
        {L"encodeBase64", L"String", L"Uint8Pointer ptrSrc, int nLength = -1", &EncodeBase64Native},
        {L"encodeHex", L"String", L"Uint8Pointer ptrSrc, int nLength = -1", &EncodeHexNative},
    };
    for (const auto &function : c_aStatics)
        DefineNativeFunction(pContext, pTracer, function.pwszName, function.pwszReturn, function.pwszParameters,
                             function.pfnNative);

    // All of these are registered as const: each builds a new result and leaves the text of this
    // as it was. A native that changed this would not fit in this table, because the loop gives
    // every entry flagConst.
    static const VNNativeMethodEntry c_aMethods[] = {
        {L"encodeTo", L"Uint8Pointer", L"int encoding", &EncodeToNative},
        {L"decodeBase64", L"Uint8Pointer", L"", &DecodeBase64Native},
        {L"decodeHex", L"Uint8Pointer", L"", &DecodeHexNative},
        {L"decodeCLangString", L"String", L"", &DecodeCLangStringNative},
        {L"encodeCLangString", L"String", L"", &EncodeCLangStringNative},
        {L"decodeCSVString", L"String", L"", &DecodeCSVStringNative},
        {L"encodeCSVString", L"String", L"", &EncodeCSVStringNative},
    };
    for (const auto &method : c_aMethods)
        AddNativeMethod(pContext, pTracer, method.m_pwszName, method.m_pwszReturnType, method.m_pwszParameters,
                        method.m_pfnNative, VNFunctionPrototype::flagConst);
}

} // namespace Velnor
