/*
 * Turns script values into nested stream records or XML elements and builds them again.
 * WriteObjectRecord reserves a length, has WriteObjectBody write the type code and the value's own
 * body, then fills the length in. ReadObjectRecord opens a view on the recorded bytes,
 * ReadObjectBody makes an empty value from the code, and the value reads its body from that view.
 * Held values come back into the same functions, so the depth and damage marks are kept per
 * thread. Stream writing needs a file that can seek back.
 */
#include "velnor/vn_persistence.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_xml_document.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_generic_object.h"
#include "velnor/vn_reference.h"

namespace Velnor {

namespace {

// Nesting of record and element reads and writes on this thread, and
// whether the read under way went too deep: such an input is refused as a
// whole instead of giving a value with a hole at the depth limit.
thread_local int32_t t_nRecordDepth = 0;
thread_local bool t_bTooDeep = false;
// Set by a body reader that met a count its record cannot hold.
thread_local bool t_bCorrupt = false;

// Counts one level for as long as it lives. With the limit at 256 the 256th nested guard is
// allowed and the 257th is refused; from then on all guards of the same outermost call answer
// false.
class DepthGuard
{
public:
    DepthGuard()
    {
        // Only the outermost guard clears the mark, so a refusal deep inside stays visible to the
        // enclosing levels until they have all returned.
        if (t_nRecordDepth == 0)
            t_bTooDeep = false;
        m_bAllowed = ++t_nRecordDepth <= maxRecordNesting;
        if (!m_bAllowed)
            t_bTooDeep = true;
    }
    // A refused level was counted too, so the count goes down unconditionally.
    ~DepthGuard() { --t_nRecordDepth; }
    // A copy would count down a second time for one count up.
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
    // False beyond the limit, and on every level of a read that went
    // beyond it.
    bool IsAllowed() const { return m_bAllowed && !t_bTooDeep; }

private:
    bool m_bAllowed;
};

// The bytes [start, start + length) of another file as a file of their own.
// Reads stop at the view's end; nothing can be written.  The underlying
// file's position is moved only through the view while the view is in use.
class RecordView : public KSystem::KFileInterface
{
public:
    // Nothing is moved here: the file must already stand at nStart, as it does in ReadObjectRecord
    // right after the length field.
    RecordView(KSystem::KFileInterface *pFile, uint64_t nStart, uint64_t nLength)
        : m_pFile(pFile), m_nStart(nStart), m_nLength(nLength), m_nPosition(0)
    {}

    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // Cannot wrap, because Read and Seek keep the position within the length. With length 10
        // and position 8, a request for 4 bytes becomes one for 2.
        uint64_t nLeft = m_nLength - m_nPosition;
        if (nBytes > nLeft)
            nBytes = (uint32_t)nLeft;
        if (nBytes == 0)
            return 0;
        uint32_t nRead = m_pFile->Read(pBuffer, nBytes);
        m_nPosition += nRead;
        return nRead;
    }
    uint32_t Write(const void *, uint32_t) override { return 0; }
    KSystem::KFileInterface *Duplicate() override { return nullptr; }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return m_nLength; }
    uint64_t Seek(int64_t nOffset, int nOrigin) override
    {
        // An origin other than current or end counts from the view's start. The target is held
        // within the view: with length 10, an offset of 5 from the end gives 15 and is cut to 10.
        int64_t nBase = nOrigin == seekCurrent ? (int64_t)m_nPosition : nOrigin == seekEnd ? (int64_t)m_nLength : 0;
        int64_t nTarget = nBase + nOffset;
        if (nTarget < 0)
            nTarget = 0;
        if ((uint64_t)nTarget > m_nLength)
            nTarget = (int64_t)m_nLength;
        m_nPosition = (uint64_t)nTarget;
        // Read takes bytes from wherever the underlying file stands, so the file must follow each
        // move of the view. That file may itself be the view of an enclosing record, which then
        // moves its own file in turn.
        m_pFile->Seek((int64_t)(m_nStart + m_nPosition), seekBegin);
        return m_nPosition;
    }
    uint64_t GetPosition() override { return m_nPosition; }
    int SetEndOfFile() override { return 1; }

private:
    // Borrowed: the view does not release it, so the file must outlive the view.
    KSystem::KFileInterface *m_pFile;
    uint64_t m_nStart;
    uint64_t m_nLength;
    uint64_t m_nPosition;
};

bool WriteBytes(KSystem::KFileInterface *pFile, const uint8_t *pBytes, uint32_t nBytes)
{
    return pFile->Write(pBytes, nBytes) == nBytes;
}

bool ReadBytes(KSystem::KFileInterface *pFile, uint8_t *pBytes, uint32_t nBytes)
{
    return pFile->Read(pBytes, nBytes) == nBytes;
}

// The type code of a value and, for class-named objects, its class.
int32_t TypeCodeOf(VNContext *pContext, VNObject *pValue, VNClass *&pNamedClass)
{
    // Cleared first, since WriteObjectBody takes a class left here as the order to write a name.
    pNamedClass = nullptr;
    if (pValue == nullptr)
        return recordNull;
    int32_t nId = pValue->GetTypeId();
    // These ids go into the stream unchanged, so they must stay equal to the record codes 0 to 6.
    if (nId >= VNObject::typeNumber && nId <= VNObject::typePointer)
        return nId;
    VNClass *pClass = pValue->GetClass();
    // A map record carries no class name. An object without a class is therefore read back as an
    // object of the hash map class.
    if (pClass == nullptr || pClass == pContext->GetClassAt(VNContext::classHashMap))
        return recordMap;
    pNamedClass = pClass;
    return recordNamedClass;
}

// The value a type code stands for before its body is read (one count), or
// null.
VNObject *MakeValueOfCode(VNContext *pContext, int32_t nCode, KSystem::KFileInterface *pFile)
{
    switch (nCode)
    {
    case recordNumber:
        return pContext->NewNumber(0.0);
    case recordInteger:
        return pContext->NewInteger(0, 7);
    case recordBoolean:
        return pContext->NewBoolean(false);
    case recordString:
        return pContext->NewString(nullptr);
    case recordArray:
        return pContext->NewArray(0x7FFFFFFF, nullptr);
    case recordReference:
        return pContext->NewReference(nullptr);
    case recordPointer:
        return pContext->NewPointer(nullptr, nullptr);
    case recordMap:
        return new VNDynamicObject(pContext->GetClassAt(VNContext::classHashMap));
    default:
        break;
    }
    // Any code not listed above, not just recordNamedClass, is taken to be followed by a class
    // name. An empty name, or one the context does not find, gives null.
    KSystem::KString strName;
    if (!VNRecordIO::ReadText(pFile, strName) || strName.GetLength() == 0)
        return nullptr;
    VNClass *pClass = pContext->FindClass(strName.GetBuffer());
    return pClass != nullptr ? pContext->NewInstance(pClass) : nullptr;
}

} // namespace

// Fields ---------------------------------------------------------------------------

namespace VNRecordIO {

bool WriteByte(KSystem::KFileInterface *pFile, uint8_t nValue)
{
    return WriteBytes(pFile, &nValue, 1);
}

bool WriteInt32(KSystem::KFileInterface *pFile, int32_t nValue)
{
    // Shifted as unsigned so that negative values split cleanly; 0x01020304 goes out as 04 03 02
    // 01.
    uint32_t u = (uint32_t)nValue;
    const uint8_t abBytes[4] = {(uint8_t)u, (uint8_t)(u >> 8), (uint8_t)(u >> 16), (uint8_t)(u >> 24)};
    return WriteBytes(pFile, abBytes, 4);
}

bool WriteInt64(KSystem::KFileInterface *pFile, int64_t nValue)
{
    uint64_t u = (uint64_t)nValue;
    uint8_t abBytes[8];
    for (int i = 0; i < 8; i++)
        abBytes[i] = (uint8_t)(u >> (8 * i));
    return WriteBytes(pFile, abBytes, 8);
}

bool WriteDouble(KSystem::KFileInterface *pFile, double rValue)
{
    uint64_t u;
    static_assert(sizeof(u) == sizeof(rValue), "IEEE double");
    // Copies the bits instead of converting the number: 1.0 is 0x3FF0000000000000 and goes out as
    // six zero bytes, then F0 3F.
    __builtin_memcpy(&u, &rValue, sizeof(u));
    return WriteInt64(pFile, (int64_t)u);
}

bool WriteText(KSystem::KFileInterface *pFile, const wchar_t *pwszText, uint32_t nLength)
{
    if (!WriteInt32(pFile, (int32_t)nLength))
        return false;
    // Written in pieces: the units go out low byte first whatever the host.
    uint8_t abBytes[512];
    uint32_t nDone = 0;
    while (nDone < nLength)
    {
        // 256 units fill the 512-byte buffer; a text of 600 units goes out as 256, 256 and 88.
        // With length 0 only the count is written and the text pointer is not read.
        uint32_t nStep = nLength - nDone < 256 ? nLength - nDone : 256;
        for (uint32_t i = 0; i < nStep; i++)
        {
            // Keeps the low 16 bits, one UTF-16 unit, also where wchar_t is wider.
            uint16_t nUnit = (uint16_t)pwszText[nDone + i];
            abBytes[2 * i] = (uint8_t)nUnit;
            abBytes[2 * i + 1] = (uint8_t)(nUnit >> 8);
        }
        if (!WriteBytes(pFile, abBytes, 2 * nStep))
            return false;
        nDone += nStep;
    }
    return true;
}

bool WriteText(KSystem::KFileInterface *pFile, const KSystem::KString &strText)
{
    return WriteText(pFile, strText.GetBuffer(), strText.GetLength());
}

bool ReadByte(KSystem::KFileInterface *pFile, uint8_t &nValue)
{
    return ReadBytes(pFile, &nValue, 1);
}

bool ReadInt32(KSystem::KFileInterface *pFile, int32_t &nValue)
{
    uint8_t abBytes[4];
    if (!ReadBytes(pFile, abBytes, 4))
        return false;
    nValue = (int32_t)((uint32_t)abBytes[0] | ((uint32_t)abBytes[1] << 8) | ((uint32_t)abBytes[2] << 16) |
                       ((uint32_t)abBytes[3] << 24));
    return true;
}

bool ReadInt64(KSystem::KFileInterface *pFile, int64_t &nValue)
{
    uint8_t abBytes[8];
    if (!ReadBytes(pFile, abBytes, 8))
        return false;
    uint64_t u = 0;
    // Starts at the highest byte, so that the byte stored first ends up lowest.
    for (int i = 7; i >= 0; i--)
        u = (u << 8) | abBytes[i];
    nValue = (int64_t)u;
    return true;
}

bool ReadDouble(KSystem::KFileInterface *pFile, double &rValue)
{
    int64_t n;
    if (!ReadInt64(pFile, n))
        return false;
    __builtin_memcpy(&rValue, &n, sizeof(rValue));
    return true;
}

// ReadObjectBody looks at this mark after the body reader returns, and drops the value if it is
// set.
void MarkCorrupt()
{
    t_bCorrupt = true;
}

uint64_t BytesLeft(KSystem::KFileInterface *pFile)
{
    // With the largest value a count check against the bytes left passes, and a false count shows
    // up later as a short read.
    if (!pFile->IsSeekable())
        return ~(uint64_t)0;
    uint64_t nLength = pFile->GetLength();
    uint64_t nPosition = pFile->GetPosition();
    return nPosition < nLength ? nLength - nPosition : 0;
}

bool ReadText(KSystem::KFileInterface *pFile, KSystem::KString &strText)
{
    strText.FreeString();
    int32_t nCount;
    if (!ReadInt32(pFile, nCount))
        return false;
    if (nCount == -1 || nCount == 0)
        return true;
    // Widened to 64 bits before doubling, so that a large count cannot wrap. With 10 bytes left a
    // count of 5 passes and 6 marks the record. Inside a record the file is its view, so the bytes
    // left are the record's own.
    if (nCount < 0 || (uint64_t)nCount * 2 > BytesLeft(pFile))
    {
        MarkCorrupt();
        return false;
    }
    wchar_t *pBuffer = strText.LockBuffer(nCount);
    if (pBuffer == nullptr)
        return false;
    uint8_t abBytes[512];
    int32_t nDone = 0;
    while (nDone < nCount)
    {
        int32_t nStep = nCount - nDone < 256 ? nCount - nDone : 256;
        if (!ReadBytes(pFile, abBytes, (uint32_t)(2 * nStep)))
        {
            strText.FreeString();
            return false;
        }
        for (int32_t i = 0; i < nStep; i++)
            pBuffer[nDone + i] = (wchar_t)(abBytes[2 * i] | (abBytes[2 * i + 1] << 8));
        nDone += nStep;
    }
    strText.UnlockBuffer(nCount);
    return true;
}

} // namespace VNRecordIO

// Stream records -------------------------------------------------------------------

int WriteObjectBody(VNObject *pValue, VNContext *pContext, KSystem::KFileInterface *pFile)
{
    DepthGuard guard;
    if (!guard.IsAllowed())
        return 1;
    VNClass *pNamedClass;
    int32_t nCode = TypeCodeOf(pContext, pValue, pNamedClass);
    if (!VNRecordIO::WriteByte(pFile, (uint8_t)nCode))
        return 1;
    // A null is the code byte alone, so its record has length 1.
    if (nCode == recordNull)
        return 0;
    if (pNamedClass != nullptr && !VNRecordIO::WriteText(pFile, pNamedClass->GetName()))
        return 1;
    // A value without a stream form (-1) cannot be saved: the record fails
    // with that code.
    return pValue->WriteToStream(pContext, pFile);
}

int WriteObjectRecord(VNObject *pValue, VNContext *pContext, KSystem::KFileInterface *pFile)
{
    // The length is known only after the body, so a zero holds its place. With the field at 100
    // and the body from 104 to 124, 20 is written at 100 and the file goes on at 124.
    uint64_t p0 = pFile->GetPosition();
    if (!VNRecordIO::WriteInt32(pFile, 0))
        return 1;
    uint64_t p1 = pFile->GetPosition();
    int nResult = WriteObjectBody(pValue, pContext, pFile);
    if (nResult != 0)
    {
        // The length field still holds 0, so the failed record reads back as null and the next
        // write starts right behind it.
        pFile->Seek((int64_t)p1, KSystem::KFileInterface::seekBegin);
        return nResult;
    }
    uint64_t p2 = pFile->GetPosition();
    pFile->Seek((int64_t)p0, KSystem::KFileInterface::seekBegin);
    bool bWritten = VNRecordIO::WriteInt32(pFile, (int32_t)(p2 - p1));
    pFile->Seek((int64_t)(bWritten ? p2 : p1), KSystem::KFileInterface::seekBegin);
    return bWritten ? 0 : 1;
}

VNObject *ReadObjectBody(VNContext *pContext, KSystem::KFileInterface *pFile)
{
    DepthGuard guard;
    if (!guard.IsAllowed())
        return nullptr;
    uint8_t nCode;
    // Returns before the outer mark is set aside, so there is nothing to restore here.
    if (!VNRecordIO::ReadByte(pFile, nCode) || nCode == recordNull)
        return nullptr;
    // The mark of a damaged count belongs to this record alone: the outer
    // record's own mark is set aside meanwhile.
    bool bOuterCorrupt = t_bCorrupt;
    t_bCorrupt = false;
    VNObject *pValue = MakeValueOfCode(pContext, nCode, pFile);
    // The value stands whatever its body reader answered, unless the body
    // held sizes its bytes cannot (or the read nested too deeply).
    if (pValue != nullptr)
        pValue->ReadFromStream(pContext, pFile);
    // Both marks drop the value, but they reach differently far: damage is forgotten at the
    // restore below, so an enclosing record keeps its value, while the depth mark stays set and
    // makes each enclosing level drop its own.
    if (pValue != nullptr && (t_bCorrupt || !guard.IsAllowed()))
    {
        pContext->ReleaseObject(pValue);
        pValue = nullptr;
    }
    t_bCorrupt = bOuterCorrupt;
    return pValue;
}

VNObject *ReadObjectRecord(VNContext *pContext, KSystem::KFileInterface *pFile)
{
    int32_t nLength;
    if (!VNRecordIO::ReadInt32(pFile, nLength))
        return nullptr;
    uint64_t p = pFile->GetPosition();
    // The length is taken as unsigned, so a set top bit means a long record and not a step
    // backwards.
    uint64_t nEnd = p + (uint32_t)nLength;
    // A length beyond the data ends the view (and the record) at the data's
    // end.
    uint64_t nLeft = VNRecordIO::BytesLeft(pFile);
    // With the body at 104, a recorded length of 50 and 20 bytes left, the view gets 20 bytes and
    // the end becomes 124.
    uint64_t nViewLength = (uint32_t)nLength <= nLeft ? (uint32_t)nLength : nLeft;
    if (nViewLength < (uint32_t)nLength)
        nEnd = p + nViewLength;
    VNObject *pValue;
    {
        RecordView view(pFile, p, nViewLength);
        pValue = ReadObjectBody(pContext, &view);
    }
    // Set outright, however much of the body was read, so a reader that stops early does not shift
    // the records that follow.
    pFile->Seek((int64_t)nEnd, KSystem::KFileInterface::seekBegin);
    return pValue;
}

// XML elements ------------------------------------------------------------------------

int WriteObjectElement(VNContext *pContext, VNObject *pValue, KSystem::KXMLDocument *pElement)
{
    DepthGuard guard;
    if (!guard.IsAllowed())
        return 1;
    if (pValue == nullptr)
    {
        pElement->SetTag(L"null");
        return 0;
    }
    // A first choice only: WriteToXML may set another tag, as references and pointers do because
    // their script class name is that of their target.
    const wchar_t *pwszTag = pValue->GetScriptClassName();
    pElement->SetTag(pwszTag != nullptr ? pwszTag : L"null");
    return pValue->WriteToXML(pContext, pElement);
}

KSystem::KXMLDocument *FirstChildElement(KSystem::KXMLDocument *pNode)
{
    for (uint32_t i = 0; pNode != nullptr && i < pNode->GetChildCount(); i++)
    {
        KSystem::KXMLDocument *pChild = pNode->GetChildAt(i);
        if (pChild != nullptr && pChild->GetNodeType() == KSystem::KXMLDocument::nodeElement)
            return pChild;
    }
    return nullptr;
}

int AppendObjectElement(VNContext *pContext, VNObject *pValue, KSystem::KXMLDocument *pParent)
{
    KSystem::KXMLDocument *pChild = pParent->CreateNode();
    if (pChild == nullptr)
        return 1;
    // Stands if WriteObjectElement refuses the depth, since it returns before setting a tag; the
    // child then reads as null.
    pChild->SetTag(L"null");
    if (pParent->AddChildNode(pChild) < 0)
        return 1;
    return WriteObjectElement(pContext, pValue, pChild);
}

VNObject *ReadObjectElement(VNContext *pContext, KSystem::KXMLDocument *pElement)
{
    DepthGuard guard;
    if (!guard.IsAllowed() || pElement == nullptr)
        return nullptr;
    const KSystem::KString &strTag = pElement->GetTag();
    if (strTag.GetLength() == 0 || strTag.Compare(L"null") == 0)
        return nullptr;
    VNObject *pValue = nullptr;
    // The class lookup goes first, so the tags Pointer and Reference get their special meaning
    // only when no class has that name.
    VNClass *pClass = pContext->FindClass(strTag.GetBuffer());
    // The Boolean's tag is its value name; its class is "boolean".
    if (pClass == nullptr && strTag.Compare(L"Boolean") == 0)
        pClass = pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    if (pClass != nullptr)
        pValue = pContext->NewInstance(pClass);
    else if (strTag.Compare(L"Pointer") == 0)
        pValue = pContext->NewPointer(nullptr, nullptr);
    else if (strTag.Compare(L"Reference") == 0)
        pValue = pContext->NewReference(nullptr);
    if (pValue == nullptr)
        return nullptr;
    // Stricter than the stream side, where the body reader's answer is ignored: here any nonzero
    // result drops the value. The guard is asked again because a nested element may have gone too
    // deep during the read.
    if (pValue->ReadFromXML(pContext, pElement) != 0 || !guard.IsAllowed())
    {
        pContext->ReleaseObject(pValue);
        return nullptr;
    }
    return pValue;
}

} // namespace Velnor
