// Applying a patch archive to a game folder.
//
// The walk copies every file entry of the archive's current directory over
// the file of the same name in the folder and recurses into sub-directory
// entries, whose folders must already exist (they are never created).  A
// file is first written to a temporary file in its own folder; only when
// its length and its check value are right does it replace the target, so
// a failure leaves the old file as it was and no temporary file behind.
// Files replaced before a failure stay replaced.
//
// Each folder level updates the install log "uninst.log" of that very
// folder, when it has one that reads without error: every file written is
// recorded under the log's `directory` element for the folder, and the
// log is written back (to a temporary file that then replaces it) when the
// whole level succeeded.
//
// The program runs elevated and the entry names come from the archive, so
// every name must pass the archive's entry-name rule
// (QordaArchive::IsValidEntryName), two entries of one directory must not
// name one file (equal ignoring case: checked for the whole tree before
// anything is written), and every final path must lie inside the install
// folder.
#pragma once

#include "base/ngen_string.h"
#include "base/nsl_result.h"

class QordaArchive;

// Applies the archive's current directory to the folder (ending with "\").
// The archive ends on the directory it started on.  0 on success, 1 at the
// first failure.
NSLResult ApplyArchiveFolder(QordaArchive &archive, const NString &folder, const NString &installFolder);

// True when the path lies inside the folder (both made absolute first; the
// folder itself does not count).
bool IsPathInsideFolder(const wchar_t *pszPath, const wchar_t *pszFolder);
// Replaces the target with the source file (same folder), writing through.
NSLResult ReplaceFileWith(const wchar_t *pszSource, const wchar_t *pszTarget);
