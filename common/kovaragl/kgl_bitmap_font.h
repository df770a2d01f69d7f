// Bitmap fonts: pre-rendered glyph sets held in a chunk file.
//
// A bitmap-font file holds "fontentr" chunks, each the glyph set of one
// pixel size (its metrics, depth and an index of glyph records by character
// code), and one "fontgrph" chunk with the glyph records themselves.
// KGLBitmapFontLoader keeps the entries in memory and reads the glyph chunk
// through a cache of 64 KiB pages, so a large font costs only the pages that
// drawn text touches.  Registered in the font stock under a face name, it
// answers each font creation for that face with a KGLReferenceFont, which
// picks the entry nearest the requested size and scales its glyphs in fixed
// point.
//
// Every operation answers 0 on success and 1 on failure.  Glyph reads may
// run on several threads at once (every reference font of a face shares the
// one loader): the page cache is guarded by the loader's own lock, and a
// page being copied from is kept from reuse by its lock count.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>
#include <vector>

namespace KSystem {
class KChunkFile;
class KCriticalSection;
class KFileInterface;
} // namespace KSystem

namespace KovaraGL {

class NSL_EXPORT KGLBitmapFontLoader : public KGLFontObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBitmapFontLoader)

public:
    static constexpr uint32_t kPageSize = 65536;
    static constexpr uint32_t kDefaultPageLimit = 64;
    static constexpr uint32_t kMinimumPageLimit = 2;
    // The code table never grows beyond the 20-bit code space.
    static constexpr uint32_t kMaxCodeSlots = 0x100000;
    // Glyph images wider or taller than this are refused: the sizes come
    // from the file and would otherwise ask for huge buffers.
    static constexpr uint32_t kMaxGlyphSide = 4096;
    static constexpr uint32_t kEntryHeaderSize = 60;
    static constexpr uint32_t kGlyphHeaderSize = 20;

    struct INDEX_RECORD
    {
        uint32_t codeWord;
        uint32_t offset;
    };

    struct FontEntry
    {
        // The 60-byte header as read: nominal size, the unread word, the
        // ten default metric words, the unread word, depth and count.
        uint32_t nominalSize;
        uint32_t reserved1;
        KGLGlyphMetrics metrics;
        uint32_t reserved2;
        uint32_t bitsPerPixel;
        uint32_t indexCount;
        std::vector<INDEX_RECORD> index;
        // By character code; null where the font has no glyph.
        std::vector<const INDEX_RECORD *> codeTable;
    };

    struct CachePage
    {
        CachePage *pNewer;
        CachePage *pOlder;
        uint32_t pageNumber;
        uint32_t lockCount;
        uint8_t data[kPageSize];
    };

    class KGLReferenceFont;

    KGLBitmapFontLoader();
    virtual ~KGLBitmapFontLoader();

    // Font-object operations: a new reference font on this loader after its
    // CreateFont (returned whatever that answered); the loader's own
    // selection; a glyph of the own selection, unscaled.
    KGLFontObject *CreateFontObject(const KGLFontStyle &style) override;
    int CreateFont(const KGLFontStyle &style) override;
    int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code) override;
    // Frees every entry and page, clears the selection and closes the chunk
    // file (deleting the file); the chunk file's result.
    virtual int Close();

    // Reads a bitmap-font file.  Once the chunk file has accepted it the
    // loader owns the file whatever the result; a file the chunk file
    // refuses stays the caller's.  A failure keeps the entries read so far.
    int Open(KSystem::KFileInterface *pFile);
    // The same, telling whether the chunk file took the file.
    int Open(KSystem::KFileInterface *pFile, bool &bTaken);
    // Opens the path for shared reading through the engine's routing and
    // reads it; 1 when it cannot be opened.
    int OpenFile(const wchar_t *pwszPath);

    void SetCacheSize(uint32_t nBytes);
    uint32_t GetCacheSize() const;
    uint32_t GetPageCount() const;

    uint32_t GetEntryCount() const { return static_cast<uint32_t>(m_entries.size()); }
    const FontEntry *GetEntry(uint32_t index) const;
    // The entry whose nominal size is nearest the style's size (by the
    // ratio's distance from 1, the first of equals); entries of size 0 are
    // never chosen, and a size of 0 chooses none.
    const FontEntry *FindEntry(const KGLFontStyle &style) const;
    // The metrics of one character of one entry and, with pImage, up to
    // nBytes of its image.
    int GetGlyph(const FontEntry *pEntry, uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics,
                 wchar_t code);

    CachePage *LockPage(uint32_t offset);
    void UnlockPage(CachePage *pPage);

protected:
    // The cache look-up; the caller holds the loader's lock.  Null only when
    // memory ran out.
    CachePage *FetchPage(uint32_t offset);

private:
    void FreeEntries();
    void FreePages();
    void LoadPage(CachePage *pPage, uint32_t pageNumber);
    int ReadEntry();

    // The reference fonts' weak link: an object that lives exactly as long
    // as the loader's content, so that references to it never count as
    // holders of the loader in the font stock's deferred deletion.
    friend class KGLReferenceFont;
    KSystem::KObject *GetAnchor() const { return m_pAnchor; }

    // The loader's own lock (the page cache), made with the loader.
    KSystem::KCriticalSection *m_pLock;
    KSystem::KChunkFile *m_pChunkFile;
    std::vector<FontEntry *> m_entries;
    CachePage *m_pNewest;
    CachePage *m_pOldest;
    uint32_t m_nPages;
    uint32_t m_nPageLimit;
    KGLFontStyle m_style;
    const FontEntry *m_pSelected;
    KSystem::KObject *m_pAnchor;
    // Body length of the glyph chunk: glyphs must lie inside it.
    uint64_t m_nGlyphChunkLength;
};

// A light font object on a loader: the loader's entry nearest the requested
// size, scaled to it.  Once the loader is gone it draws nothing and makes
// outline fonts instead.  One reference font is drawn from one thread at a
// time.
class NSL_EXPORT KGLBitmapFontLoader::KGLReferenceFont : public KGLFontObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBitmapFontLoader::KGLReferenceFont)

public:
    explicit KGLReferenceFont(KGLBitmapFontLoader *pLoader);
    virtual ~KGLReferenceFont();

    KGLFontObject *CreateFontObject(const KGLFontStyle &style) override;
    int CreateFont(const KGLFontStyle &style) override;
    int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code) override;

    // The loader while it lives, null after.
    KGLBitmapFontLoader *GetLoader() const;
    const FontEntry *GetSelectedEntry() const { return m_pEntry; }

private:
    // A hold on the loader for the length of one call: while it is held the
    // font stock defers destroying a replaced loader.  False when the loader
    // is gone.
    bool HoldLoader(KSystem::KSyncReference &hold) const;
    int DrawGlyphHeld(KGLBitmapFontLoader *pLoader, uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics,
                      wchar_t code);

    KSystem::KSyncReference m_anchor;
    KGLBitmapFontLoader *m_pLoader;
    const FontEntry *m_pEntry;
    uint32_t m_styles;
    int32_t m_size;
    KSystem::KString m_face;
    std::vector<uint8_t> m_scratch;
};

// The bilinear resampling of the reference font, on its own for tests and
// benchmarks: the w x h source (stride w) into dw x dh bytes (stride dw),
// starting at (x0, y0) source pixels with the step per destination pixel;
// samples outside the source read 0.
NSL_EXPORT void kglResampleGlyph(const uint8_t *pSource, uint32_t w, uint32_t h, uint8_t *pDest, uint32_t dw,
                                 uint32_t dh, float startX, float startY, float stepX, float stepY);

} // namespace KovaraGL
