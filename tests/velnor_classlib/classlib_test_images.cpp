// The image natives of the programs: the fixture folder, a scratch folder
// of the process, and a paint context that records what reaches it in
// place of painting (its view port always fails, it has no drawing face).
#include "classlib_test_natives.h"

#include "base/nsl_win32.h"
#include "codec/kgl_affine.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_image_class.h"

#include <cstdio>
#include <string>

namespace ClassLibTest {
namespace {

using namespace Velnor;
using KovaraGL::KGLAffine;
using KovaraGL::KGLImageObject;
using KovaraGL::KGLImageRect;
using KovaraGL::KGLPaintParam;

// Works on its own copy of the path, so the caller's string keeps its slashes; "a/b\c" comes back
// as "a\b\c".
std::wstring Backslashed(std::wstring str)
{
    for (wchar_t &c : str)
    {
        if (c == L'/')
            c = L'\\';
    }
    return str;
}

// Answers the renderer's calls without a target image. Only FillPolygon, DrawImage and DrawMesh
// write to the record; clears, rectangles, DrawImages and transformation calls report success and
// leave no trace. The recorded coordinates are therefore the ones the caller passed, with no
// earlier transformation applied to them.
class RecordingPaintContext : public KovaraGL::KGLPaintContextInterface
{
public:
    // Text gathered since paintRecord last emptied it; it grows with each recorded draw until
    // then.
    std::string m_strRecord;

    KGLImageObject *GetTargetImage() override { return nullptr; }
    KGLImageObject *GetTargetZBuffer() override { return nullptr; }
    int GetViewPort(KGLImageRect *) override { return 1; }
    int AttachTargetImage(KGLImageObject *, KGLImageObject *, const KGLImageRect *) override { return 1; }
    int DetachTargetImage() override { return 0; }
    int AppendTransformation(const KGLAffine &, uint32_t) override { return 0; }
    int SetTransformation(const KGLAffine &, uint32_t) override { return 0; }
    int CurrentAffine(KGLAffine *) override { return 1; }
    int CurrentTransparency() override { return 0; }
    int PushTransformation() override { return 0; }
    int PopTransformation() override { return 0; }
    int ResetTransformation() override { return 0; }
    // The assignment is also the result, so the caller gets the new flags back and not the ones
    // they replaced.
    uint64_t SetPaintFlags(uint64_t flags) override { return m_nFlags = flags; }
    uint64_t GetPaintFlags() override { return m_nFlags; }
    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, int32_t) override { return 0; }
    // Notes the number of points and whether the array is null; the coordinates, colour and other
    // arguments are dropped.
    int FillPolygon(const float *pPoints, uint32_t count, uint32_t, double, int32_t) override
    {
        Append("polygon %u%s", count, pPoints != nullptr ? "" : " null");
        return 0;
    }
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override
    {
        Record("image ", param, pSource, pClip);
        return 0;
    }
    int DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                 const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip) override
    {
        // The mesh size and the presence of its two point arrays go in front, and Record then
        // continues the same line with an empty label.
        Append("mesh %ux%u dst %s src %s ", width, height, pDestination != nullptr ? "yes" : "null",
               pSource != nullptr ? "yes" : "null");
        Record("", param, pImage, pClip);
        return 0;
    }
    int DrawImages(uint32_t, const KGLPaintParam *, KGLImageObject *const *, const KGLImageRect *) override
    {
        return 0;
    }
    int Flush() override { return 0; }
    int Finish() override { return 0; }

private:
    // Formats through a fixed buffer of 256 characters, and snprintf cuts a longer piece at 255.
    // Record therefore builds its line from many short pieces, so the length of the whole line has
    // no such bound. The arguments must match the format by type, as they reach a C variadic call.
    template <class... A> void Append(const char *pszFormat, A... values)
    {
        char sz[256];
        std::snprintf(sz, sizeof(sz), pszFormat, values...);
        m_strRecord += sz;
    }
    // Writes one draw as one line. Optional parts appear only when their pointer is set, so a
    // test's expected text changes when a caller starts or stops passing an affine or a clip.
    void Record(const char *pszWhat, const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip)
    {
        // The 64-bit flags are printed as two halves of eight digits, high half first: 0x100000002
        // reads 0000000100000002.
        Append("%sflags %08X%08X pt %d,%d t %u z %g rgb %08X", pszWhat, (uint32_t)(param.nFlags >> 32),
               (uint32_t)param.nFlags, param.ptPaint.x, param.ptPaint.y, param.nTransparency, (double)param.zOrder,
               param.rgbColorParam);
        // The matrix goes out column by column: a11 a21, then a12 a22, then the translation a13
        // a23.
        if (param.pAffine != nullptr)
            Append(" affine %g %g %g %g %g %g", param.pAffine->a11, param.pAffine->a21, param.pAffine->a12,
                   param.pAffine->a22, param.pAffine->a13, param.pAffine->a23);
        Append(" count %u", param.countVertex);
        if (param.pVertices == nullptr)
            Append(" vertices null");
        // The vertices are a flat array of x, y pairs, so vertex 1 is read from elements 2 and 3.
        // A null array skips the loop even when the count is above zero.
        for (uint32_t i = 0; param.pVertices != nullptr && i < param.countVertex; i++)
            Append(" (%g,%g)", param.pVertices[2 * i], param.pVertices[2 * i + 1]);
        Append(" image %s", pSource != nullptr ? "yes" : "null");
        if (pClip != nullptr)
            Append(" clip %d,%d,%d,%d", pClip->x, pClip->y, pClip->w, pClip->h);
        // Ends the line here, after the last optional part, so that the next draw starts on a new
        // one.
        m_strRecord += "\n";
    }

    uint64_t m_nFlags = 0;
};

// An image whose locks answer bottom-up: the address of the top line, the
// highest in memory, with a negative line pitch (the engine's own buffers
// are top-down).
class BottomUpImage : public KovaraGL::KGLImage
{
public:
    // Off while the image is created and filled, so that FillImage works on the ordinary top-down
    // layout; the native turns it on last.
    bool m_bBottomUp = false;

    // Takes the ordinary lock and changes only the answer: the pixels stay where they are, while
    // the address and the pitch describe them from the other end.
    uint8_t *LockBuffer(KovaraGL::KGLImageInfo *pInfo, int flags, const KGLImageRect *pRect) override
    {
        uint8_t *pPixels = KovaraGL::KGLImage::LockBuffer(pInfo, flags, pRect);
        // A failed lock, an image still in its ordinary layout and an empty one are handed on
        // unchanged; with a height of 0 the step to the last row would point before the buffer.
        if (pPixels == nullptr || !m_bBottomUp || pInfo->height <= 0)
            return pPixels;
        // The same rows read upside down: row 0 is the last in memory.
        pPixels += (pInfo->height - 1) * pInfo->pitchLine;
        // With 3 rows and a pitch of 16 the address has moved by 32 and the pitch is -16, so row 2
        // lies at offset 0, the start of the buffer.
        pInfo->pitchLine = -pInfo->pitchLine;
        return pPixels;
    }
};

// bottomUpImage(w, h): a 32-bit image, blue with a red row 0 (its highest
// line in memory).
VNObject *BottomUpImageNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    // An argument left out reads as 0.
    const int32_t w = args.GetIntegerAt(0, 0);
    const int32_t h = args.GetIntegerAt(1, 0);
    BottomUpImage *pImage = new BottomUpImage();
    const uint32_t blue = 0xFF0000FF, red = 0xFFFF0000;
    // Row h - 1 of the top-down layout is the last in memory, and it becomes row 0 once the lock
    // answers bottom-up.
    const KGLImageRect row(0, h - 1, w, 1);
    // The steps run in order and stop at the first nonzero result, so nothing is filled in an
    // image that was not created. No script object holds the image yet, which is why the failure
    // branch deletes it.
    if (pImage->CreateImage(w, h, 0x4000001, 32, 0, 1, 0) != 0 || pImage->FillImage(&blue, nullptr) != 0 ||
        pImage->FillImage(&red, &row) != 0)
    {
        delete pImage;
        return nullptr;
    }
    pImage->m_bBottomUp = true;
    return VNImageClass::NewImageObject(pContext, pImage);
}

VNObject *DumpFolderNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // An empty string tells the program that no dump folder is set.
    return pContext->NewString(PictureDumpFolder().c_str());
}

// The path of a fixture in tests/velnor_classlib/data.
VNObject *ClasslibData(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strName;
    args.GetStringAt(strName, 0, L"");
    // Only the base folder has its slashes turned; the name is appended as the program wrote it.
    const std::wstring strPath = Backslashed(CLASSLIB_DATA_DIR) + L"\\" + strName.GetTerminatedText();
    return pContext->NewString(strPath.c_str());
}

// A folder of this process for the files a program writes (made on first
// use), ending in a backslash.
VNObject *ScratchFolder(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    wchar_t wszTemp[MAX_PATH] = L"";
    ::GetTempPathW(MAX_PATH, wszTemp);
    // GetTempPathW ends its path with a backslash, so the folder name follows directly. The
    // process id keeps runs at the same time apart: process 1234 gets classlib_images_1234. On
    // later calls CreateDirectoryW fails because the folder exists, and the same path is returned.
    const std::wstring strFolder =
        std::wstring(wszTemp) + L"classlib_images_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ::CreateDirectoryW(strFolder.c_str(), nullptr);
    return pContext->NewString(strFolder.c_str());
}

VNObject *NewRecordingPaintContext(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return ClassLib::WrapOwnedObject(pContext, L"PaintContext", new RecordingPaintContext());
}

// What the recording context received since the last call.
VNObject *PaintRecord(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    // The argument may be some other paint context, or none; the cast then gives null and the
    // program reads "(no record)", which differs from the empty text of a recorder that received
    // nothing.
    RecordingPaintContext *pPaint = dynamic_cast<RecordingPaintContext *>(args.GetNativeObjectAt(0));
    if (pPaint == nullptr)
        return pContext->NewString(L"(no record)");
    // Widens character by character, which is enough because the record holds only plain ASCII
    // text.
    const std::wstring strRecord(pPaint->m_strRecord.begin(), pPaint->m_strRecord.end());
    // Emptied after the copy is made, so each call returns only the draws since the one before.
    pPaint->m_strRecord.clear();
    return pContext->NewString(strRecord.c_str());
}

// The parameter text fixes the order in which a body reads its arguments by index; a change to one
// needs the same change to the other.
const TestNativeRow s_aImageNatives[] = {
    {L"dumpFolder", L"String", L"", &DumpFolderNative},
    {L"classlibData", L"String", L"String name", &ClasslibData},
    {L"scratchFolder", L"String", L"", &ScratchFolder},
    {L"bottomUpImage", L"Image", L"int w, int h", &BottomUpImageNative},
    {L"newRecordingPaintContext", L"PaintContext", L"", &NewRecordingPaintContext},
    {L"paintRecord", L"String", L"PaintContext pc", &PaintRecord},
};

} // namespace

std::wstring PictureDumpFolder()
{
    wchar_t wszFolder[MAX_PATH] = L"";
    // On success the result is the length without the terminator. It is 0 for an unset or empty
    // variable, and the needed size, terminator included, when the buffer is too small; both cases
    // lead to an empty string.
    const DWORD n = ::GetEnvironmentVariableW(L"CLASSLIB_PICTURE_DUMP", wszFolder, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(wszFolder) : std::wstring();
}

// The folder comes from a build definition and is brought to the same backslash form as the
// fixture paths.
std::wstring PictureProgramFolder()
{
    return Backslashed(CLASSLIB_PICTURE_DIR);
}

void SetUpImageNatives(VNVirtualMachine *pMachine, VNContext *pContext)
{
    // The codecs the engine's start-up registers (each registry made once).
    KovaraGL::KGLImageDecoderManager::Initialize();
    KovaraGL::KGLImageEncoderManager::Initialize();
    // The row count is computed from the array, so a new row needs no change here.
    DefineTestNatives(pMachine, pContext, s_aImageNatives, sizeof(s_aImageNatives) / sizeof(s_aImageNatives[0]));
}

} // namespace ClassLibTest
