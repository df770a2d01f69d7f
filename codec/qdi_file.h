// QDIFile: the reader of a QDI image or sound file's header chunks, and the
// tag list that QDI files and the previous generation's media carry in their
// description text.
//
// Open reads "Header  " (with "FileHdr " and the information, notice,
// description and sequence chunks after it) and, depending on the depth,
// enters "Stream  " and its first "ImageFrm" chunk, leaving the file there
// for the image and sound decoders.  The records are kept as opaque blocks
// whose layouts belong to the QDI format; only the file header's version is
// read here.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "codec/nmc_file.h"

class NSL_EXPORT QDIFile : public NMCFile
{
    NSL_DECLARE_RUNTIME_CLASS(QDIFile)

public:
    // Which parts Open has read.
    enum : uint32_t
    {
        sectionFileHeader = 0x01,
        sectionPreviewInfo = 0x02,
        sectionImageInfo = 0x04,
        sectionSoundInfo = 0x08,
        sectionNotice = 0x10,
        sectionDescription = 0x20,
        sectionPalette = 0x40,
        sectionSequence = 0x80,
    };

    // The newest file-header version this reader accepts.
    static const uint32_t MaximumVersion = 0x00020100;

    struct FILE_HEADER
    {
        uint8_t m_bytes[20];
        // The first dword: the format version.
        uint32_t GetVersion() const { return KSystem::ChunkBytes::Load32(m_bytes); }
    };
    struct INFO_HEADER
    {
        uint8_t m_bytes[68];
    };
    struct SOUND_INFO_HEADER
    {
        uint8_t m_bytes[40];
    };
    struct SEQUENCE_RECORD
    {
        uint8_t m_bytes[8];
    };
    struct PALETTE_ENTRY
    {
        uint8_t m_bytes[4];
    };

    // One tag of a tag text: its name and contents.
    class NSL_EXPORT NTagObject : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(NTagObject)

    public:
        NTagObject() {}
        NTagObject(const wchar_t *pszName, const wchar_t *pszContents);

        NWideString m_strName;
        NWideString m_strContents;
    };

    // The standard tag names, by index.
    enum StandardTag : int32_t
    {
        tagTitle = 0,
        tagVocalPlayer,
        tagComposer,
        tagArranger,
        tagSource,
        tagTrack,
        tagReleaseDate,
        tagGenre,
        tagRewindPoint,
        tagEndLoopPoint,
        tagHotSpot,
        tagResolution,
        tagComment,
        tagWords,
        tagReferenceFile,
        StandardTagCount,
    };

    // A list of tags in text order.  Tag text: a tag starts with a line
    // "#name" (the name ends at the first unit <= U+0020, the rest of the
    // line is ignored); the following lines up to the next line starting
    // with a single "#" are its contents, a contents line starting with "#"
    // being stored with a second "#" in front.  Lines end with CR LF.  A
    // text that does not start with "#" is one "comment" tag.
    class NSL_EXPORT NTagList : public NObjArray<NTagObject>
    {
    public:
        // The name of a standard tag; null outside 0 ... 14.
        static const wchar_t *StandardTagName(int32_t nIndex);

        // Replaces the list by the tags of the text (null: empty list).
        void ParseText(const wchar_t *pszText);
        // The list as tag text, starting with U+FEFF.
        void ComposeText(NWideString &text) const;
        // Appends a tag with a standard name; its index, or -1 for an index
        // outside the standard names or when memory runs out.
        int32_t AppendStandardTag(int32_t nIndex, const wchar_t *pszContents);
        // Appends a tag; its index, or -1 when memory runs out.
        int32_t AppendTag(const wchar_t *pszName, const wchar_t *pszContents);
        // The contents of the first tag of that name, or null.
        const NWideString *FindTag(const wchar_t *pszName) const;
        const NWideString *FindTag(int32_t nIndex) const;
        void RemoveAllTags() { RemoveAll(); }

        // "track" as an integer; 0 when absent.
        int32_t ReadTrack() const;
        // "release-date" as year/month/day; all 0 first.  1 when the tag is
        // absent or a number or separator is missing, else 0.
        NSLResult ReadReleaseDate(int32_t &nYear, int32_t &nMonth, int32_t &nDay) const;
        // "rewind-point" as an integer (the part before a comma); 0 when
        // absent.
        int32_t ReadRewindPoint() const;
        // "end-loop-point"; else the integer after a comma in
        // "rewind-point"; else -1.
        int32_t ReadEndLoopPoint() const;
        // "hot-spot" as "x,y"; a missing value is 0.
        void ReadHotSpot(int32_t &x, int32_t &y) const;
        // The real number in "resolution" times 100, rounded; 0 when
        // absent.
        int32_t ReadResolution() const;

    private:
        // The leading integer of a standard tag; 0 when absent or without
        // a number.
        int32_t ReadIntegerTag(int32_t nIndex) const;
    };

    QDIFile();
    virtual ~QDIFile();

    // Reads the header chunks.  Depth 1 stops after them, depth 2 after
    // entering "Stream  ", any other depth after entering its first
    // "ImageFrm" chunk.  Returns 0, 1 when the container or a required
    // chunk is missing or damaged, or a message result for a short file
    // header, a version above MaximumVersion, or neither image nor sound
    // information.  What was read stays available in every case.
    NSLResult Open(NSLFileObject *pFile, int32_t nDepth);

    // The message texts of Open.
    static const char *ShortFileHeaderMessage();
    static const char *BadVersionMessage();
    static const char *NoInformationMessage();

    uint32_t GetSectionFlags() const { return m_nSectionFlags; }
    const FILE_HEADER &GetQDIFileHeader() const { return m_fileHeader; }
    const INFO_HEADER &GetPreviewInfo() const { return m_previewInfo; }
    const INFO_HEADER &GetImageInfo() const { return m_imageInfo; }
    const SOUND_INFO_HEADER &GetSoundInfo() const { return m_soundInfo; }
    const PALETTE_ENTRY *GetPalette() const { return m_palette; }
    const NWideString &GetNoticeText() const { return m_strNotice; }
    const NWideString &GetDescriptionText() const { return m_strDescription; }
    // The sequence table (null when there is none) and its record count.
    const SEQUENCE_RECORD *SequenceRecords(uint32_t *pnCount = nullptr) const;

protected:
    void FreeSequence();
    // Reads the whole current chunk as text (UTF-16 after FF FE, else the
    // system code page); false when it cannot be read whole.
    bool ReadChunkText(NWideString &text);
    // Reads exactly nBytes of the current chunk into the block.
    bool ReadBlock(void *pBlock, uint32_t nBytes);
    // Reads the chunks after "FileHdr " inside "Header  ".
    NSLResult ReadHeaderChunks();

    uint32_t m_nSectionFlags;
    FILE_HEADER m_fileHeader;
    INFO_HEADER m_previewInfo;
    INFO_HEADER m_imageInfo;
    SOUND_INFO_HEADER m_soundInfo;
    PALETTE_ENTRY m_palette[256];
    NWideString m_strNotice;
    NWideString m_strDescription;
    uint32_t m_nSequenceCount;
    SEQUENCE_RECORD *m_pSequence;
};
