// The previous generation's handle on one open key of the Windows registry.
//
// Names and texts are 8-bit texts in the system ANSI code page (the Win32 "A"
// registry functions).  Operations returning an NSLResult give 0 for success
// and 1 for failure; the readers give the caller's default (or 0 bytes) when
// the value cannot be read.  The readers never test the stored type: each
// takes the raw bytes within its own buffer size, so a value longer than the
// buffer gives the default.
#pragma once

#include "base/ngen_string.h"
#include "base/nsl_result.h"

// The Win32 key handle and access-mask types, declared as <windows.h> does
// so that this header need not include it.
struct HKEY__;
typedef struct HKEY__ *HKEY;
typedef unsigned long REGSAM;

class NSL_EXPORT NRegistryKey : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NRegistryKey)

public:
    NRegistryKey();
    virtual ~NRegistryKey();
    NRegistryKey(const NRegistryKey &) = delete;
    NRegistryKey &operator=(const NRegistryKey &) = delete;

    // Closes the object, then creates or opens the sub-key below the parent
    // (a root key or an open key) with the access rights.
    NSLResult Create(HKEY hParent, const char *pszSubKey, REGSAM samDesired);
    // Closes the object, then opens an existing sub-key.
    NSLResult Open(HKEY hParent, const char *pszSubKey, REGSAM samDesired);
    // Closes the key when open; the object counts as closed only when the
    // system closed the handle.
    void Close();
    bool IsOpen() const { return m_bOpen != 0; }
    HKEY GetKey() const { return m_hKey; }

    // Deletes a sub-key (which must have no sub-keys of its own).
    static NSLResult DeleteKey(HKEY hParent, const char *pszSubKey);
    NSLResult DeleteValue(const char *pszName);

    // REG_SZ holding the text and its terminating zero.
    NSLResult SetString(const char *pszName, const char *pszText);
    // REG_DWORD, 4 bytes.
    NSLResult SetInteger(const char *pszName, uint32_t nValue);
    // REG_QWORD, 8 bytes.
    NSLResult SetLargeInteger(const char *pszName, uint64_t nValue);
    // REG_BINARY holding the 8 bytes of the double, little-endian.
    NSLResult SetReal(const char *pszName, double rValue);
    // REG_BINARY holding the 8 bytes at pBytes.
    NSLResult SetBinary(const char *pszName, const void *pBytes);

    // The value's text up to its first zero byte, or a copy of the default
    // (null counts as empty) when the value cannot be read.
    NString GetString(const char *pszName, const char *pszDefault);
    // The value read into a zeroed 4-byte buffer (shorter values come back
    // zero-extended), or the default.
    uint32_t GetInteger(const char *pszName, uint32_t nDefault);
    // The same with an 8-byte buffer.
    uint64_t GetLargeInteger(const char *pszName, uint64_t nDefault);
    // The stored double when the value is exactly 8 bytes long, else the
    // default.
    double GetReal(const char *pszName, double rDefault);
    // Reads at most 8 bytes into the buffer; the number of bytes read, 0
    // when the value cannot be read within 8 bytes.
    uint32_t GetBinary(const char *pszName, void *pBuffer);

protected:
    // Valid only while m_bOpen is 1.
    HKEY m_hKey;
    uint32_t m_bOpen;

private:
    // Reads the value's raw bytes into the buffer; true when the whole value
    // fitted.  *pnSize receives the byte count read.
    bool QueryRaw(const char *pszName, void *pBuffer, uint32_t nBufferSize, uint32_t *pnSize);
    NSLResult SetRaw(const char *pszName, uint32_t nType, const void *pData, uint32_t nSize);
};
