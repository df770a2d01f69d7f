/*
 * Reads the leading chunks of a QDI container and converts between tag text and a list of named
 * tags. Open walks the container in file order: the file header, the other header chunks through
 * ReadHeaderChunks, then as far into the stream as the depth asks. A bit in m_nSectionFlags marks
 * each part that was read; the record blocks are not cleared between two calls of Open, so only
 * the bit tells whether a block belongs to the present file. The tag list splits a description
 * text into tags, and its Read methods look a tag up by name and scan numbers from its contents.
 */
#include "codec/qdi_file.h"

#include "base/nstream_wide_string.h"

#include <cmath>
#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(QDIFile, NMCFile)
NSL_IMPLEMENT_RUNTIME_CLASS(QDIFile::NTagObject, NSLObject)

namespace {

const char kShortFileHeader[] = "QDI ファイルヘッダを読み込めませんでした。";
const char kBadVersion[] = "QDI ファイルバージョンが不正です。";
const char kNoInformation[] = "画像情報ヘッダが見つかりませんでした。";

// The largest text chunk taken whole: its units must fit a string length.
const uint64_t kTextChunkLimit = 0x7FFFFFF0u;

// The order is that of the StandardTag enumerators, which index this table: tagTrack is 5 and
// finds "track". A name added or moved here needs the same change there.
const wchar_t *const kStandardTagNames[QDIFile::StandardTagCount] = {
    L"title",        L"vocal-player",   L"composer", L"arranger",   L"source",
    L"track",        L"release-date",   L"genre",    L"rewind-point", L"end-loop-point",
    L"hot-spot",     L"resolution",     L"comment",  L"words",      L"reference-file",
};

// Compares eight bytes at once, so the text must hold exactly eight characters; shorter names are
// filled up with blanks, as in "Palette ".
bool IdIs(uint64_t nId, const char *pszId)
{
    return nId == KSystem::ChunkBytes::Load64(reinterpret_cast<const uint8_t *>(pszId));
}

// The length of the line starting at the index, with its CR LF; a last
// line without one runs to the end.
uint32_t LineLength(const wchar_t *pszText, uint32_t nLength, uint32_t nIndex)
{
    uint32_t i = nIndex;
    while (i < nLength) {
        // Only the pair CR LF ends a line; a lone CR or LF is part of it. For "ab\r\ncd" the
        // length is 4 from index 0 and 2 from index 4. An index equal to the text's length gives
        // 0.
        if (pszText[i] == L'\r' && i + 1 < nLength && pszText[i + 1] == L'\n')
            return i + 2 - nIndex;
        ++i;
    }
    return nLength - nIndex;
}

// Reads an integer of the number reader's own radix at the scanner's
// position; false, with 0, when no number is there.
bool ReadNumber(NStreamWideString &scanner, int32_t &nValue)
{
    // The value is set on both ways out, so callers that accept 0 for a missing number can ignore
    // the result.
    if (scanner.GetNumberRadix() < 0) {
        nValue = 0;
        return false;
    }
    nValue = scanner.ReadInteger(0);
    return true;
}

} // namespace

QDIFile::NTagObject::NTagObject(const wchar_t *pszName, const wchar_t *pszContents)
    : m_strName(pszName), m_strContents(pszContents)
{
}

QDIFile::QDIFile()
    : m_nSectionFlags(0), m_fileHeader{}, m_previewInfo{}, m_imageInfo{}, m_soundInfo{}, m_palette{},
      m_nSequenceCount(0), m_pSequence(nullptr)
{
}

QDIFile::~QDIFile()
{
    FreeSequence();
}

const char *QDIFile::ShortFileHeaderMessage()
{
    return kShortFileHeader;
}

const char *QDIFile::BadVersionMessage()
{
    return kBadVersion;
}

const char *QDIFile::NoInformationMessage()
{
    return kNoInformation;
}

void QDIFile::FreeSequence()
{
    // Pointer and count are reset together, so that SequenceRecords cannot report a count for a
    // table already freed.
    delete[] m_pSequence;
    m_pSequence = nullptr;
    m_nSequenceCount = 0;
}

const QDIFile::SEQUENCE_RECORD *QDIFile::SequenceRecords(uint32_t *pnCount) const
{
    if (pnCount != nullptr)
        *pnCount = m_nSequenceCount;
    return m_pSequence;
}

bool QDIFile::ReadBlock(void *pBlock, uint32_t nBytes)
{
    // A short count is a failure even though some bytes may already have replaced the block's
    // content. Callers therefore set the section bit only after a true result.
    return Read(pBlock, nBytes) == nBytes;
}

bool QDIFile::ReadChunkText(NWideString &text)
{
    text = static_cast<const wchar_t *>(nullptr);
    // Descend has bounded the chunk by its parent and so by the file.
    const uint64_t nLength = GetLargeLength();
    // The limit keeps both casts below valid: the length fits 32 bits and also a positive int.
    if (nLength > kTextChunkLimit)
        return false;
    const uint32_t nBytes = static_cast<uint32_t>(nLength);
    if (nBytes == 0)
        return true;
    uint8_t *pBytes = new (std::nothrow) uint8_t[nBytes];
    if (pBytes == nullptr)
        return false;
    bool bRead = Read(pBytes, nBytes) == nBytes;
    if (bRead) {
        // The bytes FF FE mark little-endian UTF-16 and are not part of the text. FF FE 41 00 42
        // 00 is six bytes and gives (6 - 2) / 2 = 2 units, "AB"; an odd last byte is dropped by
        // the division.
        if (nBytes >= 2 && pBytes[0] == 0xFF && pBytes[1] == 0xFE) {
            const uint32_t nUnits = (nBytes - 2) / 2;
            wchar_t *pUnits = text.LockBuffer(nUnits);
            if (pUnits == nullptr) {
                // A chunk holding nothing but the mark has no units to store, so a null buffer is
                // a failure only when there are some.
                bRead = nUnits == 0;
            } else {
                for (uint32_t i = 0; i < nUnits; ++i)
                    pUnits[i] = static_cast<wchar_t>(pBytes[2 + 2 * i] | (pBytes[3 + 2 * i] << 8));
                text.SetLength(static_cast<int>(nUnits));
            }
        } else {
            // The length is passed along because the chunk's bytes need not end with a NUL.
            text = NWideString(reinterpret_cast<const char *>(pBytes), static_cast<int>(nBytes));
        }
    }
    delete[] pBytes;
    return bRead;
}

NSLResult QDIFile::ReadHeaderChunks()
{
    // A null id enters whatever chunk comes next, so the chunks may stand in any order and unknown
    // ones are passed over. The loop ends at the first Descend that fails, which is taken as the
    // end of the header and not as an error.
    while (Descend(nullptr) == NSL_RESULT_SUCCESS) {
        const uint64_t nId = GetCurrentChunkId();
        if (IdIs(nId, "PrevwInf")) {
            if (ReadBlock(&m_previewInfo, sizeof(m_previewInfo)))
                m_nSectionFlags |= sectionPreviewInfo;
        } else if (IdIs(nId, "ImageInf")) {
            if (ReadBlock(&m_imageInfo, sizeof(m_imageInfo)))
                m_nSectionFlags |= sectionImageInfo;
        } else if (IdIs(nId, "SoundInf")) {
            if (ReadBlock(&m_soundInfo, sizeof(m_soundInfo)))
                m_nSectionFlags |= sectionSoundInfo;
        } else if (IdIs(nId, "Sequence")) {
            // A repeated "Sequence" chunk replaces the earlier table. The division drops an
            // incomplete last record: 20 bytes give 2 records of 8.
            FreeSequence();
            // Counted in 64 bits and bounded by the chunk, which Descend has
            // bounded by the file; a table that cannot be held fails.
            const uint64_t nCount = GetLargeLength() / sizeof(SEQUENCE_RECORD);
            // With at most 0x0FFFFFFF records of 8 bytes the table takes no more than 0x7FFFFFF8
            // bytes, so the 32-bit product passed to ReadBlock cannot wrap.
            if (nCount > 0x0FFFFFFFu)
                return NSL_RESULT_FAILED;
            if (nCount > 0) {
                m_pSequence = new (std::nothrow) SEQUENCE_RECORD[static_cast<uint32_t>(nCount)];
                if (m_pSequence == nullptr)
                    return NSL_RESULT_FAILED;
                m_nSequenceCount = static_cast<uint32_t>(nCount);
                if (ReadBlock(m_pSequence, m_nSequenceCount * sizeof(SEQUENCE_RECORD)))
                    m_nSectionFlags |= sectionSequence;
            } else {
                // An empty table counts as read: the bit is set while the pointer stays null and
                // the count 0.
                m_nSectionFlags |= sectionSequence;
            }
        } else if (IdIs(nId, "cpyright")) {
            if (ReadChunkText(m_strNotice))
                m_nSectionFlags |= sectionNotice;
        } else if (IdIs(nId, "descript")) {
            if (ReadChunkText(m_strDescription))
                m_nSectionFlags |= sectionDescription;
        }
        // Each chunk entered is left again, recognised or not, so that the next Descend meets its
        // following sibling.
        if (Ascend() != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult QDIFile::Open(NSLFileObject *pFile, int32_t nDepth)
{
    m_nSectionFlags = 0;
    FreeSequence();
    NSLResult result = NMCFile::Open(pFile, nullptr);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    result = Descend("Header  ");
    if (result != NSL_RESULT_SUCCESS)
        return result;
    result = Descend("FileHdr ");
    if (result != NSL_RESULT_SUCCESS)
        return result;
    if (!ReadBlock(&m_fileHeader, sizeof(m_fileHeader)))
        return nslResultFromText(kShortFileHeader);
    // Back in "Header  ", where ReadHeaderChunks goes on with the siblings of "FileHdr ". The
    // section bit is set before the version is checked, so a caller can still look at the header
    // of a refused file.
    Ascend();
    m_nSectionFlags |= sectionFileHeader;
    if (m_fileHeader.GetVersion() > MaximumVersion)
        return nslResultFromText(kBadVersion);
    result = ReadHeaderChunks();
    if (result != NSL_RESULT_SUCCESS)
        return result;
    // Leaves "Header  ", since "Stream  " is its sibling and not its child.
    Ascend();
    if ((m_nSectionFlags & (sectionImageInfo | sectionSoundInfo)) == 0)
        return nslResultFromText(kNoInformation);
    if (nDepth == 1)
        return NSL_RESULT_SUCCESS;
    result = Descend("Stream  ");
    if (result != NSL_RESULT_SUCCESS || nDepth == 2)
        return result;
    // Passes over the chunks before the first "ImageFrm", picking up a palette on the way. A
    // stream that has no such chunk ends the loop with the failure of Descend; depths 1 and 2
    // return before this search. On success the chunk stays entered, ready for a decoder.
    for (;;) {
        result = Descend(nullptr);
        if (result != NSL_RESULT_SUCCESS)
            return result;
        const uint64_t nId = GetCurrentChunkId();
        if (IdIs(nId, "ImageFrm"))
            return NSL_RESULT_SUCCESS;
        if (IdIs(nId, "Palette ")) {
            // A palette may hold fewer than 256 entries: 16 entries fill 64 bytes, and the
            // clearing leaves the other 960 at zero instead of keeping an earlier file's colours.
            std::memset(m_palette, 0, sizeof(m_palette));
            Read(m_palette, sizeof(m_palette));
            m_nSectionFlags |= sectionPalette;
        }
        if (Ascend() != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
    }
}

// ---- Tag list ---------------------------------------------------------------

const wchar_t *QDIFile::NTagList::StandardTagName(int32_t nIndex)
{
    if (nIndex < 0 || nIndex >= StandardTagCount)
        return nullptr;
    return kStandardTagNames[nIndex];
}

int32_t QDIFile::NTagList::AppendTag(const wchar_t *pszName, const wchar_t *pszContents)
{
    NTagObject *pTag = new NTagObject(pszName, pszContents);
    if (pTag == nullptr)
        return -1;
    // The list owns the tag once Add returns an index; after a negative result it still has to be
    // deleted here.
    const int32_t nIndex = Add(pTag);
    if (nIndex < 0)
        delete pTag;
    return nIndex;
}

int32_t QDIFile::NTagList::AppendStandardTag(int32_t nIndex, const wchar_t *pszContents)
{
    const wchar_t *pszName = StandardTagName(nIndex);
    if (pszName == nullptr)
        return -1;
    return AppendTag(pszName, pszContents);
}

const NWideString *QDIFile::NTagList::FindTag(const wchar_t *pszName) const
{
    if (pszName == nullptr)
        return nullptr;
    // The first match in text order wins when a name occurs twice. The pointer returned refers
    // into the list and ends with its tag, for example at the next ParseText.
    for (uint32_t i = 0; i < GetSize(); ++i) {
        const NTagObject *pTag = GetAt(i);
        if (pTag != nullptr && pTag->m_strName.Compare(pszName) == 0)
            return &pTag->m_strContents;
    }
    return nullptr;
}

const NWideString *QDIFile::NTagList::FindTag(int32_t nIndex) const
{
    // An index outside the table becomes a null name, which the other overload answers with null.
    return FindTag(StandardTagName(nIndex));
}

void QDIFile::NTagList::ParseText(const wchar_t *pszText)
{
    RemoveAll();
    if (pszText == nullptr || pszText[0] == L'\0')
        return;
    uint32_t nLength = 0;
    while (pszText[nLength] != L'\0')
        ++nLength;
    // The text is expected without a leading U+FEFF, because that character would make all of it
    // one comment. ReadChunkText has already dropped the mark from a description it read.
    if (pszText[0] != L'#') {
        AppendStandardTag(tagComment, pszText);
        return;
    }
    uint32_t i = 0;
    // At the top of each pass i stands on the "#" of a tag line, since the inner loop stops only
    // there or at the text's end. "#title\r\nA\r\n##B\r\n#track\r\n3" gives title with "A\r\n#B"
    // and track with "3": the doubled "#" loses one, and the single one starts the next tag.
    while (i < nLength) {
        // The tag line: "#" and the name; the rest of the line is ignored.
        ++i;
        const uint32_t nNameStart = i;
        while (i < nLength && pszText[i] > 0x20)
            ++i;
        NWideString name(pszText + nNameStart, static_cast<int>(i - nNameStart));
        i += LineLength(pszText, nLength, i);
        NWideString contents;
        while (i < nLength) {
            const uint32_t nLine = LineLength(pszText, nLength, i);
            if (pszText[i] == L'#') {
                if (i + 1 >= nLength || pszText[i + 1] != L'#')
                    break;
                contents += NWideString(pszText + i + 1, static_cast<int>(nLine - 1));
            } else {
                contents += NWideString(pszText + i, static_cast<int>(nLine));
            }
            i += nLine;
        }
        // Cuts blanks and control characters, the last CR LF among them, from the end only.
        // Leading blanks and empty lines inside the contents stay.
        uint32_t nKeep = contents.GetLength();
        while (nKeep > 0 && contents.GetAt(nKeep - 1) <= 0x20)
            --nKeep;
        if (nKeep < contents.GetLength())
            contents = contents.Left(static_cast<int>(nKeep));
        AppendTag(name, contents);
    }
}

void QDIFile::NTagList::ComposeText(NWideString &text) const
{
    text = L"\xFEFF";
    for (uint32_t n = 0; n < GetSize(); ++n) {
        const NTagObject *pTag = GetAt(n);
        if (pTag == nullptr)
            continue;
        text += L"#";
        text += pTag->m_strName;
        text += L"\r\n";
        const wchar_t *pszContents = pTag->m_strContents;
        const uint32_t nLength = pTag->m_strContents.GetLength();
        uint32_t i = 0;
        while (i < nLength) {
            const uint32_t nLine = LineLength(pszContents, nLength, i);
            if (pszContents[i] == L'#')
                text += L"#";
            text += NWideString(pszContents + i, static_cast<int>(nLine));
            i += nLine;
        }
        // The next "#" must start a line, so contents without a closing CR LF get one. Empty
        // contents become an empty line, which ParseText trims away again.
        if (nLength < 2 || pszContents[nLength - 2] != L'\r' || pszContents[nLength - 1] != L'\n')
            text += L"\r\n";
    }
}

int32_t QDIFile::NTagList::ReadIntegerTag(int32_t nIndex) const
{
    const NWideString *pContents = FindTag(nIndex);
    if (pContents == nullptr)
        return 0;
    NStreamWideString scanner(*pContents);
    int32_t nValue;
    ReadNumber(scanner, nValue);
    return nValue;
}

int32_t QDIFile::NTagList::ReadTrack() const
{
    return ReadIntegerTag(tagTrack);
}

NSLResult QDIFile::NTagList::ReadReleaseDate(int32_t &nYear, int32_t &nMonth, int32_t &nDay) const
{
    // The parts read before a failure are kept: "2001/4" returns year 2001, month 4 and day 0
    // together with the failed result.
    nYear = nMonth = nDay = 0;
    const NWideString *pContents = FindTag(tagReleaseDate);
    if (pContents == nullptr)
        return NSL_RESULT_FAILED;
    NStreamWideString scanner(*pContents);
    if (!ReadNumber(scanner, nYear) || scanner.ReadCharacterOf(L"/") == 0 || !ReadNumber(scanner, nMonth) ||
        scanner.ReadCharacterOf(L"/") == 0 || !ReadNumber(scanner, nDay))
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

int32_t QDIFile::NTagList::ReadRewindPoint() const
{
    return ReadIntegerTag(tagRewindPoint);
}

int32_t QDIFile::NTagList::ReadEndLoopPoint() const
{
    int32_t nValue;
    // The tag of its own takes precedence, even without a number in it, when the result is 0.
    // Otherwise "1000,5000" in "rewind-point" gives 5000 here, while ReadRewindPoint takes the
    // 1000.
    if (const NWideString *pContents = FindTag(tagEndLoopPoint)) {
        NStreamWideString scanner(*pContents);
        ReadNumber(scanner, nValue);
        return nValue;
    }
    if (const NWideString *pContents = FindTag(tagRewindPoint)) {
        const int nComma = pContents->Find(L',');
        if (nComma >= 0) {
            NStreamWideString scanner(*pContents);
            scanner.SetIndex(static_cast<uint32_t>(nComma) + 1);
            ReadNumber(scanner, nValue);
            return nValue;
        }
    }
    return -1;
}

void QDIFile::NTagList::ReadHotSpot(int32_t &x, int32_t &y) const
{
    x = y = 0;
    const NWideString *pContents = FindTag(tagHotSpot);
    if (pContents == nullptr)
        return;
    NStreamWideString scanner(*pContents);
    ReadNumber(scanner, x);
    if (scanner.ReadCharacterOf(L",") != 0)
        ReadNumber(scanner, y);
}

int32_t QDIFile::NTagList::ReadResolution() const
{
    const NWideString *pContents = FindTag(tagResolution);
    if (pContents == nullptr)
        return 0;
    NStreamWideString scanner(*pContents);
    if (scanner.GetNumberRadix() < 0)
        return 0;
    const double x = scanner.ReadRealNumber(0) * 100.0;
    // Written as a negated range test so that a NaN is refused as well, before the rounding to 32
    // bits. "28.346" becomes 2834.6 and then 2835.
    if (!(x > -2147483648.0 && x < 2147483647.0))
        return 0;
    return static_cast<int32_t>(std::lround(x));
}
