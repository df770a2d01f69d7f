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
    if (ch >= L'0' && ch <= L'9')
        return ch - L'0';
    if (ch >= L'A' && ch <= L'F')
        return ch - L'A' + 10;
    if (ch >= L'a' && ch <= L'f')
        return ch - L'a' + 10;
    return -1;
}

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
    return nLength > nPosition ? nLength - nPosition : 0;
}

// The encoding whose name equals the text (ASCII letters without case), or
// NSL_ENCODING_NONE.  The table's own lookup answers Shift-JIS for unknown
// names, so the names are compared here to tell "not found" apart.
int FindEncodingName(const char *pszName)
{
    if (pszName == nullptr)
        return NSL_ENCODING_NONE;
    if (NString::CompareNoCaseText(pszName, "utf-16") == 0)
        return NSL_ENCODING_UTF16;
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
    if (m_nIndex > m_nLength)
        m_nIndex = m_nLength;
}

NStreamWideString::~NStreamWideString() {}

NStreamWideString &NStreamWideString::operator=(const NStreamWideString &string)
{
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
    for (const wchar_t *p = L"\"'(),;<>[]{}"; *p != 0; ++p)
        SetInSet(m_aSymbols, *p, true);
}

uint32_t NStreamWideString::SetIndex(uint32_t nIndex)
{
    m_nIndex = nIndex < m_nLength ? nIndex : m_nLength;
    return m_nIndex;
}

wchar_t NStreamWideString::GetCharacter()
{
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
    if (PassSpace() != 0)
        return 0;
    wchar_t ch = m_pBuffer[m_nIndex];
    // A unit 0 inside the text is never a member: the set text ends there.
    if (ch == 0 || pszSet == nullptr || std::wcschr(pszSet, ch) == nullptr)
        return 0;
    ++m_nIndex;
    return ch;
}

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
    m_nIndex = 0;
    if (!AllocString(15))
        return; // the string is left empty without buffer
    m_pBuffer[0] = 0;
    m_pBuffer[1] = 0;
    m_nLength = 1;
}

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
        uint32_t nRead = pFile->Read(p, nRemaining < 2 ? nRemaining : 2);
        if (nRead == 2) {
            uint32_t nAt = 2;
            if (pszName == nullptr && static_cast<uint8_t>(p[0]) == 0xFF &&
                static_cast<uint8_t>(p[1]) == 0xFE) {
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
        if (nRead == 2 && pszName == nullptr && head[0] == 0xFF && head[1] == 0xFE)
            pszName = "utf-16";
        else if (nRead > 0 && stream.Write(head, nRead) != nRead)
            return NSL_RESULT_FAILED;
        if (nRead == 2) {
            for (;;) {
                uint8_t *pPiece = stream.PutBuffer(4096);
                if (pPiece == nullptr)
                    return NSL_RESULT_FAILED;
                uint32_t nPiece = pFile->Read(pPiece, 4096);
                stream.CommitBuffer(nPiece);
                if (nPiece < 4096)
                    break;
            }
        }
        uint32_t nTotal = stream.GetLength();
        if (nTotal > 0) {
            char *p = bytes.LockBuffer(nTotal);
            if (p == nullptr)
                return NSL_RESULT_FAILED;
            bytes.SetLength(static_cast<int>(stream.Read(p, nTotal)));
        }
    }

    const char *pBytes = bytes;
    uint32_t nBytes = bytes.GetLength();
    if (pszName == nullptr && nBytes >= 3 && static_cast<uint8_t>(pBytes[0]) == 0xEF &&
        static_cast<uint8_t>(pBytes[1]) == 0xBB && static_cast<uint8_t>(pBytes[2]) == 0xBF) {
        nStart = 3;
        pszName = "utf-8";
    }

    int nEncoding = FindEncodingName(pszName);
    if (nEncoding == NSL_ENCODING_NONE && nBytes > nStart)
        nEncoding = nslDetectEncoding(pBytes + nStart, nBytes - nStart);

    NString text(nBytes > nStart ? pBytes + nStart : "", static_cast<int>(nBytes - nStart));
    bool bDone = false;
    if (nEncoding != NSL_ENCODING_NONE) {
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

NSLResult NStreamWideString::ReadUnicodeFile(NSLFileObject *pFile)
{
    if (pFile == nullptr)
        return NSL_RESULT_INVALID_PARAMETER;
    uint32_t nUnits = RemainingBytes(pFile) / 2;
    m_nIndex = 0;
    if (!AllocString(nUnits + 1))
        return NSL_RESULT_FAILED;
    uint32_t nRead = nUnits == 0 ? 0 : pFile->Read(m_pBuffer, nUnits * 2);
    if (nRead < nUnits * 2) {
        // Only the whole units that arrived count.
        SetLength(static_cast<int>(nRead / 2));
        return NSL_RESULT_FAILED;
    }
    SetLength(static_cast<int>(nUnits));
    return NSL_RESULT_SUCCESS;
}

int NStreamWideString::PassSpace()
{
    while (m_nIndex < m_nLength && m_pBuffer[m_nIndex] <= 0x20)
        ++m_nIndex;
    return m_nIndex >= m_nLength ? 1 : 0;
}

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

void NStreamWideString::PassWord()
{
    while (m_nIndex < m_nLength && m_pBuffer[m_nIndex] > 0x20)
        ++m_nIndex;
}

uint32_t NStreamWideString::SeekCharacter(wchar_t ch)
{
    while (m_nIndex < m_nLength && m_pBuffer[m_nIndex] != ch)
        ++m_nIndex;
    return m_nIndex;
}

void NStreamWideString::PassToken(int *pnType)
{
    wchar_t ch = 0;
    if (m_nIndex < m_nLength)
        ch = m_pBuffer[m_nIndex++];
    int nType;
    if (IsSymbol(ch)) {
        nType = 2;
    } else if (IsSeparator(ch)) {
        // Unit 0 is a separator, so the end of the text gives an empty run.
        nType = 1;
        while (m_nIndex < m_nLength) {
            wchar_t chNext = m_pBuffer[m_nIndex];
            if (chNext <= 0x20 || !IsSeparator(chNext) || IsSymbol(chNext))
                break;
            ++m_nIndex;
        }
    } else {
        nType = 0;
        while (m_nIndex < m_nLength && !IsSeparator(m_pBuffer[m_nIndex]))
            ++m_nIndex;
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
    if (PassSpace() != 0) {
        word.FreeString();
        return;
    }
    uint32_t nStart = m_nIndex;
    PassWord();
    word = NWideString(m_pBuffer + nStart, static_cast<int>(m_nIndex - nStart));
}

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
        token = NWideString(m_pBuffer + nStart, static_cast<int>(m_nIndex - nStart));
    else
        token = L"";
}

int NStreamWideString::GetNumberRadix()
{
    uint32_t nSaved = m_nIndex;
    if (PassSpace() != 0)
        return -1;
    uint32_t i = m_nIndex;
    if (m_pBuffer[i] == L'+' || m_pBuffer[i] == L'-') {
        ++i;
        while (i < m_nLength && m_pBuffer[i] <= 0x20)
            ++i;
        if (i >= m_nLength)
            return -1;
    }
    wchar_t chFirst = m_pBuffer[i];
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
    wchar_t chEnd = i < m_nLength ? m_pBuffer[i] : chLast;
    m_nIndex = nSaved;

    // The suffix letters O, T and H follow the digits, so every digit must
    // fit the radix; a final B is itself scanned as a digit and is left out.
    if (!bDigit)
        return -1;
    if (nMaxAll < 8 && (chEnd == L'O' || chEnd == L'o'))
        return 8;
    if (nMaxAll < 10 && (chEnd == L'T' || chEnd == L't'))
        return 10;
    if (nMaxAll < 16 && (chEnd == L'H' || chEnd == L'h'))
        return 16;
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
    return static_cast<int32_t>(static_cast<uint32_t>(ReadLargeInteger(nRadix)));
}

int64_t NStreamWideString::ReadLargeInteger(int nRadix)
{
    bool bNegative;
    if (!BeginNumber(nRadix, bNegative))
        return 0;
    uint64_t value = 0;
    while (m_nIndex < m_nLength) {
        int nValue = DigitValue(m_pBuffer[m_nIndex]);
        if (nValue < 0 || nValue >= nRadix)
            break;
        value = value * static_cast<uint64_t>(nRadix) + static_cast<uint64_t>(nValue);
        ++m_nIndex;
    }
    PassSuffix();
    return static_cast<int64_t>(bNegative ? 0 - value : value);
}
