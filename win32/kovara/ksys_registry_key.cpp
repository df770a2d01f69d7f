// Registry keys through the wide registry calls, or the 8-bit ones on
// systems older than Windows XP.
#include "win32/kovara/ksys_registry_key.h"

#include "base/nsl_charcode.h"
#include "base/nsl_win32.h"
#include "win32/kovara/ksys_startup.h"

#include <cstring>

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KRegistryKey, NSLObject)

namespace {

// The value under which Windows keeps file moves and deletions to be carried out at the next
// start. The two methods that use the name work on whatever key this object has open, so the
// caller must open the right one first.
const wchar_t kPendingRenames[] = L"PendingFileRenameOperations";
// Name buffers of the enumerations, in characters (bytes on the 8-bit path).
const DWORD kNameBuffer = 1024;

// Decided anew at each registry call from the shared platform record, so that record has to be
// filled in before a key is used.
bool UseNarrowCalls()
{
    return g_infoPlatform.m_dwPlatform == platformBeforeXP;
}

// A key or value name in the system code page for the 8-bit calls; a null
// name stays null (the key's default value).
class NarrowName
{
public:
    // The conversion happens once, here; Get then only hands out the pointer. Whether the name was
    // null is remembered apart, because an array without a buffer could equally come from an empty
    // name.
    explicit NarrowName(const wchar_t *pwszName) : m_bNull(pwszName == nullptr)
    {
        if (pwszName != nullptr)
            KString(pwszName).ToMultiByte(m_arrayBytes);
    }
    // The pointer belongs to this object. The callers build a NarrowName inside the argument list
    // of the registry call, where the temporary lives until the full expression ends and so
    // outlasts the call; a pointer kept beyond that statement would dangle.
    const char *Get() const
    {
        if (m_bNull)
            return nullptr;
        return m_arrayBytes.GetBuffer() != nullptr ? m_arrayBytes.GetBuffer() : "";
    }

private:
    KArray<char> m_arrayBytes;
    bool m_bNull;
};

// Folds the system's many error codes into this class's two status words, so a caller cannot tell
// a missing item from a refused access.
int Status(LONG result)
{
    return result == ERROR_SUCCESS ? 0 : 1;
}

} // namespace

KRegistryKey::KRegistryKey() : m_hKey(nullptr), m_bOpen(0)
{
}

KRegistryKey::~KRegistryKey()
{
    Close();
}

int KRegistryKey::Open(HKEY hParent, const wchar_t *pwszSubKey, REGSAM samDesired)
{
    // The old key is given up before the new one is tried, so a failed Open leaves the object
    // closed and not on its former key.
    Close();
    // The handle goes to a local first and reaches the members only on success, which keeps m_hKey
    // and m_bOpen in step.
    HKEY hKey = nullptr;
    const LONG result =
        UseNarrowCalls()
            ? RegOpenKeyExA(hParent, NarrowName(pwszSubKey).Get(), 0, samDesired, &hKey)
            : RegOpenKeyExW(hParent, pwszSubKey, 0, samDesired, &hKey);
    if (result != ERROR_SUCCESS)
        return 1;
    m_hKey = hKey;
    m_bOpen = 1;
    return 0;
}

int KRegistryKey::Create(const wchar_t *pwszSubKey)
{
    Close();
    HKEY hKey = nullptr;
    LONG result;
    if (UseNarrowCalls()) {
        char szClass[1] = {0};
        result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, NarrowName(pwszSubKey).Get(), 0, szClass,
                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &hKey, nullptr);
    } else {
        wchar_t wszClass[1] = {0};
        // The key is non-volatile, so it outlasts a restart. The last argument, which would tell a
        // new key from an existing one, is null: both cases give 0. Full access below this root
        // usually needs administrator rights, and without them the call fails and the object stays
        // closed.
        result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, pwszSubKey, 0, wszClass,
                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &hKey, nullptr);
    }
    if (result != ERROR_SUCCESS)
        return 1;
    m_hKey = hKey;
    m_bOpen = 1;
    return 0;
}

void KRegistryKey::Close()
{
    // Makes a repeated Close harmless: the destructor, Open and Create all call this whether or
    // not a key is open, and a handle must be closed just once.
    if (m_bOpen == 0)
        return;
    RegCloseKey(m_hKey);
    m_hKey = nullptr;
    m_bOpen = 0;
}

int KRegistryKey::DeleteKey(HKEY hParent, const wchar_t *pwszSubKey)
{
    if (pwszSubKey == nullptr || pwszSubKey[0] == 0)
        return 1;
    return Status(UseNarrowCalls() ? RegDeleteKeyA(hParent, NarrowName(pwszSubKey).Get())
                                   : RegDeleteKeyW(hParent, pwszSubKey));
}

// Shared by EnumKeys and EnumValues. Asks for index 0, 1, 2 and so on until a call fails; running
// out of items is the normal end, but any other error ends the loop the same way, with the names
// found so far kept. Adding or deleting entries of the key meanwhile would shift the indexes.
int KRegistryKey::Enumerate(KObjectArray<KString> &arrayNames, bool bValues)
{
    if (m_bOpen == 0)
        return 0;
    const bool bNarrow = UseNarrowCalls();
    for (DWORD index = 0;; ++index) {
        wchar_t wszName[kNameBuffer];
        char szName[kNameBuffer];
        // Has to be set again in every round: the call takes the buffer's room here, terminator
        // included, and overwrites it with the name's length without the terminator. For a name
        // "Run" it goes in as 1024 and comes back as 3, which is the length given to the string
        // below.
        DWORD nSize = kNameBuffer;
        DWORD nType = 0;
        LONG result;
        if (bNarrow)
            result = bValues ? RegEnumValueA(m_hKey, index, szName, &nSize, nullptr, &nType,
                                             nullptr, nullptr)
                             : RegEnumKeyExA(m_hKey, index, szName, &nSize, nullptr, nullptr,
                                             nullptr, nullptr);
        else
            result = bValues ? RegEnumValueW(m_hKey, index, wszName, &nSize, nullptr, &nType,
                                             nullptr, nullptr)
                             : RegEnumKeyExW(m_hKey, index, wszName, &nSize, nullptr, nullptr,
                                             nullptr, nullptr);
        if (result != ERROR_SUCCESS)
            return 0;
        KString *pName = new KString();
        if (pName == nullptr)
            return 0;
        if (bNarrow)
            pName->SetMultiByte(szName, static_cast<int>(nSize));
        else
            pName->InitString(wszName, static_cast<int>(nSize));
        // Once added, the string belongs to the array; when Add fails it still belongs to this
        // method and must be deleted here.
        if (arrayNames.Add(pName) < 0) {
            delete pName;
            return 0;
        }
    }
}

int KRegistryKey::EnumKeys(KObjectArray<KString> &arrayNames)
{
    return Enumerate(arrayNames, false);
}

int KRegistryKey::EnumValues(KObjectArray<KString> &arrayNames)
{
    return Enumerate(arrayNames, true);
}

int KRegistryKey::DeleteValue(const wchar_t *pwszName)
{
    if (m_bOpen == 0)
        return 1;
    return Status(UseNarrowCalls() ? RegDeleteValueA(m_hKey, NarrowName(pwszName).Get())
                                   : RegDeleteValueW(m_hKey, pwszName));
}

int KRegistryKey::SetValue(const wchar_t *pwszName, uint32_t nType, const void *pBytes,
                           uint32_t nBytes)
{
    // A null pointer is accepted only together with a count of 0, as when an empty list of renames
    // is written.
    if (m_bOpen == 0 || (pBytes == nullptr && nBytes != 0))
        return 1;
    // An empty value still passes a valid data pointer.
    static const BYTE kNothing[2] = {0, 0};
    const BYTE *pData = pBytes != nullptr ? static_cast<const BYTE *>(pBytes) : kNothing;
    return Status(UseNarrowCalls()
                      ? RegSetValueExA(m_hKey, NarrowName(pwszName).Get(), 0, nType, pData, nBytes)
                      : RegSetValueExW(m_hKey, pwszName, 0, nType, pData, nBytes));
}

int KRegistryKey::SetBinary(const wchar_t *pwszName, const void *pBytes, uint32_t nBytes)
{
    return SetValue(pwszName, typeBinary, pBytes, nBytes);
}

int KRegistryKey::SetInteger(const wchar_t *pwszName, int32_t nValue)
{
    uint8_t bytes[4];
    // Stores the lowest byte first, the order REG_DWORD uses: 300 (0x12C) becomes 2C 01 00 00. The
    // cast to unsigned comes before the shift so that negative values give their two's complement
    // bytes: -2 becomes FE FF FF FF.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(nValue) >> (8 * i));
    return SetValue(pwszName, typeInteger, bytes, sizeof(bytes));
}

int KRegistryKey::SetInteger64(const wchar_t *pwszName, int64_t nValue)
{
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(nValue) >> (8 * i));
    return SetValue(pwszName, typeInteger64, bytes, sizeof(bytes));
}

int KRegistryKey::SetReal(const wchar_t *pwszName, double rValue)
{
    // The double's bytes as they lie in memory (the target is little-endian).
    uint8_t bytes[8];
    std::memcpy(bytes, &rValue, sizeof(bytes));
    return SetValue(pwszName, typeBinary, bytes, sizeof(bytes));
}

int KRegistryKey::SetText(const wchar_t *pwszName, uint32_t nType, const wchar_t *pUnits,
                          uint32_t nUnits)
{
    if (!UseNarrowCalls()) {
        // Keeps the byte count below, twice the units, within 32 bits: the largest count let
        // through, 0x7FFFFFFF, gives 0xFFFFFFFE.
        if (nUnits > 0x7FFFFFFFu)
            return 1;
        return SetValue(pwszName, nType, pUnits, nUnits * 2);
    }
    // The 8-bit path stores string data as Shift-JIS, zeros included.
    const int nCount = nslUnicodeToShiftJis(pUnits, static_cast<int>(nUnits), nullptr, 0);
    KArray<char> arrayBytes;
    // The first conversion had no output buffer and only counted the bytes; the array is sized
    // from that count and the second conversion fills it. A negative count means the text could
    // not be converted, and nothing is written.
    if (nCount < 0 || arrayBytes.Resize(static_cast<uint32_t>(nCount)) != 0)
        return 1;
    if (nCount > 0)
        nslUnicodeToShiftJis(pUnits, static_cast<int>(nUnits), arrayBytes.GetBuffer(), nCount);
    return SetValue(pwszName, nType, arrayBytes.GetBuffer(), static_cast<uint32_t>(nCount));
}

int KRegistryKey::SetString(const wchar_t *pwszName, const wchar_t *pwszText)
{
    if (pwszText == nullptr)
        return 1;
    // The added 1 takes the terminating zero into the stored data: "AB" is 3 units, written as 6
    // bytes by the wide call and as 3 by the 8-bit one.
    return SetText(pwszName, typeString, pwszText,
                   static_cast<uint32_t>(KString::TextLength(pwszText)) + 1);
}

bool KRegistryKey::Query(const wchar_t *pwszName, void *pBuffer, uint32_t *pnBytes)
{
    if (m_bOpen == 0)
        return false;
    // Sizes are in bytes on both paths, also for text. With a null buffer the call succeeds and
    // gives the size; with a buffer that is too small it fails, yet the size needed still comes
    // back through pnBytes. On a closed key pnBytes is left as it was.
    DWORD nSize = *pnBytes;
    BYTE *pData = static_cast<BYTE *>(pBuffer);
    const LONG result =
        UseNarrowCalls()
            ? RegQueryValueExA(m_hKey, NarrowName(pwszName).Get(), nullptr, nullptr, pData, &nSize)
            : RegQueryValueExW(m_hKey, pwszName, nullptr, nullptr, pData, &nSize);
    *pnBytes = nSize;
    return result == ERROR_SUCCESS;
}

bool KRegistryKey::QueryText(const wchar_t *pwszName, KArray<wchar_t> &arrayText)
{
    // A missing value leaves the starting size; the read below then fails.
    uint32_t nSize = 256;
    Query(pwszName, nullptr, &nSize);
    // Keeps the addition of 4 below from wrapping round to a tiny buffer.
    if (nSize > 0xFFFFFFF0u)
        return false;

    // Room for the value and two zero units more, all cleared, so that data
    // stored without its terminator still ends inside the buffer.
    KArray<uint8_t> arrayData;
    if (arrayData.Resize(nSize + 4) != 0)
        return false;
    // Offers the value's own size and not the 4 spare bytes, so data can never run into the
    // closing zeros. A value that has grown since the size was asked for makes the read fail.
    uint32_t nRead = nSize;
    if (!Query(pwszName, arrayData.GetBuffer(), &nRead) || nRead > nSize)
        return false;

    if (!UseNarrowCalls()) {
        // An odd last byte is dropped: 7 bytes give 3 units.
        const uint32_t nUnits = nRead / 2;
        if (arrayText.Resize(nUnits + 1) != 0)
            return false;
        std::memcpy(arrayText.GetBuffer(), arrayData.GetBuffer(), nUnits * 2);
        arrayText[nUnits] = 0;
        // The array is sized one unit too long for the zero and then cut back, so its length
        // counts the value's units alone while the zero stays behind them. Zeros inside the data
        // count as units, which GetPendingFileRenameOperations needs to find its groups.
        arrayText.Resize(nUnits);
        return true;
    }
    const char *pBytes = reinterpret_cast<const char *>(arrayData.GetBuffer());
    const int nCount = nslShiftJisToUnicode(pBytes, static_cast<int>(nRead), nullptr, 0);
    if (nCount < 0 || arrayText.Resize(static_cast<uint32_t>(nCount) + 1) != 0)
        return false;
    nslShiftJisToUnicode(pBytes, static_cast<int>(nRead), arrayText.GetBuffer(), nCount);
    arrayText[static_cast<uint32_t>(nCount)] = 0;
    arrayText.Resize(static_cast<uint32_t>(nCount));
    return true;
}

uint32_t KRegistryKey::GetBinary(const wchar_t *pwszName, KArray<uint8_t> &arrayBytes)
{
    uint32_t nSize = 0;
    if (!Query(pwszName, nullptr, &nSize))
        return 0;
    // The bytes are read into an array of their own, so a failure in either query leaves the
    // caller's array alone. A value of 0 bytes also returns 0, but empties the caller's array.
    KArray<uint8_t> arrayRead;
    if (arrayRead.Resize(nSize) != 0)
        return 0;
    uint32_t nRead = nSize;
    if (!Query(pwszName, arrayRead.GetBuffer(), &nRead) || nRead > nSize)
        return 0;
    // The array holds exactly the value's bytes, whatever it held before.
    arrayRead.Resize(nRead);
    arrayBytes = arrayRead;
    return arrayBytes.GetLength();
}

int32_t KRegistryKey::GetInteger(const wchar_t *pwszName, int32_t nDefault)
{
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint32_t nSize = sizeof(bytes);
    if (!Query(pwszName, bytes, &nSize))
        return nDefault;
    uint32_t nValue = 0;
    // Mirrors SetInteger. A value of just the two bytes 2C 01 fills the low half and reads as 300,
    // the rest staying zero.
    for (int i = 0; i < 4; ++i)
        nValue |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return static_cast<int32_t>(nValue);
}

int64_t KRegistryKey::GetInteger64(const wchar_t *pwszName, int64_t nDefault)
{
    uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t nSize = sizeof(bytes);
    if (!Query(pwszName, bytes, &nSize))
        return nDefault;
    uint64_t nValue = 0;
    for (int i = 0; i < 8; ++i)
        nValue |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return static_cast<int64_t>(nValue);
}

double KRegistryKey::GetReal(const wchar_t *pwszName, double rDefault)
{
    uint8_t bytes[8];
    uint32_t nSize = sizeof(bytes);
    // Stricter than the integer getters: a shorter value would leave part of the buffer unset, so
    // the size must match exactly.
    if (!Query(pwszName, bytes, &nSize) || nSize != sizeof(bytes))
        return rDefault;
    double rValue;
    std::memcpy(&rValue, bytes, sizeof(rValue));
    return rValue;
}

KString &KRegistryKey::GetString(KString &strText, const wchar_t *pwszName)
{
    KArray<wchar_t> arrayText;
    if (!QueryText(pwszName, arrayText)) {
        // A failed read clears what the caller's string held before; a missing value therefore
        // looks the same as an empty one.
        strText.FreeString();
        return strText;
    }
    // The text ends at its first zero unit.
    strText.InitString(arrayText.GetBuffer() != nullptr ? arrayText.GetBuffer() : L"");
    return strText;
}

int KRegistryKey::SetPendingFileRenameOperations(const KStringGroupList &listGroups)
{
    KArray<wchar_t> arrayText;
    // The groups {"a", "bc"} and {"d"} become a 0 b c 0 0 d 0 0, 9 units. A null string counts as
    // an empty one and adds just its zero. The text is complete before anything is written, so
    // running out of memory leaves the stored value as it was.
    for (uint32_t g = 0; g < listGroups.GetLength(); ++g) {
        const KStringGroup *pGroup = listGroups.GetAt(g);
        if (pGroup == nullptr)
            continue;
        for (uint32_t s = 0; s < pGroup->GetLength(); ++s) {
            const KString *pString = pGroup->GetAt(s);
            const uint32_t nLength = pString != nullptr ? pString->GetLength() : 0;
            for (uint32_t i = 0; i < nLength; ++i)
                if (arrayText.Add((*pString)[i]) < 0)
                    return 1;
            if (arrayText.AddZero() < 0)
                return 1;
        }
        if (arrayText.AddZero() < 0)
            return 1;
    }
    return SetText(kPendingRenames, typeMultiString, arrayText.GetBuffer(), arrayText.GetLength());
}

int KRegistryKey::GetPendingFileRenameOperations(KStringGroupList &listGroups)
{
    KArray<wchar_t> arrayText;
    if (!QueryText(kPendingRenames, arrayText))
        return 1;
    // Emptied only after the read has succeeded. A failure further down returns 1 with the groups
    // built so far in the list.
    listGroups.RemoveAll();
    const wchar_t *pText = arrayText.GetBuffer();
    const uint32_t nLength = arrayText.GetLength();
    uint32_t pos = 0;
    // For a 0 b c 0 0 d 0 0 the first group takes "a" at 0 and "bc" at 2 and stops at the zero at
    // 5; the second starts at 6, takes "d" and stops at 8, and pos reaches 9, the length.
    while (pos < nLength) {
        KStringGroup *pGroup = new KStringGroup();
        if (pGroup == nullptr || listGroups.Add(pGroup) < 0) {
            delete pGroup;
            return 1;
        }
        // Strings up to the next empty one (a zero where a string would
        // start) form the group; the text ends in a zero past its length.
        while (pos < nLength && pText[pos] != 0) {
            uint32_t end = pos;
            while (end < nLength && pText[end] != 0)
                ++end;
            KString *pString = new KString(pText + pos, static_cast<int>(end - pos));
            if (pString == nullptr || pGroup->Add(pString) < 0) {
                // Only the string is deleted: its group is already in the list, which owns it.
                delete pString;
                return 1;
            }
            // Steps over the string's zero. When the last string has none, pos ends up past the
            // length, which is why the loops test with less-than and not for equality.
            pos = end + 1;
        }
        ++pos;
    }
    return 0;
}

} // namespace KSystem
