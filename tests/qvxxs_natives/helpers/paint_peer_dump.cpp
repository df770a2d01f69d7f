// The peer helper of paint_peer_test.sh: a script-owned paint context draws
// an 8 x 8 picture through an affine transformation with transparency, by
// nearest samples, onto
// an opaque 40 x 32 image, and a new material hands out its surface
// attribute.  Writes "source.raw" and "target.raw" (rows of width x 4
// bytes, words 0xAARRGGBB), "affine.txt" (the six floats and the
// transparency) and "attribute.bin" (the 128-byte VM block of a new
// material's face attribute, filled with 0xAB before) and "render_records.bin"
// (what GetCamera and GetMatrixTransformation of a render context write,
// 96 and 108 bytes, for the values the peer knows, then the 152-byte mesh
// information of a vertex buffer's quad read with nothing to copy, filled
// with 0xCD before).
//   paint_peer_dump.exe WORK_DIR
#include "base/nsl_little_endian.h"
#include "base/nsl_processor.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_material_object.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_paint_context_object.h"
#include "common/qvxxs/natives/nxs_render_context_object.h"
#include "common/qvxxs/natives/nxs_vertex_buffer_object.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace NXSKovara2;

namespace {

// Both constants go into the draw call and into affine.txt, so the peer repeats the drawing with
// the very values used here.
const float g_affine[6] = {1.299f, 0.75f, -0.75f, 1.299f, 17.0f, 3.0f};
const uint32_t g_nTransparency = 64;

// Holds a VM and the context its natives run in. The context points at the vm member beside it, so
// a copied Machine would still refer to the VM of the first one.
struct Machine
{
    StandardVM vm;
    NXSKovara2Processor::Context context;

    Machine()
    {
        context.m_pVM = &vm;
        context.m_nRunState = NXSKovara2Processor::runRunning;
    }
    // Gives one block two ways: the VM address as the return value, for native slots, and the host
    // pointer in p, for filling and reading it here. The block is zeroed, so parameter fields that
    // are not set later read as zero.
    uint64_t Allocate(uint32_t nBytes, uint8_t *&p)
    {
        const Address address = vm.AllocateMemory(nBytes, 0);
        p = static_cast<uint8_t *>(vm.TranslateAddress(address.nOffset, address.nHandle, nBytes));
        memset(p, 0, nBytes);
        return AddressWord(address);
    }
    uint64_t Call(NXSKovara2Processor::NativeFunction pfn, std::vector<uint64_t> slots)
    {
        slots.resize(12);
        // A failure text is only reported, not passed on: the caller still gets whatever the
        // register holds.
        if (pfn(&context, slots.data()) != nullptr)
            std::printf("a native failed\n");
        return context.m_registers[NXSKovara2Processor::registerAcc];
    }
};

// Makes a 32-bit ARGB image and asks pfnPixel for the word of each pixel. The callback is a plain
// function pointer, so only lambdas without captures fit.
NXSImageObject *Image(int32_t nWidth, int32_t nHeight, uint32_t (*pfnPixel)(int32_t, int32_t))
{
    NXSImageObject *pImage = new NXSImageObject();
    KovaraGL::KGLImageInfo info;
    info.format = KovaraGL::formatARGB;
    info.depth = 32;
    info.width = nWidth;
    info.height = nHeight;
    info.pitchPixel = 4;
    info.pitchLine = nWidth * 4;
    pImage->CreateRecordedBuffer(&info, 0, 1, 0);
    KovaraGL::KGLImageInfo locked;
    uint8_t *p = pImage->LockBuffer(&locked, KovaraGL::lockWrite, nullptr);
    // Rows are stepped by the pitch the lock reports, not by the one asked for above. PutU32
    // stores the low byte first, so 0xFF204060 lies in memory as 60 40 20 FF.
    for (int32_t y = 0; y < nHeight; ++y)
        for (int32_t x = 0; x < nWidth; ++x)
            nsl::PutU32(p + y * locked.pitchLine + 4 * x, pfnPixel(x, y));
    pImage->UnlockBuffer(KovaraGL::lockWrite);
    return pImage;
}

bool WritePixels(const std::wstring &path, NXSImageObject *pImage)
{
    KovaraGL::KGLImageInfo info;
    const uint8_t *p = pImage->LockBuffer(&info, KovaraGL::lockRead, nullptr);
    FILE *pFile = _wfopen(path.c_str(), L"wb");
    if (p == nullptr || pFile == nullptr)
        return false;
    // Writes width x 4 bytes of each row and skips the rest of the pitch, so the file size is
    // exactly width x height x 4.
    for (int32_t y = 0; y < info.height; ++y)
        fwrite(p + y * info.pitchLine, 1, static_cast<size_t>(info.width) * 4, pFile);
    fclose(pFile);
    pImage->UnlockBuffer(KovaraGL::lockRead);
    return true;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    NXSKovara2Processor::Initialize();
    if (argc < 2)
        return 2;
    const std::wstring work = argv[1];
    Machine m;
    // Red encodes x and green encodes y, so every source pixel has its own colour and a wrongly
    // chosen sample shows. Pixel (3, 5) gives red 96, green 160 and blue (3 ^ 5) * 32 = 192, thus
    // 0xFF60A0C0. The largest value, 7 * 32 = 224, still fits its byte.
    NXSImageObject *pSource = Image(8, 8, [](int32_t x, int32_t y) {
        return 0xFF000000u | static_cast<uint32_t>(x * 32) << 16 | static_cast<uint32_t>(y * 32) << 8 |
               static_cast<uint32_t>((x ^ y) * 32);
    });
    NXSImageObject *pTarget = Image(40, 32, [](int32_t, int32_t) { return 0xFF000000u; });
    const uint32_t hSource = RegisterNewObject(&m.context, pSource, 0).nHandle;
    const uint32_t hTarget = RegisterNewObject(&m.context, pTarget, 0).nHandle;
    // The result is used as the this slot just as it comes, whereas the handles from
    // RegisterNewObject have to be shifted into the upper half first.
    const uint64_t nContext = m.Call(&nxs_nakedcall_KovaraGL_PaintContext_NewContext, {});
    // The target has to be attached before the draw; it is detached again before its pixels are
    // read at the end.
    m.Call(&nxs_nakedcall_KovaraGL_PaintContext_AttachTargetImage,
           {nContext, static_cast<uint64_t>(hTarget) << 32, 0, 0});
    uint8_t *pAffine;
    const uint64_t nAffine = m.Allocate(24, pAffine);
    memcpy(pAffine, g_affine, 24);
    uint8_t *pParam;
    // Only three fields of this block are set: the flags at 0, the transparency at 16 and the VM
    // address of the affine floats at 32. The others stay zero from Allocate.
    const uint64_t nParam = m.Allocate(56, pParam);
    // Nearest samples, not smoothed ones.
    nsl::PutU32(pParam, static_cast<uint32_t>(KovaraGL::paintUnsmoothStretch));
    nsl::PutU32(pParam + 16, g_nTransparency);
    // The block refers to the floats by their VM address, so the full 8-byte word is stored and
    // not a host pointer.
    memcpy(pParam + 32, &nAffine, 8);
    // Kept in a variable because the calls that follow replace the register; it decides the exit
    // code at the end.
    const uint64_t nDrawn = m.Call(&nxs_nakedcall_KovaraGL_PaintContext_DrawImage,
                                   {nContext, nParam, static_cast<uint64_t>(hSource) << 32, 0});
    m.Call(&nxs_nakedcall_KovaraGL_PaintContext_DetachTargetImage, {nContext});

    Object *pMaterial = nxs_new_object_KovaraGL_Material(&m.context, 0);
    const uint64_t nMaterial = static_cast<uint64_t>(RegisterNewObject(&m.context, pMaterial, 0).nHandle) << 32;
    uint8_t *pBlock;
    const uint64_t nBlock = m.Allocate(128, pBlock);
    // The fill replaces the zeros of Allocate, so bytes the native does not write can be told from
    // zeros it does write.
    memset(pBlock, 0xAB, 128);
    m.Call(&nxs_nakedcall_KovaraGL_Material_GetSurfaceAttribute, {nMaterial, nBlock});

    // Render-context records for values set on the engine directly.
    Object *pRender = nxs_new_object_KovaraGL_RenderContext(&m.context, 0);
    const uint64_t nRender = static_cast<uint64_t>(RegisterNewObject(&m.context, pRender, 0).nHandle) << 32;
    // Going through the engine interface sets the values without the natives, so the records test
    // the reading natives alone.
    auto *pRenderContext = static_cast<KovaraGL::K3DRenderContextInterface *>(
        pRender->DynamicCast(&KovaraGL::K3DRenderContextInterface::m_RuntimeClass));
    K3DMatrix camera;
    // The cells get 0.5 to 8.5 in row order, for example m02 = 2.5 and m20 = 6.5. As all differ, a
    // transposed or misplaced cell shows in the record.
    double *pCells[9] = {&camera.m00, &camera.m01, &camera.m02, &camera.m10, &camera.m11,
                         &camera.m12, &camera.m20, &camera.m21, &camera.m22};
    for (int i = 0; i < 9; ++i)
        *pCells[i] = i + 0.5;
    pRenderContext->SetCamera(camera, K3DVector(1.25, -2.5, 3.75));
    K3DMatrix identity;
    identity.m00 = identity.m11 = identity.m22 = 1;
    Color3D color;
    color.rgbMul = 0x80112233u;
    color.rgbAdd = 0x00445566u;
    pRenderContext->SetMatrixTransformation(identity, K3DVector(-7, 8, 9), &color, 77);
    uint8_t *pRecords;
    // 356 = 96 + 108 + 152. The camera has 72 bytes of matrix (9 doubles) and 24 of vector (3
    // doubles). The transformation starts at 96 with the same two, then 8 bytes of colour at 192
    // and 4 bytes at 200. The mesh information starts at 204.
    const uint64_t nRecords = m.Allocate(356, pRecords);
    m.Call(&nxs_nakedcall_KovaraGL_RenderContext_GetCamera, {nRender, nRecords, nRecords + 72});
    m.Call(&nxs_nakedcall_KovaraGL_RenderContext_GetMatrixTransformation,
           {nRender, nRecords + 96, nRecords + 168, nRecords + 192, nRecords + 200});
    Object *pVertices = nxs_new_object_KovaraGL_VertexBuffer(&m.context, 0);
    const uint64_t nVertices = static_cast<uint64_t>(RegisterNewObject(&m.context, pVertices, 0).nHandle) << 32;
    const K3DFloatVector4 quad[4] = {{0, 0, 2, 1}, {1, 0, 2, 1}, {1, 1, 2, 1}, {0, 1, 2, 1}};
    // Two triangles that share the diagonal from corner 0 to corner 2, hence 2 * 3 = 6 indices
    // over 4 vertices.
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    static_cast<KovaraGL::K3DVertexBufferInterface *>(
        pVertices->DynamicCast(&KovaraGL::K3DVertexBufferInterface::m_RuntimeClass))
        ->AddIndexedTriangleList(nullptr, 0, 2, 4, quad, nullptr, nullptr, nullptr, indices);
    // Only the last 152 bytes are filled; the first 204 already hold the two records written
    // above.
    memset(pRecords + 204, 0xCD, 152);
    m.Call(&nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshInfoAt, {nVertices, nRecords + 204, 0, 0, 0, 0});
    FILE *pRecordFile = _wfopen((work + L"\\render_records.bin").c_str(), L"wb");
    if (pRecordFile == nullptr)
        return 1;
    fwrite(pRecords, 1, 356, pRecordFile);
    fclose(pRecordFile);

    FILE *pText = _wfopen((work + L"\\affine.txt").c_str(), L"w");
    FILE *pAttribute = _wfopen((work + L"\\attribute.bin").c_str(), L"wb");
    if (pText == nullptr || pAttribute == nullptr)
        return 1;
    // Nine significant digits are enough to bring any float back bit for bit when the text is
    // parsed.
    for (float f : g_affine)
        std::fprintf(pText, "%.9g ", f);
    std::fprintf(pText, "%u\n", g_nTransparency);
    fclose(pText);
    fwrite(pBlock, 1, 128, pAttribute);
    fclose(pAttribute);
    const bool bWritten = WritePixels(work + L"\\source.raw", pSource) && WritePixels(work + L"\\target.raw", pTarget);
    // The exit code rests on the written files and the draw status; failure texts of the other
    // natives appear only as the lines Call prints.
    return bWritten && nDrawn == 0 ? 0 : 1;
}
