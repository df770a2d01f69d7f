/*
 * Makes an HTTP file usable from VM code, with one native for each step of a request. Every native
 * but the creating one goes through HttpNative, which finds the KHttpFileInterface behind "this"
 * and hands it to a lambda; the Query natives add a layer, TextQuery, NumberQuery or DateQuery,
 * that checks the VM record and fills it. A native answers in two ways: a returned text means an
 * argument was refused and no result was set, while nullptr means the HTTP file was called and its
 * status is the result. No order of calls is enforced here; a call made too early is passed on
 * like any other.
 */
#include "win32/qvxxs/natives/nxs_http_file_object.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_status.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "win32/kovara/ksys_http_file.h"

#include <cstring>

using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::NativeObjectRef;
using NXSKovara2Processor::Context;

// The second member points at FileObject's record and so places this class below FileObject in the
// run-time class tree. GetClassName reads its text from this record, which keeps the name in one
// place.
const NSLRuntimeClass NXSKovara2::HttpFileObject::m_RuntimeClass = {"NXSKovara2::HttpFileObject",
                                                                    &NXSKovara2::FileObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::HttpFileObject, NXSKovara2::FileObject)

namespace NXSKovara2 {

// The new KHttpFile is handed over to FileObject, which is why the destructor here has nothing to
// delete.
HttpFileObject::HttpFileObject() : FileObject(new KSystem::KHttpFile, 0, true) {}

HttpFileObject::~HttpFileObject() {}

const NSLRuntimeClass *HttpFileObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *HttpFileObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool HttpFileObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    // The class itself is tested first and the rest is left to the base, so a query for FileObject
    // or one of its bases succeeds too.
    return NSLClassKindOf(pClass) || FileObject::IsKindOf(pClass);
}

void *HttpFileObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    // Same order as IsKindOf, with a pointer as the answer. The two must accept the same classes,
    // or a cast after a successful test would give null.
    if (void *p = NSLClassCast(this, pClass))
        return p;
    return FileObject::DynamicCast(pClass);
}

const wchar_t *HttpFileObject::GetVMClassName()
{
    return L"KSystem::HttpFile";
}

} // namespace NXSKovara2

// ---- Natives --------------------------------------------------------------------

namespace {

using KSystem::KHttpFileInterface;
using NXSKovara2::PointerText;
using NXSKovara2::ThisPointerText;

// The this lookup shared by every native: the operation runs on the HTTP
// file the object holds and its status is the result.
template <class Operation>
const wchar_t *HttpNative(Context *pContext, void *pArguments, const wchar_t *pwszThisText, Operation operation)
{
    const NativeCallArgs args(pArguments);
    // self lives until the operation has returned, so the operation must not keep the pointer it
    // is given beyond its own call.
    NativeObjectRef<KHttpFileInterface> self = NXSKovara2::LookupThis<KHttpFileInterface>(pContext, args);
    if (!self)
        return pwszThisText;
    return operation(self.Get(), args);
}

// A string argument copied out of VM memory: false when a non-zero address
// does not read; 0 gives an empty string.
bool StringArgument(Context *pContext, Address address, KSystem::KString &strOut)
{
    // Every outcome but stringRefused counts as read, so the natives cannot tell a zero address
    // from an empty text and pass both on as an empty string.
    return NXSKovara2::ReadString(pContext, address, 2, strOut) != NXSKovara2::stringRefused;
}

// A queried text into the VMString record at the address: on status 0 only.
template <class Query>
const wchar_t *TextQuery(Context *pContext, void *pArguments, const wchar_t *pwszThisText,
                         const wchar_t *pwszRecordText, Query query)
{
    // The lambda captures by reference and must therefore run before this function returns;
    // HttpNative does so by calling it on the spot.
    return HttpNative(pContext, pArguments, pwszThisText,
                      [&](KHttpFileInterface *pFile, const NativeCallArgs &args) -> const wchar_t * {
                          const Address record = args.Address(1);
                          // Tested before the query, so a bad address is refused without the HTTP
                          // file being asked. The translated pointer itself is not needed, as
                          // StoreVMString takes the address.
                          if (NXSKovara2::TranslateArgument(pContext, record, 16) == nullptr)
                              return pwszRecordText;
                          KSystem::KString strText;
                          const int nStatus = query(pFile, strText);
                          // On another status the record keeps its old text, so the script has to
                          // look at the status before it uses the string.
                          if (nStatus == KSystem::statusSuccess)
                              pContext->m_pVM->StoreVMString(pContext, record, strText.GetTerminatedText(),
                                                             strText.GetLength());
                          NXSKovara2::SetInt32(pContext, nStatus);
                          return nullptr;
                      });
}

// A queried number into the record of 4 or 8 bytes at the address (little
// endian), on status 0 only.
template <class Query>
const wchar_t *NumberQuery(Context *pContext, void *pArguments, const wchar_t *pwszThisText,
                           const wchar_t *pwszRecordText, uint32_t nBytes, Query query)
{
    return HttpNative(pContext, pArguments, pwszThisText,
                      [&](KHttpFileInterface *pFile, const NativeCallArgs &args) -> const wchar_t * {
                          // nBytes is both the size that must be addressable and the choice of
                          // what is written. A value below 4 would let the first PutU32 run past
                          // the range checked here.
                          uint8_t *pRecord =
                              static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), nBytes));
                          if (pRecord == nullptr)
                              return pwszRecordText;
                          uint64_t nValue = 0;
                          const int nStatus = query(pFile, nValue);
                          if (nStatus == KSystem::statusSuccess)
                          {
                              // Low word first, then the high word at offset 4 when the record has
                              // room for it: 0x1234 in 8 bytes becomes 34 12 and six zero bytes.
                              // With 4 bytes the upper half of nValue is dropped.
                              nsl::PutU32(pRecord, static_cast<uint32_t>(nValue));
                              if (nBytes == 8)
                                  nsl::PutU32(pRecord + 4, static_cast<uint32_t>(nValue >> 32));
                          }
                          NXSKovara2::SetInt32(pContext, nStatus);
                          return nullptr;
                      });
}

// A queried date into the 16-byte record, field by field.
template <class Query>
const wchar_t *DateQuery(Context *pContext, void *pArguments, const wchar_t *pwszThisText,
                         const wchar_t *pwszRecordText, Query query)
{
    return HttpNative(pContext, pArguments, pwszThisText,
                      [&](KHttpFileInterface *pFile, const NativeCallArgs &args) -> const wchar_t * {
                          uint8_t *pRecord =
                              static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 16));
                          if (pRecord == nullptr)
                              return pwszRecordText;
                          // Cleared first, so that no field is read uninitialised if the query
                          // fills in only some of them.
                          KSystem::KDateTime date = {};
                          const int nStatus = query(pFile, date);
                          if (nStatus == KSystem::statusSuccess)
                          {
                              // The order of this list is the record's layout, two bytes a field:
                              // year at offset 0, month at 2, day at 4, day of week at 6, hour at
                              // 8, up to the milliseconds at 14. Moving an entry changes what
                              // scripts read.
                              const uint16_t fields[8] = {static_cast<uint16_t>(date.m_nYear),
                                                          date.m_nMonth,
                                                          date.m_nDay,
                                                          date.m_nDayOfWeek,
                                                          date.m_nHour,
                                                          date.m_nMinute,
                                                          date.m_nSecond,
                                                          date.m_nMillisecond};
                              // PutU16 fixes the byte order whatever the host's is: the year 2024
                              // is 0x07E8 and is stored as E8 07.
                              for (int i = 0; i < 8; ++i)
                                  nsl::PutU16(pRecord + 2 * i, fields[i]);
                          }
                          NXSKovara2::SetInt32(pContext, nStatus);
                          return nullptr;
                      });
}

} // namespace

NXSKovara2::Object *nxs_new_object_KSystem_HttpFile(Context *, int)
{
    // Neither the context nor the number is used; the constructor already makes the HTTP file, so
    // the natives can be called on the object at once.
    return new NXSKovara2::HttpFileObject;
}

const wchar_t *nxs_nakedcall_KSystem_HttpFile_SetRequest(Context *pContext, void *pArguments)
{
    // These texts are static because the native returns a pointer into them, which has to stay
    // valid after the call. The same holds for the natives below.
    static constexpr auto s_textThis = ThisPointerText(L"HttpFile::SetRequest");
    static constexpr auto s_textURL = PointerText(L"pwszURL", L"HttpFile::SetRequest");
    static constexpr auto s_textCmd = PointerText(L"pwszCmd", L"HttpFile::SetRequest");
    return HttpNative(pContext, pArguments, s_textThis.Text(),
                      [&](KHttpFileInterface *pFile, const NativeCallArgs &args) -> const wchar_t * {
                          // Both strings are copies local to this lambda, so the pointers given to
                          // SetRequest end with it. A refused URL is reported before the verb is
                          // looked at.
                          KSystem::KString strURL, strVerb;
                          if (!StringArgument(pContext, args.Address(1), strURL))
                              return s_textURL.Text();
                          if (!StringArgument(pContext, args.Address(2), strVerb))
                              return s_textCmd.Text();
                          // A zero address for either argument arrives here as an empty string;
                          // accepting it or not is left to the HTTP file, which answers through
                          // the status.
                          NXSKovara2::SetInt32(
                              pContext, pFile->SetRequest(strURL.GetTerminatedText(), strVerb.GetTerminatedText()));
                          return nullptr;
                      });
}

const wchar_t *nxs_nakedcall_KSystem_HttpFile_SetSendData(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"HttpFile::SetSendData");
    static constexpr auto s_textData = PointerText(L"pData", L"HttpFile::SetSendData");
    return HttpNative(pContext, pArguments, s_textThis.Text(),
                      [&](KHttpFileInterface *pFile, const NativeCallArgs &args) -> const wchar_t * {
                          const Address data = args.Address(1);
                          const int32_t nSize = args.Int32(2);
                          // The body lies inside one block for its whole
                          // size, its zero byte too when the size is negative.
                          const void *pData = nullptr;
                          // The sign of the size picks one of three cases. With size 0 pData stays
                          // null and the address is not examined, so an empty body goes through
                          // with whatever address is given.
                          int32_t nCount = nSize;
                          if (nSize < 0)
                          {
                              // nBytes receives the count of bytes from the address to the end of
                              // its block and bounds the search. With size -1 and the bytes "abc"
                              // followed by a zero, the zero is found at index 3 and nCount
                              // becomes 3, the zero not counted.
                              uint32_t nBytes = 0;
                              const uint8_t *pBytes =
                                  static_cast<const uint8_t *>(NXSKovara2::TranslateToBlockEnd(pContext, data, nBytes));
                              // An address that does not translate yields no zero either, so both
                              // failures end in the one test below.
                              const void *pZero = pBytes != nullptr ? memchr(pBytes, 0, nBytes) : nullptr;
                              if (pZero == nullptr)
                                  return s_textData.Text();
                              pData = pBytes;
                              nCount = static_cast<int32_t>(static_cast<const uint8_t *>(pZero) - pBytes);
                          }
                          else if (nSize > 0)
                          {
                              pData = NXSKovara2::TranslateArgument(pContext, data, static_cast<uint32_t>(nSize));
                              if (pData == nullptr)
                                  return s_textData.Text();
                          }
                          // pData still points into VM memory here. The HTTP file has to take its
                          // copy during this call, since nothing keeps the block in place
                          // afterwards.
                          NXSKovara2::SetInt32(pContext, pFile->SetSendData(pData, nCount));
                          return nullptr;
                      });
}

const wchar_t *nxs_nakedcall_KSystem_HttpFile_AddHeader(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"HttpFile::AddHeader");
    static constexpr auto s_textHeader = PointerText(L"pwszHeader", L"HttpFile::AddHeader");
    return HttpNative(pContext, pArguments, s_textThis.Text(),
                      [&](KHttpFileInterface *pFile, const NativeCallArgs &args) -> const wchar_t * {
                          KSystem::KString strLine;
                          if (!StringArgument(pContext, args.Address(1), strLine))
                              return s_textHeader.Text();
                          // The line is passed on whole; it is neither split nor checked at this
                          // level.
                          NXSKovara2::SetInt32(pContext, pFile->AddHeader(strLine.GetTerminatedText()));
                          return nullptr;
                      });
}

const wchar_t *nxs_nakedcall_KSystem_HttpFile_Connect(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"HttpFile::Connect");
    return HttpNative(pContext, pArguments, s_textThis.Text(),
                      [&](KHttpFileInterface *pFile, const NativeCallArgs &args) -> const wchar_t * {
                          // The argument is reduced to exactly 1 or 0, so no other value reaches
                          // Connect's parameter.
                          NXSKovara2::SetInt32(pContext, pFile->Connect(args.BoolLow(1) ? 1 : 0));
                          return nullptr;
                      });
}

const wchar_t *nxs_nakedcall_KSystem_HttpFile_SendRequest(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"HttpFile::SendRequest");
    return HttpNative(pContext, pArguments, s_textThis.Text(),
                      [&](KHttpFileInterface *pFile, const NativeCallArgs &) -> const wchar_t * {
                          // There are no arguments to refuse beyond "this", so a request that
                          // fails shows only in the status.
                          NXSKovara2::SetInt32(pContext, pFile->SendRequest());
                          return nullptr;
                      });
}

const wchar_t *nxs_nakedcall_KSystem_HttpFile_QueryStatusCode(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"HttpFile::QueryStatusCode");
    static constexpr auto s_textCode = PointerText(L"codeStatus", L"HttpFile::QueryStatusCode");
    return NumberQuery(pContext, pArguments, s_textThis.Text(), s_textCode.Text(), 4,
                       [](KHttpFileInterface *pFile, uint64_t &nValue) {
                           int32_t nCode = 0;
                           const int nStatus = pFile->QueryStatusCode(nCode);
                           // Goes through uint32_t so that widening to 64 bits does not extend the
                           // sign. The code 404 is 0x194 and ends up in the record as 94 01 00 00.
                           nValue = static_cast<uint32_t>(nCode);
                           return nStatus;
                       });
}

const wchar_t *nxs_nakedcall_KSystem_HttpFile_QueryContentLength(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"HttpFile::QueryContentLength");
    static constexpr auto s_textLength = PointerText(L"numLength", L"HttpFile::QueryContentLength");
    // The length's high word is 0.
    return NumberQuery(pContext, pArguments, s_textThis.Text(), s_textLength.Text(), 8,
                       [](KHttpFileInterface *pFile, uint64_t &nValue) {
                           const int nStatus = pFile->QueryContentLength(nValue);
                           // Keeps the low 32 bits, so NumberQuery writes the last four bytes of
                           // the record as 0: a length of 1000 (0x3E8) gives E8 03 and six zero
                           // bytes.
                           nValue &= 0xFFFFFFFFu;
                           return nStatus;
                       });
}

const wchar_t *nxs_nakedcall_KSystem_HttpFile_QueryContentType(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"HttpFile::QueryContentType");
    static constexpr auto s_textType = PointerText(L"strType", L"HttpFile::QueryContentType");
    // The lambda only picks the question. Checking the record, storing the text and setting the
    // result are TextQuery's part, so another text query needs just its two texts and a call like
    // this.
    return TextQuery(
        pContext, pArguments, s_textThis.Text(), s_textType.Text(),
        [](KHttpFileInterface *pFile, KSystem::KString &strText) { return pFile->QueryContentType(strText); });
}

const wchar_t *nxs_nakedcall_KSystem_HttpFile_QueryContentTransferEncoding(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"HttpFile::QueryContentTransferEncoding");
    static constexpr auto s_textEncoding = PointerText(L"strEncoding", L"HttpFile::QueryContentTransferEncoding");
    return TextQuery(pContext, pArguments, s_textThis.Text(), s_textEncoding.Text(),
                     [](KHttpFileInterface *pFile, KSystem::KString &strText) {
                         return pFile->QueryContentTransferEncoding(strText);
                     });
}

const wchar_t *nxs_nakedcall_KSystem_HttpFile_QueryContentDate(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"HttpFile::QueryContentDate");
    static constexpr auto s_textDate = PointerText(L"dt", L"HttpFile::QueryContentDate");
    return DateQuery(pContext, pArguments, s_textThis.Text(), s_textDate.Text(),
                     [](KHttpFileInterface *pFile, KSystem::KDateTime &date) { return pFile->QueryContentDate(date); });
}

const wchar_t *nxs_nakedcall_KSystem_HttpFile_QueryContentLastModified(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"HttpFile::QueryContentLastModified");
    static constexpr auto s_textDate = PointerText(L"dt", L"HttpFile::QueryContentLastModified");
    // Fills the same 16-byte record as QueryContentDate, so a change to the layout in DateQuery
    // reaches the scripts that use either native.
    return DateQuery(
        pContext, pArguments, s_textThis.Text(), s_textDate.Text(),
        [](KHttpFileInterface *pFile, KSystem::KDateTime &date) { return pFile->QueryContentLastModified(date); });
}
