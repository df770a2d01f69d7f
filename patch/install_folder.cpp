// The install folder, the version value and path joining.
#include "patch/install_folder.h"

#include "base/nsl_charcode.h"
#include "base/nsl_win32.h"
#include "base/system/nregistry_key.h"
#include "patch/patch_settings.h"

#include <cstring>

namespace {

// The index of the first '\', '/' or ':' (or of the terminator), walking
// the characters of the text.
size_t FirstSeparator(const char *pszText, bool bColon)
{
    size_t i = 0;
    while (pszText[i] != 0) {
        const char ch = pszText[i];
        if (ch == '\\' || ch == '/' || (bColon && ch == ':'))
            return i;
        // A Shift-JIS trail byte can have the value of '\' (0x5C), so a double-byte character is
        // stepped over whole: the bytes 0x83 0x5C are one character and no separator. The look at
        // the next byte keeps a lone lead byte at the end of the text from carrying the index past
        // the terminator.
        i += nslIsShiftJisLeadByte(static_cast<uint8_t>(ch)) && pszText[i + 1] != 0 ? 2 : 1;
    }
    return i;
}

// True when the text's last character is one of the set's.
bool EndsWithOneOf(const char *pszText, const char *pszSet)
{
    bool bSeparator = false;
    for (size_t i = 0; pszText[i] != 0;) {
        const char ch = pszText[i];
        const bool bDouble = nslIsShiftJisLeadByte(static_cast<uint8_t>(ch)) && pszText[i + 1] != 0;
        // Overwritten for each character, so the last one decides; an empty text leaves it false.
        bSeparator = !bDouble && std::strchr(pszSet, ch) != nullptr;
        i += bDouble ? 2 : 1;
    }
    return bSeparator;
}

} // namespace

NString ReadInstallFolderAt(HKEY hRoot, const char *pszKey)
{
    NRegistryKey key;
    if (key.Open(hRoot, pszKey, PatchSettings::kUninstallAccess) != NSL_RESULT_SUCCESS)
        return NString();
    NString folder = key.GetString(PatchSettings::kInstallLocationValue, "");
    key.Close();
    if (folder.IsEmpty())
        return NString();
    // The folder walk appends entry names straight to this text, so "D:\Game" must leave here as
    // "D:\Game\".
    if (!EndsWithOneOf(folder, "\\"))
        folder += "\\";
    return folder;
}

NString ReadInstallFolder()
{
    return ReadInstallFolderAt(HKEY_LOCAL_MACHINE, PatchSettings::kUninstallKey);
}

NSLResult WriteDisplayVersionAt(HKEY hRoot, const char *pszKey, const char *pszVersion)
{
    NRegistryKey key;
    if (key.Open(hRoot, pszKey, PatchSettings::kUninstallAccess) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    const NSLResult result = key.SetString(PatchSettings::kDisplayVersionValue, pszVersion);
    key.Close();
    // Whatever code the registry call gives, callers see only the two values the header promises.
    return result == NSL_RESULT_SUCCESS ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

NSLResult WriteDisplayVersion(const char *pszVersion)
{
    return WriteDisplayVersionAt(HKEY_LOCAL_MACHINE, PatchSettings::kUninstallKey, pszVersion);
}

NString JoinPath(const char *pszBase, const char *pszName)
{
    const char *pszSafeBase = pszBase != nullptr ? pszBase : "";
    if (pszName == nullptr || pszName[0] == 0)
        return NString(pszSafeBase);
    const size_t nFirst = FirstSeparator(pszName, true);
    // Only the separator found first counts: "D:\a" stops at the ':' and is returned whole, while
    // "a\b:c" stops at the '\' and is joined to the base.
    if (pszName[nFirst] == ':')
        return NString(pszName);
    if (nFirst == 0) {
        // The root of the base: up to and including its drive's ':' when
        // one comes before any separator.
        const size_t nBaseFirst = FirstSeparator(pszSafeBase, true);
        // With base "D:\Game" and name "\data" the index is 1, the root is "D:" and the result
        // "D:\data". A base such as "\\server\share" stops at index 0 on a '\', so the name is
        // returned alone.
        NString root;
        if (pszSafeBase[nBaseFirst] == ':')
            root = NString(pszSafeBase, static_cast<int>(nBaseFirst + 1));
        else
            root = "";
        root += pszName;
        return root;
    }
    NString path(pszSafeBase);
    // An empty base gets no "\", since that would turn a relative name into one at the root of the
    // drive.
    if (pszSafeBase[0] != 0 && !EndsWithOneOf(pszSafeBase, "\\/"))
        path += "\\";
    path += pszName;
    return path;
}
