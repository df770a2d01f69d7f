// QordaArchiveList: the tree of files and directories an archive is to hold,
// with each file's encoding and password, kept with a current directory so
// that entries can be added level by level, and loaded from and saved to an
// XML document through the description tree.
//
// XML form: a "file" element per file (attributes "name", "encoding",
// "password") and a "directory" element per directory (attribute "name",
// holding the elements of its entries); the root's entries are the child
// elements of the document.  Element names and encoding keywords are read
// ignoring ASCII case; elements of other names are skipped with everything
// inside them.  Saved documents are Shift-JIS with a declaration naming it.
//
// The directory and entry classes are published as the list's member types
// QordaArchiveList::NDirectory and QordaArchiveList::NFileEntry, which are
// also the class-name texts of their records.  No lock: one thread at a time.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "base/nsl_result.h"

class NSLFileObject;
class NDescription;
class NQordaArchiveListEntry;

// The owned entries of one directory in the order they were added.  Deleting
// a directory deletes its entries and, through them, their sub-directories.
class NSL_EXPORT NQordaArchiveListDirectory : public NObjArray<NQordaArchiveListEntry>
{
    NSL_DECLARE_RUNTIME_CLASS(NQordaArchiveListDirectory)

public:
    explicit NQordaArchiveListDirectory(NQordaArchiveListDirectory *pParent = nullptr) : m_pParent(pParent) {}

    // The directory holding this one; null for the root.
    NQordaArchiveListDirectory *GetParent() const { return m_pParent; }

    // The first entry whose name equals the given one with ASCII letters
    // folded (the archive's name comparison), or null.
    NQordaArchiveListEntry *FindEntry(const char *pszName) const;

protected:
    friend class QordaArchiveList;

    NQordaArchiveListDirectory *m_pParent;    // not owned
};

class NSL_EXPORT NQordaArchiveListEntry : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NQordaArchiveListEntry)

public:
    enum : uint32_t
    {
        attributeDirectory = 0x10,
    };

    NQordaArchiveListEntry() : m_nAttribute(0), m_nEncoding(0), m_pSubDirectory(nullptr) {}
    virtual ~NQordaArchiveListEntry();
    NQordaArchiveListEntry(const NQordaArchiveListEntry &) = delete;
    NQordaArchiveListEntry &operator=(const NQordaArchiveListEntry &) = delete;

    bool IsDirectory() const { return (m_nAttribute & attributeDirectory) != 0 && m_pSubDirectory != nullptr; }

    NString m_Name;                                 // ANSI code page
    uint32_t m_nAttribute;                          // 0x10 for a directory, 0 for a file
    uint32_t m_nEncoding;                           // archive encoding code; 0 for directories
    NString m_Password;                             // ANSI; empty when none
    NQordaArchiveListDirectory *m_pSubDirectory;    // owned; null for a file
};

class NSL_EXPORT QordaArchiveList : public NQordaArchiveListDirectory
{
    NSL_DECLARE_RUNTIME_CLASS(QordaArchiveList)

public:
    typedef NQordaArchiveListDirectory NDirectory;
    typedef NQordaArchiveListEntry NFileEntry;

    QordaArchiveList();
    virtual ~QordaArchiveList();
    QordaArchiveList(const QordaArchiveList &) = delete;
    QordaArchiveList &operator=(const QordaArchiveList &) = delete;

    // Reads the rest of the file from its current position and replaces the
    // list by the one it describes.  A file that cannot be read whole or
    // does not parse leaves the list as it was; the parser's result (or 1)
    // is returned.
    NSLResult LoadDescription(NSLFileObject *pFile);
    // Writes the list as a Shift-JIS XML document; 0, or the writer's
    // failure (1 after a short write or for directories nested deeper than
    // the description text allows).
    NSLResult SaveDescription(NSLFileObject *pFile);

    // Deletes every entry; the root becomes current.
    void Clear();
    // Adds a file entry (a null password means none) or an empty directory
    // entry to the current directory; the new directory does not become
    // current.  1 when the memory ran out (nothing is added).
    // Encodings are the archive's codes (QordaArchive::encodingRaw and so on).
    NSLResult AppendFile(const char *pszName, uint32_t nEncoding, const char *pszPassword);
    NSLResult AppendDirectory(const char *pszName);
    // Makes the first entry of the current directory with that name (ASCII
    // case ignored) current when it is a directory; 1, with nothing
    // changed, when it is missing or a file.
    NSLResult EnterDirectory(const char *pszName);
    // The parent becomes current (the root stays current); 0.
    NSLResult LeaveDirectory();
    // The path of the current directory: each level's name followed by a
    // backslash, empty at the root.
    void CurrentPath(NString &path) const;
    // Starts at the root and enters each backslash-separated component; a
    // component that cannot be entered returns 1 and leaves the directory
    // reached so far current.
    NSLResult GoToPath(const char *pszPath);

    NDirectory *GetCurrentDirectory() const { return m_pCurrent; }

    // The code of an encoding keyword (ASCII case ignored); 0 for a null,
    // empty or unknown keyword.  The second form says whether it was known.
    static uint32_t EncodingFromKeyword(const wchar_t *pszKeyword);
    static bool LookUpEncodingKeyword(const wchar_t *pszKeyword, uint32_t *pnEncoding);
    // The keyword of an encoding code; null for a code outside the table.
    static const wchar_t *KeywordOfEncoding(uint32_t nEncoding);

private:
    static NSLResult FillDirectory(NDirectory *pDirectory, const NDescription &node);
    static NSLResult DescribeDirectory(const NDirectory *pDirectory, NDescription &node, int nDepth);

    NDirectory *m_pCurrent;    // this object or one of its sub-directories
};
