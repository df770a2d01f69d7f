// WindowSprite beyond its programs: the UpdateParameter layout against the
// engine's record, the RenderDevice of the Window interface, the lock
// methods on a this that is no window sprite, VirtualInput in a machine
// without the 3D group, and the programs of corpus_window/ run with real
// windows presented through the test producer, and a QVD movie played in
// a MovieSprite of a window (picture/movie_window.vn).
#include "classlib_test_natives.h"
#include "corpus_runner.h"
#include "script_fixture.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"
#include "tests/support/kovaragl/qvd_movie_helpers.h"
#include "tests/support/case_watchdog.h"
#include "tests/support/test_isolation.h"
#include "tests/support/kovaraglx/sprite_test_window_producer.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_window_class.h"
#include "velnor/vn_function.h"
#include "velnor/vn_native_object_class.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaragl/window/kgl_joystick.h"
#include "win32/kovaraglx/sprite/kglx_virtual_input.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <atomic>
#include <cstdio>
#include <thread>

namespace ClassLibTest {
namespace {

using namespace Velnor;
using namespace VelnorTest;
using KovaraGL::KGLAbstractWindow;

struct Machine
{
    explicit Machine(uint32_t nFlags = 0xFFFFFFFFu) : m_pMachine(new VNVirtualMachine())
    {
        m_pMachine->InitializeBuiltinClasses(nFlags);
        m_pContext = new VNContext(m_pMachine);
    }
    ~Machine()
    {
        delete m_pContext;
        m_pMachine->ClearClasses();
        VNObject::Release(m_pMachine);
    }
    VNObject *Evaluate(const wchar_t *pwszText)
    {
        KSystem::KParserErrorLogger errors;
        return m_pContext->EvaluateText(pwszText, &errors);
    }
    VNVirtualMachine *m_pMachine;
    VNContext *m_pContext;
};

TEST(WindowSpriteClass, UpdateParameterLaysOutTheEnginesRecord)
{
    Machine machine;
    auto *pClass =
        KSystem::TypedCast<VNStructuredPointerClass>(machine.m_pContext->FindClass(L"WindowSprite.UpdateParameter"));
    ASSERT_NE(nullptr, pClass);
    EXPECT_EQ(sizeof(KGLAbstractWindow::UpdateParameter), pClass->GetSize());
    const struct
    {
        const wchar_t *m_pwszName;
        size_t m_nOffset;
        uint32_t m_nLength;
    } fields[] = {
        {L"flagsUpdate", offsetof(KGLAbstractWindow::UpdateParameter, flagsUpdate), 8},
        {L"framesPerSec", offsetof(KGLAbstractWindow::UpdateParameter, framesPerSec), 4},
        {L"framesPast", offsetof(KGLAbstractWindow::UpdateParameter, framesPast), 4},
        {L"msecLastUpdate", offsetof(KGLAbstractWindow::UpdateParameter, msecLastUpdate), 8},
        {L"msecRendering", offsetof(KGLAbstractWindow::UpdateParameter, msecRendering), 4},
        {L"msecFrameError", offsetof(KGLAbstractWindow::UpdateParameter, msecFrameError), 4},
    };
    ASSERT_EQ(6u, pClass->GetFieldCount());
    for (const auto &field : fields)
    {
        const VNStructuredPointerClass::FieldInfo *pField = pClass->FindField(field.m_pwszName);
        ASSERT_NE(nullptr, pField) << Utf8(field.m_pwszName);
        EXPECT_EQ(field.m_nOffset, pField->m_nOffset) << Utf8(field.m_pwszName);
        EXPECT_EQ(field.m_nLength, pField->m_nLength) << Utf8(field.m_pwszName);
    }
    EXPECT_EQ(0u, offsetof(KGLAbstractWindow::UpdateParameter, flagsUpdate));
    EXPECT_EQ(28u, offsetof(KGLAbstractWindow::UpdateParameter, msecFrameError));
}

VNClass *MakeTestDevice(VNVirtualMachine *, VNClass *pMeta)
{
    return new RGenericNativeObjectClass(pMeta, L"RenderDevice");
}

TEST(WindowSpriteClass, RenderDeviceOfTheWindowInterfaceHoldsTheWindow)
{
    VNVirtualMachine::ClassMaker pfnOld = VNVirtualMachine::SetRenderDeviceMaker(&MakeTestDevice);
    Machine machine;
    VNVirtualMachine::SetRenderDeviceMaker(pfnOld);
    VNObject *pWindow = machine.Evaluate(L"new WindowSprite()");
    ASSERT_NE(nullptr, pWindow);
    VNObject *pDevice =
        machine.m_pContext->CallMethodByName(pWindow, pWindow->GetClass(), L"getRenderDevice", nullptr, 0, 0);
    ASSERT_NE(nullptr, pDevice);
    EXPECT_EQ(machine.m_pMachine->FindClass(L"RenderDevice"), pDevice->Dereference()->GetClass());
    KGLAbstractWindow *pHeld = VNWindowClass::GetWindow(pDevice);
    EXPECT_NE(nullptr, pHeld);
    EXPECT_EQ(pHeld, VNWindowClass::GetWindow(pWindow));
    machine.m_pContext->ReleaseObject(pDevice);
    machine.m_pContext->ReleaseObject(pWindow);
}

// lock, unlock and testLocked with a Sprite as this: the WindowSprite text
// is raised and the engine-wide sprite mutex is used.  An unlock by a
// thread that holds nothing leaves another thread's hold as it was.
TEST(WindowSpriteClass, WrongThisLockUsesTheSpriteMutexAndReleasesOnlyOwnHolds)
{
    Machine machine;
    VNClass *pClass = machine.m_pMachine->FindClass(L"WindowSprite");
    ASSERT_NE(nullptr, pClass);
    VNObject *pSprite = machine.Evaluate(L"new Sprite()");
    ASSERT_NE(nullptr, pSprite);
    auto call = [&](const wchar_t *pwszMethod) {
        VNObject *pMethod = pClass->FindMethod(pwszMethod);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
        EXPECT_NE(nullptr, pFunction);
        VNObject *pResult = pFunction != nullptr
                                ? machine.m_pContext->CallFunction(pFunction, pSprite->Dereference(), nullptr, 0, 0)
                                : nullptr;
        int64_t nValue = -1;
        if (pResult != nullptr)
            pResult->AsInteger(nValue);
        EXPECT_TRUE(machine.m_pContext->HasException()) << Utf8(pwszMethod);
        if (machine.m_pContext->HasException())
        {
            EXPECT_EQ(L"this が WindowSprite ではありません", TextOf(machine.m_pContext->GetException()));
        }
        machine.m_pContext->ClearException();
        machine.m_pContext->ReleaseObject(pResult);
        VNObject::Release(pMethod);
        return nValue;
    };
    KSystem::KSharableMutex *pMutex = KSystem::g_mutexGlobal;
    ASSERT_NE(nullptr, pMutex);
    const int nBefore = pMutex->GetLockCount();
    call(L"lock");
    EXPECT_EQ(nBefore + 1, pMutex->GetLockCount());
    EXPECT_EQ(nBefore + 1, call(L"testLocked"));
    call(L"unlock");
    EXPECT_EQ(nBefore, pMutex->GetLockCount());

    // Another thread holds the mutex; this thread's unlock must not free it.
    ASSERT_EQ(0, nBefore);
    HANDLE hHeld = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hRelease = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int nOtherAfter = -1;
    std::thread holder([&] {
        pMutex->Wait(-1);
        ::SetEvent(hHeld);
        ::WaitForSingleObject(hRelease, 10000);
        nOtherAfter = pMutex->GetLockCount();
        pMutex->Release();
    });
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hHeld, 10000));
    call(L"unlock");
    call(L"unlock");
    EXPECT_EQ(0, pMutex->GetLockCount());
    EXPECT_NE(0, pMutex->Wait(0)) << "the other thread's hold was freed";
    ::SetEvent(hRelease);
    holder.join();
    ::CloseHandle(hHeld);
    ::CloseHandle(hRelease);
    EXPECT_EQ(1, nOtherAfter);
    machine.m_pContext->ReleaseObject(pSprite);
}

// Without the 3D group there is no Vector3D4, so the one method that takes
// it is left out and the rest of the class stands.
TEST(VirtualInputClass, WithoutThe3DGroupTheAnalogPositionIsAbsent)
{
    Machine machine(0xFFFFFFFFu & ~(uint32_t)VNVirtualMachine::group3D);
    VNClass *pClass = machine.m_pMachine->FindClass(L"VirtualInput");
    ASSERT_NE(nullptr, pClass);
    EXPECT_EQ(nullptr, machine.m_pMachine->FindClass(L"Vector3D4"));
    VNObject *pAnalog = pClass->FindMethod(L"getAnalogJoyPosition");
    VNObject *pPoll = pClass->FindMethod(L"pollJoyStick");
    EXPECT_EQ(nullptr, pAnalog);
    EXPECT_NE(nullptr, pPoll);
    VNObject::Release(pAnalog);
    VNObject::Release(pPoll);
}

// The window programs' natives --------------------------------------------------------------

KovaraGL::KGLWindowSprite *WindowAt(VNContext::KArgList &args, uint32_t nIndex)
{
    return KSystem::TypedCast<KovaraGL::KGLWindowSprite>(args.GetNativeObjectAt(nIndex));
}

// A joystick device with nothing plugged in that counts the begins and ends
// of its capture.
std::atomic<int> s_nJoyBegins{0}, s_nJoyReleases{0};

class CountingJoySticks : public KovaraGL::UI::KGLJoyStick
{
public:
    int BeginCapture(KGLAbstractWindow *, uint32_t) override
    {
        ++s_nJoyBegins;
        return 0;
    }
    int WaitReadyCapture(int64_t) override { return 0; }
    int ReleaseCapture(KGLAbstractWindow *) override
    {
        ++s_nJoyReleases;
        return 0;
    }
    int PollJoyStick(KovaraGL::UI::KGLJoyStickState *, uint32_t) override { return -1; }
};

VNObject *UseCountingJoySticksNative(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    if (auto *pInput = KSystem::TypedCast<KovaraGL::KGLVirtualInput>(args.GetNativeObjectAt(0)))
    {
        s_nJoyBegins = 0;
        s_nJoyReleases = 0;
        pInput->SetJoyStickDevice(new CountingJoySticks);
    }
    return nullptr;
}

// "[joysticks begun B ended E]".
VNObject *JoyStickCallsNative(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    wchar_t wszLine[64];
    std::swprintf(wszLine, 64, L"[joysticks begun %d ended %d]\n", s_nJoyBegins.load(), s_nJoyReleases.load());
    PrintLog::Instance().Append(wszLine);
    return nullptr;
}

VNObject *ThreadIdNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewInteger((int64_t)::GetCurrentThreadId(), VNInteger::kindInt64);
}

VNObject *SameObjectNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    return pContext->NewBoolean(args.GetObjectAt(0) != nullptr && args.GetObjectAt(0) == args.GetObjectAt(1));
}

// A key down and up posted to the window, as a key pressed in it.
VNObject *PostKeyNative(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KovaraGL::KGLWindowSprite *pWindow = WindowAt(args, 0);
    HWND hWnd = pWindow != nullptr ? pWindow->GetWindowHandle() : nullptr;
    if (hWnd != nullptr)
    {
        const WPARAM vk = (WPARAM)args.GetIntegerAt(1, 0);
        ::PostMessageW(hWnd, WM_KEYDOWN, vk, 1);
        ::PostMessageW(hWnd, WM_KEYUP, vk, (LPARAM)0xC0000001u);
    }
    return nullptr;
}

// Waits (by the clock, at most two minutes, so that a loaded machine cannot
// make a sound program fail) until the UI thread has presented a frame that it
// began painting after this call: a paint takes the window lock for the whole
// tree walk, so a present counted after the count read here shows every
// change the program made before. updateWindow without a parameter sends its
// paint only while an update region is left, and a paint of the UI thread's
// own that validated the region earlier may present after this thread reads,
// so the last present alone can miss the newest sprites. Every level of the
// lock this thread holds is given up meanwhile.
bool WaitFreshPresent(KovaraGL::KGLWindowSprite *pWindow, kglx_test::SpriteTestWindowProducer *pProducer)
{
    const int nLevels = pWindow->UnlockAll();
    pWindow->Lock(-1);
    const int nPresents = pProducer->GetPresentCount();
    pWindow->Unlock();
    bool bFresh = false;
    const ULONGLONG nDeadline = ::GetTickCount64() + 120000;
    for (int i = 0; !bFresh && ::GetTickCount64() < nDeadline; ++i)
    {
        if (i % 20 == 0)
            pWindow->PostUpdate(nullptr);
        ::Sleep(5);
        pWindow->Lock(-1);
        bFresh = pProducer->GetPresentCount() != nPresents;
        pWindow->Unlock();
    }
    if (nLevels > 0)
        pWindow->Relock(nLevels);
    return bFresh;
}

// Whether the UI thread presented a frame begun after the call (see
// WaitFreshPresent): that frame shows every change made before the call.
VNObject *WaitFreshPresentNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KovaraGL::KGLWindowSprite *pWindow = WindowAt(args, 0);
    kglx_test::SpriteTestWindowProducer *pLast = kglx_test::SpriteTestWindowProducer::Install::Last();
    return pContext->NewBoolean(pWindow != nullptr && pLast != nullptr && WaitFreshPresent(pWindow, pLast));
}

// The presented frame as a 32-bit bottom-up BMP, once a fresh one was
// presented, read under the window's lock so that no paint runs meanwhile.
VNObject *PresentedImageNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KovaraGL::KGLWindowSprite *pWindow = WindowAt(args, 0);
    kglx_test::SpriteTestWindowProducer *pLast = kglx_test::SpriteTestWindowProducer::Install::Last();
    if (pWindow == nullptr || pLast == nullptr || !WaitFreshPresent(pWindow, pLast))
        return pContext->NewBoolean(false);
    struct Hold
    {
        explicit Hold(KovaraGL::KGLWindowSprite *p) : m_p(p) { m_p->Lock(-1); }
        ~Hold() { m_p->Unlock(); }
        KovaraGL::KGLWindowSprite *m_p;
    } hold(pWindow);
    kglx_test::SpriteTestWindowProducer *pProducer = kglx_test::SpriteTestWindowProducer::Install::Last();
    KSystem::KString strPath;
    args.GetStringAt(strPath, 1, L"");
    KovaraGL::KGLImageInfo info;
    if (pProducer == nullptr || pProducer->GetTarget().GetImageInfo(&info) != 0)
        return pContext->NewBoolean(false);
    const int w = (int)info.width, h = (int)info.height;
    FILE *pFile = _wfopen(strPath.GetTerminatedText(), L"wb");
    if (pFile == nullptr)
        return pContext->NewBoolean(false);
    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER header = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof(file) + sizeof(header);
    file.bfSize = file.bfOffBits + (DWORD)(w * h * 4);
    header.biSize = sizeof(header);
    header.biWidth = w;
    header.biHeight = h;
    header.biPlanes = 1;
    header.biBitCount = 32;
    std::fwrite(&file, sizeof(file), 1, pFile);
    std::fwrite(&header, sizeof(header), 1, pFile);
    for (int y = h - 1; y >= 0; y--)
    {
        for (int x = 0; x < w; x++)
        {
            uint32_t argb = 0;
            pProducer->GetTarget().GetPixelColor(&argb, (uint32_t)x, (uint32_t)y);
            std::fwrite(&argb, 4, 1, pFile);
        }
    }
    std::fclose(pFile);
    return pContext->NewBoolean(true);
}

// A pixel of the last presented frame as 0xAARRGGBB; -1 outside it.
VNObject *PresentedPixelNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    kglx_test::SpriteTestWindowProducer *pProducer = kglx_test::SpriteTestWindowProducer::Install::Last();
    uint32_t argb = 0;
    if (pProducer == nullptr || pProducer->GetTarget().GetPixelColor(&argb, (uint32_t)args.GetIntegerAt(0, 0),
                                                                     (uint32_t)args.GetIntegerAt(1, 0)) != 0)
        return pContext->NewInteger(-1, VNInteger::kindInt64);
    return pContext->NewInteger(argb, VNInteger::kindInt64);
}

// "X Y" of a text sprite's text image origin.
VNObject *TextOriginNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    auto *pText = KSystem::TypedCast<KovaraGL::KGLSpriteText>(args.GetNativeObjectAt(0));
    wchar_t wszText[32] = L"";
    if (pText != nullptr)
        std::swprintf(wszText, 32, L"%d %d", pText->GetTextOrigin().x, pText->GetTextOrigin().y);
    return pContext->NewString(wszText);
}

// "X Y" of where a button draws the text of its shown status.
VNObject *ButtonTextOffsetNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    auto *pButton = KSystem::TypedCast<KovaraGL::KGLSpriteButton>(args.GetNativeObjectAt(0));
    wchar_t wszText[32] = L"";
    if (pButton != nullptr)
    {
        const KovaraGL::KGLPoint at = pButton->GetTextOffset(pButton->GetDisplayStatus());
        std::swprintf(wszText, 32, L"%d %d", at.x, at.y);
    }
    return pContext->NewString(wszText);
}

// The folder CLASSLIB_PICTURE_DUMP names, else the current one.
std::wstring PictureFolder()
{
    wchar_t wszFolder[MAX_PATH] = L"";
    const DWORD n = ::GetEnvironmentVariableW(L"CLASSLIB_PICTURE_DUMP", wszFolder, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(wszFolder) : std::wstring(L".");
}

VNObject *PictureFolderNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewString(PictureFolder().c_str());
}

// The path of a lossless QVD movie of the helpers' 64 x 48 numbered frames
// (frames, duration in milliseconds) written to the process's temporary
// folder; empty when writing fails.
VNObject *QvdMovieNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    QVDTest::MovieSpec spec;
    spec.lossy = false;
    spec.frames = (uint32_t)args.GetIntegerAt(0, 30);
    spec.duration = (uint32_t)args.GetIntegerAt(1, 0);
    const QVDTest::Bytes movie = QVDTest::WriteMovie(spec);
    const std::wstring strPath = nolvix_test::PrivateTempFolder() + L"classlib_movie_window.qvd";
    FILE *pFile = movie.empty() ? nullptr : _wfopen(strPath.c_str(), L"wb");
    if (pFile == nullptr)
        return pContext->NewString(L"");
    const bool bWritten = std::fwrite(movie.data(), 1, movie.size(), pFile) == movie.size();
    std::fclose(pFile);
    return pContext->NewString(bWritten ? strPath.c_str() : L"");
}

// The number painted by the movie helpers in the rectangle (x, y, w, h) of
// the last presented frame, read at each block's centre under the window's
// lock (a paint of the player's thread may be under way); -1 without a
// frame.
VNObject *PresentedNumberNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KovaraGL::KGLWindowSprite *pWindow = WindowAt(args, 0);
    kglx_test::SpriteTestWindowProducer *pProducer = kglx_test::SpriteTestWindowProducer::Install::Last();
    if (pWindow == nullptr || pProducer == nullptr)
        return pContext->NewInteger(-1, VNInteger::kindInt64);
    const int32_t x0 = args.GetIntegerAt(1, 0), y0 = args.GetIntegerAt(2, 0);
    const int32_t w = args.GetIntegerAt(3, 0), h = args.GetIntegerAt(4, 0);
    int columns = 0, rows = 0;
    QVDTest::Grid(w, columns, rows);
    int64_t nNumber = 0;
    pWindow->Lock(-1);
    for (int r = 0; r < rows && nNumber >= 0; ++r)
        for (int c = 0; c < columns && nNumber >= 0; ++c)
        {
            uint32_t v = 0;
            if (pProducer->GetTarget().GetPixelColor(&v, (uint32_t)(x0 + (2 * c + 1) * w / (2 * columns)),
                                                     (uint32_t)(y0 + (2 * r + 1) * h / (2 * rows))) != 0)
                nNumber = -1;
            else if ((v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF) > 3 * 128)
                nNumber |= (int64_t)1 << (r * columns + c);
        }
    pWindow->Unlock();
    return pContext->NewInteger(nNumber, VNInteger::kindInt64);
}

void SetUpWindowNatives(VNVirtualMachine *pMachine, VNContext *pContext)
{
    SetUpTestNatives(pMachine, pContext);
    KSystem::KParserErrorTracer tracer;
    pMachine->DefineNativeFunction(pContext, &tracer, L"threadId", L"long", L"", &ThreadIdNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"sameObject", L"boolean", L"Vector2D a, Vector2D b",
                                   &SameObjectNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"postKey", nullptr, L"WindowSprite window, int vk",
                                   &PostKeyNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"useCountingJoySticks", nullptr, L"VirtualInput input",
                                   &UseCountingJoySticksNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"joyStickCalls", nullptr, L"", &JoyStickCallsNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"textOrigin", L"String", L"TextSprite text", &TextOriginNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"buttonTextOffset", L"String", L"ButtonSprite button",
                                   &ButtonTextOffsetNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"pictureFolder", L"String", L"", &PictureFolderNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"presentedPixel", L"long", L"int x, int y",
                                   &PresentedPixelNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"waitFreshPresent", L"boolean", L"WindowSprite window",
                                   &WaitFreshPresentNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"presentedImage", L"boolean",
                                   L"WindowSprite window, String path", &PresentedImageNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"presentedNumber", L"long",
                                   L"WindowSprite window, int x, int y, int w, int h", &PresentedNumberNative);
    pMachine->DefineNativeFunction(pContext, &tracer, L"qvdMovie", L"String", L"int frames, int duration",
                                   &QvdMovieNative);
}

std::wstring WindowCorpusFolder()
{
    std::wstring str = CLASSLIB_WINDOW_CORPUS_DIR;
    for (wchar_t &c : str)
    {
        if (c == L'/')
            c = L'\\';
    }
    return str;
}

std::vector<std::string> WindowPrograms()
{
    std::vector<std::string> names;
    for (const std::wstring &strName : ListCorpus(WindowCorpusFolder(), L"vn"))
        names.push_back(Utf8(strName));
    return names;
}

class WindowSpriteProgramTest : public testing::TestWithParam<std::string>
{};

TEST_P(WindowSpriteProgramTest, PrintsItsOutputOnEveryLeg)
{
    const std::wstring strName(GetParam().begin(), GetParam().end());
    const std::wstring strBase = WindowCorpusFolder() + L"\\" + strName.substr(0, strName.rfind(L'.'));
    bool bExists = false;
    const std::string strExpected = ReadWholeFile(strBase + L".out", &bExists);
    ASSERT_TRUE(bExists) << "no .out file";
    // Three legs of real windows; window_rect_race's changer waits for the
    // painter's lock 10^4 times on each, so on a loaded machine its case
    // takes minutes rather than seconds.
    nolvix_test::ExtendCaseBound(900);
    for (RunLeg leg : {RunLeg::interpreted, RunLeg::compiled, RunLeg::native})
    {
        kglx_test::SpriteTestWindowProducer::Install producer;
        CorpusResult result = RunCorpusProgram(WindowCorpusFolder(), strName, CorpusForm::print, leg, {}, 0xFFFFFFFFu,
                                               &SetUpWindowNatives);
        EXPECT_EQ("", result.m_strErrors) << LegName(leg);
        EXPECT_EQ("", result.m_strProblems) << LegName(leg);
        EXPECT_EQ(strExpected, result.m_strOutput) << LegName(leg);
    }
}

// The frame of picture/window_picture.vn with the letters of the
// fixed-metric glyph source; with CLASSLIB_PICTURE_DUMP set the frame and
// what the program printed go to that folder for
// window_picture_peer_test.sh.
TEST(WindowPicture, PresentsTheFrameForThePeer)
{
    static bool s_bFont = KovaraGL::KGLFont::AddStockFont(L"PictureFace", new kglx_test::FakeFont) == 0;
    (void)s_bFont;
    std::wstring strFolder = CLASSLIB_PICTURE_DIR;
    for (wchar_t &c : strFolder)
    {
        if (c == L'/')
            c = L'\\';
    }
    kglx_test::SpriteTestWindowProducer::Install producer;
    CorpusResult result = RunCorpusProgram(strFolder, L"window_picture.vn", CorpusForm::print, RunLeg::interpreted, {},
                                           0xFFFFFFFFu, &SetUpWindowNatives);
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    EXPECT_NE(std::string::npos, result.m_strOutput.find("frame true")) << result.m_strOutput;
    const std::wstring strDump = PictureFolder();
    if (strDump != L".")
    {
        FILE *pFile = _wfopen((strDump + L"\\dump.txt").c_str(), L"wb");
        ASSERT_NE(nullptr, pFile);
        std::fwrite(result.m_strOutput.data(), 1, result.m_strOutput.size(), pFile);
        std::fclose(pFile);
    }
}

// picture/movie_window.vn: a real QVD movie played by a MovieSprite in a
// window; the number painted in the presented frame follows the movie's
// position, a seek moves it, and the movie's size is the file's.
TEST(MovieWindow, ThePresentedFrameFollowsThePosition)
{
    kglx_test::SpriteTestWindowProducer::Install producer;
    CorpusResult result = RunCorpusProgram(PictureProgramFolder(), L"movie_window.vn", CorpusForm::print,
                                           RunLeg::interpreted, {}, 0xFFFFFFFFu, &SetUpWindowNatives);
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    bool bExists = false;
    const std::string strExpected = ReadWholeFile(PictureProgramFolder() + L"\\movie_window.out", &bExists);
    ASSERT_TRUE(bExists);
    EXPECT_EQ(strExpected, result.m_strOutput);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowSpriteProgramTest, testing::ValuesIn(WindowPrograms()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string str = info.param.substr(0, info.param.rfind('.'));
                             for (char &c : str)
                             {
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             }
                             return str;
                         });

} // namespace
} // namespace ClassLibTest
