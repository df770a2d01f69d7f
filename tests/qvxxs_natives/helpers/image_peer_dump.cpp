// The peer helper of image_peer_test.sh: loads each picture the peer made
// through the image natives of a VM (LoadImage by path, and ReadImage over a
// file object), reads the pixels back through the VM address LockBuffer
// gives, and writes them as "<name>.<way>.raw" (rows of width x 4 bytes,
// top down) with "<name>.<way>.txt" (format, depth, width, height).  The
// JPEG picture is also decoded by the decoders directly ("direct").
//   image_peer_dump.exe WORK_DIR NAME...
#include "base/nsl_little_endian.h"
#include "base/nsl_processor.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_multi_image.h"
#include "common/qvxxs/natives/nxs_file_natives.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace NXSKovara2;

namespace {

// The rows are packed: each takes exactly width x 4 bytes, whatever pitch the source had. info is
// kept as the source gave it, so its pitchLine describes the locked buffer and not this vector.
struct Picture
{
    KovaraGL::KGLImageInfo info;
    std::vector<uint8_t> rows;
};

bool Write(const std::wstring &work, const std::wstring &name, const Picture &picture)
{
    FILE *pRaw = _wfopen((work + L"\\" + name + L".raw").c_str(), L"wb");
    FILE *pText = _wfopen((work + L"\\" + name + L".txt").c_str(), L"w");
    if (pRaw == nullptr || pText == nullptr)
        return false;
    fwrite(picture.rows.data(), 1, picture.rows.size(), pRaw);
    fprintf(pText, "%u %u %d %d\n", picture.info.format, picture.info.depth, picture.info.width, picture.info.height);
    fclose(pRaw);
    fclose(pText);
    return true;
}

// Copies the text into a new VM block as UTF-16 with a closing zero and returns the block's VM
// address as one word. A text of 5 units takes 2 * (5 + 1) = 12 bytes; the loop runs to i ==
// size() so that its last round writes the zero.
uint64_t Text(StandardVM &vm, const std::wstring &text)
{
    const uint32_t nBytes = static_cast<uint32_t>(2 * (text.size() + 1));
    const Address address = vm.AllocateMemory(nBytes, 0);
    uint8_t *p = static_cast<uint8_t *>(vm.TranslateAddress(address.nOffset, address.nHandle, nBytes));
    for (size_t i = 0; i <= text.size(); ++i)
        nsl::PutU16(p + 2 * i, i < text.size() ? static_cast<uint16_t>(text[i]) : 0);
    return AddressWord(address);
}

const wchar_t *Call(NXSKovara2Processor::NativeFunction pfn, NXSKovara2Processor::Context &context,
                    std::vector<uint64_t> slots)
{
    // Slots the caller leaves out become zero. The native answers in two ways: a non-null return
    // is a failure text, while its result stays in registerAcc for the caller to fetch.
    slots.resize(8);
    return pfn(&context, slots.data());
}

// The image's pixels as the VM reads them at the address of its lock.
bool ReadThroughVM(StandardVM &vm, NXSKovara2Processor::Context &context, uint32_t hImage, Picture &picture)
{
    const Address info = vm.AllocateMemory(40, 0);
    // A slot that refers to an object carries its handle in the upper 32 bits and offset 0 in the
    // lower ones.
    const uint64_t nThis = static_cast<uint64_t>(hImage) << 32;
    if (Call(&nxs_nakedcall_KovaraGL_Image_LockBuffer, context, {nThis, AddressWord(info), 1, 0}) != nullptr)
        return false;
    // Fetched before the next native runs, because natives share this register for their results.
    const uint64_t nPixels = context.m_registers[NXSKovara2Processor::registerAcc];
    picture.info = ReadImageInfo(static_cast<uint8_t *>(vm.TranslateAddress(info.nOffset, info.nHandle, 40)));
    // The row size below counts 4 bytes per pixel, so other depths are turned away here.
    if (nPixels == 0 || picture.info.depth != 32)
        return false;
    const uint32_t nRow = static_cast<uint32_t>(picture.info.width) * 4;
    for (int32_t y = 0; y < picture.info.height; ++y)
    {
        // The product is formed in 64 bits and added modulo 2^64, so a negative pitch would step
        // backwards: with pitch -40, row 2 lies 80 bytes below row 0. The sum is then split again
        // into offset (low half) and handle (high half).
        const uint64_t nAt = nPixels + static_cast<uint64_t>(static_cast<int64_t>(y) * picture.info.pitchLine);
        const uint8_t *p = static_cast<uint8_t *>(
            vm.TranslateAddress(static_cast<uint32_t>(nAt), static_cast<uint32_t>(nAt >> 32), nRow));
        if (p == nullptr)
            return false;
        // Copies the visible pixels only; padding between the rows is dropped.
        picture.rows.insert(picture.rows.end(), p, p + nRow);
    }
    Call(&nxs_nakedcall_KovaraGL_Image_UnlockBuffer, context, {nThis, 1});
    return true;
}

bool DumpPicture(const std::wstring &work, const std::wstring &name)
{
    const std::wstring path = work + L"\\" + name;
    StandardVM vm;
    NXSKovara2Processor::Context context;
    context.m_pVM = &vm;
    context.m_nRunState = NXSKovara2Processor::runRunning;
    bool bDone = true;
    // By path.
    const uint32_t hLoaded = RegisterNewObject(&context, new NXSImageObject, 0).nHandle;
    // A native can fail with a text or with a nonzero status. The call stands first in the
    // condition, so the register tested after it already holds this call's status.
    if (Call(&nxs_nakedcall_KovaraGL_Image_LoadImage, context,
             {static_cast<uint64_t>(hLoaded) << 32, Text(vm, path), 0, 0}) != nullptr ||
        context.m_registers[NXSKovara2Processor::registerAcc] != 0)
    {
        fwprintf(stderr, L"%ls: LoadImage failed\n", name.c_str());
        return false;
    }
    Picture loaded;
    // A failure here is only noted in bDone, so the other two ways still run and leave their files
    // for comparison.
    bDone = ReadThroughVM(vm, context, hLoaded, loaded) && Write(work, name + L".load", loaded) && bDone;
    // Over a file object.
    FileObject *pFile = new FileObject;
    pFile->OpenByPath(&vm, path.c_str(), KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    const uint32_t hFile = RegisterNewObject(&context, pFile, 0).nHandle;
    const uint32_t hRead = RegisterNewObject(&context, new NXSImageObject, 0).nHandle;
    Picture read;
    // bDone comes last in the chain. Placed first, an earlier failure would keep ReadImage from
    // being tried at all.
    bDone = Call(&nxs_nakedcall_KovaraGL_Image_ReadImage, context,
                 {static_cast<uint64_t>(hRead) << 32, static_cast<uint64_t>(hFile) << 32, 0, 0}) == nullptr &&
            context.m_registers[NXSKovara2Processor::registerAcc] == 0 && ReadThroughVM(vm, context, hRead, read) &&
            Write(work, name + L".read", read) && bDone;
    // The decoders called directly, without the natives.
    std::unique_ptr<KSystem::KFileInterface> pDirectFile(vm.OpenFile(path.c_str(), 0x12));
    KovaraGL::KGLMultiImage direct;
    KovaraGL::KGLImageInfo info;
    const uint8_t *pPixels = nullptr;
    // pPixels stays null when opening, decoding or locking fails, so the single test below covers
    // all three.
    if (pDirectFile != nullptr && KovaraGL::KGLImageDecoderManager::DecodeImage(&direct, pDirectFile.get(), 0) == 0)
        pPixels = direct.LockBuffer(&info, KovaraGL::lockRead, nullptr);
    if (pPixels == nullptr || info.depth != 32)
        return false;
    Picture decoded;
    decoded.info = info;
    // Packs the rows as ReadThroughVM does, which lets the three raw files of a picture be
    // compared byte by byte.
    for (int32_t y = 0; y < info.height; ++y)
        decoded.rows.insert(decoded.rows.end(), pPixels + y * info.pitchLine,
                            pPixels + y * info.pitchLine + info.width * 4);
    direct.UnlockBuffer(KovaraGL::lockRead);
    if (!bDone)
        fwprintf(stderr, L"%ls: a native way failed\n", name.c_str());
    // Write comes before bDone, so the direct files are made even when a native way failed, though
    // the picture still counts as failed.
    return Write(work, name + L".direct", decoded) && bDone;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    NXSKovara2Processor::Initialize();
    KovaraGL::KGLImageDecoderManager::Initialize();
    if (argc < 3)
        return 2;
    int nFailed = 0;
    for (int i = 2; i < argc; ++i)
        nFailed += DumpPicture(argv[1], argv[i]) ? 0 : 1;
    return nFailed == 0 ? 0 : 1;
}
