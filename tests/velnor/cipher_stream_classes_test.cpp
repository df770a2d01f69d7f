// The cipher stream classes: the checks of this, the bytes a script writes
// against the engine streams' own, no Crypt32 byte before the key, and
// underlying streams that stay usable until the cipher stream lets go.
#include "snippet_fixture.h"
#include "tests/support/test_isolation.h"

#include "base/nsl_win32.h"
#include "codec/kgl_crypt32_stream.h"
#include "codec/kgl_rsa96_stream.h"
#include "common/kovara/ksys_stream.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_native_object.h"

#include <cstring>
#include <random>

namespace VelnorTest {

// A sink that records what reaches it and counts its deletions.
class CipherTestSink : public KSystem::KObject, public KSystem::KOutputStream
{
    NSL_DECLARE_RUNTIME_CLASS(CipherTestSink)

public:
    CipherTestSink(std::string *pstrData, int *pnDeleted) : m_pstrData(pstrData), m_pnDeleted(pnDeleted) {}
    // Counts through the borrowed pointer, so the test's int has to outlive the sink. The tests
    // read 0 as "engine object still held" and 1 as "deleted exactly once".
    ~CipherTestSink() override { ++*m_pnDeleted; }
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // Appends by length rather than as a C string, because cipher bytes may contain zeros.
        m_pstrData->append(static_cast<const char *>(pBuffer), nBytes);
        return nBytes;
    }

private:
    // Borrowed from the test, as is the counter below. Both locals are declared before the object
    // that holds the sink and are still in scope when it is freed.
    std::string *m_pstrData;
    int *m_pnDeleted;
};

// A source over bytes the test owns (they may be filled in later).
class CipherTestSource : public KSystem::KObject, public KSystem::KInputStream
{
    NSL_DECLARE_RUNTIME_CLASS(CipherTestSource)

public:
    explicit CipherTestSource(const std::string *pstrData) : m_pstrData(pstrData) {}
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // The remainder is worked out anew on each read, so bytes put into the string after
        // construction are still delivered. The string must not shrink below m_nAt, or this
        // unsigned subtraction would wrap.
        const size_t nLeft = m_pstrData->size() - m_nAt;
        // A short read is the end signal: with 4 bytes, m_nAt at 3 and 8 requested, n is 1, and
        // the next read returns 0.
        const uint32_t n = nBytes < nLeft ? nBytes : (uint32_t)nLeft;
        std::memcpy(pBuffer, m_pstrData->data() + m_nAt, n);
        m_nAt += n;
        return n;
    }

private:
    const std::string *m_pstrData;
    size_t m_nAt = 0;
};

// A plain output stream for the engine streams' own bytes.
class CipherTestBytes : public KSystem::KOutputStream
{
public:
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // Takes the whole buffer on each call, so a short count seen by a test comes from the
        // cipher stream and not from here.
        m_strData.append(static_cast<const char *>(pBuffer), nBytes);
        return nBytes;
    }
    std::string m_strData;
};

} // namespace VelnorTest

NSL_IMPLEMENT_RUNTIME_CLASS(VelnorTest::CipherTestSink, KSystem::KObject, KSystem::KOutputStream)
NSL_IMPLEMENT_RUNTIME_CLASS(VelnorTest::CipherTestSource, KSystem::KObject, KSystem::KInputStream)

namespace VelnorTest {

namespace {

// Helpers shared by the cases. The objects they return belong to the caller, who passes them to
// Free; freeing the object made by Holding is what finally lets the engine stream go.
class CipherStreamClassesTest : public SnippetFixture
{
protected:
    VNObject *Int(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
    // A native object of the class owning the engine object.
    VNNativeObject *Holding(const wchar_t *pwszClass, NSLObject *pObject)
    {
        VNNativeObject *pNative = new VNNativeObject(nullptr, Find(pwszClass));
        pNative->AttachObject(pObject);
        return pNative;
    }
    // A new script object of the class constructed around the stream.
    VNObject *Around(const wchar_t *pwszClass, VNObject *pStream, const wchar_t *pwszPassword)
    {
        // Cloning the prototype instance does not run a constructor, so <init> is called
        // explicitly with the stream. Then initialize sets the password, which the key calls that
        // follow depend on.
        VNObject *pObject = Find(pwszClass)->GetPrototypeInstance()->Clone(m_pContext);
        Free(CallOn(Find(pwszClass), pObject, L"<init>", {pStream}));
        VNObject *pPassword = Str(pwszPassword);
        Free(Call(pObject, L"initialize", {pPassword}));
        Free(pPassword);
        // Reports an error of <init> or initialize here, where it arose. Left pending, its text
        // would turn up in the next message check of the calling test.
        EXPECT_EQ(L"", TakePending());
        return pObject;
    }
    // Writes the bytes through the inherited write (ArrayBuffer form).
    void WriteBytes(VNObject *pWriter, const std::string &strBytes)
    {
        VNArrayBuffer *pBuffer = new VNArrayBuffer(m_pContext->GetClassAt(VNContext::classArrayBuffer));
        // Allocate returns 0 on success, also for the empty string that the length 0 case passes.
        // ASSERT leaves the helper before the memcpy if there is no buffer to copy into.
        ASSERT_EQ(0, pBuffer->Allocate(strBytes.size()));
        std::memcpy(pBuffer->GetData(), strBytes.data(), strBytes.size());
        VNObject *pOffset = Int(0);
        VNObject *pCount = Int((int64_t)strBytes.size());
        Free(Call(pWriter, L"write", {pBuffer, pOffset, pCount}));
        // The first element is cast to VNObject * so that the braced list has one element type,
        // which the range-for needs.
        for (VNObject *pValue : {static_cast<VNObject *>(pBuffer), pOffset, pCount})
            Free(pValue);
    }
    // Reads up to n bytes through the inherited read (ArrayBuffer form).
    std::string ReadBytes(VNObject *pReader, uint32_t nBytes)
    {
        VNArrayBuffer *pBuffer = new VNArrayBuffer(m_pContext->GetClassAt(VNContext::classArrayBuffer));
        EXPECT_EQ(0, pBuffer->Allocate(nBytes));
        VNObject *pOffset = Int(0);
        VNObject *pCount = Int(nBytes);
        VNObject *pRead = Call(pReader, L"read", {pBuffer, pOffset, pCount});
        int64_t n = 0;
        EXPECT_TRUE(pRead != nullptr && pRead->AsInteger(n));
        // Copies the n bytes out before the buffer is freed below. If the call gave no integer, n
        // is still 0 and the result is an empty string, which the caller's comparison then
        // reports.
        std::string str(reinterpret_cast<const char *>(pBuffer->GetData()), (size_t)n);
        for (VNObject *pValue : {static_cast<VNObject *>(pBuffer), pOffset, pCount, pRead})
            Free(pValue);
        return str;
    }
    static std::string Seeded(uint32_t nSeed, size_t nBytes)
    {
        // The standard fixes the output of mt19937 for a given seed, so a failing length can be
        // run again with the same bytes.
        std::mt19937 random(nSeed);
        std::string str(nBytes, '\0');
        for (char &c : str)
            c = (char)(random() & 0xFF);
        return str;
    }
};

// Calls each listed member with a this of another class, a plain stream or a string, and expects
// the error that names the required class. The arguments are of a fitting kind, so that this is
// the thing at fault.
TEST_F(CipherStreamClassesTest, EveryMemberChecksThis)
{
    std::string strSink;
    int nDeleted = 0;
    // The sink has two bases; the cast selects its KObject part before the pointer is passed on as
    // an NSLObject.
    VNNativeObject *pPlainOut =
        Holding(L"OutputStream", static_cast<KSystem::KObject *>(new CipherTestSink(&strSink, &nDeleted)));
    const std::string strSource = "abcd";
    VNNativeObject *pPlainIn =
        Holding(L"InputStream", static_cast<KSystem::KObject *>(new CipherTestSource(&strSource)));
    // Twelve bytes is the length generateKey gives a public key in the next test, so the
    // setPublicKey row does not fail for the size of its argument.
    VNObject *pKey = Eval(L"new Uint8Pointer(new ArrayBuffer(12))");
    VNObject *pPassword = Str(L"pass");
    VNObject *pNumber = Int(5);
    // One call per row. A null m_pArgument means that the member is called without arguments.
    const struct
    {
        const wchar_t *m_pwszClass;
        const wchar_t *m_pwszMember;
        VNObject *m_pThis;
        VNObject *m_pArgument;
    } aRows[] = {
        {L"Encrypt32OutputStream", L"initialize", pPlainOut, pPassword},
        {L"Encrypt32OutputStream", L"generateKey", pPlainOut, nullptr},
        {L"Encrypt32OutputStream", L"flushData", pPlainOut, nullptr},
        {L"Decrypt32InputStream", L"initialize", pPlainIn, pPassword},
        {L"Decrypt32InputStream", L"setDecryptKey", pPlainIn, pNumber},
        {L"EncryptRSA96OutputStream", L"initialize", pPlainOut, pPassword},
        {L"EncryptRSA96OutputStream", L"setPublicKey", pPlainOut, pKey},
        {L"EncryptRSA96OutputStream", L"flushData", pPlainOut, nullptr},
        {L"DecryptRSA96InputStream", L"initialize", pPlainIn, pPassword},
        {L"DecryptRSA96InputStream", L"generateKey", pPlainIn, nullptr},
        {L"DecryptRSA96InputStream", L"generateKey", pPassword, nullptr},
    };
    for (const auto &row : aRows)
    {
        // The member is looked up in the class named by the row, not in the class of this. Looking
        // it up through the plain stream would not reach the member under test.
        Free(row.m_pArgument != nullptr
                 ? CallOn(Find(row.m_pwszClass), row.m_pThis, row.m_pwszMember, {row.m_pArgument})
                 : CallOn(Find(row.m_pwszClass), row.m_pThis, row.m_pwszMember));
        // TakePending also clears the error, so each row starts without one and cannot pass on the
        // message of the row before.
        EXPECT_EQ(std::wstring(L"this が ") + row.m_pwszClass + L" ではありません", TakePending())
            << row.m_pwszClass << L"." << row.m_pwszMember;
    }
    // The constructors on a value that is no native object.
    for (const wchar_t *pwszClass :
         {L"Encrypt32OutputStream", L"Decrypt32InputStream", L"EncryptRSA96OutputStream", L"DecryptRSA96InputStream"})
    {
        // Picks a stream of the direction the constructor expects, leaving the string passed as
        // this as the one wrong value.
        const bool bOutput = std::wstring(pwszClass).find(L"Output") != std::wstring::npos;
        Free(CallOn(Find(pwszClass), pPassword, L"<init>", {bOutput ? pPlainOut : pPlainIn}));
        EXPECT_EQ(std::wstring(pwszClass) + L".<init> の this が " + pwszClass + L" ではありません", TakePending());
    }
    // Nothing of the plain stream was touched.
    EXPECT_EQ("", strSink);
    for (VNObject *pValue :
         {pNumber, pPassword, pKey, static_cast<VNObject *>(pPlainIn), static_cast<VNObject *>(pPlainOut)})
        Free(pValue);
    // The plain streams are freed last. One deletion shows that the rejected calls neither deleted
    // the sink nor kept a reference to it.
    EXPECT_EQ(1, nDeleted);
}

// The multiplier both Crypt32 writers of a case draw.
uint32_t s_nMultiplier = 0;

// Hands out the same value however often it is called, so the engine writer gets the multiplier
// the script's writer got before it.
bool FixedMultiplier(uint32_t *pValue)
{
    *pValue = s_nMultiplier;
    return true;
}

// Runs the script classes and the engine classes over the same plain bytes and compares the cipher
// text, then lets the script's readers decipher what the engine wrote. The fixed multiplier makes
// the Crypt32 half repeatable.
TEST_F(CipherStreamClassesTest, ScriptBytesEqualTheEngineStreams)
{
    // The hook is set on the context class and not on one stream, so it also reaches the writer
    // inside the script object. The old hook is kept so that it can be put back after the loop.
    Qorda::KGLSimpleCrypt32Context::MultiplierHook pfnOld =
        Qorda::KGLSimpleCrypt32Context::SetMultiplierHook(&FixedMultiplier);
    // The lengths sit on and around block limits: 32 is a multiple of the 4-byte unit, and 132 is
    // 12 RSA96 blocks of 11 plain bytes. 0 checks that no input gives no output.
    for (uint32_t nLength : {0u, 1u, 31u, 32u, 33u, 131u, 132u, 133u, 1000u})
    {
        const std::string strPlain = Seeded(nLength, nLength);
        // Crypt32: the script's writer against an engine writer given the
        // same password and drawing the same multiplier.
        s_nMultiplier = (nLength * 2654435761u) | 1;
        std::string strScript;
        int nDeleted = 0;
        VNNativeObject *pSink =
            Holding(L"OutputStream", static_cast<KSystem::KObject *>(new CipherTestSink(&strScript, &nDeleted)));
        VNObject *pWriter = Around(L"Encrypt32OutputStream", pSink, L"pass");
        VNObject *pKey = Call(pWriter, L"generateKey");
        // Starts outside the accepted range, so a key that was not delivered cannot pass the check
        // below. The key is an unsigned 32-bit value held in an int64, and a sign-extended one
        // would come out negative and fail.
        int64_t nKey = -1;
        ASSERT_TRUE(pKey != nullptr && pKey->AsInteger(nKey));
        EXPECT_TRUE(nKey >= 0 && nKey <= 0xFFFFFFFFLL);
        WriteBytes(pWriter, strPlain);
        Free(Call(pWriter, L"flushData"));
        EXPECT_EQ(L"", TakePending());
        CipherTestBytes engine;
        {
            // The inner scope ends the engine writer before its bytes are compared, while the byte
            // store it points to lives on for the reader below.
            Qorda::KGLEncrypt32OutputStream stream(&engine);
            stream.SetPassword(L"pass");
            EXPECT_EQ((uint32_t)nKey, stream.MakeMaskedMultiplier());
            EXPECT_EQ(nLength, stream.Write(strPlain.data(), nLength));
            EXPECT_EQ(0, stream.Flush());
        }
        EXPECT_EQ(engine.m_strData, strScript) << nLength;
        // Output is filled up to whole 4-byte units: 33 bytes give 36 / 4 * 4 = 36, 32 stay 32,
        // and 0 stays 0.
        EXPECT_EQ((nLength + 3) / 4 * 4, strScript.size());
        // The script's reader reads what the engine wrote.
        VNNativeObject *pSource =
            Holding(L"InputStream", static_cast<KSystem::KObject *>(new CipherTestSource(&engine.m_strData)));
        VNObject *pReader = Around(L"Decrypt32InputStream", pSource, L"pass");
        Free(Call(pReader, L"setDecryptKey", {pKey}));
        // Asks for more than there is, to show that the reader stops at the end of its source. For
        // 33 plain bytes it requests 41 and gets 36, the last three being the zero fill.
        EXPECT_EQ(strPlain + std::string(strScript.size() - nLength, '\0'), ReadBytes(pReader, nLength + 8));
        for (VNObject *pValue :
             {pReader, static_cast<VNObject *>(pSource), pKey, pWriter, static_cast<VNObject *>(pSink)})
            Free(pValue);
        // The writer goes before the sink object in the list above, so the sink's engine object is
        // deleted once, with its last holder.
        EXPECT_EQ(1, nDeleted);

        // RSA96: the script reader's key, given to the script's writer and
        // to an engine writer.
        std::string strCipher;
        VNNativeObject *pPending =
            Holding(L"InputStream", static_cast<KSystem::KObject *>(new CipherTestSource(&strCipher)));
        VNObject *pRSAReader = Around(L"DecryptRSA96InputStream", pPending, L"pass");
        VNObject *pPublic = Call(pRSAReader, L"generateKey");
        VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pPublic);
        ASSERT_NE(nullptr, pPointer);
        ASSERT_EQ(12u, pPointer->GetLength());
        // The string and the counter are used again for the second sink. The string is emptied,
        // while the counter carries on from 1 and has to end at 2.
        strScript.clear();
        pSink = Holding(L"OutputStream", static_cast<KSystem::KObject *>(new CipherTestSink(&strScript, &nDeleted)));
        VNObject *pRSAWriter = Around(L"EncryptRSA96OutputStream", pSink, L"pass");
        Free(Call(pRSAWriter, L"setPublicKey", {pPublic}));
        WriteBytes(pRSAWriter, strPlain);
        // Before flushData, whole groups of 132 plain bytes have gone out as 144 cipher bytes. So
        // 131 bytes show nothing yet, 133 show 144, and 1000 show 7 * 144 = 1008.
        EXPECT_EQ(nLength / 132 * 144, strScript.size());
        Free(Call(pRSAWriter, L"flushData"));
        // Rounds up to blocks of 11 plain bytes, each giving 12 cipher bytes: 133 bytes make 143 /
        // 11 = 13 blocks and 156 bytes, and 0 makes no block.
        const size_t nBlocks = (nLength + 10) / 11;
        EXPECT_EQ(nBlocks * 12, strScript.size());
        {
            CipherTestBytes rsaEngine;
            Qorda::KGLEncryptRSA96OutputStream stream(&rsaEngine);
            stream.SetPassword(L"pass");
            // Takes the raw address of the 12 key bytes, so pPublic has to stay alive up to this
            // call; it is freed only at the end of the round.
            stream.SetPublicKey(pPointer->GetAddress());
            EXPECT_EQ(nLength, stream.Write(strPlain.data(), nLength));
            EXPECT_EQ(0, stream.Flush());
            EXPECT_EQ(rsaEngine.m_strData, strScript) << nLength;
            strCipher = rsaEngine.m_strData;
        }
        // The script reader reads what the engine wrote, with the 0xFF fill
        // of the last block.
        EXPECT_EQ(strPlain + std::string(nBlocks * 11 - nLength, '\xFF'), ReadBytes(pRSAReader, nLength + 20));
        for (VNObject *pValue :
             {pRSAWriter, static_cast<VNObject *>(pSink), pPublic, pRSAReader, static_cast<VNObject *>(pPending)})
            Free(pValue);
        EXPECT_EQ(2, nDeleted);
    }
    Qorda::KGLSimpleCrypt32Context::SetMultiplierHook(pfnOld);
}

// Without a key a write has to fail and leave the sink empty, and a read has to deliver nothing.
// Once the key is set, the same objects work normally, so the early attempts did no lasting harm.
TEST_F(CipherStreamClassesTest, Crypt32TakesNoByteBeforeTheKey)
{
    std::string strSink;
    int nDeleted = 0;
    VNNativeObject *pSink =
        Holding(L"OutputStream", static_cast<KSystem::KObject *>(new CipherTestSink(&strSink, &nDeleted)));
    VNObject *pWriter = Around(L"Encrypt32OutputStream", pSink, L"pass");
    // Stored low byte first, this value reads "DCBA", the text that the check on the enciphered
    // bytes rules out.
    VNObject *pValue = Int(0x41424344);
    VNObject *pText = Str(L"plain");
    const struct
    {
        const wchar_t *m_pwszMember;
        VNObject *m_pArgument;
        const wchar_t *m_pwszMessage;
    } aRows[] = {
        {L"write", pValue, L"write に失敗しました"},
        {L"writeInt", pValue, L"writeInt に失敗しました"},
        {L"writeUTF", pText, L"writeUTF に失敗しました"},
    };
    for (const auto &row : aRows)
    {
        Free(Call(pWriter, row.m_pwszMember, {row.m_pArgument}));
        EXPECT_EQ(row.m_pwszMessage, TakePending());
    }
    // Flushing without a key is not an error. The empty sink afterwards shows that the refused
    // writes were not buffered for later.
    Free(Call(pWriter, L"flushData"));
    EXPECT_EQ(L"", TakePending());
    EXPECT_EQ("", strSink);
    // After the key the same writes go through, enciphered.
    VNObject *pKey = Call(pWriter, L"generateKey");
    Free(Call(pWriter, L"writeInt", {pValue}));
    Free(Call(pWriter, L"flushData"));
    EXPECT_EQ(L"", TakePending());
    // One int fills exactly one 4-byte unit, so there is no fill here.
    EXPECT_EQ(4u, strSink.size());
    EXPECT_NE(std::string("DCBA"), strSink);

    // The reader delivers nothing before setDecryptKey.
    VNNativeObject *pSource = Holding(L"InputStream", static_cast<KSystem::KObject *>(new CipherTestSource(&strSink)));
    VNObject *pReader = Around(L"Decrypt32InputStream", pSource, L"pass");
    VNObject *pArray = Eval(L"new byte[4]");
    VNObject *pRead = Call(pReader, L"read", {pArray});
    // Starts at -1, so the 0 expected below has to come from the call itself.
    int64_t n = -1;
    EXPECT_TRUE(pRead != nullptr && pRead->AsInteger(n));
    EXPECT_EQ(0, n);
    Free(pRead);
    Free(Call(pReader, L"setDecryptKey", {pKey}));
    // The source holds just four bytes, so getting the full value back shows that the read before
    // setDecryptKey used none of them up.
    pRead = Call(pReader, L"readInt");
    EXPECT_TRUE(pRead != nullptr && pRead->AsInteger(n));
    EXPECT_EQ(0x41424344, n);
    for (VNObject *pObject : {pRead, pArray, pReader, static_cast<VNObject *>(pSource), pKey, pText, pValue, pWriter,
                              static_cast<VNObject *>(pSink)})
        Free(pObject);
}

// Releases the two script objects in either order, with and without close, and checks through
// nDeleted that the sink survives as long as either one holds it and is deleted exactly once after
// both are gone.
TEST_F(CipherStreamClassesTest, UnderlyingStreamLivesUntilTheCipherStreamLetsGo)
{
    // How the underlying script stream goes first (closed by the script, or
    // its reference dropped), and how the cipher stream goes after it.
    const struct
    {
        bool m_bCloseUnderlying;
        bool m_bCloseCipher;
        bool m_bCipherFirst;
    } aOrders[] = {
        {true, false, false}, {false, false, false}, {true, true, false},
        {false, true, false}, {false, false, true},  {true, true, true},
    };
    for (const wchar_t *pwszClass : {L"Encrypt32OutputStream", L"EncryptRSA96OutputStream"})
        for (const auto &order : aOrders)
        {
            const bool bRSA = std::wstring(pwszClass) == L"EncryptRSA96OutputStream";
            std::string strSink;
            int nDeleted = 0;
            VNNativeObject *pSink =
                Holding(L"OutputStream", static_cast<KSystem::KObject *>(new CipherTestSink(&strSink, &nDeleted)));
            VNObject *pWriter = Around(pwszClass, pSink, L"pass");
            VNObject *pKey = nullptr;
            if (bRSA)
            {
                VNObject *pPassword = Str(L"pass");
                // This reader serves to make a key pair and never reads, so it is built on null
                // instead of a stream.
                VNObject *pReader = Eval(L"new DecryptRSA96InputStream(null)");
                Free(Call(pReader, L"initialize", {pPassword}));
                VNObject *pPublic = Call(pReader, L"generateKey");
                Free(Call(pWriter, L"setPublicKey", {pPublic}));
                for (VNObject *pValue : {pPublic, pReader, pPassword})
                    Free(pValue);
            }
            else
                pKey = Call(pWriter, L"generateKey");
            EXPECT_EQ(L"", TakePending());
            // LetGo sets the variable it is given to null. It works on these copies, so pWriter
            // can still be used after the sink object is gone; the copies hold no reference of
            // their own.
            VNObject *pWriterOwned = pWriter;
            VNObject *pSinkOwned = pSink;
            auto LetGo = [&](VNObject *&pObject, bool bClose) {
                if (bClose)
                    Free(Call(pObject, L"close"));
                Free(pObject);
                pObject = nullptr;
            };
            if (order.m_bCipherFirst)
            {
                LetGo(pWriterOwned, order.m_bCloseCipher);
                // The script object still holds the sink, so neither closing nor freeing the
                // cipher stream may delete it.
                EXPECT_EQ(0, nDeleted);
                LetGo(pSinkOwned, order.m_bCloseUnderlying);
            }
            else
            {
                LetGo(pSinkOwned, order.m_bCloseUnderlying);
                // The sink is kept while the writer may still write to it.
                ASSERT_EQ(0, nDeleted);
                VNObject *pValue = Int(77);
                Free(Call(pWriter, L"writeInt", {pValue}));
                Free(pValue);
                Free(Call(pWriter, L"flushData"));
                EXPECT_EQ(L"", TakePending());
                // The int is 4 bytes: one full Crypt32 unit, or part of one 11-byte RSA96 block
                // that flushData fills up and writes as 12.
                EXPECT_EQ(bRSA ? 12u : 4u, strSink.size());
                EXPECT_EQ(0, nDeleted);
                LetGo(pWriterOwned, order.m_bCloseCipher);
            }
            EXPECT_EQ(1, nDeleted) << order.m_bCloseUnderlying << order.m_bCloseCipher << order.m_bCipherFirst;
            Free(pKey);
        }
}

TEST_F(CipherStreamClassesTest, ClosedUnderlyingFileStillTakesTheCipherBytes)
{
    const std::wstring strPath = nolvix_test::PrivateTempFolder() + L"cipher_closed_underlying.bin";
    ::DeleteFileW(strPath.c_str());
    std::wstring strScript = L"String path = \"";
    // The path goes into a string literal of the script, so each backslash is doubled to survive
    // the script's own escape handling.
    for (wchar_t c : strPath)
        strScript += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
    strScript += L"\";\n"
                 L"OutputStream file = new OutputStream(path);\n"
                 L"Encrypt32OutputStream writer = new Encrypt32OutputStream(file);\n"
                 L"writer.initialize(\"p\");\n"
                 L"writer.generateKey();\n"
                 L"file.close();\n"
                 L"file = null;\n"
                 L"writer.writeInt(1);\n"
                 L"writer.writeInt(2);\n"
                 L"writer.write(3);\n"
                 L"writer.flushData();\n"
                 L"writer.close();\n"
                 L"log(new File(path).length());\n";
    // The two ints give 8 bytes and the last write brings the file to 12, in units of four. All of
    // them are written after file.close(), so a file really closed at that point would be shorter.
    EXPECT_EQ(L"12\n", RunScript(strScript.c_str()));
    ::DeleteFileW(strPath.c_str());
}

} // namespace

} // namespace VelnorTest
