// The Velnor cipher stream readers: mutants of enciphered bytes go under an
// InputStream (a buffered file over the bytes in memory) wrapped by a
// Decrypt32InputStream keyed with a fixed password and key, and by a
// DecryptRSA96InputStream with a key pair of its own; readUTF, readInt and
// read (byte[]) run over each until the end.  Every run ends and raises
// nothing but IOException.
#include "fuzz_harness.h"

#include "codec/kgl_crypt32_stream.h"
#include "codec/kgl_rsa96_stream.h"
#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_virtual_machine.h"

#include <cstring>
#include <string>

namespace {

using namespace Velnor;

const wchar_t c_wszPassword[] = L"pass";
const uint32_t c_nKey = 0x13579BDFu;

class SeedBytes : public KSystem::KOutputStream
{
public:
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
        m_bytes.insert(m_bytes.end(), p, p + nBytes);
        return nBytes;
    }
    Fuzz::Bytes m_bytes;
};

uint32_t s_nSeedMultiplier = 0;

bool SeedMultiplier(uint32_t *pValue)
{
    *pValue = s_nSeedMultiplier;
    return true;
}

// A text record (32-bit length, UTF-8) and two integers, as the script
// writers write them.
Fuzz::Bytes PlainRecord()
{
    const char szText[] = "cipher text";
    Fuzz::Bytes bytes = {(uint8_t)(sizeof(szText) - 1), 0, 0, 0};
    bytes.insert(bytes.end(), szText, szText + sizeof(szText) - 1);
    for (uint32_t n : {0x01020304u, 0xFFFFFFF6u})
        for (int i = 0; i < 4; i++)
            bytes.push_back((uint8_t)(n >> (8 * i)));
    return bytes;
}

class VelnorCipherStreamReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "velnor cipher streams"; }
    uint32_t SeedNumber() const override { return 0x5179; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const Fuzz::Bytes plain = PlainRecord();
        // Crypt32 with the reader's password and key.
        {
            Qorda::KGLSimpleCrypt32Context context;
            context.SetPassword(c_wszPassword);
            s_nSeedMultiplier = c_nKey ^ context.GetPasswordHash();
            Qorda::KGLSimpleCrypt32Context::MultiplierHook pfnOld =
                Qorda::KGLSimpleCrypt32Context::SetMultiplierHook(&SeedMultiplier);
            SeedBytes bytes;
            Qorda::KGLEncrypt32OutputStream writer(&bytes);
            writer.SetPassword(c_wszPassword);
            writer.MakeMaskedMultiplier();
            writer.Write(plain.data(), (uint32_t)plain.size());
            writer.Flush();
            Qorda::KGLSimpleCrypt32Context::SetMultiplierHook(pfnOld);
            seeds.push_back(Fuzz::MakeSeed("crypt32", bytes.m_bytes));
        }
        // RSA96 blocks of a key pair made here (each run has its own).
        {
            Qorda::KGLDecryptRSA96InputStream reader(nullptr);
            reader.SetPassword(c_wszPassword);
            uint8_t abKey[Qorda::RSA96CryptContext::KEY_SIZE] = {};
            reader.GenerateKey(abKey);
            SeedBytes bytes;
            Qorda::KGLEncryptRSA96OutputStream writer(&bytes);
            writer.SetPassword(c_wszPassword);
            writer.SetPublicKey(abKey);
            for (int i = 0; i < 12; i++)
                writer.Write(plain.data(), (uint32_t)plain.size());
            writer.Flush();
            seeds.push_back(Fuzz::MakeSeed("rsa96", bytes.m_bytes));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(VNVirtualMachine::groupSystem | VNVirtualMachine::groupTools |
                                           VNVirtualMachine::groupSecurity);
        VNContext *pContext = new VNContext(pMachine);
        const wchar_t *const apMembers[] = {L"readUTF", L"readInt", L"read"};
        for (const wchar_t *pwszClass : {L"Decrypt32InputStream", L"DecryptRSA96InputStream"})
            for (const wchar_t *pwszMember : apMembers)
                ReadAll(pContext, pMachine, pwszClass, pwszMember, input, check);
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
    }

private:
    // A new keyed reader of the class over the bytes; the member called until
    // it fails or delivers nothing.
    static void ReadAll(VNContext *pContext, VNVirtualMachine *pMachine, const wchar_t *pwszClass,
                        const wchar_t *pwszMember, const Fuzz::Bytes &input, Fuzz::Check &check)
    {
        KSystem::KMemoryReferenceFile memory;
        memory.AttachMemory(input.empty() ? nullptr : const_cast<uint8_t *>(input.data()), (uint32_t)input.size());
        VNNativeObject *pSource = new VNNativeObject(nullptr, pMachine->FindClass(L"InputStream"));
        pSource->AttachObject(static_cast<KSystem::KFileOpener *>(new KSystem::KBufferedFile(nullptr, &memory, false)));
        VNClass *pClass = pMachine->FindClass(pwszClass);
        VNObject *pReader = pClass->GetPrototypeInstance()->Clone(pContext);
        VNObject *apSource[1] = {pSource};
        pContext->ReleaseObject(pContext->CallMethodByName(pReader, pClass, L"<init>", apSource, 1, 0));
        VNObject *apPassword[1] = {pContext->NewString(c_wszPassword)};
        pContext->ReleaseObject(pContext->CallMethodByName(pReader, pClass, L"initialize", apPassword, 1, 0));
        pContext->ReleaseObject(apPassword[0]);
        if (std::wcscmp(pwszClass, L"Decrypt32InputStream") == 0) {
            VNObject *apKey[1] = {pContext->NewInteger(c_nKey, VNInteger::kindInt64)};
            pContext->ReleaseObject(pContext->CallMethodByName(pReader, pClass, L"setDecryptKey", apKey, 1, 0));
            pContext->ReleaseObject(apKey[0]);
        } else
            pContext->ReleaseObject(pContext->CallMethodByName(pReader, pClass, L"generateKey", nullptr, 0, 0));
        check.Expect(pContext->GetException() == nullptr, "keying a reader raised");
        pContext->ClearException();
        VNObject *pArray = pContext->NewArray(16, pContext->FindClass(L"byte"));
        const bool bArray = std::wcscmp(pwszMember, L"read") == 0;
        // Every call takes a byte or more of the deciphered bytes, which are
        // no more than the input's, so the count bounds the loop.
        for (size_t nCalls = 0; nCalls <= input.size() + 1; nCalls++) {
            VNObject *apArguments[1] = {pArray};
            VNObject *pResult = pContext->CallMethodByName(pReader, pClass, pwszMember, apArguments, bArray ? 1 : 0, 0);
            VNObject *pException = pContext->GetException();
            int64_t nRead = 1;
            const bool bEnd = pResult == nullptr || (bArray && pResult->AsInteger(nRead) && nRead == 0);
            pContext->ReleaseObject(pResult);
            if (pException != nullptr) {
                VNClass *pRaised = pException->Dereference()->GetClass();
                KSystem::KString strName = pRaised != nullptr ? pRaised->GetName() : KSystem::KString();
                const wchar_t *pwszName = strName.GetTerminatedText();
                if (pwszName == nullptr || std::wcscmp(pwszName, L"IOException") != 0) {
                    std::string strDetail = "a reader raised something other than IOException: ";
                    for (const wchar_t *p = pwszMember; *p != 0; p++)
                        strDetail += (char)*p;
                    check.Fail(Fuzz::kindResult, strDetail);
                }
                pContext->ClearException();
                break;
            }
            if (bEnd)
                break;
        }
        pContext->ReleaseObject(pArray);
        pContext->ReleaseObject(pReader);
        pContext->ReleaseObject(pSource);
    }
};

Fuzz::Registration<VelnorCipherStreamReader> s_velnorCipherStreams;

} // namespace
