// The peer helper of sound_peer_test.sh: decodes each WAVE file the peer
// made through the audio decoder natives of a VM into VM memory and writes
// the PCM as "<name>.pcm" with "<name>.txt" (frequency, channels, bits,
// total length in frames); each file named after "play" is opened by path
// through the audio player natives and played to its end, and
// "<name>.play.txt" gets the open status, the sample frequency the player
// reports and whether it played and ended.
//   sound_peer_dump.exe WORK_DIR NAME... [play NAME...]
#include "base/nsl_little_endian.h"
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "win32/qvxxs/natives/nxs_audio_objects.h"

#include <objbase.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace NXSKovara2;

namespace {

// Puts the text into a new VM block as zero-terminated UTF-16: "a.wav" takes 2 * (5 + 1) = 12
// bytes. The returned word can go straight into a native's slot.
uint64_t Text(StandardVM &vm, const std::wstring &text)
{
    const uint32_t nBytes = static_cast<uint32_t>(2 * (text.size() + 1));
    const Address address = vm.AllocateMemory(nBytes, 0);
    uint8_t *p = static_cast<uint8_t *>(vm.TranslateAddress(address.nOffset, address.nHandle, nBytes));
    for (size_t i = 0; i <= text.size(); ++i)
        nsl::PutU16(p + 2 * i, i < text.size() ? static_cast<uint16_t>(text[i]) : 0);
    return AddressWord(address);
}

// The native's result, or ~0 when it fails with a text.
uint64_t Call(NXSKovara2Processor::NativeFunction pfn, NXSKovara2Processor::Context &context,
              std::vector<uint64_t> slots)
{
    slots.resize(8);
    if (pfn(&context, slots.data()) != nullptr)
        return ~0ull;
    return context.m_registers[NXSKovara2Processor::registerAcc];
}

// Works in a VM of its own, so files do not affect one another. All PCM is gathered first and the
// output files are opened last, so a file that fails to open or to read leaves neither .pcm nor
// .txt from this run.
bool Decode(const std::wstring &work, const std::wstring &name)
{
    StandardVM vm;
    NXSKovara2Processor::Context context;
    context.m_pVM = &vm;
    context.m_nRunState = NXSKovara2Processor::runRunning;
    const uint64_t nThis = static_cast<uint64_t>(RegisterNewObject(&context, new AudioDecoderObject, 0).nHandle) << 32;
    if (Call(&nxs_nakedcall_KovaraGL_AudioDecoder_Open, context, {nThis, Text(vm, work + L"\\" + name)}) != 0)
    {
        fwprintf(stderr, L"%ls: no decoder opened it\n", name.c_str());
        return false;
    }
    // The words at 4, 8 and 12 of this block are the frequency, channels and bits printed at the
    // end.
    const Address format = vm.AllocateMemory(16, 0);
    if (Call(&nxs_nakedcall_KovaraGL_AudioDecoder_GetFormat, context, {nThis, AddressWord(format)}) != 0)
        return false;
    const uint8_t *pFormat = static_cast<uint8_t *>(vm.TranslateAddress(format.nOffset, format.nHandle, 16));
    const uint64_t nTotal = Call(&nxs_nakedcall_KovaraGL_AudioDecoder_GetTotalLength, context, {nThis});
    // One buffer of 1,048,576 bytes serves every round; its content is copied to pcm before the
    // next one.
    const uint32_t nBuffer = 1 << 20;
    const Address buffer = vm.AllocateMemory(nBuffer, 0);
    std::vector<uint8_t> pcm;
    for (;;)
    {
        const uint64_t nBytes = Call(&nxs_nakedcall_KovaraGL_AudioDecoder_DecodeNext, context, {nThis});
        // Zero is the end of the data. The upper bound keeps a read from exceeding the buffer and
        // also catches the ~0 that Call gives for a failure text, so that ends the loop as well.
        if (nBytes == 0 || nBytes > nBuffer)
            break;
        // DecodeNext tells how many bytes are ready and this call fetches them; a different count
        // fails the whole file.
        if (Call(&nxs_nakedcall_KovaraGL_AudioDecoder_ReadDecodedBuffer, context,
                 {nThis, AddressWord(buffer), nBytes, 0}) != nBytes)
            return false;
        const uint8_t *p =
            static_cast<uint8_t *>(vm.TranslateAddress(buffer.nOffset, buffer.nHandle, static_cast<uint32_t>(nBytes)));
        pcm.insert(pcm.end(), p, p + nBytes);
    }
    FILE *pRaw = _wfopen((work + L"\\" + name + L".pcm").c_str(), L"wb");
    FILE *pText = _wfopen((work + L"\\" + name + L".txt").c_str(), L"w");
    if (pRaw == nullptr || pText == nullptr)
        return false;
    fwrite(pcm.data(), 1, pcm.size(), pRaw);
    fprintf(pText, "%u %u %u %llu\n", nsl::GetU32(pFormat + 4), nsl::GetU32(pFormat + 8), nsl::GetU32(pFormat + 12),
            static_cast<unsigned long long>(nTotal));
    fclose(pRaw);
    fclose(pText);
    return true;
}

// Returns true whenever the text file could be written, even if the sound did not open or play.
// The outcome stands in the text, for example "0 44100 1 1" for a 44100 Hz file that opened,
// played and ended.
bool Play(const std::wstring &work, const std::wstring &name)
{
    StandardVM vm;
    NXSKovara2Processor::Context context;
    context.m_pVM = &vm;
    context.m_nRunState = NXSKovara2Processor::runRunning;
    const uint64_t nThis =
        static_cast<uint64_t>(RegisterNewObject(&context, nxs_new_object_KovaraGL_AudioPlayer(&context, 0), 0).nHandle)
        << 32;
    const uint64_t nOpen =
        Call(&nxs_nakedcall_KovaraGL_AudioPlayer_Open, context, {nThis, Text(vm, work + L"\\" + name), 1});
    // Asked even after a failed open, so the line always has four fields; a failure text appears
    // as 18446744073709551615.
    const uint64_t nFrequency = Call(&nxs_nakedcall_KovaraGL_AudioPlayer_GetSampleFrequency, context, {nThis});
    bool bPlayed = false, bEnded = false;
    if (nOpen == 0 && Call(&nxs_nakedcall_KovaraGL_AudioPlayer_Play, context, {nThis, 0}) == 0)
    {
        bPlayed = Call(&nxs_nakedcall_KovaraGL_AudioPlayer_IsPlaying, context, {nThis}) == ~0ull;
        // Polls up to 2000 times with 10 ms between, so it gives up after roughly 20 seconds. A
        // sound that lasts longer is reported with an ended flag of 0.
        for (int i = 0; i < 2000 && !bEnded; ++i)
        {
            ::Sleep(10);
            bEnded = Call(&nxs_nakedcall_KovaraGL_AudioPlayer_IsPlaying, context, {nThis}) == 0;
        }
    }
    FILE *pText = _wfopen((work + L"\\" + name + L".play.txt").c_str(), L"w");
    if (pText == nullptr)
        return false;
    fprintf(pText, "%llu %llu %d %d\n", static_cast<unsigned long long>(nOpen),
            static_cast<unsigned long long>(nFrequency), bPlayed ? 1 : 0, bEnded ? 1 : 0);
    fclose(pText);
    return true;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    NXSKovara2Processor::Initialize();
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Follows the COM initialization and is undone before it at the end, in reverse order. The VMs
    // live inside Decode and Play, so they are gone before Finalize runs.
    KovaraGL::Initialize();
    if (argc < 3)
        return 2;
    int nFailed = 0;
    bool bPlay = false;
    for (int i = 2; i < argc; ++i)
    {
        const std::wstring arg = argv[i];
        // The word only switches the mode, and nothing switches it back: with "a.wav play b.wav
        // c.wav" the first file is decoded and the other two are played.
        if (arg == L"play")
            bPlay = true;
        else
            nFailed += (bPlay ? Play(argv[1], arg) : Decode(argv[1], arg)) ? 0 : 1;
    }
    KovaraGL::Finalize();
    ::CoUninitialize();
    return nFailed == 0 ? 0 : 1;
}
