/*
 * Makes the engine's window usable from VM code, in both directions. Natives at the end translate
 * VM arguments and call the window; engine events arrive at the listener faces and caller objects,
 * which turn them into 64-bit slots and hand them to CallInterface or CallProcedure. Those two
 * hold the engine-wide mutex and let one callback run at a time on a thread; a procedure that
 * comes up inside a callback is kept and posted again later. Successful opens and settings are
 * also recorded in m_params and its neighbours, so that SaveState can write them, RestoreState can
 * read them back and OnRestored can open the window again from them. Frame images have a lock of
 * their own, and their listeners empty a slot when its image is released.
 */
#include "win32/qvxxs/natives/nxs_window_object.h"

#include "base/nsl_little_endian.h"
#include "codec/kgl_point.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_render_context_object.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "threed/math/k3d_vector.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaragl/window/kgl_window_menu.h"

#include <cstring>
#include <cwchar>
#include <vector>

using KovaraGL::K3DRenderContextInterface;
using KovaraGL::KGLAbstractWindow;
using KovaraGL::KGLImageObject;
using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::NativeObjectRef;
using NXSKovara2::WindowObject;
using NXSKovara2Processor::Context;

// This chain covers the VM object side and names Object as its base. The KGLWindow side has its
// own chain, which is why IsKindOf and DynamicCast below ask both.
const NSLRuntimeClass WindowObject::m_RuntimeClass = {"NXSKovara2::WindowObject", &NXSKovara2::Object::m_RuntimeClass,
                                                      nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::WindowObject, NXSKovara2::Object)

namespace NXSKovara2 {

namespace {

// The engine-wide mutex every callback and interface setter holds.
class GlobalMutexScope
{
public:
    // The lock has to be re-entrant for its owner: OnPaint, OnCommand and the composition handlers
    // hold it while CallInterface, further down the same stack, takes it again.
    GlobalMutexScope() { KSystem::LockGlobalMutex(-1); }
    ~GlobalMutexScope() { KSystem::UnlockGlobalMutex(); }
    GlobalMutexScope(const GlobalMutexScope &) = delete;
    GlobalMutexScope &operator=(const GlobalMutexScope &) = delete;
};

// Arguments travel in 64-bit slots, so a negative coordinate must keep its sign in the upper half:
// -5 becomes 0xFFFFFFFFFFFFFFFB, not 0x00000000FFFFFFFB.
uint64_t SignExtend(int32_t n)
{
    return static_cast<uint64_t>(static_cast<int64_t>(n));
}

// The heap handle of an engine object that is a VM object, else 0.
ObjectHandle HandleOfObject(NSLObject *pObject)
{
    Object *pVMObject =
        pObject != nullptr ? static_cast<Object *>(pObject->DynamicCast(&Object::m_RuntimeClass)) : nullptr;
    return pVMObject != nullptr ? pVMObject->GetHandle() : 0;
}

// The object of the handle with a use held (null when there is none).
Object *AcquireByHandle(VirtualMachine *pVM, ObjectHandle nHandle)
{
    // Handle 0 stands for no object and is answered without touching the VM.
    if (pVM == nullptr || nHandle == 0)
        return nullptr;
    // Lookup and AcquireUse happen under one VM lock, so the object cannot be taken out of the VM
    // between being found and being held. A caller that gets a non-null object must balance it
    // with DropUse.
    VMLock lock(pVM);
    Object *pObject = pVM->LookupObject(nHandle);
    if (pObject != nullptr)
        pObject->AcquireUse();
    return pObject;
}

// Null passes through as null, so the result of AcquireByHandle can be cast without a test. The
// cast takes no use of its own: the typed pointer is good for as long as the caller holds the use
// on the object it came from.
template <class T> T *CastObject(Object *pObject)
{
    return pObject != nullptr ? static_cast<T *>(pObject->DynamicCast(&T::m_RuntimeClass)) : nullptr;
}

// Composition records: the engine's start request and its copy in VM
// memory, the composition string and its converted copy.
enum : uint32_t
{
    // The VM's copy of the request takes 40 bytes from the engine's record and leaves the other
    // 136 zero; the 8 bytes at offset 40 are where VM code may put the address of a face text. The
    // string record is 8 bytes of flags, 8 of text address, 4 of length and 4 reserved, 24
    // together.
    CompositionCopyBytes = 176,
    CompositionKeptBytes = 40,
    CompositionStringBytes = 24,
};
// With 40 bytes copied and an 8-byte face pointer behind them the request is 48 bytes, so this
// holds for 64-bit builds. A field added to the request must fail here rather than be lost in the
// memcpy calls of OnStartComposition.
static_assert(sizeof(KovaraGL::KGLCompositionRequest) == 48, "the engine's request is 48 bytes");
static_assert(offsetof(KovaraGL::KGLCompositionRequest, font.face) == CompositionKeptBytes,
              "the face text pointer follows the 40 bytes copied");

// Window callbacks into VM code running on this thread (at most one is
// delivered), procedure callers running from begin to end, and the callers
// kept to be posted again once neither runs.
thread_local int t_nCallbackDepth = 0;
thread_local int t_nProceduresRunning = 0;
// Made by OnEnd when the first caller is kept and freed by PostKeptCallers, so a null pointer
// means that nothing waits on this thread.
thread_local std::vector<WindowObject::KGLProcedureCaller *> *t_pKeptCallers = nullptr;

// Called whenever one of the two counters drops, and does nothing until both are zero. It loops
// because a caller posted here may run at once and leave new kept callers behind.
void PostKeptCallers()
{
    while (t_nCallbackDepth == 0 && t_nProceduresRunning == 0 && t_pKeptCallers != nullptr)
    {
        // The list is detached before the first post, so callers kept during the loop go into a
        // fresh list and the vector being walked does not change. The unique_ptr frees the vector
        // alone; the callers delete themselves.
        const std::unique_ptr<std::vector<WindowObject::KGLProcedureCaller *>> pCallers(t_pKeptCallers);
        t_pKeptCallers = nullptr;
        for (WindowObject::KGLProcedureCaller *pCaller : *pCallers)
            pCaller->PostAgain();
    }
}

// One callback into VM code; a nested one is not delivered.
class CallbackScope
{
public:
    // m_bNested is set in the initializer, before the increment, so the outermost scope sees depth
    // 0 and reports false while a scope inside it sees 1 and reports true. The depth is raised for
    // nested scopes too, which keeps the destructor's decrement balanced.
    CallbackScope() : m_bNested(t_nCallbackDepth != 0) { ++t_nCallbackDepth; }
    ~CallbackScope()
    {
        // Leaving a nested scope takes the depth from 2 to 1 and posts nothing. In CallInterface
        // and CallProcedure the scope is declared after the mutex scope, so it ends first and kept
        // callers are posted with the engine-wide mutex still held.
        if (--t_nCallbackDepth == 0)
            PostKeptCallers();
    }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
    bool IsNested() const { return m_bNested; }

private:
    bool m_bNested;
};

} // namespace

// Builds one render context object with no context in it and registers it with the VM; paint
// callbacks later point this same object at the context being painted. Without a standard VM
// m_nRenderContext stays 0, and PointRenderContextAt then finds nothing to do.
WindowObject::WindowObject(VirtualMachine *pVM)
    : m_pVM(pVM), m_params{}, m_nStereoMode(0), m_frame{}, m_nRenderContext(0), m_interfaces{}, m_pImages{}
{
    m_paintCaller.m_pOwner = m_directPaintCaller.m_pOwner = this;
    m_mouseCaller.m_pOwner = m_directMouseCaller.m_pOwner = this;
    if (StandardVM *pStandard = AsStandardVM(pVM))
    {
        RenderContextObject *pObject = new RenderContextObject(nullptr, L"KovaraGL::Window::RenderContext");
        Address address{0, 0};
        // The processor's global lock is taken before the VM lock and released after it. Keep that
        // order wherever both are needed, since taking them the other way round could deadlock
        // against this code.
        NXSKovara2Processor::LockGlobal();
        {
            VMLock lock(pStandard);
            address = pStandard->AddObject(pObject, 2);
        }
        NXSKovara2Processor::UnlockGlobal();
        // A zero handle means that the VM did not take the object, so it is still owned here and
        // has to be deleted. Otherwise the VM reaches it by handle, and the window keeps that
        // handle and no pointer.
        if (address.nHandle == 0)
            delete pObject;
        m_nRenderContext = address.nHandle;
    }
    m_paintCaller.m_renderContext = m_directPaintCaller.m_renderContext = Address{0, m_nRenderContext};
    HandListeners();
}

// The window is closed while the members are still alive. Virtual calls made here resolve to this
// class, so the Close methods also clear the frame and the render context.
WindowObject::~WindowObject()
{
    if (m_params.nState == stateDisplay)
        CloseDisplay();
    else if (m_params.nState == stateWindow)
        CloseWindow();
    // The paint and mouse callers are members of this object and the other faces are the object
    // itself. The base outlives them during destruction, so it must forget these pointers before
    // they go.
    KGLWindow::SetPaintInterface(nullptr);
    KGLWindow::SetDirectPaintInterface(nullptr);
    KGLWindow::SetTimerInterface(nullptr);
    KGLWindow::SetMouseInterface(nullptr);
    KGLWindow::SetDirectMouseInterface(nullptr);
    KGLWindow::SetKeyInterface(nullptr);
    KGLWindow::SetCharInputInterface(nullptr);
    KGLWindow::SetCommandInterface(nullptr);
    // Needed even after a close, because a frame or a context can be set on a window that was
    // never opened. After a close ClearFrame finds no image held and skips the engine call.
    ClearFrame();
    PointRenderContextAt(nullptr);
}

const NSLRuntimeClass *WindowObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *WindowObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

// An object of this class answers to both lines of descent: the VM object chain is asked first,
// then the engine window's.
bool WindowObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || KGLWindow::IsKindOf(pClass);
}

// The two bases lie at different addresses within the object, so the pointer has to come from the
// chain that knows the class asked for. CastObject relies on this to turn an Object into a
// KGLAbstractWindow, for instance when OnRestored looks up a parent.
void *WindowObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    return KGLWindow::DynamicCast(pClass);
}

const wchar_t *WindowObject::GetVMClassName()
{
    return L"KovaraGL::Window";
}

StandardVM *WindowObject::GetStandardVM() const
{
    return AsStandardVM(m_pVM);
}

// The faces are registered whether or not VM code has set an interface, because CallInterface
// tests the VM address at the time of the event. Runs in the constructor and again from
// AfterOpening once a window is open.
void WindowObject::HandListeners()
{
    KGLWindow::SetPaintInterface(&m_paintCaller);
    KGLWindow::SetDirectPaintInterface(&m_directPaintCaller);
    KGLWindow::SetTimerInterface(this);
    KGLWindow::SetMouseInterface(&m_mouseCaller);
    KGLWindow::SetDirectMouseInterface(&m_directMouseCaller);
    KGLWindow::SetKeyInterface(this);
    KGLWindow::SetCharInputInterface(this);
    KGLWindow::SetCommandInterface(this);
}

// Swaps the VM address of one slot and returns the old one, which SetInterface hands back to VM
// code. The mutex keeps a callback on another thread from reading an address of which just one
// half has been replaced.
Address WindowObject::ExchangeInterface(Listener nSlot, Address address)
{
    GlobalMutexScope lock;
    const Address previous = m_interfaces[nSlot];
    m_interfaces[nSlot] = address;
    // Paint and mouse callers work from copies of the address, so those must change together with
    // m_interfaces. Timer, key, character and command events read m_interfaces directly and need
    // nothing more. RestoreState goes through here for the same reason.
    switch (nSlot)
    {
    case listenPaint:
        m_paintCaller.m_interface = address;
        m_paintCaller.m_renderContext = Address{0, m_nRenderContext};
        break;
    case listenDirectPaint:
        m_directPaintCaller.m_interface = address;
        m_directPaintCaller.m_renderContext = Address{0, m_nRenderContext};
        break;
    case listenMouse:
        m_mouseCaller.m_interface = address;
        break;
    case listenDirectMouse:
        m_directMouseCaller.m_interface = address;
        break;
    default:
        break;
    }
    return previous;
}

// Calls method nMethod of a VM interface, with the interface address in slot 0, this window in
// slot 1 and the extras behind them. A return of 0 can mean a result of zero or no delivery (no
// VM, null address, nested callback); pbCalled tells these apart when it is given.
uint64_t WindowObject::CallInterface(const Address *pInterface, uint32_t nMethod, const uint64_t *pExtra, int nExtra,
                                     bool *pbCalled)
{
    if (pbCalled != nullptr)
        *pbCalled = false;
    StandardVM *pVM = GetStandardVM();
    if (pVM == nullptr)
        return 0;
    // The address is passed by pointer and read after the mutex is taken, so an exchange that
    // finished while this thread waited is seen.
    GlobalMutexScope lock;
    const Address address = *pInterface;
    if (IsNullAddress(address))
        return 0;
    const CallbackScope scope;
    if (scope.IsNested())
        return 0;
    // Room for the two fixed slots and six extras; further extras are cut off here and in the
    // count below. A button press with x, y and flags has 3 extras and so makes a call with 2 + 3
    // = 5 slots.
    uint64_t slots[8] = {AddressWord(address), SelfWord()};
    for (int i = 0; i < nExtra && i < 6; ++i)
        slots[2 + i] = pExtra[i];
    if (pbCalled != nullptr)
        *pbCalled = true;
    return pVM->CallVirtualChecked(address, nMethod, slots, 2 + (nExtra < 6 ? nExtra : 6));
}

// The counterpart of CallInterface for posted procedures: slot 0 is the procedure itself and no
// window or extra follows. KGLProcedureCaller uses method 1 for begin, 0 for execute and 2 for
// end.
uint64_t WindowObject::CallProcedure(Address procedure, uint32_t nMethod)
{
    StandardVM *pVM = GetStandardVM();
    if (pVM == nullptr)
        return 0;
    GlobalMutexScope lock;
    const CallbackScope scope;
    if (scope.IsNested())
        return 0;
    const uint64_t nSlot = AddressWord(procedure);
    return pVM->CallVirtualChecked(procedure, nMethod, &nSlot, 1);
}

// Changes the context inside the window's one registered wrapper instead of making a new object
// for each paint. Passing null, as both Close methods do, detaches the wrapper, so VM code that
// kept its address no longer reaches the old context through it.
void WindowObject::PointRenderContextAt(K3DRenderContextInterface *pContext)
{
    Object *pObject = AcquireByHandle(m_pVM, m_nRenderContext);
    if (RenderContextObject *pWrapper = CastObject<RenderContextObject>(pObject))
        pWrapper->SetContext(pContext);
    if (pObject != nullptr)
        pObject->DropUse();
}

// ---- Callers and listener faces -----------------------------------------------

void WindowObject::KGLPaintCaller::OnPaint(KGLAbstractWindow *, K3DRenderContextInterface *pContext)
{
    if (m_pOwner == nullptr || m_pOwner->GetStandardVM() == nullptr)
        return;
    // Held from pointing the wrapper to the end of the VM call. Normal and direct paint share one
    // wrapper, so without this a paint on another thread could redirect it while VM code is still
    // drawing. The depth test covers this thread, which the mutex would let through.
    GlobalMutexScope lock;
    // A nested paint leaves the object the running one paints through.
    if (IsNullAddress(m_interface) || t_nCallbackDepth != 0)
        return;
    m_pOwner->PointRenderContextAt(pContext);
    const uint64_t nContext = AddressWord(m_renderContext);
    m_pOwner->CallInterface(&m_interface, 0, &nContext, 1);
}

// The method number picks the entry of the VM interface: 1 here, 0 for OnPaint. These numbers are
// a contract with VM code and must not be reordered.
void WindowObject::KGLPaintCaller::OnPreparePaint(KGLAbstractWindow *)
{
    if (m_pOwner != nullptr)
        m_pOwner->CallInterface(&m_interface, 1, nullptr, 0);
}

// The mouse events use methods 0 to 5 in the order move, leave, wheel, button down, button up,
// double click. A non-zero VM result is reported to the engine as true; an event that was not
// delivered yields false. The last engine argument is not passed on.
bool WindowObject::KGLMouseCaller::OnMouseMove(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t)
{
    const uint64_t extra[3] = {SignExtend(x), SignExtend(y), nFlags};
    return m_pOwner != nullptr && m_pOwner->CallInterface(&m_interface, 0, extra, 3) != 0;
}

void WindowObject::KGLMouseCaller::OnMouseLeave(KGLAbstractWindow *, uint64_t nFlags, uint64_t)
{
    if (m_pOwner != nullptr)
        m_pOwner->CallInterface(&m_interface, 1, &nFlags, 1);
}

bool WindowObject::KGLMouseCaller::OnMouseWheel(KGLAbstractWindow *, int nDelta, int x, int y, uint64_t nFlags,
                                                uint64_t)
{
    // The wheel amount comes before the position. It is sign-extended like the coordinates because
    // it can be negative.
    const uint64_t extra[4] = {SignExtend(nDelta), SignExtend(x), SignExtend(y), nFlags};
    return m_pOwner != nullptr && m_pOwner->CallInterface(&m_interface, 2, extra, 4) != 0;
}

bool WindowObject::KGLMouseCaller::OnButtonDown(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t)
{
    const uint64_t extra[3] = {SignExtend(x), SignExtend(y), nFlags};
    return m_pOwner != nullptr && m_pOwner->CallInterface(&m_interface, 3, extra, 3) != 0;
}

bool WindowObject::KGLMouseCaller::OnButtonUp(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t)
{
    const uint64_t extra[3] = {SignExtend(x), SignExtend(y), nFlags};
    return m_pOwner != nullptr && m_pOwner->CallInterface(&m_interface, 4, extra, 3) != 0;
}

bool WindowObject::KGLMouseCaller::OnButtonDblClk(KGLAbstractWindow *, int x, int y, uint64_t nFlags, uint64_t)
{
    const uint64_t extra[3] = {SignExtend(x), SignExtend(y), nFlags};
    return m_pOwner != nullptr && m_pOwner->CallInterface(&m_interface, 5, extra, 3) != 0;
}

// The engine calls OnBegin, Execute and OnEnd in turn. If the thread is already inside a VM
// callback, CallProcedure would not deliver, so the caller marks itself kept here; Execute then
// does nothing and OnEnd queues it for another round.
void WindowObject::KGLProcedureCaller::OnBegin()
{
    if (t_nCallbackDepth != 0)
    {
        m_bKept = true;
        return;
    }
    // What this procedure posts runs after its end.
    m_bHolding = true;
    // Raised before the first call on purpose: the callback scope inside CallProcedure drops to
    // depth 0 when begin returns and would otherwise post the kept callers between begin and
    // execute. It is a counter because another procedure can start between the callbacks of this
    // one.
    ++t_nProceduresRunning;
    m_pOwner->CallProcedure(m_procedure, 1);
}

int WindowObject::KGLProcedureCaller::Execute()
{
    // A kept caller still reports 0; its real run comes after PostAgain.
    if (!m_bKept)
        m_pOwner->CallProcedure(m_procedure, 0);
    return 0;
}

// Decides the caller's fate: a kept one goes on the thread's list and lives on, one that ran gets
// its end call and deletes itself. For example, if A's execute posts B and B is run at once, B is
// kept; when A ends the counter falls from 1 to 0 and B is posted again.
void WindowObject::KGLProcedureCaller::OnEnd()
{
    if (m_bKept)
    {
        if (t_pKeptCallers == nullptr)
            t_pKeptCallers = new std::vector<KGLProcedureCaller *>;
        t_pKeptCallers->push_back(this);
        return;
    }
    m_pOwner->CallProcedure(m_procedure, 2);
    // Copied to a local because the member is gone after the delete on the next line.
    const bool bHolding = m_bHolding;
    delete this;
    if (bHolding)
    {
        --t_nProceduresRunning;
        PostKeptCallers();
    }
}

// Sends a kept caller back to where it first went: a negative m_nMode, set by
// PostProcedureToUIThread, means the UI thread, and other values are the rendering mode.
void WindowObject::KGLProcedureCaller::PostAgain()
{
    // Cleared before posting, since the post may run the caller at once. For that reason nothing
    // here touches the object after a successful post: it may have deleted itself. A refused
    // caller is still owned here and is deleted.
    m_bKept = false;
    const int nResult =
        m_nMode < 0 ? m_pOwner->KGLWindow::PostUIThread(this) : m_pOwner->KGLWindow::PostRenderingThread(this, m_nMode);
    if (nResult != 0)
        delete this;
}

// Packs two 32-bit values into one slot, the count in the low half: count 5 and reserved 1 give
// 0x0000000100000005. Both go through uint32_t first, so a count of -1 fills the low half and does
// not spill ones into the upper one.
void WindowObject::OnTimer(KGLAbstractWindow *, int nCount, int nReserved)
{
    const uint64_t nValue = static_cast<uint32_t>(nCount) | static_cast<uint64_t>(static_cast<uint32_t>(nReserved))
                                                                << 32;
    CallInterface(&m_interfaces[listenTimer], 0, &nValue, 1);
}

// The key interface takes key down, key up, focus gained and focus lost as methods 0 to 3. The
// second of the engine's three key values is not passed on.
bool WindowObject::OnKeyDown(KGLAbstractWindow *, uint64_t nVirtualKey, uint64_t, uint64_t nKeyFlags)
{
    const uint64_t extra[2] = {nVirtualKey, nKeyFlags};
    return CallInterface(&m_interfaces[listenKey], 0, extra, 2) != 0;
}

bool WindowObject::OnKeyUp(KGLAbstractWindow *, uint64_t nVirtualKey, uint64_t, uint64_t nKeyFlags)
{
    const uint64_t extra[2] = {nVirtualKey, nKeyFlags};
    return CallInterface(&m_interfaces[listenKey], 1, extra, 2) != 0;
}

void WindowObject::OnSetFocus(KGLAbstractWindow *)
{
    CallInterface(&m_interfaces[listenKey], 2, nullptr, 0);
}

void WindowObject::OnKillFocus(KGLAbstractWindow *)
{
    CallInterface(&m_interfaces[listenKey], 3, nullptr, 0);
}

bool WindowObject::OnChar(KGLAbstractWindow *, wchar_t wchCharacter)
{
    // Zero-extended through 16 bits, so the unit 0x8000 arrives as 0x8000 and cannot turn into a
    // negative slot value.
    const uint64_t nCode = static_cast<uint16_t>(wchCharacter);
    return CallInterface(&m_interfaces[listenCharInput], 0, &nCode, 1) != 0;
}

// Lets VM code fill in the engine's request by working on a copy on the VM stack. The steps depend
// on their order: push the copy, call method 1, find the copy again, read it back, then release
// the stack and end the call. The mutex is held throughout and guards m_pCompositionFace as well.
bool WindowObject::OnStartComposition(KGLAbstractWindow *, KovaraGL::KGLCompositionRequest *pRequest)
{
    StandardVM *pVM = GetStandardVM();
    if (pVM == nullptr || pRequest == nullptr)
        return false;
    GlobalMutexScope lock;
    // The face text of the last composition goes now: the engine is done
    // with the request it was handed for.
    m_pCompositionFace.reset();
    const Address address = m_interfaces[listenCharInput];
    // The conditions under which CallInterface would refuse are tested up front, before a thread
    // is taken and the stack is used.
    if (IsNullAddress(address) || t_nCallbackDepth != 0)
        return false;
    ThreadObject *pThread = pVM->BeginCall();
    if (pThread == nullptr)
    {
        pVM->EndCall(pThread);
        return false;
    }
    // Starts zeroed, so the face address at offset 40 reads as null unless VM code sets it. The
    // engine's own face pointer is left out, as it is a native address with no meaning in the VM.
    uint8_t copy[CompositionCopyBytes] = {};
    memcpy(copy, pRequest, CompositionKeptBytes);
    int nSlots = 0;
    if (const wchar_t *pwszError = pThread->PushData(&nSlots, copy, sizeof(copy)))
    {
        pVM->ReportUnhandledException(pThread, pwszError);
        pVM->EndCall(pThread);
        return false;
    }
    // The stack pointer register now holds the VM address of the pushed copy, offset in the low
    // half and handle in the high half. It is saved because the address stays usable after the
    // call while a native pointer might not.
    const uint64_t nCopy = pThread->m_registers[NXSKovara2Processor::registerSP];
    const uint64_t nResult = CallInterface(&m_interfaces[listenCharInput], 1, &nCopy, 1);
    // The stack may have moved while VM code ran: the copy is found anew.
    const uint8_t *pCopy = static_cast<const uint8_t *>(
        pVM->TranslateAddress(static_cast<uint32_t>(nCopy), static_cast<uint32_t>(nCopy >> 32), sizeof(copy)));
    if (pCopy != nullptr)
    {
        memcpy(pRequest, pCopy, CompositionKeptBytes);
        // The 40 bytes copied back stop just short of this pointer. It is cleared first so that
        // the engine gets null when VM code names no face or names one that cannot be translated.
        pRequest->font.face = nullptr;
        // The face the VM names is copied into a buffer of the object's
        // own, bounded by its block: the VM may free its text at once.
        const Address face{nsl::GetU32(pCopy + CompositionKeptBytes), nsl::GetU32(pCopy + CompositionKeptBytes + 4)};
        uint32_t nBytes = 0;
        const wchar_t *pText =
            IsNullAddress(face) ? nullptr : static_cast<const wchar_t *>(TranslateToBlockEnd(pThread, face, nBytes));
        if (pText != nullptr)
        {
            // The text need not be terminated within its block. With 10 bytes left there are at
            // most 5 units to look at; if none is zero, 5 are copied into a buffer of 6 and the
            // terminator is added in the last.
            const size_t nUnits = wcsnlen(pText, nBytes / sizeof(wchar_t));
            m_pCompositionFace.reset(new wchar_t[nUnits + 1]);
            memcpy(m_pCompositionFace.get(), pText, nUnits * sizeof(wchar_t));
            m_pCompositionFace[nUnits] = 0;
            pRequest->font.face = m_pCompositionFace.get();
        }
    }
    pThread->ReleaseStack(nSlots);
    pVM->EndCall(pThread);
    return nResult != 0;
}

// The face text is dropped after VM code has been told, whatever it answered. The mutex is taken
// again for this because CallInterface has already released its own hold, and OnStartComposition
// changes the same member under it.
bool WindowObject::OnEndComposition(KGLAbstractWindow *)
{
    const bool bResult = CallInterface(&m_interfaces[listenCharInput], 2, nullptr, 0) != 0;
    GlobalMutexScope lock;
    m_pCompositionFace.reset();
    return bResult;
}

// Passes the composition string as two pushes: first the text, then a 24-byte record that names
// the text by its VM address. The text must go first because its address is not known until it is
// on the stack.
bool WindowObject::OnCompositionString(KGLAbstractWindow *, const KovaraGL::KGLCompositionString *pComposition)
{
    StandardVM *pVM = GetStandardVM();
    if (pVM == nullptr || pComposition == nullptr)
        return false;
    GlobalMutexScope lock;
    if (IsNullAddress(m_interfaces[listenCharInput]) || t_nCallbackDepth != 0)
        return false;
    ThreadObject *pThread = pVM->BeginCall();
    if (pThread == nullptr)
    {
        pVM->EndCall(pThread);
        return false;
    }
    int nTextSlots = 0;
    int nRecordSlots = 0;
    const wchar_t *pwszError = pThread->PushString(&nTextSlots, pComposition->text, -1);
    uint64_t nRecord = 0;
    if (pwszError == nullptr)
    {
        const uint64_t nText = pThread->m_registers[NXSKovara2Processor::registerSP];
        // Written field by field, low half first: flags at 0, text address at 8, length at 16 and
        // reserved at 20. The engine's struct cannot be copied whole because it holds a native
        // text pointer.
        uint8_t record[CompositionStringBytes];
        nsl::PutU32(record, static_cast<uint32_t>(pComposition->flags));
        nsl::PutU32(record + 4, static_cast<uint32_t>(pComposition->flags >> 32));
        nsl::PutU32(record + 8, static_cast<uint32_t>(nText));
        nsl::PutU32(record + 12, static_cast<uint32_t>(nText >> 32));
        nsl::PutU32(record + 16, static_cast<uint32_t>(pComposition->length));
        nsl::PutU32(record + 20, static_cast<uint32_t>(pComposition->reserved));
        pwszError = pThread->PushData(&nRecordSlots, record, sizeof(record));
        // Read after the second push, when the stack pointer has moved from the text to the
        // record. If that push failed the value goes unused, as the error branch below makes no
        // call.
        nRecord = pThread->m_registers[NXSKovara2Processor::registerSP];
    }
    uint64_t nResult = 0;
    if (pwszError != nullptr)
        pVM->ReportUnhandledException(pThread, pwszError);
    else
        nResult = CallInterface(&m_interfaces[listenCharInput], 3, &nRecord, 1);
    // One release covers both pushes. A push that was skipped leaves its count at 0, so the sum is
    // right on the error path too.
    pThread->ReleaseStack(nTextSlots + nRecordSlots);
    pVM->EndCall(pThread);
    return nResult != 0;
}

// Sends a command to method 0 of the command interface with the text and two parameters; the
// engine's last two arguments are not passed on. True goes back to the engine when VM code returns
// non-zero.
bool WindowObject::OnCommand(KGLAbstractWindow *, const wchar_t *pwszCommand, int64_t nParam1, int64_t nParam2, int64_t,
                             int64_t)
{
    StandardVM *pVM = GetStandardVM();
    if (pVM == nullptr)
        return false;
    GlobalMutexScope lock;
    if (IsNullAddress(m_interfaces[listenCommand]) || t_nCallbackDepth != 0)
        return false;
    ThreadObject *pThread = pVM->BeginCall();
    if (pThread == nullptr)
    {
        pVM->EndCall(pThread);
        return false;
    }
    // A null command becomes empty text, so VM code gets a valid string address in either case.
    const KSystem::KString strCommand(pwszCommand != nullptr ? pwszCommand : L"");
    int nSlots = 0;
    uint64_t nResult = 0;
    if (const wchar_t *pwszError = pThread->PushString(&nSlots, strCommand.GetBuffer(), strCommand.GetLength()))
    {
        pVM->ReportUnhandledException(pThread, pwszError);
    }
    else
    {
        const uint64_t extra[3] = {pThread->m_registers[NXSKovara2Processor::registerSP],
                                   static_cast<uint64_t>(nParam1), static_cast<uint64_t>(nParam2)};
        nResult = CallInterface(&m_interfaces[listenCommand], 0, extra, 3);
    }
    // Reached after a failed push as well as after a call, so the stack and the thread are given
    // back on both paths.
    pThread->ReleaseStack(nSlots);
    pVM->EndCall(pThread);
    return nResult != 0;
}

// ---- Recording ----------------------------------------------------------------

void WindowObject::AfterOpening(bool bDisplay)
{
    // Common end of both Create methods. The flags are read back from the engine, so the record
    // holds what is in force and not what was asked for; then settings made before opening are
    // applied to the window that now exists.
    m_params.nOptionalFlags = KGLWindow::GetOptionalFlags();
    KGLWindow::EnableZBuffer(m_params.bZBuffer != 0);
    if (bDisplay)
    {
        KGLWindow::EnableChangePhysicalMode(m_params.bChangePhysicalMode != 0);
        // An empty mode name means that no stereo mode was recorded, and the engine's own setting
        // is left alone.
        if (m_strStereoMode.GetLength() != 0)
            KGLWindow::SetStereoDisplayMode(m_strStereoMode.GetTerminatedText(), m_nStereoMode);
    }
    HandListeners();
}

// Opens through the engine first and records afterwards, so a failed open leaves the former record
// as it was. For a display the third and fourth values are bits per pixel and refresh rate: 1280
// by 720 at 32 bits and 60 Hz gives nThird 32 and nFourth 60.
int WindowObject::CreateDisplay(const wchar_t *pwszName, int nCooperationLevel, int nWidth, int nHeight,
                                int nBitsPerPixel, int nRefreshRate)
{
    const int nResult =
        KGLWindow::CreateDisplay(pwszName, nCooperationLevel, nWidth, nHeight, nBitsPerPixel, nRefreshRate);
    if (nResult != 0)
        return nResult;
    m_strCaption.SetString(pwszName);
    m_params.nState = stateDisplay;
    m_params.nCooperationLevel = nCooperationLevel;
    m_params.nWidth = nWidth;
    m_params.nHeight = nHeight;
    m_params.nThird = nBitsPerPixel;
    m_params.nFourth = nRefreshRate;
    AfterOpening(true);
    return nResult;
}

int WindowObject::CreateWindow(const wchar_t *pwszName, int nWidth, int nHeight, uint32_t nFlags,
                               KGLAbstractWindow *pParent)
{
    const int nResult = KGLWindow::CreateWindow(pwszName, nWidth, nHeight, nFlags, pParent);
    if (nResult != 0)
        return nResult;
    m_strCaption.SetString(pwszName);
    m_params.nState = stateWindow;
    m_params.nWidth = nWidth;
    m_params.nHeight = nHeight;
    m_params.nStyle = nFlags;
    // Recorded as a handle because a pointer would mean nothing after a restore. A parent that is
    // not a VM object gives 0 and is restored as no parent.
    m_params.nParent = HandleOfObject(pParent);
    // A new window starts with no recorded layout; OnRestored works from its own copy of the
    // record and sets the saved layout after this.
    m_params.layout[0] = 0;
    AfterOpening(false);
    return nResult;
}

// The state becomes stateNone whatever the engine returns, so the destructor and CloseObject do
// not close a second time. Frame and render context are let go after the engine has closed. The
// other parameters stay in the record.
int WindowObject::CloseDisplay()
{
    const int nResult = KGLWindow::CloseDisplay();
    m_params.nState = stateNone;
    ClearFrame();
    PointRenderContextAt(nullptr);
    return nResult;
}

int WindowObject::CloseWindow()
{
    const int nResult = KGLWindow::CloseWindow();
    m_params.nState = stateNone;
    ClearFrame();
    PointRenderContextAt(nullptr);
    return nResult;
}

void WindowObject::SetOptionalFlags(uint64_t nFlags)
{
    // Recorded without regard to the state, so flags can be set before opening. AfterOpening later
    // replaces the value with what the engine reports.
    m_params.nOptionalFlags = nFlags;
    KGLWindow::SetOptionalFlags(nFlags);
}

// Fails with 1 when nothing is open, and succeeds without an engine call when the level is already
// the recorded one. The record changes after the engine accepts, so a failed change can be tried
// again.
int WindowObject::ChangeCooperationLevel(int nLevel)
{
    if (m_params.nState == stateNone)
        return 1;
    if (nLevel == m_params.nCooperationLevel)
        return 0;
    const int nResult = KGLWindow::ChangeCooperationLevel(nLevel);
    if (nResult == 0)
        m_params.nCooperationLevel = nLevel;
    return nResult;
}

// The four values are recorded together and on success alone, so a restore does not mix old and
// new sizes. Before opening it fails with 1.
int WindowObject::ChangeDisplaySize(int nWidth, int nHeight, int nBitsPerPixel, int nRefreshRate)
{
    if (m_params.nState == stateNone)
        return 1;
    const int nResult = KGLWindow::ChangeDisplaySize(nWidth, nHeight, nBitsPerPixel, nRefreshRate);
    if (nResult == 0)
    {
        m_params.nWidth = nWidth;
        m_params.nHeight = nHeight;
        m_params.nThird = nBitsPerPixel;
        m_params.nFourth = nRefreshRate;
    }
    return nResult;
}

// Can be called before opening: the choice is recorded and AfterOpening applies it to a display.
// The return is 0 in all cases, whereas EnableZBuffer below passes on the engine's answer.
int WindowObject::EnableChangePhysicalMode(bool bEnable)
{
    m_params.bChangePhysicalMode = bEnable ? 1 : 0;
    KGLWindow::EnableChangePhysicalMode(bEnable);
    return 0;
}

int WindowObject::EnableZBuffer(bool bEnable)
{
    m_params.bZBuffer = bEnable ? 1 : 0;
    return KGLWindow::EnableZBuffer(bEnable);
}

// Records the mode before asking the engine and keeps it whatever the answer, so it is tried again
// at the next display open. The argument must not point into m_strStereoMode, which is overwritten
// first; OnRestored passes a copy for that reason.
int WindowObject::SetStereoDisplayMode(const wchar_t *pwszMode, int64_t nParameter)
{
    m_strStereoMode.SetString(pwszMode);
    m_nStereoMode = nParameter;
    return KGLWindow::SetStereoDisplayMode(pwszMode, nParameter);
}

// The signed position is kept as raw 32-bit values: x = -8 is stored as 0xFFFFFFF8, and the cast
// in OnRestored makes it -8 again.
int WindowObject::SetWindowLayout(uint32_t nLayoutFlags, int x, int y)
{
    m_params.layout[0] = nLayoutFlags;
    m_params.layout[1] = static_cast<uint32_t>(x);
    m_params.layout[2] = static_cast<uint32_t>(y);
    return KGLWindow::SetWindowLayout(nLayoutFlags, x, y);
}

// Unlike the layout, the caption is recorded after the engine has accepted it, so the record keeps
// the text last accepted.
int WindowObject::SetWindowCaption(const wchar_t *pwszName)
{
    const int nResult = KGLWindow::SetWindowCaption(pwszName);
    if (nResult == 0)
        m_strCaption.SetString(pwszName);
    return nResult;
}

// Listeners leave their servers (under the engine-wide section) only after
// the image lock is left: the release broadcast takes the two the other way
// round.  Each operation moves what it drops into a list declared before
// its lock.

int WindowObject::SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor, KGLImageObject *pTile,
                                             KGLImageObject *pLeft, KGLImageObject *pRight, KGLImageObject *pUpper,
                                             KGLImageObject *pUnder)
{
    // Slot numbers 0 to 4 follow this order (tile, left, right, upper, under) in the handles, the
    // pointers and the listeners alike. An image given for two slots gets two listeners, and each
    // clears its own slot.
    KGLImageObject *images[5] = {pTile, pLeft, pRight, pUpper, pUnder};
    std::unique_ptr<ImageListener> added[5];
    for (int i = 0; i < 5; ++i)
    {
        NXSImageObject *pObject =
            images[i] != nullptr
                ? static_cast<NXSImageObject *>(images[i]->DynamicCast(&NXSImageObject::m_RuntimeClass))
                : nullptr;
        // Without a VM image object there is no release server to join, so the slot gets no
        // listener. Empty slots take this path too.
        if (pObject == nullptr)
            continue;
        added[i] = std::make_unique<ImageListener>();
        added[i]->m_pOwner = this;
        added[i]->m_nSlot = i;
        pObject->GetReleaseServer()->AddDependent(added[i].get());
    }
    std::unique_ptr<ImageListener> dropped[5];
    std::lock_guard<std::mutex> lock(m_lockImages);
    m_frame.nFlags = nFlags;
    m_frame.rgbColor = rgbColor;
    for (int i = 0; i < 5; ++i)
    {
        // Handle, pointer and listener of a slot change together under the lock, so
        // OnImageReleased finds them in agreement. The old listener moves to dropped and the new
        // one takes its place. The handle is 0 for an image that is not a VM object.
        m_frame.images[i] = HandleOfObject(images[i]);
        m_pImages[i] = images[i];
        dropped[i] = std::move(m_imageListeners[i]);
        m_imageListeners[i] = std::move(added[i]);
    }
    // Called with the lock still held, so a release on another thread cannot change the slots
    // between the record and the engine's frame.
    return KGLWindow::SetExteriorBackgroundFrame(nFlags, rgbColor, pTile, pLeft, pRight, pUpper, pUnder);
}

// Empties all five slots and tells the engine only if an image was held. That makes it cheap to
// call again, as happens when the destructor runs it after a Close method.
void WindowObject::ClearFrame()
{
    std::unique_ptr<ImageListener> dropped[5];
    std::lock_guard<std::mutex> lock(m_lockImages);
    const bool bHeld = m_pImages[0] != nullptr || m_pImages[1] != nullptr || m_pImages[2] != nullptr ||
                       m_pImages[3] != nullptr || m_pImages[4] != nullptr;
    m_frame = FrameRecord{};
    for (int i = 0; i < 5; ++i)
    {
        m_pImages[i] = nullptr;
        dropped[i] = std::move(m_imageListeners[i]);
    }
    if (bHeld)
        KGLWindow::SetExteriorBackgroundFrame(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Takes one released image out of the frame and gives the engine the frame again without it. If
// the image of slot 3 goes, slots 0, 1, 2 and 4 keep theirs along with the flags and colour.
void WindowObject::OnImageReleased(ImageListener *pListener)
{
    std::unique_ptr<ImageListener> dropped;
    std::lock_guard<std::mutex> lock(m_lockImages);
    const int i = pListener->m_nSlot;
    // The frame may have been changed while this notification waited for the lock. A listener that
    // is no longer the one in its slot must not clear the image that replaced its own.
    if (m_imageListeners[i].get() != pListener)
        return;
    dropped = std::move(m_imageListeners[i]);
    m_pImages[i] = nullptr;
    m_frame.images[i] = 0;
    KGLWindow::SetExteriorBackgroundFrame(m_frame.nFlags, m_frame.rgbColor, m_pImages[0], m_pImages[1], m_pImages[2],
                                          m_pImages[3], m_pImages[4]);
}

// OnImageReleased may destroy this listener before it returns, so nothing may follow the call.
void WindowObject::ImageListener::NotifyRelease(KSystem::KDependentNotificationServer *)
{
    m_pOwner->OnImageReleased(this);
}

// ---- Procedures and render contexts -------------------------------------------

int WindowObject::PostProcedureToUIThread(Address procedure)
{
    // The mode -1 marks the caller as bound for the UI thread, so PostAgain can send it there
    // again if it has to be kept.
    KGLProcedureCaller *pCaller = new KGLProcedureCaller(this, procedure, -1);
    // A caller that ran has deleted itself; one that was refused has not.
    if (KGLWindow::PostUIThread(pCaller) != 0)
    {
        delete pCaller;
        return 1;
    }
    return 0;
}

// The mode goes both to the engine and into the caller, which needs it if it is posted again.
// Ownership is as for the UI thread: deleted here when refused, otherwise left to the caller's own
// OnEnd. A non-zero engine result is reported as 1.
int WindowObject::PostProcedureToRenderingThread(Address procedure, int nMode)
{
    KGLProcedureCaller *pCaller = new KGLProcedureCaller(this, procedure, nMode);
    if (KGLWindow::PostRenderingThread(pCaller, nMode) != 0)
    {
        delete pCaller;
        return 1;
    }
    return 0;
}

// Wraps an engine render context in a new VM object, separate from the window's own wrapper. The
// native that calls this sets no result itself, so the null case must store 0 here.
Address WindowObject::NewRenderContextObject(Context *pContext, int nContext)
{
    K3DRenderContextInterface *pRender = KGLWindow::GetRenderContext(nContext);
    if (pRender == nullptr)
    {
        SetResult(pContext, 0);
        return Address{0, 0};
    }
    return RegisterNewObject(pContext, new RenderContextObject(pRender, L"KovaraGL::Window::RenderContext"), 0);
}

void WindowObject::ReleaseRenderContextObject(Context *pContext, ObjectHandle nHandle)
{
    // The window's own object stays: paint callbacks hand it out and the
    // window names it by handle.
    if (nHandle == 0 || nHandle == m_nRenderContext)
        return;
    // The use is held across the engine's release because pRender points into this object. It is
    // dropped before RemoveObject, so the VM removes an object on which this method has no hold.
    Object *pObject = AcquireObject(pContext, nHandle);
    K3DRenderContextInterface *pRender = CastObject<K3DRenderContextInterface>(pObject);
    KGLWindow::ReleaseRenderContext(pRender);
    if (pObject == nullptr)
        return;
    pObject->DropUse();
    if (StandardVM *pVM = GetStandardVM())
        pVM->RemoveObject(0, nHandle, pContext);
}

// Closing comes first, while the handle is still valid, because the Close methods detach the
// wrapper through it.
void WindowObject::CloseObject(VirtualMachine *pVM, Context *pContext)
{
    if (m_params.nState == stateDisplay)
        CloseDisplay();
    else if (m_params.nState == stateWindow)
        CloseWindow();
    const ObjectHandle nHandle = m_nRenderContext;
    // The handle is cleared here and in both paint callers before the object is removed, so no
    // later paint or destructor uses a handle whose object is gone.
    m_nRenderContext = 0;
    m_paintCaller.m_renderContext = m_directPaintCaller.m_renderContext = Address{0, 0};
    if (StandardVM *pStandard = AsStandardVM(pVM != nullptr ? pVM : m_pVM))
        if (nHandle != 0)
            pStandard->RemoveObject(0, nHandle, pContext);
}

// ---- Save and restore ---------------------------------------------------------

int WindowObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, Context *)
{
    if (pStream == nullptr)
        return KSystem::statusFailed;
    // The order of the stream is 64 bytes of parameters, caption, stereo mode name, 8 bytes of its
    // parameter, 28 bytes of frame and 64 bytes of interfaces. RestoreState reads the same order
    // and sizes, so the two must change together.
    uint8_t params[64];
    memcpy(params, &m_params, sizeof(params));
    uint8_t value[8];
    nsl::PutU32(value, static_cast<uint32_t>(m_nStereoMode));
    nsl::PutU32(value + 4, static_cast<uint32_t>(static_cast<uint64_t>(m_nStereoMode) >> 32));
    uint8_t frame[28];
    {
        // The frame is copied under the image lock so that a release on another thread cannot
        // leave it half updated. The lock is left before writing, so it is not held during stream
        // output.
        std::lock_guard<std::mutex> lock(m_lockImages);
        memcpy(frame, &m_frame, sizeof(frame));
    }
    // Each listener takes 8 bytes, offset then handle, so the buffer has room for eight; slot 3
    // lies at bytes 24 to 31. A larger ListenerCount needs a larger buffer here and in
    // RestoreState.
    uint8_t interfaces[64];
    for (int i = 0; i < ListenerCount; ++i)
    {
        nsl::PutU32(interfaces + 8 * i, m_interfaces[i].nOffset);
        nsl::PutU32(interfaces + 8 * i + 4, m_interfaces[i].nHandle);
    }
    // The chain stops at the first failed write, so nothing is written behind a piece that is
    // missing.
    const bool bWritten = Buffer::WriteExactly(pStream, params, sizeof(params)) &&
                          pStream->WriteString(m_strCaption) == 0 && pStream->WriteString(m_strStereoMode) == 0 &&
                          Buffer::WriteExactly(pStream, value, sizeof(value)) &&
                          Buffer::WriteExactly(pStream, frame, sizeof(frame)) &&
                          Buffer::WriteExactly(pStream, interfaces, sizeof(interfaces));
    return bWritten ? KSystem::statusSuccess : KSystem::statusFailed;
}

int WindowObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, Context *)
{
    // Everything is read into locals before any member changes, so a short stream or a bad state
    // leaves the object as it was. No window is opened here; that is left to OnRestored, which
    // looks up the parent and images by handle.
    uint8_t params[64];
    uint8_t value[8];
    uint8_t frame[28];
    uint8_t interfaces[64];
    KSystem::KString strCaption;
    KSystem::KString strStereo;
    if (pStream == nullptr || !Buffer::ReadExactly(pStream, params, sizeof(params)) ||
        pStream->ReadString(strCaption) != 0 || pStream->ReadString(strStereo) != 0 ||
        !Buffer::ReadExactly(pStream, value, sizeof(value)) || !Buffer::ReadExactly(pStream, frame, sizeof(frame)) ||
        !Buffer::ReadExactly(pStream, interfaces, sizeof(interfaces)))
        return KSystem::statusFailed;
    WindowParams restored;
    memcpy(&restored, params, sizeof(restored));
    // A state the object never records is a damaged save.
    if (restored.nState > stateWindow)
        return KSystem::statusFailed;
    m_params = restored;
    m_strCaption = strCaption;
    m_strStereoMode = strStereo;
    m_nStereoMode = static_cast<int64_t>(nsl::GetU32(value) | static_cast<uint64_t>(nsl::GetU32(value + 4)) << 32);
    {
        std::lock_guard<std::mutex> lock(m_lockImages);
        memcpy(&m_frame, frame, sizeof(m_frame));
    }
    // Goes through ExchangeInterface and not straight into m_interfaces, so the copies in the
    // paint and mouse callers are restored as well.
    for (int i = 0; i < ListenerCount; ++i)
        ExchangeInterface(static_cast<Listener>(i),
                          Address{nsl::GetU32(interfaces + 8 * i), nsl::GetU32(interfaces + 8 * i + 4)});
    return KSystem::statusSuccess;
}

int WindowObject::OnRestored(VirtualMachine *pVM, Context *)
{
    // Working copies are needed because the calls below write to the same members: CreateWindow,
    // for one, sets layout[0] to 0, and SetExteriorBackgroundFrame rewrites the frame. The caption
    // is copied since the Create methods store their argument into m_strCaption.
    const WindowParams params = m_params;
    const FrameRecord frame = m_frame;
    KSystem::KString strCaption(m_strCaption);
    const wchar_t *pwszCaption = strCaption.GetLength() != 0 ? strCaption.GetTerminatedText() : L"";
    VirtualMachine *pLookup = pVM != nullptr ? pVM : m_pVM;
    // The restored state says what was open when saved, but nothing is open yet. The Create
    // methods set it again on success; if one fails, the record rightly says that no window is
    // open.
    m_params.nState = stateNone;
    if (params.nState == stateDisplay)
    {
        EnableChangePhysicalMode(params.bChangePhysicalMode != 0);
        SetOptionalFlags(params.nOptionalFlags);
        CreateDisplay(pwszCaption, params.nCooperationLevel, params.nWidth, params.nHeight, params.nThird,
                      params.nFourth);
        // Set a second time because AfterOpening replaced the recorded flags with the engine's.
        // The call before opening lets the engine see them while it creates the display.
        SetOptionalFlags(params.nOptionalFlags);
    }
    else if (params.nState == stateWindow)
    {
        SetOptionalFlags(params.nOptionalFlags);
        // The parent is held for the length of CreateWindow. A parent that cannot be found or is
        // no window becomes null, and the window is created without one.
        Object *pParentObject = AcquireByHandle(pLookup, params.nParent);
        CreateWindow(pwszCaption, params.nWidth, params.nHeight, params.nStyle,
                     CastObject<KGLAbstractWindow>(pParentObject));
        if (pParentObject != nullptr)
            pParentObject->DropUse();
        // Has to follow CreateWindow, which clears the recorded layout flags.
        SetWindowLayout(params.layout[0], static_cast<int>(params.layout[1]), static_cast<int>(params.layout[2]));
    }
    // Tests the saved state, not the current one. A window that was closed when saved keeps its
    // settings in the record, and AfterOpening applies them when it is opened.
    if (params.nState == stateNone)
        return KSystem::statusSuccess;
    EnableZBuffer(params.bZBuffer != 0);
    if (m_strStereoMode.GetLength() != 0)
    {
        // SetStereoDisplayMode stores its argument into m_strStereoMode, so it must not be given
        // that string's own text.
        KSystem::KString strMode(m_strStereoMode);
        SetStereoDisplayMode(strMode.GetTerminatedText(), m_nStereoMode);
    }
    Object *images[5];
    // The uses keep the images alive until SetExteriorBackgroundFrame has put its listeners on
    // them, and are dropped after that. A handle of 0 or of a missing image gives null, which
    // leaves its slot empty.
    for (int i = 0; i < 5; ++i)
        images[i] = AcquireByHandle(pLookup, frame.images[i]);
    SetExteriorBackgroundFrame(frame.nFlags, frame.rgbColor, CastObject<KGLImageObject>(images[0]),
                               CastObject<KGLImageObject>(images[1]), CastObject<KGLImageObject>(images[2]),
                               CastObject<KGLImageObject>(images[3]), CastObject<KGLImageObject>(images[4]));
    for (Object *pImage : images)
        if (pImage != nullptr)
            pImage->DropUse();
    return KSystem::statusSuccess;
}

} // namespace NXSKovara2

// ---- Natives ------------------------------------------------------------------

namespace {

using NXSKovara2::WindowObject;

// Shared frame of the natives: finds the window in the arguments, holds it while the body runs and
// returns the body's answer. A null return means success; otherwise the returned text describes
// the bad pointer, pwszThis when the window itself is not found.
template <class T, class Body>
const wchar_t *WindowNative(Context *pContext, void *pArguments, const wchar_t *pwszThis, Body body)
{
    const NativeCallArgs args(pArguments);
    NativeObjectRef<T> self = NXSKovara2::LookupThis<T>(pContext, args);
    if (!self)
        return pwszThis;
    return body(pContext, args, self.Get());
}

// A string argument that needs no bytes in its block; absent or
// unreadable, the operation gets none.
struct StringArgument
{
    StringArgument(Context *pContext, const NativeCallArgs &args, int k)
        : bPresent(NXSKovara2::ReadString(pContext, args.Address(k), 0, str) == NXSKovara2::stringRead)
    {}
    // Separates two cases for the engine: null when there was no readable string, and empty text
    // when there was one of length zero. The pointer belongs to str, so it is good only while this
    // StringArgument lives.
    const wchar_t *Get() { return bPresent ? (str.GetLength() != 0 ? str.GetTerminatedText() : L"") : nullptr; }
    // Must stay declared before bPresent. Members are initialized in declaration order, and the
    // initializer of bPresent reads into str.
    KSystem::KString str;
    bool bPresent;
};

// Copies a record out of VM memory so that the engine works on a native one. On false the record
// is untouched, which InitWindowPosition, PostUpdate and UpdateWindow use to treat the argument as
// optional and pass null.
template <class Record> bool ReadRecord(Context *pContext, const NativeCallArgs &args, int k, Record &record)
{
    const void *p = NXSKovara2::TranslateArgument(pContext, args.Address(k), sizeof(Record));
    if (p == nullptr)
        return false;
    memcpy(&record, p, sizeof(Record));
    return true;
}

// The address is translated again here, so no native pointer into VM memory is kept across the
// engine call. If it no longer translates, nothing is written.
template <class Record> void WriteRecord(Context *pContext, const NativeCallArgs &args, int k, const Record &record)
{
    if (void *p = NXSKovara2::TranslateArgument(pContext, args.Address(k), sizeof(Record)))
        memcpy(p, &record, sizeof(Record));
}

// Records are copied byte for byte between VM memory and these types, so a change of size would
// shift fields or overrun what VM code set aside.
static_assert(sizeof(K2DVector) == 16 && sizeof(KovaraGL::KGLImageRect) == 16 && sizeof(KovaraGL::KGLSize) == 8 &&
                  sizeof(KovaraGL::KGLPoint) == 8,
              "records as VM code lays them out");

// A point record converted in place; the address comes back as it came.
template <K2DVector *(KGLAbstractWindow::*Convert)(K2DVector *)>
const wchar_t *ConvertPoint(Context *pContext, const NativeCallArgs &args, KGLAbstractWindow *pWindow,
                            const wchar_t *pwszPointer)
{
    K2DVector point;
    if (!ReadRecord(pContext, args, 1, point))
        return pwszPointer;
    (pWindow->*Convert)(&point);
    WriteRecord(pContext, args, 1, point);
    // Slot 1 is the point's address just as VM code passed it, so the native returns its own
    // argument and calls can be chained.
    NXSKovara2::SetResult(pContext, args.Slot(1));
    return nullptr;
}

const wchar_t *SetInterface(Context *pContext, const NativeCallArgs &args, WindowObject *pWindow,
                            WindowObject::Listener nSlot)
{
    // The result is the former interface address, so VM code can put it back later or forward
    // events to it.
    NXSKovara2::SetResult(pContext, NXSKovara2::AddressWord(pWindow->ExchangeInterface(nSlot, args.Address(1))));
    return nullptr;
}

template <class T> NativeObjectRef<T> ObjectArgument(Context *pContext, const NativeCallArgs &args, int k)
{
    return NXSKovara2::LookupObjectArgument<T>(pContext, args.Handle(k));
}

} // namespace

// Defines one native whose body becomes a captureless lambda; the body can use the names pContext,
// args and pWindow. It is variadic because commas in a body that are not inside parentheses would
// otherwise split it into several macro arguments. The static text is the message returned when
// the window is not found.
#define WINDOW_NATIVE_OF(Type, name, ...)                                                                              \
    const wchar_t *nxs_nakedcall_KovaraGL_Window_##name(Context *pContext, void *pArguments)                           \
    {                                                                                                                  \
        static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"Window::" #name);                             \
        return WindowNative<Type>(pContext, pArguments, s_textThis.Text(),                                             \
                                  []([[maybe_unused]] Context *pContext, [[maybe_unused]] const NativeCallArgs &args,  \
                                     Type *pWindow) -> const wchar_t * { __VA_ARGS__ });                               \
    }
// Natives that need just the engine's interface look the window up as KGLAbstractWindow. Those
// that need VM-side methods, such as posting procedures or exchanging interfaces, name
// WindowObject through WINDOW_NATIVE_OF.
#define WINDOW_NATIVE(name, ...) WINDOW_NATIVE_OF(KGLAbstractWindow, name, __VA_ARGS__)
// Declares s_text in the body that uses it, so it serves one pointer per native;
// GetInternalDisplayPosition has two and spells them out. The empty wide literal in front makes
// the whole literal wide, so "vClient" becomes L"vClient".
#define WINDOW_POINTER_TEXT(param, name)                                                                               \
    static constexpr auto s_text = NXSKovara2::PointerText(L"" param, L"Window::" #name)

// In the natives below, argument 0 is the window and the script's own arguments start at 1. Where
// a record must be given, its address is tested before the engine is called, so a bad pointer
// returns its text with no effect on the window; optional records reach the engine as null. Output
// records are written back after the call whatever its result. Object arguments stay in named
// references until the engine call is over, which keeps the images, parent or menu held during it.
WINDOW_NATIVE(CreateDisplay, {
    StringArgument caption(pContext, args, 1);
    NXSKovara2::SetInt32(pContext, pWindow->CreateDisplay(caption.Get(), args.Int32(2), args.Int32(3), args.Int32(4),
                                                          args.Int32(5), args.Int32(6)));
    return nullptr;
})
WINDOW_NATIVE(CloseDisplay, {
    NXSKovara2::SetInt32(pContext, pWindow->CloseDisplay());
    return nullptr;
})
WINDOW_NATIVE(GetOptionalFlags, {
    NXSKovara2::SetResult(pContext, pWindow->GetOptionalFlags());
    return nullptr;
})
WINDOW_NATIVE(SetOptionalFlags, {
    pWindow->SetOptionalFlags(args.Slot(1));
    return nullptr;
})
WINDOW_NATIVE(ChangeCooperationLevel, {
    NXSKovara2::SetInt32(pContext, pWindow->ChangeCooperationLevel(args.Int32(1)));
    return nullptr;
})
WINDOW_NATIVE(GetCooperationLevel, {
    NXSKovara2::SetInt32(pContext, pWindow->GetCooperationLevel());
    return nullptr;
})
WINDOW_NATIVE(ChangeDisplaySize, {
    NXSKovara2::SetInt32(pContext,
                         pWindow->ChangeDisplaySize(args.Int32(1), args.Int32(2), args.Int32(3), args.Int32(4)));
    return nullptr;
})
WINDOW_NATIVE(GetDisplaySize, {
    WINDOW_POINTER_TEXT("sizeDisplay", GetDisplaySize);
    KovaraGL::KGLSize size(0, 0);
    const bool bGiven = !NXSKovara2::IsNullAddress(args.Address(1));
    if (bGiven && NXSKovara2::TranslateArgument(pContext, args.Address(1), sizeof(size)) == nullptr)
        return s_text.Text();
    const int nResult = pWindow->GetDisplaySize(bGiven ? &size : nullptr);
    if (bGiven)
        WriteRecord(pContext, args, 1, size);
    NXSKovara2::SetInt32(pContext, nResult);
    return nullptr;
})
WINDOW_NATIVE(EnableChangePhysicalMode, {
    NXSKovara2::SetInt32(pContext, pWindow->EnableChangePhysicalMode(args.Bool(1)));
    return nullptr;
})
WINDOW_NATIVE(EnableZBuffer, {
    NXSKovara2::SetInt32(pContext, pWindow->EnableZBuffer(args.Bool(1)));
    return nullptr;
})
WINDOW_NATIVE(SetStereoDisplayMode, {
    StringArgument mode(pContext, args, 1);
    NXSKovara2::SetInt32(pContext, pWindow->SetStereoDisplayMode(mode.Get(), args.Int64(2)));
    return nullptr;
})
WINDOW_NATIVE(IsSupportedStereoDisplayMode, {
    StringArgument mode(pContext, args, 1);
    NXSKovara2::SetBool(pContext, pWindow->IsSupportedStereoDisplayMode(mode.Get()));
    return nullptr;
})
WINDOW_NATIVE(InitWindowPosition, {
    KovaraGL::KGLSize size(0, 0);
    const bool bSize = ReadRecord(pContext, args, 3, size);
    NXSKovara2::SetInt32(pContext, pWindow->InitWindowPosition(args.Int32(1), args.Int32(2), bSize ? &size : nullptr));
    return nullptr;
})
WINDOW_NATIVE(GetNormalWindowPosition, {
    WINDOW_POINTER_TEXT("ptWindow", GetNormalWindowPosition);
    if (NXSKovara2::TranslateArgument(pContext, args.Address(1), sizeof(KovaraGL::KGLPoint)) == nullptr)
        return s_text.Text();
    KovaraGL::KGLPoint point(0, 0);
    KovaraGL::KGLSize size(0, 0);
    const bool bSize = NXSKovara2::TranslateArgument(pContext, args.Address(2), sizeof(size)) != nullptr;
    const int nResult = pWindow->GetNormalWindowPosition(&point, bSize ? &size : nullptr);
    WriteRecord(pContext, args, 1, point);
    if (bSize)
        WriteRecord(pContext, args, 2, size);
    NXSKovara2::SetInt32(pContext, nResult);
    return nullptr;
})
WINDOW_NATIVE(GetInternalDisplayPosition, {
    static constexpr auto s_textRender = NXSKovara2::PointerText(L"rctRender", L"Window::GetInternalDisplayPosition");
    static constexpr auto s_textDisplay = NXSKovara2::PointerText(L"rctDisplay", L"Window::GetInternalDisplayPosition");
    if (NXSKovara2::TranslateArgument(pContext, args.Address(1), sizeof(KovaraGL::KGLImageRect)) == nullptr)
        return s_textRender.Text();
    if (NXSKovara2::TranslateArgument(pContext, args.Address(2), sizeof(KovaraGL::KGLImageRect)) == nullptr)
        return s_textDisplay.Text();
    KovaraGL::KGLImageRect render = {};
    KovaraGL::KGLImageRect display = {};
    const int nResult = pWindow->GetInternalDisplayPosition(&render, &display);
    WriteRecord(pContext, args, 1, render);
    WriteRecord(pContext, args, 2, display);
    NXSKovara2::SetInt32(pContext, nResult);
    return nullptr;
})
WINDOW_NATIVE(SetExteriorBackgroundFrame, {
    NativeObjectRef<KGLImageObject> images[5] = {
        ObjectArgument<KGLImageObject>(pContext, args, 3), ObjectArgument<KGLImageObject>(pContext, args, 4),
        ObjectArgument<KGLImageObject>(pContext, args, 5), ObjectArgument<KGLImageObject>(pContext, args, 6),
        ObjectArgument<KGLImageObject>(pContext, args, 7)};
    NXSKovara2::SetInt32(pContext, pWindow->SetExteriorBackgroundFrame(args.UInt32(1), args.UInt32(2), images[0].Get(),
                                                                       images[1].Get(), images[2].Get(),
                                                                       images[3].Get(), images[4].Get()));
    return nullptr;
})
WINDOW_NATIVE(CreateWindow, {
    StringArgument caption(pContext, args, 1);
    NativeObjectRef<KGLAbstractWindow> parent = ObjectArgument<KGLAbstractWindow>(pContext, args, 5);
    NXSKovara2::SetInt32(
        pContext, pWindow->CreateWindow(caption.Get(), args.Int32(2), args.Int32(3), args.UInt32(4), parent.Get()));
    return nullptr;
})
WINDOW_NATIVE(CloseWindow, {
    NXSKovara2::SetInt32(pContext, pWindow->CloseWindow());
    return nullptr;
})
WINDOW_NATIVE(SetWindowLayout, {
    NXSKovara2::SetInt32(pContext, pWindow->SetWindowLayout(args.UInt32(1), args.Int32(2), args.Int32(3)));
    return nullptr;
})
WINDOW_NATIVE(ScreenPositionFromClient, {
    WINDOW_POINTER_TEXT("vClient", ScreenPositionFromClient);
    return ConvertPoint<&KGLAbstractWindow::ScreenPositionFromClient>(pContext, args, pWindow, s_text.Text());
})
WINDOW_NATIVE(ClientPositionFromScreen, {
    WINDOW_POINTER_TEXT("vScreen", ClientPositionFromScreen);
    return ConvertPoint<&KGLAbstractWindow::ClientPositionFromScreen>(pContext, args, pWindow, s_text.Text());
})
WINDOW_NATIVE(PostUpdate, {
    KovaraGL::KGLImageRect area = {};
    const bool bArea = ReadRecord(pContext, args, 1, area);
    NXSKovara2::SetInt32(pContext, pWindow->PostUpdate(bArea ? &area : nullptr));
    return nullptr;
})
WINDOW_NATIVE(UpdateWindow, {
    KGLAbstractWindow::UpdateParameter parameter = {};
    const bool bParameter = ReadRecord(pContext, args, 1, parameter);
    const int nResult = pWindow->UpdateWindow(bParameter ? &parameter : nullptr);
    if (bParameter)
        WriteRecord(pContext, args, 1, parameter);
    NXSKovara2::SetInt32(pContext, nResult);
    return nullptr;
})
WINDOW_NATIVE(ProcessUserInput, {
    NXSKovara2::SetInt32(pContext, pWindow->ProcessUserInput(args.Int64(1)));
    return nullptr;
})
WINDOW_NATIVE_OF(WindowObject, PostRenderingThread, {
    NXSKovara2::SetInt32(pContext, pWindow->PostProcedureToRenderingThread(args.Address(1), args.Int32(2)));
    return nullptr;
})
WINDOW_NATIVE_OF(WindowObject, PostUIThread, {
    NXSKovara2::SetInt32(pContext, pWindow->PostProcedureToUIThread(args.Address(1)));
    return nullptr;
})
WINDOW_NATIVE(IsWindowActive, {
    NXSKovara2::SetBool(pContext, pWindow->IsWindowActive());
    return nullptr;
})
WINDOW_NATIVE(SetWindowCaption, {
    StringArgument caption(pContext, args, 1);
    NXSKovara2::SetInt32(pContext, pWindow->SetWindowCaption(caption.Get()));
    return nullptr;
})
WINDOW_NATIVE(ShowCursor, {
    NXSKovara2::SetInt32(pContext, pWindow->ShowCursor(args.Bool(1)));
    return nullptr;
})
WINDOW_NATIVE(IsShowCursor, {
    NXSKovara2::SetBool(pContext, pWindow->IsShowCursor());
    return nullptr;
})
WINDOW_NATIVE(SetCursor, {
    StringArgument cursor(pContext, args, 1);
    NXSKovara2::SetInt32(pContext, pWindow->SetCursor(cursor.Get()));
    return nullptr;
})
WINDOW_NATIVE(MoveCursorPosition, {
    NXSKovara2::SetInt32(pContext, pWindow->MoveCursorPosition(args.Int32(1), args.Int32(2), args.Int32(3)));
    return nullptr;
})
WINDOW_NATIVE(GetCursorPosition, {
    WINDOW_POINTER_TEXT("ptCursor", GetCursorPosition);
    KovaraGL::KGLPoint point(0, 0);
    if (NXSKovara2::TranslateArgument(pContext, args.Address(1), sizeof(point)) == nullptr)
        return s_text.Text();
    const int nResult = pWindow->GetCursorPosition(&point, args.Int32(2));
    WriteRecord(pContext, args, 1, point);
    NXSKovara2::SetInt32(pContext, nResult);
    return nullptr;
})
WINDOW_NATIVE(GetMonitorFrequency, {
    NXSKovara2::SetInt32(pContext, pWindow->GetMonitorFrequency());
    return nullptr;
})
WINDOW_NATIVE(AttachMenu, {
    NativeObjectRef<KovaraGL::KGLWindowMenu> menu = ObjectArgument<KovaraGL::KGLWindowMenu>(pContext, args, 1);
    NXSKovara2::SetInt32(pContext, pWindow->AttachMenu(menu.Get()));
    return nullptr;
})
WINDOW_NATIVE(CaptureMouse, {
    NXSKovara2::SetInt32(pContext, pWindow->CaptureMouse());
    return nullptr;
})
WINDOW_NATIVE(ReleaseMouse, {
    NXSKovara2::SetInt32(pContext, pWindow->ReleaseMouse());
    return nullptr;
})
WINDOW_NATIVE_OF(WindowObject, SetPaintInterface,
                 { return SetInterface(pContext, args, pWindow, WindowObject::listenPaint); })
WINDOW_NATIVE_OF(WindowObject, SetDirectPaintInterface,
                 { return SetInterface(pContext, args, pWindow, WindowObject::listenDirectPaint); })
WINDOW_NATIVE_OF(WindowObject, SetTimerInterface,
                 { return SetInterface(pContext, args, pWindow, WindowObject::listenTimer); })
WINDOW_NATIVE_OF(WindowObject, SetMouseInterface,
                 { return SetInterface(pContext, args, pWindow, WindowObject::listenMouse); })
WINDOW_NATIVE_OF(WindowObject, SetDirectMouseInterface,
                 { return SetInterface(pContext, args, pWindow, WindowObject::listenDirectMouse); })
WINDOW_NATIVE_OF(WindowObject, SetKeyInterface,
                 { return SetInterface(pContext, args, pWindow, WindowObject::listenKey); })
WINDOW_NATIVE_OF(WindowObject, SetCharInputInterface,
                 { return SetInterface(pContext, args, pWindow, WindowObject::listenCharInput); })
WINDOW_NATIVE_OF(WindowObject, SetCommandInterface,
                 { return SetInterface(pContext, args, pWindow, WindowObject::listenCommand); })
WINDOW_NATIVE_OF(WindowObject, GetRenderContext, {
    pWindow->NewRenderContextObject(pContext, args.Int32(1));
    return nullptr;
})
WINDOW_NATIVE_OF(WindowObject, ReleaseRenderContext, {
    pWindow->ReleaseRenderContextObject(pContext, args.Handle(1));
    return nullptr;
})
#undef WINDOW_POINTER_TEXT
#undef WINDOW_NATIVE
#undef WINDOW_NATIVE_OF

NXSKovara2::Object *nxs_new_object_KovaraGL_Window(Context *pContext, int)
{
    // The window keeps the VM of the calling context for its later callbacks. Without a context it
    // is built on a null VM. The new window is returned unregistered; the constructor registers
    // only its render context wrapper.
    return new WindowObject(pContext != nullptr ? pContext->m_pVM : nullptr);
}
