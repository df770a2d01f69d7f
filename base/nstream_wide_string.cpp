/*
 * Scans a wide string through a read position and builds on that scanning a small pattern language
 * for matching, searching and replacing. The file loaders fill the text and put the position at
 * its start; the Pass, Seek, Get and Read methods then move the position, and two bit sets over
 * the units below 128 decide where tokens end. ParseUsage turns a pattern into a tree of NUsage
 * nodes and is entered again for bracketed groups. MatchElements walks that tree along the text
 * and asks FindElements where an open-ended element has to stop, while FindElement tries single
 * elements through MatchElement. In the matching methods null means success and a text is the
 * failure message; the searches put the position back before they return.
 */
#include "base/nstream_wide_string.h"

#include "base/nsl_text_encoding.h"
#include "base/nstream_buffer.h"
#include "base/system/nsl_file_object.h"

#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(NStreamWideString, NWideString)

namespace {

// The value of a digit 0-9, A-F or a-f; -1 for any other unit.
int DigitValue(wchar_t ch)
{
    // Hexadecimal digits are accepted whatever radix is in use, so the number readers compare the
    // value with their own radix before they take the unit.
    if (ch >= L'0' && ch <= L'9')
        return ch - L'0';
    if (ch >= L'A' && ch <= L'F')
        return ch - L'A' + 10;
    if (ch >= L'a' && ch <= L'f')
        return ch - L'a' + 10;
    return -1;
}

// The letters by which GetNumberRadix chooses a radix: B for 2, O for 8, T for 10, H for 16. The
// two lists must agree, or PassSuffix would leave the deciding letter in the text after the
// number.
bool IsSuffixLetter(wchar_t ch)
{
    switch (ch) {
    case L'B': case L'b': case L'H': case L'h':
    case L'O': case L'o': case L'T': case L't':
        return true;
    default:
        return false;
    }
}

// The bytes from the file's position to its length (0 when the position is
// at or past the length).
uint32_t RemainingBytes(NSLFileObject *pFile)
{
    uint32_t nLength = pFile->GetLength();
    uint32_t nPosition = pFile->GetPosition();
    // The comparison comes first because the values are unsigned: a position past the length would
    // otherwise wrap to a huge count. LoadTextFile takes the answer 0 as a sign that it has to
    // read piece by piece.
    return nLength > nPosition ? nLength - nPosition : 0;
}

// The encoding whose name equals the text (ASCII letters without case), or
// NSL_ENCODING_NONE.  The table's own lookup answers Shift-JIS for unknown
// names, so the names are compared here to tell "not found" apart.
int FindEncodingName(const char *pszName)
{
    // A null name counts as "not found", which lets LoadTextFile go on to detection without a test
    // of its own.
    if (pszName == nullptr)
        return NSL_ENCODING_NONE;
    if (NString::CompareNoCaseText(pszName, "utf-16") == 0)
        return NSL_ENCODING_UTF16;
    // Runs over the encodings numbered below NSL_ENCODING_UTF16; that one is compared by its
    // literal name above. A number without a name in the table is skipped.
    for (int nEncoding = 0; nEncoding < NSL_ENCODING_UTF16; ++nEncoding) {
        const char *pszKnown = nslEncodingName(nEncoding);
        if (pszKnown != nullptr && NString::CompareNoCaseText(pszName, pszKnown) == 0)
            return nEncoding;
    }
    return NSL_ENCODING_NONE;
}

} // namespace

NStreamWideString::NStreamWideString() : m_nIndex(0)
{
    SetDefaultSeparators();
    SetDefaultSymbols();
}

NStreamWideString::NStreamWideString(const NWideString &string) : NWideString(string), m_nIndex(0)
{
    SetDefaultSeparators();
    SetDefaultSymbols();
}

NStreamWideString::NStreamWideString(const wchar_t *pszText) : NWideString(pszText), m_nIndex(0)
{
    SetDefaultSeparators();
    SetDefaultSymbols();
}

NStreamWideString::NStreamWideString(const wchar_t *pszText, int nLength)
    : NWideString(pszText, nLength), m_nIndex(0)
{
    SetDefaultSeparators();
    SetDefaultSymbols();
}

NStreamWideString::NStreamWideString(const char *pszText, int nBytes)
    : NWideString(pszText, nBytes), m_nIndex(0)
{
    SetDefaultSeparators();
    SetDefaultSymbols();
}

NStreamWideString::NStreamWideString(const NStreamWideString &string)
    : NWideString(string), m_nIndex(string.m_nIndex)
{
    for (int i = 0; i < 4; ++i)
        m_aSeparators[i] = string.m_aSeparators[i];
    SetDefaultSymbols();
    // The copied text can be shorter than the source when its buffer could not be had, so the
    // copied position is cut to the length the copy really has.
    if (m_nIndex > m_nLength)
        m_nIndex = m_nLength;
}

NStreamWideString::~NStreamWideString() {}

NStreamWideString &NStreamWideString::operator=(const NStreamWideString &string)
{
    // Assigning a stream to itself has to leave text, position and sets alone, so it ends before
    // the base assignment touches the buffer.
    if (this == &string)
        return *this;
    NWideString::operator=(string);
    m_nIndex = string.m_nIndex;
    for (int i = 0; i < 4; ++i) {
        m_aSeparators[i] = string.m_aSeparators[i];
        m_aSymbols[i] = string.m_aSymbols[i];
    }
    // A copy that could not get its buffer is empty.
    if (m_nIndex > m_nLength)
        m_nIndex = m_nLength;
    return *this;
}

// New text from a plain string starts at position 0, because the old position means nothing in it.
// The separator and symbol sets stay as they were, so a tokenizer set up once can be given one
// text after another.
NStreamWideString &NStreamWideString::operator=(const NWideString &string)
{
    NWideString::operator=(string);
    m_nIndex = 0;
    return *this;
}

NStreamWideString &NStreamWideString::operator=(const wchar_t *pszText)
{
    NWideString::operator=(pszText);
    m_nIndex = 0;
    return *this;
}

NStreamWideString &NStreamWideString::operator=(const char *pszText)
{
    NWideString::operator=(pszText);
    m_nIndex = 0;
    return *this;
}

void NStreamWideString::SetInSet(uint32_t *pSet, wchar_t ch, bool bMember)
{
    // Units from 128 up have no bit, so a request for one is dropped and the set stays unchanged.
    // Below that, 'A' (65) is bit 1 of word 2, since 65 / 32 = 2 and 65 % 32 = 1.
    if (ch >= 128)
        return;
    uint32_t nBit = 1u << (ch % 32);
    if (bMember)
        pSet[ch / 32] |= nBit;
    else
        pSet[ch / 32] &= ~nBit;
}

void NStreamWideString::SetDefaultSeparators()
{
    for (int i = 0; i < 4; ++i)
        m_aSeparators[i] = 0;
    // Whatever is below 128 and not a word unit becomes a separator, which includes the blank, the
    // control units and unit 0. PassTokenJoining needs unit 0 in the set to treat the end of the
    // text as an empty run.
    for (wchar_t ch = 0; ch < 128; ++ch) {
        bool bWordUnit = (ch >= L'0' && ch <= L'9') || (ch >= L'A' && ch <= L'Z') ||
                         (ch >= L'a' && ch <= L'z') || ch == L'?' || ch == L'@' || ch == L'_';
        if (!bWordUnit)
            SetInSet(m_aSeparators, ch, true);
    }
}

void NStreamWideString::SetDefaultSymbols()
{
    for (int i = 0; i < 4; ++i)
        m_aSymbols[i] = 0;
    // Symbols form tokens of one unit, so "((" gives two tokens where "==" gives one. These
    // symbols are separators in the default set too, and that is what makes a word stop in front
    // of them.
    for (const wchar_t *p = L"\"'(),;<>[]{}"; *p != 0; ++p)
        SetInSet(m_aSymbols, *p, true);
}

uint32_t NStreamWideString::SetIndex(uint32_t nIndex)
{
    // The position may equal the length, which means the end of the text, but never lies beyond
    // it.
    m_nIndex = nIndex < m_nLength ? nIndex : m_nLength;
    return m_nIndex;
}

wchar_t NStreamWideString::GetCharacter()
{
    // The end gives 0 without moving. A unit 0 inside the text gives the same value, so a caller
    // that must tell them apart has to ask for the end of the string separately.
    if (m_nIndex >= m_nLength)
        return 0;
    return m_pBuffer[m_nIndex++];
}

wchar_t NStreamWideString::CurrentCharacter() const
{
    return m_nIndex < m_nLength ? m_pBuffer[m_nIndex] : 0;
}

wchar_t NStreamWideString::ReadCharacterOf(const wchar_t *pszSet)
{
    // Blanks are passed before the test and stay passed when the next unit is not in the set; only
    // the unit itself is left unread then.
    if (PassSpace() != 0)
        return 0;
    wchar_t ch = m_pBuffer[m_nIndex];
    // A unit 0 inside the text is never a member: the set text ends there.
    if (ch == 0 || pszSet == nullptr || std::wcschr(pszSet, ch) == nullptr)
        return 0;
    ++m_nIndex;
    return ch;
}

// Reads one token and keeps it passed only when it equals the given text. Otherwise the position
// returns to where it was, in front of any blanks GetToken skipped, so a caller can try one
// expected token after another.
bool NStreamWideString::HasToComeToken(const wchar_t *pszText)
{
    uint32_t nStart = m_nIndex;
    NWideString token;
    int nType;
    GetToken(token, &nType);
    if (token.Compare(pszText) == 0)
        return true;
    m_nIndex = nStart < m_nLength ? nStart : m_nLength;
    return false;
}

void NStreamWideString::ClearStream()
{
    // The position is reset before the allocation, so it fits the string even when no buffer can
    // be had.
    m_nIndex = 0;
    if (!AllocString(15))
        return; // the string is left empty without buffer
    m_pBuffer[0] = 0;
    m_pBuffer[1] = 0;
    m_nLength = 1;
}

// Collects the bytes, settles the encoding and then decodes. The encoding comes from the caller's
// name, else from a byte-order mark, else from detection, and the system code page is the last
// resort. The failure returns all lie before the point where the old text is dropped, so a failed
// load leaves text and position as they were, although the file position may have moved.
NSLResult NStreamWideString::LoadTextFile(NSLFileObject *pFile, const char *pszCharset)
{
    if (pFile == nullptr)
        return NSL_RESULT_INVALID_PARAMETER;

    const char *pszName = pszCharset;
    NString bytes;
    uint32_t nStart = 0; // bytes of a byte-order mark at the front
    uint32_t nRemaining = RemainingBytes(pFile);
    if (nRemaining > 0) {
        char *p = bytes.LockBuffer(nRemaining);
        if (p == nullptr)
            return NSL_RESULT_FAILED;
        // The first two bytes are read by themselves to look for the mark FF FE. A file with a
        // single byte left is asked for that one only, and the second read is then skipped.
        uint32_t nRead = pFile->Read(p, nRemaining < 2 ? nRemaining : 2);
        if (nRead == 2) {
            uint32_t nAt = 2;
            if (pszName == nullptr && static_cast<uint8_t>(p[0]) == 0xFF &&
                static_cast<uint8_t>(p[1]) == 0xFE) {
                // The rest is read over the mark, which removes it without moving any bytes. With
                // 10 bytes left and a mark, the second read puts 8 bytes at offset 0 and the count
                // is 0 + 8; without a mark they go to offset 2 and the count is 2 + 8.
                nAt = 0;
                pszName = "utf-16";
            }
            nRead = nAt + pFile->Read(p + nAt, nRemaining - 2);
        }
        // A short read keeps what arrived.
        bytes.SetLength(static_cast<int>(nRead));
    } else {
        // The file does not report its length: collect pieces until one comes
        // back short.
        NStreamBuffer stream;
        uint8_t head[2];
        uint32_t nRead = pFile->Read(head, 2);
        // A mark is dropped here by not writing it into the stream; any other first bytes have to
        // be put back in front of the pieces that follow. A name given by the caller switches the
        // test off, and the two bytes then stay in the data.
        if (nRead == 2 && pszName == nullptr && head[0] == 0xFF && head[1] == 0xFE)
            pszName = "utf-16";
        else if (nRead > 0 && stream.Write(head, nRead) != nRead)
            return NSL_RESULT_FAILED;
        // Fewer than two bytes means the file has already ended, so no pieces are asked for.
        if (nRead == 2) {
            for (;;) {
                uint8_t *pPiece = stream.PutBuffer(4096);
                if (pPiece == nullptr)
                    return NSL_RESULT_FAILED;
                uint32_t nPiece = pFile->Read(pPiece, 4096);
                // Only what arrived is committed, since PutBuffer merely reserves room. A piece of
                // exactly 4096 bytes does not prove the end, so it costs one more read, which may
                // give 0 and ends the loop.
                stream.CommitBuffer(nPiece);
                if (nPiece < 4096)
                    break;
            }
        }
        uint32_t nTotal = stream.GetLength();
        // With nothing read no buffer is locked and the byte string stays empty; the length tests
        // below keep its pointer from being used.
        if (nTotal > 0) {
            char *p = bytes.LockBuffer(nTotal);
            if (p == nullptr)
                return NSL_RESULT_FAILED;
            bytes.SetLength(static_cast<int>(stream.Read(p, nTotal)));
        }
    }

    const char *pBytes = bytes;
    uint32_t nBytes = bytes.GetLength();
    // The length is tested before the three bytes are looked at, which protects short and empty
    // files. As with the other mark, a name from the caller wins, and the mark bytes are then
    // handed to the decoder along with the rest.
    if (pszName == nullptr && nBytes >= 3 && static_cast<uint8_t>(pBytes[0]) == 0xEF &&
        static_cast<uint8_t>(pBytes[1]) == 0xBB && static_cast<uint8_t>(pBytes[2]) == 0xBF) {
        nStart = 3;
        pszName = "utf-8";
    }

    int nEncoding = FindEncodingName(pszName);
    // A name that is not in the table ends up here just like a missing one, so a misspelt
    // character set leads to detection and not to an error. The mark is left out of the bytes that
    // are examined.
    if (nEncoding == NSL_ENCODING_NONE && nBytes > nStart)
        nEncoding = nslDetectEncoding(pBytes + nStart, nBytes - nStart);

    NString text(nBytes > nStart ? pBytes + nStart : "", static_cast<int>(nBytes - nStart));
    bool bDone = false;
    if (nEncoding != NSL_ENCODING_NONE) {
        // The old text goes before the converter fills this string. From here on the method always
        // ends in success, because the code page assignment below stands in for a converter that
        // failed.
        FreeString();
        bDone = nslDecodeText(*this, text, nEncoding) == NSL_RESULT_SUCCESS;
    }
    if (!bDone) {
        // No character set, or the converter failed: the system code page,
        // up to the first zero byte.
        NWideString::operator=(static_cast<const char *>(text) != nullptr ? static_cast<const char *>(text) : "");
    }
    m_nIndex = 0;
    return NSL_RESULT_SUCCESS;
}

// Reads the rest of the file as text in the system code page, without looking for marks or an
// encoding. Unlike LoadTextFile it refuses a short read. The text is assigned only after the read
// is complete, so a failure keeps the old one.
NSLResult NStreamWideString::ReadTextFile(NSLFileObject *pFile)
{
    if (pFile == nullptr)
        return NSL_RESULT_INVALID_PARAMETER;
    uint32_t nRemaining = RemainingBytes(pFile);
    NString bytes;
    if (nRemaining > 0) {
        char *p = bytes.LockBuffer(nRemaining);
        if (p == nullptr)
            return NSL_RESULT_FAILED;
        uint32_t nRead = pFile->Read(p, nRemaining);
        if (nRead != nRemaining)
            return NSL_RESULT_FAILED;
        bytes.SetLength(static_cast<int>(nRead));
    }
    const char *pszBytes = bytes;
    NWideString::operator=(pszBytes != nullptr ? pszBytes : "");
    m_nIndex = 0;
    return NSL_RESULT_SUCCESS;
}

// Reads 16-bit units straight into the string buffer. Nothing is converted, so a byte-order mark
// stays as the first unit, and an odd byte at the end of the file is left unread.
NSLResult NStreamWideString::ReadUnicodeFile(NSLFileObject *pFile)
{
    if (pFile == nullptr)
        return NSL_RESULT_INVALID_PARAMETER;
    uint32_t nUnits = RemainingBytes(pFile) / 2;
    // The position goes to 0 first because the old text is lost from here on, whether or not the
    // read works out.
    m_nIndex = 0;
    if (!AllocString(nUnits + 1))
        return NSL_RESULT_FAILED;
    uint32_t nRead = nUnits == 0 ? 0 : pFile->Read(m_pBuffer, nUnits * 2);
    // The string keeps what came even though the call fails: with 4 units expected and 5 bytes
    // read, 5 / 2 = 2 units stay and the half unit is dropped.
    if (nRead < nUnits * 2) {
        // Only the whole units that arrived count.
        SetLength(static_cast<int>(nRead / 2));
        return NSL_RESULT_FAILED;
    }
    SetLength(static_cast<int>(nUnits));
    return NSL_RESULT_SUCCESS;
}

// Blanks are the units up to 0x20, so line ends and unit 0 are passed too. The result 1 means that
// the text is used up; after a 0 the unit at the position exists, and callers read it without a
// further test.
int NStreamWideString::PassSpace()
{
    while (m_nIndex < m_nLength && m_pBuffer[m_nIndex] <= 0x20)
        ++m_nIndex;
    return m_nIndex >= m_nLength ? 1 : 0;
}

// Goes behind the next line end and returns 1 when no text follows it. CR LF and LF CR count as
// one line end, while two equal units are two: in "a\n\nb" the first call stops at index 2 and the
// second at index 3.
int NStreamWideString::SeekToNextLine()
{
    while (m_nIndex < m_nLength) {
        wchar_t ch = m_pBuffer[m_nIndex++];
        if (ch != L'\r' && ch != L'\n')
            continue;
        if (m_nIndex >= m_nLength)
            return 1;
        wchar_t chOther = ch == L'\r' ? L'\n' : L'\r';
        if (m_pBuffer[m_nIndex] == chOther) {
            ++m_nIndex;
            return m_nIndex >= m_nLength ? 1 : 0;
        }
        return 0;
    }
    return 1;
}

// A word ends only at a blank or at the end of the text. Separators and symbols do not matter
// here, so "a,b" is one word but three tokens.
void NStreamWideString::PassWord()
{
    while (m_nIndex < m_nLength && m_pBuffer[m_nIndex] > 0x20)
        ++m_nIndex;
}

// Stops on the unit sought, not behind it, and on the length when the unit does not occur.
uint32_t NStreamWideString::SeekCharacter(wchar_t ch)
{
    while (m_nIndex < m_nLength && m_pBuffer[m_nIndex] != ch)
        ++m_nIndex;
    return m_nIndex;
}

void NStreamWideString::PassToken(int *pnType)
{
    PassTokenJoining(pnType, nullptr);
}

// Passes one token and tells its kind: 2 for a single symbol, 1 for a run of separators, 0 for a
// word. With the default sets "a+=b(" gives "a" (0), "+=" (1), "b" (0) and "(" (2). Blanks in
// front are not skipped; a caller that wants that passes them first, as GetToken does.
void NStreamWideString::PassTokenJoining(int *pnType, const wchar_t *pszWordJoiners)
{
    wchar_t ch = 0;
    if (m_nIndex < m_nLength)
        ch = m_pBuffer[m_nIndex++];
    int nType;
    // Symbols are asked for before separators because the default symbols belong to both sets; the
    // other order would merge brackets into separator runs.
    if (IsSymbol(ch)) {
        nType = 2;
    } else if (IsSeparator(ch)) {
        // Unit 0 is a separator, so the end of the text gives an empty run.
        nType = 1;
        while (m_nIndex < m_nLength) {
            wchar_t chNext = m_pBuffer[m_nIndex];
            // A run ends at a blank and at a symbol, although both can be separators, so "+ ("
            // yields three pieces and not one.
            if (chNext <= 0x20 || !IsSeparator(chNext) || IsSymbol(chNext))
                break;
            ++m_nIndex;
        }
    } else {
        nType = 0;
        while (m_nIndex < m_nLength) {
            wchar_t chNext = m_pBuffer[m_nIndex];
            // A separator listed among the joiners stays inside the word: with L"-" the text
            // "up-to" is one word. Joiners count only after the first unit, so a leading '-' still
            // starts a separator run. Unit 0 is tested apart because wcschr would find it as the
            // end of the joiner text.
            if (IsSeparator(chNext) &&
                (pszWordJoiners == nullptr || chNext == 0 ||
                 std::wcschr(pszWordJoiners, chNext) == nullptr))
                break;
            ++m_nIndex;
        }
    }
    if (pnType != nullptr)
        *pnType = nType;
}

void NStreamWideString::PassToken()
{
    PassToken(nullptr);
}

void NStreamWideString::GetWord(NWideString &word)
{
    // At the end of the text the word loses its buffer, whereas GetToken and GetStringUntil hand
    // back L"" in that case.
    if (PassSpace() != 0) {
        word.FreeString();
        return;
    }
    uint32_t nStart = m_nIndex;
    PassWord();
    word = NWideString(m_pBuffer + nStart, static_cast<int>(m_nIndex - nStart));
}

// Gives the text up to the unit and then passes the unit itself: from the start of "a,b" with ','
// the result is "a" and the position becomes 2. Without such a unit the rest of the text is given
// and the position ends at the length.
void NStreamWideString::GetStringUntil(NWideString &text, wchar_t ch)
{
    uint32_t nStart = m_nIndex < m_nLength ? m_nIndex : m_nLength;
    uint32_t nEnd = SeekCharacter(ch);
    if (nEnd > m_nLength)
        nEnd = m_nLength; // a replacement must not leave the text
    if (m_nIndex > m_nLength)
        m_nIndex = m_nLength;
    if (nEnd > nStart)
        text = NWideString(m_pBuffer + nStart, static_cast<int>(nEnd - nStart));
    else
        text = L"";
    if (m_nIndex < m_nLength && m_pBuffer[m_nIndex] == ch)
        ++m_nIndex;
}

void NStreamWideString::GetToken(NWideString &token, int *pnType)
{
    // The type is set to -1 before blanks are passed, so a caller can tell the end of the text
    // from an empty token.
    if (pnType != nullptr)
        *pnType = -1;
    if (PassSpace() != 0) {
        token = L"";
        return;
    }
    uint32_t nStart = m_nIndex;
    PassToken(pnType);
    if (m_nIndex > m_nLength)
        m_nIndex = m_nLength; // a replacement must not leave the text
    if (m_nIndex > nStart)
        token.AssignText(m_pBuffer + nStart, m_nIndex - nStart);
    else
        token = L"";
}

// Looks ahead at a number and tells its radix: 2, 8, 10 or 16 by its suffix letter, 0 for a plain
// decimal number, -1 when there is none. BeginNumber turns the 0 into 10 and refuses the -1.
int NStreamWideString::GetNumberRadix()
{
    uint32_t nSaved = m_nIndex;
    if (PassSpace() != 0)
        return -1;
    uint32_t i = m_nIndex;
    if (m_pBuffer[i] == L'+' || m_pBuffer[i] == L'-') {
        // Blanks may stand between the sign and the digits; BeginNumber passes them in the same
        // way when the number is really read.
        ++i;
        while (i < m_nLength && m_pBuffer[i] <= 0x20)
            ++i;
        if (i >= m_nLength)
            return -1;
    }
    wchar_t chFirst = m_pBuffer[i];
    // A number has to begin with a decimal digit or a point, which keeps words such as "FACE" from
    // being read as hexadecimal. The value FF is therefore written "0FFH".
    if (!(chFirst >= L'0' && chFirst <= L'9') && chFirst != L'.')
        return -1;

    // nMaxBefore: the largest digit value before the last scanned unit;
    // nMaxAll: including it.
    int nMaxBefore = -1;
    int nMaxAll = -1;
    bool bDigit = false;
    bool bPoint = false;
    wchar_t chLast = 0;
    while (i < m_nLength) {
        wchar_t ch = m_pBuffer[i];
        int nValue = DigitValue(ch);
        if (nValue < 0 && !(ch == L'.' && !bPoint))
            break;
        // The maximum is saved before the current unit is added, so that a final B can be judged
        // by the digits in front of it. For "101B" the scan ends with nMaxBefore = 1 and nMaxAll =
        // 11.
        nMaxBefore = nMaxAll;
        if (nValue >= 0) {
            bDigit = true;
            if (nValue > nMaxAll)
                nMaxAll = nValue;
        } else {
            bPoint = true;
        }
        chLast = ch;
        ++i;
    }
    // At the end of the text there is no unit after the digits, so the last one scanned stands in
    // for it. It can only be a digit or a point and thus never looks like O, T or H.
    wchar_t chEnd = i < m_nLength ? m_pBuffer[i] : chLast;
    // The look-ahead is undone so that the reader which asked for the radix meets sign and digits
    // again.
    m_nIndex = nSaved;

    // The suffix letters O, T and H follow the digits, so every digit must
    // fit the radix; a final B is itself scanned as a digit and is left out.
    if (!bDigit)
        return -1;
    if (nMaxAll < 8 && (chEnd == L'O' || chEnd == L'o'))
        return 8;
    if (nMaxAll < 10 && (chEnd == L'T' || chEnd == L't'))
        return 10;
    // The test for H comes before the one for B because B is a digit here: "1BH" is hexadecimal 27
    // and not the binary number 1B with a letter behind it.
    if (nMaxAll < 16 && (chEnd == L'H' || chEnd == L'h'))
        return 16;
    // "101B" passes since the digits before the B stay below 2. "12B" does not, and it is no
    // decimal number either, because its last scanned unit is the B.
    if (nMaxBefore < 2 && (chLast == L'B' || chLast == L'b'))
        return 2;
    // A suffix O, T or H with a digit beyond its radix is no number, not a
    // decimal one followed by a letter.
    if (chEnd == L'O' || chEnd == L'o' || chEnd == L'T' || chEnd == L't' || chEnd == L'H' ||
        chEnd == L'h')
        return -1;
    if (((chLast >= L'0' && chLast <= L'9') || chLast == L'.') && nMaxAll < 10)
        return 0;
    return -1;
}

// Common start of the number readers: settles the radix, passes blanks and one sign. When it
// returns true the radix is above 0 and the position is on a unit of the text; on false the
// readers give 0.
bool NStreamWideString::BeginNumber(int &nRadix, bool &bNegative)
{
    bNegative = false;
    if (nRadix == 0) {
        nRadix = GetNumberRadix();
        if (nRadix == 0)
            nRadix = 10;
    }
    if (nRadix < 0)
        return false;
    if (PassSpace() != 0)
        return false;
    wchar_t ch = m_pBuffer[m_nIndex];
    if (ch == L'+' || ch == L'-') {
        bNegative = ch == L'-';
        ++m_nIndex;
        if (PassSpace() != 0)
            return false;
    }
    return true;
}

// Passes one radix letter whatever the radix was. In binary numbers the digit loop stops at the B,
// whose value 11 does not fit, so it is still there to be passed.
void NStreamWideString::PassSuffix()
{
    if (m_nIndex < m_nLength && IsSuffixLetter(m_pBuffer[m_nIndex]))
        ++m_nIndex;
}

double NStreamWideString::ReadRealNumber(int nRadix)
{
    bool bNegative;
    if (!BeginNumber(nRadix, bNegative))
        return 0.0;
    double value = 0.0;
    double factor = 1.0;
    // BeginNumber has replaced a radix of 0 and refused negative ones, so the division has a
    // positive divisor.
    double step = 1.0 / nRadix;
    bool bPoint = false;
    while (m_nIndex < m_nLength) {
        wchar_t ch = m_pBuffer[m_nIndex];
        if (ch == L'.') {
            if (bPoint)
                break;
            bPoint = true;
        } else {
            int nValue = DigitValue(ch);
            if (nValue < 0 || nValue >= nRadix)
                break;
            if (bPoint) {
                // Each place after the point is worth one radix step less. "101.1B" gives 5 before
                // the point, then the factor 0.5 and 5 + 1 * 0.5 = 5.5.
                factor *= step;
                value += nValue * factor;
            } else {
                value = value * nRadix + nValue;
            }
        }
        ++m_nIndex;
    }
    PassSuffix();
    return bNegative ? -value : value;
}

int32_t NStreamWideString::ReadInteger(int nRadix)
{
    // Keeps the low 32 bits of the large number, so "0FFFFFFFFH" becomes -1 and values out of
    // range wrap without a report.
    return static_cast<int32_t>(static_cast<uint32_t>(ReadLargeInteger(nRadix)));
}

int64_t NStreamWideString::ReadLargeInteger(int nRadix)
{
    bool bNegative;
    if (!BeginNumber(nRadix, bNegative))
        return 0;
    // The sum is unsigned so that too many digits wrap modulo 2^64; signed overflow would be
    // undefined. The sign is applied to the unsigned value for the same reason, which also lets
    // the smallest 64-bit number through.
    uint64_t value = 0;
    while (m_nIndex < m_nLength) {
        // A point has no digit value and ends the integer: "1.5" gives 1 and leaves the position
        // on the point.
        int nValue = DigitValue(m_pBuffer[m_nIndex]);
        if (nValue < 0 || nValue >= nRadix)
            break;
        value = value * static_cast<uint64_t>(nRadix) + static_cast<uint64_t>(nValue);
        ++m_nIndex;
    }
    PassSuffix();
    return static_cast<int64_t>(bNegative ? 0 - value : value);
}

// ---- Format patterns ----------------------------------------------------

namespace {

// Nesting of '[' and '{' groups a pattern may have; deeper patterns are
// refused so parsing and matching never run out of stack.
const int kMaxUsageDepth = 64;

const char kNoMatchingFormat[] = "適合する書式が見つかりません。";

void SetBit(uint32_t *pSet, wchar_t ch)
{
    if (ch < 128)
        pSet[ch / 32] |= 1u << (ch % 32);
}

wchar_t FoldCase(wchar_t ch, bool bNoCase)
{
    // Only the letters a to z are folded. Letters from 128 up compare as they are, even in
    // patterns without case.
    return bNoCase && ch >= L'a' && ch <= L'z' ? static_cast<wchar_t>(ch - L'a' + L'A') : ch;
}

bool IsUpperHexDigit(wchar_t ch)
{
    return (ch >= L'0' && ch <= L'9') || (ch >= L'A' && ch <= L'F');
}

// Nesting depth of a node: the groups above it.
int UsageDepth(const NStreamWideString::NUsage *pNode)
{
    // Counts the node itself as well, so a root gives 1. An optional group adds one level and an
    // alternatives group two, its own node and the sequence of the chosen part. With the limit of
    // 64 this allows 63 nested '[' or 32 nested '{'.
    int n = 0;
    for (; pNode != nullptr; pNode = pNode->m_pParent)
        ++n;
    return n;
}

// Puts the message into the error text (when given) and returns what the
// caller returns: the error text, or the fixed message itself.
const char *Fail(NString *pError, const char *pszMessage)
{
    // Matching reports success by null, so this function has to return a text in any case. If the
    // error string could not take the copy and has no buffer, the fixed message is returned in its
    // place. Otherwise the pointer belongs to the error string and lasts only as long as its
    // contents.
    if (pError == nullptr)
        return pszMessage;
    *pError = pszMessage;
    const char *p = *pError;
    return p != nullptr ? p : pszMessage;
}

// Moves every capture of the source to the end of the destination.
void AppendCaptures(NObjArray<NWideString> *pCaptures, NObjArray<NWideString> &source)
{
    if (pCaptures == nullptr)
        return;
    for (uint32_t i = 0; i < source.GetSize(); ++i) {
        NWideString *pCapture = source.GetAt(i);
        // The slot is emptied before the capture goes to the other list, so that the two lists
        // never hold the same pointer.
        source.SetAt(i, nullptr);
        if (pCapture != nullptr && pCaptures->Add(pCapture) < 0)
            delete pCapture; // the list could not grow: the capture is lost, not leaked
    }
    source.RemoveAll();
}

void AppendEmptyCaptures(NObjArray<NWideString> *pCaptures, uint32_t n)
{
    if (pCaptures == nullptr)
        return;
    // These empty texts hold the places of captures in parts that did not take part in the match,
    // so the numbers of later captures do not shift.
    for (uint32_t i = 0; i < n; ++i) {
        NWideString *pCapture = new NWideString(L"");
        if (pCaptures->Add(pCapture) < 0)
            delete pCapture; // see AppendCaptures
    }
}

} // namespace

bool NStreamWideString::NUsage::IsSetMember(wchar_t ch) const
{
    // The set is kept in two parts, as ParseCharacterSet fills it: a bit for units below 128, and
    // the node's text as a plain list for the others.
    if (ch < 128)
        return (m_aCharacterSet[ch / 32] >> (ch % 32) & 1) != 0;
    const wchar_t *p = m_text;
    for (uint32_t i = 0; p != nullptr && i < m_text.GetLength(); ++i)
        if (p[i] == ch)
            return true;
    return false;
}

namespace {

const char kNoPatternMemory[] = "書式を格納するメモリが足りません。";

// One level of a pattern parse: the node that receives the elements, the
// pattern being read, and the first error met.  Each Parse... step reads one
// construct of its node kind at the pattern's position and appends its node.
class UsageParser
{
public:
    typedef NStreamWideString::NUsage NUsage;

    // Holds references only. The scanner, the node and the pattern must outlive the parser, which
    // ParseUsage ensures by keeping it as a local.
    UsageParser(NStreamWideString &scanner, NUsage &node, NStreamWideString &pattern)
        : m_scanner(scanner), m_node(node), m_pattern(pattern)
    {
    }

    // The whole level; null, or the message.
    const char *Parse()
    {
        // The loop ends because the branches consume at least one unit, and it stops at the first
        // error. Blanks are tested first, so a unit 0 in the pattern is passed as a blank. A ']',
        // '}', '>' or '|' that closes or separates nothing reaches ParseToken and is matched as
        // ordinary text.
        while (m_pszError == nullptr && !m_pattern.IsEndOfString()) {
            const wchar_t ch = m_pattern.CurrentCharacter();
            if (ch <= 0x20)
                ParseBlanks();
            else if (ch == L'%')
                ParsePercent();
            else if (ch == L'&')
                ParseQuotedLiteral();
            else if (ch == L'(' || ch == L')')
                ParseCapture(ch);
            else if (ch == L'*')
                ParseSimple(NUsage::typeRepeat);
            else if (ch == L'<')
                ParseCharacterSet();
            else if (ch == L'[' || ch == L'{')
                ParseGroup(ch);
            else if (ch == L'\\') {
                if (!ParseEscape())
                    break;
            } else
                ParseToken();
        }
        return m_pszError;
    }

private:
    NUsage *Add(int32_t nType)
    {
        NUsage *pNode = new NUsage(nType, &m_node);
        // Once added, the node belongs to the tree; if the list cannot grow it has no owner and is
        // deleted here. Callers test for null before they touch the node, since the error is
        // already recorded.
        if (m_node.Add(pNode) < 0) {
            delete pNode;
            m_pszError = kNoPatternMemory;
            return nullptr;
        }
        return pNode;
    }

    // A message held in m_message (falls back to the no-memory message when
    // the text could not be kept).
    void FailWithMessage()
    {
        m_pszError = m_message;
        if (m_pszError == nullptr)
            m_pszError = kNoPatternMemory;
    }

    // Blanks: typeBlanks, the blanks passed.
    void ParseBlanks()
    {
        m_pattern.PassSpace();
        Add(NUsage::typeBlanks);
    }

    // One unit, one node without text: '*'.
    void ParseSimple(int32_t nType)
    {
        m_pattern.GetCharacter();
        Add(nType);
    }

    // %c, %n, %s, %t, %x, or %HH for the character of that code.
    void ParsePercent()
    {
        m_pattern.GetCharacter();
        // At the end of the pattern this gives 0, which is neither a type letter nor a digit, so a
        // lone '%' ends in the message below.
        const wchar_t x = m_pattern.GetCharacter();
        int32_t nType = -1;
        switch (x) {
        case L'c': nType = NUsage::typeSeekCharacter; break;
        case L'n': nType = NUsage::typeNumber; break;
        case L's': nType = NUsage::typeAnyText; break;
        case L't': nType = NUsage::typeAnyToken; break;
        case L'x': nType = NUsage::typeAnyTokens; break;
        default: break;
        }
        if (nType >= 0) {
            NUsage *pNode = Add(nType);
            if (pNode != nullptr && nType == NUsage::typeSeekCharacter) {
                const wchar_t chSought = m_pattern.GetCharacter();
                if (chSought != 0)
                    pNode->m_text = chSought;
            }
            return;
        }
        // The type letters were taken out above, so a code that begins with the digit C must be
        // written with the capital: "%c0" seeks the unit '0', while "%C0" is the unit 192. As
        // another example, "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
        if (DigitValue(x) >= 0) {
            const wchar_t y = m_pattern.CurrentCharacter();
            if (!IsUpperHexDigit(y)) {
                m_pszError = "%## による文字コードの書式が不正です。";
                return;
            }
            m_pattern.GetCharacter();
            NUsage *pNode = Add(NUsage::typeLiteral);
            if (pNode != nullptr)
                pNode->m_text = static_cast<wchar_t>(DigitValue(x) * 16 + DigitValue(y));
            return;
        }
        const wchar_t sz[2] = {x, 0};
        m_message = "%";
        m_message += NString(sz, x != 0 ? 1 : 0);
        m_message += " は定義されていないトークンタイプの指定です。";
        FailWithMessage();
    }

    // &text&, &+text& (without case) or &!text& (a token, without case).
    void ParseQuotedLiteral()
    {
        m_pattern.GetCharacter();
        NUsage *pNode = Add(NUsage::typeLiteral);
        if (pNode == nullptr)
            return;
        // Only the unit right after the opening '&' can be a flag. A literal that begins with a
        // plus sign is written with a backslash: "&\+x&" matches "+x" with case.
        if (m_pattern.CurrentCharacter() == L'+') {
            m_pattern.GetCharacter();
            pNode->m_nFlags |= NUsage::kNoCase;
        } else if (m_pattern.CurrentCharacter() == L'!') {
            m_pattern.GetCharacter();
            pNode->m_nFlags |= NUsage::kNoCase;
            // As a token the text must equal the whole next token, whereas a literal only has to
            // match the units in front: "ab" as a literal fits the start of "abc", as a token it
            // does not.
            pNode->m_nType = NUsage::typeToken;
        }
        while (!m_pattern.IsEndOfString()) {
            wchar_t u = m_pattern.GetCharacter();
            if (u == L'&')
                return;
            // The backslash takes the next unit as it is, which is how an '&' gets into the text.
            if (u == L'\\' && !m_pattern.IsEndOfString())
                u = m_pattern.GetCharacter();
            pNode->m_text += u;
        }
        // A literal without its closing '&' would silently swallow the rest
        // of the pattern.
        m_pszError = "'&' に対応する '&' がありません。";
    }

    // '(' and ')': one capture may be open at a time in a level.
    void ParseCapture(wchar_t ch)
    {
        m_pattern.GetCharacter();
        if (ch == L'(') {
            // The flag belongs to this parser, that is to one level. A bracketed group is parsed
            // by a parser of its own, so it may contain captures while one is open outside.
            if (m_bCaptureOpen)
                m_pszError = "() 括弧が二重に定義されています。";
            else if (Add(NUsage::typeCaptureStart) != nullptr)
                m_bCaptureOpen = true;
            return;
        }
        if (!m_bCaptureOpen)
            m_pszError = "')' 括弧に対応する '(' 括弧がありません。";
        else if (Add(NUsage::typeCaptureEnd) != nullptr)
            m_bCaptureOpen = false;
    }

    // <...>, <-...> (negated), with '*' after it a run.
    void ParseCharacterSet()
    {
        m_pattern.GetCharacter();
        NUsage *pNode = Add(NUsage::typeCharacterSet);
        if (pNode == nullptr)
            return;
        if (m_pattern.CurrentCharacter() == L'-') {
            m_pattern.GetCharacter();
            pNode->m_nFlags |= NUsage::kNegated;
        }
        bool bClosed = false;
        bool bHavePrevious = false;
        wchar_t chPrevious = 0;
        bool bRange = false;
        while (!m_pattern.IsEndOfString()) {
            wchar_t u = m_pattern.GetCharacter();
            if (u == L'>') {
                bClosed = true;
                break;
            }
            // An escaped unit is taken before the range test, so "\-" is the minus sign itself and
            // "\>" does not close the set.
            if (u == L'\\' && !m_pattern.IsEndOfString()) {
                u = m_pattern.GetCharacter();
            } else if (u == L'%' && DigitValue(m_pattern.CurrentCharacter()) >= 0 &&
                       IsUpperHexDigit(m_pattern.CurrentCharacter())) {
                // The code may have one or two digits here: "%9" is the tab and "%0A" the line
                // feed. A '%' without a capital hexadecimal digit after it stands for itself.
                int v = DigitValue(m_pattern.GetCharacter());
                if (IsUpperHexDigit(m_pattern.CurrentCharacter()))
                    v = v * 16 + DigitValue(m_pattern.GetCharacter());
                // A '-' makes a range only between two units. At the start of the members, right
                // after a finished range or just before '>' it is an ordinary member, so "<a-c->"
                // holds a, b, c and '-'.
                u = static_cast<wchar_t>(v);
            } else if (u == L'-' && bHavePrevious && !bRange && m_pattern.CurrentCharacter() != L'>') {
                bRange = true;
                continue;
            }
            if (bRange) {
                // A range between two units below 128.
                if (chPrevious < 128 && u < 128)
                    for (wchar_t r = chPrevious; r <= u; ++r)
                        SetBit(pNode->m_aCharacterSet, r);
                else
                    m_pszError = "<> の範囲指定は 128 未満の文字に限られます。";
                bRange = false;
                bHavePrevious = false;
                continue;
            }
            if (u < 128)
                SetBit(pNode->m_aCharacterSet, u);
            else
                pNode->m_text += u;
            chPrevious = u;
            bHavePrevious = true;
        }
        if (!bClosed) {
            m_pszError = "'<' 括弧に対応する '>' 括弧がありません。";
        } else if (m_pattern.CurrentCharacter() == L'*') {
            m_pattern.GetCharacter();
            pNode->m_nFlags |= NUsage::kRepeat;
        }
    }

    // One part of a group, parsed through the scanner's own (virtual) parse
    // into the group, or for alternatives into a sequence of its own.
    bool EndPart(NUsage *pGroup, bool bAlternatives, NWideString &part)
    {
        // The part becomes a pattern of its own, read from position 0. Parsing it through the
        // scanner keeps an override of ParseUsage in effect inside groups as well.
        NStreamWideString text(part);
        NUsage *pTarget = pGroup;
        if (bAlternatives) {
            // Alternatives need a sequence each, so that the matcher can try them one by one; an
            // optional group receives its elements directly. An empty part, as in "{a|}", gives an
            // empty sequence, which matches without consuming anything.
            pTarget = new NUsage(NUsage::typeSequence, pGroup);
            if (pGroup->Add(pTarget) < 0) {
                delete pTarget;
                m_pszError = kNoPatternMemory;
                return false;
            }
        }
        if (m_scanner.ParseUsage(*pTarget, text, m_message) != NSL_RESULT_SUCCESS) {
            FailWithMessage();
            return false;
        }
        // Emptied so that the next alternative does not begin with this one's text.
        part = L"";
        return true;
    }

    // [...] (optional) and {...|...} (alternatives).
    void ParseGroup(wchar_t chOpen)
    {
        m_pattern.GetCharacter();
        const bool bAlternatives = chOpen == L'{';
        const wchar_t chClose = bAlternatives ? L'}' : L']';
        if (UsageDepth(&m_node) >= kMaxUsageDepth) {
            m_pszError = "書式の括弧の入れ子が深すぎます。";
            return;
        }
        NUsage *pGroup = Add(bAlternatives ? NUsage::typeAlternatives : NUsage::typeOptional);
        if (pGroup == nullptr)
            return;
        // Collect the group's text, each alternative as one part.  A '|'
        // ends a part only outside nested groups, so alternatives nest.
        NWideString part;
        // Two counts are kept because they answer different questions: nSame finds the bracket
        // that closes this group, nNested tells whether a '|' belongs to it. In "{a|{b|c}}" the
        // first '|' ends the part "a", the second is met with nNested = 1 and stays in the text,
        // and the second part becomes "{b|c}".
        int nSame = 0;   // nested groups of the same kind
        int nNested = 0; // nested groups of either kind
        bool bClosed = false;
        while (!m_pattern.IsEndOfString()) {
            const wchar_t u = m_pattern.GetCharacter();
            if (u == chClose && nSame == 0) {
                bClosed = true;
                break;
            }
            if (u == chOpen)
                ++nSame;
            else if (u == chClose)
                --nSame;
            if (u == L'[' || u == L'{')
                ++nNested;
            else if ((u == L']' || u == L'}') && nNested > 0)
                --nNested;
            if (u == L'|' && bAlternatives && nNested == 0) {
                if (!EndPart(pGroup, bAlternatives, part))
                    break;
                continue;
            }
            part += u;
            // The unit after a backslash is copied without being counted, so an escaped bracket or
            // '|' does not close or divide the group. The backslash itself stays in the part, as
            // the nested parse needs it.
            if ((u == L'\\' || u == L'%') && !m_pattern.IsEndOfString()) {
                const wchar_t v = m_pattern.GetCharacter();
                part += v;
                if (u == L'%' && v == L'c' && !m_pattern.IsEndOfString()) {
                    // The unit sought by %c can be a bracket or a '|', so it is copied unseen too.
                    part += m_pattern.GetCharacter();
                } else if (u == L'%' && v != L'c') {
                    // Only a character after %c is passed; any other unit
                    // after '%' is scanned again.
                    part.SetLength(static_cast<int>(part.GetLength()) - 1);
                    m_pattern.SetIndex(m_pattern.GetIndex() - 1);
                }
            }
        }
        // A part that failed has left its own message; returning now keeps it from being replaced
        // by the one about the missing bracket.
        if (m_pszError != nullptr)
            return;
        if (!bClosed)
            m_pszError = bAlternatives ? "'{' 括弧に対応する '}' 括弧がありません。"
                                       : "'[' 括弧に対応する ']' 括弧がありません。";
        else
            EndPart(pGroup, bAlternatives, part);
    }

    // \c (the unit as a literal); a backslash at the end ends the pattern
    // (false) with typeEndOfText.
    bool ParseEscape()
    {
        m_pattern.GetCharacter();
        // Thus "a\" asks that nothing but blanks follow the "a".
        if (m_pattern.IsEndOfString()) {
            Add(NUsage::typeEndOfText);
            return false;
        }
        NUsage *pNode = Add(NUsage::typeLiteral);
        if (pNode != nullptr)
            pNode->m_text = m_pattern.GetCharacter();
        return true;
    }

    // Any other text: the token read there.
    void ParseToken()
    {
        NUsage *pNode = Add(NUsage::typeToken);
        if (pNode == nullptr)
            return;
        const uint32_t nBefore = m_pattern.GetIndex();
        int nType;
        // The pattern's own tokenizer splits the text, so "a+=b" gives three nodes: "a", "+=" and
        // "b".
        m_pattern.GetToken(pNode->m_text, &nType);
        if (m_pattern.GetIndex() <= nBefore)
            m_pattern.SetIndex(nBefore + 1); // a replaced tokenizer must not stall the parse
    }

    NStreamWideString &m_scanner;
    NUsage &m_node;
    NStreamWideString &m_pattern;
    bool m_bCaptureOpen = false;
    const char *m_pszError = nullptr;
    NString m_message; // a composed message, or one of a nested parse
};

} // namespace

// Reads the pattern from its position to its end into the node. On failure the pattern's position
// is restored, while the node may keep the elements read so far, so the caller should discard the
// tree.
NSLResult NStreamWideString::ParseUsage(NUsage &node, NStreamWideString &pattern, NString &error)
{
    const uint32_t nStart = pattern.GetIndex();
    UsageParser parser(*this, node, pattern);
    const char *pszError = parser.Parse();
    if (pszError == nullptr)
        return NSL_RESULT_SUCCESS;
    // Copied while the parser still exists, because the message can lie in the parser's own
    // string.
    error = pszError;
    pattern.SetIndex(nStart);
    return NSL_RESULT_FAILED;
}

const char *NStreamWideString::MatchElement(NUsage &node, NString *pError,
                                            NObjArray<NWideString> *pCaptures)
{
    // Tries one element at the position. A match returns null and leaves the position behind the
    // text it took; a failure returns the message with the position back at the start. The
    // repetition and search loops depend on this.
    const uint32_t nStart = m_nIndex;
    auto fail = [&](const char *pszMessage) {
        m_nIndex = nStart < m_nLength ? nStart : m_nLength;
        return Fail(pError, pszMessage);
    };

    switch (node.m_nType) {
    case NUsage::typeToken:
    case NUsage::typeLiteral: {
        uint32_t nText = node.m_text.GetLength();
        // Blanks are not skipped before the comparison, so a pattern has to contain a blank where
        // the text may have some. A literal takes as many units as it has itself, or fewer near
        // the end of the text.
        if (node.m_nType == NUsage::typeToken) {
            PassToken(nullptr);
        } else {
            uint32_t nLeft = m_nLength - (m_nIndex < m_nLength ? m_nIndex : m_nLength);
            m_nIndex += nText < nLeft ? nText : nLeft;
        }
        if (m_nIndex > m_nLength)
            m_nIndex = m_nLength; // a replaced tokenizer must not leave the text
        uint32_t nCandidate = m_nIndex > nStart ? m_nIndex - nStart : 0;
        // The lengths are compared first; only when they agree does the loop read the units, which
        // keeps both indexes inside their texts.
        bool bMatch = nCandidate == nText;
        const bool bNoCase = (node.m_nFlags & NUsage::kNoCase) != 0;
        const wchar_t *pText = node.m_text;
        for (uint32_t i = 0; bMatch && i < nText; ++i)
            bMatch = FoldCase(m_pBuffer[nStart + i], bNoCase) == FoldCase(pText[i], bNoCase);
        if (bMatch)
            return nullptr;
        // Searches and repetitions pass no error string and fail often, so they get a fixed
        // message and the composing below is spared.
        if (pError == nullptr)
            return fail("文字列が一致しません。");
        NWideString candidate(nCandidate != 0 ? m_pBuffer + nStart : nullptr,
                              static_cast<int>(nCandidate));
        const wchar_t *pCandidate = candidate;
        NString message(pCandidate != nullptr ? pCandidate : L"");
        message += " が ";
        message += NString(pText != nullptr ? pText : L"");
        message += " と一致しません。";
        m_nIndex = nStart;
        *pError = message;
        const char *p = *pError;
        return p != nullptr ? p : "文字列が一致しません。";
    }
    case NUsage::typeBlanks:
        // Having no blank at all is a match too.
        PassSpace();
        return nullptr;
    case NUsage::typeSeekCharacter: {
        wchar_t ch = node.m_text.GetAt(0);
        // The position stops in front of the unit, so the pattern has to name the unit again if it
        // is to be consumed: "%c;" leaves the text at the ';'.
        SeekCharacter(ch);
        if (m_nIndex > m_nLength)
            m_nIndex = m_nLength;
        if (m_nIndex < m_nLength && m_pBuffer[m_nIndex] == ch)
            return nullptr;
        if (pError == nullptr)
            return fail("閉じ記号が見つかりません。");
        wchar_t sz[2] = {ch, 0};
        NString message(sz, ch != 0 ? 1 : 0);
        message += " 記号が見つかりません。";
        const char *pszMessage = message;
        m_nIndex = nStart;
        *pError = pszMessage != nullptr ? pszMessage : "閉じ記号が見つかりません。";
        const char *p = *pError;
        return p != nullptr ? p : "閉じ記号が見つかりません。";
    }
    case NUsage::typeAnyToken:
        PassToken(nullptr);
        if (m_nIndex > m_nLength)
            m_nIndex = m_nLength;
        return nullptr;
    case NUsage::typeNumber: {
        if (PassSpace() != 0)
            return nullptr;
        // The sign is optional, so the result is not looked at; without one the position just
        // stays where it is.
        ReadCharacterOf(L"+-");
        PassSpace();
        uint32_t nDigits = m_nIndex;
        while (m_nIndex < m_nLength && m_pBuffer[m_nIndex] >= L'0' && m_pBuffer[m_nIndex] <= L'9')
            ++m_nIndex;
        if (m_nIndex == nDigits)
            return fail("10進数字列ではありません。");
        return nullptr;
    }
    case NUsage::typeEndOfText:
        if (PassSpace() != 0)
            return nullptr;
        return fail("末尾に不正な文字を発見しました。");
    case NUsage::typeCharacterSet: {
        const bool bNegated = (node.m_nFlags & NUsage::kNegated) != 0;
        const bool bRepeat = (node.m_nFlags & NUsage::kRepeat) != 0;
        // At the end of the text nothing is left to test, so even a negated set fails there.
        // Without the repeat flag the loop takes one unit.
        while (m_nIndex < m_nLength && node.IsSetMember(m_pBuffer[m_nIndex]) != bNegated) {
            ++m_nIndex;
            if (!bRepeat)
                break;
        }
        if (m_nIndex == nStart)
            return fail("文字コードが適合しません。");
        return nullptr;
    }
    case NUsage::typeOptional: {
        NObjArray<NWideString> inner;
        // Here a group whose content does not fit is a failure. A '*' after the group needs that
        // to end its repetition; the leniency of an optional group lies in MatchElements.
        const char *pszError = MatchElements(node, 0, pError, pCaptures != nullptr ? &inner : nullptr);
        if (pszError != nullptr)
            return fail(pszError);
        AppendCaptures(pCaptures, inner);
        return nullptr;
    }
    case NUsage::typeAlternatives: {
        const char *pszError = kNoMatchingFormat;
        for (uint32_t i = 0; i < node.GetSize(); ++i) {
            NObjArray<NWideString> inner;
            NUsage *pAlternative = node.GetAt(i);
            // Alternatives are tried in their order and the first one that fits is kept, not the
            // longest: "{&a&|&ab&}" on "ab" takes only "a". The choice is not taken back when the
            // pattern fails later on.
            m_nIndex = nStart;
            pszError = MatchElements(*pAlternative, 0, pError, pCaptures != nullptr ? &inner : nullptr);
            if (pszError != nullptr)
                continue;
            // The chosen alternative gives its captures; every other one
            // keeps its places with empty captures.
            for (uint32_t j = 0; j < node.GetSize(); ++j) {
                if (j == i)
                    AppendCaptures(pCaptures, inner);
                else
                    AppendEmptyCaptures(pCaptures, node.GetAt(j)->CountCaptures());
            }
            return nullptr;
        }
        return fail(pszError);
    }
    case NUsage::typeSequence:
        return MatchElements(node, 0, pError, pCaptures);
    default:
        // 5, 6, 10, 11 and 12 match without moving: the sequence matcher
        // gives them their meaning.
        return nullptr;
    }
}

const char *NStreamWideString::MatchElements(NUsage &node, uint32_t nFirst, NString *pError,
                                             NObjArray<NWideString> *pCaptures)
{
    // Matches the elements from nFirst on, one after the other. On failure the position is
    // restored, but captures already added stay in the list; callers that go on after a failure
    // hand in a list of their own and append it only on success.
    const uint32_t nStart = m_nIndex;
    bool bCaptureStarted = false;
    uint32_t nCaptureStart = 0;
    auto fail = [&](const char *pszError) {
        m_nIndex = nStart < m_nLength ? nStart : m_nLength;
        return pszError;
    };

    for (uint32_t i = nFirst; i < node.GetSize(); ++i) {
        NUsage &element = *node.GetAt(i);
        switch (element.m_nType) {
        case NUsage::typeAnyText:
        case NUsage::typeAnyTokens: {
            // The open-ended element takes the text up to the first place where what follows in
            // the pattern can begin. With nothing after it the search answers -1 and the match
            // fails.
            int nFound = FindElements(node, i + 1, element.m_nType);
            if (nFound < 0)
                return fail(Fail(pError, kNoMatchingFormat));
            m_nIndex = static_cast<uint32_t>(nFound);
            break;
        }
        case NUsage::typeRepeat: {
            if (i == 0)
                break; // nothing precedes the '*': it repeats nothing
            // The element before the '*' has already been matched once on its own, so "a*" means
            // one or more. After an optional group, which may have matched nothing, it means none
            // or more.
            NUsage &previous = *node.GetAt(i - 1);
            for (;;) {
                const uint32_t nBefore = m_nIndex;
                // A fresh list for each round lets the round that fails drop its captures. The
                // rounds that succeed append theirs, so "[(&a&)]*" on "aaa" gives three captures
                // and the numbers after it depend on the text.
                NObjArray<NWideString> inner;
                if (MatchElement(previous, nullptr, pCaptures != nullptr ? &inner : nullptr) != nullptr)
                    break;
                if (m_nIndex <= nBefore) {
                    // A repetition that consumed nothing would repeat forever;
                    // its captures are empty and are dropped with it.
                    m_nIndex = nBefore;
                    break;
                }
                AppendCaptures(pCaptures, inner);
            }
            break;
        }
        case NUsage::typeCaptureStart:
            bCaptureStarted = true;
            nCaptureStart = m_nIndex;
            break;
        case NUsage::typeCaptureEnd:
            if (bCaptureStarted && pCaptures != nullptr) {
                uint32_t nEnd = m_nIndex > nCaptureStart ? m_nIndex : nCaptureStart;
                NWideString *pCapture =
                    new NWideString(nEnd > nCaptureStart ? m_pBuffer + nCaptureStart : L"",
                                    static_cast<int>(nEnd - nCaptureStart));
                if (pCapture->GetLength() == 0)
                    *pCapture = L"";
                if (pCaptures->Add(pCapture) < 0) {
                    delete pCapture;
                    return fail(Fail(pError, "書式を格納するメモリが足りません。"));
                }
            }
            bCaptureStarted = false;
            break;
        case NUsage::typeOptional: {
            const uint32_t nBefore = m_nIndex;
            NObjArray<NWideString> inner;
            // No error string is passed, since a group that does not fit is no error and should
            // leave no message behind.
            if (MatchElements(element, 0, nullptr, pCaptures != nullptr ? &inner : nullptr) == nullptr) {
                AppendCaptures(pCaptures, inner);
            } else {
                // The group is optional: matching goes on without it.
                m_nIndex = nBefore;
                AppendEmptyCaptures(pCaptures, element.CountCaptures());
            }
            break;
        }
        case NUsage::typeAlternatives:
        case NUsage::typeSequence: {
            const char *pszError = MatchElement(element, pError, pCaptures);
            if (pszError != nullptr)
                return fail(pszError);
            break;
        }
        default: {
            // Elements of these kinds hold no captures, so no list is passed.
            const char *pszError = MatchElement(element, pError, nullptr);
            if (pszError != nullptr)
                return fail(pszError);
            break;
        }
        }
    }
    return nullptr;
}

// Finds the nearest place ahead where the pattern from nIndex on can begin, without moving the
// position. Only the first element that can decide is looked for, so the result is a candidate
// that MatchElements has still to confirm. The answer is -1 when there is none.
int NStreamWideString::FindElements(NUsage &node, uint32_t nIndex, int nMode)
{
    NUsage *pList = &node;
    uint32_t i = nIndex;
    for (;;) {
        while (i < pList->GetSize()) {
            NUsage &element = *pList->GetAt(i);
            switch (element.m_nType) {
            // Blanks and capture marks can match without consuming text and would be found
            // anywhere. The found place is therefore that of the next real element, not of the
            // blanks before it.
            case NUsage::typeBlanks:
            case NUsage::typeCaptureStart:
            case NUsage::typeCaptureEnd:
                ++i;
                continue;
            case NUsage::typeRepeat: {
                // After a repeated group the text can go on with another round or with what
                // follows the '*', so both are searched and the nearer place counts. In "[a%s]*b"
                // the %s has to stop at the next "a" or "b".
                int nPrevious = i > 0 ? FindRepeated(*pList, i - 1, nMode) : -1;
                int nAfter = FindElements(*pList, i + 1, nMode);
                if (nPrevious < 0)
                    return nAfter;
                if (nAfter < 0)
                    return nPrevious;
                return nPrevious < nAfter ? nPrevious : nAfter;
            }
            default:
                return FindElement(*pList, i, element, nMode);
            }
        }
        // The list is exhausted: the rest of the pattern follows the group
        // this list belongs to.
        NUsage *pChild = pList;
        // Alternatives are climbed over because the nodes beside a part are other choices, not its
        // continuation. In "{a%s|b}c" the search after %s goes from the first part up past the
        // alternatives to the outer sequence, and there to "c".
        NUsage *pParent = pList->m_pParent;
        while (pParent != nullptr && pParent->m_nType != NUsage::typeSequence && pParent->m_nType != NUsage::typeOptional) {
            pChild = pParent;
            pParent = pParent->m_pParent;
        }
        if (pParent == nullptr)
            return -1;
        int32_t nChild = pParent->Find(pChild);
        if (nChild < 0)
            return -1; // a node outside its parent's list: nothing follows it
        pList = pParent;
        i = static_cast<uint32_t>(nChild) + 1;
    }
}

int NStreamWideString::FindRepeated(NUsage &node, uint32_t nIndex, int nMode)
{
    // The element before a '*', searched by itself: a group's own elements
    // only, never the rest of the pattern after it, which would lead the
    // search back to the '*' and never end.
    NUsage &element = *node.GetAt(nIndex);
    if (element.m_nType == NUsage::typeAlternatives) {
        int nResult = -1;
        for (uint32_t i = 0; i < element.GetSize(); ++i) {
            int n = FindRepeated(element, i, nMode);
            // The alternative that begins nearest decides; one that is found nowhere is left out.
            if (n >= 0 && (nResult < 0 || n < nResult))
                nResult = n;
        }
        return nResult;
    }
    if (element.m_nType != NUsage::typeOptional && element.m_nType != NUsage::typeSequence)
        return FindElement(node, nIndex, element, nMode);
    for (uint32_t i = 0; i < element.GetSize(); ++i) {
        switch (element.GetAt(i)->m_nType) {
        case NUsage::typeBlanks:
        case NUsage::typeRepeat:
        case NUsage::typeCaptureStart:
        case NUsage::typeCaptureEnd:
            continue; // these never fix where the group starts
        default:
            return FindRepeated(element, i, nMode);
        }
    }
    return -1; // nothing in the group to look for: the elements after the '*' decide
}

int NStreamWideString::FindElement(NUsage &node, uint32_t nIndex, NUsage &element, int nMode)
{
    const uint32_t nStart = m_nIndex;
    int nResult = -1;
    if (element.m_nType == NUsage::typeOptional) {
        // What follows the group is looked for only when the group's own content is not found
        // ahead.
        nResult = FindElements(element, 0, nMode);
        if (nResult < 0)
            nResult = FindElements(node, nIndex + 1, nMode);
    } else if (element.m_nType == NUsage::typeAlternatives) {
        for (uint32_t i = 0; i < element.GetSize(); ++i) {
            m_nIndex = nStart;
            int n = FindElements(*element.GetAt(i), 0, nMode);
            if (n >= 0 && (nResult < 0 || n < nResult))
                nResult = n;
        }
        if (nResult >= 0 && static_cast<uint32_t>(nResult) >= m_nLength)
            nResult = -1;
    } else {
        for (;;) {
            const uint32_t nTry = m_nIndex;
            // The place at the end of the text is tried as well before the loop gives up, which is
            // how an end-of-text element is found.
            if (MatchElement(element, nullptr, nullptr) == nullptr) {
                nResult = static_cast<int>(nTry);
                break;
            }
            m_nIndex = nTry;
            if (m_nIndex >= m_nLength)
                break;
            // Literals and sets may begin inside a word, so they are tried unit by unit unless the
            // mode asks for tokens. For "&b&" in "ab" the unit steps find index 1, while in token
            // mode "ab" is passed as a whole and nothing is found. Other elements step by tokens
            // in either mode.
            if (nMode != NUsage::typeAnyToken && nMode != NUsage::typeAnyTokens && (element.m_nType == NUsage::typeLiteral || element.m_nType == NUsage::typeCharacterSet)) {
                ++m_nIndex;
            } else {
                PassToken(nullptr);
                if (m_nIndex > m_nLength)
                    m_nIndex = m_nLength;
                PassSpace();
            }
            if (m_nIndex <= nTry)
                m_nIndex = nTry + 1; // a replaced tokenizer must not stall the search
        }
    }
    m_nIndex = nStart;
    return nResult;
}

const char *NStreamWideString::MatchUsage(NStreamWideString &pattern, NString &error,
                                          NObjArray<NWideString> *pCaptures)
{
    // The tree lives in this local, so the pattern is parsed anew on each call.
    NUsage root(NUsage::typeSequence, nullptr);
    NString message;
    if (ParseUsage(root, pattern, message) != NSL_RESULT_SUCCESS) {
        error = "書式構文のエラー：";
        error += message;
        const char *p = error;
        return p != nullptr ? p : "書式構文のエラー";
    }
    // Old captures are removed only once the pattern is known to be valid, so a syntax error
    // leaves the caller's list untouched.
    if (pCaptures != nullptr)
        pCaptures->RemoveAll();
    // The match begins at the current position and need not reach the end of the text. The message
    // returned lives in the error string.
    return MatchElements(root, 0, &error, pCaptures);
}

int NStreamWideString::FindUsage(NStreamWideString &pattern, int nMode)
{
    NUsage root(NUsage::typeSequence, nullptr);
    NString message;
    // A pattern with a syntax error and a pattern that is not found give the same -1.
    if (ParseUsage(root, pattern, message) != NSL_RESULT_SUCCESS)
        return -1;
    return FindElements(root, 0, nMode);
}

const char *NStreamWideString::ReplaceUsage(NWideString &result, NStreamWideString &pattern,
                                            const wchar_t *pszReplacement, int nMode)
{
    // Parsed once and used for all replacements; its position is not needed again afterwards.
    NUsage root(NUsage::typeSequence, nullptr);
    NString message;
    if (ParseUsage(root, pattern, message) != NSL_RESULT_SUCCESS)
        return "書式構文のエラー";

    const uint32_t nStart = m_nIndex;
    // The result must be a string other than this stream, because it is emptied while the stream's
    // text is still to be read. It receives the text from the current position on, without what
    // lies before it.
    result = L"";
    // The first unit not yet copied. It moves only with a replacement, so text passed over after a
    // failed try is copied later. For "a-b-c", the pattern "-" and "+" as replacement, it goes 0,
    // 2, 4 and the tail "c" completes "a+b+c".
    uint32_t nCopy = nStart;
    for (;;) {
        int nFound = FindElements(root, 0, nMode);
        if (nFound < 0)
            break;
        const uint32_t d = static_cast<uint32_t>(nFound);
        m_nIndex = d;
        NObjArray<NWideString> captures;
        // The found place is verified by a full match. A match that took nothing is not replaced,
        // since the search would find it again at the same place forever.
        if (MatchElements(root, 0, nullptr, &captures) == nullptr && m_nIndex > d) {
            if (d > nCopy)
                result += NWideString(m_pBuffer + nCopy, static_cast<int>(d - nCopy));
            nCopy = m_nIndex;
            NWideString replacement(pszReplacement != nullptr ? pszReplacement : L"");
            // Expanded anew for each match, as the captures differ from one to the next.
            ExpandReplacement(replacement, captures);
            result += replacement;
            continue;
        }
        // No match at d, or an empty one: go on one unit further.
        if (d >= m_nLength)
            break;
        m_nIndex = d + 1;
    }
    if (m_nLength > nCopy)
        result += NWideString(m_pBuffer + nCopy, static_cast<int>(m_nLength - nCopy));
    m_nIndex = nStart;
    return nullptr;
}

// Replaces references such as %0% by the capture of that number, counted from 0, and "%%" by a
// single '%'. With the capture "x" the text "<%0%>" becomes "<x>". Captures are inserted as they
// are; a '%' inside them is not expanded again.
int NStreamWideString::ExpandReplacement(NWideString &text, const NObjArray<NWideString> &captures)
{
    const wchar_t *p = text;
    const uint32_t n = text.GetLength();
    // Built in a separate string because p points into the text, which must not change during the
    // loop.
    NWideString out(L"");
    for (uint32_t i = 0; i < n;) {
        wchar_t ch = p[i];
        if (ch != L'%') {
            out += ch;
            ++i;
            continue;
        }
        if (i + 1 < n && p[i + 1] == L'%') {
            out += L'%';
            i += 2;
            continue;
        }
        // %, blanks, one sign, blanks, digits, blanks, %.
        uint32_t j = i + 1;
        while (j < n && p[j] <= 0x20 && p[j] != 0)
            ++j;
        bool bNegative = false;
        if (j < n && (p[j] == L'+' || p[j] == L'-')) {
            bNegative = p[j] == L'-';
            ++j;
            while (j < n && p[j] <= 0x20 && p[j] != 0)
                ++j;
        }
        uint32_t nDigits = 0;
        uint32_t nValue = 0;
        while (j < n && p[j] >= L'0' && p[j] <= L'9') {
            // Digits stop counting once the value reaches 0x10000000, so the largest possible
            // result is 268435455 * 10 + 9, which still fits 32 bits. Longer numbers are read to
            // their end but stay too large to name a capture.
            if (nValue < 0x10000000)
                nValue = nValue * 10 + (p[j] - L'0');
            ++nDigits;
            ++j;
        }
        while (j < n && p[j] <= 0x20 && p[j] != 0)
            ++j;
        // Only the '%' is copied and the scan goes on right behind it, so "50% off" comes through
        // unchanged.
        if (j >= n || p[j] != L'%') {
            out += L'%'; // no closing '%': the sign is copied
            ++i;
            continue;
        }
        // A reference without digits, with a negative number or beyond the last capture inserts
        // nothing, yet is removed from the text all the same. "%-0%" counts as 0.
        if (nDigits != 0 && !(bNegative && nValue != 0) && nValue < captures.GetSize()) {
            const NWideString *pCapture = captures.GetAt(nValue);
            if (pCapture != nullptr)
                out += *pCapture;
        }
        i = j + 1;
    }
    text = out;
    return 0;
}
