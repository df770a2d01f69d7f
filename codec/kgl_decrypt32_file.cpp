/*
 * Gives random access to the plain bytes of an enciphered file behind the ordinary file interface.
 * Open reads a header that supplies the multiplier and the plain length, and the cipher data
 * follows it. Seek only moves the plain position; Read then has LoadBlock fetch a raw piece from
 * the source if needed and decipher the one 32-byte block around that position. The opener wraps
 * each file it opens in such an object, which then owns the source.
 */
#include "codec/kgl_decrypt32_file.h"

#include "base/nsl_heap.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLDecrypt32File, KSystem::KFileInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLDecrypt32FileOpener, KSystem::KOffsetFileOpener)

namespace Qorda {

namespace {

// Reads the header's words in little-endian order whatever the host's byte order: 78 56 34 12
// gives 0x12345678.
inline uint32_t LoadWord(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

const int64_t kMaxPosition = 0x7FFFFFFFFFFFFFFFll;

} // namespace

KGLDecrypt32File::KGLDecrypt32File()
    : m_pSource(nullptr), m_bOwned(false), m_nDataStart(0), m_nPosition(0), m_pRaw(nullptr), m_nRawLength(0),
      m_nRawPosition(0), m_nRawFill(0), m_nBlockLength(0), m_nBlockPosition(0)
{
    std::memset(m_bytHeader, 0, sizeof(m_bytHeader));
    std::memset(m_bytBlock, 0, sizeof(m_bytBlock));
}

KGLDecrypt32File::~KGLDecrypt32File()
{
    Close();
    nslHeapFree(nullptr, m_pRaw, 0);
}

int KGLDecrypt32File::Open(KSystem::KFileInterface *pSource, bool bOwned, const wchar_t *pwszPassword)
{
    // Has to come before the new source is stored, since it deletes the old one if that was owned.
    Close();
    m_pSource = pSource;
    m_bOwned = bOwned;
    uint32_t nHeader = 0;
    if (pSource != nullptr) {
        // The source may deliver the header in several pieces. A read of nothing, or a count
        // larger than was asked for, ends the loop and makes the open fail.
        while (nHeader < HEADER_SIZE) {
            const uint32_t n = pSource->Read(m_bytHeader + nHeader, HEADER_SIZE - nHeader);
            if (n == 0 || n > HEADER_SIZE - nHeader)
                break;
            nHeader += n;
        }
    }
    if (nHeader < HEADER_SIZE) {
        // An owned source is deleted here too, so after a failed open the caller must not use or
        // delete it.
        Close();
        return 1;
    }
    m_nDataStart = static_cast<int64_t>(pSource->GetPosition());
    m_key.SetPassword(pwszPassword);
    m_key.SetMaskedMultiplier(LoadWord(m_bytHeader + 4));
    return 0;
}

void KGLDecrypt32File::Close()
{
    if (m_bOwned)
        delete m_pSource;
    m_pSource = nullptr;
    m_bOwned = false;
    m_nPosition = 0;
    // Empty ranges for the raw piece and the block force the next Read to load again; otherwise a
    // reopened object could serve bytes of the previous file. The raw buffer itself is kept for
    // reuse until the destructor.
    m_nRawPosition = 0;
    m_nRawFill = 0;
    m_nBlockLength = 0;
    m_nBlockPosition = 0;
}

uint64_t KGLDecrypt32File::GetPlainLength() const
{
    if (m_pSource == nullptr)
        return 0;
    // The 64-bit plain length lies in header bytes 8 to 15, low word first.
    const uint64_t nLength = static_cast<uint64_t>(LoadWord(m_bytHeader + 8)) |
                             (static_cast<uint64_t>(LoadWord(m_bytHeader + 12)) << 32);
    // A corrupt length beyond what a position can hold is held to it.
    return nLength > static_cast<uint64_t>(kMaxPosition) ? static_cast<uint64_t>(kMaxPosition) : nLength;
}

uint64_t KGLDecrypt32File::GetLength()
{
    return GetPlainLength();
}

// Keeps the position between 0 and the plain length: with a length of 100, 10 past the end gives
// 100 and -5 from the beginning gives 0. An unknown origin leaves the position as it was. The
// source is not touched until LoadBlock needs it.
uint64_t KGLDecrypt32File::Seek(int64_t nOffset, int nOrigin)
{
    const int64_t nLength = static_cast<int64_t>(GetPlainLength());
    int64_t nBase;
    switch (nOrigin) {
    case seekBegin:
        nBase = 0;
        break;
    case seekCurrent:
        nBase = m_nPosition;
        break;
    case seekEnd:
        nBase = nLength;
        break;
    default:
        return static_cast<uint64_t>(m_nPosition);
    }
    // An offset that would overflow lands at the nearer end.
    int64_t nTarget;
    if (__builtin_add_overflow(nBase, nOffset, &nTarget))
        nTarget = nOffset < 0 ? 0 : nLength;
    if (nTarget < 0)
        nTarget = 0;
    else if (nTarget > nLength)
        nTarget = nLength;
    m_nPosition = nTarget;
    return static_cast<uint64_t>(m_nPosition);
}

// Makes the block around the current position available in m_bytBlock, or returns false at the end
// of the data or on a failure. For position 1000 a new raw piece starts at 768, the offset in it
// is 232, and the block starts at offset 224, which is position 992. Earlier blocks are not
// replayed, so this counts on each block being decipherable by itself.
bool KGLDecrypt32File::LoadBlock()
{
    const int64_t P = m_nPosition;
    if (P < m_nRawPosition || P >= m_nRawPosition + m_nRawFill) {
        if (m_pSource == nullptr)
            return false;
        if (m_pRaw == nullptr) {
            m_pRaw = static_cast<uint8_t *>(nslHeapAllocate(nullptr, RAW_PIECE, 0));
            if (m_pRaw == nullptr)
                return false;
            m_nRawLength = RAW_PIECE;
        }
        // Starting on a multiple of 256 also keeps the 32-byte blocks aligned with the start of
        // the data.
        m_nRawPosition = P & ~static_cast<int64_t>(0xFF);
        // Cleared before the seek, so that a failure leaves an empty piece and not old bytes under
        // the new position.
        m_nRawFill = 0;
        const uint64_t nTarget = static_cast<uint64_t>(m_nDataStart + m_nRawPosition);
        // A source that cannot reach the data gives no bytes rather than
        // the wrong ones.
        if (m_pSource->Seek(static_cast<int64_t>(nTarget), seekBegin) != nTarget)
            return false;
        uint32_t nRead = m_pSource->Read(m_pRaw, RAW_PIECE);
        m_nRawFill = nRead > static_cast<uint32_t>(RAW_PIECE) ? static_cast<uint32_t>(RAW_PIECE) : nRead;
    }
    const uint32_t nOffset = static_cast<uint32_t>(P - m_nRawPosition);
    // A short read can end before the wanted position, which counts as the end of the data.
    if (nOffset >= m_nRawFill)
        return false;
    const uint32_t nBlockOffset = nOffset & ~31u;
    const int64_t nLength = static_cast<int64_t>(GetPlainLength());
    m_nBlockPosition = m_nRawPosition + nBlockOffset;
    m_nBlockLength = 0;
    if (m_nBlockPosition >= nLength)
        return false;
    // The last block may be shorter: with a plain length of 100, the block at 96 has 4 bytes.
    uint32_t nBlockLength = nLength - m_nBlockPosition < 32 ? static_cast<uint32_t>(nLength - m_nBlockPosition) : 32;
    // Cipher data that ends before the plain length says gives only the
    // bytes it holds.
    const uint32_t nHeld = m_nRawFill - nBlockOffset;
    if (nBlockLength > nHeld)
        nBlockLength = nHeld;
    m_key.FillBlock(m_pRaw + nBlockOffset, nBlockLength);
    m_key.PadBlock();
    m_key.DecryptBlock();
    m_key.CopyBlockTo(m_bytBlock);
    m_nBlockLength = nBlockLength;
    return true;
}

uint32_t KGLDecrypt32File::Read(void *pBuffer, uint32_t nBytes)
{
    uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
    uint32_t nDelivered = 0;
    while (nDelivered < nBytes) {
        // Small consecutive reads are served from the block already deciphered; LoadBlock runs
        // only when the position leaves it.
        const bool bInBlock = m_nPosition >= m_nBlockPosition && m_nPosition < m_nBlockPosition + m_nBlockLength;
        if (!bInBlock && !LoadBlock())
            break;
        const uint32_t nInto = static_cast<uint32_t>(m_nPosition - m_nBlockPosition);
        if (nInto >= m_nBlockLength)
            break;
        const uint32_t n = KGLSimpleCrypt32Context::DeliverBytes(pOut + nDelivered, nBytes - nDelivered,
                                                                 m_bytBlock + nInto, m_nBlockLength - nInto);
        m_nPosition += n;
        nDelivered += n;
    }
    // A count below nBytes can mean the end of the plain data or a failed load; the two are not
    // told apart.
    return nDelivered;
}

uint32_t KGLDecrypt32File::Write(const void *, uint32_t)
{
    // The file is read-only, so no bytes are ever taken.
    return 0;
}

// The copy gets its own duplicate of the source, which it owns even if this object does not own
// its source. It starts at position 0 with empty buffers. Header and key are copied directly
// because the password is not kept for another Open.
KSystem::KFileInterface *KGLDecrypt32File::Duplicate()
{
    KGLDecrypt32File *pCopy = new KGLDecrypt32File;
    if (pCopy == nullptr || m_pSource == nullptr)
        return pCopy;
    KSystem::KFileInterface *pSource = m_pSource->Duplicate();
    if (pSource == nullptr) {
        delete pCopy;
        return nullptr;
    }
    pCopy->m_pSource = pSource;
    pCopy->m_bOwned = true;
    std::memcpy(pCopy->m_bytHeader, m_bytHeader, sizeof(m_bytHeader));
    pCopy->m_nDataStart = m_nDataStart;
    pCopy->m_key.CopyKey(m_key);
    return pCopy;
}

KGLDecrypt32FileOpener::KGLDecrypt32FileOpener(const wchar_t *pwszBasePath, wchar_t chSeparator,
                                               KSystem::KFileOpener *pOpener, bool bOwnOpener,
                                               const wchar_t *pwszPassword)
    : KOffsetFileOpener(pwszBasePath, chSeparator, pOpener, bOwnOpener), m_strPassword(pwszPassword)
{
}

KGLDecrypt32FileOpener::~KGLDecrypt32FileOpener() {}

KSystem::KFileInterface *KGLDecrypt32FileOpener::OpenFile(const wchar_t *pwszPath, int nOpenFlags)
{
    KSystem::KFileInterface *pFile = KOffsetFileOpener::OpenFile(pwszPath, nOpenFlags);
    if (pFile == nullptr)
        return nullptr;
    KGLDecrypt32File *pDecrypt = new KGLDecrypt32File;
    if (pDecrypt == nullptr) {
        delete pFile;
        return nullptr;
    }
    // Open takes over pFile even when it fails and has then deleted it, so only the wrapper is
    // deleted below.
    if (pDecrypt->Open(pFile, true, m_strPassword.GetTerminatedText()) != 0) {
        delete pDecrypt;
        return nullptr;
    }
    return pDecrypt;
}

} // namespace Qorda
