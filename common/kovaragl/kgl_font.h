// Fonts: the font style record, the glyph metrics, the abstract font object
// and KGLFont, the font that text code instantiates, with the process-wide
// font remap (alias to face) and font stock (face to font object).
//
// Text code constructs a KGLFont, calls CreateFont with a style, and then
// DrawGlyph once per character with a null buffer for the metrics and once
// more with an imageWidth x imageHeight buffer for the coverage image.  The
// font resolves the style to a delegate: the object the stock holds under
// the style's face (a bitmap font), or else a GDI font (KGLWindowsFont).
//
// Both tables are guarded by the engine-wide critical section
// KSystem::g_csmutexGlobal; font objects themselves are used by one thread
// at a time.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"

#include <cstdint>

struct tagLOGFONTA;

namespace KSystem {
class KFileInterface;
class KString;
template <class T> class KObjectArray;
template <class T> class KStrSortObjectArray;
} // namespace KSystem

namespace KovaraGL {

class KGLImageObject;

// A plain, copyable record; the face text is not owned (null is the empty
// name).
struct NSL_EXPORT KGLFontStyle
{
    enum : uint32_t
    {
        styleItalic = 0x1,
        styleBold = 0x2,
        styleNoSmooth = 0x10000,
        styleDoubleResolution = 0x20000,
    };

    uint32_t styles;
    int32_t size;
    const wchar_t *face;

    // The GDI description: height = size, weight 700 when bold, italic,
    // the default character set, and the face after the remap in the
    // system code page.  The face field keeps at most 31 bytes ending on a
    // character boundary, so it is always terminated.
    void GetLogFont(tagLOGFONTA *pLogFont) const;
    // The style of a GDI description: strFace receives the face field (read
    // as at most 32 bytes of the system code page) and face points at its
    // text; a negative height h becomes the cell height
    // (36 - h x LOGPIXELSY) / 72; bold from weight 700.
    void SetLogFont(const tagLOGFONTA *pLogFont, KSystem::KString &strFace);

    // The 12-byte stream form: styles, size and a face length always
    // written as 0 (the face is not stored).  Read takes the three words and
    // leaves face null.  0 success, 1 on a short write or read (a short read
    // leaves the record unchanged).
    int Write(KSystem::KFileInterface *pFile) const;
    int Read(KSystem::KFileInterface *pFile);
};

static_assert(sizeof(KGLFontStyle) == 12, "three 32-bit words");

// What a glyph source reports of one character; the image is imageWidth x
// imageHeight coverage bytes, rows top-down, packed.
struct KGLGlyphMetrics
{
    int32_t sourceInfo;
    int32_t ascent;
    int32_t descent;
    int32_t externalLeading;
    int32_t advance;
    int32_t height;
    int32_t imageLeft;
    int32_t imageTop;
    int32_t imageWidth;
    int32_t imageHeight;
};

static_assert(sizeof(KGLGlyphMetrics) == 40, "ten 32-bit words");

class NSL_EXPORT KGLFontObject : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLFontObject)

public:
    KGLFontObject();
    virtual ~KGLFontObject();

    // An object that the stock gave up while references still pointed at it
    // is deleted when the last of them lets go.
    void OnReleaseReference() override;

    // A new font object (the caller's) that draws this source's glyphs in
    // the style: here a new KGLFont with CreateFont applied.
    virtual KGLFontObject *CreateFontObject(const KGLFontStyle &style);
    // Selects the font for the style; 0 on success.
    virtual int CreateFont(const KGLFontStyle &style) = 0;
    // Fills the metrics of the character and, when pImage is not null, its
    // coverage image into the nBytes bytes there; 0 on success.
    virtual int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code) = 0;

    // One character as a new ARGB image of its glyph box, each channel of
    // the colour scaled by the coverage c as v x (c + 1) / 256.
    int CreateGlyphImage(KGLImageObject *pTarget, KGLGlyphMetrics *pMetrics, wchar_t code, uint32_t argb);
    // Blends the text onto the image along one line from the pen position
    // (x, y); the last error, 0 when none.
    int DrawString(KGLImageObject *pTarget, int32_t x, int32_t y, const wchar_t *pwszText, uint32_t argb);

private:
    // Set, under the engine-wide critical section, by the stock when it
    // gives the object up while references still point at it.
    bool m_bReleasedByStock;

    friend class KGLFont;
};

// Its kind test and cast answer for its own classes and ask the delegate
// for any other, so a font casts to its GDI delegate.
class NSL_EXPORT KGLFont : public KGLFontObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLFont)

public:
    KGLFont();
    virtual ~KGLFont();

    // Replaces any delegate by the stock's font object for the face (looked
    // up unchanged) or else a new GDI font (also when the stock object makes
    // none, and beyond kMaxStockNesting nested stock creations).
    int CreateFont(const KGLFontStyle &style) override;
    // Forwards to the delegate; 1 without one.
    int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code) override;

    KGLFontObject *GetDelegate() const { return m_pDelegate; }

    // The remap, under the engine-wide critical section.  A null face is the
    // empty name.
    static void SetFontRemap(const wchar_t *pwszAlias, const wchar_t *pwszFace);
    // The face after following the remap: the chain stops at a name that is
    // not an alias, at the first name it has already passed (the last new
    // name is the answer) and after kMaxRemapLinks links.
    static KSystem::KString RemapFontFace(const wchar_t *pwszFace);
    // "Default" and "FixedDefault", the platform's proportional and fixed
    // Japanese faces.
    static void InitializeFontRemap();
    // Destroys both tables (every stock object with them) and sets both
    // pointers to null.
    static void ReleaseFontTables();

    // The stock.  AddStockFont locks; the others expect the caller to hold
    // the engine-wide critical section.  The stock owns its objects: one
    // that is replaced or whose table goes is deleted (once no reference
    // points at it any more).  SetStockFont and AddStockFont answer the
    // entry's index, or -1 when memory ran out (the object stays the
    // caller's).
    static int AddStockFont(const wchar_t *pwszFace, KGLFontObject *pFont);
    static int SetStockFont(const wchar_t *pwszFace, KGLFontObject *pFont);
    static KGLFontObject *GetStockFontAt(uint32_t index);
    static KGLFontObject *FindStockFont(const wchar_t *pwszFace);
    static uint32_t GetStockFontCount();

    // Face names for font choosers and face lists: the system's families
    // once each, then the aliases and then the stock faces in key order.
    static void EnumerateFonts(KSystem::KObjectArray<KSystem::KString> &list);
    // The system's families alone, appended unless the list holds them.
    static void EnumerateSystemFonts(KSystem::KObjectArray<KSystem::KString> &list);

    // A new GDI font object (the Windows half makes it).
    static KGLFontObject *NewSystemFont();

    static constexpr int kMaxRemapLinks = 32;
    // Font creations nested inside stock objects' creations beyond this
    // depth skip the stock and make a GDI font.
    static constexpr int kMaxStockNesting = 4;

    static KSystem::KStrSortObjectArray<KSystem::KString> *m_pFontRemap;
    static KSystem::KStrSortObjectArray<KGLFontObject> *m_pFontStock;

private:
    // Deletes the delegate when it is owned.
    void ReleaseDelegate();
    // Gives a stock object up, under the engine-wide critical section.
    static void DiscardStockObject(KGLFontObject *pFont);

    KGLFontObject *m_pDelegate;
    bool m_bOwnDelegate;
};

} // namespace KovaraGL
