// The string billboard item: the bitmap font's glyph map, the text layout,
// the growable extra-image rows, the text particles and the drawing.
#include "threed/items/k3d_string_billboard.h"

#include "base/nsl_scoped_lock.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/math/k3d_bezier_curve.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <cwchar>

// Draws text with a bitmap font as camera-facing quads, both for the item's own string and for any
// number of short-lived text particles. Setters mostly store a value and mark images or glyphs as
// dirty; the expensive work waits until LayoutFrame, which Render calls for each draw. There
// ReloadImages looks the font images up by name, BuildGlyphMap pairs them with the expanded
// character set, and LayoutText turns each string into quads in m_records. Render then hands the
// records to the shaper with the camera expressed in the item's frame. The particle list is shared
// under m_particleLock, which Update, LayoutFrame and AddParticle take.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DStringBillboardSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DStringBillboardSerializer::Particle, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSimpleStringBillboardParticle,
                            KovaraGL::K3DStringBillboardSerializer::Particle)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

const Desc kStringParameters[] = {
    {L"horz_align", K3DSceneComposer::typeString, 0x100d, L"水平アライメント", nullptr, 0, 0, 0},
    {L"vert_align", K3DSceneComposer::typeString, 0x100d, L"垂直アライメント", nullptr, 0, 0, 0},
    {L"kerning", K3DSceneComposer::typeInteger, 0x1001, L"カーニング", L"文字画像間の幅[pixel]", 0, 0, 0},
    {L"line_pitch", K3DSceneComposer::typeInteger, 0x1001, L"行間", L"改行を行う場合の行間[pixel]。改行は \\n", 0, 0,
     0},
    {L"billboard_string", K3DSceneComposer::typeCommand, 0x1001, L"ビルボード文字列", nullptr, 0, 0, 0},
    {L"pixel_density", K3DSceneComposer::typeReal, 0x1001, L"表示スケール",
     L"3D 空間上の 1.0 の距離に何ピクセル分の表示を行うかを指定します。", 0, 0, 0},
    {L"z_bias", K3DSceneComposer::typeReal, 0x1001, L"ｚバイアス",
     L"実際にビルボードを表示する座標を修正します。\nプラスは奥へ、マイナスは手前へオフセットします。", 0, 0, 0},
    {L"zbuf_operation", K3DSceneComposer::typeString, 0x100d, L"ｚバッファ処理", nullptr, 0, 0, 0},
    {L"charset_expr", K3DSceneComposer::typeCommand, 0x1001, L"文字集合",
     L"画像を割り当てる文字集合（文字列）。\n例えば 0-9A-F は 0123456789ABCDEF と同じ。\n"
     L"\\ と - 記号は \\\\ \\- のようにエスケープする。",
     0, 0, 0},
    {L"tile_font_image", K3DSceneComposer::typeString, 0x1005, L"格子状文字画像",
     L"文字画像を格子状に並べた画像を指定します。\n割り当てられる画像は、左から右、上から下の順序でインデックスされます"
     L"。",
     0, 0, 0},
    {L"tile_width", K3DSceneComposer::typeInteger, 0x1001, L"格子状文字画像幅 [pixel]", nullptr, 0, 0, 0},
    {L"tile_height", K3DSceneComposer::typeInteger, 0x1001, L"格子状文字画像高 [pixel]", nullptr, 0, 0, 0},
    {L"char_image_count", K3DSceneComposer::typeInteger, 0x1011, L"文字画像数",
     L"格子状に画像を切り出すのとば別に、追加で設定する画像数を指定します。", 0, 0, 0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"ビルボード"};
// The position of a name in these lists is the stored value, because MatchName returns the index
// and the getters use it to find the name again. Reordering a list changes the meaning of stored
// settings.
const wchar_t *const kHorzAligns[] = {L"center", L"left", L"right"};
const wchar_t *const kVertAligns[] = {L"center", L"top", L"bottom"};
// Runs parallel to kDepthWords: Render picks the depth word with the same index, so both must be
// changed together.
const wchar_t *const kZOperations[] = {L"write_z", L"no_write_z", L"no_zbuf"};

// The class "effect_item" the text is drawn in.
const int32_t kRenderClassEffectItem = 14;
// Depth words of the drawing by operation.
const uint32_t kDepthWords[] = {0, 0x40000, 0x20000};

// Compares exactly, including case. When the text is null or unknown, nValue is not touched, so a
// setter that ignores the result keeps its previous setting.
bool MatchName(const wchar_t *const *ppNames, uint32_t n, const wchar_t *pwszText, uint32_t &nValue)
{
    if (pwszText == nullptr)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        if (std::wcscmp(ppNames[i], pwszText) == 0)
        {
            nValue = i;
            return true;
        }
    return false;
}

void AddOptions(KSystem::KObjectArray<KSystem::KString> &options, const wchar_t *const *ppNames, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
    {
        KSystem::KString *pText = new KSystem::KString;
        *pText = ppNames[i];
        options.Add(pText);
    }
}

} // namespace

// Glyphs ----------------------------------------------------------------------------------------------

K3DStringBillboardRenderer::K3DStringBillboardRenderer() : m_nKerning(0), m_nLinePitch(32) {}

K3DStringBillboardRenderer::~K3DStringBillboardRenderer() {}

// Keeps m_glyphs sorted by code with one entry per code, which FindGlyph's binary search relies
// on. The loop finds the first entry whose code is not below the new one; an equal code is
// overwritten, so when a character is listed twice the later image wins.
void K3DStringBillboardRenderer::SetGlyph(const Glyph &glyph)
{
    uint32_t lo = 0, hi = m_glyphs.GetLength();
    while (lo < hi)
    {
        const uint32_t mid = (lo + hi) / 2;
        if (m_glyphs[mid].nCode < glyph.nCode)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < m_glyphs.GetLength() && m_glyphs[lo].nCode == glyph.nCode)
        m_glyphs[lo] = glyph;
    else
        m_glyphs.InsertAt(lo, glyph);
}

// Returns null for a character without a glyph. The pointer leads into the array itself and must
// not be kept across SetGlyph or ClearGlyphs, which may move or drop the entries.
const K3DStringBillboardRenderer::Glyph *K3DStringBillboardRenderer::FindGlyph(uint32_t nCode) const
{
    uint32_t lo = 0, hi = m_glyphs.GetLength();
    while (lo < hi)
    {
        const uint32_t mid = (lo + hi) / 2;
        if (m_glyphs[mid].nCode < nCode)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < m_glyphs.GetLength() && m_glyphs[lo].nCode == nCode ? &m_glyphs[lo] : nullptr;
}

// Appends one quad per character that has a glyph and leaves earlier records alone, so several
// strings can share one list. All quads of a string have the same position and are spread out by
// their hot spots alone, in pixels. False means a record could not be added; null text counts as
// success with nothing to draw.
bool K3DStringBillboardRenderer::LayoutText(KSystem::KArray<K3DMeshShaper::SpriteQuad> &records,
                                            const wchar_t *pwszText, const K3DFloatVector &vPosition, float rScaleX,
                                            float rScaleY, const Color3D &color, uint32_t nHorzAlign,
                                            uint32_t nVertAlign) const
{
    if (pwszText == nullptr)
        return true;
    // Marks where this string's quads begin; the alignment shift below must not move those of
    // strings laid out before.
    const uint32_t nFirst = records.GetLength();
    int64_t x = 0, line = 0, width = 0, height = 0;
    for (const wchar_t *p = pwszText; *p != 0; ++p)
    {
        if (*p == L'\n')
        {
            line += m_nLinePitch;
            x = 0;
            continue;
        }
        const Glyph *pGlyph = FindGlyph((uint32_t)*p);
        // A character without an image, such as an unmapped space, draws nothing and advances by
        // the kerning only.
        if (pGlyph != nullptr && pGlyph->pImage != nullptr)
        {
            K3DMeshShaper::SpriteQuad q{};
            q.pSource = pGlyph->pImage;
            q.nFrame = pGlyph->nFrame;
            q.nOffsetX = pGlyph->x;
            q.nOffsetY = pGlyph->y;
            q.nWidth = pGlyph->w;
            q.nHeight = pGlyph->h;
            // The hot spot is the point of the glyph that lies on the position, so a negative
            // value pushes the glyph right and down by that many pixels.
            q.rHotX = (float)-x;
            q.rHotY = (float)-line;
            q.vPosition = vPosition;
            q.nColorMultiply = color.rgbMul;
            q.nColorAdd = color.rgbAdd;
            q.rZoomX = rScaleX;
            q.rZoomY = rScaleY;
            if (records.Add(q) < 0)
                return false;
            // The width is taken before the kerning is added, so the gap after the last character
            // does not count. With kerning 2, glyphs 10 and 12 wide sit at x = 0 and 12 and the
            // width is 24, not 26.
            width = x + pGlyph->w > width ? x + pGlyph->w : width;
            height = line + pGlyph->h > height ? line + pGlyph->h : height;
            x += pGlyph->w;
        }
        x += m_nKerning;
    }
    // The hot spot moves by the shift, so the block moves the other way.
    const double dx = nHorzAlign == alignCenter ? width / 2.0 : nHorzAlign == alignRight ? (double)width : 0.0;
    const double dy = nVertAlign == alignCenter ? height / 2.0 : nVertAlign == alignBottom ? (double)height : 0.0;
    for (uint32_t i = nFirst; i < records.GetLength(); ++i)
    {
        records[i].rHotX += (float)dx;
        records[i].rHotY += (float)dy;
    }
    return true;
}

// Particles -------------------------------------------------------------------------------------------

K3DStringBillboardSerializer::Particle::Particle()
    : m_rScaleX(1.0f), m_rScaleY(1.0f), m_nColor(0xffffff), m_nColorAdd(0)
{}

K3DStringBillboardSerializer::Particle::~Particle() {}

K3DSimpleStringBillboardParticle::K3DSimpleStringBillboardParticle()
    : m_nDuration(1000), m_nFadeTime(500), m_nElapsed(0), m_nBaseColor(0xFFFFFFFFu)
{
    // The base class starts with 0xffffff, whose top byte is 0. Advance uses that byte for the
    // fade, so it has to begin at full value here.
    m_nColor = 0xFFFFFFFFu;
}

// SetMotion stores the duration along with the path. Both m_nBaseColor and m_nColor are set so
// that the first draw already has the right colour, before any Advance.
K3DSimpleStringBillboardParticle::K3DSimpleStringBillboardParticle(const wchar_t *pwszText, const K3DVector &vStart,
                                                                   const K3DVector &vVelocity, const Color3D &color,
                                                                   uint32_t nDuration, uint32_t nFadeTime)
    : K3DSimpleStringBillboardParticle()
{
    SetText(pwszText);
    SetMotion(vStart, vVelocity, nDuration);
    m_nFadeTime = nFadeTime;
    m_nBaseColor = m_nColor = color.rgbMul;
    m_nColorAdd = color.rgbAdd;
}

K3DSimpleStringBillboardParticle::~K3DSimpleStringBillboardParticle() {}

void K3DSimpleStringBillboardParticle::SetText(const wchar_t *pwszText)
{
    m_strText = pwszText != nullptr ? pwszText : L"";
}

void K3DSimpleStringBillboardParticle::SetColor(uint32_t nColor)
{
    m_nBaseColor = m_nColor = nColor;
}

// Describes a straight move as a cubic curve. The velocity is per second and the duration in
// milliseconds: 30 along x for 2000 ms ends at 60, with control points at 0, 20, 40 and 60.
// Spacing them in equal thirds makes the position linear in time, so the speed is constant.
void K3DSimpleStringBillboardParticle::SetMotion(const K3DVector &vStart, const K3DVector &vVelocity,
                                                 uint32_t nDuration)
{
    m_nDuration = nDuration;
    const double f = nDuration / 1000.0;
    const K3DVector p0 = vStart;
    const K3DVector p3(vStart.x + vVelocity.x * f, vStart.y + vVelocity.y * f, vStart.z + vVelocity.z * f);
    const K3DVector d((p3.x - p0.x) / 3, (p3.y - p0.y) / 3, (p3.z - p0.z) / 3);
    const K3DVector points[4] = {p0, K3DVector(p0.x + d.x, p0.y + d.y, p0.z + d.z),
                                 K3DVector(p3.x - d.x, p3.y - d.y, p3.z - d.z), p3};
    SetPositionCurve(points, 4);
}

void K3DSimpleStringBillboardParticle::SetDuration(uint32_t nDuration, uint32_t nFadeTime)
{
    m_nDuration = nDuration;
    m_nFadeTime = nFadeTime;
}

// Replaces the curve. With no points, or when copying fails, the curve is empty and the current
// position stays. Otherwise the particle moves to the first point at once, so it is drawn there
// before its first Advance. Fewer than four points leave it resting there, as Advance needs four
// to evaluate a curve.
void K3DSimpleStringBillboardParticle::SetPositionCurve(const K3DVector *pPoints, uint32_t n)
{
    m_positionCurve.RemoveAll();
    if (pPoints == nullptr || n == 0 || m_positionCurve.AddArray(pPoints, n) < 0)
        return;
    m_vPosition = K3DFloatVector((float)pPoints[0].x, (float)pPoints[0].y, (float)pPoints[0].z);
}

// Works like SetPositionCurve, with x and y of each pair as the horizontal and vertical scale.
void K3DSimpleStringBillboardParticle::SetScaleCurve(const K2DVector *pPairs, uint32_t n)
{
    m_scaleCurve.RemoveAll();
    if (pPairs == nullptr || n == 0 || m_scaleCurve.AddArray(pPairs, n) < 0)
        return;
    m_rScaleX = (float)pPairs[0].x;
    m_rScaleY = (float)pPairs[0].y;
}

void K3DSimpleStringBillboardParticle::Advance(K3DScene *, K3DStringBillboardSerializer *, uint32_t ms)
{
    // The step is compared with the time left, so the sum cannot overflow and the elapsed time
    // stops exactly at the duration: at 900 of 1000 ms a step of 200 gives 1000.
    m_nElapsed = ms >= m_nDuration - m_nElapsed ? m_nDuration : m_nElapsed + ms;
    // A duration of 0 goes straight to the end of the curves instead of dividing by zero.
    const double t = m_nDuration == 0 ? 1.0 : (double)m_nElapsed / m_nDuration;
    if (m_positionCurve.GetLength() >= 4)
    {
        K3DVector v;
        kglEvaluateBezierCurve3D(m_positionCurve, t, v);
        m_vPosition = K3DFloatVector((float)v.x, (float)v.y, (float)v.z);
    }
    if (m_scaleCurve.GetLength() >= 4)
    {
        K2DVector v;
        kglEvaluateBezierCurve2D(m_scaleCurve, t, v);
        m_rScaleX = (float)v.x;
        m_rScaleY = (float)v.y;
    }
    // Starts from the base colour on each step; fading the already faded colour would make the
    // steps add up.
    m_nColor = m_nBaseColor;
    if (m_nFadeTime != 0 && (uint64_t)m_nElapsed + m_nFadeTime > m_nDuration)
    {
        // The fade covers the last m_nFadeTime milliseconds. With 1000 ms and a fade of 500, at
        // 750 ms over is 250, fade is 127 and the top byte becomes 128; at the end it is 0. A fade
        // longer than the life starts partly faded: with 300 and 500 the first value is 153. The
        // sums are 64 bits wide so that large times do not wrap.
        const uint64_t over = (uint64_t)m_nElapsed + m_nFadeTime - m_nDuration;
        const uint64_t fade = over >= m_nFadeTime ? 255 : over * 255 / m_nFadeTime;
        m_nColor = (m_nBaseColor & 0x00FFFFFFu) | (uint32_t)(255 - fade) << 24;
    }
}

// The item --------------------------------------------------------------------------------------------

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DStringBillboardSerializer::s_stringTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kStringParameters) / sizeof(kStringParameters[0])),
    kStringParameters};

// The base class gets the static table because m_table is not constructed yet at that point. Once
// the members exist, m_pDescriptors is switched to m_table, which starts with no rows and chains
// to the static one.
K3DStringBillboardSerializer::K3DStringBillboardSerializer()
    : ItemBasicSerializer(L"string_billboard", &s_stringTable), m_nHorzAlign(alignCenter), m_nVertAlign(alignCenter),
      m_rPixelDensity(100.0), m_rZBias(0.0), m_nZBufOperation(zNoWrite), m_bImagesDirty(true), m_bGlyphsDirty(true),
      m_pTileImage(nullptr), m_nTileWidth(0), m_nTileHeight(0),
      m_nCharImageCount(0), m_table{&s_stringTable, 0, nullptr}, m_lastView{}
{
    // The extra image rows chain onto the class's table.
    m_pDescriptors = &m_table;
    SetRenderClass(kRenderClassEffectItem);
    ModifyFlags(flagDrawn | flagUpdated, 0);
}

K3DStringBillboardSerializer::~K3DStringBillboardSerializer()
{
    // m_table is destroyed before the base class, so the descriptor pointer goes back to the
    // static table while the base destructor may still use it.
    m_pDescriptors = &s_stringTable;
    NSLScopedLock<KSystem::KCriticalSection> lock(m_particleLock);
    m_particles.RemoveAll();
}

NSLObject *K3DStringBillboardSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DStringBillboardSerializer);
}

// Limits the count, adds missing parameter rows and publishes them in m_table. Going from 5 to 2
// images keeps five rows but offers two, and going back to 4 creates none. If an allocation fails
// the count is lowered to the rows that exist, so the table does not offer an undescribed
// parameter.
void K3DStringBillboardSerializer::SetCharImageCount(int32_t n)
{
    n = n < 0 ? 0 : n > kMaxCharImages ? kMaxCharImages : n;
    // Rows are appended for the numbers they do not yet describe, never
    // removed; only the first count of them are offered.
    for (uint32_t i = m_rows.GetLength(); i < (uint32_t)n; ++i)
    {
        wchar_t key[32], caption[32];
        std::swprintf(key, 32, L"char_image%d", (int)i);
        std::swprintf(caption, 32, L"文字画像 [%d]", (int)i);
        // The row below stores bare pointers into these two strings, so they are kept in
        // m_rowTexts for as long as the rows exist.
        KSystem::KString *pKey = new KSystem::KString;
        *pKey = key;
        KSystem::KString *pCaption = new KSystem::KString;
        *pCaption = caption;
        if (m_rowTexts.Add(pKey) < 0)
        {
            delete pKey;
            delete pCaption;
            break;
        }
        // pKey is already held by m_rowTexts at this point, so only the caption is freed.
        if (m_rowTexts.Add(pCaption) < 0)
        {
            delete pCaption;
            break;
        }
        if (m_rows.Add(Desc{ComposerText(*pKey), K3DSceneComposer::typeString, 0x1005, ComposerText(*pCaption), nullptr,
                            0, 0.0, 0.0}) < 0)
            break;
    }
    if ((uint32_t)n > m_rows.GetLength())
        n = (int32_t)m_rows.GetLength();
    m_nCharImageCount = n;
    m_table.m_nCount = (uint32_t)n;
    // Adding rows may have moved the array, so the address is taken again after the loop.
    m_table.m_pEntries = m_rows.GetBuffer();
}

// Of the inherited reals only the transparency is passed on; any other index reads as 0, and
// SetParameterReal ignores it.
double K3DStringBillboardSerializer::GetParameterReal(int nIndex)
{
    if (nIndex == paramTransparency)
        return ItemBasicSerializer::GetParameterReal(nIndex);
    if (nIndex == paramPixelDensity)
        return m_rPixelDensity;
    if (nIndex == paramZBias)
        return m_rZBias;
    return 0.0;
}

void K3DStringBillboardSerializer::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramTransparency)
        ItemBasicSerializer::SetParameterReal(nIndex, r);
    else if (nIndex == paramPixelDensity)
        m_rPixelDensity = r;
    else if (nIndex == paramZBias)
        m_rZBias = r;
}

int32_t K3DStringBillboardSerializer::GetParameterInteger(int nIndex)
{
    switch (nIndex)
    {
    case paramRenderPriority:
        return GetRenderPriority();
    case paramKerning:
        return m_nKerning;
    case paramLinePitch:
        return m_nLinePitch;
    case paramTileWidth:
        return m_nTileWidth;
    case paramTileHeight:
        return m_nTileHeight;
    case paramCharImageCount:
        return m_nCharImageCount;
    default:
        return 0;
    }
}

void K3DStringBillboardSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    switch (nIndex)
    {
    case paramRenderPriority:
        SetRenderPriority(n);
        break;
    case paramKerning:
        m_nKerning = n;
        break;
    case paramLinePitch:
        m_nLinePitch = n;
        break;
    case paramTileWidth:
        // The comparison must come before the assignment. Kerning and line pitch need no such mark
        // because the layout reads them afresh for each draw, while tile sizes are baked into the
        // glyphs.
        m_bGlyphsDirty |= n != m_nTileWidth;
        m_nTileWidth = n;
        break;
    case paramTileHeight:
        m_bGlyphsDirty |= n != m_nTileHeight;
        m_nTileHeight = n;
        break;
    case paramCharImageCount:
        if (n != m_nCharImageCount)
            SetCharImageCount(n);
        break;
    default:
        break;
    }
}

const wchar_t *K3DStringBillboardSerializer::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramItemClass:
        return ItemBasicSerializer::GetParameterString(nIndex);
    case paramHorzAlign:
        return kHorzAligns[m_nHorzAlign < 3 ? m_nHorzAlign : 0];
    case paramVertAlign:
        return kVertAligns[m_nVertAlign < 3 ? m_nVertAlign : 0];
    case paramString:
        return ComposerText(m_strString);
    case paramZBufOperation:
        // A value out of range reads as no_write_z, the same fallback Render uses for the depth
        // word.
        return kZOperations[m_nZBufOperation < 3 ? m_nZBufOperation : 1];
    case paramCharsetExpr:
        return ComposerText(m_strCharset);
    case paramTileImage:
        return ComposerText(m_strTileImage);
    default:
        break;
    }
    if (nIndex >= paramFirstCharImage && nIndex < paramFirstCharImage + m_nCharImageCount)
    {
        // A slot that is offered but was never given a name reads as empty text, whereas an
        // unknown index gives null.
        KSystem::KString *pName = m_extraNames.GetAt((uint32_t)(nIndex - paramFirstCharImage));
        return pName != nullptr ? ComposerText(*pName) : L"";
    }
    return nullptr;
}

// The named choices get pwszText itself, so null leaves them unchanged, while for free text null
// means empty. Charset and image names only mark the glyphs or images as dirty; the lookup happens
// at the next layout, so setting several in a row costs one rebuild.
void K3DStringBillboardSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    const wchar_t *pwsz = pwszText != nullptr ? pwszText : L"";
    switch (nIndex)
    {
    case paramHorzAlign:
        MatchName(kHorzAligns, 3, pwszText, m_nHorzAlign);
        return;
    case paramVertAlign:
        MatchName(kVertAligns, 3, pwszText, m_nVertAlign);
        return;
    case paramZBufOperation:
        MatchName(kZOperations, 3, pwszText, m_nZBufOperation);
        return;
    case paramString:
        m_strString = pwsz;
        return;
    case paramCharsetExpr:
        // An unchanged text does not cause a rebuild of the glyph map.
        if (std::wcscmp(ComposerText(m_strCharset), pwsz) != 0)
        {
            m_strCharset = pwsz;
            m_bGlyphsDirty = true;
        }
        return;
    case paramTileImage:
        if (std::wcscmp(ComposerText(m_strTileImage), pwsz) != 0)
        {
            m_strTileImage = pwsz;
            m_bImagesDirty = true;
        }
        return;
    default:
        break;
    }
    if (nIndex >= paramFirstCharImage && nIndex < paramFirstCharImage + m_nCharImageCount)
    {
        const uint32_t i = (uint32_t)(nIndex - paramFirstCharImage);
        KSystem::KString *pName = new KSystem::KString;
        *pName = pwsz;
        // SetAt returns 0 on success and then the array holds the name; otherwise it is still ours
        // to delete.
        if (m_extraNames.SetAt(i, pName) != 0)
        {
            delete pName;
            return;
        }
        m_bImagesDirty = true;
        return;
    }
    if (nIndex < paramHorzAlign)
        ItemBasicSerializer::SetParameterString(nIndex, pwszText);
}

bool K3DStringBillboardSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    switch (nIndex)
    {
    case paramHorzAlign:
        AddOptions(options, kHorzAligns, 3);
        return true;
    case paramVertAlign:
        AddOptions(options, kVertAligns, 3);
        return true;
    case paramZBufOperation:
        AddOptions(options, kZOperations, 3);
        return true;
    default:
        break;
    }
    // Offers the names of the composer's image assets. Without a composer the list stays empty but
    // the answer is still true, as the parameter does have options.
    if (nIndex == paramTileImage || (nIndex >= paramFirstCharImage && nIndex < paramFirstCharImage + m_nCharImageCount))
    {
        if (K3DSceneComposer *pComposer = GetComposer())
            pComposer->GetAssets().EnumerateAssetsOfClass(options, &KGLImageObject::m_RuntimeClass);
        return true;
    }
    return nIndex < paramHorzAlign ? ItemBasicSerializer::GetParameterOptions(nIndex, options) : false;
}

bool K3DStringBillboardSerializer::IsParameterEnabled(int nIndex)
{
    // The forced shading and collision switches mean nothing for text.
    if (nIndex >= 7 && nIndex <= 11)
        return false;
    return ItemBasicSerializer::IsParameterEnabled(nIndex);
}

const wchar_t *K3DStringBillboardSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

int K3DStringBillboardSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    const int nResult = ItemBasicSerializer::AttachControllers(pComposition, nMask);
    // With bit 0 set the images are looked up again whatever m_bImagesDirty says.
    if ((nMask & 1) != 0)
        ReloadImages();
    return nResult;
}

// Fetches the images by name; an empty name, or no composer, gives null. The pointers are borrowed
// from the assets and not deleted here. The glyph map is rebuilt straight away because its entries
// hold the old image pointers.
void K3DStringBillboardSerializer::ReloadImages()
{
    K3DSceneComposer *pComposer = GetComposer();
    auto lookUp = [pComposer](KSystem::KString *pName) -> KGLImageObject * {
        if (pComposer == nullptr || pName == nullptr || pName->GetLength() == 0)
            return nullptr;
        return pComposer->GetAssets().GetImage(ComposerText(*pName));
    };
    m_pTileImage = lookUp(&m_strTileImage);
    m_extraImages.RemoveAll();
    // A missing image is stored as null and not left out, so that m_extraImages keeps the same
    // indices as m_extraNames.
    for (uint32_t i = 0; i < m_extraNames.GetLength(); ++i)
        if (m_extraImages.Add(lookUp(m_extraNames.GetAt(i))) < 0)
            break;
    m_bImagesDirty = false;
    BuildGlyphMap();
}

// Expands an expression like 0-9A-F into single characters, here sixteen, and ends the list with a
// 0 that BuildGlyphMap subtracts again. A backslash takes the next character literally, so \\-
// gives a minus sign. A backslash or minus at the very end has nothing to act on and ends the
// expansion.
void K3DStringBillboardSerializer::ExpandCharset(KSystem::KArray<wchar_t> &list, const wchar_t *pwszExpr)
{
    list.RemoveAll();
    if (pwszExpr != nullptr)
    {
        uint32_t nPrevious = 0;
        for (const wchar_t *p = pwszExpr; *p != 0; ++p)
        {
            if (*p == L'\\')
            {
                if (p[1] == 0)
                    break;
                ++p;
                list.Add(*p);
                nPrevious = (uint32_t)*p;
            }
            else if (*p == L'-')
            {
                if (p[1] == 0)
                    break;
                ++p;
                // The range ends on the next character as written; a
                // backslash before it takes it literally.
                if (*p == L'\\' && p[1] != 0)
                    ++p;
                const uint32_t nLast = (uint32_t)*p;
                // The range starts after the previous character because that one is already in the
                // list. In a-c-e the second minus continues from c and adds d and e. A descending
                // range such as 9-0 adds nothing.
                for (uint32_t c = nPrevious + 1; c <= nLast; ++c)
                    if (list.Add((wchar_t)c) < 0)
                        break;
                nPrevious = nLast;
            }
            else
            {
                list.Add(*p);
                nPrevious = (uint32_t)*p;
            }
        }
    }
    list.Add(0);
}

// Hands out the characters in order, first to the tiles from left to right and top to bottom, then
// to the extra images; k runs on through both. Characters left over when the images run out get no
// glyph, and surplus images stay unused.
void K3DStringBillboardSerializer::BuildGlyphMap()
{
    ClearGlyphs();
    ExpandCharset(m_charList, ComposerText(m_strCharset));
    const uint32_t nChars = m_charList.GetLength() - 1;
    uint32_t k = 0;
    // Tile sizes must be above 0: a zero or negative step never leaves the
    // cell loops.
    if (m_pTileImage != nullptr && m_nTileWidth > 0 && m_nTileHeight > 0)
    {
        const KGLSize size = m_pTileImage->GetImageSize();
        // Only whole tiles count. A sheet of 100 x 40 with tiles of 32 x 16 gives three columns
        // and two rows, so 0-9A-F takes 0 to 5 from it and goes on with 6 at the first extra
        // image. The 64-bit coordinates keep the steps from overflowing near the limit.
        for (int64_t y = 0; y + m_nTileHeight <= size.h && k < nChars; y += m_nTileHeight)
            for (int64_t x = 0; x + m_nTileWidth <= size.w && k < nChars; x += m_nTileWidth)
                SetGlyph(Glyph{(uint16_t)m_charList[k++], m_pTileImage, (int32_t)x, (int32_t)y, m_nTileWidth,
                               m_nTileHeight, -1});
    }
    for (uint32_t i = 0; i < m_extraImages.GetLength() && i < (uint32_t)m_nCharImageCount && k < nChars; ++i)
    {
        // A missing image is skipped without using up a character, so the next image takes that
        // character instead.
        KGLImageObject *pImage = m_extraImages[i];
        if (pImage == nullptr)
            continue;
        const KGLSize size = pImage->GetImageSize();
        SetGlyph(Glyph{(uint16_t)m_charList[k++], pImage, 0, 0, size.w, size.h, -1});
    }
    m_bGlyphsDirty = false;
}

// Takes over the particle: it is deleted if it cannot be stored, so the caller must not use or
// free the pointer after the call. Null is ignored.
void K3DStringBillboardSerializer::AddParticle(Particle *pParticle)
{
    if (pParticle == nullptr)
        return;
    NSLScopedLock<KSystem::KCriticalSection> lock(m_particleLock);
    if (m_particles.Add(pParticle) < 0)
        delete pParticle;
}

uint32_t K3DStringBillboardSerializer::GetParticleCount()
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_particleLock);
    return m_particles.GetLength();
}

void K3DStringBillboardSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    ItemBasicSerializer::Update(pScene, msElapsed);
    NSLScopedLock<KSystem::KCriticalSection> lock(m_particleLock);
    // Runs backwards so that removing a dead particle does not shift those still to be visited.
    // Advance is called with the lock held, which keeps the list unchanged by other threads
    // meanwhile.
    for (uint32_t i = m_particles.GetLength(); i-- > 0;)
    {
        Particle *pParticle = m_particles.GetAt(i);
        pParticle->Advance(pScene, this, msElapsed);
        if (!pParticle->IsAlive())
            m_particles.RemoveAt(i, 1);
    }
}

void K3DStringBillboardSerializer::LayoutFrame()
{
    // Images come first because reloading them rebuilds the glyph map and clears both marks, which
    // saves building the map twice.
    if (m_bImagesDirty)
        ReloadImages();
    if (m_bGlyphsDirty)
        BuildGlyphMap();
    m_records.RemoveAll();
    // Pixels become scene units here: with the default density of 100, a glyph 50 pixels wide is
    // 0.5 units wide.
    const float s = (float)(1.0 / m_rPixelDensity);
    // Starts from neutral white with nothing added and lets the item apply its own colour. Each
    // particle then combines its colour with a fresh copy, so particles do not tint one another.
    Color3D color(0xFFFFFFFFu, 0);
    ItemCommonSerializer::GetColor(color);
    if (m_strString.GetLength() != 0)
        LayoutText(m_records, ComposerText(m_strString), K3DFloatVector(0, 0, 0), s, s, color, m_nHorzAlign,
                   m_nVertAlign);
    NSLScopedLock<KSystem::KCriticalSection> lock(m_particleLock);
    for (uint32_t i = 0; i < m_particles.GetLength(); ++i)
    {
        Particle *pParticle = m_particles.GetAt(i);
        if (pParticle->m_strText.GetLength() == 0)
            continue;
        Color3D combined = color;
        combined.Combine(Color3D(pParticle->m_nColor, pParticle->m_nColorAdd));
        // Particle positions are in the item's frame, like the origin used for the item's own
        // string, so the particles move along with the item. When records can no longer be added
        // the remaining particles are left out of this draw.
        if (!LayoutText(m_records, ComposerText(pParticle->m_strText), pParticle->m_vPosition, pParticle->m_rScaleX * s,
                        pParticle->m_rScaleY * s, combined, m_nHorzAlign, m_nVertAlign))
            break;
    }
}

void K3DStringBillboardSerializer::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1,
                                          uint32_t w2)
{
    ItemBasicSerializer::Render(pScene, pContext, w1, w2);
    if (pScene == nullptr || pContext == nullptr)
        return;
    LayoutFrame();
    if (m_records.GetLength() == 0)
        return;
    // The camera's axes and eye in the item's frame, in which the records
    // are placed.
    K3DMatrix g;
    K3DVector p;
    K3DSceneItem::GetGlobalTransform(g, p);
    const K3DMatrix gi = g.Inverse();
    const K3DVector &e = pScene->GetEyePosition();
    K3DVector eye;
    // Subtracting the item's position and applying the inverse rotation brings the eye into the
    // item's frame. For an unrotated item at (10, 0, 0) and an eye at (10, 0, -5) the result is
    // (0, 0, -5). Matrix and eye must both be in that frame, or the quads would not face the
    // camera on a turned item.
    gi.TransformVector(eye, K3DVector(e.x - p.x, e.y - p.y, e.z - p.z));
    K3DMeshShaper::SpriteQuadView view{};
    view.matrix = K3DFloatMatrix(gi * pScene->GetViewInverse());
    view.vCamera = K3DFloatVector((float)eye.x, (float)eye.y, (float)eye.z);
    view.rScaleX = view.rScaleY = 1.0f;
    view.rZBias = (float)m_rZBias;
    view.nFlags = 0;
    view.nMaterialFlags = kDepthWords[m_nZBufOperation < 3 ? m_nZBufOperation : 1] | kDrawFlags;
    view.nMaterialFlagsHigh = 0;
    m_lastView = view;
    m_shaper.SpriteBillboardParticles(pContext, view, m_records.GetLength(), m_records.GetBuffer());
}

} // namespace KovaraGL
