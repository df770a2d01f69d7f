/*
 * Builds a tree of named entries and walks it with one cursor, m_pCurrent. Appending hangs a new
 * entry under the cursor, while entering, leaving or following a path only moves it. Loading goes
 * from file bytes to a stream, a parsed document and a separate tree, whose entries then replace
 * the old ones; saving goes from the tree to a document and then to the file. Ownership runs
 * downwards from directory to entry to sub-directory, and parent pointers own nothing, so code
 * that moves or deletes entries must also mend the parents and the cursor.
 */
#include "codec/qorda_archive_list.h"

#include "base/ndescription.h"
#include "base/nqorda_file_name.h"
#include "base/nsl_text_encoding.h"
#include "base/nsl_win32.h"
#include "base/nstream_buffer.h"
#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"

// The records carry the names under which the list publishes the classes.
const NSLRuntimeClass NQordaArchiveListDirectory::m_RuntimeClass = {"QordaArchiveList::NDirectory",
                                                                   &NPtrArray::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NQordaArchiveListDirectory, NPtrArray)
NSL_IMPLEMENT_QUERIES_(NQordaArchiveListDirectory)

const NSLRuntimeClass NQordaArchiveListEntry::m_RuntimeClass = {"QordaArchiveList::NFileEntry",
                                                               &NSLObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NQordaArchiveListEntry, NSLObject)
NSL_IMPLEMENT_QUERIES_(NQordaArchiveListEntry)

NSL_IMPLEMENT_RUNTIME_CLASS(QordaArchiveList, NQordaArchiveListDirectory)

namespace {

struct EncodingKeyword
{
    const wchar_t *m_pszKeyword;
    uint32_t m_nEncoding;
};

// One table serves both directions: loading turns a keyword into its code, saving a code into its
// keyword. Keywords and codes must each stay unique, since the first match wins.
const EncodingKeyword kEncodingKeywords[] = {
    {L"raw", QordaArchive::encodingRaw},
    {L"qorda_code", QordaArchive::encodingQordaCode},
    {L"bshf_crypt", QordaArchive::encodingBshfCrypt},
    {L"qorda_crypt", QordaArchive::encodingQordaCrypt},
    {L"crypt32", QordaArchive::encodingCrypt32},
    {L"qorda_crypt32", QordaArchive::encodingQordaCrypt32},
};

const wchar_t kFileTag[] = L"file";
const wchar_t kDirectoryTag[] = L"directory";
const wchar_t kNameAttribute[] = L"name";
const wchar_t kEncodingAttribute[] = L"encoding";
const wchar_t kPasswordAttribute[] = L"password";

// The list is read and written as Shift-JIS text: automatic dialect on
// reading, declaration and XML on writing.
const int kDescriptionEncoding = NSL_ENCODING_SHIFT_JIS;

// Description texts are parsed from one string whose length is a signed
// 32-bit count.
const uint64_t kMaxDescriptionBytes = 0x7FFFFFFF;
const uint32_t kReadPiece = 65536;

// A new entry; null when the memory ran out.
NQordaArchiveListEntry *NewEntry(const char *pszName, uint32_t nAttribute, uint32_t nEncoding,
                                 const char *pszPassword)
{
    NQordaArchiveListEntry *pEntry = new NQordaArchiveListEntry;
    if (pEntry == nullptr)
        return nullptr;
    // A null name becomes the empty string, so the entry is still made.
    pEntry->m_Name = pszName != nullptr ? pszName : "";
    pEntry->m_nAttribute = nAttribute;
    pEntry->m_nEncoding = nEncoding;
    if (pszPassword != nullptr && pszPassword[0] != 0)
        pEntry->m_Password = pszPassword;
    return pEntry;
}

// A new directory entry with an empty sub-directory below the parent; null
// when the memory ran out.
NQordaArchiveListEntry *NewDirectoryEntry(const char *pszName, NQordaArchiveListDirectory *pParent)
{
    NQordaArchiveListEntry *pEntry = NewEntry(pszName, NQordaArchiveListEntry::attributeDirectory, 0, nullptr);
    if (pEntry == nullptr)
        return nullptr;
    // IsDirectory needs both the attribute bit and this pointer, so an entry that lacks its
    // sub-directory is deleted rather than handed out.
    pEntry->m_pSubDirectory = new NQordaArchiveListDirectory(pParent);
    if (pEntry->m_pSubDirectory == nullptr) {
        delete pEntry;
        return nullptr;
    }
    return pEntry;
}

// Appends the entry, which the directory then owns; deletes it and fails
// when the slot could not be had.
NSLResult AddEntry(NQordaArchiveListDirectory *pDirectory, NQordaArchiveListEntry *pEntry)
{
    // Takes the null of a failed NewEntry or NewDirectoryEntry, so callers can nest the calls
    // without a check of their own.
    if (pEntry == nullptr)
        return NSL_RESULT_FAILED;
    if (pDirectory->Add(pEntry) < 0) {
        delete pEntry;
        return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

// An attribute's value in the ANSI code page (empty when missing).
NString AnsiAttribute(const NDescription &node, const wchar_t *pszName)
{
    NWideString value = node.GetAttribute(pszName);
    const wchar_t *p = value;
    return (p != nullptr && p[0] != 0) ? NString(p) : NString();
}

// Widens an ANSI value, the reverse of AnsiAttribute. An empty value is still set as an attribute,
// so a caller that wants it left out must test first, as DescribeDirectory does for passwords.
NSLResult SetAnsiAttribute(NDescription &node, const wchar_t *pszName, const NString &value)
{
    const char *p = value;
    NWideString wide(p != nullptr ? p : "");
    const wchar_t *pw = wide;
    return node.SetAttribute(pszName, pw != nullptr ? pw : L"");
}

} // namespace

// ---- Directory ---------------------------------------------------------

NQordaArchiveListEntry *NQordaArchiveListDirectory::FindEntry(const char *pszName) const
{
    for (uint32_t i = 0; i < GetSize(); ++i) {
        NQordaArchiveListEntry *pEntry = GetAt(i);
        // Entries are tried from index 0 up and appending does not look for equal names, so of two
        // such entries only the first is found.
        if (pEntry != nullptr && NQordaFileName(pEntry->m_Name).Compare(pszName) == 0)
            return pEntry;
    }
    return nullptr;
}

NQordaArchiveListEntry::~NQordaArchiveListEntry()
{
    // The sub-directory deletes its own entries in turn, so this one delete takes down a whole
    // branch; for a file the pointer is null and nothing happens.
    delete m_pSubDirectory;
}

// ---- List --------------------------------------------------------------

QordaArchiveList::QordaArchiveList() : m_pCurrent(this) {}

// m_pCurrent is not deleted here: it is this object or a directory the tree owns.
QordaArchiveList::~QordaArchiveList() {}

// Failure also sets the code, to 0, so the caller's variable has a value either way; a null
// pnEncoding merely asks whether the keyword exists.
bool QordaArchiveList::LookUpEncodingKeyword(const wchar_t *pszKeyword, uint32_t *pnEncoding)
{
    if (pszKeyword != nullptr && pszKeyword[0] != 0) {
        for (const EncodingKeyword &k : kEncodingKeywords) {
            if (NWideString::CompareNoCaseText(pszKeyword, k.m_pszKeyword) == 0) {
                if (pnEncoding != nullptr)
                    *pnEncoding = k.m_nEncoding;
                return true;
            }
        }
    }
    if (pnEncoding != nullptr)
        *pnEncoding = 0;
    return false;
}

uint32_t QordaArchiveList::EncodingFromKeyword(const wchar_t *pszKeyword)
{
    uint32_t nEncoding = 0;
    LookUpEncodingKeyword(pszKeyword, &nEncoding);
    return nEncoding;
}

const wchar_t *QordaArchiveList::KeywordOfEncoding(uint32_t nEncoding)
{
    for (const EncodingKeyword &k : kEncodingKeywords) {
        if (k.m_nEncoding == nEncoding)
            return k.m_pszKeyword;
    }
    return nullptr;
}

void QordaArchiveList::Clear()
{
    RemoveAll();
    // The cursor may have stood in a sub-directory that RemoveAll has just deleted, so it must
    // return to the root before it is used again.
    m_pCurrent = this;
}

NSLResult QordaArchiveList::AppendFile(const char *pszName, uint32_t nEncoding, const char *pszPassword)
{
    return AddEntry(m_pCurrent, NewEntry(pszName, 0, nEncoding, pszPassword));
}

NSLResult QordaArchiveList::AppendDirectory(const char *pszName)
{
    // The current directory becomes both the owner of the entry and the parent of its
    // sub-directory. The two must agree, because CurrentPath looks for each level among its
    // parent's entries.
    return AddEntry(m_pCurrent, NewDirectoryEntry(pszName, m_pCurrent));
}

NSLResult QordaArchiveList::EnterDirectory(const char *pszName)
{
    NFileEntry *pEntry = m_pCurrent->FindEntry(pszName);
    // Only the first match is looked at, so a file hides a directory of the same name added after
    // it.
    if (pEntry == nullptr || !pEntry->IsDirectory())
        return NSL_RESULT_FAILED;
    m_pCurrent = pEntry->m_pSubDirectory;
    return NSL_RESULT_SUCCESS;
}

NSLResult QordaArchiveList::LeaveDirectory()
{
    if (m_pCurrent->GetParent() != nullptr)
        m_pCurrent = m_pCurrent->GetParent();
    return NSL_RESULT_SUCCESS;
}

void QordaArchiveList::CurrentPath(NString &path) const
{
    path = "";
    // Directories do not know their own names, so each level is found by pointer in its parent and
    // its name put in front. With b current inside a, the path grows from "b\" to "a\b\".
    for (const NDirectory *pLevel = m_pCurrent; pLevel->GetParent() != nullptr; pLevel = pLevel->GetParent()) {
        const NDirectory *pParent = pLevel->GetParent();
        for (uint32_t i = 0; i < pParent->GetSize(); ++i) {
            const NFileEntry *pEntry = pParent->GetAt(i);
            if (pEntry != nullptr && pEntry->m_pSubDirectory == pLevel) {
                path = pEntry->m_Name + "\\" + path;
                break;
            }
        }
    }
}

// Scans for backslashes and enters each component as it ends. "a\b" enters a at the backslash and
// b at the terminator; "a\" ends in a, so a path from CurrentPath is accepted; "\a" fails at its
// empty first component with the root current.
NSLResult QordaArchiveList::GoToPath(const char *pszPath)
{
    m_pCurrent = this;
    if (pszPath == nullptr)
        return NSL_RESULT_SUCCESS;
    const char *pStart = pszPath;
    const char *p = pszPath;
    for (;;) {
        if (*p == '\\' || *p == 0) {
            // The text after the last backslash counts only when it is not
            // empty; every component before a backslash counts, and an empty
            // one matches nothing.
            if (*p == '\\' || p != pStart) {
                NString component(pStart, static_cast<int>(p - pStart));
                const char *pszComponent = component;
                if (p == pStart || EnterDirectory(pszComponent != nullptr ? pszComponent : "") != 0)
                    return NSL_RESULT_FAILED;
            }
            if (*p == 0)
                return NSL_RESULT_SUCCESS;
            pStart = ++p;
        } else if (::IsDBCSLeadByte(static_cast<BYTE>(*p)) && p[1] != 0) {
            // The second byte of a double-byte character can have the value of a backslash, so
            // both bytes are skipped together. The test of p[1] keeps a lone lead byte at the end
            // from carrying the scan past the terminator.
            p += 2;
        } else {
            ++p;
        }
    }
}

// ---- XML form ----------------------------------------------------------

NSLResult QordaArchiveList::FillDirectory(NDirectory *pDirectory, const NDescription &node)
{
    for (int32_t i = 0; i < node.GetContentCount(); ++i) {
        const NDescription *pChild = node.GetContentAt(i);
        if (pChild == nullptr)
            continue;
        const wchar_t *pszTag = pChild->GetTag();
        if (NDescription::TagEquals(pszTag, kFileTag)) {
            NString name = AnsiAttribute(*pChild, kNameAttribute);
            NString password = AnsiAttribute(*pChild, kPasswordAttribute);
            NWideString keyword = pChild->GetAttribute(kEncodingAttribute);
            // A missing or unknown encoding keyword gives code 0 and does not fail the load.
            NFileEntry *pEntry = NewEntry(name, 0, EncodingFromKeyword(keyword), password);
            if (AddEntry(pDirectory, pEntry) != NSL_RESULT_SUCCESS)
                return NSL_RESULT_FAILED;
        } else if (NDescription::TagEquals(pszTag, kDirectoryTag)) {
            NString name = AnsiAttribute(*pChild, kNameAttribute);
            NFileEntry *pEntry = NewDirectoryEntry(name, pDirectory);
            // The entry joins the tree before its contents are read, so a failure further down
            // leaves nothing loose: the caller's root owns all that was built. A null entry also
            // stops here, before its sub-directory is used.
            if (AddEntry(pDirectory, pEntry) != NSL_RESULT_SUCCESS)
                return NSL_RESULT_FAILED;
            // The reader bounds the document's nesting, so this recursion
            // is bounded too.
            if (FillDirectory(pEntry->m_pSubDirectory, *pChild) != NSL_RESULT_SUCCESS)
                return NSL_RESULT_FAILED;
        }
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult QordaArchiveList::LoadDescription(NSLFileObject *pFile)
{
    if (pFile == nullptr)
        return NSL_RESULT_INVALID_PARAMETER;
    uint64_t nLength = pFile->GetLargeLength();
    uint64_t nPosition = pFile->GetLargePosition();
    // A position at or past the end counts as nothing left; the plain unsigned difference would
    // wrap to a huge length.
    uint64_t nRest = nLength > nPosition ? nLength - nPosition : 0;
    if (nRest > kMaxDescriptionBytes)
        return NSL_RESULT_FAILED;
    NStreamBuffer stream;
    while (nRest > 0) {
        // With 70000 bytes left, the pieces are 65536 and then 4464.
        uint32_t nPiece = nRest < kReadPiece ? static_cast<uint32_t>(nRest) : kReadPiece;
        uint8_t *pBuffer = stream.PutBuffer(nPiece);
        if (pBuffer == nullptr)
            return NSL_RESULT_FAILED;
        uint32_t nRead = pFile->Read(pBuffer, nPiece);
        stream.CommitBuffer(nRead);
        // A file shorter than its length says is not taken as complete.
        if (nRead != nPiece)
            return NSL_RESULT_FAILED;
        nRest -= nPiece;
    }

    NDescription document;
    NSLResult result = document.ReadDescription(stream, NDescription::readAutomatic, kDescriptionEncoding);
    if (result != NSL_RESULT_SUCCESS)
        return result;

    // The new tree is built apart so that a failure keeps the old list.
    NDirectory root;
    if (FillDirectory(&root, document) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    // The old entries step aside first; when the new ones cannot take
    // their place they come back into the buffer they left, which needs no
    // allocation.
    NDirectory previous;
    if (!previous.MoveArray(0, *this))
        return NSL_RESULT_FAILED;
    // On success the old entries stay in the local directory and are deleted with it on return;
    // until then they can still be put back.
    if (!MoveArray(0, root)) {
        MoveArray(0, previous);
        return NSL_RESULT_FAILED;
    }
    // The old cursor may point into the entries about to be deleted.
    m_pCurrent = this;
    for (uint32_t i = 0; i < GetSize(); ++i) {
        NFileEntry *pEntry = GetAt(i);
        // The top-level sub-directories were built with the local root as parent, and that object
        // ends with this call. Deeper levels need no change, since their parents are heap
        // directories that did not move.
        if (pEntry != nullptr && pEntry->m_pSubDirectory != nullptr)
            pEntry->m_pSubDirectory->m_pParent = this;
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult QordaArchiveList::DescribeDirectory(const NDirectory *pDirectory, NDescription &node, int nDepth)
{
    // The list's root is depth 0 and each sub-directory adds 1. The check comes before the entries
    // are looked at, so even an empty directory beyond the limit fails the save, and the recursion
    // stays bounded.
    if (nDepth > NDescription::kMaxNestingDepth)
        return NSL_RESULT_FAILED;
    for (uint32_t i = 0; i < pDirectory->GetSize(); ++i) {
        const NFileEntry *pEntry = pDirectory->GetAt(i);
        if (pEntry == nullptr)
            continue;
        NDescription *pChild = node.CreateDescription();
        if (pChild == nullptr)
            return NSL_RESULT_FAILED;
        if (node.AddContent(pChild) != NSL_RESULT_SUCCESS) {
            // The node takes the child over only when AddContent succeeds; until then it must be
            // freed here.
            delete pChild;
            return NSL_RESULT_FAILED;
        }
        NSLResult result;
        if (pEntry->IsDirectory()) {
            pChild->SetTag(kDirectoryTag);
            result = SetAnsiAttribute(*pChild, kNameAttribute, pEntry->m_Name);
            if (result == NSL_RESULT_SUCCESS)
                result = DescribeDirectory(pEntry->m_pSubDirectory, *pChild, nDepth + 1);
        } else {
            pChild->SetTag(kFileTag);
            result = SetAnsiAttribute(*pChild, kNameAttribute, pEntry->m_Name);
            // A code without a keyword is saved without the attribute, so it comes back as 0 when
            // loaded.
            const wchar_t *pszKeyword = KeywordOfEncoding(pEntry->m_nEncoding);
            if (result == NSL_RESULT_SUCCESS && pszKeyword != nullptr)
                result = pChild->SetAttribute(kEncodingAttribute, pszKeyword);
            if (result == NSL_RESULT_SUCCESS && !pEntry->m_Password.IsEmpty())
                result = SetAnsiAttribute(*pChild, kPasswordAttribute, pEntry->m_Password);
        }
        if (result != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult QordaArchiveList::SaveDescription(NSLFileObject *pFile)
{
    if (pFile == nullptr)
        return NSL_RESULT_INVALID_PARAMETER;
    NDescription document;
    // The whole document is built before anything is written, so a failure here leaves the file
    // untouched.
    if (DescribeDirectory(this, document, 0) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    return document.WriteDescription(pFile, 0, NDescription::writeDeclaredXml, kDescriptionEncoding);
}
