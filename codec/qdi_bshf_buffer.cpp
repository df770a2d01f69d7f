#include "codec/qdi_bshf_buffer.h"

#include <atomic>
#include <cstring>

#include "codec/qorda_cipher_settings.h"

NSL_IMPLEMENT_RUNTIME_CLASS(QDIBshfBuffer, NSLObject)

namespace {

// The default-key setting; starts at the project's built-in value.
std::atomic<char> g_chBshfDefaultKey{QDI_BSHF_DEFAULT_KEY};

inline uint32_t GetBit(const uint8_t *pBlock, uint32_t nPlace)
{
    return (pBlock[nPlace >> 3] >> (7 - (nPlace & 7))) & 1;
}

inline void SetBit(uint8_t *pBlock, uint32_t nPlace)
{
    pBlock[nPlace >> 3] |= static_cast<uint8_t>(0x80 >> (nPlace & 7));
}

} // namespace

QDIBshfBuffer::QDIBshfBuffer() : m_nKeyPosition(0)
{
    std::memset(m_bytOutput, 0, sizeof(m_bytOutput));
    std::memset(m_bytInput, 0, sizeof(m_bytInput));
    std::memset(m_bytUsed, 0, sizeof(m_bytUsed));
}

QDIBshfBuffer::~QDIBshfBuffer() {}

bool QDIBshfBuffer::SetDefaultKey(char ch)
{
    if (ch < 0x20 || ch > 0x7E)
        return false;
    g_chBshfDefaultKey.store(ch);
    return true;
}

char QDIBshfBuffer::GetDefaultKey()
{
    return g_chBshfDefaultKey.load();
}

bool QDIBshfBuffer::SetPassword(const char *pszPassword)
{
    m_nKeyPosition = 0;
    char szDefault[2] = {GetDefaultKey(), 0};
    const char *pszKey = (pszPassword != nullptr && pszPassword[0] != 0) ? pszPassword : szDefault;
    uint32_t nLength = static_cast<uint32_t>(std::strlen(pszKey));
    uint32_t nKeyLength = nLength < static_cast<uint32_t>(BLOCK_SIZE) ? static_cast<uint32_t>(BLOCK_SIZE) : nLength;

    // The stretched key may hold zero bytes, so it is written into the
    // buffer directly rather than appended as text.
    char *pKey = m_strKey.LockBuffer(nKeyLength);
    if (pKey == nullptr) {
        m_strKey.FreeString();
        return false;
    }
    std::memmove(pKey, pszKey, nLength);
    if (nLength < BLOCK_SIZE) {
        pKey[nLength++] = static_cast<char>(QDI_BSHF_KEY_SEPARATOR);
        const uint32_t nBase = nLength;
        for (uint32_t i = nBase; i < BLOCK_SIZE; ++i) {
            pKey[i] = static_cast<char>(static_cast<uint8_t>(pKey[i % nBase]) +
                                        static_cast<uint8_t>(pKey[i - 1]));
        }
    }
    m_strKey.SetLength(static_cast<int>(nKeyLength));
    return true;
}

void QDIBshfBuffer::ComputePlaces(uint8_t *aPlace)
{
    const uint8_t *pKey = reinterpret_cast<const uint8_t *>(static_cast<const char *>(m_strKey));
    const uint32_t nKeyLength = m_strKey.GetLength();
    uint32_t k = m_nKeyPosition;
    m_nKeyPosition = (m_nKeyPosition + 1 < nKeyLength) ? m_nKeyPosition + 1 : 0;

    std::memset(m_bytUsed, 0, sizeof(m_bytUsed));
    uint32_t a = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        a = (a + pKey[k]) & 0xFF;
        if (++k == nKeyLength)
            k = 0;
        uint32_t b = a >> 3;
        uint32_t m = 0x80u >> (a & 7);
        // A full byte passes the walk on to the next one; fewer than 256
        // places are taken, so some byte has room.
        while (m_bytUsed[b] == 0xFF) {
            b = (b + 1) & 31;
            a = (a + 8) & 0xFF;
        }
        // Within the byte the walk goes on bit by bit; off its last bit it
        // jumps two bytes on.  With 32 bytes those jumps come back to the
        // starting byte, which has a free bit, so the walk always ends.
        while ((m_bytUsed[b] & m) != 0) {
            if (m == 0x01) {
                m = 0x80;
                b = (b + 2) & 31;
                a = (a + 9) & 0xFF;
            } else {
                m >>= 1;
                a = (a + 1) & 0xFF;
            }
        }
        m_bytUsed[b] |= static_cast<uint8_t>(m);
        aPlace[i] = static_cast<uint8_t>(a);
    }
}

bool QDIBshfBuffer::MoveBits(bool bEncode)
{
    if (!HasKey())
        return false;
    uint8_t aPlace[256];
    ComputePlaces(aPlace);
    std::memset(m_bytOutput, 0, sizeof(m_bytOutput));
    for (uint32_t i = 0; i < 256; ++i) {
        // Enciphering gathers bit i from place P(i); deciphering puts bit i
        // back at place P(i).
        const uint32_t nFrom = bEncode ? aPlace[i] : i;
        const uint32_t nTo = bEncode ? i : aPlace[i];
        if (GetBit(m_bytInput, nFrom))
            SetBit(m_bytOutput, nTo);
    }
    return true;
}

bool QDIBshfBuffer::EncodeBuffer()
{
    return MoveBits(true);
}

bool QDIBshfBuffer::DecodeBuffer()
{
    return MoveBits(false);
}
