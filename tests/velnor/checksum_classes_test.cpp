// CRC32Context and MD5DigestContext against Python's zlib and hashlib, the
// checks of this and of the pointer windows, clones and results in number
// mode.
#include "machine_fixture.h"

#include "velnor/system/vn_checksum_classes.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"

#include <random>

namespace VelnorTest {

namespace {

#include "checksum_fixture.inc"

// The shifts 13, 17 and 5 define the byte stream of the fixture rows, so changing one would
// invalidate their expected digests. From n = 1 the steps give 8193, 8193 and 270369. Zero maps to
// zero, so a seed of 0 would yield nothing but zero bytes.
uint32_t XorShift32(uint32_t n)
{
    n ^= n << 13;
    n ^= n >> 17;
    n ^= n << 5;
    return n;
}

class ChecksumClassesTest : public MachineFixture
{
protected:
    VNObject *Int(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
    // A Uint8Pointer over a new buffer of the bytes (or of n zero bytes).
    VNArrayBuffer *Buffer(uint32_t nBytes, const uint8_t *pBytes = nullptr)
    {
        VNArrayBuffer *pBuffer = new VNArrayBuffer(m_pContext->GetClassAt(VNContext::classArrayBuffer));
        EXPECT_EQ(0, pBuffer->Allocate(nBytes));
        // Without source bytes the loop does nothing and the buffer stays as Allocate left it.
        for (uint32_t i = 0; pBytes != nullptr && i < nBytes; i++)
            pBuffer->GetData()[i] = pBytes[i];
        return pBuffer;
    }
    VNObject *Pointer(VNArrayBuffer *pBuffer, uint32_t nOffset, int64_t nLength)
    {
        // The pointer takes over one reference to the buffer, so one is added for it first. The
        // test keeps its own and has to Free the pointer and the buffer separately.
        pBuffer->AddRef();
        return m_pContext->NewTypedArrayPointer(pBuffer, 0, nOffset, nLength);
    }
    // Calls the member; the pending message, cleared ("" when none).
    std::wstring Raised(VNObject *pThis, const wchar_t *pwszClass, const wchar_t *pwszMember,
                        std::initializer_list<VNObject *> arguments = {})
    {
        // The class is named apart from this, which lets a test call a member of one class on an
        // object of another.
        Free(CallOn(Find(pwszClass), pThis, pwszMember, arguments));
        return TakePending();
    }
    uint32_t CRCOf(VNObject *pContext)
    {
        VNObject *pValue = Call(pContext, L"getCRC32");
        // Starts at -1, which no CRC can be, and reads 64 bits before narrowing, as values above
        // 2^31 are expected here.
        int64_t n = -1;
        EXPECT_TRUE(pValue != nullptr && pValue->AsInteger(n));
        Free(pValue);
        return (uint32_t)n;
    }
    std::wstring HexOf(VNObject *pContext)
    {
        VNObject *pValue = Call(pContext, L"getDigestHex");
        std::wstring str = TextOf(pValue);
        Free(pValue);
        return str;
    }
    // Feeds the window [nOffset, nOffset + nLength) of the buffer.
    void Feed(VNObject *pContext, VNArrayBuffer *pBuffer, uint32_t nOffset, uint32_t nLength)
    {
        // An offset and a length make the window, and the count repeats the length, so stream gets
        // a range that fits exactly. The check at the end ties a failure to the piece that caused
        // it.
        VNObject *pPointer = Pointer(pBuffer, nOffset, nLength);
        VNObject *pCount = Int(nLength);
        Free(Call(pContext, L"stream", {pPointer, pCount}));
        Free(pCount);
        Free(pPointer);
        EXPECT_EQ(L"", TakePending());
    }
};

TEST_F(ChecksumClassesTest, DigestsEqualPythonsInOneCallAndInPieces)
{
    // The fixed seed makes the cuts the same on each run, so a failing row can be repeated.
    std::mt19937 pieces(2027);
    for (const ChecksumFixtureRow &row : s_aChecksumRows)
    {
        std::vector<uint8_t> bytes(row.m_nLength);
        // The state is advanced before it is used and its top 8 bits become the byte, so the seed
        // itself never appears in the data.
        uint32_t nState = row.m_nSeed;
        for (uint8_t &b : bytes)
            b = (uint8_t)((nState = XorShift32(nState)) >> 24);
        VNArrayBuffer *pBuffer = Buffer(row.m_nLength, bytes.data());
        VNObject *pCRC = Eval(L"new CRC32Context()");
        VNObject *pMD5 = Eval(L"new MD5DigestContext()");
        // An empty buffer has no storage to point into: nothing to feed.
        if (row.m_nLength != 0)
        {
            Feed(pCRC, pBuffer, 0, row.m_nLength);
            Feed(pMD5, pBuffer, 0, row.m_nLength);
        }
        // The digest is read only after flush has closed the message. A row of length 0 also comes
        // through here, with no stream call before it.
        Free(Call(pMD5, L"flush"));
        EXPECT_EQ(row.m_nCRC32, CRCOf(pCRC)) << row.m_nSeed;
        EXPECT_EQ(row.m_pwszMD5, HexOf(pMD5)) << row.m_nSeed;
        // The same bytes cut at seeded places, empty pieces among them.
        Free(Call(pCRC, L"<init>"));
        // Calling the constructor again on the same object has to bring it back to the start, even
        // though this one has already been flushed. Otherwise the second pass would go on from the
        // first.
        Free(Call(pMD5, L"<init>"));
        // Has no step of its own because a piece may be empty and leave nAt where it is. With 250
        // bytes and draws of 120, 0 and 199, the pieces are 120, 0 and 130: the last is cut to
        // what remains, so nAt ends exactly at the length.
        for (uint32_t nAt = 0; nAt < row.m_nLength;)
        {
            const uint32_t nPiece = std::min<uint32_t>(row.m_nLength - nAt, pieces() % 200);
            Feed(pCRC, pBuffer, nAt, nPiece);
            Feed(pMD5, pBuffer, nAt, nPiece);
            nAt += nPiece;
        }
        Free(Call(pMD5, L"flush"));
        EXPECT_EQ(row.m_nCRC32, CRCOf(pCRC)) << row.m_nSeed;
        EXPECT_EQ(row.m_pwszMD5, HexOf(pMD5)) << row.m_nSeed;
        Free(pCRC);
        Free(pMD5);
        Free(pBuffer);
    }
}

TEST_F(ChecksumClassesTest, EveryMemberChecksThis)
{
    VNObject *pCRC = Eval(L"new CRC32Context()");
    VNObject *pMD5 = Eval(L"new MD5DigestContext()");
    VNObject *pString = Str(L"text");
    const wchar_t c_wszNotCRC[] = L"this が CRC32Context ではありません";
    const wchar_t c_wszNotMD5[] = L"this が MD5DigestContext ではありません";
    const struct
    {
        const wchar_t *m_pwszClass;
        const wchar_t *m_pwszMember;
        VNObject *m_pThis;
        const wchar_t *m_pwszMessage;
    } aRows[] = {
        {L"CRC32Context", L"<init>", pMD5, c_wszNotCRC},
        {L"CRC32Context", L"stream", pMD5, c_wszNotCRC},
        {L"CRC32Context", L"getCRC32", pMD5, c_wszNotCRC},
        {L"CRC32Context", L"getCRC32", pString, c_wszNotCRC},
        {L"CRC32Context", L"getCRC32", nullptr, c_wszNotCRC},
        {L"MD5DigestContext", L"<init>", pCRC, c_wszNotMD5},
        {L"MD5DigestContext", L"stream", pCRC, c_wszNotMD5},
        {L"MD5DigestContext", L"flush", pCRC, c_wszNotMD5},
        {L"MD5DigestContext", L"getDigest", pCRC, c_wszNotMD5},
        {L"MD5DigestContext", L"getDigestHex", pCRC, c_wszNotMD5},
        {L"MD5DigestContext", L"getDigestHex", nullptr, c_wszNotMD5},
    };
    // The arguments are a valid window and a count that fits it, so the wrong this is the only
    // thing left to complain about.
    VNArrayBuffer *pBuffer = Buffer(16);
    VNObject *pPointer = Pointer(pBuffer, 0, 16);
    VNObject *pCount = Int(4);
    for (const auto &row : aRows)
    {
        // Compares as strings, since comparing the two pointers would test addresses. stream gets
        // a pointer and a count, getDigest a pointer alone, and the others nothing.
        const bool bStream = std::wstring(row.m_pwszMember) == L"stream";
        const bool bDigest = std::wstring(row.m_pwszMember) == L"getDigest";
        std::wstring strRaised = bStream ? Raised(row.m_pThis, row.m_pwszClass, row.m_pwszMember, {pPointer, pCount})
                                         : (bDigest ? Raised(row.m_pThis, row.m_pwszClass, row.m_pwszMember, {pPointer})
                                                    : Raised(row.m_pThis, row.m_pwszClass, row.m_pwszMember));
        EXPECT_EQ(row.m_pwszMessage, strRaised) << row.m_pwszClass << L"." << row.m_pwszMember;
    }
    // An earlier pending exception stays the pending one.
    m_pContext->ThrowException(L"earlier");
    // This call fails on its this as well, but its message must not replace the one already
    // pending.
    Free(CallOn(Find(L"CRC32Context"), pMD5, L"getCRC32", {}));
    EXPECT_EQ(L"earlier", TakePending());
    Free(pCount);
    Free(pPointer);
    Free(pBuffer);
    Free(pString);
    Free(pMD5);
    Free(pCRC);
}

TEST_F(ChecksumClassesTest, PointerWindowsAreChecked)
{
    const wchar_t c_wszStream[] = L"stream 引数が無効なポインタ、又は範囲です";
    const wchar_t c_wszDigest[] = L"getDigest 引数が無効なポインタ、又は範囲です";
    VNArrayBuffer *pBuffer = Buffer(16);
    // Never allocated, so a pointer made over it has a window without storage, which stream has to
    // refuse.
    VNArrayBuffer *pEmpty = new VNArrayBuffer(m_pContext->GetClassAt(VNContext::classArrayBuffer));
    VNObject *p16 = Pointer(pBuffer, 0, 16);
    // Starts one byte in and ends with the buffer. It is one byte short of 16, so both a count of
    // 16 and the fixed size of an MD5 digest have to be refused.
    VNObject *p15 = Pointer(pBuffer, 1, 15);
    VNObject *pNoStorage = Pointer(pEmpty, 0, 0);
    VNObject *pMinus = Int(-1);
    VNObject *p17 = Int(17);
    VNObject *p16Count = Int(16);
    // An empty message marks a call that must be accepted. The counts lie on both sides of the
    // limit: 16 fits the window of 16, while 17 and -1 do not.
    const struct
    {
        const wchar_t *m_pwszClass;
        const wchar_t *m_pwszMember;
        std::vector<VNObject *> m_arguments;
        const wchar_t *m_pwszMessage;
    } aRows[] = {
        {L"CRC32Context", L"stream", {p16, pMinus}, c_wszStream},
        {L"CRC32Context", L"stream", {p16, p17}, c_wszStream},
        {L"CRC32Context", L"stream", {pNoStorage}, c_wszStream},
        {L"CRC32Context", L"stream", {p16, p16Count}, L""},
        {L"CRC32Context", L"stream", {p16}, L""},
        {L"MD5DigestContext", L"stream", {p15, p16Count}, c_wszStream},
        {L"MD5DigestContext", L"stream", {p16, pMinus}, c_wszStream},
        {L"MD5DigestContext", L"getDigest", {p15}, c_wszDigest},
        {L"MD5DigestContext", L"getDigest", {p16}, L""},
    };
    for (const auto &row : aRows)
    {
        std::wstring strNew = std::wstring(L"new ") + row.m_pwszClass + L"()";
        // Each row gets a fresh context, so bytes accepted in one row cannot affect the next.
        VNObject *pThis = Eval(strNew.c_str());
        const uint32_t nBefore = std::wstring(row.m_pwszClass) == L"CRC32Context" ? CRCOf(pThis) : 0;
        // The row is const, so a copy is taken to give the call an argument array it may write to.
        // The number of arguments varies by row, which is why it is passed at run time and not as
        // a braced list.
        std::vector<VNObject *> arguments = row.m_arguments;
        Free(m_pContext->CallMethodByName(pThis, Find(row.m_pwszClass), row.m_pwszMember, arguments.data(),
                                          (uint32_t)arguments.size(), 0));
        EXPECT_EQ(row.m_pwszMessage, TakePending()) << row.m_pwszMember << L" " << arguments.size();
        // A refused or empty feed leaves the register as it was.
        if (std::wstring(row.m_pwszClass) == L"CRC32Context" && arguments.size() < 2)
        {
            // Two rows come here: the pointer without storage, which is refused, and the pointer
            // without a count, which is accepted but feeds nothing.
            EXPECT_EQ(nBefore, CRCOf(pThis));
        }
        Free(pThis);
    }
    // getDigest writes exactly the 16 bytes of the window.
    VNArrayBuffer *pWide = Buffer(20);
    std::memset(pWide->GetData(), 0xAB, 20);
    // The window covers bytes 2 to 18, one more than a digest needs. The digest fills 2 to 17, so
    // bytes 1 and 18 must keep the filler 0xAB, the latter although it lies inside the window.
    VNObject *pWindow = Pointer(pWide, 2, 17);
    VNObject *pMD5 = Eval(L"new MD5DigestContext()");
    Free(Call(pMD5, L"flush"));
    Free(Call(pMD5, L"getDigest", {pWindow}));
    // The MD5 of an empty message, as nothing was streamed before the flush.
    const uint8_t abEmptyDigest[16] = {0xD4, 0x1D, 0x8C, 0xD9, 0x8F, 0x00, 0xB2, 0x04,
                                       0xE9, 0x80, 0x09, 0x98, 0xEC, 0xF8, 0x42, 0x7E};
    EXPECT_EQ(0, std::memcmp(abEmptyDigest, pWide->GetData() + 2, 16));
    EXPECT_EQ(0xAB, pWide->GetData()[1]);
    EXPECT_EQ(0xAB, pWide->GetData()[18]);
    for (VNObject *pValue : {pMD5, pWindow, static_cast<VNObject *>(pWide), p16Count, p17, pMinus, pNoStorage, p15, p16,
                             static_cast<VNObject *>(pEmpty), static_cast<VNObject *>(pBuffer)})
        Free(pValue);
}

TEST_F(ChecksumClassesTest, ClonesAndNumberMode)
{
    const uint8_t abDigits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    VNArrayBuffer *pBuffer = Buffer(9, abDigits);
    VNObject *pCRC = Eval(L"new CRC32Context()");
    VNObject *pMD5 = Eval(L"new MD5DigestContext()");
    // The CRC context gets only 1234 before it is cloned, while the MD5 context gets the nine
    // digits at once.
    Feed(pCRC, pBuffer, 0, 4);
    Feed(pMD5, pBuffer, 0, 9);
    // A CRC clone goes on from the register; an MD5 clone starts afresh.
    VNObject *pCRCCopy = pCRC->CloneDeep(m_pContext);
    VNObject *pMD5Copy = pMD5->CloneDeep(m_pContext);
    Feed(pCRCCopy, pBuffer, 4, 5);
    // The clone saw only 56789 itself. The standard check value for 123456789 comes out only if it
    // took over the register left by 1234.
    EXPECT_EQ(3421780262u, CRCOf(pCRCCopy));
    Free(Call(pMD5Copy, L"flush"));
    EXPECT_EQ(L"D41D8CD98F00B204E9800998ECF8427E", HexOf(pMD5Copy));
    // A value above 2^31 comes as a non-negative Integer, or as a Number in
    // number mode.
    VNObject *pValue = Call(pCRCCopy, L"getCRC32");
    ASSERT_NE(nullptr, pValue);
    EXPECT_EQ(VNObject::typeInteger, pValue->GetTypeId());
    Free(pValue);
    // The first argument sets flags and the second clears them. The call further down reverses
    // this one before the test ends.
    m_pContext->ChangeModeFlags(VNContext::modeNumbers, 0);
    pValue = Call(pCRCCopy, L"getCRC32");
    ASSERT_NE(nullptr, pValue);
    EXPECT_EQ(VNObject::typeNumber, pValue->GetTypeId());
    double r = 0;
    EXPECT_TRUE(pValue->AsNumber(r));
    // A double holds any 32-bit value exactly, so an exact comparison is right here.
    EXPECT_EQ(3421780262.0, r);
    m_pContext->ChangeModeFlags(0, VNContext::modeNumbers);
    Free(pValue);
    for (VNObject *pObject : {pMD5Copy, pCRCCopy, pMD5, pCRC, static_cast<VNObject *>(pBuffer)})
        Free(pObject);
}

} // namespace

} // namespace VelnorTest
