// The test natives of the class library's programs and the small native
// class TestEngineObject, built with the class library's pattern over an
// engine object whose destructor is counted.
#pragma once

#include "common/kovara/ksys_object.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_virtual_machine.h"

#include <atomic>
#include <string>

namespace KovaraGL {
class K3DCustomShader;
class KGLImage;
} // namespace KovaraGL

namespace ClassLibTest {

// The engine object of TestEngineObject; it tells the program's log what
// its script object told it.
class TestEngine : public KSystem::KObject, public Velnor::VNNativeObject::ObjectListener
{
    NSL_DECLARE_RUNTIME_CLASS(TestEngine)

public:
    TestEngine() {}
    ~TestEngine() override;
    void OnDetachObject(Velnor::VNNativeObject *pNative) override;
    void OnReleaseObject(Velnor::VNNativeObject *pNative) override;

    // Destructors run in this process.
    static std::atomic<int> s_nDeleted;
};

// A machine of the library flags with the class library's hook installed
// and a context, freed at the end.
struct ClassLibMachine
{
    explicit ClassLibMachine(uint32_t nFlags)
    {
        vnInstallClassLibraryHook();
        m_pMachine = new Velnor::VNVirtualMachine();
        m_pMachine->InitializeBuiltinClasses(nFlags);
        m_pContext = new Velnor::VNContext(m_pMachine);
    }
    ~ClassLibMachine()
    {
        delete m_pContext;
        m_pMachine->ClearClasses();
        Velnor::VNObject::Release(m_pMachine);
    }
    ClassLibMachine(const ClassLibMachine &) = delete;
    ClassLibMachine &operator=(const ClassLibMachine &) = delete;
    // The structure class of the name ("A.B" a nested one), or null.
    Velnor::VNStructuredPointerClass *Structure(const wchar_t *pwszName)
    {
        return KSystem::TypedCast<Velnor::VNStructuredPointerClass>(m_pContext->FindClass(pwszName));
    }
    Velnor::VNVirtualMachine *m_pMachine;
    Velnor::VNContext *m_pContext;
};

// One test native of a table: its name, result type, parameter text and
// body.
struct TestNativeRow
{
    const wchar_t *m_pwszName;
    const wchar_t *m_pwszReturnType;
    const wchar_t *m_pwszParameters;
    Velnor::VNNativeMethod m_pfnNative;
};
// Defines the table's natives on the machine.
void DefineTestNatives(Velnor::VNVirtualMachine *pMachine, Velnor::VNContext *pContext, const TestNativeRow *pRows,
                       size_t nRows);

// Registers and defines TestEngineObject and defines the test natives on
// the machine: engineDelete(obj), deletedCount(), testImage(w, h, argb),
// pixelAt(img, x, y), newTestAudioPlayer().
void SetUpTestNatives(Velnor::VNVirtualMachine *pMachine, Velnor::VNContext *pContext);
// The folder named by CLASSLIB_PICTURE_DUMP (the picture peer tests), or
// empty; the folder of the picture programs (tests/velnor_classlib/picture).
std::wstring PictureDumpFolder();
std::wstring PictureProgramFolder();
// The image natives (part of SetUpTestNatives): dumpFolder() (that folder),
// classlibData(name) (the
// path of a fixture of tests/velnor_classlib/data), scratchFolder() (a
// folder of the process for written files), newRecordingPaintContext() (a
// paint context that records the draws reaching it) and paintRecord(pc).
void SetUpImageNatives(Velnor::VNVirtualMachine *pMachine, Velnor::VNContext *pContext);
// The render-buffer natives (part of SetUpTestNatives):
// newRecordingRenderBuffer() (a RenderBuffer that records each call reaching
// it), renderRecord(rb) (the calls since the last one), testShader() (a
// CustomShader of the process), countedImage(w, h, argb),
// countedImagesDeleted(), linkMaterialLibrary(lib, linked, name),
// materialWord(m), ownTextureCount(lib), replayToImage(rb, w, h, focal)
// (a script's RenderBuffer drawn by the software renderer),
// replayToOpenGLImage(rb, w, h, focal) (the same by the OpenGL renderer on
// a hidden window; null without OpenGL) and newOpenGLDevice() (a
// RenderDevice over an OpenGL context of its own; null without OpenGL) and
// writeShaderDescriptor(i, path) (the OpenGL tests' descriptor documents,
// then one without a "shader" element and a malformed one, as files) and
// newWindowDevice(withDevice) (a RenderDevice holding a window whose render
// device is a software one, or none).
void SetUpRenderBufferNatives(Velnor::VNVirtualMachine *pMachine, Velnor::VNContext *pContext);
// The image (taken over) made w x h of 32-bit ARGB pixels filled with argb
// (arguments 0 to 2) and owned by a new script Image; null, the image
// deleted, when it cannot be made.
Velnor::VNObject *NewFilledImage(Velnor::VNContext *pContext, KovaraGL::KGLImage *pImage,
                                 const Velnor::VNContext::KArgList &args);
// The shader testShader() wraps: one for the process, compiling nothing.
KovaraGL::K3DCustomShader *TestShaderObject();
// The sprite natives (part of SetUpTestNatives): newTestTree(childHandles),
// attachTimer, attachMouseListener and attachKeyListener (sprite, listener),
// stepFrame(sprite, ms), actionCurves(action), mouseEvent(sprite, kind, x, y, flags),
// keyEvent(sprite, kind, code, flags), commandEvent(sprite, cmd, param,
// code, priority, overwritable), imeStart(sprite), imeString(sprite,
// text, start, count, flags), newRecordingSprite(id) (a script-owned
// sprite logging the text, font, image, enable, scroll, check and buffer
// calls that reach it), recordedCalls(sprite) (its log since the last
// call), invalidationCount(sprite) (the redraw requests it received),
// parameterLine(sprite) (position, zoom, angle and transparency of the
// block, the numbers with 17 significant digits),
// newCountingAction() (a SpriteAction owning an action that counts its
// deletions, the count set back to 0) and countingActionsDeleted().
void SetUpSpriteNatives(Velnor::VNVirtualMachine *pMachine, Velnor::VNContext *pContext);
// The widget natives (part of SetUpSpriteNatives): dirtyRect(sprite),
// attachCountingDrawer(sprite), countingDrawersDeleted(),
// newLoggingAudioPlayer(name), paintedPixel(sprite, x, y),
// paintSprite(sprite, w, h, path) (the tree painted into a 32-bit BMP for
// the picture peer), patternImage(w, h) (an image of distinct opaque
// colours, at most 4 x 3) and setJoyAxes(input, joy, x, y, z, r).
void SetUpWidgetNatives(Velnor::VNVirtualMachine *pMachine);
// The structure natives (part of SetUpTestNatives): sig(x) (x to seven
// significant digits, as the reference tables print it), structures(name,
// n) (n structures of the class in one buffer), structureOver(name, buffer,
// offset) (a structure of the class over a buffer from the byte offset) and
// windowBytes(p) (the bytes behind a typed pointer).
void SetUpStructureNatives(Velnor::VNVirtualMachine *pMachine, Velnor::VNContext *pContext);
// The screen natives (part of SetUpWidgetNatives): writeScreenFiles(),
// bufferInfo(sprite), imageWidth(img), removeMember(obj, name) and
// fixedFace().
void SetUpScreenNatives(Velnor::VNVirtualMachine *pMachine);
// The movie natives (part of SetUpScreenNatives): useFakePlayer(use),
// endMovie(movie) and volumeLineMask(movie).
void SetUpMovieNatives(Velnor::VNVirtualMachine *pMachine);
// The renderable-sprite natives (part of SetUpScreenNatives):
// fillRect(render, x, y, w, h, argb), paintSprite(sprite, w, h, path,
// view), paintSpriteFlags(sprite, w, h, path, view, flags) (the same with
// the renderer's paint flags replaced), hitTest(sprite, x, y), spriteRect(sprite), captureStdOut(),
// spriteLockCount(sprite), duplicateSprite(sprite), engineClassName(obj),
// hookEnter() and hookLeave(), which count the entries and the entries
// while another hook was inside.
void SetUpRenderableNatives(Velnor::VNVirtualMachine *pMachine);
// The audio, sound and media natives (part of SetUpTestNatives):
// useRecordingAudio(on), backEnd(player), recordingSoundDevice(on),
// driveStream(n), streamedBytes(), captureTrace(on), takeTrace(),
// hashBytes(p, n), fileHash(path, offset), fileSize(path), loadBytes(path,
// p), imageHash(img), openAudioStream(path), openVideoStream(path),
// createAudioOutput(path), createQmaOutput(path), createVideoOutput(path),
// closeStream(stream), failingAudioStream(), recordingAudioOutput() and
// recordingVideoOutput().
void SetUpSoundNatives(Velnor::VNVirtualMachine *pMachine);
extern std::atomic<int> g_nHookEntries;
extern std::atomic<int> g_nHookOverlaps;

} // namespace ClassLibTest
