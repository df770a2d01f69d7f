// Files joined from fragments ("fragments://").
//
// A fragment file is a read-only, seekable file whose content is the
// concatenation of the fragment files that an XML index document names:
//
//   <fragments>
//     <fragment file="part0.dat" size="1048576"/>
//     <fragment file="part1.qdx" size="4096" encode="qdx"/>
//   </fragments>
//
// "size" is the number of bytes the fragment contributes (a fragment file
// longer than that gives only its first size bytes); "encode" "qdx" marks a
// fragment stored in the adaptive Huffman code, whose size counts decoded
// bytes.  Fragments are loaded on demand, whole, into memory blocks; the
// most recently used ones stay in a small cache that the file shares with
// its duplicates (4 fragments unless changed).  A fragment must stay below
// 2 GiB; the joined length is 64-bit.
//
// One file is used by one thread at a time; duplicates may be used on
// different threads and share the loaded fragments.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_url_opener.h"

#include <cstdint>

namespace KSystem {

class KCriticalSection;

// The decoder of fragments stored in the adaptive Huffman code: a new input
// stream delivering the decoded bytes of the source (which it does not own;
// deleting the stream releases what it made), or null.  The codec installs
// it during static initialisation; without it such fragments do not load.
typedef KInputStream *(*KFragmentDecoderFunc)(KInputStream *pSource);
// Installs the decoder (null removes it) and returns the previous one.
NSL_EXPORT KFragmentDecoderFunc SetFragmentDecoder(KFragmentDecoderFunc pfnDecoder);

class NSL_EXPORT KFragmentFile : public KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KFragmentFile)

public:
    enum : int32_t
    {
        encodingStored = 0,
        encodingHuffman = 1,
    };

    // Largest fragment that loads: its bytes are counted in 31 bits.
    static constexpr int64_t MaxFragmentSize = 0x7FFFFFFF;

    struct NSL_EXPORT FragmentInfo
    {
        int32_t m_nEncoding;
        int64_t m_nOffset;
        int64_t m_nSize;
        KString m_strPath;

        static void *operator new(size_t nSize) noexcept;
        static void operator delete(void *pBlock) noexcept;
    };

    // One fragment's complete bytes (fewer when its file ended early), with
    // its place in the joined file.
    class NSL_EXPORT CacheEntry : public KSmartBuffer
    {
        NSL_DECLARE_RUNTIME_CLASS(CacheEntry)

    public:
        CacheEntry() : m_nOffset(0), m_nIndex(0) {}
        virtual ~CacheEntry();
        // An entry sharing the same blocks, offset and index.
        KFileInterface *Duplicate() override;

        int64_t m_nOffset;
        uint32_t m_nIndex;
    };

    // What a file and its duplicates share: the loaded fragments, most
    // recently used first.
    struct SharedCache;

    // No cache, no fragments, length 0.
    KFragmentFile();
    KFragmentFile(const KFragmentFile &) = delete;
    KFragmentFile &operator=(const KFragmentFile &) = delete;
    virtual ~KFragmentFile();

    // Reads the index document from the stream and loads the fragment at
    // position 0; fragment paths go to the opener (not owned).  0, or 1 when
    // the index is not XML, has no "fragments" element, has a negative
    // size or sizes whose sum overflows, or nothing at position 0 loads.
    int OpenFragments(KInputStream &streamIndex, KFileOpener *pOpener);
    // The same, the cache made here owning pOwnedOpener (deleted with the
    // last of the file and its duplicates, also when the open fails).
    int OpenFragments(KInputStream &streamIndex, KFileOpener *pOpener, KFileOpener *pOwnedOpener);
    // Most fragments kept, for the file and its duplicates; 0 changes
    // nothing.
    void SetCacheLimit(uint32_t nLimit);
    // 0 when the fragment holding the position is the current buffer and
    // the buffer stands at the position, else 1.
    int LoadFragmentAt(int64_t nPosition);

    // Read crosses fragments; Write writes nothing (0); Seek ends at 0 before
    // the start and at the joined length beyond it; SetEndOfFile fails (1);
    // Duplicate shares the cache, the current fragment and the opener.
    KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()

    uint32_t GetFragmentCount() const { return m_arrayFragments.GetLength(); }
    const FragmentInfo *GetFragment(uint32_t nIndex) const { return m_arrayFragments.GetAt(nIndex); }
    // Fragments cached for the family of duplicates.
    uint32_t GetCachedCount() const;

private:
    // Lets go of the shared cache; the last holder deletes it.
    void ReleaseCache();
    // The stream the fragment's bytes come from, made over its file; the
    // decoder too for a coded fragment.
    struct FragmentSource;

    SharedCache *m_pCache;
    KSmartBuffer m_bufCurrent;
    int64_t m_nBase;
    KObjectArray<FragmentInfo> m_arrayFragments;
    int64_t m_nLength;
    KFileOpener *m_pOpener;
    bool m_fOwnOpener;
};

// Opens index documents as fragment files.  Fragment paths are relative to
// the index document's folder.  The fragments are read through an opener
// kept by a shared holder: the opener and every file it opened hold it, so
// such files stay readable after the opener itself is deleted.
class NSL_EXPORT KFragmentFileOpener : public KOffsetFileOpener
{
    NSL_DECLARE_RUNTIME_CLASS(KFragmentFileOpener)

public:
    // The inner opener is owned.
    explicit KFragmentFileOpener(KFileOpener *pOpener);
    virtual ~KFragmentFileOpener();

    // A new fragment file on the index document at the path, or null.
    KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) override;

    // Cache limit of the files opened from now on; below 1 leaves theirs.
    void SetCacheSize(int32_t nSize) { m_nCacheSize = nSize; }
    int32_t GetCacheSize() const { return m_nCacheSize; }

private:
    // The holder owning the opener the fragments are read through (and
    // with it the inner opener), or null when memory ran out.
    KSyncReference m_refFragments;
    int32_t m_nCacheSize;
};

} // namespace KSystem
