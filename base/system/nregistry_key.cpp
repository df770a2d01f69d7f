// Registry keys through the Win32 "A" registry functions.
#include "base/system/nregistry_key.h"

#include "base/nsl_win32.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NRegistryKey, NSLObject)

NRegistryKey::NRegistryKey() : m_hKey(nullptr), m_bOpen(0)
{
}

NRegistryKey::~NRegistryKey()
{
    Close();
}

// The old key is given up before the new one is tried, so a failed call does not bring it back.
// The result does not say whether the sub-key was created or already there, because no disposition
// is asked for.
NSLResult NRegistryKey::Create(HKEY hParent, const char *pszSubKey, REGSAM samDesired)
{
    Close();
    HKEY hKey = nullptr;
    // RegCreateKeyExA takes the class name through a non-const pointer, so the empty class is
    // passed in a writable array.
    char szClass[1] = {0};
    const LONG result = RegCreateKeyExA(hParent, pszSubKey, 0, szClass, REG_OPTION_NON_VOLATILE,
                                        samDesired, nullptr, &hKey, nullptr);
    if (result != ERROR_SUCCESS) {
        m_bOpen = 0;
        return NSL_RESULT_FAILED;
    }
    m_hKey = hKey;
    m_bOpen = 1;
    return NSL_RESULT_SUCCESS;
}

// Unlike Create, a missing sub-key is a failure here and nothing is added to the registry.
NSLResult NRegistryKey::Open(HKEY hParent, const char *pszSubKey, REGSAM samDesired)
{
    Close();
    HKEY hKey = nullptr;
    const LONG result = RegOpenKeyExA(hParent, pszSubKey, 0, samDesired, &hKey);
    if (result != ERROR_SUCCESS) {
        m_bOpen = 0;
        return NSL_RESULT_FAILED;
    }
    m_hKey = hKey;
    m_bOpen = 1;
    return NSL_RESULT_SUCCESS;
}

void NRegistryKey::Close()
{
    if (m_bOpen == 0)
        return;
    // A handle the system refused to close stays recorded as open, so the
    // destructor tries once more instead of losing it.
    if (RegCloseKey(m_hKey) == ERROR_SUCCESS) {
        m_hKey = nullptr;
        m_bOpen = 0;
    }
}

NSLResult NRegistryKey::DeleteKey(HKEY hParent, const char *pszSubKey)
{
    // A null or empty path would name the parent itself.
    if (pszSubKey == nullptr || pszSubKey[0] == '\0')
        return NSL_RESULT_FAILED;
    return RegDeleteKeyA(hParent, pszSubKey) == ERROR_SUCCESS ? NSL_RESULT_SUCCESS
                                                               : NSL_RESULT_FAILED;
}

// Works on the open key, so it fails on a closed object. A null or empty name stands for the key's
// unnamed default value.
NSLResult NRegistryKey::DeleteValue(const char *pszName)
{
    if (m_bOpen == 0)
        return NSL_RESULT_FAILED;
    return RegDeleteValueA(m_hKey, pszName) == ERROR_SUCCESS ? NSL_RESULT_SUCCESS
                                                              : NSL_RESULT_FAILED;
}

// All the setters end here. The value is created or overwritten together with its type, and null
// data is refused before the system is called.
NSLResult NRegistryKey::SetRaw(const char *pszName, uint32_t nType, const void *pData,
                               uint32_t nSize)
{
    if (m_bOpen == 0 || pData == nullptr)
        return NSL_RESULT_FAILED;
    const LONG result = RegSetValueExA(m_hKey, pszName, 0, nType,
                                       static_cast<const BYTE *>(pData), nSize);
    return result == ERROR_SUCCESS ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

// The terminating zero is stored too, so "abc" takes 4 bytes and an empty text takes 1. Null is a
// failure and is not stored as an empty text.
NSLResult NRegistryKey::SetString(const char *pszName, const char *pszText)
{
    if (pszText == nullptr)
        return NSL_RESULT_FAILED;
    const size_t nLength = std::strlen(pszText);
    if (nLength >= 0xFFFFFFFFu)
        return NSL_RESULT_FAILED;
    return SetRaw(pszName, REG_SZ, pszText, static_cast<uint32_t>(nLength + 1));
}

NSLResult NRegistryKey::SetInteger(const char *pszName, uint32_t nValue)
{
    // Shifting fixes the byte order as low byte first: 0x12345678 is stored as 78 56 34 12.
    // GetInteger puts the bytes together the same way.
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(nValue >> (8 * i));
    return SetRaw(pszName, REG_DWORD, bytes, sizeof(bytes));
}

NSLResult NRegistryKey::SetLargeInteger(const char *pszName, uint64_t nValue)
{
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(nValue >> (8 * i));
    return SetRaw(pszName, REG_QWORD, bytes, sizeof(bytes));
}

NSLResult NRegistryKey::SetReal(const char *pszName, double rValue)
{
    // The double's bytes as they lie in memory (the target is little-endian).
    uint8_t bytes[8];
    std::memcpy(bytes, &rValue, sizeof(bytes));
    return SetRaw(pszName, REG_BINARY, bytes, sizeof(bytes));
}

// Exactly 8 bytes are read from pBytes, whatever the caller's data is, so the block must be at
// least that long. SetRaw refuses null.
NSLResult NRegistryKey::SetBinary(const char *pszName, const void *pBytes)
{
    return SetRaw(pszName, REG_BINARY, pBytes, 8);
}

// The size goes in as the buffer's capacity and comes back as the value's length. A longer value
// makes the query fail, so an 8-byte value read through GetInteger gives the default. *pnSize
// stays 0 on each failure.
bool NRegistryKey::QueryRaw(const char *pszName, void *pBuffer, uint32_t nBufferSize,
                            uint32_t *pnSize)
{
    *pnSize = 0;
    if (m_bOpen == 0)
        return false;
    DWORD cbData = nBufferSize;
    const LONG result = RegQueryValueExA(m_hKey, pszName, nullptr, nullptr,
                                         static_cast<BYTE *>(pBuffer), &cbData);
    if (result != ERROR_SUCCESS || cbData > nBufferSize)
        return false;
    *pnSize = cbData;
    return true;
}

NString NRegistryKey::GetString(const char *pszName, const char *pszDefault)
{
    if (m_bOpen == 0)
        return NString(pszDefault);

    // The size query's result is not looked at: a missing value keeps the
    // starting size and then fails the read below.
    DWORD cbSize = 256;
    RegQueryValueExA(m_hKey, pszName, nullptr, nullptr, nullptr, &cbSize);

    // Room for the value and two more zero bytes, all cleared first, so a
    // value stored without its terminator still ends inside the buffer.
    if (cbSize > 0xFFFFFFFFu - 3)
        return NString(pszDefault);
    NString text;
    // Besides the length asked for, the buffer has room for a terminator, which is why cbSize + 3
    // bytes are cleared below.
    char *pBuffer = text.LockBuffer(cbSize + 2);
    if (pBuffer == nullptr)
        return NString(pszDefault);
    std::memset(pBuffer, 0, static_cast<size_t>(cbSize) + 3);

    // Only cbSize is offered to the system, so the three zero bytes behind it survive. A value
    // that grew since the size query no longer fits and gives the default.
    DWORD cbData = cbSize;
    const LONG result = RegQueryValueExA(m_hKey, pszName, nullptr, nullptr,
                                         reinterpret_cast<BYTE *>(pBuffer), &cbData);
    // The length is taken from the first zero byte, so stored bytes "ab", 0, "cd" give "ab".
    text.SetLength(-1);
    if (result != ERROR_SUCCESS)
        return NString(pszDefault);
    return text;
}

uint32_t NRegistryKey::GetInteger(const char *pszName, uint32_t nDefault)
{
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint32_t nSize = 0;
    if (!QueryRaw(pszName, bytes, sizeof(bytes), &nSize))
        return nDefault;
    // Bytes the value did not fill are still zero, so a one-byte value 05 gives 5 and an empty
    // value gives 0, not the default.
    uint32_t nValue = 0;
    for (int i = 0; i < 4; ++i)
        nValue |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return nValue;
}

// A stored 4-byte value is accepted and widened without sign: FF FF FF FF gives
// 0x00000000FFFFFFFF.
uint64_t NRegistryKey::GetLargeInteger(const char *pszName, uint64_t nDefault)
{
    uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t nSize = 0;
    if (!QueryRaw(pszName, bytes, sizeof(bytes), &nSize))
        return nDefault;
    uint64_t nValue = 0;
    for (int i = 0; i < 8; ++i)
        nValue |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return nValue;
}

// The size must match exactly here, since a double with some bytes missing would be a different
// number and not a shorter form of the same one.
double NRegistryKey::GetReal(const char *pszName, double rDefault)
{
    uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t nSize = 0;
    if (!QueryRaw(pszName, bytes, sizeof(bytes), &nSize) || nSize != sizeof(bytes))
        return rDefault;
    double rValue;
    std::memcpy(&rValue, bytes, sizeof(rValue));
    return rValue;
}

// The caller's buffer should have room for 8 bytes. With a shorter value only that many bytes are
// copied, and the rest of the buffer keeps its contents.
uint32_t NRegistryKey::GetBinary(const char *pszName, void *pBuffer)
{
    if (pBuffer == nullptr)
        return 0;
    // Read into a local buffer so that a failed query never leaves part of
    // a value in the caller's.
    uint8_t bytes[8];
    uint32_t nSize = 0;
    if (!QueryRaw(pszName, bytes, sizeof(bytes), &nSize))
        return 0;
    std::memcpy(pBuffer, bytes, nSize);
    return nSize;
}
