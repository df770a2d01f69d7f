// NXSKovara2::WindowObject: a VM object that is itself an engine window.
//
// The object records every parameter the window was opened with
// (WindowParams, the caption, the stereo mode, the exterior background
// frame), so that a restored VM opens the same window again; it stands for
// VM-side interface objects as the window's eight listeners, calling their
// virtual functions; and it runs VM-side procedure objects on the window's
// UI or render thread.
//
// Callbacks do not nest: a window callback that comes while another one
// runs on the same thread (a message loop inside VM code, or the box that
// reports a VM exception, dispatches the window's messages again) is not
// delivered and the engine gets false, since a second call on the VM's
// call thread would end the running one at its own return; procedures
// posted from inside a callback run after it.
//
// Callbacks and the engine-wide mutex: every callback (paint, timer, mouse,
// key, character input, command, posted procedure) holds
// KSystem::g_mutexGlobal for its whole duration and runs on the VM's call
// thread, so callbacks of every window are serialised with each other and
// with every other holder of that mutex.  VM code inside a callback may
// call any window native that does not wait for another thread to take
// that mutex: the natives on this window run in place on the UI thread
// (ChangeDisplaySize, ChangeCooperationLevel and the other UI-thread
// operations call directly there), and posted procedures queue.  A VM
// thread outside callbacks that waits for the UI thread (ChangeDisplaySize
// and the like) must not hold the mutex.  The eight interface setters take
// the same mutex, so a callback sees either the old or the new address.
//
// The window's own render-context object (heap 8) is pointed at the
// context the engine paints with before each paint callback and handed to
// VM paint code; releasing it through ReleaseRenderContext is refused.
// Objects made by GetRenderContext (heap 7) are released there.
//
// The five exterior background images are listened to: when an image
// object goes, its slot in the window and in the record becomes empty.
#pragma once

#include "common/kovara/ksys_dependent_notification.h"
#include "common/kovara/ksys_string.h"
#include "common/qvxxs/natives/nxs_window_entries.h"
#include "common/qvxxs/nxs_object.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"

#include <cstddef>
#include <memory>
#include <mutex>

namespace NXSKovara2 {

class StandardVM;

class NSL_EXPORT WindowObject : public Object,
                                public KovaraGL::KGLWindow,
                                public KovaraGL::KGLTimerInterface,
                                public KovaraGL::KGLKeyInterface,
                                public KovaraGL::KGLCharInputInterface,
                                public KovaraGL::KGLCommandInterface
{
    NSL_DECLARE_INTERFACE_CLASS(WindowObject)

public:
    // What opened the window, 64 bytes as saved.
    struct WindowParams
    {
        uint32_t nState; // stateNone, stateDisplay, stateWindow
        int32_t nCooperationLevel;
        int32_t nWidth;
        int32_t nHeight;
        int32_t nThird;
        int32_t nFourth;
        uint32_t nStyle;
        uint32_t nReserved1;
        uint64_t nOptionalFlags;
        uint32_t nParent; // the parent window object's handle, 0 for none
        uint32_t layout[3];
        uint8_t bChangePhysicalMode;
        uint8_t bZBuffer;
        uint8_t reserved2[6];
    };

    enum : uint32_t
    {
        stateNone = 0,
        stateDisplay = 1,
        stateWindow = 2,
    };

    // The exterior background frame as recorded (28 bytes as saved).
    struct FrameRecord
    {
        uint32_t nFlags;
        uint32_t rgbColor;
        uint32_t images[5]; // tile, left, right, upper, under: handles
    };

    // The interface slots, in the order of the save.
    enum Listener : int
    {
        listenPaint,
        listenDirectPaint,
        listenTimer,
        listenMouse,
        listenDirectMouse,
        listenKey,
        listenCharInput,
        listenCommand,
        ListenerCount,
    };

    class KGLPaintCaller : public KovaraGL::KGLPaintInterface
    {
    public:
        void OnPaint(KovaraGL::KGLAbstractWindow *pWindow, KovaraGL::K3DRenderContextInterface *pContext) override;
        void OnPreparePaint(KovaraGL::KGLAbstractWindow *pWindow) override;

        WindowObject *m_pOwner = nullptr;
        Address m_interface{0, 0};
        Address m_renderContext{0, 0};
    };

    class KGLMouseCaller : public KovaraGL::KGLMouseInterface
    {
    public:
        bool OnMouseMove(KovaraGL::KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t) override;
        void OnMouseLeave(KovaraGL::KGLAbstractWindow *, uint64_t nFlags, uint64_t) override;
        bool OnMouseWheel(KovaraGL::KGLAbstractWindow *, int nDelta, int x, int y, uint64_t nFlags, uint64_t) override;
        bool OnButtonDown(KovaraGL::KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t) override;
        bool OnButtonUp(KovaraGL::KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t) override;
        bool OnButtonDblClk(KovaraGL::KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t) override;

        WindowObject *m_pOwner = nullptr;
        Address m_interface{0, 0};
    };

    // Runs a VM-side procedure object: begin = virtual 1, execute =
    // virtual 0, end = virtual 2, after which the caller deletes itself.
    // Run while a callback of a window runs on the same thread (posted from
    // inside one, or dispatched by a message loop inside one), it calls
    // nothing and keeps itself to be posted again, the same way (nMode -1:
    // to the UI thread, else the rendering mode), once that callback has
    // returned.
    class KGLProcedureCaller : public KSystem::KProcedure
    {
    public:
        KGLProcedureCaller(WindowObject *pOwner, Address procedure, int nMode)
            : m_pOwner(pOwner), m_procedure(procedure), m_nMode(nMode)
        {}
        void OnBegin() override;
        int Execute() override;
        void OnEnd() override;
        // Posts the kept caller again; deletes it when the window refuses.
        void PostAgain();

        WindowObject *m_pOwner;
        Address m_procedure;
        int m_nMode;
        bool m_bKept = false;
        bool m_bHolding = false;
    };

    explicit WindowObject(VirtualMachine *pVM);
    ~WindowObject() override;
    WindowObject(const WindowObject &) = delete;
    WindowObject &operator=(const WindowObject &) = delete;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;

    // Closes what is open and releases the own render-context object.
    void CloseObject(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
    // Opens again what the restored record names.
    int OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;

    // The recording overrides.
    int CreateDisplay(const wchar_t *pwszName, int nCooperationLevel, int nWidth, int nHeight, int nBitsPerPixel,
                      int nRefreshRate) override;
    int CreateWindow(const wchar_t *pwszName, int nWidth, int nHeight, uint32_t nFlags,
                     KovaraGL::KGLAbstractWindow *pParent) override;
    int CloseDisplay() override;
    int CloseWindow() override;
    void SetOptionalFlags(uint64_t nFlags) override;
    int ChangeCooperationLevel(int nLevel) override;
    int ChangeDisplaySize(int nWidth, int nHeight, int nBitsPerPixel, int nRefreshRate) override;
    int EnableChangePhysicalMode(bool bEnable) override;
    int EnableZBuffer(bool bEnable) override;
    int SetStereoDisplayMode(const wchar_t *pwszMode, int64_t nParameter) override;
    int SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor, KovaraGL::KGLImageObject *pTile,
                                   KovaraGL::KGLImageObject *pLeft, KovaraGL::KGLImageObject *pRight,
                                   KovaraGL::KGLImageObject *pUpper, KovaraGL::KGLImageObject *pUnder) override;
    int SetWindowLayout(uint32_t nLayoutFlags, int x, int y) override;
    int SetWindowCaption(const wchar_t *pwszName) override;

    // The listener faces.
    void OnTimer(KovaraGL::KGLAbstractWindow *pWindow, int nCount, int nReserved) override;
    bool OnKeyDown(KovaraGL::KGLAbstractWindow *pWindow, uint64_t nVirtualKey, uint64_t nReserved,
                   uint64_t nKeyFlags) override;
    bool OnKeyUp(KovaraGL::KGLAbstractWindow *pWindow, uint64_t nVirtualKey, uint64_t nReserved,
                 uint64_t nKeyFlags) override;
    void OnSetFocus(KovaraGL::KGLAbstractWindow *pWindow) override;
    void OnKillFocus(KovaraGL::KGLAbstractWindow *pWindow) override;
    bool OnChar(KovaraGL::KGLAbstractWindow *pWindow, wchar_t wchCharacter) override;
    bool OnStartComposition(KovaraGL::KGLAbstractWindow *pWindow, KovaraGL::KGLCompositionRequest *pRequest) override;
    bool OnEndComposition(KovaraGL::KGLAbstractWindow *pWindow) override;
    bool OnCompositionString(KovaraGL::KGLAbstractWindow *pWindow,
                             const KovaraGL::KGLCompositionString *pComposition) override;
    bool OnCommand(KovaraGL::KGLAbstractWindow *pWindow, const wchar_t *pwszCommand, int64_t nParam1, int64_t nParam2,
                   int64_t nReserved1, int64_t nReserved2) override;
    // The window's input handlers of the same names stay reachable.
    using KovaraGL::KGLWindow::OnChar;
    using KovaraGL::KGLWindow::OnCompositionString;
    using KovaraGL::KGLWindow::OnEndComposition;
    using KovaraGL::KGLWindow::OnKeyDown;
    using KovaraGL::KGLWindow::OnKeyUp;
    using KovaraGL::KGLWindow::OnKillFocus;
    using KovaraGL::KGLWindow::OnSetFocus;
    using KovaraGL::KGLWindow::OnStartComposition;
    using KovaraGL::KGLWindow::OnTimer;

    // Swaps the interface address of the slot under g_mutexGlobal and
    // returns the previous one.
    Address ExchangeInterface(Listener nSlot, Address address);
    Address GetInterfaceAddress(Listener nSlot) const { return m_interfaces[nSlot]; }

    // The natives' halves: a procedure made a caller and run or posted; 1
    // (the caller deleted, nothing called) when it cannot run.
    int PostProcedureToUIThread(Address procedure);
    int PostProcedureToRenderingThread(Address procedure, int nMode);
    // The render-context natives' halves (see the file comment).
    Address NewRenderContextObject(NXSKovara2Processor::Context *pContext, int nContext);
    void ReleaseRenderContextObject(NXSKovara2Processor::Context *pContext, ObjectHandle nHandle);

    const WindowParams &GetParams() const { return m_params; }
    const FrameRecord &GetFrameRecord() const { return m_frame; }
    const KSystem::KString &GetCaption() const { return m_strCaption; }
    const KSystem::KString &GetStereoModeName() const { return m_strStereoMode; }
    int64_t GetStereoModeValue() const { return m_nStereoMode; }
    ObjectHandle GetRenderContextHandle() const { return m_nRenderContext; }
    // The composition face text the engine holds since the last
    // composition start (null for none).
    const wchar_t *GetCompositionFace() const { return m_pCompositionFace.get(); }

    enum : uint32_t
    {
        SaveBytesFixed = 64 + 4 + 4 + 8 + 28 + 64,
    };

protected:
    // One exterior background image listened to.
    class ImageListener : public KSystem::KDependentNotification
    {
    public:
        void NotifyRelease(KSystem::KDependentNotificationServer *pServer) override;

        WindowObject *m_pOwner = nullptr;
        int m_nSlot = 0;
    };

    StandardVM *GetStandardVM() const;
    // Calls virtual nMethod of the interface (read under g_mutexGlobal from
    // the slot pointer) with (interface, window, extra...); the 64-bit
    // result, 0 when no interface is set.
    uint64_t CallInterface(const Address *pInterface, uint32_t nMethod, const uint64_t *pExtra, int nExtra,
                           bool *pbCalled = nullptr);
    uint64_t CallProcedure(Address procedure, uint32_t nMethod);
    // Hands the eight listeners to the window.
    void HandListeners();
    // Re-applies the recorded switches after an opening.
    void AfterOpening(bool bDisplay);
    // Empties the exterior background record and its listeners.
    void ClearFrame();
    void OnImageReleased(ImageListener *pListener);
    uint64_t SelfWord() const { return static_cast<uint64_t>(GetHandle()) << 32; }
    // Points the own render-context object at the context (null: none).
    void PointRenderContextAt(KovaraGL::K3DRenderContextInterface *pContext);

    VirtualMachine *m_pVM;
    KSystem::KString m_strCaption;
    WindowParams m_params;
    KSystem::KString m_strStereoMode;
    int64_t m_nStereoMode;
    FrameRecord m_frame;
    ObjectHandle m_nRenderContext;
    KGLPaintCaller m_paintCaller;
    KGLPaintCaller m_directPaintCaller;
    KGLMouseCaller m_mouseCaller;
    KGLMouseCaller m_directMouseCaller;
    Address m_interfaces[ListenerCount];
    // The images of the frame and their listeners, under m_lockImages.
    std::mutex m_lockImages;
    KovaraGL::KGLImageObject *m_pImages[5];
    std::unique_ptr<ImageListener> m_imageListeners[5];
    // The composition face text handed to the engine at composition start.
    std::unique_ptr<wchar_t[]> m_pCompositionFace;
};

static_assert(sizeof(WindowObject::WindowParams) == 64, "saved as 64 bytes");
static_assert(offsetof(WindowObject::WindowParams, nOptionalFlags) == 32, "flags at 32");
static_assert(offsetof(WindowObject::WindowParams, nParent) == 40, "parent at 40");
static_assert(offsetof(WindowObject::WindowParams, bChangePhysicalMode) == 56, "switches at 56");
static_assert(sizeof(WindowObject::FrameRecord) == 28, "saved as 28 bytes");

} // namespace NXSKovara2
