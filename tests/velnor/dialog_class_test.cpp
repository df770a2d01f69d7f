// Window and Dialog: the constants and Dialog.ElementInfo, the checks of
// this, the render device of a window, message boxes through the prompt
// seam, and dialogs and choosers driven from a thread of the test as a user
// would drive them: buttons, Esc and the title bar, the handlers of a
// script class derived from Dialog (their thread, their context, an
// exception one raises), element values, the caption, and a stop of the
// machine while a script waits in doModal.
#include "snippet_fixture.h"

#include "base/nsl_prompt.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "tests/support/kovara/dialog_driver.h"
#include "velnor/system/vn_dialog_class.h"
#include "velnor/system/vn_dialog_window.h"
#include "velnor/system/vn_window_class.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_native_object_class.h"

#include "base/nsl_win32.h"

#include <atomic>
#include <memory>
#include <thread>

namespace VelnorTest {

namespace {

// A hidden window made on the calling thread, as the parent of a dialog run
// on that thread.
class ThreadWindow : public KovaraGL::KGLAbstractWindow
{
public:
    // WS_POPUP without WS_VISIBLE keeps the window off the screen. Windows ties a window to the
    // thread that creates it, so the thread running this constructor decides which thread the
    // parent belongs to.
    ThreadWindow()
        : m_hwnd(::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr))
    {}
    ~ThreadWindow()
    {
        // DestroyWindow works only on the thread that made the window. For one made on a script
        // thread that has since ended, the window is already gone and the call just fails.
        if (m_hwnd != nullptr)
            ::DestroyWindow(m_hwnd);
    }

    // Mouse capture and posting report 1 without doing anything, and there is no render device or
    // context. The dialog runs need a parent only for its window handle.
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    KovaraGL::K3DRenderContextInterface *GetRenderContext(int) override { return nullptr; }
    void ReleaseRenderContext(KovaraGL::K3DRenderContextInterface *) override {}
    KovaraGL::K3DRenderDevice *GetRenderDevice() override { return nullptr; }
    HWND__ *GetWindowHandle() override { return m_hwnd; }
    int PostUIThread(KSystem::KProcedure *) override { return 1; }

private:
    HWND m_hwnd;
};

// The windows the natives below made; a window made on a script thread is
// destroyed with its thread.
std::mutex g_mutexWindows;
// Owns the windows, while the Window values hold bare pointers to them. The mutex is needed
// because ownWindow() runs on script threads and worker threads as well as on the test's own.
// TearDown empties the list.
std::vector<std::unique_ptr<ThreadWindow>> g_windows;

// "ownWindow()": a Window value over a new window of the calling thread.
VNObject *OwnWindow(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // Made here, on the calling thread, since that is what makes it a parent of the caller's
    // thread. Only the change to the shared list needs the lock.
    ThreadWindow *pWindow = new ThreadWindow();
    {
        std::lock_guard<std::mutex> lock(g_mutexWindows);
        g_windows.emplace_back(pWindow);
    }
    VNObject *pValue = pContext->NewInstance(pContext->FindClass(L"Window"));
    VNNativeObject::SetNativeObject(pValue, pWindow);
    return pValue;
}

// Lets a script compare threads: the value taken in SetUp is the main thread, and where() in the
// script classes checks the current id against it. The wide kind holds the full unsigned 32-bit id
// without a change of sign.
VNObject *ThreadIdNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewInteger((int64_t)::GetCurrentThreadId(), VNInteger::kindInt64);
}

// "caption(Dialog d)": the text of the dialog's open window.
VNObject *CaptionNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // A missing argument, a value without a dialog window and a dialog that is not open all end in
    // "<closed>", so a script can call this before, during and after doModal.
    VNDialogWindow *pWindow = VNDialogClass::GetDialogWindow(nArguments > 0 ? ppArguments[0] : nullptr);
    HWND hDialog = pWindow != nullptr ? pWindow->GetWindowHandle() : nullptr;
    return pContext->NewString(hDialog != nullptr ? KovaraTest::WindowText(hDialog).c_str() : L"<closed>");
}

// Message boxes: what the seam was asked and what it answers.
struct BoxSeam
{
    // The Win32 button id to answer with, not the Dialog result; turning one into the other is
    // what the tests check.
    int32_t m_nAnswer = IDOK;
    // Starts at a value whose low byte is 0xFF, which matches none of the expected types, so a box
    // that never reached the seam fails the comparison.
    uint32_t m_nType = 0xFFFFFFFFu;
    std::wstring m_text;
    std::wstring m_caption;
    void *m_hOwner = nullptr;
    // Read while the box is being answered, because the dialog's window is gone by the time
    // doModal returns.
    void *m_hDialogOpen = nullptr;
    // Set by note(); while it is null the answer leaves m_hDialogOpen alone.
    VNDialogWindow *m_pDialog = nullptr;

    // Stands in for the real box: copies the request into the seam and returns the prepared answer
    // at once, so no box waits for a user. It is static because the hook is a plain function; the
    // seam comes back through pContext.
    static int32_t Answer(NSLPromptRequest *pRequest, void *pContext)
    {
        BoxSeam *pSeam = static_cast<BoxSeam *>(pContext);
        pSeam->m_nType = pRequest->nType;
        pSeam->m_text = pRequest->pwszText != nullptr ? pRequest->pwszText : L"<none>";
        pSeam->m_caption = pRequest->pwszCaption != nullptr ? pRequest->pwszCaption : L"<none>";
        pSeam->m_hOwner = pRequest->hOwner;
        if (pSeam->m_pDialog != nullptr)
            pSeam->m_hDialogOpen = pSeam->m_pDialog->GetWindowHandle();
        return pSeam->m_nAnswer;
    }
};

// The way from note() to the seam, since a native gets no pointer of the test's. It is null
// outside the life of a PromptSeam, and note() then does nothing.
BoxSeam *g_pSeam = nullptr;
// Carries the dialog from hold() to the test, which takes the pointer, sets this back to null and
// gives up the count itself.
VNObject *g_pHeld = nullptr;

// "hold(Dialog d)": the test takes a count of the dialog.
VNObject *HoldNative(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // Counts the object behind the argument, not the script variable that refers to it, so the
    // dialog outlives the run that made it.
    VNObject *pValue = nArguments > 0 && ppArguments[0] != nullptr ? ppArguments[0]->Dereference() : nullptr;
    g_pHeld = pValue != nullptr ? pValue->AddRef() : nullptr;
    return nullptr;
}

// "note(Dialog d)": the seam notes the dialog's open window at each box.
VNObject *NoteNative(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // Only the pointer to the dialog's window object is kept here. The script calls this before
    // doModal, when there is no handle yet; the seam asks for the handle at each box.
    if (g_pSeam != nullptr)
        g_pSeam->m_pDialog = VNDialogClass::GetDialogWindow(nArguments > 0 ? ppArguments[0] : nullptr);
    return nullptr;
}

// Installs the seam for one scope and puts the previous hook back at its end, also when an ASSERT
// leaves the test early. The BoxSeam has to be declared first so that it outlives this object.
class PromptSeam
{
public:
    explicit PromptSeam(BoxSeam &seam)
    {
        g_pSeam = &seam;
        m_pfnPrevious = nslSetPromptHook(&BoxSeam::Answer, &seam);
    }
    ~PromptSeam()
    {
        nslSetPromptHook(m_pfnPrevious, nullptr);
        g_pSeam = nullptr;
    }

private:
    NSLPromptHook m_pfnPrevious;
};

// The script classes of the dialog runs.  Every handler logs its call and
// the thread it runs on ("main" for the script's own).
const wchar_t s_szDialogClasses[] =
    L"var mainThread = threadId();"
    L"function where() { return threadId() == mainThread ? \"main\" : \"other\"; }"
    L"class D extends Dialog {"
    L"  var keep = false; var holdOk = 0; var raise = false; var disable = null;"
    L"  void onInitDialog() {"
    L"    log(\"init \" + where() + \" \" + caption(this));"
    L"    if (disable != null) enableItemAs(disable, false);"
    L"    if (raise) throw new Exception(\"boom\");"
    L"  }"
    L"  boolean onCancel() { log(\"cancel \" + where()); return keep; }"
    L"  boolean onItemCallback(Dialog.ElementInfo item, int code) {"
    L"    log(\"item \" + item.strID + \" \" + item.type + \" \" + item.nFlags + \" \" + item.optFlags + \" \""
    L"        + item.nMinWidth + \" \" + item.strText + \" \" + item.nValue + \" \" + item.minRange + \" \""
    L"        + item.maxRange + \" code \" + code);"
    L"    if (item.strID == \"ok\" && holdOk > 0) { holdOk--; if (holdOk == 0) endDialog(5); return true; }"
    L"    return false;"
    L"  }"
    L"}"
    L"function element(String id, int type, int flags, String text) {"
    L"  return new Dialog.ElementInfo(id, type, flags, 0, 0, text); }"
    L"function textAndOk(int okFlags) {"
    L"  Dialog.ElementInfo[] a = new Dialog.ElementInfo[2];"
    L"  a[0] = element(\"t\", Dialog.itemText, Dialog.flagEndOfLine, \"text\");"
    L"  a[1] = element(\"ok\", Dialog.itemButton, okFlags, \"OK\");"
    L"  return a; }";

// Each case runs a script that builds a D from the shared classes and sets its switches. With
// keep, onCancel refuses to close; holdOk is the number of presses of "ok" until the handler ends
// the dialog with 5; raise makes onInitDialog throw; disable names an item to turn off. The
// handlers write to the log, and the tests read their order, thread and arguments from there.
class DialogClassTest : public SnippetFixture
{
protected:
    void SetUp() override
    {
        SnippetFixture::SetUp();
        // Names declared while this is set stay for later runs, which is how the cases find D and
        // its helper functions.
        m_bGlobal = true;
        KSystem::KParserErrorTracer tracer;
        // The natives come before the classes, because running the class text already calls
        // threadId() to fill mainThread. SetUp runs on the test's thread, so that is the thread
        // logged as "main".
        m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"threadId", L"long", L"", &ThreadIdNative);
        m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"ownWindow", L"Window", L"", &OwnWindow);
        m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"caption", L"String", L"Dialog d", &CaptionNative);
        m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"note", nullptr, L"Dialog d", &NoteNative);
        m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"hold", nullptr, L"Dialog d", &HoldNative);
        EXPECT_EQ(L"", RunScript(s_szDialogClasses));
        // Each case's own names stay in its run.
        m_bGlobal = false;
    }

    void TearDown() override
    {
        // The fixture goes first and the windows after it, as the Window values made by
        // ownWindow() point at them.
        SnippetFixture::TearDown();
        std::lock_guard<std::mutex> lock(g_mutexWindows);
        g_windows.clear();
    }

    // Runs the script on this thread while the driver works the dialog that
    // comes up (the first dialog of this process with item 100); the log.
    std::wstring RunDriven(const wchar_t *pwszScript, const std::function<void(HWND)> &drive)
    {
        // doModal blocks this thread until the dialog ends, so the pressing has to come from
        // another one. The flag is set there and read here, and it separates a dialog that never
        // came up from one that gave a wrong log.
        std::atomic<bool> bFound{false};
        KovaraTest::DriverThread driver([&] {
            HWND hDialog = KovaraTest::WaitForDialogWithItem(100);
            if (hDialog == nullptr)
                return;
            bFound = true;
            drive(hDialog);
            // A dialog that the drive did not end would block RunScript for good. After 30 seconds
            // it is cancelled, so the test fails on its log instead of hanging.
            if (!KovaraTest::WaitGone(hDialog, 30000))
                ::PostMessageW(hDialog, WM_COMMAND, IDCANCEL, 0);
        });
        std::wstring strLog = RunScript(pwszScript);
        // Joined before anything is read or returned, because the driver's lambda refers to locals
        // of this call and of the caller.
        EXPECT_TRUE(driver.Join());
        EXPECT_TRUE(bFound.load()) << "no dialog came up";
        return strLog;
    }
};

// Constants and Dialog.ElementInfo -----------------------------------------------------------

TEST_F(DialogClassTest, ConstantsHoldTheirValues)
{
    const struct
    {
        const wchar_t *m_pwszName;
        int64_t m_nValue;
    } cases[] = {
        {L"msgboxStyleOk", 0},
        {L"msgboxStyleOkCancel", 1},
        {L"msgboxStyleYesNo", 2},
        {L"msgboxStyleYesNoCancel", 3},
        {L"msgboxStyleRetryCancel", 4},
        {L"msgboxStyleAbortRetryIgnore", 5},
        {L"msgboxResultOk", 0},
        {L"msgboxResultCancel", 1},
        {L"msgboxResultYes", 2},
        {L"msgboxResultNo", 3},
        {L"msgboxResultRetry", 4},
        {L"msgboxResultAbort", 5},
        {L"msgboxResultIgnore", 6},
        {L"msgboxResultUser", 7},
        {L"editboxStyleMultiLine", 1},
        {L"editboxStyleNumber", 2},
        {L"editboxStylePassword", 4},
        {L"itemNull", 0},
        {L"itemText", 1},
        {L"itemEdit", 2},
        {L"itemButton", 3},
        {L"itemCheck", 4},
        {L"itemRadio", 5},
        {L"itemGroupBox", 6},
        {L"itemProgress", 7},
        {L"itemScroll", 8},
        {L"itemDropDownList", 9},
        {L"flagEndOfLine", 0x1},
        {L"flagEndOfRadio", 0x2},
        {L"flagEndOfGroupBox", 0x4},
        {L"flagLineCenter", 0x8},
        {L"flagLineRight", 0x10},
        {L"flagFullWidth", 0x20},
        {L"flagMaskTypeButton", 0x300},
        {L"flagPositiveButton", 0x100},
        {L"flagNegativeButton", 0x200},
        {L"flagNeutralButton", 0x300},
        {L"flagMinWidth", 0x400},
        {L"flagArrangeCol1", 0x1000},
        {L"flagArrangeCol2", 0x2000},
        {L"flagArrangeCol3", 0x4000},
        {L"flagArrangeCol4", 0x8000},
    };
    for (const auto &c : cases)
    {
        const std::wstring strText = std::wstring(L"Dialog.") + c.m_pwszName;
        VNObject *pValue = Eval(strText.c_str());
        // None of the constants is -1, so a value that is no integer fails the comparison too.
        int64_t n = -1;
        EXPECT_TRUE(pValue != nullptr && pValue->AsInteger(n)) << strText;
        EXPECT_EQ(c.m_nValue, n) << strText;
        Free(pValue);
        // Constants cannot be assigned.
        std::wstring strException;
        // The exception's text comes back in strException; an empty one would mean that the
        // assignment was accepted.
        RunScript((strText + L" = 99;").c_str(), &strException);
        EXPECT_NE(L"", strException) << strText;
    }
}

TEST_F(DialogClassTest, ElementInfoConstructorsFillTheMembers)
{
    // Joins the nine members with bars, so that an empty string shows up as two bars side by side.
    const wchar_t *const pwszMembers =
        L"log(e.strID + \"|\" + e.type + \"|\" + e.nFlags + \"|\" + e.optFlags + \"|\" + e.nMinWidth + \"|\" + "
        L"e.strText + \"|\" + e.nValue + \"|\" + e.minRange + \"|\" + e.maxRange);";
    // The short constructor leaves the other members at 0 or empty: the button case gives type 3
    // and flags 256, which is 0x100. A null id or text reads back as an empty string, and a
    // negative lower range keeps its sign.
    const struct
    {
        const wchar_t *m_pwszMake;
        const wchar_t *m_pwszLog;
    } cases[] = {
        {L"new Dialog.ElementInfo(\"ok\", Dialog.itemButton, Dialog.flagPositiveButton)", L"ok|3|256|0|0||0|0|0\n"},
        {L"new Dialog.ElementInfo()", L"|0|0|0|0||0|0|0\n"},
        {L"new Dialog.ElementInfo(\"s\", 8, 1, 2, 30, \"x\", 5, -3, 9)", L"s|8|1|2|30|x|5|-3|9\n"},
        {L"new Dialog.ElementInfo(null, 1, 0, 0, 0, null)", L"|1|0|0|0||0|0|0\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.m_pwszLog, RunScript((std::wstring(L"var e = ") + c.m_pwszMake + L";" + pwszMembers).c_str()))
            << c.m_pwszMake;
}

// Receivers and windows ---------------------------------------------------------------------

TEST_F(DialogClassTest, ThisOfTheWrongKindRaises)
{
    // The entries are called directly, since a script could not easily bring a wrong this to them.
    // Two kinds are tried: a native object that is no Dialog, and a string, which is not native at
    // all. The constructor has a message of its own that names it.
    VNClass *pDialog = Find(L"Dialog");
    VNObject *pPlain = new VNNativeObject(nullptr, Find(L"NativeObject"));
    Free(CallNativeEntry(pDialog, L"getInputStringAs", pPlain, {}));
    EXPECT_EQ(L"this が Dialog ではありません", TakePending());
    VNObject *pText = Str(L"not native");
    Free(CallNativeEntry(pDialog, L"<init>", pText, {}));
    EXPECT_EQ(L"Dialog.<init> の this が Dialog ではありません", TakePending());
    // A value holding no window has no render device, and raises nothing.
    VNObject *pDevice = CallNativeEntry(Find(L"Window"), L"getRenderDevice", pPlain, {});
    EXPECT_EQ(nullptr, pDevice);
    EXPECT_EQ(L"", TakePending());
    Free(pText);
    Free(pPlain);
}

// Gives the machine a bare RenderDevice class, so the test can look at what a device value holds
// without a real device behind it.
VNClass *MakeTestDevice(VNVirtualMachine *, VNClass *pMeta)
{
    return new RGenericNativeObjectClass(pMeta, L"RenderDevice");
}

TEST(DialogRenderDevice, DeviceHoldsTheDialogsWindowAndKeepsTheDialog)
{
    // The maker is a setting shared by all machines and is used while the built-in classes are set
    // up. It must be in place before InitializeBuiltinClasses, and it is put back straight after
    // so that later machines get the usual class.
    VNVirtualMachine::ClassMaker pfnOld = VNVirtualMachine::SetRenderDeviceMaker(&MakeTestDevice);
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    VNVirtualMachine::SetRenderDeviceMaker(pfnOld);
    VNContext *pContext = new VNContext(pMachine);
    KSystem::KParserErrorLogger errors;
    VNObject *pDialog = pContext->EvaluateText(L"new Dialog()", &errors);
    VNDialogWindow *pWindow = VNDialogClass::GetDialogWindow(pDialog);
    ASSERT_NE(nullptr, pWindow);
    // The call passes no arguments; the array is there only to give it a valid pointer.
    VNObject *apNone[1] = {nullptr};
    VNObject *pDevice = pContext->CallMethodByName(pDialog, pDialog->GetClass(), L"getRenderDevice", apNone, 0, 0);
    ASSERT_NE(nullptr, pDevice);
    EXPECT_EQ(pMachine->FindClass(L"RenderDevice"), pDevice->Dereference()->GetClass());
    // The cast compares both sides as the base class, the type under which the device holds its
    // window.
    EXPECT_EQ(static_cast<KovaraGL::KGLAbstractWindow *>(pWindow), VNWindowClass::GetWindow(pDevice));
    // The device is all that holds the dialog now.
    pContext->ReleaseObject(pDialog);
    // The first referenced object of the device is the dialog. That reference keeps pWindow valid
    // after the script side's count was given up above.
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pDevice->Dereference());
    ASSERT_NE(nullptr, pNative);
    ASSERT_NE(nullptr, pNative->GetReferencedAt(0));
    EXPECT_EQ(pWindow, VNDialogClass::GetDialogWindow(pNative->GetReferencedAt(0)));
    EXPECT_EQ(nullptr, pWindow->GetWindowHandle()) << "not open";
    // Torn down from the inside out: the value first, then the context that releases it, then the
    // classes and the machine they belong to.
    pContext->ReleaseObject(pDevice);
    delete pContext;
    pMachine->ClearClasses();
    VNObject::Release(pMachine);
}

// Message boxes -------------------------------------------------------------------------------

TEST_F(DialogClassTest, MessageBoxesAskForTheirStylesButtons)
{
    // Each row goes from style to box type, and from the pressed button's id to the Dialog result.
    // Style 2 asks for MB_YESNO with the question icon, and IDNO comes back as 3, msgboxResultNo.
    // IDCANCEL gives 1 under both style 1 and style 3. A style outside 0 to 5, here 9, falls back
    // to a plain OK box without an icon.
    const struct
    {
        int m_nStyle;
        uint32_t m_nType;
        int32_t m_nAnswer;
        int64_t m_nResult;
    } cases[] = {
        {0, MB_OK | MB_ICONINFORMATION, IDOK, 0},
        {1, MB_OKCANCEL | MB_ICONQUESTION, IDCANCEL, 1},
        {2, MB_YESNO | MB_ICONQUESTION, IDYES, 2},
        {2, MB_YESNO | MB_ICONQUESTION, IDNO, 3},
        {3, MB_YESNOCANCEL | MB_ICONQUESTION, IDCANCEL, 1},
        {4, MB_RETRYCANCEL | MB_ICONQUESTION, IDRETRY, 4},
        {5, MB_ABORTRETRYIGNORE | MB_ICONQUESTION, IDABORT, 5},
        {5, MB_ABORTRETRYIGNORE | MB_ICONQUESTION, IDIGNORE, 6},
        {9, MB_OK, IDOK, 0},
    };
    BoxSeam seam;
    PromptSeam installed(seam);
    for (const auto &c : cases)
    {
        seam.m_nAnswer = c.m_nAnswer;
        const std::wstring strScript =
            L"log(Dialog.messageBox(\"本文です\", \"題名\", " + std::to_wstring(c.m_nStyle) + L"));";
        EXPECT_EQ(std::to_wstring(c.m_nResult) + L"\n", RunScript(strScript.c_str())) << "style " << c.m_nStyle;
        // The low byte holds the buttons and the icon. Other flags of the request are left out of
        // the comparison.
        EXPECT_EQ(c.m_nType, seam.m_nType & 0xFF) << "style " << c.m_nStyle;
        EXPECT_EQ(L"本文です", seam.m_text);
        EXPECT_EQ(L"題名", seam.m_caption);
    }
    // No box could be shown: -1 as it is.
    seam.m_nAnswer = 0;
    // Win32 returns 0 when a box cannot be shown, and no button has that id. The call also shows
    // that the text alone is enough.
    EXPECT_EQ(L"-1\n", RunScript(L"log(Dialog.messageBox(\"x\"));"));
}

// A box whose owner is an open Dialog is owned by the dialog's window.
TEST_F(DialogClassTest, OpenDialogOwnsItsMessageBoxes)
{
    BoxSeam seam;
    PromptSeam installed(seam);
    // No driver is needed, as the dialog ends itself with 3 from onInitDialog. The order matters:
    // note(b) gives the seam the dialog before doModal, the box is answered while the window
    // exists, and the last log shows that it is gone afterwards.
    EXPECT_EQ(L"3\n<closed>\n",
              RunScript(L"class B extends D { void onInitDialog() { Dialog.messageBox(\"m\", null, 0, this);"
                        L" endDialog(3); } }"
                        L"var b = new B(); b.setCustomItems(textAndOk(Dialog.flagPositiveButton)); note(b);"
                        L"log(b.doModal()); log(caption(b));"));
    ASSERT_NE(nullptr, seam.m_pDialog);
    EXPECT_NE(nullptr, seam.m_hDialogOpen);
    // The handle noted during the box must be the very owner that was asked for. The line before
    // makes sure that the two are not equal merely by both being null.
    EXPECT_EQ(seam.m_hDialogOpen, seam.m_hOwner);
    // A null caption reaches the request as null and is not replaced by a default title.
    EXPECT_EQ(L"<none>", seam.m_caption);
}

// Dialog runs -------------------------------------------------------------------------------

TEST_F(DialogClassTest, ButtonsEscAndTitleBarEndTheDialog)
{
    // The flag of the button decides the result: positive gives 0, negative 1 and neutral 7, the
    // values of msgboxResultOk, msgboxResultCancel and msgboxResultUser. Esc and the title bar
    // give 1 whatever the button is.
    const struct
    {
        const wchar_t *m_pwszFlags;
        int m_nHow; // 0 press the button, 1 Esc, 2 the title bar
        const wchar_t *m_pwszResult;
    } cases[] = {
        {L"Dialog.flagPositiveButton", 0, L"0"}, {L"Dialog.flagPositiveButton", 1, L"1"},
        {L"Dialog.flagPositiveButton", 2, L"1"}, {L"Dialog.flagNeutralButton", 0, L"7"},
        {L"Dialog.flagNegativeButton", 0, L"1"},
    };
    for (const auto &c : cases)
    {
        const std::wstring strScript = std::wstring(L"var d = new D(); d.setCustomItems(textAndOk(") + c.m_pwszFlags +
                                       L")); log(\"result \" + d.doModal());";
        std::wstring strLog = RunDriven(strScript.c_str(), [&](HWND hDialog) {
            // Controls are numbered from 100 in the order of the items, so the text is 100 and the
            // button 101.
            if (c.m_nHow == 0)
                KovaraTest::Press(hDialog, 101);
            else if (c.m_nHow == 1)
                KovaraTest::Press(hDialog, IDCANCEL);
            else
                KovaraTest::CloseByTitleBar(hDialog);
        });
        const std::wstring strResult = std::wstring(L"result ") + c.m_pwszResult + L"\n";
        // Searched for rather than compared as a whole, since the handlers add lines of their own
        // to the log.
        EXPECT_NE(std::wstring::npos, strLog.find(strResult)) << c.m_pwszFlags << " " << c.m_nHow << "\n" << strLog;
        // onCancel runs for Esc and the title bar only. The negative button also ends with 1 but
        // does not ask it. Without a parent window the handler runs on a thread other than the
        // script's, hence "other".
        EXPECT_EQ(c.m_nHow != 0, strLog.find(L"cancel other") != std::wstring::npos) << strLog;
    }
}

TEST_F(DialogClassTest, HandlersKeepTheDialogOpenAndSeeTheElement)
{
    // onCancel true: Esc is refused, the button then ends it.
    std::wstring strLog = RunDriven(L"var d = new D(); d.keep = true;"
                                    L"d.setCustomItems(textAndOk(Dialog.flagPositiveButton));"
                                    L"log(\"result \" + d.doModal());",
                                    [](HWND hDialog) {
                                        // The first press is refused because onCancel returns
                                        // true. Had it closed the dialog, the result would be 1
                                        // and not the 0 of the button.
                                        KovaraTest::Press(hDialog, IDCANCEL);
                                        KovaraTest::Press(hDialog, 101);
                                    });
    EXPECT_NE(std::wstring::npos, strLog.find(L"cancel other\n")) << strLog;
    EXPECT_NE(std::wstring::npos, strLog.find(L"result 0\n")) << strLog;

    // onItemCallback true keeps it open; on the second press it ends the
    // dialog with 5.  The element arrives with its nine members and code 1.
    strLog = RunDriven(L"var d = new D(); d.holdOk = 2;"
                       L"Dialog.ElementInfo[] a = new Dialog.ElementInfo[2];"
                       L"a[0] = new Dialog.ElementInfo(\"e\", Dialog.itemEdit, Dialog.flagEndOfLine,"
                       L"  Dialog.editboxStyleNumber, 40, \"7\");"
                       L"a[1] = new Dialog.ElementInfo(\"ok\", Dialog.itemButton, Dialog.flagPositiveButton, 0, 0,"
                       L"  \"OK\", 0, 0, 0);"
                       L"d.setCustomItems(a); log(\"result \" + d.doModal());",
                       [](HWND hDialog) {
                           ::PostMessageW(hDialog, WM_COMMAND, MAKEWPARAM(100, EN_KILLFOCUS),
                                          reinterpret_cast<LPARAM>(::GetDlgItem(hDialog, 100)));
                           // holdOk starts at 2: the first press brings it to 1 and returns true,
                           // which keeps the dialog open; the second brings it to 0 and calls
                           // endDialog(5). The button's usual result 0 does not appear.
                           KovaraTest::Press(hDialog, 101);
                           KovaraTest::Press(hDialog, 101);
                       });
    // The posted loss of focus arrives as code 2. The members follow in order: type 2 (edit),
    // flags 1 (end of line), option 2 (number), width 40, text 7, then the value and both ends of
    // the range at 0.
    EXPECT_NE(std::wstring::npos, strLog.find(L"item e 2 1 2 40 7 0 0 0 code 2\n")) << strLog;
    // 256 is flagPositiveButton, and code 1 is the press.
    EXPECT_NE(std::wstring::npos, strLog.find(L"item ok 3 256 0 0 OK 0 0 0 code 1\n")) << strLog;
    EXPECT_NE(std::wstring::npos, strLog.find(L"result 5\n")) << strLog;
}

TEST_F(DialogClassTest, ElementValuesCaptionAndEnabling)
{
    // The process id makes the caption differ between test processes, and the first character
    // checks that text beyond ASCII survives.
    const std::wstring caption = L"値 " + std::to_wstring(::GetCurrentProcessId());
    // Filled on the driver's thread while the dialog is open and read after RunDriven, which joins
    // that thread first.
    struct Seen
    {
        std::wstring m_caption;
        bool m_bChecked = false;
        std::wstring m_text;
        bool m_bDisabled = false;
    } seen;
    // The caption, the check mark and the text are set before doModal, so they have to be kept
    // until the window is made. The items become controls 100 to 104 in the order of the array,
    // which is what the driver uses below.
    const std::wstring strScript =
        L"var d = new D(); d.disable = \"off\";"
        L"Dialog.ElementInfo[] a = new Dialog.ElementInfo[5];"
        L"a[0] = new Dialog.ElementInfo(\"e\", Dialog.itemEdit, Dialog.flagEndOfLine);"
        L"a[1] = new Dialog.ElementInfo(\"c\", Dialog.itemCheck, Dialog.flagEndOfLine, 0, 0, \"check\");"
        L"a[2] = new Dialog.ElementInfo(\"t\", Dialog.itemText, Dialog.flagEndOfLine, 0, 0, \"before\");"
        L"a[3] = new Dialog.ElementInfo(\"off\", Dialog.itemButton, 0, 0, 0, \"off\");"
        L"a[4] = new Dialog.ElementInfo(\"ok\", Dialog.itemButton, Dialog.flagPositiveButton, 0, 0, \"OK\");"
        L"d.setCustomItems(a); d.setItemIntegerAs(\"c\", 1); d.setItemStringAs(\"t\", \"shown\");"
        L"log(d.setCaption(\"" +
        caption +
        L"\")); log(\"result \" + d.doModal());"
        L"log(d.getInputIntegerAs(\"e\")); log(d.getInputStringAs(\"e\"));"
        L"log(d.getInputIntegerAs(\"zz\")); log(d.getInputStringAs(\"zz\")); log(d.getInputIntegerAs(\"c\"));";
    std::wstring strLog = RunDriven(strScript.c_str(), [&](HWND hDialog) {
        // The caption is set before the dialog shows, so it is read at once.
        seen.m_caption = KovaraTest::WindowText(hDialog);
        // The script set "c" to 1, and that shows as a check mark.
        seen.m_bChecked = ::IsDlgButtonChecked(hDialog, 101) == BST_CHECKED;
        seen.m_text = KovaraTest::ItemText(hDialog, 102);
        // onInitDialog turned this button off through enableItemAs, using the id in disable.
        seen.m_bDisabled = !::IsWindowEnabled(::GetDlgItem(hDialog, 103));
        KovaraTest::TypeText(hDialog, 100, L"42");
        KovaraTest::Press(hDialog, 104);
    });
    // The element events of the run aside.
    std::wstring strSteps;
    // Goes through the log line by line and keeps the lines that do not start with "item ". Focus
    // changes and typing raise such events too, and their number is not what this test is about.
    for (size_t nAt = 0; nAt < strLog.size();)
    {
        const size_t nEnd = strLog.find(L'\n', nAt);
        const std::wstring strLine = strLog.substr(nAt, nEnd - nAt + 1);
        if (strLine.rfind(L"item ", 0) != 0)
            strSteps += strLine;
        nAt = nEnd == std::wstring::npos ? strLog.size() : nEnd + 1;
    }
    EXPECT_EQ(L"true\ninit other " + caption + L"\nresult 0\n42\n42\n0\n<none>\n1\n", strSteps);
    EXPECT_EQ(caption, seen.m_caption);
    EXPECT_TRUE(seen.m_bChecked);
    EXPECT_EQ(L"shown", seen.m_text);
    EXPECT_TRUE(seen.m_bDisabled);
}

TEST_F(DialogClassTest, HandlersRunOnTheParentsThreadWhenItIsTheCallers)
{
    // ownWindow() runs on the script's thread, which is the test's, so the parent belongs to the
    // caller and the dialog runs there as well. The log says "main" where runs without a parent
    // say "other".
    std::wstring strLog = RunDriven(L"var d = new D(); d.setCustomItems(textAndOk(Dialog.flagPositiveButton));"
                                    L"log(\"result \" + d.doModal(0, ownWindow()));",
                                    [](HWND hDialog) { KovaraTest::Press(hDialog, IDCANCEL); });
    EXPECT_NE(std::wstring::npos, strLog.find(L"init main")) << strLog;
    EXPECT_NE(std::wstring::npos, strLog.find(L"cancel main\n")) << strLog;
    EXPECT_NE(std::wstring::npos, strLog.find(L"result 1\n")) << strLog;
}

TEST_F(DialogClassTest, AHandlersExceptionIsTracedAndTheNextHandlerRuns)
{
    // Made before the run so that it is there when the handler's exception is traced.
    TraceReader trace;
    std::wstring strLog = RunDriven(L"var d = new D(); d.raise = true;"
                                    L"d.setCustomItems(textAndOk(Dialog.flagPositiveButton));"
                                    L"log(\"result \" + d.doModal());",
                                    [](HWND hDialog) { KovaraTest::Press(hDialog, IDCANCEL); });
    // onInitDialog writes this line before it throws. The dialog stays up after the exception, so
    // the press of Esc still reaches onCancel and gives the usual 1.
    EXPECT_NE(std::wstring::npos, strLog.find(L"init other")) << strLog;
    EXPECT_NE(std::wstring::npos, strLog.find(L"cancel other\n")) << strLog;
    EXPECT_NE(std::wstring::npos, strLog.find(L"result 1\n")) << strLog;
    EXPECT_NE(std::string::npos, trace.Text().find("Exception: boom")) << trace.Text();
    EXPECT_EQ(L"", Pending()) << "the caller's context is untouched";
}

// Stops ---------------------------------------------------------------------------------------

TEST_F(DialogClassTest, StoppingTheMachineEndsAScriptThreadsDialog)
{
    // The two parents cover both ways to run a dialog: with null its handlers are on a thread of
    // their own, and with ownWindow() they are on the script thread that waits in doModal.
    for (const wchar_t *pwszParent : {L"null", L"ownWindow()"})
    {
        const std::wstring strScript =
            std::wstring(L"class T extends Thread { void run() { var d = new D();"
                         L" d.setCustomItems(textAndOk(Dialog.flagPositiveButton)); d.doModal(0, ") +
            pwszParent + L"); } } var t = new T(); t.start();";
        // Returns as soon as the thread is started, so the dialog is awaited separately. Its
        // handle must be found before the stop, or the machine could be stopped before there is a
        // dialog to end.
        EXPECT_EQ(L"", RunScript(strScript.c_str()));
        HWND hDialog = KovaraTest::WaitForDialogWithItem(100);
        ASSERT_NE(nullptr, hDialog) << pwszParent;
        EXPECT_TRUE(m_pMachine->StopScriptThreads()) << pwszParent;
        EXPECT_TRUE(KovaraTest::WaitGone(hDialog, 10000)) << pwszParent;
        // No script thread may be left, or the next round would start with one from this round.
        EXPECT_EQ(0u, m_pMachine->GetScriptThreadCount());
    }
}

// doModal's own answer to a stop of its context, with and without a parent
// of the calling thread.
TEST_F(DialogClassTest, AStopOfTheCallingContextEndsTheDialogWithOne)
{
    for (bool bParent : {false, true})
    {
        // The names of this run go with it, so hold(s) keeps the dialog for the worker thread to
        // use.
        EXPECT_EQ(L"", RunScript(L"var s = new D(); s.setCustomItems(textAndOk(Dialog.flagPositiveButton)); hold(s);"));
        VNObject *pDialog = g_pHeld;
        g_pHeld = nullptr;
        ASSERT_NE(nullptr, pDialog);
        // Stays at -100 if doModal gives no integer, which cannot be taken for the expected 1.
        std::atomic<int64_t> nResult{-100};
        // Made here and not in the worker, because this thread has to call Abort on it while the
        // worker is inside doModal.
        VNContext *pWorker = new VNContext(m_pMachine);
        std::thread worker([&] {
            // Called from the worker so that the parent belongs to the thread that calls doModal.
            // Without a parent the second argument is null.
            VNObject *pParent = bParent ? OwnWindow(pWorker, 0, nullptr, nullptr, 0) : nullptr;
            VNObject *apArguments[2] = {pWorker->NewInteger(0, VNInteger::kindInt64), pParent};
            VNObject *pResult =
                pWorker->CallMethodByName(pDialog, pDialog->Dereference()->GetClass(), L"doModal", apArguments, 2, 0);
            int64_t n = -200;
            if (pResult != nullptr && pResult->AsInteger(n))
                nResult = n;
            // The worker gives its values back through its own context before it ends; the context
            // is deleted only after the join.
            pWorker->ReleaseObject(pResult);
            pWorker->ReleaseObject(apArguments[0]);
            pWorker->ReleaseObject(pParent);
        });
        HWND hDialog = KovaraTest::WaitForDialogWithItem(100);
        // An EXPECT and not an ASSERT: returning here would destroy a std::thread that is still
        // joinable, which ends the whole process.
        EXPECT_NE(nullptr, hDialog) << bParent;
        pWorker->Abort();
        worker.join();
        EXPECT_EQ(1, nResult.load()) << bParent;
        // The window must be gone once doModal has returned, not some time later.
        EXPECT_FALSE(::IsWindow(hDialog)) << bParent;
        delete pWorker;
        // Gives up the count that hold() took.
        Free(pDialog);
    }
}

// Choosers ----------------------------------------------------------------------------------

class ChooserTest : public DialogClassTest
{
protected:
    void SetUp() override
    {
        DialogClassTest::SetUp();
        // At the drive's root: Wine's folder browser selects no folder
        // inside the user's profile.
        m_folder = L"C:\\vn_browse_" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(m_folder.c_str(), nullptr);
        // An empty file is enough, as the chooser only has to find the name. The handle is closed
        // at once so that the file is not kept open while the chooser runs.
        HANDLE hFile =
            ::CreateFileW((m_folder + L"\\pick.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
            ::CloseHandle(hFile);
    }
    void TearDown() override
    {
        ::DeleteFileW((m_folder + L"\\pick.txt").c_str());
        ::RemoveDirectoryW(m_folder.c_str());
        DialogClassTest::TearDown();
    }

    // The folder as a script text literal.
    std::wstring Literal() const
    {
        // Backslashes are doubled because the script's parser reads them as escapes: C:\vn becomes
        // "C:\\vn" with its quotes.
        std::wstring str = L"\"";
        for (wchar_t c : m_folder)
            str += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
        return str + L"\"";
    }

    // Runs the script while the driver finds a dialog for which the test
    // holds and works it; the log.
    std::wstring RunChooser(const std::wstring &strScript, const std::function<bool(HWND)> &test,
                            const std::function<void(HWND)> &drive)
    {
        // Written by the driver and read only after Join, like the locals that the drive functions
        // fill.
        bool bFound = false;
        KovaraTest::DriverThread driver([&] {
            HWND hDialog = KovaraTest::WaitForDialog(test);
            if (hDialog == nullptr)
                return;
            ::Sleep(300); // let the chooser fill its lists
            bFound = true;
            drive(hDialog);
            // The same way out as in RunDriven: a chooser that is still open after 30 seconds is
            // cancelled, so that RunScript can return.
            if (!KovaraTest::WaitGone(hDialog, 30000))
                ::PostMessageW(hDialog, WM_COMMAND, IDCANCEL, 0);
        });
        std::wstring strLog = RunScript(strScript.c_str());
        EXPECT_TRUE(driver.Join());
        EXPECT_TRUE(bFound) << "no chooser came up";
        return strLog;
    }

    std::wstring m_folder;
};

// Tells the chooser by its file-name field. The visibility check keeps the driver from working a
// window that is still being set up.
bool IsFileChooser(HWND hDialog)
{
    return KovaraTest::FileNameFieldOf(hDialog) != 0 && ::IsWindowVisible(hDialog);
}

bool IsFolderChooser(HWND hDialog)
{
    // FindWindowExW looks at direct children only, so the tree has to sit right in the dialog.
    return ::FindWindowExW(hDialog, nullptr, L"SysTreeView32", nullptr) != nullptr && ::IsWindowVisible(hDialog);
}

// The entries of the file-type list.
std::wstring FileTypes(HWND hDialog)
{
    HWND hList = ::GetDlgItem(hDialog, 0x470);
    std::wstring strTypes;
    const int nCount = hList != nullptr ? (int)::SendMessageW(hList, CB_GETCOUNT, 0, 0) : 0;
    for (int i = 0; i < nCount; i++)
    {
        wchar_t szText[256] = {0};
        // CB_GETLBTEXT takes no buffer size, so the length is asked first. Up to 254 characters
        // fit with the terminator; a longer entry is listed as an empty name, which still keeps
        // its place.
        if (::SendMessageW(hList, CB_GETLBTEXTLEN, i, 0) < 255)
            ::SendMessageW(hList, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(szText));
        strTypes += std::wstring(szText) + L"|";
    }
    return strTypes;
}

TEST_F(ChooserTest, FileChoosersGiveThePathOrEmptyTheString)
{
    std::wstring strTypes;
    std::wstring strLog =
        RunChooser(L"var s = new String(\"keep\"); log(Dialog.browseOpenFile(s, null, " + Literal() +
                       L", [\"Text\", \"*.txt\", \"All\", \"*.*\", \"odd\"])); log(s);",
                   &IsFileChooser, [&](HWND hDialog) {
                       strTypes = FileTypes(hDialog);
                       // Only the bare name is typed. The full path can come out right only if the
                       // chooser opened in the folder given as the third argument.
                       KovaraTest::TypeText(hDialog, KovaraTest::FileNameFieldOf(hDialog), L"pick.txt");
                       KovaraTest::Press(hDialog, IDOK);
                   });
    // The list is read in pairs of name and pattern, so the single "odd" at the end has no pattern
    // and is dropped.
    EXPECT_EQ(L"Text|All|", strTypes);
    // An ASSERT, because the next line cuts off these two characters, and substr throws on a
    // shorter log.
    ASSERT_EQ(L"0\n", strLog.substr(0, 2)) << strLog;
    // Both sides go through PathKey, so the test does not depend on the exact spelling in which
    // the chooser returns the path.
    EXPECT_EQ(KovaraTest::PathKey(m_folder + L"\\pick.txt") + L"\n", KovaraTest::PathKey(strLog.substr(2)));

    for (const wchar_t *pwszCall : {L"browseOpenFile", L"browseSaveFile"})
    {
        strLog = RunChooser(std::wstring(L"var s = new String(\"keep\"); log(Dialog.") + pwszCall + L"(s, null, " +
                                Literal() + L")); log(\"[\" + s + \"]\");",
                            &IsFileChooser, [](HWND hDialog) { KovaraTest::Press(hDialog, IDCANCEL); });
        // Cancelling returns 1 and also empties the string: "keep" is gone, and the brackets make
        // the empty text visible.
        EXPECT_EQ(L"1\n[]\n", strLog) << pwszCall;
    }
}

TEST_F(ChooserTest, FolderChooserGivesTheFolderOrOne)
{
    for (bool bConfirm : {true, false})
    {
        std::wstring strLog =
            RunChooser(L"var s = new String(\"keep\"); log(Dialog.browseDirectory(s, null, " + Literal() +
                           L")); log(\"[\" + s + \"]\");",
                       &IsFolderChooser, [&](HWND hDialog) {
                           // The browser selects the initial folder once it
                           // is set up, which a loaded machine may delay.
                           const std::wstring strName = KovaraTest::PathKey(m_folder.substr(3));
                           // Pressing OK too early would confirm some other folder. The loop waits
                           // up to 90 seconds for the tree to select the test's folder, compared
                           // by name without the leading "C:\". The unsigned difference of ticks
                           // stays right when the counter wraps. Cancelling needs no selection, so
                           // it skips the wait.
                           const DWORD nStart = ::GetTickCount();
                           while (bConfirm && KovaraTest::PathKey(KovaraTest::SelectedTreeItem(hDialog)) != strName &&
                                  ::GetTickCount() - nStart < 90000)
                               ::Sleep(50);
                           KovaraTest::Press(hDialog, bConfirm ? IDOK : IDCANCEL);
                       });
        // Confirming returns 0 and the folder's path; cancelling returns 1 and empties the string,
        // just as the file choosers do.
        if (bConfirm)
            EXPECT_EQ(L"0\n[" + KovaraTest::PathKey(m_folder) + L"]\n", KovaraTest::PathKey(strLog)) << strLog;
        else
            EXPECT_EQ(L"1\n[]\n", strLog);
    }
}

} // namespace

} // namespace VelnorTest
