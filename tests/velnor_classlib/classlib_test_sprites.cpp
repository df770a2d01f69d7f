/*
 * Gives test scripts native functions that drive KGLSprite objects directly, without a window
 * delivering the events. SetUpSpriteNatives walks a table that pairs each script name and
 * signature with a C++ function and defines them on the virtual machine. The functions unpack
 * their arguments by position, turn script objects back into sprites or listeners, call the
 * sprite, and report through a return value or the print log. Scripts observe effects through
 * helper classes: a child that logs its click handler, a sprite that records the calls made on it,
 * and an action that counts its deletions. The deletion count is a file-wide variable, so it is
 * shared by all scripts and contexts in the process.
 */
#include "classlib_test_natives.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"
#include "script_fixture.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_native_object_class.h"

#include <cstdio>

namespace ClassLibTest {

using namespace Velnor;
using KovaraGL::KGLSprite;

namespace {

void Log(const std::wstring &strText)
{
    VelnorTest::PrintLog::Instance().Append(strText.c_str());
}

// A child whose own left-button handler tells the log that it ran and
// answers as it was told.
class TestChildSprite : public KGLSprite
{
public:
    explicit TestChildSprite(bool bHandles) : m_bHandles(bHandles)
    {
        // The area is set here because NewTestTree adds the child without giving it a size of its
        // own.
        SetClickableRect(KovaraGL::KGLSpriteRect{0, 0, 100, 100});
    }
    bool OnLButtonDown(double, double, uint64_t) override
    {
        // Logged before the answer is given, so a child that was reached but declined can be told
        // apart from one that was never reached.
        Log(L"[child handler]\n");
        return m_bHandles;
    }

private:
    bool m_bHandles;
};

// Unwraps the native object held by a script argument and casts it to a sprite. The result can be
// null, so callers test it before use.
KGLSprite *SpriteAt(VNContext::KArgList &args, uint32_t nIndex)
{
    return KSystem::TypedCast<KGLSprite>(VNNativeObject::GetNativeObject(args.GetObjectAt(nIndex)));
}

// Unlike SpriteAt, this casts the dereferenced script value itself, not a native object held
// inside it: the listener is expected to be the script object in its role as a T. A missing or
// null argument gives null.
template <class T> T *ListenerAt(VNContext::KArgList &args, uint32_t nIndex)
{
    VNObject *pValue = args.GetObjectAt(nIndex);
    return KSystem::TypedCast<T>(pValue != nullptr ? pValue->Dereference() : nullptr);
}

// A root sprite owned by the script, with one child under (0, 0)-(99, 99).
VNObject *NewTestTree(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSprite *pRoot = new KGLSprite();
    // Without an argument the child declines the button, so the press can go on to whatever the
    // dispatch tries next.
    pRoot->AddChild(new TestChildSprite(args.GetBooleanAt(0, false)));
    return ClassLib::WrapSprite(pContext, pRoot, true);
}

// Hands the listener (argument 1) to the sprite (argument 0) through the
// sprite's attach operation of its kind.
template <class Listener, void (KGLSprite::*Attach)(Listener *)>
VNObject *AttachListener(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // The attach operation is a template argument, not a runtime one, so every instantiation has
    // the plain native signature that the table below stores.
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSprite *pSprite = SpriteAt(args, 0);
    Listener *pListener = ListenerAt<Listener>(args, 1);
    // Nothing is attached unless both arguments resolve. The boolean returned repeats this test
    // and says nothing about what the attach operation itself did.
    if (pSprite != nullptr && pListener != nullptr)
        (pSprite->*Attach)(pListener);
    return pContext->NewBoolean(pSprite != nullptr && pListener != nullptr);
}

// One frame step of the tree.
VNObject *StepFrame(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    // Stays 0 when the time argument is missing or null, so the frame is still stepped, with no
    // time elapsed.
    int64_t nElapsed = 0;
    VNObject *pValue = args.GetObjectAt(1);
    if (pValue != nullptr && pValue->Dereference() != nullptr)
        pValue->Dereference()->AsInteger(nElapsed);
    // The elapsed time is cut to 32 bits: 16 stays 16, while -1 would arrive as 4294967295.
    if (KGLSprite *pSprite = SpriteAt(args, 0))
        pSprite->UpdateFrame((uint32_t)nElapsed);
    return nullptr;
}

// Reads a 64-bit argument, for flags, codes and parameters that must not be narrowed to int. A
// missing or null value reads as 0.
int64_t LongAt(VNContext::KArgList &args, uint32_t nIndex)
{
    VNObject *pValue = args.GetObjectAt(nIndex);
    int64_t nValue = 0;
    if (pValue != nullptr && pValue->Dereference() != nullptr)
        pValue->Dereference()->AsInteger(nValue);
    return nValue;
}

// A mouse event through the sprite's dispatch: kind 0 move, 1 leave, 2 press,
// 3 release, 4 double click, 5 wheel (delta 120); whether it was handled.
VNObject *MouseEvent(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSprite *pSprite = SpriteAt(args, 0);
    const double x = args.GetNumberAt(2, 0.0), y = args.GetNumberAt(3, 0.0);
    const uint64_t nFlags = (uint64_t)LongAt(args, 4);
    bool bHandled = false;
    // Without a sprite no event is sent and the answer is false, the same as for an unhandled
    // event.
    if (pSprite != nullptr)
    {
        // A missing kind reads as 0 and is sent as a move at the given position.
        switch (args.GetIntegerAt(1, 0))
        {
        case 0:
            bHandled = pSprite->OnMouseMove(x, y, nFlags);
            break;
        case 1:
            // The leave call gives no result to pass on, so kind 1 answers false whatever the
            // listeners did.
            pSprite->OnMouseLeave(nFlags);
            break;
        case 2:
            bHandled = pSprite->OnButtonDown(x, y, nFlags);
            break;
        case 3:
            bHandled = pSprite->OnButtonUp(x, y, nFlags);
            break;
        case 4:
            bHandled = pSprite->OnButtonDblClk(x, y, nFlags);
            break;
        // Takes kind 5 and every other number not listed above, so a mistyped kind such as 9 also
        // turns the wheel.
        default:
            bHandled = pSprite->OnMouseWheel(120, x, y, nFlags);
            break;
        }
    }
    return pContext->NewBoolean(bHandled);
}

// A key event through the sprite's dispatch: kind 0 key down, 1 key up,
// 2 character, 3 end of composition; whether it was handled.
VNObject *KeyEvent(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSprite *pSprite = SpriteAt(args, 0);
    const uint64_t nCode = (uint64_t)LongAt(args, 2), nFlags = (uint64_t)LongAt(args, 3);
    bool bHandled = false;
    if (pSprite != nullptr)
    {
        switch (args.GetIntegerAt(1, 0))
        {
        case 0:
            bHandled = pSprite->OnKeyDown(nCode, nFlags);
            break;
        case 1:
            bHandled = pSprite->OnKeyUp(nCode, nFlags);
            break;
        case 2:
            // A character travels as a 32-bit value, so the upper half of the script's long is
            // dropped; the flags argument is not used for this kind.
            bHandled = pSprite->OnChar((uint32_t)nCode);
            break;
        // Any kind other than 0, 1 or 2 ends the composition; the code and flags are ignored.
        default:
            bHandled = pSprite->OnEndComposition();
            break;
        }
    }
    return pContext->NewBoolean(bHandled);
}

// Sends a command through the sprite's dispatch and returns whether it was handled. The script's
// order is command, parameter, code, priority, overwritable, which is also the order OnCommand
// receives; the last boolean is passed as 1 or 0.
VNObject *CommandEvent(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSprite *pSprite = SpriteAt(args, 0);
    // Held in a local so that the text pointer given to OnCommand stays valid for the whole call.
    KSystem::KString strCommand;
    args.GetStringAt(strCommand, 1, L"");
    const bool bHandled =
        pSprite != nullptr && pSprite->OnCommand(strCommand.GetTerminatedText(), LongAt(args, 2), LongAt(args, 3),
                                                 args.GetIntegerAt(4, 0), args.GetBooleanAt(5, false) ? 1 : 0);
    return pContext->NewBoolean(bHandled);
}

// The start of a composition with the engine's record filled beforehand;
// prints the record as the listener left it.
VNObject *ImeStart(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSprite *pSprite = SpriteAt(args, 0);
    KovaraGL::KGLCompositionRequest request{};
    // The position and area fields get the distinct values 1 to 6, so the printed line shows which
    // field a listener changed or mixed up with another.
    request.flags = 0;
    request.x = 1;
    request.y = 2;
    request.areaX = 3;
    request.areaY = 4;
    request.areaWidth = 5;
    request.areaHeight = 6;
    request.font = KovaraGL::KGLFontStyle{0, 12, L"Default"};
    // The record is a local, passed by address so that the listener can write into it; the pointer
    // is good only until this function returns.
    const bool bHandled = pSprite != nullptr && pSprite->OnStartComposition(&request);
    wchar_t wszLine[160];
    // Printed even without a sprite; the record is then as filled above, and the line starts "[ime
    // unhandled flags 0 start 1 2 area 3 4 5 6". A listener may leave the font face null, which
    // must not reach %ls.
    std::swprintf(wszLine, 160, L"[ime %ls flags %llu start %d %d area %d %d %d %d font %u %d %ls]\n",
                  bHandled ? L"handled" : L"unhandled", (unsigned long long)request.flags, request.x, request.y,
                  request.areaX, request.areaY, request.areaWidth, request.areaHeight, request.font.styles,
                  request.font.size, request.font.face != nullptr ? request.font.face : L"(none)");
    Log(wszLine);
    return pContext->NewBoolean(bHandled);
}

// A composition string (text, start, count, flags) through the dispatch.
VNObject *ImeString(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSprite *pSprite = SpriteAt(args, 0);
    KSystem::KString strText;
    args.GetStringAt(strText, 1, L"");
    // The record wants the flags first while the script passes them last, hence argument 4 ahead
    // of 2 and 3. strText owns the characters and has to outlive the dispatch below.
    KovaraGL::KGLCompositionString composition{(uint64_t)LongAt(args, 4), strText.GetTerminatedText(),
                                               args.GetIntegerAt(2, 0), args.GetIntegerAt(3, 0)};
    return pContext->NewBoolean(pSprite != nullptr && pSprite->OnCompositionString(&composition));
}

// Prints an action's mode, duration, flag words and the points of its
// curves that have any.
VNObject *ActionCurves(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    auto *pAction = KSystem::TypedCast<KovaraGL::KGLSpriteAction>(args.GetNativeObjectAt(0));
    // A wrong or empty argument leaves a line in the log, so the script's output shows it instead
    // of silently lacking the curves.
    if (pAction == nullptr)
    {
        Log(L"[no action]\n");
        return nullptr;
    }
    // With 32-bit values the longest possible line is 76 characters, newline included, so 96 is
    // enough. A longer format needs this checked again.
    wchar_t wszLine[96];
    std::swprintf(wszLine, 96, L"[mode %u duration %u absolute %#x offset %#x]\n", pAction->GetActionType(),
                  pAction->GetDuration(), pAction->GetAbsoluteFlags(), pAction->GetRelativeFlags());
    std::wstring strText = wszLine;
    // Appends one line per curve to strText, or nothing for an empty curve. The caller's at(i)
    // formats a single point, so curves with one, two or three numbers per point share this code;
    // two move points come out as "move (0 0 0) (10 5 0)".
    const auto points = [&strText](const wchar_t *pwszName, uint32_t nCount, auto at) {
        if (nCount == 0)
            return;
        strText += pwszName;
        for (uint32_t i = 0; i < nCount; i++)
            strText += L" (" + at(i) + L")";
        strText += L"\n";
    };
    // %g keeps six significant digits and drops trailing zeros: 1.0 prints as 1 and 0.25 as 0.25.
    const auto number = [](double v) {
        wchar_t wsz[32];
        std::swprintf(wsz, 32, L"%g", v);
        return std::wstring(wsz);
    };
    const auto &move = pAction->GetMoveCurve();
    points(L"move", move.GetLength(),
           [&](uint32_t i) { return number(move[i].x) + L" " + number(move[i].y) + L" " + number(move[i].z); });
    const auto &zoom = pAction->GetZoomCurve();
    points(L"zoom", zoom.GetLength(), [&](uint32_t i) { return number(zoom[i].x) + L" " + number(zoom[i].y); });
    // Pointers to the curves, matched by position with the names below. A curve added here needs
    // its name at the same index and a higher loop bound.
    const KSystem::KArray<double> *apValues[] = {&pAction->GetAngleCurve(), &pAction->GetTransparencyCurve(),
                                                 &pAction->GetFilterCurve(), &pAction->GetFilter2Curve()};
    const wchar_t *apwszNames[] = {L"angle", L"transparency", L"filter", L"filter2"};
    for (int c = 0; c < 4; c++)
        points(apwszNames[c], apValues[c]->GetLength(), [&](uint32_t i) { return number((*apValues[c])[i]); });
    Log(strText);
    return nullptr;
}

// A sprite that logs the single-sprite operations the by-ID family reaches
// on it (text, font, image, enable, scroll and check state) with their
// arguments, and answers each question with a value of its own, so that a
// script sees which sprite was reached and what it was given.
class RecordingSprite : public KGLSprite
{
public:
    // The answer carries the sprite's ID, so a sprite named "a" returns "text of a" and the script
    // can tell which sprite a lookup found.
    KSystem::KString GetText() override
    {
        Record(L"GetText");
        KSystem::KString strID = GetID();
        return KSystem::KString((std::wstring(L"text of ") + strID.GetTerminatedText()).c_str());
    }
    // Recorded only, not passed to the base class, so the sprite's real text stays as it was and
    // GetText does not reflect it. The other setters here work the same way.
    void SetText(const wchar_t *pwszText) override { Record(L"SetText " + Quoted(pwszText)); }
    void SetTextFont(const wchar_t *pwszFace, int32_t nSize) override
    {
        Record(L"SetTextFont " + Quoted(pwszFace) + L" " + std::to_wstring(nSize));
    }
    void SetSpriteImage(const wchar_t *pwszID, const wchar_t *pwszImage) override
    {
        Record(L"SetSpriteImage " + Quoted(pwszID) + L" " + Quoted(pwszImage));
    }
    // The answer is fixed at true and does not follow earlier SetEnable calls; IsButtonChecked
    // likewise ignores CheckButton.
    bool IsEnabled() override
    {
        Record(L"IsEnabled");
        return true;
    }
    void SetEnable(bool bEnable) override { Record(std::wstring(L"SetEnable ") + (bEnable ? L"true" : L"false")); }
    // The three scroll questions use bases 10, 20 and 30, so one number shows both question and
    // direction: direction 1 gives 11 here, 21 for the range and 31 for the page size.
    int32_t GetScrollPos(int nDir) override { return Answer(L"GetScrollPos", nDir, 10); }
    void SetScrollPos(int32_t nPos, int nDir) override { Record(L"SetScrollPos " + Pair(nPos, nDir)); }
    int32_t GetScrollRange(int nDir) override { return Answer(L"GetScrollRange", nDir, 20); }
    void SetScrollRange(int32_t nRange, int nDir) override { Record(L"SetScrollRange " + Pair(nRange, nDir)); }
    int32_t GetScrollPageSize(int nDir) override { return Answer(L"GetScrollPageSize", nDir, 30); }
    void SetScrollPageSize(int32_t nSize, int nDir) override { Record(L"SetScrollPageSize " + Pair(nSize, nDir)); }
    bool IsButtonChecked() override
    {
        Record(L"IsButtonChecked");
        return true;
    }
    void CheckButton(bool bCheck) override { Record(std::wstring(L"CheckButton ") + (bCheck ? L"true" : L"false")); }
    int CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth, uint64_t nFlags, bool bZBuffer,
                     bool bStereo, int nKind) override
    {
        // Each value after the size is labelled, giving for example "CreateBuffer 64 32 format 1
        // depth 24 flags 0 z true stereo false kind 0".
        Record(L"CreateBuffer " + std::to_wstring(nWidth) + L" " + std::to_wstring(nHeight) + L" format " +
               std::to_wstring(nFormat) + L" depth " + std::to_wstring(nDepth) + L" flags " + std::to_wstring(nFlags) +
               L" z " + (bZBuffer ? L"true" : L"false") + L" stereo " + (bStereo ? L"true" : L"false") + L" kind " +
               std::to_wstring(nKind));
        // Unlike the recorded calls above, this one goes on to the base class, whose result is
        // returned unchanged.
        return KGLSprite::CreateBuffer(nWidth, nHeight, nFormat, nDepth, nFlags, bZBuffer, bStereo, nKind);
    }
    // Every redraw request of the sprite or of a child passes here.
    void InvalidateRect(const KovaraGL::KGLSpriteRect *pRect) override
    {
        // Kept as a number apart from the recorded calls, so redraws caused by other operations do
        // not clutter the list that TakeCalls returns. The base class still gets the request.
        m_nInvalidations++;
        KGLSprite::InvalidateRect(pRect);
    }

    // The calls since the last time, "; " between them ("none" without any).
    std::wstring TakeCalls()
    {
        // Copied before the list is cleared, so each call is reported once and a second question
        // straight after answers "none". The redraw count is not touched.
        std::wstring strCalls = m_strCalls.empty() ? L"none" : m_strCalls;
        m_strCalls.clear();
        return strCalls;
    }

private:
    // A null pointer shows as "(null)" inside the quotes; building a std::wstring from null would
    // be undefined behaviour.
    static std::wstring Quoted(const wchar_t *pwszText)
    {
        return L"\"" + std::wstring(pwszText != nullptr ? pwszText : L"(null)") + L"\"";
    }
    static std::wstring Pair(int32_t nValue, int nDir)
    {
        return std::to_wstring(nValue) + L" " + std::to_wstring(nDir);
    }
    // The separator goes in only when something is already recorded, so two calls read
    // "SetScrollPos 5 1; IsEnabled" with no leading or trailing mark.
    void Record(const std::wstring &strCall) { m_strCalls += (m_strCalls.empty() ? L"" : L"; ") + strCall; }
    // A scroll question answers the base value plus the direction.
    int32_t Answer(const wchar_t *pwszName, int nDir, int32_t nBase)
    {
        // The inner parentheses are needed: they make a std::wstring first, since two plain
        // character pointers cannot be added.
        Record(pwszName + (L" " + std::to_wstring(nDir)));
        return nBase + nDir;
    }

    std::wstring m_strCalls;

public:
    // Public because InvalidationCount reads it directly. It only grows, so a script measures an
    // operation by the difference between two readings.
    int64_t m_nInvalidations = 0;
};

// A script-owned recording sprite with the ID.
VNObject *NewRecordingSprite(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strID;
    args.GetStringAt(strID, 0, L"");
    auto *pSprite = new RecordingSprite();
    pSprite->SetID(strID.GetTerminatedText());
    return ClassLib::WrapSprite(pContext, pSprite, true);
}

// The calls a recording sprite logged since the last question, as a String.
VNObject *RecordedCalls(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    // The dynamic cast gives null both for a missing sprite and for one of another class, such as
    // the root from newTestTree.
    auto *pSprite = dynamic_cast<RecordingSprite *>(SpriteAt(args, 0));
    // Asking also empties the record, so a script can call this once before the step under test to
    // discard earlier calls.
    return pContext->NewString(pSprite != nullptr ? pSprite->TakeCalls().c_str() : L"(no recording sprite)");
}

// The redraw requests a recording sprite received so far.
VNObject *InvalidationCount(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    auto *pSprite = dynamic_cast<RecordingSprite *>(SpriteAt(args, 0));
    // -1 marks an argument that is not a recording sprite, which keeps it distinct from a sprite
    // with 0 requests.
    return pContext->NewInteger(pSprite != nullptr ? pSprite->m_nInvalidations : -1, VNInteger::kindInt64);
}

// The animated quantities of a sprite's parameter block, position x, y, z,
// zoom x, y, angle and transparency, the numbers with 17 significant digits
// (what a peer needs to compare within 1e-9).
VNObject *ParameterLine(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSprite *pSprite = SpriteAt(args, 0);
    if (pSprite == nullptr)
        return pContext->NewString(L"(no sprite)");
    const KGLSprite::Parameter &param = pSprite->GetParameter();
    // Six doubles of at most 24 characters, seven-field spacing and an int fit in about 161
    // characters, so 256 leaves room.
    wchar_t wszLine[256];
    std::swprintf(wszLine, 256, L"%.17g %.17g %.17g %.17g %.17g %.17g %d", param.vDst.x, param.vDst.y, param.vDst.z,
                  param.vZoom.x, param.vZoom.y, param.zAngle, (int)param.nTransparency);
    return pContext->NewString(wszLine);
}

// A sprite action that counts its deletions.
int s_nCountingActionsDeleted = 0;

class CountingAction : public KovaraGL::KGLSpriteAction
{
public:
    // Runs through the virtual destructor, so the deletion is counted even when the owner holds
    // only a KGLSpriteAction pointer.
    ~CountingAction() override { ++s_nCountingActionsDeleted; }
};

// A new SpriteAction owning a counting action; the count starts again at 0.
VNObject *NewCountingAction(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // The count is shared by all counting actions. One left over from an earlier call that is
    // deleted after this point counts towards the new tally.
    s_nCountingActionsDeleted = 0;
    return ClassLib::WrapOwnedObject(pContext, L"SpriteAction", new CountingAction());
}

// Lets a script check ownership: the count is 0 while the new action lives and 1 once it has been
// deleted, and a second deletion of another such action would show as 2.
VNObject *CountingActionsDeleted(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewInteger(s_nCountingActionsDeleted, VNInteger::kindInt64);
}

// One row for each script function. The position of a parameter in the declared list must match
// the index its function reads: in mouseEvent, flags comes fifth and is read as argument 4. A null
// return type goes with the functions that return nullptr.
const struct
{
    const wchar_t *m_pwszName;
    const wchar_t *m_pwszReturnType;
    const wchar_t *m_pwszParameters;
    VNNativeMethod m_pfnNative;
} s_aSpriteNatives[] = {
    {L"newTestTree", L"Sprite", L"boolean childHandles = false", &NewTestTree},
    {L"attachTimer", L"boolean", L"Sprite sprite, SpriteTimer timer",
     &AttachListener<KovaraGL::KGLSpriteTimer, &KGLSprite::AttachTimer>},
    {L"attachMouseListener", L"boolean", L"Sprite sprite, SpriteMouseListener listener",
     &AttachListener<KovaraGL::KGLSpriteMouseListener, &KGLSprite::AttachMouseListener>},
    {L"attachKeyListener", L"boolean", L"Sprite sprite, SpriteKeyListener listener",
     &AttachListener<KovaraGL::KGLSpriteKeyListener, &KGLSprite::AttachKeyListener>},
    {L"stepFrame", nullptr, L"Sprite sprite, long ms", &StepFrame},
    {L"actionCurves", nullptr, L"NativeObject action", &ActionCurves},
    {L"mouseEvent", L"boolean", L"Sprite sprite, int kind, double x, double y, long flags", &MouseEvent},
    {L"keyEvent", L"boolean", L"Sprite sprite, int kind, long code, long flags", &KeyEvent},
    {L"commandEvent", L"boolean",
     L"Sprite sprite, String cmd, long param, long code, int priority, boolean overwritable", &CommandEvent},
    {L"imeStart", L"boolean", L"Sprite sprite", &ImeStart},
    {L"imeString", L"boolean", L"Sprite sprite, String text, int start, int count, long flags", &ImeString},
    {L"newRecordingSprite", L"Sprite", L"String id", &NewRecordingSprite},
    {L"recordedCalls", L"String", L"Sprite sprite", &RecordedCalls},
    {L"invalidationCount", L"long", L"Sprite sprite", &InvalidationCount},
    {L"parameterLine", L"String", L"Sprite sprite", &ParameterLine},
    {L"newCountingAction", L"SpriteAction", L"", &NewCountingAction},
    {L"countingActionsDeleted", L"int", L"", &CountingActionsDeleted},
};

} // namespace

void SetUpSpriteNatives(VNVirtualMachine *pMachine, VNContext *)
{
    // A context of its own serves the definitions, so the one passed in is left unused; it and the
    // tracer live only until this function returns.
    VNContext context(pMachine);
    KSystem::KParserErrorTracer tracer;
    for (const auto &native : s_aSpriteNatives)
        pMachine->DefineNativeFunction(&context, &tracer, native.m_pwszName, native.m_pwszReturnType,
                                       native.m_pwszParameters, native.m_pfnNative);
    // Chained here, so a caller that sets up the sprite functions gets the widget ones on the same
    // machine as well.
    SetUpWidgetNatives(pMachine);
}

} // namespace ClassLibTest
