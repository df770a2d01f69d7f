// The canvas text controller: its parameters over the lettering context and
// the decoration, and the rendering of the text into its cached image.
#include "threed/composer/extra/k3d_canvas_text.h"

#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_letterer.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cmath>
#include <cstring>

// Turns a set of text parameters into one cached image and hands that image to the canvas draw
// list. The setters write into the lettering context, the decoration and a few plain fields, and
// raise m_bDirty when a value really changes. CollectImages looks at that mark, runs RenderText if
// it is set, and then queues the cached image, if there is one. RenderText lays out and paints
// into a fresh image before it replaces the old one, and both it and DropImage clear the mark.
// Rendering works on copies of the context and decoration, so the stored parameters stay as they
// were set.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCanvasTextController, KovaraGL::K3DCanvasBasicController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;

// Row order is part of the contract: the rows are added in sequence and the param constants of the
// class number them from paramText = 6 to paramLinePitch = 29. A row inserted in the middle shifts
// the later ones away from their constants.
const Desc kTextParameters[] = {
    {L"text", SC::typeString, 0x1000, L"テキスト", nullptr, 0, 0, 0},
    {L"text_usage", SC::typeString, 0x100d, L"テキスト文法", nullptr, 0, 0, 0},
    {L"font", SC::typeString, 0x1004, L"フォント名", nullptr, 0, 0, 0},
    {L"font_size", SC::typeInteger, 0x1000, L"フォントサイズ", nullptr, 0, 0, 0},
    {L"text_color", SC::typeColor, 0x2000, L"文字色", nullptr, 0, 0, 0},
    {L"use_gradation", SC::typeBool, 0x2000, L"グラデーション有効", nullptr, 0, 0, 0},
    {L"gradation_color", SC::typeColor, 0x2000, L"グラデーション色", nullptr, 0, 0, 0},
    {L"border_width1", SC::typeInteger, 0x2000, L"文字縁幅1", nullptr, 0, 0, 0},
    {L"border_color1", SC::typeColor, 0x2000, L"文字縁色1", nullptr, 0, 0, 0},
    {L"border_width2", SC::typeInteger, 0x2000, L"文字縁幅2", nullptr, 0, 0, 0},
    {L"border_color2", SC::typeColor, 0x2000, L"文字縁色2", nullptr, 0, 0, 0},
    {L"shadow_alpha", SC::typeReal, 0x2040, L"文字影α", nullptr, 0, 0.0, 1.0},
    {L"shadow_color", SC::typeColor, 0x2000, L"文字影色", nullptr, 0, 0, 0},
    {L"shadow_offset_x", SC::typeInteger, 0x2000, L"文字影オフセットｘ", nullptr, 0, 0, 0},
    {L"shadow_offset_y", SC::typeInteger, 0x2000, L"文字影オフセットｙ", nullptr, 0, 0, 0},
    {L"line_width", SC::typeInteger, 0x3000, L"行幅", nullptr, 0, 0, 0},
    {L"text_align", SC::typeString, 0x300c, L"アライメント", nullptr, 0, 0, 0},
    {L"vert_center", SC::typeBool, 0x3000, L"垂直センタリング", nullptr, 0, 0, 0},
    {L"char_pitch", SC::typeInteger, 0x3000, L"文字ピッチ", L"※ 0 の時はデフォルトのピッチ", 0, 0, 0},
    {L"pitch_offset", SC::typeInteger, 0x3000, L"ピッチオフセット", nullptr, 0, 0, 0},
    {L"pitch_scale", SC::typeReal, 0x3040, L"ピッチスケール", nullptr, 0, 0.5, 2.0},
    {L"in_half_offset", SC::typeInteger, 0x3000, L"半角前ピッチ", nullptr, 0, 0, 0},
    {L"out_half_offset", SC::typeInteger, 0x3000, L"半角後ピッチ", nullptr, 0, 0, 0},
    {L"line_pitch", SC::typeInteger, 0x3000, L"行間", L"※ 0 の時はデフォルトの行間", 0, 0, 0},
};

// The position of a word is the value kept in m_nUsage; RenderText tests for 1, which is
// "c_string".
const wchar_t *const kUsages[] = {L"plain", L"c_string"};
// Positions are stored directly as typeAlignment, which RenderText compares with alignRight and
// alignCenter, so the order here has to follow those constants.
const wchar_t *const kAlignments[] = {L"left", L"right", L"center"};
const wchar_t *const kGroups[] = {L"基本設定", L"文字設定", L"文字装飾設定", L"文字配置設定"};

// The 32-bit image format of the rendered text.
constexpr uint32_t kTextImageFormat = 0x4000001;

// Matches the whole word, case included. Null and unknown words both give -1, which the callers
// take as "keep the present value".
int OptionIndex(const wchar_t *pwszText, const wchar_t *const *ppOptions, int nCount)
{
    if (pwszText == nullptr)
        return -1;
    for (int i = 0; i < nCount; ++i)
        if (std::wcscmp(pwszText, ppOptions[i]) == 0)
            return i;
    return -1;
}

// A colour vector brings no alpha here, so the top byte is forced to 255. The shadow colour does
// not go through this function because its alpha is a parameter of its own.
uint32_t OpaqueRGB(const K3DVector &v)
{
    return 0xFF000000u | (k3dVectorToRGB(v) & 0xFFFFFFu);
}

} // namespace

// The mark starts clear because there is no text yet and so nothing to render; the first changed
// parameter raises it. A zero rgbaShadow means no shadow until a shadow parameter is set, although
// the offset already stands at 1, 1.
K3DCanvasTextController::K3DCanvasTextController()
    : K3DCanvasBasicController(L"canvas_text"), m_nUsage(0), m_strFont(L"Default"), m_nFontSize(16),
      m_nLineWidth(10000), m_bVertCenter(1), m_bGradation(0), m_pImage(nullptr), m_bDirty(0), m_nRenderCount(0)
{
    for (const Desc &desc : kTextParameters)
        AddParameter(desc);
    m_decoration.rgbaBody = 0xFFFFFFFF;
    m_decoration.rgbaBorder = 0xFF000000;
    m_decoration.rgbaBorder2 = 0xFFFFFFFF;
    m_decoration.rgbaShadow = 0;
    m_decoration.ptShadow.x = 1;
    m_decoration.ptShadow.y = 1;
    m_gradation[0] = m_decoration.rgbaBody;
    m_gradation[1] = 0xFF00FFFF;
}

K3DCanvasTextController::~K3DCanvasTextController()
{
    // The controller owns the cached image.
    delete m_pImage;
}

NSLObject *K3DCanvasTextController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DCanvasTextController);
}

// T is deduced from both arguments, so a caller must pass exactly the field's type; this is why
// the setters cast to uint8_t, uint16_t or int32_t. Setting an equal value costs no rendering. The
// mark is not taken back when a value returns: font size 16 to 20 to 16 still renders once more.
template <typename T> void K3DCanvasTextController::Store(T &field, T value)
{
    if (field == value)
        return;
    field = value;
    m_bDirty = 1;
}

// Parameters -------------------------------------------------------------------------

void K3DCanvasTextController::GetParameterVector(K3DVector &v, int nIndex)
{
    switch (nIndex)
    {
    case paramTextColor:
        v = k3dRGBToVector(m_decoration.rgbaBody);
        return;
    // Only the second gradation colour is a parameter; the first is the text colour, copied in by
    // RenderText.
    case paramGradationColor:
        v = k3dRGBToVector(m_gradation[1]);
        return;
    case paramBorderColor1:
        v = k3dRGBToVector(m_decoration.rgbaBorder);
        return;
    case paramBorderColor2:
        v = k3dRGBToVector(m_decoration.rgbaBorder2);
        return;
    case paramShadowColor:
        v = k3dRGBToVector(m_decoration.rgbaShadow);
        return;
    default:
        K3DCanvasBasicController::GetParameterVector(v, nIndex);
    }
}

void K3DCanvasTextController::SetParameterVector(int nIndex, const K3DVector &v)
{
    switch (nIndex)
    {
    case paramTextColor:
        Store(m_decoration.rgbaBody, OpaqueRGB(v));
        return;
    case paramGradationColor:
        Store(m_gradation[1], OpaqueRGB(v));
        return;
    case paramBorderColor1:
        Store(m_decoration.rgbaBorder, OpaqueRGB(v));
        return;
    case paramBorderColor2:
        Store(m_decoration.rgbaBorder2, OpaqueRGB(v));
        return;
    case paramShadowColor:
        // Replaces the low 24 bits and keeps the alpha byte, so shadow_color and shadow_alpha can
        // be set in either order without one undoing the other.
        Store(m_decoration.rgbaShadow, (m_decoration.rgbaShadow & 0xFF000000u) | (k3dVectorToRGB(v) & 0xFFFFFFu));
        return;
    default:
        K3DCanvasBasicController::SetParameterVector(nIndex, v);
    }
}

double K3DCanvasTextController::GetParameterReal(int nIndex)
{
    if (nIndex == paramShadowAlpha)
        return (m_decoration.rgbaShadow >> 24) / 255.0;
    if (nIndex == paramPitchScale)
        return m_context.scalePitch / 65536.0;
    return K3DCanvasBasicController::GetParameterReal(nIndex);
}

void K3DCanvasTextController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramShadowAlpha)
    {
        const double a = std::rint(r * 255.0);
        // Clamps to 0..255 before the cast. With the default rounding mode 0.5 gives 127.5 and
        // then 128. A NaN fails both comparisons and ends up as 0.
        const uint32_t nAlpha = a >= 255.0 ? 255u : (a > 0.0 ? (uint32_t)a : 0u);
        Store(m_decoration.rgbaShadow, (m_decoration.rgbaShadow & 0xFFFFFFu) | (nAlpha << 24));
    }
    else if (nIndex == paramPitchScale)
    {
        const double s = std::rint(r * 65536.0);
        // Converting a double outside the int32_t range is undefined, so such values and
        // non-finite ones are ignored and the previous scale stays. A scale of 1.5 is stored as
        // 98304. The 0.5 to 2.0 range of the parameter table is not enforced here.
        if (std::isfinite(s) && s >= -2147483648.0 && s <= 2147483647.0)
            Store(m_context.scalePitch, (int32_t)s);
    }
    else
        K3DCanvasBasicController::SetParameterReal(nIndex, r);
}

int32_t K3DCanvasTextController::GetParameterInteger(int nIndex)
{
    switch (nIndex)
    {
    case paramFontSize:
        return m_nFontSize;
    case paramBorderWidth1:
        return m_decoration.widthBorder;
    case paramBorderWidth2:
        return m_decoration.widthBorder2;
    case paramShadowOffsetX:
        return m_decoration.ptShadow.x;
    case paramShadowOffsetY:
        return m_decoration.ptShadow.y;
    case paramLineWidth:
        return m_nLineWidth;
    case paramCharPitch:
        return m_context.pitchChar;
    case paramPitchOffset:
        return m_context.offsetChar;
    case paramInHalfOffset:
        return m_context.spaceWideToNarrow;
    case paramOutHalfOffset:
        return m_context.spaceNarrowToWide;
    case paramLinePitch:
        return m_context.pitchLine;
    default:
        return K3DCanvasBasicController::GetParameterInteger(nIndex);
    }
}

void K3DCanvasTextController::SetParameterInteger(int nIndex, int32_t n)
{
    switch (nIndex)
    {
    case paramFontSize:
        // Beyond this size one glyph alone would take hundreds of
        // megabytes: the previous size stays.
        if (n >= minFontSize && n <= maxFontSize)
            Store(m_nFontSize, n);
        return;
    case paramBorderWidth1:
        Store(m_decoration.widthBorder, n);
        return;
    case paramBorderWidth2:
        Store(m_decoration.widthBorder2, n);
        return;
    case paramShadowOffsetX:
        Store(m_decoration.ptShadow.x, n);
        return;
    case paramShadowOffsetY:
        Store(m_decoration.ptShadow.y, n);
        return;
    case paramLineWidth:
        Store(m_nLineWidth, n);
        return;
    case paramCharPitch:
        Store(m_context.pitchChar, n);
        return;
    case paramPitchOffset:
        Store(m_context.offsetChar, n);
        return;
    case paramInHalfOffset:
        Store(m_context.spaceWideToNarrow, n);
        return;
    case paramOutHalfOffset:
        Store(m_context.spaceNarrowToWide, n);
        return;
    case paramLinePitch:
        Store(m_context.pitchLine, n);
        return;
    default:
        K3DCanvasBasicController::SetParameterInteger(nIndex, n);
    }
}

bool K3DCanvasTextController::GetParameterBool(int nIndex)
{
    if (nIndex == paramUseGradation)
        return m_bGradation != 0;
    if (nIndex == paramVertCenter)
        return m_bVertCenter != 0;
    return K3DCanvasBasicController::GetParameterBool(nIndex);
}

void K3DCanvasTextController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramUseGradation)
        Store(m_bGradation, (uint8_t)(f ? 1 : 0));
    else if (nIndex == paramVertCenter)
        Store(m_bVertCenter, (uint8_t)(f ? 1 : 0));
    else
        K3DCanvasBasicController::SetParameterBool(nIndex, f);
}

const wchar_t *K3DCanvasTextController::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramText:
        return ComposerText(m_strText);
    case paramTextUsage:
        return m_nUsage >= 0 && m_nUsage < 2 ? kUsages[m_nUsage] : nullptr;
    case paramFont:
        return ComposerText(m_strFont);
    case paramTextAlign:
        return m_context.typeAlignment < 3 ? kAlignments[m_context.typeAlignment] : nullptr;
    default:
        return K3DCanvasBasicController::GetParameterString(nIndex);
    }
}

// A null text or font name counts as an empty string, while a null or unknown usage or alignment
// word leaves the present choice alone.
void K3DCanvasTextController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    const wchar_t *pwszValue = pwszText != nullptr ? pwszText : L"";
    if (nIndex == paramText || nIndex == paramFont)
    {
        KSystem::KString &str = nIndex == paramText ? m_strText : m_strFont;
        // Strings do not pass through Store, so the same rule is repeated here: an equal string
        // returns early and causes no rendering.
        if (std::wcscmp(ComposerText(str), pwszValue) == 0)
            return;
        str.SetString(pwszValue);
        m_bDirty = 1;
    }
    else if (nIndex == paramTextUsage)
    {
        const int n = OptionIndex(pwszText, kUsages, 2);
        if (n >= 0)
            Store(m_nUsage, (int32_t)n);
    }
    else if (nIndex == paramTextAlign)
    {
        const int n = OptionIndex(pwszText, kAlignments, 3);
        if (n >= 0)
            Store(m_context.typeAlignment, (uint16_t)n);
    }
    else
        Controller::SetParameterString(nIndex, pwszText);
}

// Returns true only for the parameters that offer a list: usage, alignment and font. The font
// names come from KGLFont at the time of the call, the other two lists from the tables above.
bool K3DCanvasTextController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    const wchar_t *const *ppOptions = nullptr;
    int nCount = 0;
    if (nIndex == paramTextUsage)
        ppOptions = kUsages, nCount = 2;
    else if (nIndex == paramTextAlign)
        ppOptions = kAlignments, nCount = 3;
    else if (nIndex == paramFont)
    {
        KGLFont::EnumerateFonts(options);
        return true;
    }
    else
        return false;
    for (int i = 0; i < nCount; ++i)
        options.Add(new KSystem::KString(ppOptions[i]));
    return true;
}

const wchar_t *K3DCanvasTextController::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 4 ? kGroups[nGroup] : nullptr;
}

// Rendering ---------------------------------------------------------------------------

void K3DCanvasTextController::DropImage()
{
    KSystem::LockGlobalCriticalSection();
    delete m_pImage;
    m_pImage = nullptr;
    m_bDirty = 0;
    KSystem::UnlockGlobalCriticalSection();
}

void K3DCanvasTextController::RenderText()
{
    if (m_strText.GetLength() == 0)
    {
        DropImage();
        return;
    }
    // The cursor and the writable area belong to this one layout, so they are set on a copy. The
    // line width limits the area horizontally; its height is fixed at 0x7FFF.
    KGLLetteringContext context = m_context;
    context.ptCursor.x = 0;
    context.ptCursor.y = 0;
    context.rectWritable = KGLRect(0, 0, m_nLineWidth, 0x7FFF);

    KGLTextDecoration decoration = m_decoration;
    // The flags are derived anew from the values at each rendering, so a border width set back to
    // 0 also removes its flag.
    decoration.nFlags = 0;
    if (decoration.widthBorder != 0)
        decoration.nFlags |= KGLTextDecoration::flagBorder;
    if (decoration.widthBorder2 != 0)
        decoration.nFlags |= KGLTextDecoration::flagBorder2;
    if (decoration.rgbaShadow != 0)
        decoration.nFlags |= KGLTextDecoration::flagShadow;
    if (m_bGradation != 0)
    {
        decoration.nFlags |= KGLTextDecoration::flagGradient;
        // Refreshed here because the text colour may have changed since the last rendering.
        // pGradient points into the member array, which outlives the local letterer.
        m_gradation[0] = decoration.rgbaBody;
        decoration.pGradient = m_gradation;
        decoration.countGradient = 2;
        decoration.lengthGradient = 0;
    }
    // Kept only so that GetDecorationFlags can report the flags of the last rendering.
    m_decoration.nFlags = decoration.nFlags;

    KGLFontStyle style;
    style.styles = 0;
    style.size = m_nFontSize;
    style.face = ComposerText(m_strFont);
    KGLFont font;
    font.CreateFont(style);

    // Declared outside the condition because pwszText may point into it until the layout is done.
    // If decoding returns nonzero, the raw text is drawn instead.
    KSystem::KString strDecoded;
    const wchar_t *pwszText = ComposerText(m_strText);
    if (m_nUsage == 1 && KSystem::KString::DecodeCLangString(strDecoded, pwszText) == 0)
        pwszText = ComposerText(strDecoded);

    // Empty text returns before this point and is not counted; a layout whose image is later
    // refused is counted.
    ++m_nRenderCount;
    KGLLetterer letterer;
    letterer.Layout(&font, context, pwszText);
    letterer.DecorateRange(decoration, 0, -1);
    KGLImageRect bounds;
    letterer.GetBounds(&bounds);
    // Counts four bytes a pixel with a margin of one pixel on each side, in 64 bits so that large
    // bounds cannot wrap. Bounds of 100 by 20 need 102 * 22 * 4 = 8976 bytes; 10000 by 7000 need
    // 280136016, which is above the 268435456 limit.
    const uint64_t nBytes =
        ((uint64_t)(bounds.w > 0 ? bounds.w : 0) + 2) * ((uint64_t)(bounds.h > 0 ? bounds.h : 0) + 2) * 4;
    // An empty layout leaves no image, and so does one too large to make.
    if (bounds.w < 1 || bounds.h < 1 || nBytes > kMaxImageBytes)
    {
        DropImage();
        return;
    }
    KGLImage *pImage = new KGLImage;
    KGLImageInfo info;
    info.format = kTextImageFormat;
    info.depth = 32;
    info.width = bounds.w + 2;
    info.height = bounds.h + 2;
    // Nonzero means failure. The new image has no other owner yet, so it is deleted here, and the
    // old one is dropped too because it no longer shows the current parameters.
    if (pImage->CreateBuffer(&info, 0, 0, 0) != 0)
    {
        delete pImage;
        DropImage();
        return;
    }
    {
        // The inner scope ends the paint buffer's life before the image is published.
        KGLPaintBuffer paint;
        if (paint.AttachTargetImage(pImage, nullptr, nullptr) == 0)
        {
            paint.FillClearTarget(0, 1);
            // Shifts the layout so that its bounds start at pixel 1, 1, inside the margin. With
            // bounds.x = -3 the shift is 4, and -3 lands on column 1.
            letterer.DrawGlyphs(&paint, 1 - bounds.x, 1 - bounds.y);
            paint.Flush();
            paint.DetachTargetImage();
        }
    }
    // The origin is the image point that CollectImages puts at the canvas zero. For bounds.x = -3
    // and bounds.w = 100 it is 4 for left, where the layout's own x = 0 was drawn, 102 for right,
    // the image's far edge, and 50 for center.
    int32_t x = 1 - bounds.x;
    if (m_context.typeAlignment == KGLLetteringContext::alignRight)
        x = bounds.w + 2;
    else if (m_context.typeAlignment == KGLLetteringContext::alignCenter)
        x = bounds.w / 2;
    const int32_t y = m_bVertCenter != 0 ? bounds.h / 2 : 1 - bounds.y;
    pImage->SetImageOrigin(x, y);
    // Only the exchange runs under the lock; the slow layout and painting are already finished,
    // and m_pImage held the old image until now.
    KSystem::LockGlobalCriticalSection();
    delete m_pImage;
    m_pImage = pImage;
    m_bDirty = 0;
    KSystem::UnlockGlobalCriticalSection();
}

void K3DCanvasTextController::CollectImages(KGLDrawImageParamList &list)
{
    // Rendering is put off until the image is asked for, so many parameter changes between two
    // calls cost a single rendering.
    if (m_bDirty != 0)
        RenderText();
    if (m_pImage == nullptr)
        return;
    KGLImageInfo info;
    m_pImage->GetImageInfo(&info);
    KGLPaintParam param;
    param.nFlags = 0x110;
    // The negated origin moves the anchor to 0, 0: an origin of 4, 12 paints the image at -4, -12.
    param.ptPaint.x = -info.ptOrigin.x;
    param.ptPaint.y = -info.ptOrigin.y;
    list.AddDrawImage(param, m_pImage, nullptr);
}

} // namespace KovaraGL
