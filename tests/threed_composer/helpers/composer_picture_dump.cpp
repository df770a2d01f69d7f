// A composition document seen on the screen: the document is loaded, its
// first composition (in id order) is placed in a scene sprite whose buffer
// lives on a hidden window's OpenGL context, and the composition is played
// on its own clock (one sprite frame of the composition's frame length per
// frame) and painted through the sprite.  Beside it the same document runs
// in a plain scene drawn by the software renderer into memory images.  The
// pictures are of the composition's screen size.
//   composer_picture_dump [--show | --sprite-only] [--billboards LIST] [--instances ITEM BLOCK]
//                         DOCUMENT OUTPUT FRAME...
// OUTPUT ending in ".png": the scene sprite's picture after the last FRAME
// frames, as a PNG file (tools/composer_demo.sh); with --show every frame
// played is also shown in a window, which stays open on the last picture
// until it is closed.  Else OUTPUT receives one
// line per picture and frame: "picture FRAME sprite" or "picture FRAME
// software" and the pixels as 32-bit words in hexadecimal, row by row
// (composer_picture_test.sh); with --sprite-only the software pictures are
// left out.  LIST is a text file of billboard particles, one a line:
// "CANVAS CONTROLLER IMAGE X Y Z", each a still particle at (X, Y, Z) shown
// with the image asset, added to the canvas_billboard controller of the
// canvas item (billboards take their particles from code only).  BLOCK is
// a file of the Base64 text of an instance-list block, decoded into the
// stored list of the instancing item ITEM (a "test_instancing_model", which
// the helper registers).  FRAMEs
// count from the start and rise.  Image assets are read
// by the engine's decoders and the default font faces are named as a
// program's start-up names them; the sprite's device is handed to the
// scene (as a window hands its device to its sprites), so items that paint
// into buffers of their own paint on it.
// Exit 77 without an OpenGL context.
#include "base/nsl_win32.h"

#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaraglx/render/kglx3d_scene_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "tests/support/threed_composer/composition_run.h"
#include "tests/support/threed_composer/instancing_model_item.h"
#include "threed/composer/extra/k3d_canvas_billboard.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/model/k3d_render_context.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// The sprite's frame: advanced by n composition frames, prepared and
// painted into its buffer; the buffer's pixels row by row.
bool PaintSprite(K3DSceneSprite &sprite, int nFrames, uint32_t msFrame, int32_t nWidth, int32_t nHeight,
                 std::vector<uint32_t> &pixels)
{
    for (int i = 0; i < nFrames; ++i)
        sprite.UpdateFrame(msFrame);
    sprite.PostUpdateFrame();
    sprite.InvalidateRect(nullptr);
    sprite.Draw(-1);
    sprite.OnPostPaint(-1);
    sprite.GetBuffer()->GetContext().Finish();
    KGLImageBuffer *p = sprite.GetBuffer()->GetImage().GetImageBuffer();
    pixels.clear();
    if (p == nullptr || p->ptrBuffer == nullptr)
        return false;
    for (int32_t y = 0; y < nHeight; ++y)
        for (int32_t x = 0; x < nWidth; ++x)
            pixels.push_back(*reinterpret_cast<const uint32_t *>(p->ptrBuffer + y * p->pitchLine + x * 4));
    return true;
}

void WriteChunk(void *pContext, void *pData, int nSize)
{
    std::fwrite(pData, 1, (size_t)nSize, static_cast<FILE *>(pContext));
}

bool WritePng(const wchar_t *pwszPath, const std::vector<uint32_t> &pixels, int32_t nWidth, int32_t nHeight)
{
    std::vector<unsigned char> rgb;
    rgb.reserve(pixels.size() * 3);
    for (uint32_t word : pixels)
    {
        rgb.push_back((unsigned char)(word >> 16));
        rgb.push_back((unsigned char)(word >> 8));
        rgb.push_back((unsigned char)word);
    }
    FILE *f = _wfopen(pwszPath, L"wb");
    if (f == nullptr)
        return false;
    const int nWritten = stbi_write_png_to_func(&WriteChunk, f, nWidth, nHeight, 3, rgb.data(), nWidth * 3);
    return std::fclose(f) == 0 && nWritten != 0;
}

void WritePicture(FILE *out, int nFrame, const char *pszKind, const std::vector<uint32_t> &pixels)
{
    std::fprintf(out, "picture %d %s", nFrame, pszKind);
    for (uint32_t word : pixels)
        std::fprintf(out, " %x", word);
    std::fprintf(out, "\n");
}

// A window showing the sprite's pictures as they are played.
class PictureWindow
{
public:
    bool Open(int32_t nWidth, int32_t nHeight)
    {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &PictureWindow::Procedure;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
        wc.lpszClassName = L"ComposerPictureWindow";
        ::RegisterClassExW(&wc);
        RECT rect = {0, 0, nWidth, nHeight};
        const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
        ::AdjustWindowRectEx(&rect, style, FALSE, 0);
        m_hWindow =
            ::CreateWindowExW(0, wc.lpszClassName, L"composer_picture_dump", style, CW_USEDEFAULT, CW_USEDEFAULT,
                              rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, wc.hInstance, this);
        if (m_hWindow == nullptr)
            return false;
        m_nWidth = nWidth;
        m_nHeight = nHeight;
        ::ShowWindow(m_hWindow, SW_SHOWNORMAL);
        return true;
    }
    // The picture (rows from the top) shown; false once the window is closed.
    bool Show(const std::vector<uint32_t> &pixels)
    {
        m_pixels = pixels;
        ::InvalidateRect(m_hWindow, nullptr, FALSE);
        return Pump(false);
    }
    void WaitForClose() { Pump(true); }

private:
    bool Pump(bool bWait)
    {
        MSG msg;
        while (!m_bClosed &&
               (bWait ? ::GetMessageW(&msg, nullptr, 0, 0) > 0 : ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != 0))
        {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        return !m_bClosed;
    }
    void Paint(HDC hdc)
    {
        if (m_pixels.size() != (size_t)m_nWidth * (size_t)m_nHeight)
            return;
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = m_nWidth;
        info.bmiHeader.biHeight = -m_nHeight;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        ::SetDIBitsToDevice(hdc, 0, 0, (DWORD)m_nWidth, (DWORD)m_nHeight, 0, 0, 0, (UINT)m_nHeight, m_pixels.data(),
                            &info, DIB_RGB_COLORS);
    }
    static LRESULT CALLBACK Procedure(HWND hWindow, UINT nMessage, WPARAM wParam, LPARAM lParam)
    {
        if (nMessage == WM_NCCREATE)
            ::SetWindowLongPtrW(hWindow, GWLP_USERDATA,
                                (LONG_PTR) reinterpret_cast<CREATESTRUCTW *>(lParam)->lpCreateParams);
        auto *pThis = reinterpret_cast<PictureWindow *>(::GetWindowLongPtrW(hWindow, GWLP_USERDATA));
        if (pThis != nullptr && nMessage == WM_PAINT)
        {
            PAINTSTRUCT ps;
            HDC hdc = ::BeginPaint(hWindow, &ps);
            pThis->Paint(hdc);
            ::EndPaint(hWindow, &ps);
            return 0;
        }
        if (pThis != nullptr && nMessage == WM_DESTROY)
        {
            pThis->m_bClosed = true;
            return 0;
        }
        return ::DefWindowProcW(hWindow, nMessage, wParam, lParam);
    }

    HWND m_hWindow = nullptr;
    int32_t m_nWidth = 0, m_nHeight = 0;
    bool m_bClosed = false;
    std::vector<uint32_t> m_pixels;
};

// The particles of the list file added to their billboard controllers;
// false when a line names no such controller or image.
bool AddBillboards(nolvix_test::CompositionRun &run, const wchar_t *pwszList)
{
    FILE *f = _wfopen(pwszList, L"r");
    if (f == nullptr)
        return false;
    bool ok = true;
    char szCanvas[64], szController[64], szImage[64];
    double x, y, z;
    while (ok && std::fscanf(f, "%63s %63s %63s %lf %lf %lf", szCanvas, szController, szImage, &x, &y, &z) == 6)
    {
        const std::wstring canvas(szCanvas, szCanvas + std::strlen(szCanvas));
        const std::wstring controller(szController, szController + std::strlen(szController));
        const std::wstring image(szImage, szImage + std::strlen(szImage));
        K3DSceneComposer::ItemSerializer *pItem = run.Item(canvas.c_str());
        auto *pBillboard =
            pItem != nullptr
                ? KSystem::TypedCast<K3DCanvasBillboardController>(pItem->FindController(controller.c_str()))
                : nullptr;
        KGLImageObject *pImage = run.Composer().GetAssets().GetImage(image.c_str());
        const int32_t nImage =
            pBillboard != nullptr && pImage != nullptr ? pBillboard->AddImage(pImage, nullptr, nullptr) : -1;
        ok = nImage >= 0;
        if (ok)
        {
            const K3DCanvasBillboardParticle::Setup setup = {{x, y, z}, {0, 0, 0}, 1.0, 3600000, 0};
            pBillboard->AddParticle(new K3DCanvasBillboardParticle(setup, nImage));
        }
    }
    std::fclose(f);
    return ok;
}

// The Base64 text of the file (an instance-list block) decoded into the
// stored list of the run's instancing item; false when there is no such
// item or file.
bool LoadInstances(nolvix_test::CompositionRun &run, const wchar_t *pwszItem, const wchar_t *pwszFile)
{
    auto *pItem = dynamic_cast<K3DInstancingItemInterface *>(run.Item(pwszItem));
    K3DItemInstancingSerializer *pList = pItem != nullptr ? pItem->GetInstancingSerializer() : nullptr;
    FILE *f = _wfopen(pwszFile, L"rb");
    if (pList == nullptr || f == nullptr)
    {
        if (f != nullptr)
            std::fclose(f);
        return false;
    }
    std::wstring text;
    for (int c; (c = std::fgetc(f)) != EOF;)
        text += (wchar_t)(unsigned char)c;
    std::fclose(f);
    KSystem::KCriticalSectionLock lock(&pList->GetLock());
    pList->DecodeInstanceList(text.c_str());
    return true;
}

bool EndsWithPng(const wchar_t *pwsz)
{
    const size_t n = std::wcslen(pwsz);
    return n >= 4 && _wcsicmp(pwsz + n - 4, L".png") == 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    bool bShow = argc > 1 && std::wcscmp(argv[1], L"--show") == 0;
    const bool bSpriteOnly = !bShow && argc > 1 && std::wcscmp(argv[1], L"--sprite-only") == 0;
    if (bShow || bSpriteOnly)
        --argc, ++argv;
    const wchar_t *pwszBillboards = nullptr;
    if (argc > 2 && std::wcscmp(argv[1], L"--billboards") == 0)
    {
        pwszBillboards = argv[2];
        argc -= 2, argv += 2;
    }
    const wchar_t *pwszInstanceItem = nullptr, *pwszInstances = nullptr;
    if (argc > 3 && std::wcscmp(argv[1], L"--instances") == 0)
    {
        pwszInstanceItem = argv[2];
        pwszInstances = argv[3];
        argc -= 3, argv += 3;
    }
    if (argc < 4)
    {
        std::fprintf(
            stderr,
            "usage: composer_picture_dump [--show | --sprite-only] [--billboards LIST] [--instances ITEM BLOCK] "
            "DOCUMENT OUTPUT FRAME...\n");
        return 1;
    }
    KGLImageDecoderManager::Initialize();
    KGLFont::InitializeFontRemap();
    KGLWin32OpenGLContext device;
    if (device.Start(nullptr) != 0)
    {
        std::printf("SKIPPED: no OpenGL context (%s)\n", device.GetFailure() ? device.GetFailure() : "?");
        return 77;
    }
    const bool bPng = EndsWithPng(argv[2]);
    bool ok = true;
    FILE *out = nullptr;
    if (!bPng)
        ok = (out = _wfopen(argv[2], L"w")) != nullptr;
    K3DCompositionManager manager;
    // Particle emitters and the like start from fixed seeds, so every run
    // shows the same pictures.
    manager.SetFixedRandomSeed(true, 1);
    nolvix_test::RegisterTestInstancingModel(manager);
    {
        K3DSceneSprite sprite;
        // Declared after the sprite: the compositions leave it first.
        nolvix_test::CompositionRun spriteRun(&manager, &sprite);
        nolvix_test::CompositionRun plainRun(&manager);
        if (ok && (spriteRun.LoadFile(argv[1]) != 0 || plainRun.LoadFile(argv[1]) != 0))
        {
            std::fprintf(stderr, "composer_picture_dump: the document does not read\n");
            ok = false;
        }
        const wchar_t *pwszId = ok ? spriteRun.FirstCompositionId() : nullptr;
        if (ok && (pwszId == nullptr || !spriteRun.Create(pwszId) || !plainRun.Create(pwszId)))
        {
            std::fprintf(stderr, "composer_picture_dump: the document has no composition that builds\n");
            ok = false;
        }
        if (ok && pwszBillboards != nullptr && !AddBillboards(spriteRun, pwszBillboards))
        {
            std::fprintf(stderr, "composer_picture_dump: a billboard of the list has no controller or image\n");
            ok = false;
        }
        if (ok && pwszInstances != nullptr &&
            (!LoadInstances(spriteRun, pwszInstanceItem, pwszInstances) ||
             !LoadInstances(plainRun, pwszInstanceItem, pwszInstances)))
        {
            std::fprintf(stderr, "composer_picture_dump: no instancing item of that id, or no block file\n");
            ok = false;
        }
        int32_t nWidth = 0, nHeight = 0;
        if (ok)
        {
            nWidth = spriteRun.Composition()->GetInfo()->GetScreenWidth();
            nHeight = spriteRun.Composition()->GetInfo()->GetScreenHeight();
            spriteRun.Composition()->ApplySceneSettings(&sprite, nWidth, nHeight);
            plainRun.Composition()->ApplySceneSettings(&plainRun.Scene(), nWidth, nHeight);
            if (nWidth <= 0 || nHeight <= 0 ||
                sprite.CreateBuffer(nWidth, nHeight, 0, 32, 0, true, false, K3DRenderContext::rendererOpenGLBuffered) !=
                    0)
            {
                std::fprintf(stderr, "composer_picture_dump: no %d x %d buffer on the device\n", (int)nWidth,
                             (int)nHeight);
                ok = false;
            }
            else
                sprite.BufferOperation((int)(uintptr_t)sprite.GetBuffer()->GetContext().GetRenderDevice(0, 0));
        }
        const uint32_t msFrame =
            ok && spriteRun.Composition()->GetFrameLength() != 0 ? spriteRun.Composition()->GetFrameLength() : 16;
        PictureWindow window;
        if (ok && bShow && !window.Open(nWidth, nHeight))
        {
            std::fprintf(stderr, "composer_picture_dump: the window does not open\n");
            ok = false;
        }
        int nFrame = 0;
        std::vector<uint32_t> pixels;
        for (int i = 3; ok && i < argc; ++i)
        {
            const int nWanted = (int)std::wcstol(argv[i], nullptr, 10);
            if (nWanted < nFrame)
            {
                std::fprintf(stderr, "composer_picture_dump: frames must rise\n");
                ok = false;
                break;
            }
            const int nAdvance = nWanted - nFrame;
            if (bShow)
            {
                // One frame at a time, at the composition's pace.
                for (; ok && bShow && nFrame < nWanted; ++nFrame)
                {
                    ok = PaintSprite(sprite, 1, msFrame, nWidth, nHeight, pixels);
                    if (ok && !window.Show(pixels))
                        bShow = false;
                    ::Sleep(msFrame);
                }
            }
            ok = ok && PaintSprite(sprite, nWanted - nFrame, msFrame, nWidth, nHeight, pixels);
            if (ok && bPng && i + 1 == argc)
                ok = WritePng(argv[2], pixels, nWidth, nHeight);
            if (ok && !bPng)
                WritePicture(out, nWanted, "sprite", pixels);
            if (ok && !bPng && !bSpriteOnly)
            {
                plainRun.Step(nAdvance);
                ok = plainRun.Render(K3DRenderContext::rendererSoftwareBuffered, nWidth, nHeight, pixels) == 0;
                if (ok)
                    WritePicture(out, nWanted, "software", pixels);
            }
            nFrame = nWanted;
        }
        if (ok && bShow && window.Show(pixels))
        {
            std::printf("composer_picture_dump: close the window to end\n");
            std::fflush(stdout);
            window.WaitForClose();
        }
        if (sprite.GetBuffer() != nullptr)
            sprite.ReleaseBuffer();
    }
    if (out != nullptr)
        ok = std::fclose(out) == 0 && ok;
    device.Stop();
    return ok ? 0 : 1;
}
