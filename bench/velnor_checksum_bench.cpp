// The checksum classes against the engine's own checksums, in the same run:
//   velnor-crc32-stream/engine  a script CRC32Context's stream over 64 MB in
//       one Uint8Pointer, against KovaraCL::CRC32Context::Update over the
//       same buffer in C++
//   velnor-md5-stream/engine    the same for MD5DigestContext against
//       KovaraCL::MD5Context::Update
// Each line gives the time ratio (script / C++), the best of three rounds.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "codec/kcl_crc32_context.h"
#include "codec/kcl_md5_context.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <cstdio>

namespace {

constexpr int kRounds = 3;
constexpr uint32_t kBytes = 64u << 20;

volatile uint32_t g_nSink = 0;

} // namespace

int main()
{
    // The processor's features as a program's start-up enables them: the
    // JIT picks its SSE2 assembler from them, as it does in the engine.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    Velnor::VNVirtualMachine *pMachine = new Velnor::VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    Velnor::VNContext *pContext = new Velnor::VNContext(pMachine);
    Velnor::VNArrayBuffer *pBuffer =
        new Velnor::VNArrayBuffer(pContext->GetClassAt(Velnor::VNContext::classArrayBuffer));
    if (pBuffer->Allocate(kBytes) != 0)
    {
        std::printf("velnor-crc32-stream/engine: the buffer cannot be had\n");
        return 1;
    }
    for (uint32_t i = 0; i < kBytes; i++)
        pBuffer->GetData()[i] = (uint8_t)(i * 2654435761u >> 24);
    pBuffer->AddRef();
    Velnor::VNObject *pPointer = pContext->NewTypedArrayPointer(pBuffer, 0, 0, -1);
    Velnor::VNObject *pCount = pContext->NewInteger(kBytes, Velnor::VNInteger::kindInt64);
    struct
    {
        const wchar_t *m_pwszClass;
        const char *m_pszName;
    } aRows[] = {{L"CRC32Context", "velnor-crc32-stream/engine"}, {L"MD5DigestContext", "velnor-md5-stream/engine"}};
    for (const auto &row : aRows)
    {
        Velnor::VNClass *pClass = pMachine->FindClass(row.m_pwszClass);
        Velnor::VNObject *pObject = pClass != nullptr ? pClass->GetPrototypeInstance()->Clone(pContext) : nullptr;
        if (pObject == nullptr)
        {
            std::printf("%s: the class is missing\n", row.m_pszName);
            return 1;
        }
        Velnor::VNObject *apArguments[2] = {pPointer, pCount};
        const bool bCRC = row.m_pwszClass[0] == L'C';
        const double rScript = BestOf(kRounds, [&] {
            pContext->ReleaseObject(pContext->CallMethodByName(pObject, pClass, L"stream", apArguments, 2, 0));
        });
        const double rEngine = BestOf(kRounds, [&] {
            if (bCRC)
            {
                KovaraCL::CRC32Context crc;
                crc.Update(pBuffer->GetData(), kBytes);
                g_nSink = crc.m_nCRC32;
            }
            else
            {
                KovaraCL::MD5Context md5;
                md5.Update(pBuffer->GetData(), kBytes);
                g_nSink = md5.m_nState[0];
            }
        });
        if (pContext->GetException() != nullptr)
        {
            std::printf("%s: the script raised\n", row.m_pszName);
            return 1;
        }
        std::printf("%s: %.3f\n", row.m_pszName, rScript / rEngine);
        pContext->ReleaseObject(pObject);
    }
    pContext->ReleaseObject(pCount);
    pContext->ReleaseObject(pPointer);
    pContext->ReleaseObject(pBuffer);
    delete pContext;
    pMachine->ClearClasses();
    Velnor::VNObject::Release(pMachine);
    return 0;
}
