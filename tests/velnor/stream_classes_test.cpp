// InputStream and OutputStream: the checks of this on every member, the
// byte formats against Python's struct, the refused text counts and index
// windows, and the checked writes of a text record.
#include "machine_fixture.h"
#include "stream_test_files.h"

#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "tests/support/counting_allocator.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_native_object.h"

#include <cstring>

// Drives script stream members from C++ over engine objects that live in memory. Holding wraps
// such an object in a native object of a named script class. Raised then calls a member on it and
// hands back the pending message, so a refusal is compared as text and success as an empty string.
// Bytes are checked by reading m_strData of the test object straight after the writes, while its
// native object is still held. The macros here supply the runtime class data that the test streams
// declare in their header.
NSL_IMPLEMENT_RUNTIME_CLASS(VelnorTest::TestStreamFile, KSystem::KFileInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(VelnorTest::TestPlainInput, KSystem::KObject, KSystem::KInputStream)
NSL_IMPLEMENT_RUNTIME_CLASS(VelnorTest::TestPlainOutput, KSystem::KObject, KSystem::KOutputStream)

namespace VelnorTest {

namespace {

#include "stream_fixture.inc"

// Ownership differs between the helpers. Raised releases the arguments it is given, while Call and
// CallOn only borrow theirs, so a value passed to those two is still the test's to free. IntegerOf
// releases the value it reads.
class StreamClassesTest : public MachineFixture
{
protected:
    // A native object of the class owning the engine object.
    VNNativeObject *Holding(const wchar_t *pwszClass, NSLObject *pObject)
    {
        // The tests free the native object alone and keep no reference of their own to the engine
        // object, so a raw pointer to a test stream may be used only until that Free.
        VNNativeObject *pNative = new VNNativeObject(nullptr, Find(pwszClass));
        pNative->AttachObject(pObject);
        return pNative;
    }
    VNObject *Int(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
    VNObject *Num(double r) { return m_pContext->NewNumber(r); }
    // Calls the member with the arguments (released here); the pending
    // message, cleared ("" when none).
    std::wstring Raised(VNObject *pThis, const wchar_t *pwszMember, std::initializer_list<VNObject *> arguments = {},
                        const wchar_t *pwszClass = nullptr)
    {
        // Naming a class takes the member from that class instead of from the object's own. That
        // is how a reader of InputStream can be run on an object made for OutputStream.
        Free(pwszClass != nullptr ? CallOn(Find(pwszClass), pThis, pwszMember, arguments)
                                  : Call(pThis, pwszMember, arguments));
        // Each argument is released once per place in the list. A value needed later must be
        // passed with AddRef, and one value may not fill two places without a second reference.
        for (VNObject *pValue : arguments)
            Free(pValue);
        // Taking the message also clears it, so the next call starts with nothing pending.
        return TakePending();
    }
    int64_t IntegerOf(VNObject *pValue)
    {
        // A null value skips AsInteger and gives -999, so the comparison in the caller fails as
        // well instead of reading an unset number.
        int64_t n = -999;
        EXPECT_TRUE(pValue != nullptr && pValue->AsInteger(n));
        Free(pValue);
        return n;
    }
};

TEST_F(StreamClassesTest, EveryMemberChecksWhatThisHolds)
{
    // The class has two bases, so the cast names the KObject one for the pointer that Holding
    // attaches. The input text is eight bytes long, just enough for the two readInt calls further
    // down.
    VNNativeObject *pPlainOut = Holding(L"OutputStream", static_cast<KSystem::KObject *>(new TestPlainOutput()));
    VNNativeObject *pPlainIn = Holding(L"InputStream", static_cast<KSystem::KObject *>(new TestPlainInput("abcdabcd")));
    VNObject *pArray = Eval(L"new byte[4]");
    // These two messages carry no member name. Other refusals below do name the member, so the
    // exact text also tells which check was reached.
    const wchar_t c_wszNotInput[] = L"this が InputStream ではありません";
    const wchar_t c_wszNotOutput[] = L"this が OutputStream ではありません";
    const wchar_t *const apReaders[] = {L"readBoolean",
                                        L"readByte",
                                        L"readChar",
                                        L"readShort",
                                        L"readInt",
                                        L"readLong",
                                        L"readUnsignedByte",
                                        L"readUnsignedShort",
                                        L"readFloat",
                                        L"readDouble",
                                        L"readUTF",
                                        L"readLine",
                                        L"reset",
                                        L"markSupported",
                                        L"read"};
    // Each reader is taken from InputStream but run on an object that holds only an output, so the
    // check of this has to fail before a byte is read.
    for (const wchar_t *pwszMember : apReaders)
        EXPECT_EQ(c_wszNotInput, Raised(pPlainOut, pwszMember, {}, L"InputStream")) << pwszMember;
    for (const wchar_t *pwszMember : {L"skip", L"mark"})
        EXPECT_EQ(c_wszNotInput, Raised(pPlainOut, pwszMember, {Int(1)}, L"InputStream")) << pwszMember;
    // The three forms of read (no argument, an array, an array with a window) are separate calls
    // with the same refusal. AddRef keeps pArray alive, because Raised releases what it gets.
    EXPECT_EQ(c_wszNotInput, Raised(pPlainOut, L"read", {pArray->AddRef()}, L"InputStream"));
    EXPECT_EQ(c_wszNotInput, Raised(pPlainOut, L"read", {pArray->AddRef(), Int(0), Int(1)}, L"InputStream"));
    const wchar_t *const apWriters[] = {L"writeBoolean", L"writeByte", L"writeShort", L"writeChar",
                                        L"writeInt",     L"writeLong", L"writeFloat", L"writeDouble"};
    // One integer serves for all eight writers, the real ones included, since the expected refusal
    // concerns this and not the value.
    for (const wchar_t *pwszMember : apWriters)
        EXPECT_EQ(c_wszNotOutput, Raised(pPlainIn, pwszMember, {Int(1)}, L"OutputStream")) << pwszMember;
    for (const wchar_t *pwszMember : {L"writeChars", L"writeUTF"})
        EXPECT_EQ(c_wszNotOutput, Raised(pPlainIn, pwszMember, {Str(L"s")}, L"OutputStream")) << pwszMember;
    EXPECT_EQ(c_wszNotOutput, Raised(pPlainIn, L"flush", {}, L"OutputStream"));
    EXPECT_EQ(c_wszNotOutput, Raised(pPlainIn, L"write", {Int(1)}, L"OutputStream"));
    EXPECT_EQ(c_wszNotOutput, Raised(pPlainIn, L"write", {pArray->AddRef()}, L"OutputStream"));
    EXPECT_EQ(c_wszNotOutput, Raised(pPlainIn, L"printf", {Str(L"x")}, L"OutputStream"));

    // A plain stream reads and writes, but has no lines, positions or flush.
    EXPECT_EQ(0x64636261, IntegerOf(Call(pPlainIn, L"readInt")));
    EXPECT_EQ(L"", TakePending());
    // No class is named here, so the object's own class supplies the member. The object is an
    // InputStream for the script, yet the engine stream inside it cannot serve readLine, and the
    // message names the member.
    EXPECT_EQ(L"readLine の this が InputStream ではありません", Raised(pPlainIn, L"readLine"));
    for (const wchar_t *pwszMember : {L"reset", L"markSupported"})
        EXPECT_EQ(c_wszNotInput, Raised(pPlainIn, pwszMember)) << pwszMember;
    for (const wchar_t *pwszMember : {L"skip", L"mark"})
        EXPECT_EQ(c_wszNotInput, Raised(pPlainIn, pwszMember, {Int(1)})) << pwszMember;
    EXPECT_EQ(L"", Raised(pPlainOut, L"writeInt", {Int(0x01020304)}));
    // The reader of RandomAccessFile accepts a plain input stream too. It takes the second "abcd",
    // after which the stream is at its end.
    EXPECT_EQ(L"", Raised(pPlainIn, L"readInt", {}, L"RandomAccessFile"));
    // 0x01020304 is stored lowest byte first, as 04 03 02 01. The explicit length of 4 compares
    // just those bytes. The held object is cast to its output interface first and then down to the
    // test class, whose m_strData is public.
    EXPECT_EQ(
        std::string("\x04\x03\x02\x01", 4),
        static_cast<TestPlainOutput *>(KSystem::TypedCast<KSystem::KOutputStream>(pPlainOut->GetObject()))->m_strData);
    EXPECT_EQ(L"OutputStream.flush の this が OutputStream ではありません", Raised(pPlainOut, L"flush"));

    // The constructors on a value that is no native object.
    VNObject *pText = Str(L"not a stream");
    // The text serves both as this and as the argument. CallOn only borrows it, so the single Free
    // at the end is right.
    Free(CallOn(Find(L"InputStream"), pText, L"<init>", {pText}));
    EXPECT_EQ(L"InputStream.<init> の this が InputStream ではありません", TakePending());
    Free(CallOn(Find(L"OutputStream"), pText, L"<init>", {pText}));
    EXPECT_EQ(L"OutputStream.<init> の this が OutputStream ではありません", TakePending());

    // A file that cannot seek: no skip, no mark.
    VNNativeObject *pUnseekable =
        Holding(L"InputStream", static_cast<KSystem::KFileOpener *>(new TestStreamFile("abc", false)));
    // Skipping on a file that cannot seek raises a message, while markSupported on the same file
    // answers false without one.
    EXPECT_EQ(L"シークできません", Raised(pUnseekable, L"skip", {Int(1)}));
    VNObject *pSupported = Call(pUnseekable, L"markSupported");
    EXPECT_TRUE(pSupported != nullptr && !pSupported->AsBoolean());
    Free(pSupported);
    Free(pText);
    Free(pArray);
    Free(pUnseekable);
    Free(pPlainIn);
    Free(pPlainOut);
}

// Writes every fixture value through OutputStream's writers and compares
// the bytes; reads the fixture's bytes through InputStream's readers and
// compares the values (reals bit for bit).
TEST_F(StreamClassesTest, FormatsMatchPythonStruct)
{
    // One row pairs a writer with a reader over the same values and bytes. The values are kept as
    // int64_t for each width, so one loop serves them all.
    struct Form
    {
        const wchar_t *m_pwszWriter;
        const wchar_t *m_pwszReader;
        const int64_t *m_pValues;
        const uint8_t *m_pbBytes;
        size_t m_nBytes;
    };
    // Signed and unsigned rows share writers: writeByte takes values meant for readUnsignedByte,
    // and writeShort takes the unsigned values that readChar gives back. A writer therefore has to
    // store the low bits without refusing a value above its signed range.
    const Form aForms[] = {
        {L"writeByte", L"readByte", s_aInt8Values, s_abInt8Bytes, sizeof(s_abInt8Bytes)},
        {L"writeByte", L"readUnsignedByte", s_aUint8Values, s_abUint8Bytes, sizeof(s_abUint8Bytes)},
        {L"writeShort", L"readShort", s_aInt16Values, s_abInt16Bytes, sizeof(s_abInt16Bytes)},
        {L"writeChar", L"readUnsignedShort", s_aUint16Values, s_abUint16Bytes, sizeof(s_abUint16Bytes)},
        {L"writeShort", L"readChar", s_aUint16Values, s_abUint16Bytes, sizeof(s_abUint16Bytes)},
        {L"writeInt", L"readInt", s_aInt32Values, s_abInt32Bytes, sizeof(s_abInt32Bytes)},
        {L"writeLong", L"readLong", s_aInt64Values, s_abInt64Bytes, sizeof(s_abInt64Bytes)},
    };
    for (const Form &form : aForms)
    {
        // The raw pointer is kept to look at the written bytes, which must happen before pOut is
        // freed.
        TestStreamFile *pOutFile = new TestStreamFile();
        VNNativeObject *pOut = Holding(L"OutputStream", static_cast<KSystem::KFileOpener *>(pOutFile));
        for (int i = 0; i < 1000; i++)
            EXPECT_EQ(L"", Raised(pOut, form.m_pwszWriter, {Int(form.m_pValues[i])}));
        // All 1000 values are compared as one block, so a wrong width or byte order in one of them
        // shows up here.
        EXPECT_EQ(std::string((const char *)form.m_pbBytes, form.m_nBytes), pOutFile->m_strData) << form.m_pwszWriter;
        Free(pOut);
        VNNativeObject *pIn = Holding(L"InputStream", static_cast<KSystem::KFileOpener *>(new TestStreamFile(
                                                          std::string((const char *)form.m_pbBytes, form.m_nBytes))));
        // ASSERT stops at the first wrong value, because a reader that took the wrong number of
        // bytes would shift each later one.
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ(form.m_pValues[i], IntegerOf(Call(pIn, form.m_pwszReader))) << form.m_pwszReader << " " << i;
        // The 1000 reads have used up the bytes, so one more must fail with the reader's name in
        // the message. This also shows that no reader took too few bytes.
        EXPECT_EQ(std::wstring(form.m_pwszReader) + L" が失敗しました", Raised(pIn, form.m_pwszReader));
        Free(pIn);
    }

    // Reals: written from the fixture's values, read back bit for bit.
    TestStreamFile *pRealFile = new TestStreamFile();
    // RandomAccessFile has both readers and writers, so one object does the whole round trip.
    VNNativeObject *pReals = Holding(L"RandomAccessFile", static_cast<KSystem::KFileOpener *>(pRealFile));
    for (int i = 0; i < 1000; i++)
    {
        float f;
        // The float is built from its stored bits with memcpy, so no decimal text rounds it. Num
        // then widens it to double, which is exact for each finite float.
        std::memcpy(&f, &s_aFloatBits[i], 4);
        EXPECT_EQ(L"", Raised(pReals, L"writeFloat", {Num(f)}));
    }
    for (int i = 0; i < 1000; i++)
    {
        double r;
        std::memcpy(&r, &s_aDoubleBits[i], 8);
        EXPECT_EQ(L"", Raised(pReals, L"writeDouble", {Num(r)}));
    }
    // The floats come first and the doubles behind them, in the order of the two loops above.
    EXPECT_EQ(std::string((const char *)s_abFloatBytes, sizeof(s_abFloatBytes)) +
                  std::string((const char *)s_abDoubleBytes, sizeof(s_abDoubleBytes)),
              pRealFile->m_strData);
    // Reads and writes share one position, which stands at the end after the writing. Without the
    // step back the first read would find nothing.
    pRealFile->Seek(0, 0);
    for (int i = 0; i < 2000; i++)
    {
        // The first 1000 reads take floats and the rest doubles, matching the order in the file.
        VNObject *pValue = Call(pReals, i < 1000 ? L"readFloat" : L"readDouble");
        double r = 0;
        ASSERT_TRUE(pValue != nullptr && pValue->AsNumber(r)) << i;
        Free(pValue);
        if (i < 1000)
        {
            // The script number is a double, so it is narrowed again before its bits are compared.
            // Comparing bits also tells -0.0 from 0.0, which == would not.
            const float f = (float)r;
            uint32_t nBits;
            std::memcpy(&nBits, &f, 4);
            ASSERT_EQ(s_aFloatBits[i], nBits) << i;
        }
        else
        {
            uint64_t nBits;
            std::memcpy(&nBits, &r, 8);
            ASSERT_EQ(s_aDoubleBits[i - 1000], nBits) << i;
        }
    }
    Free(pReals);

    // Texts: the stored record both ways; real four-byte UTF-8 reads as the
    // surrogate pair.
    for (const StreamFixtureText &text : s_aTexts)
    {
        TestStreamFile *pFile = new TestStreamFile();
        VNNativeObject *pFileObject = Holding(L"RandomAccessFile", static_cast<KSystem::KFileOpener *>(pFile));
        EXPECT_EQ(L"", Raised(pFileObject, L"writeUTF", {Str(text.m_pwszText)}));
        EXPECT_EQ(std::string((const char *)text.m_pbRecord, text.m_nRecord), pFile->m_strData);
        // Back to the start, so that readUTF reads the record just written.
        pFile->Seek(0, 0);
        VNObject *pRead = Call(pFileObject, L"readUTF");
        EXPECT_EQ(std::wstring(text.m_pwszText, text.m_nUnits), TextOf(pRead));
        Free(pRead);
        Free(pFileObject);
    }
    // Only reading is tested for this record. The pair D83D DE00 stands for U+1F600: less 0x10000
    // that is 0xF600, whose upper ten bits are 0x3D and lower ten 0x200.
    VNNativeObject *pFour =
        Holding(L"InputStream", static_cast<KSystem::KFileOpener *>(new TestStreamFile(
                                    std::string((const char *)s_abFourByteRecord, sizeof(s_abFourByteRecord)))));
    VNObject *pPair = Call(pFour, L"readUTF");
    EXPECT_EQ(std::wstring(L"\xD83D\xDE00"), TextOf(pPair));
    Free(pPair);
    Free(pFour);
}

// A count from the file larger than what follows is refused before a large
// block is asked for; a stream that cannot seek is read in 64 KiB blocks.
TEST_F(StreamClassesTest, LyingTextCountsAreRefusedWithoutLargeBlocks)
{
    // As signed 32-bit numbers the first is the largest and the second is -1. The third times four
    // wraps to 4 in 32 bits, so a size worked out in that width would look small.
    const uint32_t anCounts[] = {0x7FFFFFFFu, 0xFFFFFFFFu, 0x40000001u};
    for (bool bSeekable : {true, false})
    {
        for (uint32_t nCount : anCounts)
        {
            std::string strData(4, '\0');
            // The count is laid down lowest byte first, so 0x40000001 becomes 01 00 00 40. Only
            // six bytes of text follow it.
            for (int i = 0; i < 4; i++)
                strData[i] = (char)(nCount >> (8 * i));
            strData += "abcdef";
            VNNativeObject *pIn =
                Holding(L"InputStream", static_cast<KSystem::KFileOpener *>(new TestStreamFile(strData, bSeekable)));
            // The watch starts after the file and its native object exist, so their blocks are not
            // counted.
            LargestBlockWatch watch;
            EXPECT_EQ(L"readUTF が失敗しました", Raised(pIn, L"readUTF")) << nCount << " " << bSeekable;
            // 0x10000 bytes is 64 KiB, and the limit holds for both the seekable and the
            // unseekable file.
            EXPECT_LE(watch.Largest(), 0x10000u) << nCount << " " << bSeekable;
            Free(pIn);
        }
    }
}

TEST_F(StreamClassesTest, IndexWindowsAreCheckedWithoutWrapping)
{
    VNNativeObject *pIn = Holding(L"InputStream", static_cast<KSystem::KFileOpener *>(new TestStreamFile("abcdef")));
    VNNativeObject *pOut = Holding(L"OutputStream", static_cast<KSystem::KFileOpener *>(new TestStreamFile()));
    VNObject *pArray = Eval(L"new byte[4]");
    VNObject *pBuffer = Eval(L"new ArrayBuffer(4)");
    struct Window
    {
        int64_t m_nOffset;
        int64_t m_nLength;
    };
    // The array and the buffer hold 4 elements. 0x7FFFFFFF + 1 and 1 + 0x7FFFFFFF turn negative in
    // 32 bits and would pass a plain test of the sum against 4. The window 3, 2 ends at 5, one too
    // far, and -1 starts before the array.
    for (const Window &window : {Window{0x7FFFFFFF, 1}, Window{3, 2}, Window{-1, 1}, Window{1, 0x7FFFFFFF}})
    {
        EXPECT_EQ(L"read 引数の指標が範囲外です",
                  Raised(pIn, L"read", {pArray->AddRef(), Int(window.m_nOffset), Int(window.m_nLength)}));
        EXPECT_EQ(L"write 引数の指標が範囲外です",
                  Raised(pOut, L"write", {pArray->AddRef(), Int(window.m_nOffset), Int(window.m_nLength)}));
        EXPECT_EQ(L"read 引数の指標が範囲外です",
                  Raised(pIn, L"read", {pBuffer->AddRef(), Int(window.m_nOffset), Int(window.m_nLength)}));
        EXPECT_EQ(L"write 引数の指標が範囲外です",
                  Raised(pOut, L"write", {pBuffer->AddRef(), Int(window.m_nOffset), Int(window.m_nLength)}));
    }
    VNObject *pTwo = Int(2);
    // Offset 2 and length 2 end exactly at 4, the last window that fits. One value fills both
    // places, which is fine because Call does not release it.
    EXPECT_EQ(2, IntegerOf(Call(pIn, L"read", {pArray, pTwo, pTwo})));
    Free(pTwo);
    Free(pBuffer);
    Free(pArray);
    Free(pOut);
    Free(pIn);
}

// A file that takes only three of the four count bytes: the record could
// not be read back, so the write is a failure.
TEST_F(StreamClassesTest, AShortCountOfATextRecordIsAFailure)
{
    TestStreamFile *pFile = new TestStreamFile();
    // The first write may take three bytes and then none, so the four-byte count is cut short.
    pFile->m_nWriteRoom = 3;
    VNNativeObject *pOut = Holding(L"OutputStream", static_cast<KSystem::KFileOpener *>(pFile));
    // The empty text has nothing but its count to write.
    EXPECT_EQ(L"writeUTF に失敗しました", Raised(pOut, L"writeUTF", {Str(L"")}));
    // Now the count fits, but nothing is left for the three bytes of the text. A short text must
    // fail just as a short count does.
    pFile->m_nWriteRoom = 4;
    EXPECT_EQ(L"writeUTF に失敗しました", Raised(pOut, L"writeUTF", {Str(L"abc")}));
    Free(pOut);
}

} // namespace

} // namespace VelnorTest
