// NInstallLog: the install log "uninst.log" of one game folder, as a
// description tree.
//
// The installer records what it installed under `setup`: `directory`
// elements with a `path` attribute (a full folder path without trailing
// "\" directly below `setup`, a path relative to the parent's inside
// another `directory`) holding `file` elements with a `path` attribute (a
// bare file name).  Other elements are kept as they are.  The patch adds a
// `file` element for every file it writes into a logged folder.  Paths
// compare with ASCII letters folded and nothing else.
#pragma once

#include "base/ndescription.h"

class NSLFileObject;

class NSL_EXPORT NInstallLog : public NDescription
{
    NSL_DECLARE_RUNTIME_CLASS(NInstallLog)

public:
    NInstallLog();
    virtual ~NInstallLog();

    // Reads the whole file and parses it; the character code comes from the
    // XML declaration (UTF-8 without one).  0 only when the file was read
    // to its end and parsed without error; the tree is then complete.
    NSLResult ReadLog(NSLFileObject *pFile);
    // Writes the log with the XML declaration, in UTF-8, at the file's
    // position.
    NSLResult WriteLog(NSLFileObject *pFile);

    // The `directory` element that describes the folder (UTF-16, without
    // trailing "\"), or null.
    NDescription *FindDirectory(const wchar_t *pszPath) const;
    // The `directory` element for a path below the element, or null.  An
    // element's path matches the whole path, or a leading part of it that
    // ends at a "\" (the rest is then looked up below the element).
    static NDescription *FindDirectoryIn(const NDescription *pElement, const wchar_t *pszPath);
    // Adds a `file` element for the name unless the element lists it; 1 when
    // the element cannot be added.
    static NSLResult AddFile(NDescription *pDirectory, const wchar_t *pszName);
};

// Three-way comparison of UTF-16 texts with 'a'-'z' folded to 'A'-'Z' and
// every other unit unchanged; a null text equals an empty one.
int CompareStringNoCase(const wchar_t *pszA, const wchar_t *pszB);
