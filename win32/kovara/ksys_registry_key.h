// KSystem::KRegistryKey: one open key of the Windows registry.
//
// Opens or creates a key, reads and writes values of the common types,
// enumerates sub-keys and values, deletes values and keys, and reads and
// writes the system's "PendingFileRenameOperations" value as a list of
// string groups.  Names and texts are UTF-16; on systems older than
// Windows XP (platform kind platformBeforeXP) the 8-bit registry calls are
// used, names going through the system code page and string data through
// Shift-JIS.
//
// Status words: common/kovara/ksys_status.h; the getters give the caller's default, an empty string or 0 bytes instead.
// Nothing is read or written while the key is closed.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

// The Win32 key handle and access-mask types, declared as <windows.h> does
// so that this header need not include it.
struct HKEY__;
typedef struct HKEY__ *HKEY;
typedef unsigned long REGSAM;

namespace KSystem {

// Groups of strings, each group an ordered array of owned strings.
typedef KObjectArray<KString> KStringGroup;
typedef KObjectArray<KStringGroup> KStringGroupList;

class NSL_EXPORT KRegistryKey : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KRegistryKey)

public:
    // Value types.
    enum : uint32_t
    {
        typeString = 1,      // REG_SZ
        typeBinary = 3,      // REG_BINARY
        typeInteger = 4,     // REG_DWORD
        typeMultiString = 7, // REG_MULTI_SZ
        typeInteger64 = 11,  // REG_QWORD
    };

    KRegistryKey();
    virtual ~KRegistryKey();
    KRegistryKey(const KRegistryKey &) = delete;
    KRegistryKey &operator=(const KRegistryKey &) = delete;

    // Closes an open key, then opens the existing sub-key of the parent
    // (a root key or an open key) with the access rights.
    int Open(HKEY hParent, const wchar_t *pwszSubKey, REGSAM samDesired);
    // Closes an open key, then creates or opens the sub-key below
    // HKEY_LOCAL_MACHINE with full access.
    int Create(const wchar_t *pwszSubKey);
    void Close();
    bool IsOpen() const { return m_bOpen != 0; }
    HKEY GetKey() const { return m_hKey; }

    // Deletes a sub-key that has no sub-keys of its own.  A null or empty
    // name would name the parent itself and fails.
    static int DeleteKey(HKEY hParent, const wchar_t *pwszSubKey);

    // Append the name of every sub-key (every value) to the array, which is
    // not emptied first.  Always 0.
    int EnumKeys(KObjectArray<KString> &arrayNames);
    int EnumValues(KObjectArray<KString> &arrayNames);

    int DeleteValue(const wchar_t *pwszName);
    int SetValue(const wchar_t *pwszName, uint32_t nType, const void *pBytes, uint32_t nBytes);
    int SetBinary(const wchar_t *pwszName, const void *pBytes, uint32_t nBytes);
    int SetInteger(const wchar_t *pwszName, int32_t nValue);
    int SetInteger64(const wchar_t *pwszName, int64_t nValue);
    // REG_SZ with its terminating zero.
    int SetString(const wchar_t *pwszName, const wchar_t *pwszText);
    // REG_BINARY holding the 8 bytes of the double.
    int SetReal(const wchar_t *pwszName, double rValue);

    // Replaces the array's bytes by the value's bytes and returns their
    // count; 0 (the array unchanged) when the value cannot be read.
    uint32_t GetBinary(const wchar_t *pwszName, KArray<uint8_t> &arrayBytes);
    // The value read into a zeroed 4-byte (8-byte) buffer whatever its type,
    // so a shorter value reads zero-extended; the default when it cannot be
    // read or is longer.
    int32_t GetInteger(const wchar_t *pwszName, int32_t nDefault);
    int64_t GetInteger64(const wchar_t *pwszName, int64_t nDefault);
    // The value's text up to its first zero; empty when it cannot be read.
    KString &GetString(KString &strText, const wchar_t *pwszName);
    // The stored double when the value is exactly 8 bytes long, else the
    // default.
    double GetReal(const wchar_t *pwszName, double rDefault);

    // Writes "PendingFileRenameOperations" as REG_MULTI_SZ: every string of
    // a group followed by a zero, and one more zero after each group (null
    // groups are skipped); an empty list writes 0 bytes.
    int SetPendingFileRenameOperations(const KStringGroupList &listGroups);
    // Reads the value back into groups: strings up to the next empty one
    // make one group.  1 (the list unchanged) when it cannot be read.
    int GetPendingFileRenameOperations(KStringGroupList &listGroups);

protected:
    // Valid only while m_bOpen is set.
    HKEY m_hKey;
    uint8_t m_bOpen;

private:
    // Queries a value's raw bytes; the buffer null asks for the size only.
    // *pnBytes gives the buffer size and receives the value's size.
    bool Query(const wchar_t *pwszName, void *pBuffer, uint32_t *pnBytes);
    // Reads a text value (REG_SZ or REG_MULTI_SZ data) as UTF-16 units into
    // the array, zero-terminated; its length is the value's unit count.
    bool QueryText(const wchar_t *pwszName, KArray<wchar_t> &arrayText);
    // Writes UTF-16 units as text data (converted to Shift-JIS on the 8-bit
    // path).
    int SetText(const wchar_t *pwszName, uint32_t nType, const wchar_t *pUnits, uint32_t nUnits);
    int Enumerate(KObjectArray<KString> &arrayNames, bool bValues);
};

} // namespace KSystem
