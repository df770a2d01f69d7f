// The install log of a game folder.
#include "patch/ninstall_log.h"

#include "base/nsl_text_encoding.h"
#include "base/nstream_buffer.h"
#include "base/system/nsl_file_object.h"

#include <cwchar>

// Loads a folder's install log into a tree of elements, finds the element of a folder in it, adds
// file names there and writes the tree back. ReadLog fills the tree; FindDirectory then starts at
// the `setup` element and hands over to FindDirectoryIn, which uses up the path piece by piece
// while it goes down nested `directory` elements. AddFile takes the element found that way and
// changes the tree in memory only, so the additions reach the disk with WriteLog.
NSL_IMPLEMENT_RUNTIME_CLASS(NInstallLog, NDescription)

namespace {

const wchar_t kSetupTag[] = L"setup";
const wchar_t kDirectoryTag[] = L"directory";
const wchar_t kFileTag[] = L"file";
const wchar_t kPathAttribute[] = L"path";


wchar_t FoldUnit(wchar_t ch)
{
    return ch >= L'a' && ch <= L'z' ? static_cast<wchar_t>(ch - L'a' + L'A') : ch;
}

// True when the first n units of the text equal the prefix, folded.
bool StartsWithNoCase(const wchar_t *pszText, const wchar_t *pszPrefix, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // The test for the terminator ends the loop before a text shorter than n is read past its
        // end.
        if (pszText[i] == 0 || FoldUnit(pszText[i]) != FoldUnit(pszPrefix[i]))
            return false;
    }
    return true;
}

} // namespace

int CompareStringNoCase(const wchar_t *pszA, const wchar_t *pszB)
{
    const wchar_t *a = pszA != nullptr ? pszA : L"";
    const wchar_t *b = pszB != nullptr ? pszB : L"";
    for (;; ++a, ++b) {
        const int d = static_cast<int>(FoldUnit(*a)) - static_cast<int>(FoldUnit(*b));
        // A zero difference at the end of a means that b ends here too. A text that is a prefix of
        // the other sorts first: "AB" against "ABC" gives 0 - 67.
        if (d != 0 || *a == 0)
            return d;
    }
}

NInstallLog::NInstallLog()
{
}

NInstallLog::~NInstallLog()
{
}

NSLResult NInstallLog::ReadLog(NSLFileObject *pFile)
{
    if (pFile == nullptr)
        return NSL_RESULT_FAILED;
    NStreamBuffer stream;
    if (stream.ReadFromFile(pFile) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    // The character code from the XML declaration, UTF-8 when there is none.
    return ReadDescription(stream, readAutomatic, NSL_ENCODING_UTF8);
}

NSLResult NInstallLog::WriteLog(NSLFileObject *pFile)
{
    if (pFile == nullptr)
        return NSL_RESULT_FAILED;
    return WriteDescription(pFile, 0, writeDeclaredXml, NSL_ENCODING_UTF8);
}

NDescription *NInstallLog::FindDirectory(const wchar_t *pszPath) const
{
    NDescription *pSetup = SearchContent(0, kSetupTag, nullptr);
    if (pSetup == nullptr)
        return nullptr;
    return FindDirectoryIn(pSetup, pszPath);
}

NDescription *NInstallLog::FindDirectoryIn(const NDescription *pElement, const wchar_t *pszPath)
{
    if (pElement == nullptr)
        return nullptr;
    const wchar_t *pszSafePath = pszPath != nullptr ? pszPath : L"";
    const int32_t nCount = pElement->GetContentCount();
    for (int32_t i = 0; i < nCount; ++i) {
        NDescription *pChild = pElement->GetContentAt(i);
        // The tag must be exactly "directory": other spellings are not ours.
        if (pChild == nullptr || pChild->GetTag().Compare(kDirectoryTag) != 0)
            continue;
        const NWideString attribute = pChild->GetAttribute(kPathAttribute);
        const wchar_t *pszAttribute = attribute.IsEmpty() ? L"" : static_cast<const wchar_t *>(attribute);
        if (CompareStringNoCase(pszAttribute, pszSafePath) == 0)
            return pChild;
        // A leading part of the path names this folder only when it ends at
        // a "\": D:\Game is not a folder above D:\Gamedata.
        const size_t nLength = attribute.GetLength();
        // An empty path would count as a leading part of every path, so such an element is passed
        // over.
        if (nLength == 0 || !StartsWithNoCase(pszSafePath, pszAttribute, nLength))
            continue;
        // For the path "D:\Game\data\bgm" and the attribute "D:\Game" the rest is "\data\bgm", and
        // its "\" is dropped before the search goes on below. An attribute that itself ends in
        // "\", such as "D:\", leaves "Game\data\bgm", which is ready as it stands.
        const wchar_t *pszRest = pszSafePath + nLength;
        if (*pszRest == L'\\')
            ++pszRest;
        else if (pszAttribute[nLength - 1] != L'\\')
            continue;
        // A miss below this child does not end the search: "D:\Game\data" may be recorded beside
        // "D:\Game" instead of inside it, so the later siblings are tried as well.
        if (NDescription *pFound = FindDirectoryIn(pChild, pszRest))
            return pFound;
    }
    return nullptr;
}

NSLResult NInstallLog::AddFile(NDescription *pDirectory, const wchar_t *pszName)
{
    if (pDirectory == nullptr)
        return NSL_RESULT_FAILED;
    const int32_t nCount = pDirectory->GetContentCount();
    for (int32_t i = 0; i < nCount; ++i) {
        const NDescription *pChild = pDirectory->GetContentAt(i);
        if (pChild == nullptr || pChild->GetTag().Compare(kFileTag) != 0)
            continue;
        const NWideString path = pChild->GetAttribute(kPathAttribute);
        // A listed name counts as success, so applying a patch again adds no second element;
        // "data.bin" matches "DATA.BIN".
        if (CompareStringNoCase(path, pszName) == 0)
            return NSL_RESULT_SUCCESS;
    }
    NDescription *pFile = new NDescription;
    if (pFile == nullptr)
        return NSL_RESULT_FAILED;
    pFile->SetTag(kFileTag);
    if (pFile->SetAttribute(kPathAttribute, pszName != nullptr ? pszName : L"") != NSL_RESULT_SUCCESS ||
        pDirectory->AddContent(pFile) != NSL_RESULT_SUCCESS) {
        // The new element belongs to this function until AddContent succeeds, so both failures
        // must free it here.
        delete pFile;
        return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}
