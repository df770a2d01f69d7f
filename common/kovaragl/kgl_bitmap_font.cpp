// Bitmap fonts: the loader with its page cache, and the scaling reference
// font.
#include "common/kovaragl/kgl_bitmap_font.h"

#include "base/nsl_little_endian.h"
#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_file_interface.h"
// The engine-wide lock's header also brings the critical section.
#include "common/kovaragl/kgl_global_lock.h"

#include <cmath>
#include <cstring>
#include <new>

// Reads a bitmap-font chunk file and draws its glyphs at the stored size or scaled. Open walks the
// chunks, builds a FontEntry with a code table from each entry chunk, and stops inside the glyph
// chunk. GetGlyph then turns a character into an offset in that chunk and reads header and image
// through LockPage and UnlockPage, over a list of pages ordered by last use. A KGLReferenceFont
// picks an entry through FindEntry, holds the loader while drawing and scales with
// kglResampleGlyph. m_pLock guards the page list, the engine-wide lock the loader's anchor.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBitmapFontLoader, KovaraGL::KGLFontObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBitmapFontLoader::KGLReferenceFont, KovaraGL::KGLFontObject)

namespace KovaraGL {

namespace {

const char kEntryChunk[] = "fontentr";
const char kGlyphChunk[] = "fontgrph";

// The index counts 32-bit words, not bytes: Word(pHeader, 2) reads bytes 8 to 11.
int32_t Word(const uint8_t *p, uint32_t index)
{
    return static_cast<int32_t>(nsl::GetU32(p + 4 * index));
}

// Signed 32-bit arithmetic that wraps as the processor's does, without the
// language's overflow rules: sizes from a damaged file must not make the
// arithmetic undefined.
int32_t Mul32(int32_t a, uint32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * b);
}

int32_t Add32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Image bytes of a glyph, in 64 bits: width and height are capped, but the
// depth comes from the file unchecked.
uint64_t ImageBytes(uint32_t bitsPerPixel, uint32_t width, uint32_t height)
{
    // Rounds down to whole bytes. With both sides at most 4096 the product stays below 2^56; for
    // larger sides it may wrap, but GetGlyph refuses those by their side alone.
    return static_cast<uint64_t>(bitsPerPixel) * width * height / 8;
}

} // namespace

// Loader ----------------------------------------------------------------------

KGLBitmapFontLoader::KGLBitmapFontLoader()
    : m_pLock(new KSystem::KCriticalSection), m_pChunkFile(new KSystem::KChunkFile), m_pNewest(nullptr), m_pOldest(nullptr), m_nPages(0),
      m_nPageLimit(kDefaultPageLimit), m_style{0, 0, nullptr}, m_pSelected(nullptr),
      m_pAnchor(new KSystem::KObject), m_nGlyphChunkLength(0)
{}

KGLBitmapFontLoader::~KGLBitmapFontLoader()
{
    // The anchor goes first, under the engine-wide lock: from then on no
    // reference font can take a hold on this loader.
    {
        KGLGlobalLock lock;
        delete m_pAnchor;
        m_pAnchor = nullptr;
    }
    // Close takes m_pLock and closes the chunk file, so both must outlive it.
    Close();
    delete m_pChunkFile;
    delete m_pLock;
}

void KGLBitmapFontLoader::FreeEntries()
{
    for (FontEntry *pEntry : m_entries)
        delete pEntry;
    m_entries.clear();
}

// Deletes the pages whatever their lock count, so no glyph read may be running when Close gets
// here.
void KGLBitmapFontLoader::FreePages()
{
    CachePage *pPage = m_pNewest;
    while (pPage != nullptr) {
        CachePage *pOlder = pPage->pOlder;
        delete pPage;
        pPage = pOlder;
    }
    m_pNewest = m_pOldest = nullptr;
    m_nPages = 0;
}

int KGLBitmapFontLoader::Close()
{
    KSystem::KCriticalSectionLock lock(m_pLock);
    FreeEntries();
    FreePages();
    // The selection points into the entries just freed. A chunk length of 0 makes GetGlyph refuse
    // every offset until a later Open succeeds.
    m_pSelected = nullptr;
    m_nGlyphChunkLength = 0;
    if (m_pChunkFile == nullptr)
        return 1;
    return m_pChunkFile->Close();
}

int KGLBitmapFontLoader::Open(KSystem::KFileInterface *pFile)
{
    bool bTaken;
    return Open(pFile, bTaken);
}

int KGLBitmapFontLoader::Open(KSystem::KFileInterface *pFile, bool &bTaken)
{
    bTaken = false;
    // Reopening starts from nothing: entries, pages and selection of the previous file go first,
    // even when the new file turns out to be unusable.
    Close();
    if (m_pChunkFile == nullptr || pFile == nullptr)
        return 1;
    if (m_pChunkFile->Open(pFile, true, 0, nullptr) != 0)
        return 1;
    bTaken = true;
    for (;;) {
        if (m_pChunkFile->Descend(nullptr) != 0) {
            // No glyph chunk (or a damaged chunk header before it).
            m_pChunkFile->Close();
            return 1;
        }
        if (m_pChunkFile->IsCurrentChunk(kEntryChunk)) {
            if (ReadEntry() != 0)
                return 1;
        } else if (m_pChunkFile->IsCurrentChunk(kGlyphChunk)) {
            // Returns without Ascend, leaving the chunk file inside the glyph chunk: LoadPage
            // seeks relative to this chunk's body. Entry chunks that follow the glyph chunk are
            // therefore not read.
            m_nGlyphChunkLength = static_cast<uint64_t>(m_pChunkFile->GetWindowLength());
            return 0;
        }
        m_pChunkFile->Ascend();
    }
}

int KGLBitmapFontLoader::ReadEntry()
{
    FontEntry *pEntry = new (std::nothrow) FontEntry;
    if (pEntry == nullptr)
        return 1;
    try {
        // The list owns the entry from here on, so the later failure returns need no delete;
        // FreeEntries takes care of it.
        m_entries.push_back(pEntry);
    } catch (const std::bad_alloc &) {
        delete pEntry;
        return 1;
    }
    uint8_t header[kEntryHeaderSize];
    if (m_pChunkFile->Read(header, sizeof header) != sizeof header)
        return 1;
    pEntry->nominalSize = nsl::GetU32(header);
    pEntry->reserved1 = nsl::GetU32(header + 4);
    // The ten words at bytes 8 to 47 fill the metrics by position, starting at sourceInfo. The
    // order of the fields in KGLGlyphMetrics is thus part of the file format.
    int32_t *pWords = &pEntry->metrics.sourceInfo;
    for (uint32_t i = 0; i < 10; ++i)
        pWords[i] = Word(header + 8, i);
    pEntry->reserved2 = nsl::GetU32(header + 48);
    pEntry->bitsPerPixel = nsl::GetU32(header + 52);
    pEntry->indexCount = nsl::GetU32(header + 56);

    // The count comes from the file: a table longer than what is left of the
    // chunk cannot be read whole, so it is refused before anything is
    // allocated for it.
    const uint64_t nLeft = static_cast<uint64_t>(m_pChunkFile->GetWindowLength()) - kEntryHeaderSize;
    const uint64_t nTableBytes = static_cast<uint64_t>(pEntry->indexCount) * 8;
    // nLeft has wrapped to a huge number when the chunk is shorter than the header, so the first
    // test must stand beside the second. An index of 100 records needs 800 bytes and so a chunk of
    // at least 860.
    if (static_cast<uint64_t>(m_pChunkFile->GetWindowLength()) < kEntryHeaderSize || nTableBytes > nLeft)
        return 1;
    std::vector<uint8_t> table;
    try {
        table.resize(static_cast<size_t>(nTableBytes));
        pEntry->index.resize(pEntry->indexCount);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    if (nTableBytes != 0 &&
        m_pChunkFile->Read(table.data(), static_cast<uint32_t>(nTableBytes)) != static_cast<uint32_t>(nTableBytes))
        return 1;
    uint32_t nLargest = 0;
    for (uint32_t i = 0; i < pEntry->indexCount; ++i) {
        pEntry->index[i].codeWord = nsl::GetU32(&table[8 * i]);
        pEntry->index[i].offset = nsl::GetU32(&table[8 * i + 4]);
        if (pEntry->index[i].codeWord > nLargest)
            nLargest = pEntry->index[i].codeWord;
    }
    try {
        // The first size is only a start, one slot short of the largest code: with codes 65 and 66
        // the table begins with slots 0 to 65, and the loop grows it to 67 for code 66.
        pEntry->codeTable.assign(nLargest < kMaxCodeSlots ? nLargest : kMaxCodeSlots, nullptr);
        for (const INDEX_RECORD &record : pEntry->index) {
            // Codes are cut to 20 bits, which bounds the table whatever the file says. When two
            // records share a slot, the later one wins.
            const uint32_t slot = record.codeWord & (kMaxCodeSlots - 1);
            if (slot >= pEntry->codeTable.size())
                pEntry->codeTable.resize(slot + 1, nullptr);
            // The table points into pEntry->index, so that vector must not be resized once this
            // loop has run.
            pEntry->codeTable[slot] = &record;
        }
    } catch (const std::bad_alloc &) {
        return 1;
    }
    return 0;
}

int KGLBitmapFontLoader::OpenFile(const wchar_t *pwszPath)
{
    KSystem::KFileInterface *pFile = KSystem::OpenFile(
        pwszPath, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    if (pFile == nullptr)
        return 1;
    // The chunk file takes the file once it accepts it; one it refuses is
    // still ours.
    bool bTaken;
    const int nResult = Open(pFile, bTaken);
    if (!bTaken)
        delete pFile;
    return nResult;
}

void KGLBitmapFontLoader::SetCacheSize(uint32_t nBytes)
{
    KSystem::KCriticalSectionLock lock(m_pLock);
    // Rounds down to whole pages: 200000 bytes give 3 pages, and GetCacheSize then answers 196608.
    // With the minimum of two, a read can keep its header page while it copies from the next one.
    // A lower limit frees no pages already made; it only stops FetchPage from adding more while an
    // unlocked one can be reused.
    m_nPageLimit = nBytes / kPageSize;
    if (m_nPageLimit < kMinimumPageLimit)
        m_nPageLimit = kMinimumPageLimit;
}

uint32_t KGLBitmapFontLoader::GetCacheSize() const
{
    return m_nPageLimit * kPageSize;
}

uint32_t KGLBitmapFontLoader::GetPageCount() const
{
    KSystem::KCriticalSectionLock lock(m_pLock);
    return m_nPages;
}

const KGLBitmapFontLoader::FontEntry *KGLBitmapFontLoader::GetEntry(uint32_t index) const
{
    return index < m_entries.size() ? m_entries[index] : nullptr;
}

const KGLBitmapFontLoader::FontEntry *KGLBitmapFontLoader::FindEntry(const KGLFontStyle &style) const
{
    // A size of 0 has no nearest entry, and an entry of size 0 has no
    // distance: the scale factors would divide by zero.
    const uint32_t nRequested = static_cast<uint32_t>(style.size);
    if (nRequested == 0)
        return nullptr;
    const FontEntry *pBest = nullptr;
    double rBest = 10000000.0;
    for (const FontEntry *pEntry : m_entries) {
        if (pEntry->nominalSize == 0)
            continue;
        // Compares by ratio, not by difference: for a request of 24, size 16 is 0.5 away and size
        // 32 only 0.25, so 32 wins. The strict comparison below keeps the first of equals.
        const double rDistance = std::fabs(static_cast<double>(nRequested) / pEntry->nominalSize - 1.0);
        if (rDistance < rBest) {
            pBest = pEntry;
            rBest = rDistance;
        }
    }
    return pBest;
}

KGLFontObject *KGLBitmapFontLoader::CreateFontObject(const KGLFontStyle &style)
{
    // A font that found no entry is returned all the same; its DrawGlyph then answers 1.
    KGLReferenceFont *pFont = new KGLReferenceFont(this);
    if (pFont != nullptr)
        pFont->CreateFont(style);
    return pFont;
}

int KGLBitmapFontLoader::CreateFont(const KGLFontStyle &style)
{
    m_style = style;
    m_pSelected = FindEntry(style);
    return m_pSelected != nullptr ? 0 : 1;
}

int KGLBitmapFontLoader::DrawGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code)
{
    if (m_pSelected == nullptr)
        return 1;
    return GetGlyph(m_pSelected, pImage, nBytes, pMetrics, code);
}

// Looks the code up, checks the glyph's header in its locked page, then copies the image page by
// page. A null pImage asks for the metrics alone, which is how DrawGlyphHeld learns the source
// size. A buffer smaller than the image gets only its first nBytes, and the answer is still 0.
int KGLBitmapFontLoader::GetGlyph(const FontEntry *pEntry, uint8_t *pImage, uint32_t nBytes,
                                  KGLGlyphMetrics *pMetrics, wchar_t code)
{
    if (pEntry == nullptr)
        return 1;
    // Only the low 16 bits are looked up, so slots from 0x10000 upward are not reached from here.
    const uint32_t c = static_cast<uint32_t>(code) & 0xFFFF;
    if (c >= pEntry->codeTable.size() || pEntry->codeTable[c] == nullptr)
        return 1;
    const uint32_t offset = pEntry->codeTable[c]->offset;
    CachePage *pPage = LockPage(offset);
    if (pPage == nullptr)
        return 1;
    const uint32_t inPage = offset % kPageSize;
    // The header is read from one page only, so it must not cross a page end: 65516 is the last
    // offset in the first page that passes.
    if (inPage + kGlyphHeaderSize > kPageSize) {
        UnlockPage(pPage);
        return 1;
    }
    const uint8_t *pHeader = pPage->data + inPage;
    const int32_t advance = Word(pHeader, 0);
    const int32_t x = Word(pHeader, 1);
    const int32_t y = Word(pHeader, 2);
    const uint32_t width = nsl::GetU32(pHeader + 12);
    const uint32_t height = nsl::GetU32(pHeader + 16);
    // Sizes from the file are capped, and a glyph must lie inside the glyph
    // chunk: beyond it the pages hold nothing of this font.
    const uint64_t nImage = ImageBytes(pEntry->bitsPerPixel, width, height);
    if (width > kMaxGlyphSide || height > kMaxGlyphSide ||
        static_cast<uint64_t>(offset) + kGlyphHeaderSize + nImage > m_nGlyphChunkLength) {
        UnlockPage(pPage);
        return 1;
    }
    if (pMetrics != nullptr) {
        *pMetrics = pEntry->metrics;
        pMetrics->advance = advance;
        pMetrics->imageLeft = x;
        pMetrics->imageTop = y;
        pMetrics->imageWidth = static_cast<int32_t>(width);
        pMetrics->imageHeight = static_cast<int32_t>(height);
    }
    if (pImage != nullptr) {
        uint32_t nLeft = static_cast<uint32_t>(nImage < nBytes ? nImage : nBytes);
        uint32_t position = offset + kGlyphHeaderSize;
        uint8_t *pTo = pImage;
        while (nLeft != 0) {
            // The first piece usually lies in the header's page, which is then locked twice; the
            // count makes each UnlockPage undo one LockPage.
            CachePage *pPiece = LockPage(position);
            if (pPiece == nullptr) {
                // Memory ran out mid-copy: what is left reads as empty.
                std::memset(pTo, 0, nLeft);
                break;
            }
            const uint32_t inPiece = position % kPageSize;
            // Copies to the end of the image or of the page, whichever comes first. From position
            // 65000, 536 bytes come from the first page and the next turn starts at byte 0 of the
            // second.
            const uint32_t n = nLeft < kPageSize - inPiece ? nLeft : kPageSize - inPiece;
            std::memcpy(pTo, pPiece->data + inPiece, n);
            UnlockPage(pPiece);
            pTo += n;
            position += n;
            nLeft -= n;
        }
    }
    UnlockPage(pPage);
    return 0;
}

// Finding the page and raising its count happen under one lock. Otherwise another thread's
// FetchPage could reuse the page in between. Each page returned must go back through UnlockPage.
KGLBitmapFontLoader::CachePage *KGLBitmapFontLoader::LockPage(uint32_t offset)
{
    KSystem::KCriticalSectionLock lock(m_pLock);
    CachePage *pPage = FetchPage(offset);
    if (pPage != nullptr)
        ++pPage->lockCount;
    return pPage;
}

void KGLBitmapFontLoader::UnlockPage(CachePage *pPage)
{
    if (pPage == nullptr)
        return;
    KSystem::KCriticalSectionLock lock(m_pLock);
    if (pPage->lockCount > 0)
        --pPage->lockCount;
}

KGLBitmapFontLoader::CachePage *KGLBitmapFontLoader::FetchPage(uint32_t offset)
{
    const uint32_t key = offset / kPageSize;
    // Each conditional picks the neighbour's link or, at an end of the list, the list's own head
    // or tail, so first, last and single pages need no case of their own.
    auto unlink = [this](CachePage *pPage) {
        (pPage->pNewer != nullptr ? pPage->pNewer->pOlder : m_pNewest) = pPage->pOlder;
        (pPage->pOlder != nullptr ? pPage->pOlder->pNewer : m_pOldest) = pPage->pNewer;
        pPage->pNewer = pPage->pOlder = nullptr;
    };
    auto pushFront = [this](CachePage *pPage) {
        pPage->pNewer = nullptr;
        pPage->pOlder = m_pNewest;
        if (m_pNewest != nullptr)
            m_pNewest->pNewer = pPage;
        m_pNewest = pPage;
        if (m_pOldest == nullptr)
            m_pOldest = pPage;
    };
    // A hit moves to the front, which keeps the list in order of last use and the oldest page at
    // the tail.
    for (CachePage *pPage = m_pNewest; pPage != nullptr; pPage = pPage->pOlder) {
        if (pPage->pageNumber == key) {
            unlink(pPage);
            pushFront(pPage);
            return pPage;
        }
    }
    if (m_nPages >= m_nPageLimit) {
        // Reuses the least recently used page that nobody is copying from. When every page is
        // locked the loop finds none, and a new page is made beyond the limit rather than making
        // the reader wait.
        for (CachePage *pPage = m_pOldest; pPage != nullptr; pPage = pPage->pNewer) {
            if (pPage->lockCount == 0) {
                unlink(pPage);
                LoadPage(pPage, key);
                pushFront(pPage);
                return pPage;
            }
        }
    }
    CachePage *pPage = new (std::nothrow) CachePage;
    if (pPage == nullptr)
        return nullptr;
    pPage->pNewer = pPage->pOlder = nullptr;
    pPage->lockCount = 0;
    LoadPage(pPage, key);
    pushFront(pPage);
    ++m_nPages;
    return pPage;
}

// Runs under the loader's lock, taken in LockPage, because the seek and the read share one file
// position.
void KGLBitmapFontLoader::LoadPage(CachePage *pPage, uint32_t pageNumber)
{
    pPage->pageNumber = pageNumber;
    uint32_t nRead = 0;
    if (m_pChunkFile != nullptr && m_pChunkFile->GetFile() != nullptr) {
        m_pChunkFile->Seek(static_cast<int64_t>(pageNumber) * kPageSize, KSystem::KFileInterface::seekBegin);
        nRead = m_pChunkFile->Read(pPage->data, kPageSize);
        // A count larger than the page is taken as nothing read, so the subtraction in the memset
        // below cannot wrap.
        if (nRead > kPageSize)
            nRead = 0;
    }
    // Past the end of the chunk the page holds zeros, never an earlier
    // page's bytes.
    std::memset(pPage->data + nRead, 0, kPageSize - nRead);
}

// Reference font --------------------------------------------------------------

KGLBitmapFontLoader::KGLReferenceFont::KGLReferenceFont(KGLBitmapFontLoader *pLoader)
    : m_pLoader(nullptr), m_pEntry(nullptr), m_styles(0), m_size(0)
{
    // With no loader, or one whose anchor is already gone, the font stays unattached: HoldLoader
    // fails, and CreateFont and DrawGlyph answer 1.
    if (pLoader != nullptr) {
        KGLGlobalLock lock;
        if (pLoader->GetAnchor() != nullptr) {
            m_anchor.SetReference(pLoader->GetAnchor());
            m_pLoader = pLoader;
        }
    }
}

KGLBitmapFontLoader::KGLReferenceFont::~KGLReferenceFont() {}

bool KGLBitmapFontLoader::KGLReferenceFont::HoldLoader(KSystem::KSyncReference &hold) const
{
    // The destructor deletes the anchor under this same lock, so the loader cannot pass that point
    // between the test and the hold. m_pLoader is not cleared when the loader dies; only the
    // anchor tells.
    KGLGlobalLock lock;
    if (m_anchor.GetReference() == nullptr || m_pLoader == nullptr)
        return false;
    hold.SetReference(m_pLoader);
    return true;
}

KGLBitmapFontLoader *KGLBitmapFontLoader::KGLReferenceFont::GetLoader() const
{
    // Takes no hold, so the answer is certain only for the moment of the call.
    KGLGlobalLock lock;
    return m_anchor.GetReference() != nullptr ? m_pLoader : nullptr;
}

KGLFontObject *KGLBitmapFontLoader::KGLReferenceFont::CreateFontObject(const KGLFontStyle &style)
{
    KSystem::KSyncReference hold;
    if (HoldLoader(hold))
        return m_pLoader->CreateFontObject(style);
    KGLFont *pFont = new KGLFont;
    if (pFont != nullptr)
        pFont->CreateFont(style);
    return pFont;
}

int KGLBitmapFontLoader::KGLReferenceFont::CreateFont(const KGLFontStyle &style)
{
    KSystem::KSyncReference hold;
    if (!HoldLoader(hold))
        return 1;
    m_pEntry = m_pLoader->FindEntry(style);
    m_styles = style.styles;
    m_size = style.size;
    m_face = style.face != nullptr ? style.face : L"";
    return m_pEntry != nullptr ? 0 : 1;
}

int KGLBitmapFontLoader::KGLReferenceFont::DrawGlyph(uint8_t *pImage, uint32_t nBytes, KGLGlyphMetrics *pMetrics,
                                                      wchar_t code)
{
    KSystem::KSyncReference hold;
    if (!HoldLoader(hold) || m_pEntry == nullptr)
        return 1;
    return DrawGlyphHeld(m_pLoader, pImage, nBytes, pMetrics, code);
}

// Draws at the nominal size directly, else scales in 8.8 fixed point. The caller must hold the
// loader and have checked m_pEntry. Unlike the unscaled path, scaling refuses a buffer too small
// for the whole image, though the metrics are filled in by then.
int KGLBitmapFontLoader::KGLReferenceFont::DrawGlyphHeld(KGLBitmapFontLoader *pLoader, uint8_t *pImage,
                                                          uint32_t nBytes, KGLGlyphMetrics *pMetrics, wchar_t code)
{
    const uint32_t nominal = m_pEntry->nominalSize;
    const uint32_t requested = static_cast<uint32_t>(m_size);
    if (nominal == requested)
        return pLoader->GetGlyph(m_pEntry, pImage, nBytes, pMetrics, code);
    // Scaling reads the source as one byte per pixel: other depths draw only
    // at their own size.
    if (m_pEntry->bitsPerPixel != 8 || nominal == 0 || requested == 0)
        return 1;
    KGLGlyphMetrics m = m_pEntry->metrics;
    m.imageLeft = m.imageTop = m.imageWidth = m.imageHeight = 0;
    const int nResult = pLoader->GetGlyph(m_pEntry, nullptr, 0, &m, code);
    if (nResult != 0)
        return nResult;
    // Both factors are rounded down to 1/256. From 16 to 24 pixels, up is 384 (1.5) and down is
    // 170 (about 0.664).
    const uint32_t up = requested * 256u / nominal;
    const uint32_t down = nominal * 256u / requested;

    KGLGlyphMetrics out;
    out.sourceInfo = m.sourceInfo;
    // Adding 128, half a unit, rounds to the nearest pixel: at up 384 an advance of 10 gives 3840
    // + 128, shifted to 15.
    out.ascent = Add32(Mul32(m.ascent, up), 128) >> 8;
    out.descent = Add32(Mul32(m.descent, up), 128) >> 8;
    out.externalLeading = Add32(Mul32(m.externalLeading, up), 128) >> 8;
    out.advance = Add32(Mul32(m.advance, up), 128) >> 8;
    out.height = Add32(Mul32(m.height, up), 128) >> 8;
    const int32_t x0 = Mul32(m.imageLeft, up);
    const int32_t y0 = Mul32(m.imageTop, up);
    out.imageLeft = x0 >> 8;
    out.imageTop = y0 >> 8;
    // The left edge is rounded down and the right edge up, so the box covers the whole scaled
    // image. At up 384, left 1 and width 7 give edges 1 and 12, a width of 11.
    out.imageWidth = (Add32(Mul32(Add32(m.imageLeft, m.imageWidth), up), 255) >> 8) - out.imageLeft;
    out.imageHeight = (Add32(Mul32(Add32(m.imageTop, m.imageHeight), up), 255) >> 8) - out.imageTop;
    if (pMetrics != nullptr)
        *pMetrics = out;
    if (pImage == nullptr)
        return 0;
    if (out.imageWidth < 0 || out.imageHeight < 0 ||
        static_cast<uint64_t>(nBytes) < static_cast<uint64_t>(out.imageWidth) * static_cast<uint64_t>(out.imageHeight))
        return 1;
    // Both sides passed GetGlyph's cap of 4096, so the product is at most 16777216. At 8 bits per
    // pixel it is also the byte count.
    const uint32_t nSource = static_cast<uint32_t>(m.imageWidth) * static_cast<uint32_t>(m.imageHeight);
    try {
        if (m_scratch.size() < nSource)
            m_scratch.resize(nSource);
    } catch (const std::bad_alloc &) {
        // The metrics are already out, so a failure from here on draws a blank glyph and reports
        // success.
        std::memset(pImage, 0, nBytes);
        return 0;
    }
    if (pLoader->GetGlyph(m_pEntry, m_scratch.data(), nSource, &m, code) != 0) {
        std::memset(pImage, 0, nBytes);
        return 0;
    }
    const float step = static_cast<float>(down) * (1.0f / 256);
    // The box starts at a whole pixel, up to one pixel before the scaled image, so sampling starts
    // that fraction before the source. With x0 at 384 the fraction is 128, half a destination
    // pixel, and startX is about -0.332.
    const float startX = -static_cast<float>(x0 & 255) * (1.0f / 256) * step;
    const float startY = -static_cast<float>(y0 & 255) * (1.0f / 256) * step;
    kglResampleGlyph(m_scratch.data(), static_cast<uint32_t>(m.imageWidth), static_cast<uint32_t>(m.imageHeight),
                     pImage, static_cast<uint32_t>(out.imageWidth), static_cast<uint32_t>(out.imageHeight), startX,
                     startY, step, step);
    return 0;
}

void kglResampleGlyph(const uint8_t *pSource, uint32_t w, uint32_t h, uint8_t *pDest, uint32_t dw, uint32_t dh,
                      float startX, float startY, float stepX, float stepY)
{
    // Positions and steps become 16.16 fixed point: the upper half is the source pixel, the next
    // eight bits the blend weight.
    const int32_t x0 = static_cast<int32_t>(std::lrintf(startX * 65536.0f));
    const int32_t y0 = static_cast<int32_t>(std::lrintf(startY * 65536.0f));
    const int32_t dx = static_cast<int32_t>(std::lrintf(stepX * 65536.0f));
    const int32_t dy = static_cast<int32_t>(std::lrintf(stepY * 65536.0f));
    auto sample = [&](int32_t row, int32_t column) -> uint32_t {
        // A negative row or column becomes a huge unsigned number, so one comparison rejects both
        // sides. This makes the glyph's edges fade into 0.
        if (static_cast<uint32_t>(row) >= h || static_cast<uint32_t>(column) >= w)
            return 0;
        return pSource[static_cast<uint32_t>(row) * w + static_cast<uint32_t>(column)];
    };
    int32_t Y = y0;
    for (uint32_t r = 0; r < dh; ++r, Y = Add32(Y, dy)) {
        const int32_t i = Y >> 16;
        const uint32_t fy = static_cast<uint32_t>(Y >> 8) & 255;
        uint8_t *pRow = pDest + static_cast<size_t>(r) * dw;
        int32_t X = x0;
        for (uint32_t c = 0; c < dw; ++c, X = Add32(X, dx)) {
            // The shift rounds down for negative positions too. X = -21760 gives column -1 and
            // weight 171, so column 0 counts 171 of 256 and the empty column before it 85.
            const int32_t j = X >> 16;
            const uint32_t fx = static_cast<uint32_t>(X >> 8) & 255;
            const uint32_t top = ((sample(i, j) * (256 - fx) + sample(i, j + 1) * fx) >> 8) & 255;
            const uint32_t bottom = ((sample(i + 1, j) * (256 - fx) + sample(i + 1, j + 1) * fx) >> 8) & 255;
            // The two weights add up to 256, so four samples of 255 give exactly 255 and the
            // result fits a byte.
            pRow[c] = static_cast<uint8_t>((top * (256 - fy) + bottom * fy) >> 8);
        }
    }
}

} // namespace KovaraGL
