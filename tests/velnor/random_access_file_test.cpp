// RandomAccessFile: the streams it hands out keep its file until they are
// closed themselves, whatever order the script lets go in; and on a file
// that cannot seek, the byte read past a lone CR comes first in the next read.
#include "machine_fixture.h"
#include "stream_test_files.h"

#include "base/nsl_win32.h"
#include "tests/support/test_isolation.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_native_object.h"

#include <cstdio>

namespace VelnorTest {

namespace {

class RandomAccessFileTest : public MachineFixture
{
protected:
    VNObject *Int(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
    // A new instance of the class constructed with the arguments (released).
    VNObject *Construct(const wchar_t *pwszClass, std::initializer_list<VNObject *> arguments)
    {
        VNObject *pObject = Find(pwszClass)->GetPrototypeInstance()->CloneDeep(m_pContext);
        Free(Call(pObject, L"<init>", arguments));
        for (VNObject *pValue : arguments)
            Free(pValue);
        return pObject;
    }
    void CallAndFree(VNObject *pThis, const wchar_t *pwszMember, std::initializer_list<VNObject *> arguments = {})
    {
        Free(Call(pThis, pwszMember, arguments));
        for (VNObject *pValue : arguments)
            Free(pValue);
        EXPECT_EQ(L"", TakePending()) << pwszMember;
    }
    static std::string Contents(const std::wstring &strPath)
    {
        std::string str;
        FILE *pFile = _wfopen(strPath.c_str(), L"rb");
        if (pFile == nullptr)
            return "<missing>";
        for (int c; (c = std::fgetc(pFile)) != EOF;)
            str += (char)c;
        std::fclose(pFile);
        return str;
    }
};

TEST_F(RandomAccessFileTest, StreamsWorkOnAfterTheFileIsClosedAndReleaseItLast)
{
    for (int nOrder = 0; nOrder < 2; nOrder++)
    {
        const std::wstring strPath =
            nolvix_test::PrivateTempFolder() + L"raf_streams_" + std::to_wstring(nOrder) + L".bin";
        ::DeleteFileW(strPath.c_str());
        VNObject *pFile = Construct(L"RandomAccessFile", {Str(strPath.c_str()), Str(L"rw")});
        ASSERT_EQ(L"", TakePending());
        CallAndFree(pFile, L"writeInt", {Int(0x64636261)});
        CallAndFree(pFile, L"seek", {Int(0)});
        VNObject *pIn = Call(pFile, L"getInputStream");
        VNObject *pOut = Call(pFile, L"getOutputStream");
        ASSERT_TRUE(pIn != nullptr && pOut != nullptr);
        CallAndFree(pFile, L"close");
        Free(Call(pFile, L"length"));
        EXPECT_EQ(L"this が RandomAccessFile ではありません", TakePending());

        // The streams go on with the file the closed object let go of.
        VNObject *pByte = Call(pIn, L"read");
        int64_t n = 0;
        EXPECT_TRUE(pByte != nullptr && pByte->AsInteger(n) && n == 0x61);
        Free(pByte);
        CallAndFree(pOut, L"writeInt", {Int(0x68676665)});
        CallAndFree(pOut, L"close");
        CallAndFree(pIn, L"close");
        // Every script reference goes, in either order; the file is closed
        // (it can be deleted) and nothing is freed twice.
        if (nOrder == 0)
        {
            Free(pFile);
            Free(pIn);
            Free(pOut);
        }
        else
        {
            Free(pOut);
            Free(pIn);
            Free(pFile);
        }
        // The output stream wrote where the input stream's read-ahead had
        // left the shared file.
        EXPECT_EQ("abcdefgh", Contents(strPath)) << nOrder;
        EXPECT_TRUE(::DeleteFileW(strPath.c_str())) << nOrder;
    }
}

TEST_F(RandomAccessFileTest, StreamsLetGoOfTheFileWithoutClose)
{
    const std::wstring strPath = nolvix_test::PrivateTempFolder() + L"raf_unclosed.bin";
    ::DeleteFileW(strPath.c_str());
    VNObject *pFile = Construct(L"RandomAccessFile", {Str(strPath.c_str()), Str(L"rw")});
    ASSERT_EQ(L"", TakePending());
    VNObject *pOut = Call(pFile, L"getOutputStream");
    CallAndFree(pOut, L"writeInt", {Int(0x34333231)});
    CallAndFree(pFile, L"close");
    // Dropping the stream flushes it into the file before the file closes.
    Free(pOut);
    Free(pFile);
    EXPECT_EQ("1234", Contents(strPath));
    EXPECT_TRUE(::DeleteFileW(strPath.c_str()));
}

TEST_F(RandomAccessFileTest, TheByteAfterALoneCrComesFirstOnAFileThatCannotSeek)
{
    VNNativeObject *pFile = new VNNativeObject(nullptr, Find(L"RandomAccessFile"));
    pFile->AttachObject(static_cast<KSystem::KFileOpener *>(new TestStreamFile("a\rbc\r\nd", false)));
    VNObject *pLine = Call(pFile, L"readLine");
    EXPECT_EQ(L"a", TextOf(pLine));
    Free(pLine);
    VNObject *pByte = Call(pFile, L"read");
    int64_t n = 0;
    EXPECT_TRUE(pByte != nullptr && pByte->AsInteger(n));
    EXPECT_EQ('b', n);
    Free(pByte);
    pLine = Call(pFile, L"readLine");
    EXPECT_EQ(L"c", TextOf(pLine));
    Free(pLine);
    pLine = Call(pFile, L"readLine");
    EXPECT_EQ(L"d", TextOf(pLine));
    Free(pLine);
    EXPECT_EQ(L"", TakePending());
    Free(pFile);
}

} // namespace

} // namespace VelnorTest
