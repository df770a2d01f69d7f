/*
 * Lets a script run HTTP requests through a stream object whose native part is a KHttpFile. The
 * constructor attaches that HTTP file, and the other natives find it through HttpFileOf, which
 * raises when there is none. A script either makes the whole request with openURL, which starts on
 * a fresh HTTP file, or prepares request, headers and body on the current one, connects, sends and
 * then queries the response. The request steps report failure as false, while the response queries
 * raise an exception. Arguments are turned into plain pointers and counts by OptionalText, TextOf
 * and TakeBody.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_http_input_stream.h"

#include "common/kovara/ksys_http_file_interface.h"
#include "velnor/system/vn_date.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_object_classes.h"
#include "win32/kovara/ksys_http_file.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNHttpInputStreamClass, Velnor::VNClass)

namespace Velnor {

namespace {

// Raises on failure, so a native that gets null has to return without raising again.
KSystem::KHttpFileInterface *HttpFileOf(VNContext *pContext, VNObject *pThis)
{
    KSystem::KHttpFileInterface *pFile = VNHttpInputStreamClass::GetHttpFile(pThis);
    if (pFile == nullptr)
        pContext->ThrowException(L"this が HttpInputStream ではありません");
    return pFile;
}

// The HTTP file reports 0 for success, which is the reverse of a script boolean; the result goes
// through here so that the two are not mixed up.
VNObject *Truth(VNContext *pContext, int nResult)
{
    return pContext->NewBoolean(nResult == 0);
}

// A text argument, or null when it is missing or null.
const wchar_t *OptionalText(const VNContext::KArgList &arguments, uint32_t nIndex, KSystem::KString &strText)
{
    // Null and empty text are kept apart, since the callers treat null as not given. The returned
    // pointer belongs to strText, which the caller has to keep alive until the request call is
    // done.
    VNObject *pValue = arguments.GetObjectAt(nIndex);
    if (pValue == nullptr || pValue->Dereference() == nullptr)
        return nullptr;
    arguments.GetStringAt(strText, nIndex, L"");
    const wchar_t *pwsz = strText.GetTerminatedText();
    return pwsz != nullptr ? pwsz : L"";
}

const wchar_t *TextOf(KSystem::KString &str)
{
    const wchar_t *pwsz = str.GetTerminatedText();
    return pwsz != nullptr ? pwsz : L"";
}

// The bytes a request body takes from a memory argument: the typed
// pointer's address and a count inside its window.  Without data the
// address is null and the count is the one given.  False, after raising,
// when the count runs past the window; a negative count stops at the
// window's first zero byte or its end.
bool TakeBody(VNContext *pContext, VNObject *pData, int64_t nCount, const void *&pBytes, int &nBytes)
{
    // An argument that is not a typed pointer is treated like one without data. The address that
    // comes out points into the script's own memory; no copy is made here.
    VNTypedArrayPointer *pPointer =
        pData != nullptr ? KSystem::TypedCast<VNTypedArrayPointer>(pData->Dereference()) : nullptr;
    const uint8_t *pAddress = pPointer != nullptr ? pPointer->GetAddress() : nullptr;
    pBytes = pAddress;
    if (pAddress == nullptr)
    {
        // Without an address there is no window to check against, so the count is only fitted to
        // an int: negative values become -1 and 5000000000 becomes 2147483647.
        nBytes = nCount < 0 ? -1 : (nCount > 0x7FFFFFFF ? 0x7FFFFFFF : (int)nCount);
        return true;
    }
    const uint32_t nWindow = pPointer->GetLength();
    // Compared in 64 bits before any narrowing, so a huge count cannot wrap to a small one and
    // pass. With a window of 16 bytes, 16 is accepted and 17 raises.
    if (nCount > (int64_t)nWindow)
    {
        pContext->ThrowException(L"引数がバッファ長を超えています", L"IndexOutOfBoundsException");
        return false;
    }
    if (nCount < 0)
    {
        // The bound is tested before the byte is read, so the scan never leaves the window. A
        // window of 8 that holds abc and then a zero gives 3; one with no zero gives 8.
        uint32_t n = 0;
        while (n < nWindow && pAddress[n] != 0)
            n++;
        nCount = n;
    }
    nBytes = (int)nCount;
    return true;
}

// Natives ----------------------------------------------------------------------------------------

VNObject *InitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, L"InputStream");
    // The HTTP file is handed over as a KFileOpener; GetHttpFile later gets from the attached
    // object to the KHttpFileInterface with a typed cast.
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KSystem::KFileOpener *>(new KSystem::KHttpFile()));
    return nullptr;
}

// Every openURL is a request of its own on a new HTTP file: the HTTP file
// takes one connection and one request, so after a request (failed or not)
// this one would refuse to connect again.
VNObject *OpenURLNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis);
    // This first lookup is just a check that raises for a wrong this; its pointer is not kept
    // because the object behind it is about to be replaced.
    if (HttpFileOf(pContext, pThis) == nullptr || pNative == nullptr)
        return nullptr;
    // Whatever setRequest, addHeader or the send-data natives put on the previous HTTP file is not
    // carried over to this request.
    pNative->AttachObject(static_cast<KSystem::KFileOpener *>(new KSystem::KHttpFile()));
    // The interface has to be fetched again, so that the request goes to the HTTP file just
    // attached.
    KSystem::KHttpFileInterface *pFile = HttpFileOf(pContext, pThis);
    if (pFile == nullptr)
        return nullptr;
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strURL, strAgent, strType;
    arguments.GetStringAt(strURL, 0, L"");
    const wchar_t *pwszAgent = OptionalText(arguments, 1, strAgent);
    // These stand when the script gives no data argument: no body, and a count of -1.
    const void *pBody = nullptr;
    int nCount = -1;
    // A count outside the buffer has raised by now, so the native returns before anything is sent.
    if (nArguments > 2 && !TakeBody(pContext, arguments.GetObjectAt(2), arguments.GetInt64At(3, -1), pBody, nCount))
        return nullptr;
    const wchar_t *pwszType = OptionalText(arguments, 4, strType);
    return Truth(pContext, pFile->Request(TextOf(strURL), pwszAgent, pBody, nCount, pwszType, 1));
}

VNObject *SetRequestNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KHttpFileInterface *pFile = HttpFileOf(pContext, pThis);
    if (pFile == nullptr)
        return nullptr;
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strURL, strVerb;
    arguments.GetStringAt(strURL, 0, L"");
    const wchar_t *pwszVerb = OptionalText(arguments, 1, strVerb);
    // The verb falls back to GET when it is left out or null, matching the default in the member
    // table.
    return Truth(pContext, pFile->SetRequest(TextOf(strURL), pwszVerb != nullptr ? pwszVerb : L"GET"));
}

VNObject *SetSendURLFormDataNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                   uint32_t nArguments)
{
    KSystem::KHttpFileInterface *pFile = HttpFileOf(pContext, pThis);
    if (pFile == nullptr)
        return nullptr;
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strText;
    arguments.GetStringAt(strText, 0, L"");
    // The text goes out in the encoding the script names; 1 is passed when that argument is
    // missing.
    return Truth(pContext, pFile->SetSendText(TextOf(strText), arguments.GetIntegerAt(1, 1)));
}

VNObject *SetSendDataNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KHttpFileInterface *pFile = HttpFileOf(pContext, pThis);
    if (pFile == nullptr)
        return nullptr;
    VNContext::KArgList arguments(ppArguments, nArguments);
    const void *pBody = nullptr;
    int nCount = -1;
    // Follows the rules of openURL for the body: a missing or negative length measures the data up
    // to its first zero byte, so binary data that contains zeros needs an explicit length.
    if (!TakeBody(pContext, arguments.GetObjectAt(0), arguments.GetInt64At(1, -1), pBody, nCount))
        return nullptr;
    return Truth(pContext, pFile->SetSendData(pBody, nCount));
}

VNObject *AddHeaderNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KHttpFileInterface *pFile = HttpFileOf(pContext, pThis);
    if (pFile == nullptr)
        return nullptr;
    KSystem::KString strLine;
    // The local string holds the header line until AddHeader has returned.
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strLine, 0, L"");
    return Truth(pContext, pFile->AddHeader(TextOf(strLine)));
}

VNObject *ConnectNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // The order of the steps is not checked here: a connect that the HTTP file refuses simply
    // comes back as false.
    KSystem::KHttpFileInterface *pFile = HttpFileOf(pContext, pThis);
    return pFile != nullptr ? Truth(pContext, pFile->Connect(0)) : nullptr;
}

VNObject *SendRequestNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KHttpFileInterface *pFile = HttpFileOf(pContext, pThis);
    return pFile != nullptr ? Truth(pContext, pFile->SendRequest()) : nullptr;
}

VNObject *QueryStatusCodeNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KHttpFileInterface *pFile = HttpFileOf(pContext, pThis);
    int32_t nStatus = 0;
    if (pFile == nullptr)
        return nullptr;
    // Raises instead of returning a number, so a script cannot take the initial 0 for a real
    // status.
    if (pFile->QueryStatusCode(nStatus) != 0)
    {
        pContext->ThrowException(L"HTTP ステータスコードを取得できません");
        return nullptr;
    }
    return pContext->NewInteger(nStatus, VNInteger::kindInt64);
}

VNObject *QueryContentLengthNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KHttpFileInterface *pFile = HttpFileOf(pContext, pThis);
    uint64_t nLength = 0;
    if (pFile == nullptr)
        return nullptr;
    // A length that cannot be determined raises, which keeps it apart from a body of 0 bytes.
    if (pFile->QueryContentLength(nLength) != 0)
    {
        pContext->ThrowException(L"HTTP コンテンツ長を取得できません");
        return nullptr;
    }
    return pContext->NewInteger((int64_t)nLength, VNInteger::kindInt64);
}

// The text queries: the data word picks the query.
enum : uint32_t
{
    // The values index the failure messages in QueryTextNative, so the two lists have to keep the
    // same order.
    queryType,
    queryCharset,
    queryTransferEncoding,
};

// The template argument picks the query when the code is built, which gives each table row a
// function of its own; the unnamed uint32_t parameter is not used.
template <uint32_t nQuery>
VNObject *QueryTextNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    static const wchar_t *const s_apszFailures[] = {
        L"HTTP コンテンツタイプを取得できません",
        L"HTTP コンテンツ文字セットを取得できません",
        L"HTTP コンテンツ転送エンコーディングを取得できません",
    };
    KSystem::KHttpFileInterface *pFile = HttpFileOf(pContext, pThis);
    if (pFile == nullptr)
        return nullptr;
    KSystem::KString strText;
    // The last branch takes whatever value is left, so a new query needs a branch here as well as
    // a message above.
    const int nResult = nQuery == queryType      ? pFile->QueryContentType(strText)
                        : nQuery == queryCharset ? pFile->QueryContentCharset(strText)
                                                 : pFile->QueryContentTransferEncoding(strText);
    if (nResult != 0)
    {
        pContext->ThrowException(s_apszFailures[nQuery]);
        return nullptr;
    }
    return pContext->NewString(TextOf(strText));
}

// One body serves both dates: true asks for the last modification, false for the content date, and
// the message follows the same choice.
template <bool bLastModified>
VNObject *QueryDateNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KHttpFileInterface *pFile = HttpFileOf(pContext, pThis);
    if (pFile == nullptr)
        return nullptr;
    // Cleared first so that no field is left undefined if the query fills in just a part of the
    // date.
    KSystem::KDateTime date = {};
    const int nResult = bLastModified ? pFile->QueryContentLastModified(date) : pFile->QueryContentDate(date);
    if (nResult != 0)
    {
        pContext->ThrowException(bLastModified ? L"HTTP 最終更新日時を取得できません"
                                               : L"HTTP コンテンツ日付を取得できません");
        return nullptr;
    }
    return new VNDate(pContext->FindClass(L"Date"), date);
}

// The parameter texts carry the defaults that scripts see, and the natives repeat them for
// arguments that do not arrive, such as -1 for len; a change has to be made in both places. The
// null row ends the table.
const VNNativeMethodEntry s_aMembers[] = {
    {L"openURL", L"boolean",
     L"String url, String agent, Uint8Pointer data = null, int len = -1, String strContentType = null", &OpenURLNative},
    {L"setRequest", L"boolean", L"String url, String cmd = \"GET\"", &SetRequestNative},
    {L"setSendURLFormData", L"boolean", L"String param, int encoding = String.encodingUTF8", &SetSendURLFormDataNative},
    {L"setSendData", L"boolean", L"Uint8Pointer b, int len", &SetSendDataNative},
    {L"addHeader", L"boolean", L"String strHeader", &AddHeaderNative},
    {L"connect", L"boolean", L"", &ConnectNative},
    {L"sendRequest", L"boolean", L"", &SendRequestNative},
    {L"queryStatusCode", L"int", L"", &QueryStatusCodeNative},
    {L"queryContentLength", L"long", L"", &QueryContentLengthNative},
    {L"queryContentType", L"String", L"", &QueryTextNative<queryType>},
    {L"queryContentTypeCharset", L"String", L"", &QueryTextNative<queryCharset>},
    {L"queryContentTransferEncoding", L"String", L"", &QueryTextNative<queryTransferEncoding>},
    {L"queryContentDate", L"Date", L"", &QueryDateNative<false>},
    {L"queryContentLastModified", L"Date", L"", &QueryDateNative<true>},
    {nullptr, nullptr, nullptr, nullptr},
};

} // namespace

VNHttpInputStreamClass::VNHttpInputStreamClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"HttpInputStream", 0) {}

VNHttpInputStreamClass::~VNHttpInputStreamClass() {}

void VNHttpInputStreamClass::Define(VNContext *pContext)
{
    // The base is set before VNClass::Define runs, so the class is defined with its base in place.
    // Without a context or a known InputStream the step is skipped, and the test against this
    // keeps the class from becoming its own base.
    VNClass *pBase = pContext != nullptr ? pContext->FindClass(L"InputStream") : nullptr;
    if (pBase != nullptr && pBase != this)
        SetBaseClass(pContext, pBase);
    VNClass::Define(pContext);
}

void VNHttpInputStreamClass::DefineMembers(VNContext *pContext)
{
    // The prototype gets no HTTP file; the constructor attaches a separate one to each object, so
    // scripts do not share a connection through the prototype.
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    AddDirectMethod(this, pContext, L"<init>", L"", &InitNative);
    AddNativeMethod(pContext, nullptr, s_aMembers);
}

bool VNHttpInputStreamClass::IsNativeOfClass(NSLObject *pObject)
{
    // The test is on the interface and not on KHttpFile, so another implementation of it is
    // accepted as well.
    return KSystem::TypedCast<KSystem::KHttpFileInterface>(pObject) != nullptr;
}

KSystem::KHttpFileInterface *VNHttpInputStreamClass::GetHttpFile(VNObject *pValue)
{
    // The value is resolved from a reference first, then its native object is tested for the HTTP
    // interface. A native object of another kind gives null, which HttpFileOf turns into an
    // exception.
    return KSystem::TypedCast<KSystem::KHttpFileInterface>(
        VNNativeObject::GetNativeObject(pValue != nullptr ? pValue->Dereference() : nullptr));
}

} // namespace Velnor
