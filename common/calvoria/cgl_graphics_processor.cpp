/*
 * Carries out a scenario's screen and layer tags on a numbered array of screens that the processor
 * owns and shows under a parent sprite. A tag handler reads its attributes through a TagReader,
 * finds its target by path from the selected screen, changes it and returns tagAdvance or tagWait.
 * Configure fills the sorted style table that new layers draw on. Changes to the screen array that
 * touch the parent's children run under the parent's lock. Saved screens come back in two steps:
 * RestoreState rebuilds the layers, then OnRestored finishes them and attaches them to the parent.
 */
#include "common/calvoria/cgl_graphics_processor.h"

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_text_encoding.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_shading_off.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_tone.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_sprite_movie.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <string>

namespace CalvoriaGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(CalvoriaGL::CGLGraphicsProcessor, CalvoriaGL::CGLLumicFuncProcessor)

CGLTagRecord *CGLGraphicsProcessor::s_pTagList = nullptr;

namespace {

using KovaraGL::KGLSprite;
using KovaraGL::KGLSpriteMovie;

struct TypeName
{
    const wchar_t *m_pwszName;
    int32_t m_nType;
};

// The names a tag or a configuration may give as layer_type. typeSubLayer has no name here, so
// text cannot select it.
const TypeName kTypeNames[] = {
    {L"layer", CGLGraphicsLayer::typeLayer},        {L"buf_layer", CGLGraphicsLayer::typeBufLayer},
    {L"layer_set", CGLGraphicsLayer::typeLayerSet}, {L"fb_vram", CGLGraphicsLayer::typeFbVram},
    {L"fb_ram", CGLGraphicsLayer::typeFbRam},       {L"fb_cpu", CGLGraphicsLayer::typeFbCpu},
};

// The type of the name, matched exactly, or the default.
int32_t TypeOfName(const wchar_t *pwszName, int32_t nDefault)
{
    // The null test sits inside the loop condition, so a missing attribute matches no entry and
    // falls through to the default.
    for (const TypeName &entry : kTypeNames)
        if (pwszName != nullptr && std::wcscmp(pwszName, entry.m_pwszName) == 0)
            return entry.m_nType;
    return nDefault;
}

// Accepts a null code element and treats it like a missing attribute, so null means "not given" to
// the callers. The overload for XML elements has no such test and needs a valid element.
const wchar_t *AttributeOf(CGLCode *pCode, const wchar_t *pwszName)
{
    const KSystem::KString *pValue = pCode != nullptr ? pCode->GetAttribute(pwszName) : nullptr;
    return pValue != nullptr ? CGLTextOf(*pValue) : nullptr;
}

const wchar_t *AttributeOf(KSystem::KXMLDocument *pElement, const wchar_t *pwszName)
{
    const KSystem::KString *pValue = pElement->GetAttribute(pwszName);
    return pValue != nullptr ? CGLTextOf(*pValue) : nullptr;
}

// A whole decimal number of 32 bits.
bool ParseDecimal(const wchar_t *pwszText, int32_t &nValue)
{
    // A refused text leaves nValue untouched. ReadStyleAttributes and Configure rely on that: they
    // pass the present value in and ignore the result.
    if (pwszText == nullptr || *pwszText == 0)
        return false;
    wchar_t *pwszEnd = nullptr;
    // wcstoll reports overflow through errno and does not reset it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    const long long n = std::wcstoll(pwszText, &pwszEnd, 10);
    // The end pointer must have moved and must stand on the terminator: "12" gives 12, while
    // "12px" and a lone "-" are refused. The range test refuses 3000000000, which fits long long
    // but not 32 bits.
    if (errno != 0 || pwszEnd == pwszText || *pwszEnd != 0 || n < INT32_MIN || n > INT32_MAX)
        return false;
    nValue = (int32_t)n;
    return true;
}

// UTF-16 units compared as unsigned numbers, a prefix first.
int CompareNames(const wchar_t *p, const wchar_t *q)
{
    // The terminator takes part in the comparison as 0, which is what puts a prefix first: "ab"
    // against "abc" meets 0 against 'c' and gives -1. The order must stay the same for storing and
    // finding styles, because both search the table by halving.
    for (;; ++p, ++q)
    {
        const uint16_t a = (uint16_t)*p, b = (uint16_t)*q;
        if (a != b)
            return a < b ? -1 : 1;
        if (a == 0)
            return 0;
    }
}

// The eight style attributes of the element over the style; absent or
// invalid values keep what they modify.
void ReadStyleAttributes(KSystem::KXMLDocument *pElement, CGLGraphicsLayer::LayerStyle &style)
{
    style.layer_type = TypeOfName(AttributeOf(pElement, L"layer_type"), style.layer_type);
    struct Field
    {
        const wchar_t *m_pwszName;
        int32_t *m_pValue;
    };
    const Field fields[] = {
        {L"priority", &style.priority}, {L"layer_width", &style.layer_width}, {L"layer_height", &style.layer_height},
        {L"offset_x", &style.offset_x}, {L"offset_y", &style.offset_y},       {L"pivot_x", &style.pivot_x},
        {L"pivot_y", &style.pivot_y},
    };
    // ParseDecimal writes through the pointer on success alone, so a style copied from the default
    // or from a ref keeps its values where the element is silent.
    for (const Field &field : fields)
        ParseDecimal(AttributeOf(pElement, field.m_pwszName), *field.m_pValue);
    style.reserved = 0;
}

// The name with the extension (its dot included) appended when it has none:
// nothing, or nothing but the dot, after the last dot of its last component.
KSystem::KString WithDefaultExtension(const KSystem::KString &strName, const wchar_t *pwszExtension)
{
    const std::wstring strText = CGLTextOf(strName);
    // A dot counts as the start of an extension when it lies in the last path component. In
    // "a.b/face" the last dot is at 1 and the component starts at 4, so the extension is added;
    // "a.b/face.png" is left as it is.
    const size_t nSeparator = strText.find_last_of(L"\\/");
    const size_t nStart = nSeparator == std::wstring::npos ? 0 : nSeparator + 1;
    const size_t nDot = strText.find_last_of(L'.');
    KSystem::KString strResult(strName);
    if (nDot == std::wstring::npos || nDot < nStart || nDot + 1 == strText.size())
        strResult += pwszExtension;
    return strResult;
}

// A ParentLock holds the parent sprite's lock when there is a parent.
class ParentLock
{
public:
    // m_bTaken records whether Lock succeeded, so that the destructor releases no lock it does not
    // hold. SetScreen holds one of these while DeleteScreen takes a second on the same parent, so
    // the sprite's lock has to allow nesting within a thread.
    explicit ParentLock(KGLSprite *pParent) : m_pParent(pParent), m_bTaken(pParent != nullptr && pParent->Lock(-1) == 0)
    {}
    ~ParentLock()
    {
        if (m_bTaken)
            m_pParent->Unlock();
    }
    // A copy would unlock the parent a second time for one Lock.
    ParentLock(const ParentLock &) = delete;
    ParentLock &operator=(const ParentLock &) = delete;

private:
    KGLSprite *m_pParent;
    bool m_bTaken;
};

// The cast is unchecked: the handlers below must be registered with, and called for, a
// CGLGraphicsProcessor.
CGLGraphicsProcessor *GraphicsOf(CGLLumicProcessor *pProcessor)
{
    return static_cast<CGLGraphicsProcessor *>(pProcessor);
}

// How the tags read their attributes.
class TagReader
{
public:
    // Keeps plain pointers for the length of one handler call. The thread may be null as far as
    // SkipRequested is concerned, but the processor is used without a test.
    TagReader(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
        : m_pGraphics(GraphicsOf(pProcessor)), m_pThread(pThread), m_pCode(pCode)
    {}
    bool Has(const wchar_t *pwszName) const { return AttributeOf(m_pCode, pwszName) != nullptr; }
    int64_t Int(const wchar_t *pwszName, int64_t nDefault) const
    {
        return m_pGraphics->EvaluateInteger(m_pThread, AttributeOf(m_pCode, pwszName), nDefault);
    }
    // A negative value gives 0; the low 32 bits count.
    uint32_t NonNegative(const wchar_t *pwszName, int64_t nDefault) const
    {
        return (uint32_t)std::max<int64_t>(Int(pwszName, nDefault), 0);
    }
    double Num(const wchar_t *pwszName, double rDefault) const
    {
        return m_pGraphics->EvaluateNumber(m_pThread, AttributeOf(m_pCode, pwszName), rDefault);
    }
    bool Bool(const wchar_t *pwszName, bool bDefault) const
    {
        return m_pGraphics->EvaluateBoolean(m_pThread, AttributeOf(m_pCode, pwszName), bDefault);
    }
    // Returns the expanded text by value. Callers that need a character pointer keep the string in
    // a local, since the pointer from CGLTextOf is good only as long as the string lives.
    KSystem::KString Text(const wchar_t *pwszName) const
    {
        return m_pGraphics->ExpandText(m_pThread, AttributeOf(m_pCode, pwszName));
    }
    // The attribute as written, without ExpandText. Class names, layer types, the loop mode and
    // the colour of shading_off are read this way, so variables in them are not expanded.
    const wchar_t *Raw(const wchar_t *pwszName) const { return AttributeOf(m_pCode, pwszName); }
    // Whether the thread may cut a wait of the kind short and the kernel
    // asks for it.
    bool SkipRequested(int nKind) const
    {
        CGLKernel *pKernel = m_pGraphics->GetKernel();
        return m_pThread != nullptr && pKernel != nullptr && m_pThread->IsSkippable(nKind) &&
               pKernel->IsSkipRequested(nKind);
    }
    // Tells the kernel that a wait was cut short. Handlers call it after they have brought the
    // sprite to its end state, and then return tagAdvance.
    void Skipped(int nKind) const
    {
        if (CGLKernel *pKernel = m_pGraphics->GetKernel())
            pKernel->OnWaitSkipped(nKind);
    }
    KGLSprite *Target() const { return m_pGraphics->FindTargetSprite(m_pThread, m_pCode); }

    CGLGraphicsProcessor *m_pGraphics;
    CGLThread *m_pThread;
    CGLCode *m_pCode;
};

// A screen that exists is left alone, and none of the other attributes is evaluated then. The type
// passed on falls back to typeFbRam and not to -1, so it replaces the layer_type of the named
// style even when the tag gives no layer_type. TagLayerCreate differs here: it falls back to -1
// and keeps the style's type.
int TagScreenInit(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    const uint32_t nScreen = tag.NonNegative(L"screen", 0);
    if (tag.m_pGraphics->GetScreen(nScreen) != nullptr)
        return tagAdvance;
    const int32_t nPriority = (int32_t)tag.Int(L"priority", 0);
    const bool bVisible = tag.Bool(L"visible", true);
    const KSystem::KString strStyle = tag.Text(L"style");
    const int32_t nType = TypeOfName(tag.Raw(L"layer_type"), CGLGraphicsLayer::typeFbRam);
    tag.m_pGraphics->CreateScreen(nScreen, nPriority, bVisible, CGLTextOf(strStyle), nType);
    return tagAdvance;
}

// With no attributes, screen 1 is copied over screen 0. The copy takes its priority from the tag,
// not from the source.
int TagScreenClone(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    const uint32_t nScreen = tag.NonNegative(L"screen", 0);
    const uint32_t nSource = tag.NonNegative(L"src_screen", 1);
    tag.m_pGraphics->CloneScreen(nScreen, nSource, (int32_t)tag.Int(L"priority", 0));
    return tagAdvance;
}

int TagScreenDelete(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    tag.m_pGraphics->DeleteScreen(tag.NonNegative(L"screen", 0));
    return tagAdvance;
}

int TagScreenSwap(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    const uint32_t nScreen = tag.NonNegative(L"screen", 0);
    tag.m_pGraphics->SwapScreens(nScreen, tag.NonNegative(L"src_screen", 1));
    return tagAdvance;
}

// Selecting a number with no screen clears the selection. Tags that look for a target then find
// none and do nothing until another screen is selected.
int TagScreenSelect(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    tag.m_pGraphics->SelectScreen(tag.NonNegative(L"screen", 0));
    return tagAdvance;
}

// The target is the parent of the new sprite, and a tag without a class creates nothing. A direct
// child of that parent with the same ID is replaced, so running the tag twice does not pile up
// sprites.
int TagLayerCreate(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    const wchar_t *pwszClass = tag.Raw(L"class");
    KGLSprite *pParent = pwszClass != nullptr ? tag.Target() : nullptr;
    if (pParent == nullptr)
        return tagAdvance;
    CGLGraphicsProcessor *pGraphics = tag.m_pGraphics;
    const int32_t nType = pGraphics->GetLayerType(pCode, -1);
    const KSystem::KString strStyle = tag.Text(L"style");
    const CGLGraphicsLayer::LayerStyle style = pGraphics->GetStyle(CGLTextOf(strStyle), nType);
    KGLSprite *pSprite = pGraphics->CreateSprite(pwszClass, style, pThread, pCode);
    if (pSprite == nullptr)
        return tagAdvance;
    // Looked up before AddChild, while the new sprite is not yet in the tree and cannot be found
    // in place of the old one. The parent test below spares a sprite of that ID that sits deeper
    // in the tree.
    KGLSprite *pOld = pParent->FindSpriteByID(CGLTextOf(pSprite->GetID()));
    pParent->AddChild(pSprite);
    if (pOld != nullptr && pOld != pSprite && pOld->GetParent() == pParent)
        pParent->RemoveChild(pOld);
    return tagAdvance;
}

int TagLayerImage(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(tag.Target());
    if (pLayer == nullptr)
        return tagAdvance;
    const KSystem::KString strFile = WithDefaultExtension(tag.Text(L"file"), L".qdi");
    const uint32_t nFade = tag.NonNegative(L"fade", 0);
    // The fade time is unsigned up to here, so a value above INT32_MAX is cut to it; a plain cast
    // would make it negative.
    pLayer->LoadLayerImage(CGLTextOf(strFile), (int32_t)std::min<uint32_t>(nFade, INT32_MAX));
    return tagAdvance;
}

int TagLayerDelete(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    KGLSprite *pSprite = tag.Target();
    // Screens belong to m_arrayScreens and have to go through DeleteScreen, which also clears the
    // selection and the slot. A tag without a layer attribute targets the current screen and
    // therefore deletes nothing.
    if (pSprite == nullptr || tag.m_pGraphics->IsScreen(pSprite))
        return tagAdvance;
    if (KGLSprite *pParent = pSprite->GetParent())
        pParent->RemoveChild(pSprite);
    return tagAdvance;
}

// Writes -1 for found and 0 for not found into the object that the result expression names.
// Without a layer attribute it answers whether a screen is selected.
int TagLayerExist(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    const wchar_t *pwszResult = tag.Raw(L"result");
    if (pwszResult == nullptr || tag.m_pGraphics->GetKernel() == nullptr)
        return tagAdvance;
    Velnor::VNObjectHolder value = tag.m_pGraphics->EvaluateValue(pThread, pwszResult);
    if (value.m_pValue != nullptr)
        value.m_pValue->SetInteger(tag.Target() != nullptr ? -1 : 0);
    return tagAdvance;
}

int TagLayerParameter(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    KGLSprite *pSprite = tag.Target();
    if (pSprite == nullptr)
        return tagAdvance;
    // A sprite that is not a CGLGraphicsLayer stores no style, so the default style supplies the
    // offsets and the base for its priority.
    CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(pSprite);
    tag.m_pGraphics->ApplyLayerParameters(
        pSprite, pLayer != nullptr ? pLayer->GetLayerStyle() : tag.m_pGraphics->m_styleDefault, pThread, pCode);
    return tagAdvance;
}

int TagLayerPreMove(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    if (CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(tag.Target()))
        pLayer->PrepareMove(tag.Bool(L"offset", false));
    return tagAdvance;
}

int TagLayerAddMove(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(tag.Target());
    if (pLayer == nullptr)
        return tagAdvance;
    CGLGraphicsLayer::MovePoint point;
    // The point starts as a copy of the layer's last parameter and the attributes overwrite parts
    // of it, so what the tag leaves out carries over. With a last x of 100 and only dx="20", the
    // point gets x 120.
    point.param = pLayer->GetLastParam();
    tag.m_pGraphics->ReadLayerParam(point.param, pLayer->GetLayerStyle(), pThread, pCode);
    point.time = tag.NonNegative(L"time", 1000);
    point.v0 = (float)tag.Num(L"v0", 1.0);
    point.v1 = (float)tag.Num(L"v1", 1.0);
    pLayer->AddMovePoint(point);
    return tagAdvance;
}

int TagLayerStartMove(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(tag.Target());
    if (pLayer == nullptr)
        return tagAdvance;
    const bool bOffset = tag.Bool(L"offset", false);
    const wchar_t *pwszLoop = tag.Raw(L"loop");
    // 0 stands for neither mode, 1 for "loop" and 2 for "turn". The words are matched exactly, and
    // other text counts as 0.
    uint32_t nLoop = 0;
    if (pwszLoop != nullptr && std::wcscmp(pwszLoop, L"loop") == 0)
        nLoop = 1;
    else if (pwszLoop != nullptr && std::wcscmp(pwszLoop, L"turn") == 0)
        nLoop = 2;
    pLayer->StartMove(nLoop, bOffset);
    return tagAdvance;
}

// Nothing is remembered between calls: each call tests anew whether the sprite still moves and
// answers tagWait while it does. The skip request is tested first, so a skip ends the move even
// while it is running.
int TagLayerWaitMove(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    KGLSprite *pSprite = tag.Target();
    if (pSprite == nullptr)
        return tagAdvance;
    CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(pSprite);
    const bool bAll = pLayer != nullptr && tag.Bool(L"all_layer", false);
    if (tag.SkipRequested(CGLLumicProcessor::waitEffect))
    {
        // The moves are finished before Skipped is reported and the thread goes on, so the next
        // tag does not meet a layer still in motion.
        if (pLayer != nullptr)
            pLayer->FinishMove(bAll, false);
        else
            pSprite->FlushOnceActions();
        tag.Skipped(CGLLumicProcessor::waitEffect);
        return tagAdvance;
    }
    const bool bMoving = pLayer != nullptr ? pLayer->IsMoving(bAll) : pSprite->IsAction();
    return bMoving ? tagWait : tagAdvance;
}

int TagLayerFlushMove(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    KGLSprite *pSprite = tag.Target();
    if (pSprite == nullptr)
        return tagAdvance;
    // For a plain sprite all_move chooses between flushing its actions and flushing the once
    // actions alone. A layer gets the same choice as the second argument of FinishMove, next to
    // all_layer, which a plain sprite has no use for.
    const bool bAllMoves = tag.Bool(L"all_move", false);
    if (CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(pSprite))
        pLayer->FinishMove(tag.Bool(L"all_layer", false), bAllMoves);
    else if (bAllMoves)
        pSprite->FlushActions();
    else
        pSprite->FlushOnceActions();
    return tagAdvance;
}

int TagLayerAddFilter(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    KGLSprite *pSprite = tag.Target();
    if (pSprite == nullptr)
        return tagAdvance;
    const KSystem::KString strName = tag.Text(L"filter");
    // AddFilter owns the filter and invalidates the whole sprite.
    pSprite->AddFilter(tag.m_pGraphics->CreateFilter(CGLTextOf(strName), pThread, pCode));
    return tagAdvance;
}

int TagLayerClearFilter(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    // Deletes the drawer when it is a listed filter, then every filter, and
    // invalidates the sprite.
    if (KGLSprite *pSprite = tag.Target())
        pSprite->RemoveAllFilters();
    return tagAdvance;
}

int TagLayerOperate(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    KGLSprite *pSprite = tag.Target();
    if (pSprite == nullptr)
        return tagAdvance;
    const KSystem::KString strOperation = tag.Text(L"operate");
    // The result of the operation is the result of the tag; this is how movie_wait holds the
    // thread.
    return tag.m_pGraphics->OperateSprite(pSprite, CGLTextOf(strOperation), pThread, pCode);
}

int TagLayerFreeze(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    if (KGLSprite *pSprite = tag.Target())
        pSprite->FreezeBuffer();
    return tagAdvance;
}

int TagLayerDefrost(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const TagReader tag(pProcessor, pThread, pCode);
    if (KGLSprite *pSprite = tag.Target())
        pSprite->DefrostBuffer();
    return tagAdvance;
}

// The table stores handlers as untyped pointers. Taking a CGLTagHandler here lets the compiler
// check the signature of a function before its type is lost, so new rows should go through this
// call too.
const void *Handler(CGLTagHandler pfnHandler)
{
    return reinterpret_cast<const void *>(pfnHandler);
}

// Characters a saved screen's Base64 text decodes from (white space and
// control characters are skipped, as the decoder does).
bool IsBase64Character(wchar_t ch)
{
    return (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z') || (ch >= L'0' && ch <= L'9') || ch == L'+' ||
           ch == L'/' || ch == L'=' || ch <= L' ';
}

} // namespace

// A new tag needs a handler above and a row here. tagCount sets the array's length, so it has to
// grow with the rows; more rows than tagCount do not compile.
CGLTagRecord CGLGraphicsProcessor::s_aTagRecords[tagCount] = {
    {L"screen_init", Handler(&TagScreenInit), nullptr},
    {L"screen_clone", Handler(&TagScreenClone), nullptr},
    {L"screen_delete", Handler(&TagScreenDelete), nullptr},
    {L"screen_swap", Handler(&TagScreenSwap), nullptr},
    {L"screen_select", Handler(&TagScreenSelect), nullptr},
    {L"layer_create", Handler(&TagLayerCreate), nullptr},
    {L"layer_image", Handler(&TagLayerImage), nullptr},
    {L"layer_delete", Handler(&TagLayerDelete), nullptr},
    {L"layer_exist", Handler(&TagLayerExist), nullptr},
    {L"layer_parameter", Handler(&TagLayerParameter), nullptr},
    {L"layer_pre_move", Handler(&TagLayerPreMove), nullptr},
    {L"layer_add_move", Handler(&TagLayerAddMove), nullptr},
    {L"layer_start_move", Handler(&TagLayerStartMove), nullptr},
    {L"layer_wait_move", Handler(&TagLayerWaitMove), nullptr},
    {L"layer_flush_move", Handler(&TagLayerFlushMove), nullptr},
    {L"layer_add_filter", Handler(&TagLayerAddFilter), nullptr},
    {L"layer_clear_filter", Handler(&TagLayerClearFilter), nullptr},
    {L"layer_operate", Handler(&TagLayerOperate), nullptr},
    {L"layer_freeze", Handler(&TagLayerFreeze), nullptr},
    {L"layer_defrost", Handler(&TagLayerDefrost), nullptr},
};

// Starts with no display target: screens made before SetDisplayTarget get a null buffer provider
// and are attached to no parent. Screens made by screen_init default to typeFbRam, while the
// initial screen has typeLayer until Configure reads an init_screen element.
CGLGraphicsProcessor::CGLGraphicsProcessor()
    : CGLLumicFuncProcessor(s_pTagList, L"graphics"), m_pBufferProvider(nullptr), m_pParentSprite(nullptr),
      m_nBasePriority(100), m_fInitScreen(0), m_iInitScreen(0), m_pCurrentScreen(nullptr),
      m_nMaxScreenBytes(CGLObject::maxSavedBytes)
{
    m_styleDefault.layer_type = CGLGraphicsLayer::typeFbRam;
    m_styleInitScreen.layer_type = CGLGraphicsLayer::typeLayer;
}

// The screens leave the parent sprite before their memory goes, so the parent must still exist at
// this point.
CGLGraphicsProcessor::~CGLGraphicsProcessor()
{
    ClearScene();
}

NSLObject *CGLGraphicsProcessor::CreateObject()
{
    return new CGLGraphicsProcessor;
}

void CGLGraphicsProcessor::Report(const wchar_t *pwszMessage)
{
    if (m_pKernel != nullptr)
        m_pKernel->ErrorOutput(pwszMessage);
}

// Screens --------------------------------------------------------------------------

bool CGLGraphicsProcessor::AcceptsScreen(uint32_t nScreen)
{
    // The limit bounds what GrowScreens may allocate, since the number comes from a script or a
    // saved state.
    if (nScreen < maxScreens)
        return true;
    const std::wstring strMessage = L"CGLGraphicsProcessor:error:screen " + std::to_wstring(nScreen) +
                                    L" is ignored (screens are numbered 0 to " + std::to_wstring(maxScreens - 1) +
                                    L")\n";
    Report(strMessage.c_str());
    return false;
}

// Makes the slot exist and never shrinks the array. Asking for screen 5 with two slots resizes to
// six, and the new ones are null. Callers check AcceptsScreen first; the number is widened before
// 1 is added so that the sum is not formed in 32 bits.
void CGLGraphicsProcessor::GrowScreens(uint32_t nScreen)
{
    if (nScreen >= m_arrayScreens.size())
        m_arrayScreens.resize((size_t)nScreen + 1);
}

// Null covers both a number beyond the array and an empty slot, so callers need no range check of
// their own.
CGLGraphicsLayer *CGLGraphicsProcessor::GetScreen(uint32_t nScreen) const
{
    return nScreen < m_arrayScreens.size() ? m_arrayScreens[nScreen].get() : nullptr;
}

bool CGLGraphicsProcessor::IsScreen(const KovaraGL::KGLSprite *pSprite) const
{
    // Empty slots hold null, so without the second test a null sprite would count as a screen.
    for (const auto &pScreen : m_arrayScreens)
        if (pScreen.get() == pSprite && pSprite != nullptr)
            return true;
    return false;
}

// Records the pointers without taking ownership. Screens that exist already are neither moved to
// the new parent nor given the new base priority, and DeleteScreen would detach them from the new
// parent, so set the target before creating screens. The parent must outlive the processor's use
// of it.
void CGLGraphicsProcessor::SetDisplayTarget(CGLBufferProvider *pProvider, KovaraGL::KGLSprite *pParent,
                                            int32_t nBasePriority)
{
    m_pBufferProvider = pProvider;
    m_pParentSprite = pParent;
    m_nBasePriority = nBasePriority;
}

// Takes ownership of pScreen in every case: a refused number deletes it on return. Whatever held
// the slot is deleted first, and if it was the selected screen the selection is cleared, not
// passed to the new one. The lock spans both steps, so others who take it do not see the slot
// between the two screens. The raw pointer stays usable after the move because the array now holds
// the object.
void CGLGraphicsProcessor::SetScreen(uint32_t nScreen, CGLGraphicsLayer *pScreen)
{
    std::unique_ptr<CGLGraphicsLayer> pOwned(pScreen);
    if (!AcceptsScreen(nScreen))
        return;
    ParentLock lock(m_pParentSprite);
    DeleteScreen(nScreen);
    GrowScreens(nScreen);
    m_arrayScreens[nScreen] = std::move(pOwned);
    if (m_pParentSprite != nullptr && pScreen != nullptr)
        m_pParentSprite->AttachChild(pScreen);
}

void CGLGraphicsProcessor::DeleteScreen(uint32_t nScreen)
{
    ParentLock lock(m_pParentSprite);
    CGLGraphicsLayer *pScreen = GetScreen(nScreen);
    if (pScreen == nullptr)
        return;
    // The order matters: the parent and m_pCurrentScreen hold plain pointers to the layer, so both
    // must let go before reset() deletes it.
    if (m_pParentSprite != nullptr)
        m_pParentSprite->DetachChild(pScreen);
    if (m_pCurrentScreen == pScreen)
        m_pCurrentScreen = nullptr;
    m_arrayScreens[nScreen].reset();
}

// The priority counts from the base: 5 with the initial base of 100 gives 105. Visibility and
// priority are set while the layer has no parent, so it is attached in its final state.
void CGLGraphicsProcessor::CreateScreen(uint32_t nScreen, int32_t nPriority, bool bVisible, const wchar_t *pwszStyle,
                                        int32_t nType)
{
    if (!AcceptsScreen(nScreen))
        return;
    CGLGraphicsLayer *pScreen = CreateLayer(pwszStyle, nType);
    if (pScreen == nullptr)
        return;
    if (pScreen->IsVisible() != bVisible)
        pScreen->SetVisible(bVisible);
    pScreen->ChangePriority(nPriority + m_nBasePriority);
    SetScreen(nScreen, pScreen);
}

void CGLGraphicsProcessor::CloneScreen(uint32_t nScreen, uint32_t nSource, int32_t nPriority)
{
    // The copy is made before SetScreen empties the target slot, so cloning a screen onto its own
    // number works as well.
    CGLGraphicsLayer *pSource = GetScreen(nSource);
    if (pSource == nullptr || !AcceptsScreen(nScreen))
        return;
    CGLGraphicsLayer *pCopy = dynamic_cast<CGLGraphicsLayer *>(pSource->Duplicate());
    if (pCopy == nullptr)
        return;
    pCopy->ChangePriority(nPriority + m_nBasePriority);
    SetScreen(nScreen, pCopy);
}

// Takes the final priority. The base is not added here, unlike in CreateScreen and CloneScreen.
void CGLGraphicsProcessor::SetScreenPriority(uint32_t nScreen, int32_t nPriority)
{
    if (CGLGraphicsLayer *pScreen = GetScreen(nScreen))
        pScreen->ChangePriority(nPriority);
}

void CGLGraphicsProcessor::SetScreenVisible(uint32_t nScreen, bool bVisible)
{
    if (CGLGraphicsLayer *pScreen = GetScreen(nScreen))
        pScreen->SetVisible(bVisible);
}

void CGLGraphicsProcessor::SelectScreen(uint32_t nScreen)
{
    m_pCurrentScreen = GetScreen(nScreen);
}

// Exchanges the owning pointers in the slots and nothing else. The parent's children and the
// priorities stay as they were, and m_pCurrentScreen keeps pointing at the same layer, which now
// answers to the other number. Either slot may be empty, so a swap can also move a screen to a
// free number.
void CGLGraphicsProcessor::SwapScreens(uint32_t nScreen, uint32_t nOther)
{
    if (!AcceptsScreen(nScreen) || !AcceptsScreen(nOther))
        return;
    GrowScreens(std::max(nScreen, nOther));
    std::swap(m_arrayScreens[nScreen], m_arrayScreens[nOther]);
}

KovaraGL::KGLSprite *CGLGraphicsProcessor::FindSprite(const wchar_t *pwszPath)
{
    return m_pCurrentScreen != nullptr ? CGLGraphicsLayer::FindSpriteByPath(m_pCurrentScreen, pwszPath) : nullptr;
}

CGLGraphicsLayer *CGLGraphicsProcessor::FindLayer(const wchar_t *pwszPath)
{
    return dynamic_cast<CGLGraphicsLayer *>(FindSprite(pwszPath));
}

// No selected screen means no target, whatever path the tag gives. A missing or empty layer
// attribute means the selected screen itself; otherwise the attribute is expanded and looked up
// below that screen.
KovaraGL::KGLSprite *CGLGraphicsProcessor::FindTargetSprite(CGLThread *pThread, CGLCode *pCode)
{
    if (m_pCurrentScreen == nullptr)
        return nullptr;
    const wchar_t *pwszLayer = AttributeOf(pCode, L"layer");
    if (pwszLayer == nullptr || *pwszLayer == 0)
        return m_pCurrentScreen;
    const KSystem::KString strPath = ExpandText(pThread, pwszLayer);
    return FindSprite(CGLTextOf(strPath));
}

// Styles ---------------------------------------------------------------------------

const CGLGraphicsLayer::LayerStyle *CGLGraphicsProcessor::FindStyle(const wchar_t *pwszName) const
{
    // A null name is looked up as the empty name, under which Configure stores the default style.
    // The result points into the table, and a later StoreStyle may move the entries, so copy the
    // style before storing.
    const wchar_t *pwszSafe = pwszName != nullptr ? pwszName : L"";
    const auto it = std::lower_bound(m_tableStyles.begin(), m_tableStyles.end(), pwszSafe,
                                     [](const std::pair<KSystem::KString, LayerStyle> &entry, const wchar_t *pwszKey) {
                                         return CompareNames(CGLTextOf(entry.first), pwszKey) < 0;
                                     });
    return it != m_tableStyles.end() && CompareNames(CGLTextOf(it->first), pwszSafe) == 0 ? &it->second : nullptr;
}

void CGLGraphicsProcessor::StoreStyle(const wchar_t *pwszName, const LayerStyle &style)
{
    const wchar_t *pwszSafe = pwszName != nullptr ? pwszName : L"";
    const auto it = std::lower_bound(m_tableStyles.begin(), m_tableStyles.end(), pwszSafe,
                                     [](const std::pair<KSystem::KString, LayerStyle> &entry, const wchar_t *pwszKey) {
                                         return CompareNames(CGLTextOf(entry.first), pwszKey) < 0;
                                     });
    // An existing name is overwritten, so the last definition wins. A new one goes in at the lower
    // bound, which keeps the table sorted as the search needs it.
    if (it != m_tableStyles.end() && CompareNames(CGLTextOf(it->first), pwszSafe) == 0)
        it->second = style;
    else
        m_tableStyles.insert(it, std::make_pair(KSystem::KString(pwszSafe), style));
}

// A named style replaces the default as a whole; the two are not merged field by field. An unknown
// name silently gives the default. nType then replaces the type unless it is -1, which means "keep
// the style's".
CGLGraphicsLayer::LayerStyle CGLGraphicsProcessor::GetStyle(const wchar_t *pwszName, int32_t nType) const
{
    LayerStyle style = m_styleDefault;
    if (const LayerStyle *pNamed = FindStyle(pwszName))
        style = *pNamed;
    if (nType != -1)
        style.layer_type = nType;
    return style;
}

void CGLGraphicsProcessor::Configure(KSystem::KXMLDocument *pConfiguration)
{
    KSystem::KXMLDocument *pGraphics = pConfiguration != nullptr ? pConfiguration->GetChild(L"graphics") : nullptr;
    if (pGraphics == nullptr)
        return;
    if (KSystem::KXMLDocument *pStyles = pGraphics->GetChild(L"styles"))
    {
        m_tableStyles.clear();
        // The attributes of the styles element change the default first, since the styles below
        // start from it. The default is not reset beforehand, so values from an earlier
        // configuration stay where the element is silent.
        ReadStyleAttributes(pStyles, m_styleDefault);
        StoreStyle(L"", m_styleDefault);
        for (uint32_t i = 0; i < pStyles->GetChildCount(); ++i)
        {
            KSystem::KXMLDocument *pStyle = pStyles->GetChildAt(i);
            if (pStyle == nullptr || pStyle->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
                CompareNames(CGLTextOf(pStyle->GetTag()), L"style") != 0)
                continue;
            const wchar_t *pwszId = AttributeOf(pStyle, L"id");
            if (pwszId == nullptr)
                continue;
            LayerStyle style = m_styleDefault;
            const wchar_t *pwszRef = AttributeOf(pStyle, L"ref");
            // A ref finds styles stored so far, so a style must come after the one it refers to;
            // an unknown ref leaves the default as the start. The style is copied out here because
            // StoreStyle below may move the table's entries.
            if (const LayerStyle *pRef = pwszRef != nullptr ? FindStyle(pwszRef) : nullptr)
                style = *pRef;
            ReadStyleAttributes(pStyle, style);
            StoreStyle(pwszId, style);
        }
    }
    KSystem::KXMLDocument *pInit = pGraphics->GetChild(L"init_screen");
    // ResetScenario tests this flag, so a configuration without init_screen switches the initial
    // screen off. A configuration with no graphics element returns earlier and leaves the flag as
    // it was.
    m_fInitScreen = pInit != nullptr ? 1 : 0;
    if (pInit == nullptr)
        return;
    m_iInitScreen = 0;
    ParseDecimal(AttributeOf(pInit, L"screen"), m_iInitScreen);
    const wchar_t *pwszStyle = AttributeOf(pInit, L"style");
    const LayerStyle *pStyle = pwszStyle != nullptr ? FindStyle(pwszStyle) : nullptr;
    m_styleInitScreen = pStyle != nullptr ? *pStyle : m_styleDefault;
}

// Layers ---------------------------------------------------------------------------

CGLGraphicsLayer *CGLGraphicsProcessor::CreateLayer(const wchar_t *pwszStyle, int32_t nType)
{
    CGLGraphicsLayer *pLayer = new CGLGraphicsLayer;
    // The style comes before SetupBuffer, which takes the buffer size from the style stored in the
    // layer.
    pLayer->SetLayerStyle(GetStyle(pwszStyle, nType));
    pLayer->SetupBuffer(m_pBufferProvider);
    return pLayer;
}

// Names other than "movie", null included, give a CGLGraphicsLayer. The "image" class is such a
// layer too and differs only in what LoadSpriteContent puts into it.
KovaraGL::KGLSprite *CGLGraphicsProcessor::CreateSpriteOfClass(const wchar_t *pwszClass)
{
    if (pwszClass != nullptr && std::wcscmp(pwszClass, L"movie") == 0)
        return new KGLSpriteMovie;
    return new CGLGraphicsLayer;
}

// Returns -1 for a class that has no content to load or for a null sprite, 0 when the file was
// loaded or none was named, and statusFailed after reporting a file that could not be opened.
// CreateSprite does not act on the result, so a bad file name still yields a sprite.
int CGLGraphicsProcessor::LoadSpriteContent(KovaraGL::KGLSprite *pSprite, const wchar_t *pwszClass, CGLThread *pThread,
                                            CGLCode *pCode)
{
    const TagReader tag(this, pThread, pCode);
    const bool bImage = pwszClass != nullptr && std::wcscmp(pwszClass, L"image") == 0;
    const bool bMovie = pwszClass != nullptr && std::wcscmp(pwszClass, L"movie") == 0;
    if ((!bImage && !bMovie) || pSprite == nullptr)
        return -1;
    if (!tag.Has(L"file"))
        return 0;
    const KSystem::KString strFile = WithDefaultExtension(tag.Text(L"file"), bImage ? L".qdi" : L".qvd");
    std::wstring strMessage;
    if (bImage)
    {
        CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(pSprite);
        if (pLayer != nullptr && pLayer->LoadLayerImage(CGLTextOf(strFile), 0) == 0)
            return 0;
        strMessage = std::wstring(L"CGLGraphicsProcessor:error:image レイヤーへ \"") + CGLTextOf(strFile) +
                     L"\" の読み込みに失敗しました。\n";
    }
    else
    {
        KGLSpriteMovie *pMovie = dynamic_cast<KGLSpriteMovie *>(pSprite);
        if (pMovie != nullptr && pMovie->OpenMovieFile(CGLTextOf(strFile)) == 0)
            return 0;
        strMessage = std::wstring(L"CGLGraphicsProcessor:error:movie レイヤーで \"") + CGLTextOf(strFile) +
                     L"\" を開けませんでした。\n";
    }
    Report(strMessage.c_str());
    return KSystem::statusFailed;
}

// Returns a sprite without a parent, which the caller has to place in the tree. The parameters
// come after the style and the content because attributes the tag leaves out are filled from the
// sprite's present state. The ID is set last; TagLayerCreate reads it to find the sprite to
// replace.
KovaraGL::KGLSprite *CGLGraphicsProcessor::CreateSprite(const wchar_t *pwszClass, const LayerStyle &style,
                                                        CGLThread *pThread, CGLCode *pCode)
{
    KGLSprite *pSprite = CreateSpriteOfClass(pwszClass);
    if (pSprite == nullptr)
        return nullptr;
    if (CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(pSprite))
    {
        pLayer->SetLayerStyle(style);
        pLayer->SetupBuffer(m_pBufferProvider);
    }
    else
    {
        CGLGraphicsLayer::SetSpriteStyle(pSprite, style);
        CGLGraphicsLayer::SetupLayerBuffer(style, pSprite, m_pBufferProvider);
    }
    LoadSpriteContent(pSprite, pwszClass, pThread, pCode);
    ApplyLayerParameters(pSprite, style, pThread, pCode);
    const KSystem::KString strId = ExpandText(pThread, AttributeOf(pCode, L"id"));
    pSprite->SetID(CGLTextOf(strId));
    return pSprite;
}

void CGLGraphicsProcessor::ApplyLayerParameters(KovaraGL::KGLSprite *pSprite, const LayerStyle &style,
                                                CGLThread *pThread, CGLCode *pCode)
{
    if (pSprite == nullptr)
        return;
    const TagReader tag(this, pThread, pCode);
    if (CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(pSprite))
    {
        // A layer starts from its last parameter and stores the result through SetLayerParam.
        // Other sprites keep no such record, so theirs is read from the sprite and written back to
        // it.
        LayerParam param = pLayer->GetLastParam();
        ReadLayerParam(param, style, pThread, pCode);
        pLayer->SetLayerParam(param);
    }
    else
    {
        LayerParam param = CGLGraphicsLayer::ReadSpriteParam(pSprite);
        ReadLayerParam(param, style, pThread, pCode);
        CGLGraphicsLayer::ApplySpriteParam(pSprite, param);
    }
    if (tag.Has(L"visible"))
    {
        const bool bVisible = tag.Bool(L"visible", pSprite->IsVisible());
        if (bVisible != pSprite->IsVisible())
            pSprite->SetVisible(bVisible);
    }
    if (tag.Has(L"priority"))
    {
        // The tag's priority counts from the base plus the style's own: 100 + 10 with priority="5"
        // gives 115. The default passed to Int is the present priority less that base, so a value
        // that cannot be evaluated keeps what the sprite has. The sums are 64-bit so that they
        // cannot overflow on the way.
        const int64_t nBase = (int64_t)m_nBasePriority + style.priority;
        const int64_t nPriority = nBase + tag.Int(L"priority", pSprite->GetPriority() - nBase);
        pSprite->ChangePriority((int32_t)nPriority);
    }
}

// Overwrites in param the values the tag gives and keeps the others. x and y are written relative
// to the style's offset, while param holds them with the offset included. With offset_x 640 and
// param.x 740, a tag without x reads the default 100 and gets 740 back; x="10" gives 650, and
// dx="5" on top gives 655.
void CGLGraphicsProcessor::ReadLayerParam(LayerParam &param, const LayerStyle &style, CGLThread *pThread,
                                          CGLCode *pCode)
{
    const TagReader tag(this, pThread, pCode);
    double x = tag.Num(L"x", (double)param.x - style.offset_x) + style.offset_x;
    double y = tag.Num(L"y", (double)param.y - style.offset_y) + style.offset_y;
    x += tag.Num(L"dx", 0);
    y += tag.Num(L"dy", 0);
    param.x = (float)x;
    param.y = (float)y;
    param.sx = (float)tag.Num(L"sx", param.sx);
    param.sy = (float)tag.Num(L"sy", param.sy);
    param.rz = (float)tag.Num(L"rz", param.rz);
    // Transparency and the two filter values have a floor of 0 here and no upper limit.
    param.tr = (int32_t)std::max<int64_t>(tag.Int(L"tr", param.tr), 0);
    param.fp = (int32_t)std::max<int64_t>(tag.Int(L"fp", param.fp), 0);
    param.fp2 = (int32_t)std::max<int64_t>(tag.Int(L"fp2", param.fp2), 0);
}

int32_t CGLGraphicsProcessor::GetLayerType(CGLCode *pCode, int32_t nDefault)
{
    return TypeOfName(AttributeOf(pCode, L"layer_type"), nDefault);
}

// Returns a new filter that the caller owns, or null for an unknown name. A mask or tone file is
// optional, and the filter is returned whether or not loading it succeeds.
KovaraGL::KGLSpriteDrawer *CGLGraphicsProcessor::CreateFilter(const wchar_t *pwszName, CGLThread *pThread,
                                                              CGLCode *pCode)
{
    const TagReader tag(this, pThread, pCode);
    const std::wstring strName = pwszName != nullptr ? pwszName : L"";
    if (strName == L"transparency")
        return new KovaraGL::KGLSpriteFilterTransparencyDrawer;
    if (strName == L"alpha_mask")
    {
        KovaraGL::KGLSpriteFilterBlendAlpha *pFilter = new KovaraGL::KGLSpriteFilterBlendAlpha;
        if (tag.Has(L"alpha_file"))
            pFilter->LoadMask(CGLTextOf(WithDefaultExtension(tag.Text(L"alpha_file"), L".qdi")));
        pFilter->SetCoefficient((int32_t)tag.Int(L"alpha_coef", 256));
        return pFilter;
    }
    if (strName == L"tone_curve")
    {
        KovaraGL::KGLSpriteFilterTone *pFilter = new KovaraGL::KGLSpriteFilterTone;
        if (tag.Has(L"tone_file"))
            pFilter->LoadToneFile(CGLTextOf(WithDefaultExtension(tag.Text(L"tone_file"), L".tcf")));
        return pFilter;
    }
    if (strName == L"shading_off")
    {
        KovaraGL::KGLSpriteFilterShadingOff *pFilter = new KovaraGL::KGLSpriteFilterShadingOff;
        uint32_t rgbOver = 0;
        if (const wchar_t *pwszOver = tag.Raw(L"over_color"))
        {
            wchar_t *pwszEnd = nullptr;
            errno = 0;
            // Read as hexadecimal, with or without 0x: "ff8000" gives 0xFF8000. Unlike
            // ParseDecimal this accepts text after the digits and uses what came before it; text
            // without a leading number, or one too large, leaves the colour 0.
            const unsigned long long n = std::wcstoull(pwszOver, &pwszEnd, 16);
            if (errno == 0 && pwszEnd != pwszOver)
                rgbOver = (uint32_t)n;
        }
        pFilter->SetTransition(tag.Bool(L"transition", false), rgbOver);
        return pFilter;
    }
    return nullptr;
}

// Applies to movies alone; for other sprites, and for unknown operations, the thread simply
// advances. Of the operations, movie_wait is the one that can return tagWait.
int CGLGraphicsProcessor::OperateSprite(KovaraGL::KGLSprite *pSprite, const wchar_t *pwszOperation, CGLThread *pThread,
                                        CGLCode *pCode)
{
    KGLSpriteMovie *pMovie = dynamic_cast<KGLSpriteMovie *>(pSprite);
    if (pMovie == nullptr || pwszOperation == nullptr)
        return tagAdvance;
    const TagReader tag(this, pThread, pCode);
    const std::wstring strOperation = pwszOperation;
    if (strOperation == L"movie_play")
    {
        // The loop setting is made even when the movie has no player yet; playing needs one.
        pMovie->SetMovieLoop(tag.Bool(L"loop", false), -1, -1);
        if (pMovie->GetPlayer() != nullptr)
        {
            // Sends the video view and plays with no flags.
            pMovie->ResetEndOfDuration();
            pMovie->PlayMovie(0);
        }
    }
    else if (strOperation == L"movie_stop")
        pMovie->StopMovie();
    else if (strOperation == L"movie_wait")
    {
        // A skip stops the movie before the thread goes on, so that it does not play on behind the
        // following tags. Without a skip the thread waits as long as the movie reports that it
        // plays.
        if (tag.SkipRequested(waitEvent))
        {
            pMovie->StopMovie();
            tag.Skipped(waitEvent);
            return tagAdvance;
        }
        return pMovie->IsMoviePlaying() ? tagWait : tagAdvance;
    }
    return tagAdvance;
}

// Scenario life cycle ----------------------------------------------------------------

void CGLGraphicsProcessor::ResetScenario()
{
    if (m_fInitScreen == 0)
        return;
    // Checked before a layer is allocated. A negative configured number turns into a very large
    // unsigned one and is refused and reported here.
    if (!AcceptsScreen((uint32_t)m_iInitScreen))
        return;
    CGLGraphicsLayer *pScreen = new CGLGraphicsLayer;
    pScreen->SetLayerStyle(m_styleInitScreen);
    pScreen->SetupBuffer(m_pBufferProvider);
    SetScreen((uint32_t)m_iInitScreen, pScreen);
}

void CGLGraphicsProcessor::ClearScene()
{
    if (m_pParentSprite == nullptr || m_arrayScreens.empty())
        return;
    // One lock covers the loop and the clearing. Every screen is detached before the array deletes
    // it, as the parent would otherwise keep pointers to deleted children, and the selection goes
    // with them.
    ParentLock lock(m_pParentSprite);
    for (auto &pScreen : m_arrayScreens)
        if (pScreen != nullptr)
            m_pParentSprite->DetachChild(pScreen.get());
    m_arrayScreens.clear();
    m_pCurrentScreen = nullptr;
}

// Saved state ------------------------------------------------------------------------

int CGLGraphicsProcessor::SaveState(KSystem::KXMLDocument *pElement, CGLKernel *)
{
    if (pElement == nullptr)
        return KSystem::statusSuccess;
    ParentLock lock(m_pParentSprite);
    int nResult = KSystem::statusSuccess;
    for (uint32_t i = 0; i < m_arrayScreens.size(); ++i)
    {
        CGLGraphicsLayer *pScreen = m_arrayScreens[i].get();
        if (pScreen == nullptr)
            continue;
        KSystem::KSmartBuffer buffer;
        // A layer that fails to save marks the result as failed, but what it wrote is still stored
        // and the remaining screens are saved as well.
        if (pScreen->SaveObject(&buffer) != 0)
            nResult = KSystem::statusFailed;
        std::vector<uint8_t> bytes((size_t)buffer.GetLength());
        if (!bytes.empty())
            buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
        KSystem::KString strText;
        KSystem::EncodeBase64(strText, bytes.data(), (uint32_t)bytes.size());
        KSystem::KXMLDocument *pChild = pElement->CreateNode();
        if (pChild == nullptr)
            return KSystem::statusFailed;
        pChild->SetTag(L"screen");
        pChild->SetAttrInteger(L"index", i);
        pChild->SetAttribute(L"base64", CGLTextOf(strText));
        pElement->AddChildNode(pChild);
    }
    if (m_pCurrentScreen != nullptr)
    {
        // The selection is saved as a slot number, since a pointer means nothing after loading. -1
        // marks a selected layer that is in no slot, and the attribute is left out when nothing is
        // selected.
        int64_t nCurrent = -1;
        for (uint32_t i = 0; i < m_arrayScreens.size() && nCurrent < 0; ++i)
            if (m_arrayScreens[i].get() == m_pCurrentScreen)
                nCurrent = i;
        pElement->SetAttrInteger(L"current_screen", nCurrent);
    }
    return nResult;
}

// Rebuilds the layers without attaching them to the parent. OnRestored has to follow: it calls
// OnLoaded on each layer and makes it a child of the parent.
int CGLGraphicsProcessor::RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *)
{
    ClearScene();
    if (pElement == nullptr)
        return KSystem::statusSuccess;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            CompareNames(CGLTextOf(pChild->GetTag()), L"screen") != 0)
            continue;
        const wchar_t *pwszText = AttributeOf(pChild, L"base64");
        if (pwszText == nullptr)
            continue;
        const int64_t nIndex = pChild->GetAttrInteger(L"index", 0);
        // An index outside 32 bits is mapped to UINT32_MAX, so that AcceptsScreen refuses it. A
        // plain cast would wrap it onto some other screen's number.
        const uint32_t nScreen = nIndex < 0 || nIndex > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)nIndex;
        if (!AcceptsScreen(nScreen))
            continue;
        // Should two entries carry the same index, the later one replaces the earlier; the slot is
        // also empty if the entry turns out to be too large.
        DeleteScreen(nScreen);
        // The decoder stops at the first character outside the alphabet;
        // what it would produce is known before anything is decoded.
        int nLength = 0;
        uint64_t nCharacters = 0;
        while (pwszText[nLength] != 0 && IsBase64Character(pwszText[nLength]))
            nCharacters += pwszText[nLength++] > L' ' ? 1 : 0;
        // Four characters decode to at most three bytes, so 8 characters count as 6. White space
        // adds to nLength, which the decoder needs, but not to nCharacters. An oversized screen is
        // reported and skipped, and the loop goes on with the next.
        if (nCharacters / 4 * 3 > m_nMaxScreenBytes)
        {
            const std::wstring strMessage = L"CGLGraphicsProcessor:error:saved screen " + std::to_wstring(nScreen) +
                                            L" is above " + std::to_wstring(m_nMaxScreenBytes) +
                                            L" bytes and is left empty\n";
            Report(strMessage.c_str());
            continue;
        }
        KSystem::KArray<uint8_t> arrayBytes;
        KSystem::DecodeBase64(arrayBytes, pwszText, nLength);
        KSystem::KByteBuffer buffer;
        buffer.Resize(arrayBytes.GetLength());
        if (arrayBytes.GetLength() != 0)
            std::memcpy(buffer.GetBuffer(), arrayBytes.GetBuffer(), arrayBytes.GetLength());
        // LoadObject reads from the current position, so the buffer is put back to its first byte.
        buffer.Seek(0, 0);
        std::unique_ptr<CGLGraphicsLayer> pScreen(new CGLGraphicsLayer);
        pScreen->LoadObject(&buffer);
        GrowScreens(nScreen);
        m_arrayScreens[nScreen] = std::move(pScreen);
    }
    // A missing attribute gives -1, which becomes the largest unsigned number; GetScreen answers
    // null for it, and no screen is selected. This has to follow the loop because the selection
    // points at a layer built there.
    m_pCurrentScreen = GetScreen((uint32_t)pElement->GetAttrInteger(L"current_screen", -1));
    return KSystem::statusSuccess;
}

int CGLGraphicsProcessor::OnRestored(CGLKernel *)
{
    ParentLock lock(m_pParentSprite);
    for (auto &pScreen : m_arrayScreens)
    {
        if (pScreen == nullptr)
            continue;
        // OnLoaded runs before AttachChild, so a layer joins the displayed tree after it has
        // finished loading. The lock is held for the whole loop.
        pScreen->OnLoaded();
        if (m_pParentSprite != nullptr)
            m_pParentSprite->AttachChild(pScreen.get());
    }
    return KSystem::statusSuccess;
}

} // namespace CalvoriaGL
