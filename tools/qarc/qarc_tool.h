// qarc: the command-line archive tool.  It builds an ORV archive from a
// folder or from an archive-list XML document, lists an archive and extracts
// it.  Each operation reports failures as lines naming the file and the
// cause and returns a nonzero exit code; the program's main only gathers its
// arguments and hands them to Run.
#pragma once

#include <cstdint>
#include <string>

class QordaArchiveList;

namespace Qarc {

// Exit codes.
enum : int
{
    exitSuccess = 0,
    exitFailure = 1,
    exitUsage = 2,
};

// The environment variable a password may come from, so that it need not
// appear on a command line that other users can see.
extern const wchar_t kPasswordVariable[];

// Where the tool's lines go.
class Output
{
public:
    virtual ~Output() {}
    // A line of the tool's normal output (a listing line, a summary).
    virtual void Print(const std::wstring &line) = 0;
    // A line of error text.
    virtual void Error(const std::wstring &line) = 0;
};

// Standard output and standard error: console windows get UTF-16 text,
// redirected streams the ANSI code page.
class ConsoleOutput : public Output
{
public:
    void Print(const std::wstring &line) override;
    void Error(const std::wstring &line) override;
};

// Runs the tool: argv[0] is the program's name, argv[1] the command.
int Run(int argc, const wchar_t *const *argv, Output &output);

// The operations behind the commands.  A null password means none; the
// list form uses it for entries whose list names no password of their own,
// and takes the files from the root folder (the list's own folder when
// null).  A failed creation leaves an archive already at that path as it
// was.
int CreateFromFolder(const wchar_t *pszArchive, const wchar_t *pszFolder, uint32_t nEncoding,
                     const wchar_t *pszPassword, Output &output);
int CreateFromList(const wchar_t *pszArchive, const wchar_t *pszList, const wchar_t *pszRoot,
                   const wchar_t *pszPassword, Output &output);
// Lists every entry.  An archive holding two entries of one directory
// whose names are equal ignoring case (they would be one file) is refused,
// naming both, before anything is listed.
int ListArchive(const wchar_t *pszArchive, Output &output);
// Extracts into the folder (made when missing).  Such a pair of entries
// refuses the archive before anything is written; an entry whose name the
// archive's rule refuses stops the extraction before anything is written
// for it; a file whose content fails its check is removed again.
int ExtractArchive(const wchar_t *pszArchive, const wchar_t *pszFolder, const wchar_t *pszPassword,
                   Output &output);

// The archive list a folder's tree gives: every file with the encoding and
// no password of its own.
int ListFolder(const wchar_t *pszFolder, uint32_t nEncoding, QordaArchiveList &list, Output &output);

} // namespace Qarc
