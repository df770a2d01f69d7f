// The font style's GDI description and stream form, the font object's
// drawing services, and KGLFont with the font remap and font stock.
#include "common/kovaragl/kgl_font.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_startup.h"

#include <cstring>
#include <new>

namespace KovaraGL {

namespace {

// The image library's formats and lock modes used here.
const int kLockWrite = 2;
const int kLockReadWrite = 3;

void PutWord(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// The casts come before the shifts so that a high byte of 0x80 or more does not reach an int's
// sign bit.
uint32_t GetWord(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The colour scaled by a coverage byte, every channel alike.
uint32_t ScaleColor(uint32_t argb, uint32_t coverage)
{
    // Adding 1 makes full coverage exact: 255 gives a factor of 256 and leaves each channel as it
    // was, while 0 gives 1, which the shift reduces to 0.
    uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8)
        result |= ((((argb >> shift) & 0xFF) * (coverage + 1)) >> 8) << shift;
    return result;
}

// The start-up's links to the font tables, installed before main.
void RemapFromStartup(const wchar_t *pwszAlias, const wchar_t *pwszFace)
{
    KGLFont::SetFontRemap(pwszAlias, pwszFace);
}
const KGLFontHook kFontHook = {&RemapFromStartup};
const KGLStartupHook kFontSteps = {nullptr, &KGLFont::ReleaseFontTables};
struct FontStartupLinks
{
    FontStartupLinks()
    {
        SetFontHook(&kFontHook);
        SetStartupHook(startupFonts, &kFontSteps);
    }
} s_fontStartupLinks;

// Both texts alike, null being the empty name.
bool SameName(const wchar_t *a, const wchar_t *b)
{
    a = a != nullptr ? a : L"";
    b = b != nullptr ? b : L"";
    while (*a != 0 && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// A copy of every key of the table, in key order.
template <class T>
void AppendKeys(KSystem::KStrSortObjectArray<T> *pTable, KSystem::KObjectArray<KSystem::KString> &list)
{
    if (pTable == nullptr)
        return;
    for (uint32_t i = 0; i < pTable->GetLength(); ++i)
    {
        KSystem::KString *pName = new KSystem::KString((*pTable)[i]->m_key);
        if (pName != nullptr && list.Add(pName) < 0)
            delete pName;
    }
}

// Font creations running inside a stock object's CreateFontObject on this
// thread: an object whose creation makes a KGLFont for its own face would
// otherwise find itself again without end.
thread_local int t_nStockNesting = 0;
// Counts for the length of a scope, so the count falls again however the scope is left.
struct StockNesting
{
    StockNesting() { ++t_nStockNesting; }
    ~StockNesting() { --t_nStockNesting; }
    StockNesting(const StockNesting &) = delete;
    StockNesting &operator=(const StockNesting &) = delete;
};

} // namespace

//
// KGLFontStyle
//

void KGLFontStyle::GetLogFont(tagLOGFONTA *pLogFont) const
{
    std::memset(pLogFont, 0, sizeof(LOGFONTA));
    pLogFont->lfHeight = size;
    pLogFont->lfWeight = (styles & styleBold) != 0 ? FW_BOLD : 0;
    pLogFont->lfItalic = (styles & styleItalic) != 0 ? 1 : 0;
    pLogFont->lfCharSet = DEFAULT_CHARSET;
    const KSystem::KString strFace = KGLFont::RemapFontFace(face);
    const wchar_t *p = strFace.GetBuffer();
    const int nLength = (int)strFace.GetLength();
    // Whole characters only, at most 31 bytes: the field stays terminated and
    // no double-byte character is split.
    int nBytes = 0;
    for (int i = 0; i < nLength;)
    {
        // A surrogate pair is converted as one character; a lone surrogate goes through as a
        // single unit.
        const int nUnits =
            (KSystem::KString::IsHighSurrogate(p[i]) && i + 1 < nLength && KSystem::KString::IsLowSurrogate(p[i + 1]))
                ? 2
                : 1;
        char bytes[8];
        const int n = ::WideCharToMultiByte(CP_ACP, 0, p + i, nUnits, bytes, sizeof(bytes), nullptr, nullptr);
        // Stops at the first character that does not fit: after 15 two-byte characters, 30 bytes,
        // a sixteenth would need 32 and is left out. The terminator comes from the memset above.
        if (n <= 0 || nBytes + n > (int)sizeof(pLogFont->lfFaceName) - 1)
            break;
        std::memcpy(pLogFont->lfFaceName + nBytes, bytes, (size_t)n);
        nBytes += n;
        i += nUnits;
    }
}

// strFace holds the text that face points into, so the caller has to keep it alive and unchanged
// for as long as the style is used.
void KGLFontStyle::SetLogFont(const tagLOGFONTA *pLogFont, KSystem::KString &strFace)
{
    // The field need not be terminated: no more than its 32 bytes are read.
    const int nName = (int)strnlen(pLogFont->lfFaceName, sizeof(pLogFont->lfFaceName));
    strFace.SetMultiByte(pLogFont->lfFaceName, nName);
    styles = 0;
    size = pLogFont->lfHeight;
    if (size < 0)
    {
        int nDotsPerInch = 96;
        if (HDC hDC = ::CreateCompatibleDC(nullptr))
        {
            nDotsPerInch = ::GetDeviceCaps(hDC, LOGPIXELSY);
            ::DeleteDC(hDC);
        }
        // A negative height is taken as points of 1/72 inch, and the 36 rounds to the nearest
        // pixel: -11 at 96 dots per inch gives (36 + 1056) / 72 = 15. The 64-bit product cannot
        // overflow.
        size = (int32_t)((36 - (int64_t)size * nDotsPerInch) / 72);
    }
    face = strFace.GetLength() != 0 ? strFace.GetBuffer() : nullptr;
    if (pLogFont->lfWeight >= FW_BOLD)
        styles |= styleBold;
    if (pLogFont->lfItalic != 0)
        styles |= styleItalic;
}

// The form is 12 bytes: styles, size and a zero word, each low byte first. The face is not stored,
// and Read sets it to null, so it has to be kept elsewhere.
int KGLFontStyle::Write(KSystem::KFileInterface *pFile) const
{
    uint8_t bytes[12];
    PutWord(bytes, styles);
    PutWord(bytes + 4, (uint32_t)size);
    PutWord(bytes + 8, 0);
    return pFile->GetOutputStream()->Write(bytes, sizeof(bytes)) == sizeof(bytes) ? 0 : 1;
}

int KGLFontStyle::Read(KSystem::KFileInterface *pFile)
{
    uint8_t bytes[12];
    if (pFile->GetInputStream()->Read(bytes, sizeof(bytes)) != sizeof(bytes))
        return 1;
    styles = GetWord(bytes);
    size = (int32_t)GetWord(bytes + 4);
    face = nullptr;
    return 0;
}

//
// KGLFontObject
//

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLFontObject, KSystem::KObject)

KGLFontObject::KGLFontObject() : m_bReleasedByStock(false) {}

KGLFontObject::~KGLFontObject() {}

// Completes DiscardStockObject: an object dropped by the stock while in use is deleted when its
// last reference goes. The state is read under the lock, but the deletion waits until this
// function's own lock scope has ended, and nothing may touch the object afterwards.
void KGLFontObject::OnReleaseReference()
{
    bool bDelete;
    {
        KGLGlobalLock lock;
        bDelete = m_bReleasedByStock && m_pHead == nullptr;
    }
    if (bDelete)
        delete this;
}

// The caller owns the result. The KGLFont made here searches the stock again, which is the
// recursion that t_nStockNesting bounds.
KGLFontObject *KGLFontObject::CreateFontObject(const KGLFontStyle &style)
{
    KGLFont *pFont = new KGLFont;
    if (pFont != nullptr)
        pFont->CreateFont(style);
    return pFont;
}

// Draws in two calls: DrawGlyph without a buffer fills in the metrics, then a buffer of one byte
// per pixel receives the coverage. The target image is created only after both succeed, so a
// failed glyph leaves it untouched.
int KGLFontObject::CreateGlyphImage(KGLImageObject *pTarget, KGLGlyphMetrics *pMetrics, wchar_t code, uint32_t argb)
{
    int result = DrawGlyph(nullptr, 0, pMetrics, code);
    if (result != 0)
        return result;
    // Widened before multiplying; negative sizes turn into huge ones here and are refused by the
    // signed tests below.
    const uint64_t nPixels = (uint64_t)(uint32_t)pMetrics->imageWidth * (uint32_t)pMetrics->imageHeight;
    KSystem::KArray<uint8_t> coverage;
    if (pMetrics->imageWidth < 0 || pMetrics->imageHeight < 0 || nPixels > kglMaxImageBytes ||
        coverage.Resize((uint32_t)nPixels) != 0)
        return 1;
    result = DrawGlyph(coverage.GetBuffer(), (uint32_t)nPixels, pMetrics, code);
    if (result != 0)
        return result;
    result = pTarget->CreateImage(pMetrics->imageWidth, pMetrics->imageHeight, formatARGB, 32, 0, 1, 0);
    if (result != 0)
        return result;
    KGLImageInfo info;
    uint8_t *pPixels = pTarget->LockBuffer(&info, kLockWrite, nullptr);
    if (pPixels == nullptr)
        return 1;
    const uint8_t *pCoverage = coverage.GetBuffer();
    for (int32_t y = 0; y < pMetrics->imageHeight; ++y)
    {
        uint32_t *pRow = reinterpret_cast<uint32_t *>(pPixels + (intptr_t)y * info.pitchLine);
        for (int32_t x = 0; x < pMetrics->imageWidth; ++x)
            pRow[x] = ScaleColor(argb, *pCoverage++);
    }
    pTarget->UnlockBuffer(kLockWrite);
    return 0;
}

// Blends the text glyph by glyph at a moving x, under one lock of the target. A glyph that fails
// is skipped and the last error is returned, so a nonzero result can come with text partly drawn.
// Each wchar_t is drawn on its own; null or empty text draws nothing.
int KGLFontObject::DrawString(KGLImageObject *pTarget, int32_t x, int32_t y, const wchar_t *pwszText, uint32_t argb)
{
    KGLImageInfo info;
    uint8_t *pPixels = pTarget->LockBuffer(&info, kLockReadWrite, nullptr);
    if (pPixels == nullptr)
        return 1;
    KGLImageBuffer target;
    kglInitImageBuffer(&target, &info);
    target.ptrBuffer = pPixels;
    int result = 0;
    KSystem::KArray<uint8_t> coverage;
    KSystem::KArray<uint32_t> glyph;
    for (const wchar_t *p = pwszText; p != nullptr && *p != 0; ++p)
    {
        KGLGlyphMetrics metrics;
        int error = DrawGlyph(nullptr, 0, &metrics, *p);
        if (error != 0)
        {
            result = error;
            continue;
        }
        const uint64_t nPixels = (uint64_t)(uint32_t)metrics.imageWidth * (uint32_t)metrics.imageHeight;
        // The division by 4 allows for the glyph array's four bytes per pixel.
        if (metrics.imageWidth < 0 || metrics.imageHeight < 0 || nPixels > kglMaxImageBytes / 4)
            error = 1;
        else if (nPixels != 0)
        {
            if (coverage.Resize((uint32_t)nPixels) != 0 || glyph.Resize((uint32_t)nPixels) != 0)
                error = 1;
            else
                error = DrawGlyph(coverage.GetBuffer(), (uint32_t)nPixels, &metrics, *p);
            if (error == 0)
            {
                for (uint32_t i = 0; i < (uint32_t)nPixels; ++i)
                    glyph[i] = ScaleColor(argb, coverage[i]);
                KGLImageBuffer source;
                source.format = formatARGB;
                source.depth = 32;
                source.width = metrics.imageWidth;
                source.height = metrics.imageHeight;
                source.pitchPixel = 4;
                source.pitchLine = 4 * metrics.imageWidth;
                source.ptrBuffer = reinterpret_cast<uint8_t *>(glyph.GetBuffer());
                // Nothing to blend where the glyph lies outside the image.
                kglBlendImageBuffer(&target, &source, x + metrics.imageLeft, y + metrics.imageTop, nullptr);
            }
        }
        if (error != 0)
            result = error;
        // A glyph that has metrics moves x even when it is empty, like a space, or could not be
        // drawn.
        x += metrics.advance;
    }
    pTarget->UnlockBuffer(kLockReadWrite);
    return result;
}

//
// KGLFont
//

const NSLRuntimeClass KGLFont::m_RuntimeClass = {"KovaraGL::KGLFont", &KGLFontObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::KGLFont, KovaraGL::KGLFontObject)

KSystem::KStrSortObjectArray<KSystem::KString> *KGLFont::m_pFontRemap = nullptr;
// This table and m_pFontRemap are made on first use and shared by all fonts; changing them needs
// KGLGlobalLock.
KSystem::KStrSortObjectArray<KGLFontObject> *KGLFont::m_pFontStock = nullptr;

KGLFont::KGLFont() : m_pDelegate(nullptr), m_bOwnDelegate(false) {}

KGLFont::~KGLFont()
{
    ReleaseDelegate();
}

const NSLRuntimeClass *KGLFont::GetRuntimeClass() const
{
    return &KGLFont::m_RuntimeClass;
}

const char *KGLFont::GetClassName() const
{
    return KGLFont::m_RuntimeClass.m_pszClassName;
}

// Answers for the delegate as well, so a KGLFont can pass for the class it wraps; DynamicCast
// follows the same order, its own class first.
bool KGLFont::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || ForwardIsKindOf(this, m_pDelegate, pClass);
}

void *KGLFont::DynamicCast(const NSLRuntimeClass *pClass)
{
    void *pResult = NSLClassCast(this, pClass);
    return pResult != nullptr ? pResult : ForwardCast(this, m_pDelegate, pClass);
}

// Both fields are cleared, so a second call does nothing. The comparison with this keeps the
// destructor from deleting the font again.
void KGLFont::ReleaseDelegate()
{
    if (m_bOwnDelegate && m_pDelegate != this)
        delete m_pDelegate;
    m_pDelegate = nullptr;
    m_bOwnDelegate = false;
}

// Looks for a stock object under the face as given, without the remap, and lets it make the font;
// if there is none, or it returns null, a system font is made instead. The earlier delegate is
// gone even when this fails.
int KGLFont::CreateFont(const KGLFontStyle &style)
{
    ReleaseDelegate();
    // The stock's object is held by a reference while it is asked outside
    // the lock: a replacement meanwhile only marks it, and the release of
    // the reference below deletes it.
    KSystem::KSyncReference reference;
    // Beyond the limit the stock is passed over, so nested creations end at a system font.
    if (t_nStockNesting < kMaxStockNesting)
    {
        KGLGlobalLock lock;
        if (m_pFontStock != nullptr)
            reference.SetReference(m_pFontStock->GetAs(style.face));
    }
    if (KGLFontObject *pSource = KSystem::TypedCast<KGLFontObject>(reference.GetReference()))
    {
        KGLFontObject *pObject;
        {
            StockNesting nesting;
            pObject = pSource->CreateFontObject(style);
        }
        {
            KGLGlobalLock lock;
            reference.ReleaseReference();
        }
        if (pObject != nullptr)
        {
            m_pDelegate = pObject;
            m_bOwnDelegate = true;
            return 0;
        }
    }
    KGLFontObject *pSystemFont = NewSystemFont();
    if (pSystemFont == nullptr)
        return 1;
    // Owned before its creation is tried, so a failure leaves it to ReleaseDelegate.
    m_pDelegate = pSystemFont;
    m_bOwnDelegate = true;
    return pSystemFont->CreateFont(style);
}

int KGLFont::DrawGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code)
{
    if (m_pDelegate == nullptr || m_pDelegate == this)
        return 1;
    return m_pDelegate->DrawGlyph(pImage, nBytes, pMetrics, code);
}

void KGLFont::SetFontRemap(const wchar_t *pwszAlias, const wchar_t *pwszFace)
{
    KSystem::KString *pValue = new KSystem::KString(pwszFace != nullptr ? pwszFace : L"");
    if (pValue == nullptr)
        return;
    KGLGlobalLock lock;
    if (m_pFontRemap == nullptr)
        m_pFontRemap = new (std::nothrow) KSystem::KStrSortObjectArray<KSystem::KString>;
    // The table owns the value once SetAs succeeds; a refused value is deleted here.
    if (m_pFontRemap == nullptr || m_pFontRemap->SetAs(pwszAlias, pValue) < 0)
        delete pValue;
}

// Follows the aliases from name to name: with A to B and B to C, A gives C. With A to B and B to A
// it gives B, since A was already passed. A copy is returned because the table's strings may go
// once the lock is released.
KSystem::KString KGLFont::RemapFontFace(const wchar_t *pwszFace)
{
    KGLGlobalLock lock;
    const wchar_t *pwszName = pwszFace;
    if (m_pFontRemap != nullptr)
    {
        // The names passed so far, to end a chain that leads back.
        const wchar_t *passed[kMaxRemapLinks + 1];
        int nPassed = 0;
        passed[nPassed++] = pwszName;
        for (int nLinks = 0; nLinks < kMaxRemapLinks; ++nLinks)
        {
            KSystem::KString *pValue = m_pFontRemap->GetAs(pwszName);
            if (pValue == nullptr)
                break;
            const wchar_t *pwszNext = pValue->GetLength() != 0 ? pValue->GetBuffer() : L"";
            bool bPassed = false;
            for (int i = 0; i < nPassed && !bPassed; ++i)
                bPassed = SameName(pwszNext, passed[i]);
            if (bPassed)
                break;
            pwszName = pwszNext;
            passed[nPassed++] = pwszName;
        }
    }
    return KSystem::KString(pwszName != nullptr ? pwszName : L"");
}

void KGLFont::InitializeFontRemap()
{
    SetFontRemap(L"Default", L"ＭＳ Ｐゴシック");
    SetFontRemap(L"FixedDefault", L"ＭＳ ゴシック");
}

// Expects the global lock to be held, so that no new reference appears between the test and the
// deletion.
void KGLFont::DiscardStockObject(KGLFontObject *pFont)
{
    if (pFont == nullptr)
        return;
    // A font creation may be asking the object outside the lock through a
    // reference: it goes when that reference lets go.
    if (pFont->HasReferences())
        pFont->m_bReleasedByStock = true;
    else
        delete pFont;
}

void KGLFont::ReleaseFontTables()
{
    KGLGlobalLock lock;
    delete m_pFontRemap;
    m_pFontRemap = nullptr;
    if (m_pFontStock != nullptr)
    {
        // Each object is detached before the table goes, so that one still in use is marked and
        // not deleted with it.
        while (m_pFontStock->GetLength() != 0)
            DiscardStockObject(m_pFontStock->DetachAt(m_pFontStock->GetLength() - 1));
        delete m_pFontStock;
        m_pFontStock = nullptr;
    }
}

int KGLFont::AddStockFont(const wchar_t *pwszFace, KGLFontObject *pFont)
{
    KGLGlobalLock lock;
    return SetStockFont(pwszFace, pFont);
}

// The stock takes over pFont. No lock is taken here, so the caller must hold it, as AddStockFont
// does. The result is the entry's index, or -1 when the table cannot be made.
int KGLFont::SetStockFont(const wchar_t *pwszFace, KGLFontObject *pFont)
{
    if (m_pFontStock == nullptr)
    {
        m_pFontStock = new (std::nothrow) KSystem::KStrSortObjectArray<KGLFontObject>;
        if (m_pFontStock == nullptr)
            return -1;
    }
    if (KGLFontObject **ppEntry = m_pFontStock->Find(pwszFace))
    {
        KGLFontObject *pOld = *ppEntry;
        *ppEntry = pFont;
        // Setting the same object again must not discard it.
        if (pOld != pFont)
            DiscardStockObject(pOld);
        return m_pFontStock->FindIndex(pwszFace);
    }
    return m_pFontStock->SetAs(pwszFace, pFont);
}

// Hands out the stock's own object without a reference: it can go as soon as another thread
// replaces it, unless the caller holds the lock.
KGLFontObject *KGLFont::GetStockFontAt(uint32_t index)
{
    if (m_pFontStock == nullptr || index >= m_pFontStock->GetLength())
        return nullptr;
    return (*m_pFontStock)[index]->m_value;
}

KGLFontObject *KGLFont::FindStockFont(const wchar_t *pwszFace)
{
    return m_pFontStock != nullptr ? m_pFontStock->GetAs(pwszFace) : nullptr;
}

uint32_t KGLFont::GetStockFontCount()
{
    return m_pFontStock != nullptr ? m_pFontStock->GetLength() : 0;
}

// System names come first, then aliases, then stock names. AppendKeys does not look for names
// already listed, so one that is in both tables is added twice.
void KGLFont::EnumerateFonts(KSystem::KObjectArray<KSystem::KString> &list)
{
    list.RemoveAll();
    EnumerateSystemFonts(list);
    KGLGlobalLock lock;
    AppendKeys(m_pFontRemap, list);
    AppendKeys(m_pFontStock, list);
}

} // namespace KovaraGL
