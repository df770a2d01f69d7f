// The Velnor stream readers: mutants of stream bytes go under an InputStream
// (a buffered file over the bytes in memory) and into a SmartBufferFile, and
// every fixed-width reader, readUTF, both readLine forms and read (byte[])
// run over them until the end.  Every run ends, raises nothing but
// IOException, and asks for no block larger than twice the input (a line's
// text) and 64 KiB.
#include "fuzz_harness.h"

#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "tests/support/counting_allocator.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_virtual_machine.h"

#include <cstring>
#include <string>

namespace {

#include "tests/velnor/stream_fixture.inc"

using namespace Velnor;

class VelnorStreamReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "velnor stream readers"; }
    uint32_t SeedNumber() const override { return 0x5178; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        Fuzz::Bytes numbers(s_abInt32Bytes, s_abInt32Bytes + 64);
        numbers.insert(numbers.end(), s_abDoubleBytes, s_abDoubleBytes + 64);
        seeds.push_back(Fuzz::MakeSeed("numbers", numbers));
        Fuzz::Bytes texts;
        for (int i = 0; i < 12; i++)
            texts.insert(texts.end(), s_aTexts[i].m_pbRecord, s_aTexts[i].m_pbRecord + s_aTexts[i].m_nRecord);
        seeds.push_back(Fuzz::MakeSeed("texts", texts));
        const char szLines[] = "a\r\nb\rc\n\xEF\xBB\xBFline\r";
        seeds.push_back(Fuzz::MakeSeed("lines", Fuzz::Bytes(szLines, szLines + sizeof(szLines) - 1)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(VNVirtualMachine::groupSystem | VNVirtualMachine::groupTools);
        VNContext *pContext = new VNContext(pMachine);
        {
            LargestBlockWatch watch;
            KSystem::KMemoryReferenceFile memory;
            memory.AttachMemory(input.empty() ? nullptr : const_cast<uint8_t *>(input.data()), (uint32_t)input.size());
            VNNativeObject *pStream = new VNNativeObject(nullptr, pMachine->FindClass(L"InputStream"));
            KSystem::KBufferedFile *pBuffered = new KSystem::KBufferedFile(nullptr, &memory, false);
            pStream->AttachObject(static_cast<KSystem::KFileOpener *>(pBuffered));
            ReadAll(pContext, pStream, pBuffered, L"InputStream", input.size(), check);
            pContext->ReleaseObject(pStream);

            VNNativeObject *pBuffer = new VNNativeObject(nullptr, pMachine->FindClass(L"SmartBufferFile"));
            KSystem::KSmartBuffer *pSmart = new KSystem::KSmartBuffer();
            pBuffer->AttachObject(static_cast<KSystem::KFileOpener *>(pSmart));
            if (!input.empty())
                pSmart->Write(input.data(), (uint32_t)input.size());
            ReadAll(pContext, pBuffer, pSmart, L"RandomAccessFile", input.size(), check);
            pContext->ReleaseObject(pBuffer);
            // A line is as long as the bytes before its line feed, and its
            // text takes two bytes a unit: a one-line input becomes a string
            // twice its size.
            check.Expect(watch.Largest() <= 2 * input.size() + 0x10000,
                         "a block larger than twice the input and 64 KiB");
        }
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
    }

private:
    // Each reader from the start of the bytes until it fails or reaches the
    // end.
    static void ReadAll(VNContext *pContext, VNObject *pThis, KSystem::KFileInterface *pFile, const wchar_t *pwszClass,
                        size_t nBytes, Fuzz::Check &check)
    {
        VNClass *pClass = pContext->FindClass(pwszClass);
        VNObject *pArray = pContext->NewArray(16, pContext->FindClass(L"byte"));
        const wchar_t *const apMembers[] = {L"readBoolean", L"readByte",   L"readChar",         L"readShort",
                                            L"readInt",     L"readLong",   L"readUnsignedByte", L"readUnsignedShort",
                                            L"readFloat",   L"readDouble", L"readUTF",          L"readLine",
                                            L"read"};
        for (const wchar_t *pwszMember : apMembers) {
            pFile->Seek(0, KSystem::KFileInterface::seekBegin);
            const bool bArray = std::wcscmp(pwszMember, L"read") == 0;
            // Every call takes a byte or more, so the count bounds the loop.
            for (size_t nCalls = 0; nCalls <= nBytes + 1; nCalls++) {
                VNObject *apArguments[1] = {pArray};
                VNObject *pResult =
                    pContext->CallMethodByName(pThis, pClass, pwszMember, apArguments, bArray && pArray ? 1 : 0, 0);
                VNObject *pException = pContext->GetException();
                int64_t nRead = 1;
                const bool bEnd = pResult == nullptr || (bArray && pResult->AsInteger(nRead) && nRead == 0) ||
                                  pFile->GetPosition() >= pFile->GetLength();
                pContext->ReleaseObject(pResult);
                if (pException != nullptr) {
                    VNClass *pRaised = pException->Dereference()->GetClass();
                    KSystem::KString strName = pRaised != nullptr ? pRaised->GetName() : KSystem::KString();
                    const wchar_t *pwszName = strName.GetTerminatedText();
                    if (pwszName == nullptr || std::wcscmp(pwszName, L"IOException") != 0) {
                        std::string strDetail = "a reader raised something other than IOException: ";
                        for (const wchar_t *p = pwszMember; *p != 0; p++)
                            strDetail += (char)*p;
                        strDetail += " ";
                        for (const wchar_t *p = pwszName != nullptr ? pwszName : L"?"; *p != 0; p++)
                            strDetail += (char)*p;
                        check.Fail(Fuzz::kindResult, strDetail);
                    }
                    pContext->ClearException();
                    break;
                }
                if (bEnd)
                    break;
            }
        }
        pContext->ReleaseObject(pArray);
    }
};

Fuzz::Registration<VelnorStreamReader> s_velnorStreams;

} // namespace
