/*
 * Turns an argument list into one of three jobs, create, list or extract, and returns the exit
 * code. Run checks which options go together and calls one operation. Creating first forms a
 * QordaArchiveList from a folder or an XML file, whose tree ArchiveWriter then stores;
 * ArchiveReader serves the other two jobs. Both walk directories recursively by moving the
 * position inside one QordaArchive, so a successful descent needs its ascent before the next
 * sibling is handled. A failure is reported through Reporter where it is found, and its exit code
 * then ends the walk.
 */
#include "tools/qarc/qarc_tool.h"

#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"
#include "codec/qorda_archive_list.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

namespace Qarc {

const wchar_t kPasswordVariable[] = L"QARC_PASSWORD";

namespace {

const wchar_t kProgram[] = L"qarc";
// Entry contents move in pieces of this size, as the patch program copies
// them.
const uint32_t kCopyPiece = 65536;
// Directory levels beyond this are refused, so that a hostile archive or a
// looping folder link cannot exhaust the stack.
const int kMaxDepth = 256;
const uint32_t kDefaultEncoding = QordaArchive::encodingQordaCode;

// Goes to standard output for the help command and to the error output after a usage error. The
// default encoding and the keywords named here are plain text, so they must be kept in step with
// kDefaultEncoding and the keywords QordaArchiveList knows.
const wchar_t kUsage[] =
    L"usage:\n"
    L"  qarc create ARCHIVE FOLDER [--encoding NAME] [--password TEXT]\n"
    L"      builds ARCHIVE from the files and folders inside FOLDER, each file\n"
    L"      stored with the encoding NAME (default qorda_code)\n"
    L"  qarc create ARCHIVE --list LIST.xml [--root FOLDER] [--password TEXT]\n"
    L"      builds ARCHIVE from an archive list; each file gets the encoding and\n"
    L"      password the list gives it, its content comes from FOLDER (default:\n"
    L"      the list's own folder)\n"
    L"  qarc list ARCHIVE\n"
    L"      shows every entry with its encoding, size and time\n"
    L"  qarc extract ARCHIVE FOLDER [--password TEXT]\n"
    L"      writes every entry below FOLDER, decoding and checking it\n"
    L"\n"
    L"encodings: raw, qorda_code, bshf_crypt, qorda_crypt, crypt32, qorda_crypt32\n"
    L"The password may instead be given in the environment variable QARC_PASSWORD,\n"
    L"which other users cannot see as they can see a command line; --password\n"
    L"takes precedence.  With --list it applies to the files for which the list\n"
    L"names no password.\n"
    L"The exit code is 0 on success, 1 on any failure and 2 for a wrong command.\n";

// ---- Texts ---------------------------------------------------------------

std::wstring FromAnsi(const char *pszText)
{
    if (pszText == nullptr || pszText[0] == 0)
        return std::wstring();
    // The length -1 makes the count include the terminating zero: "ab" needs 3, so the string is
    // made 3 long, filled, and cut back to 2. A count of 0 is a failed conversion and 1 an empty
    // text; both give an empty string, so the caller cannot tell them apart.
    int n = ::MultiByteToWideChar(CP_ACP, 0, pszText, -1, nullptr, 0);
    if (n <= 1)
        return std::wstring();
    std::wstring text(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, pszText, -1, &text[0], n);
    text.resize(static_cast<size_t>(n - 1));
    return text;
}

// The text in the ANSI code page; false when a character has no exact
// form there (the archive keeps names and passwords in that code page).
bool ToAnsi(const std::wstring &text, std::string &out)
{
    out.clear();
    if (text.empty())
        return true;
    // The length is passed explicitly, so n counts bytes without a terminating zero; in a
    // double-byte code page it can exceed the number of characters. WC_NO_BEST_FIT_CHARS keeps
    // Windows from choosing a look-alike character, which would store a different name without
    // notice.
    BOOL bDefaultUsed = FALSE;
    int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), static_cast<int>(text.size()),
                                  nullptr, 0, nullptr, &bDefaultUsed);
    if (n <= 0 || bDefaultUsed)
        return false;
    out.assign(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), static_cast<int>(text.size()), &out[0], n,
                          nullptr, &bDefaultUsed);
    // Converting back and comparing is the final test of exactness. Because c_str() ends at the
    // first zero, a text with a zero character inside comes back shorter and is refused too. After
    // a false return the content of out must not be used.
    return !bDefaultUsed && FromAnsi(out.c_str()) == text;
}

// The system's text for an error code, on one line.
std::wstring SystemErrorText(DWORD dwError)
{
    wchar_t *pszText = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER Windows allocates the text and stores its address
    // through the buffer parameter, hence the cast; LocalFree releases it below.
    // FORMAT_MESSAGE_IGNORE_INSERTS is needed because no arguments are passed for marks such as
    // %1.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, dwError, 0, reinterpret_cast<wchar_t *>(&pszText), 0, nullptr);
    std::wstring text;
    if (n > 0 && pszText != nullptr)
        text.assign(pszText, n);
    if (pszText != nullptr)
        ::LocalFree(pszText);
    // On an English system code 5 gives "Access is denied." with a line break; the end is trimmed
    // here and the result reads "Access is denied (system error 5)".
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.pop_back();
    for (wchar_t &ch : text) {
        if (ch == L'\r' || ch == L'\n')
            ch = L' ';
    }
    wchar_t szCode[32];
    swprintf(szCode, 32, L"system error %lu", static_cast<unsigned long>(dwError));
    // A code the system has no text for still gives its number.
    return text.empty() ? std::wstring(szCode) : text + L" (" + szCode + L")";
}

std::wstring LastErrorText()
{
    // Reads the calling thread's last error, so it has to run before another system call can
    // change it. Code that must clean up first saves the text or the code beforehand.
    return SystemErrorText(::GetLastError());
}

std::wstring Join(const std::wstring &folder, const std::wstring &name)
{
    if (folder.empty())
        return name;
    wchar_t last = folder.back();
    // Nothing is inserted after a colon: "C:" and "a.txt" give "C:a.txt", which is relative to the
    // current folder of that drive, while a backslash would make it a path from the drive's root.
    if (last == L'\\' || last == L'/' || last == L':')
        return folder + name;
    return folder + L"\\" + name;
}

// The folder part of a path ("." when it has none).
std::wstring FolderOf(const std::wstring &path)
{
    size_t n = path.find_last_of(L"\\/:");
    if (n == std::wstring::npos)
        return L".";
    // The colon stays part of the result: "C:list.xml" gives "C:", to which Join then adds names
    // without a separator.
    if (path[n] == L':')
        return path.substr(0, n + 1);
    return n == 0 ? path.substr(0, 1) : path.substr(0, n);
}

// ---- Reporting -------------------------------------------------------------

class Reporter
{
public:
    // Only a reference is kept, so the Output must outlive the Reporter and the reader or writer
    // that uses it.
    explicit Reporter(Output &output) : m_output(output) {}

    // "qarc: FILE: cause"; returns the failure exit code.
    int Fail(const std::wstring &file, const std::wstring &cause)
    {
        m_output.Error(std::wstring(kProgram) + L": " + file + L": " + cause);
        return exitFailure;
    }
    // The archive's own cause when it gave one.
    int FailArchive(const std::wstring &file, const QordaArchive &archive, const wchar_t *pszWhat)
    {
        std::wstring cause = pszWhat;
        // The cause is ANSI text belonging to the archive object, so it is fetched before the
        // caller makes another archive call.
        const char *pszError = archive.GetErrorText();
        if (pszError != nullptr && pszError[0] != 0)
            cause += L": " + FromAnsi(pszError);
        return Fail(file, cause);
    }
    void Print(const std::wstring &line) { m_output.Print(line); }

private:
    Output &m_output;
};

// ---- Files -----------------------------------------------------------------

// Opens a file by its UTF-16 path as an engine file object.
bool OpenFileW(NRawFile &file, const std::wstring &path, uint32_t nOpenFlags)
{
    // Translates the engine's flags into those of CreateFileW. A share flag that is not passed
    // stays off: with shareRead alone others can read the file but not write it while it is open,
    // and with neither flag they can do neither.
    DWORD access = 0;
    if ((nOpenFlags & NSLFileObject::modeRead) != 0)
        access |= GENERIC_READ;
    if ((nOpenFlags & NSLFileObject::modeWrite) != 0)
        access |= GENERIC_WRITE;
    DWORD share = 0;
    if ((nOpenFlags & NSLFileObject::shareRead) != 0)
        share |= FILE_SHARE_READ;
    if ((nOpenFlags & NSLFileObject::shareWrite) != 0)
        share |= FILE_SHARE_WRITE;
    // modeCreate empties a file that exists already; without it the file must exist.
    DWORD disposition = (nOpenFlags & NSLFileObject::modeCreate) != 0 ? CREATE_ALWAYS : OPEN_EXISTING;
    HANDLE hFile = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    bool bOpened = file.OpenHandle(hFile, nOpenFlags) == NSL_RESULT_SUCCESS;
    // CloseHandle may change the thread's last error, so the code found after OpenHandle is kept
    // and set again for callers that go on to use LastErrorText(). The handle is closed on success
    // and failure alike.
    DWORD dwError = ::GetLastError();
    ::CloseHandle(hFile);
    ::SetLastError(dwError);
    return bOpened;
}

bool IsFolder(const std::wstring &path)
{
    // A path that is missing or cannot be queried counts as no folder.
    DWORD dwAttributes = ::GetFileAttributesW(path.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Makes the folder unless it is one already.
bool MakeFolder(const std::wstring &path)
{
    if (::CreateDirectoryW(path.c_str(), nullptr))
        return true;
    // The query comes after the failed creation, so a folder that was there before, or that
    // another process made in between, counts as success. If a file holds the name, "already
    // exists" would be a puzzling cause, so ERROR_DIRECTORY takes its place. Other codes pass
    // unchanged, for example when the parent is missing, since only the last level is created.
    DWORD dwError = ::GetLastError();
    if (IsFolder(path))
        return true;
    ::SetLastError(dwError == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : dwError);
    return false;
}

QordaArchive::FILE_TIME ArchiveTimeOf(const FILETIME &time)
{
    // Stamps hold local time in whole seconds. If a conversion fails the stamp stays all zero,
    // which SystemTimeOf later treats as no time.
    QordaArchive::FILE_TIME stamp = {};
    FILETIME local;
    SYSTEMTIME st;
    if (::FileTimeToLocalFileTime(&time, &local) && ::FileTimeToSystemTime(&local, &st)) {
        stamp.bytSecond = static_cast<uint8_t>(st.wSecond);
        stamp.bytMinute = static_cast<uint8_t>(st.wMinute);
        stamp.bytHour = static_cast<uint8_t>(st.wHour);
        stamp.bytDayOfWeek = static_cast<uint8_t>(st.wDayOfWeek);
        stamp.bytDay = static_cast<uint8_t>(st.wDay);
        stamp.bytMonth = static_cast<uint8_t>(st.wMonth);
        stamp.wYear = st.wYear;
    }
    return stamp;
}

// A stored time stamp as local SYSTEMTIME; false when it names no valid time
// (archives made without times hold zeros).
bool SystemTimeOf(const QordaArchive::FILE_TIME &stamp, SYSTEMTIME &st)
{
    st = {};
    st.wYear = stamp.wYear;
    st.wMonth = stamp.bytMonth;
    st.wDayOfWeek = stamp.bytDayOfWeek;
    st.wDay = stamp.bytDay;
    st.wHour = stamp.bytHour;
    st.wMinute = stamp.bytMinute;
    st.wSecond = stamp.bytSecond;
    FILETIME ft;
    // The conversion serves only as a validity test: it refuses a month 13 or a 30 February, and
    // its result is dropped. 1601 is the first year a FILETIME can express. The day of the week
    // plays no part in the test.
    return stamp.wYear >= 1601 && ::SystemTimeToFileTime(&st, &ft) != FALSE;
}

std::wstring TimeText(const QordaArchive::FILE_TIME &stamp)
{
    SYSTEMTIME st;
    // The dash is padded so that the path column stays aligned with rows that have a time.
    if (!SystemTimeOf(stamp, st))
        return L"-                  ";
    wchar_t szText[32];
    swprintf(szText, 32, L"%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
             st.wSecond);
    return szText;
}

std::wstring EncodingText(uint32_t nEncoding)
{
    const wchar_t *pszKeyword = QordaArchiveList::KeywordOfEncoding(nEncoding);
    if (pszKeyword != nullptr)
        return pszKeyword;
    wchar_t szCode[16];
    // An encoding without a keyword is shown as eight hex digits, so 18 appears as 0x00000012.
    swprintf(szCode, 16, L"0x%08X", nEncoding);
    return szCode;
}

// The password of the command line, else of the environment; false when it
// cannot be kept in the ANSI code page.
bool ResolvePassword(const wchar_t *pszGiven, std::string &password)
{
    std::wstring text;
    // An option with an empty value still counts as given: "--password=" means no password even
    // when the environment variable is set. If neither source gives one, the text stays empty and
    // the call succeeds.
    if (pszGiven != nullptr) {
        text = pszGiven;
    } else {
        // The first call returns the size with the terminating zero, the second the length without
        // it: for "abc" n is 4 and m is 3. If the variable grew too long between the calls, m is a
        // required size and not a length, and the test below keeps it from being used as one.
        DWORD n = ::GetEnvironmentVariableW(kPasswordVariable, nullptr, 0);
        if (n > 0) {
            std::vector<wchar_t> buffer(n + 1);
            DWORD m = ::GetEnvironmentVariableW(kPasswordVariable, buffer.data(), n + 1);
            if (m > 0 && m <= n)
                text.assign(buffer.data(), m);
        }
    }
    return ToAnsi(text, password);
}

// ---- Creating ----------------------------------------------------------------

class ArchiveWriter
{
public:
    ArchiveWriter(Reporter &reporter, const std::wstring &archivePath, const std::string &fallbackPassword)
        : m_reporter(reporter), m_archivePath(archivePath), m_fallbackPassword(fallbackPassword)
    {
    }

    // Writes the list's tree, with file contents from the root folder, into
    // a new file beside the archive, and puts it in the archive's place
    // only when everything was written.
    int Write(const QordaArchiveList &list, const std::wstring &root)
    {
        // The top level is checked before the temporary file is created, so a bad name or a
        // missing source there leaves nothing on disk.
        QordaArchive::NDirectory rootLevel;
        int nResult = MakeLevelList(list, root, std::wstring(), rootLevel);
        if (nResult != exitSuccess)
            return nResult;

        // Being in the same folder, the file can be put in place by a rename on one volume, and an
        // archive that exists already is untouched until then. It is opened without a share flag,
        // so a second run for the same archive cannot open it at the same time.
        const std::wstring temporary = m_archivePath + L".qarc-new";
        NRawFile file;
        if (!OpenFileW(file, temporary,
                       NSLFileObject::modeCreate | NSLFileObject::modeRead | NSLFileObject::modeWrite))
            return m_reporter.Fail(temporary, L"cannot create: " + LastErrorText());
        nResult = exitSuccess;
        // Opening with an entry list starts a new archive that has this list as its root level.
        // ArchiveReader passes null instead, to open an existing one.
        if (m_archive.Open(&file, &rootLevel) != NSL_RESULT_SUCCESS)
            nResult = m_reporter.FailArchive(m_archivePath, m_archive, L"cannot start the archive");
        if (nResult == exitSuccess)
            nResult = WriteLevel(list, root, std::wstring(), 0);
        if (nResult == exitSuccess) {
            // Closing is part of writing, so its failure keeps the new file from replacing the old
            // archive.
            if (m_archive.Close() != NSL_RESULT_SUCCESS)
                nResult = m_reporter.FailArchive(m_archivePath, m_archive, L"cannot complete the archive");
        } else {
            // The failure is reported already; the unfinished file goes.
            m_archive.Close();
        }
        // The file must be closed before it is moved or deleted: its handle shares nothing, so
        // Windows would refuse both while it is open.
        file.Close();
        if (nResult == exitSuccess &&
            !::MoveFileExW(temporary.c_str(), m_archivePath.c_str(), MOVEFILE_REPLACE_EXISTING))
            nResult = m_reporter.Fail(m_archivePath, L"cannot replace: " + LastErrorText());
        // This also covers a failed move, so no temporary file is left behind on either path.
        if (nResult != exitSuccess)
            ::DeleteFileW(temporary.c_str());
        return nResult;
    }

    // Counts stored files, not directories. The number describes the archive only after Write has
    // succeeded.
    int EntryCount() const { return m_nFiles; }

private:
    // The archive's entry list of one level: names checked, the kind and
    // the time of each entry taken from its source.
    int MakeLevelList(const QordaArchiveList::NDirectory &directory, const std::wstring &folder,
                      const std::wstring &path, QordaArchive::NDirectory &level)
    {
        // The archive takes the complete entry list of a level when that level is started, before
        // any content. Each level of the tree is therefore gone through twice: here for names,
        // kinds and times, then in WriteLevel for the contents.
        for (uint32_t i = 0; i < directory.GetSize(); ++i) {
            const QordaArchiveList::NFileEntry *pEntry = directory.GetAt(i);
            const char *pszName = pEntry->m_Name;
            std::wstring name = FromAnsi(pszName);
            std::wstring entryPath = path + name;
            if (!QordaArchive::IsValidEntryName(pszName))
                return m_reporter.Fail(Join(folder, name), L"refused as an entry name (\"" + entryPath + L"\")");
            // An archive list can name both "A.txt" and "a.txt", which an ordinary Windows folder
            // holds as one file. The test works because earlier entries of this level have been
            // added already.
            if (level.FindEntry(pszName) != nullptr)
                return m_reporter.Fail(Join(folder, name), L"a second entry of the same name (ignoring case)");
            std::wstring source = Join(folder, name);
            WIN32_FILE_ATTRIBUTE_DATA data;
            if (!::GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &data))
                return m_reporter.Fail(source, L"cannot be read: " + LastErrorText());
            // The kind on disk has to match the kind in the list, because WriteLevel goes by the
            // list alone when it decides whether to descend or to open a file.
            bool bFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (bFolder != pEntry->IsDirectory())
                return m_reporter.Fail(source, bFolder ? L"is a folder, the list names a file"
                                                       : L"is a file, the list names a directory");
            if (!pEntry->IsDirectory() && !QordaArchive::IsKnownEncoding(pEntry->m_nEncoding))
                return m_reporter.Fail(source, L"unknown encoding " + EncodingText(pEntry->m_nEncoding));
            QordaArchive::FILE_TIME stamp = ArchiveTimeOf(data.ftLastWriteTime);
            uint32_t nAttribute = pEntry->IsDirectory() ? static_cast<uint32_t>(QordaArchive::attributeDirectory) : 0u;
            // The encoding applies to file contents only, so directories are entered with 0, and
            // the check for known encodings above skips them.
            uint32_t nEncoding = pEntry->IsDirectory() ? 0 : pEntry->m_nEncoding;
            if (level.AddEntry(pszName, nAttribute, nEncoding, &stamp) == nullptr)
                return m_reporter.Fail(source, L"out of memory");
        }
        return exitSuccess;
    }

    int WriteLevel(const QordaArchiveList::NDirectory &directory, const std::wstring &folder,
                   const std::wstring &path, int nDepth)
    {
        // The root is level 0, so levels 0 to 256 are accepted and level 257 is refused.
        if (nDepth > kMaxDepth)
            return m_reporter.Fail(folder, L"folders nested too deeply");
        for (uint32_t i = 0; i < directory.GetSize(); ++i) {
            const QordaArchiveList::NFileEntry *pEntry = directory.GetAt(i);
            const char *pszName = pEntry->m_Name;
            std::wstring name = FromAnsi(pszName);
            std::wstring source = Join(folder, name);
            int nResult;
            if (pEntry->IsDirectory()) {
                QordaArchive::NDirectory level;
                // The list of the subdirectory is made before descending, so a refused name is
                // reported before that directory is begun in the archive. The local level stays
                // alive until AscendDirectory has returned.
                nResult = MakeLevelList(*pEntry->m_pSubDirectory, source, path + name + L"\\", level);
                if (nResult != exitSuccess)
                    return nResult;
                if (m_archive.DescendDirectory(pszName, &level) != NSL_RESULT_SUCCESS)
                    return m_reporter.FailArchive(m_archivePath, m_archive,
                                                  (L"cannot write the directory " + path + name).c_str());
                nResult = WriteLevel(*pEntry->m_pSubDirectory, source, path + name + L"\\", nDepth + 1);
                // Returning without an ascent is fine here, because a failure ends the whole walk:
                // Write then closes the archive and deletes the unfinished file.
                if (nResult != exitSuccess)
                    return nResult;
                if (m_archive.AscendDirectory() != NSL_RESULT_SUCCESS)
                    return m_reporter.FailArchive(m_archivePath, m_archive,
                                                  (L"cannot complete the directory " + path + name).c_str());
            } else {
                nResult = StoreFile(*pEntry, source, path + name);
                if (nResult != exitSuccess)
                    return nResult;
                ++m_nFiles;
            }
        }
        return exitSuccess;
    }

    int StoreFile(const QordaArchiveList::NFileEntry &entry, const std::wstring &source,
                  const std::wstring &entryPath)
    {
        NRawFile input;
        if (!OpenFileW(input, source, NSLFileObject::modeRead | NSLFileObject::shareRead))
            return m_reporter.Fail(source, L"cannot open: " + LastErrorText());
        // Taken before the copying starts and compared with the bytes copied at the end. A Read
        // result of 0 ends the loop whatever its cause, so this comparison is what tells a
        // complete copy from one that stopped early or a file that changed meanwhile.
        const uint64_t nLength = input.GetLargeLength();
        // A password named for the entry in the list goes before the one from the command line or
        // the environment.
        const char *pszPassword =
            entry.m_Password.IsEmpty() ? m_fallbackPassword.c_str() : static_cast<const char *>(entry.m_Password);
        if (m_archive.OpenFile(entry.m_Name, pszPassword, 1) != NSL_RESULT_SUCCESS)
            return m_reporter.FailArchive(m_archivePath, m_archive, (L"cannot start the entry " + entryPath).c_str());
        std::vector<uint8_t> buffer(kCopyPiece);
        uint64_t nCopied = 0;
        for (;;) {
            // A file of 100000 bytes comes in pieces of 65536 and 34464, then 0 ends the loop. An
            // empty file ends at once and is still stored as an entry.
            uint32_t nRead = input.Read(buffer.data(), kCopyPiece);
            if (nRead == 0)
                break;
            if (m_archive.Write(buffer.data(), nRead) != nRead) {
                // Reported before the entry is closed, which would clear the
                // archive's cause.
                int nResult = m_reporter.FailArchive(m_archivePath, m_archive, (L"cannot store " + entryPath).c_str());
                m_archive.CloseFile();
                return nResult;
            }
            nCopied += nRead;
        }
        if (nCopied != nLength) {
            m_archive.CloseFile();
            return m_reporter.Fail(source, L"changed its size or could not be read to its end");
        }
        // The entry counts as stored only when closing it succeeds too.
        if (m_archive.CloseFile() != NSL_RESULT_SUCCESS)
            return m_reporter.FailArchive(m_archivePath, m_archive, (L"cannot store " + entryPath).c_str());
        return exitSuccess;
    }

    Reporter &m_reporter;
    std::wstring m_archivePath;
    std::string m_fallbackPassword;
    QordaArchive m_archive;
    int m_nFiles = 0;
};

int FillFromFolder(QordaArchiveList &list, const std::wstring &folder, uint32_t nEncoding, int nDepth,
                   Reporter &reporter)
{
    // The same limit as in WriteLevel, so a tree that can be listed here is not refused for its
    // depth later.
    if (nDepth > kMaxDepth)
        return reporter.Fail(folder, L"folders nested too deeply");
    WIN32_FIND_DATAW data;
    HANDLE hFind = ::FindFirstFileW(Join(folder, L"*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return reporter.Fail(folder, L"cannot be listed: " + LastErrorText());
    struct Found
    {
        std::wstring m_name;
        std::string m_ansiName;
        bool m_bFolder;
    };
    // The names are collected first and the search handle is closed before any subfolder is
    // entered. However deep the tree, only one search is open at a time, and the names can be
    // sorted before they are added.
    std::vector<Found> found;
    std::wstring badName;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        Found f = {name, std::string(), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
        // Only the first unusable name is kept for the message. The loop runs on, so the handle is
        // closed in a single place.
        if (!ToAnsi(name, f.m_ansiName) && badName.empty())
            badName = name;
        found.push_back(f);
    } while (::FindNextFileW(hFind, &data));
    // The loop ends on any failure of FindNextFileW, and only ERROR_NO_MORE_FILES means the folder
    // was read to its end; without the test below a partly listed folder would be archived as if
    // complete. The code is saved first because FindClose may change it.
    DWORD dwError = ::GetLastError();
    ::FindClose(hFind);
    if (dwError != ERROR_NO_MORE_FILES)
        return reporter.Fail(folder, L"cannot be listed: " + SystemErrorText(dwError));
    if (!badName.empty())
        return reporter.Fail(Join(folder, badName), L"the name has characters the archive's code page cannot hold");
    // The archive's own order, so that one tree always gives the same
    // archive whatever order the file system lists it in.
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        // The ANSI names are compared because they are what the archive stores.
        return QordaArchive::NFileName(a.m_ansiName.c_str()).Compare(b.m_ansiName.c_str()) < 0;
    });

    for (const Found &f : found) {
        std::wstring path = Join(folder, f.m_name);
        const char *pszName = f.m_ansiName.c_str();
        if (!QordaArchive::IsValidEntryName(pszName))
            return reporter.Fail(path, L"refused as an entry name");
        // Two such names can exist side by side in a folder for which Windows has case-sensitive
        // names switched on.
        if (list.GetCurrentDirectory()->FindEntry(pszName) != nullptr)
            return reporter.Fail(path, L"a second entry of the same name (ignoring case)");
        // No password is put into the list here; the one given for the command reaches
        // ArchiveWriter separately, as its fallback.
        NSLResult r = f.m_bFolder ? list.AppendDirectory(pszName) : list.AppendFile(pszName, nEncoding, nullptr);
        if (r != NSL_RESULT_SUCCESS)
            return reporter.Fail(path, L"out of memory");
        if (f.m_bFolder) {
            // Appending and looking up work on the list's current directory. It is moved into the
            // new folder for the recursive call and back again afterwards, even when that call
            // failed, so each call leaves the list at the directory where it found it.
            if (list.EnterDirectory(pszName) != NSL_RESULT_SUCCESS)
                return reporter.Fail(path, L"cannot enter the directory just added");
            int nResult = FillFromFolder(list, path, nEncoding, nDepth + 1, reporter);
            list.LeaveDirectory();
            if (nResult != exitSuccess)
                return nResult;
        }
    }
    return exitSuccess;
}

// ---- Reading -----------------------------------------------------------------

class ArchiveReader
{
public:
    ArchiveReader(Reporter &reporter, const std::wstring &archivePath)
        : m_reporter(reporter), m_archivePath(archivePath)
    {
    }
    // A destructor's body runs before the members are destroyed, so the archive is closed while
    // m_file, which it reads from, still exists.
    ~ArchiveReader() { m_archive.Close(); }

    int Open()
    {
        if (!OpenFileW(m_file, m_archivePath, NSLFileObject::modeRead | NSLFileObject::shareRead))
            return m_reporter.Fail(m_archivePath, L"cannot open: " + LastErrorText());
        if (m_archive.Open(&m_file, nullptr) != NSL_RESULT_SUCCESS)
            return m_reporter.FailArchive(m_archivePath, m_archive, L"not a readable archive");
        return exitSuccess;
    }

    int List(const std::wstring &path, int nDepth)
    {
        // Each call has its own level, and pInfo points into it. The walk can therefore go down
        // into a subdirectory and come back without disturbing this loop.
        QordaArchive::NDirectory level;
        int nResult = Entries(level, path, nDepth);
        for (uint32_t i = 0; nResult == exitSuccess && i < level.GetEntryCount(); ++i) {
            const QordaArchive::FILE_INFO *pInfo = level.GetEntryInfo(i);
            std::wstring name = FromAnsi(pInfo->GetName());
            wchar_t szSize[32];
            if (pInfo->IsDirectory()) {
                // The word and its padding take 15 characters and the blank size 20, the widths
                // used for files below. The row is printed before the directory is entered, so a
                // directory stands above its contents.
                m_reporter.Print(L"directory      " + std::wstring(20, L' ') + L"  " + TimeText(pInfo->m_time) + L"  " +
                                 path + name + L"\\");
                nResult = Descend(pInfo->GetName(), path + name);
                if (nResult == exitSuccess)
                    nResult = List(path + name + L"\\", nDepth + 1);
                if (nResult == exitSuccess)
                    nResult = Ascend(path + name);
            } else {
                swprintf(szSize, 32, L"%20llu", static_cast<unsigned long long>(pInfo->m_nSize));
                std::wstring encoding = EncodingText(pInfo->m_dwEncoding);
                // Pads short keywords and never cuts long ones: "raw" gets 12 spaces to reach 15
                // characters, while a text of 15 or more stays as it is.
                encoding.resize(encoding.size() < 15 ? 15 : encoding.size(), L' ');
                m_reporter.Print(encoding + szSize + L"  " + TimeText(pInfo->m_time) + L"  " + path + name);
            }
        }
        return nResult;
    }

    int Extract(const std::wstring &folder, const std::wstring &path, const std::string &password, int nDepth)
    {
        QordaArchive::NDirectory level;
        int nResult = Entries(level, path, nDepth);
        for (uint32_t i = 0; nResult == exitSuccess && i < level.GetEntryCount(); ++i) {
            const QordaArchive::FILE_INFO *pInfo = level.GetEntryInfo(i);
            const char *pszName = pInfo->GetName();
            std::wstring name = FromAnsi(pszName);
            // The name comes from the archive, so it is checked before it becomes part of a path
            // on disk. List prints names without this check because it creates nothing.
            if (!QordaArchive::IsValidEntryName(pszName))
                return m_reporter.Fail(m_archivePath, L"the entry name \"" + path + name +
                                                          L"\" cannot become a file in the folder; refused");
            std::wstring target = Join(folder, name);
            if (pInfo->IsDirectory()) {
                // A folder that is there already is accepted, so an archive can be extracted into
                // an existing tree; files of the same name are then replaced.
                if (!MakeFolder(target))
                    return m_reporter.Fail(target, L"cannot make the folder: " + LastErrorText());
                nResult = Descend(pszName, path + name);
                if (nResult == exitSuccess)
                    nResult = Extract(target, path + name + L"\\", password, nDepth + 1);
                if (nResult == exitSuccess)
                    nResult = Ascend(path + name);
            } else {
                nResult = ExtractFile(*pInfo, target, path + name, password);
                if (nResult == exitSuccess)
                    ++m_nFiles;
            }
        }
        return nResult;
    }

    // Fails, before anything is listed or written, when two entries of one
    // directory would land on one file (the archive finds only one of them
    // by name), naming both.
    int CheckNames()
    {
        NString first;
        NString second;
        // There are three outcomes. Success means no clash; a failure with second filled names the
        // two clashing entries; a failure with second empty means a directory could not be read,
        // and first then holds that directory for the message.
        if (m_archive.FindNameClash(first, second) == NSL_RESULT_SUCCESS)
            return exitSuccess;
        if (!second.IsEmpty())
            return m_reporter.Fail(m_archivePath, L"the entries \"" + FromAnsi(first) + L"\" and \"" +
                                                      FromAnsi(second) +
                                                      L"\" have names equal ignoring case (one file); refused");
        return m_reporter.FailArchive(m_archivePath, m_archive,
                                      (L"cannot read the directory \"" + FromAnsi(first) + L"\"").c_str());
    }

    int FileCount() const { return m_nFiles; }

private:
    int Entries(QordaArchive::NDirectory &level, const std::wstring &path, int nDepth)
    {
        // The depth is tested before the level is read, and since both walks start with this call,
        // one test serves List and Extract.
        if (nDepth > kMaxDepth)
            return m_reporter.Fail(m_archivePath, L"directories nested too deeply at \"" + path + L"\"");
        if (m_archive.GetFileEntries(&level) != NSL_RESULT_SUCCESS)
            return m_reporter.FailArchive(m_archivePath, m_archive, L"cannot list a directory");
        return exitSuccess;
    }

    int Descend(const char *pszName, const std::wstring &path)
    {
        // Null stands for reading an existing directory, where ArchiveWriter passes the entry list
        // of a new one.
        if (m_archive.DescendDirectory(pszName, nullptr) != NSL_RESULT_SUCCESS)
            return m_reporter.FailArchive(m_archivePath, m_archive, (L"cannot read the directory " + path).c_str());
        return exitSuccess;
    }

    int Ascend(const std::wstring &path)
    {
        if (m_archive.AscendDirectory() != NSL_RESULT_SUCCESS)
            return m_reporter.FailArchive(m_archivePath, m_archive, (L"cannot leave the directory " + path).c_str());
        return exitSuccess;
    }

    int ExtractFile(const QordaArchive::FILE_INFO &info, const std::wstring &target, const std::wstring &entryPath,
                    const std::string &password)
    {
        // The entry is opened before the target file is created, so an entry that cannot be opened
        // leaves the disk untouched.
        if (m_archive.OpenFile(info.GetName(), password.c_str(), 1) != NSL_RESULT_SUCCESS)
            return m_reporter.FailArchive(m_archivePath, m_archive, (L"cannot open the entry " + entryPath).c_str());
        NRawFile output;
        if (!OpenFileW(output, target, NSLFileObject::modeCreate | NSLFileObject::modeWrite)) {
            // The text is fetched before the entry is closed, because closing could change the
            // thread's last error.
            std::wstring cause = LastErrorText();
            m_archive.CloseFile();
            return m_reporter.Fail(target, L"cannot create: " + cause);
        }
        int nResult = exitSuccess;
        std::vector<uint8_t> buffer(kCopyPiece);
        // The size in the directory entry decides how much is read: 150000 bytes come as 65536,
        // 65536 and 18928. With size 0 the loop is skipped and only the close below can fail.
        uint64_t nRest = info.m_nSize;
        while (nRest > 0) {
            uint32_t nPiece = nRest < kCopyPiece ? static_cast<uint32_t>(nRest) : kCopyPiece;
            uint32_t nRead = m_archive.Read(buffer.data(), nPiece);
            // nPiece never exceeds what the entry should still hold, so any shorter read means
            // that content is missing or could not be decoded.
            if (nRead != nPiece) {
                nResult = m_reporter.FailArchive(m_archivePath, m_archive,
                                                 (L"the entry " + entryPath + L" ends before its size" + Hint(info)).c_str());
                break;
            }
            if (output.Write(buffer.data(), nRead) != nRead) {
                nResult = m_reporter.Fail(target, L"cannot write: " + LastErrorText());
                break;
            }
            nRest -= nRead;
        }
        // The entry is closed on every path that leaves the loop, and its check value is judged by
        // the result. A close failure is reported only if nothing failed before, so the user sees
        // the first cause and not a consequence of it.
        NSLResult nClose = m_archive.CloseFile();
        if (nResult == exitSuccess && nClose != NSL_RESULT_SUCCESS)
            nResult = m_reporter.FailArchive(m_archivePath, m_archive,
                                             (L"the entry " + entryPath + L" fails its check value" + Hint(info)).c_str());
        SYSTEMTIME st;
        // The time is set only on content that passed the check, and while the file is still open.
        // An entry without a valid time keeps the one Windows gave the new file.
        if (nResult == exitSuccess && SystemTimeOf(info.m_time, st))
            output.SetFileTime(nullptr, nullptr, &st);
        output.Close();
        // A file whose content is not known to be right does not stay.
        if (nResult != exitSuccess)
            ::DeleteFileW(target.c_str());
        return nResult;
    }

    // What a failed read of an enciphered entry may also mean.
    static const wchar_t *Hint(const QordaArchive::FILE_INFO &info)
    {
        // The encodings are tested as bits, so any value that contains one of the two cipher bits
        // gets the hint about the password.
        const uint32_t nCiphers = QordaArchive::encodingBshfCrypt | QordaArchive::encodingCrypt32;
        return (info.m_dwEncoding & nCiphers) != 0 ? L" (damaged, or the password is wrong)" : L" (damaged)";
    }

    Reporter &m_reporter;
    std::wstring m_archivePath;
    NRawFile m_file;
    QordaArchive m_archive;
    int m_nFiles = 0;
};

// ---- Command line --------------------------------------------------------------

struct Arguments
{
    // The option values below are pointers into argv, not copies, so argv must stay valid as long
    // as this struct is used. Null means the option was not given, which differs from an empty
    // value.
    std::vector<std::wstring> m_positional;
    const wchar_t *m_pszEncoding = nullptr;
    const wchar_t *m_pszPassword = nullptr;
    const wchar_t *m_pszList = nullptr;
    const wchar_t *m_pszRoot = nullptr;
};

// Options take their value from the next argument or after "=".  False,
// with the message, for an unknown option or a missing value.
bool ParseArguments(int argc, const wchar_t *const *argv, Arguments &args, std::wstring &message)
{
    struct Option
    {
        const wchar_t *m_pszName;
        // The pointer to a member says which field of Arguments the option fills. A new option
        // that takes a value needs only a field and a row in the table.
        const wchar_t *Arguments::*m_pValue;
    };
    static const Option kOptions[] = {
        {L"--encoding", &Arguments::m_pszEncoding},
        {L"--password", &Arguments::m_pszPassword},
        {L"--list", &Arguments::m_pszList},
        {L"--root", &Arguments::m_pszRoot},
    };
    bool bOptionsEnded = false;
    // Argument 0 is the program and 1 the command, which Run handles itself.
    for (int i = 2; i < argc; ++i) {
        const wchar_t *pszArg = argv[i];
        // A lone "-" counts as a positional argument, and after "--" everything does, so names
        // that begin with a dash can still be given.
        if (bOptionsEnded || pszArg[0] != L'-' || pszArg[1] == 0) {
            args.m_positional.push_back(pszArg);
            continue;
        }
        if (wcscmp(pszArg, L"--") == 0) {
            bOptionsEnded = true;
            continue;
        }
        const Option *pOption = nullptr;
        const wchar_t *pszValue = nullptr;
        for (const Option &o : kOptions) {
            size_t n = wcslen(o.m_pszName);
            // The name must be followed by the end or by "=", so "--listing" does not pass for
            // "--list". For "--root=data" n is 6, the "=" is at index 6 and the value starts at 7.
            if (wcsncmp(pszArg, o.m_pszName, n) == 0 && (pszArg[n] == 0 || pszArg[n] == L'=')) {
                pOption = &o;
                if (pszArg[n] == L'=')
                    pszValue = pszArg + n + 1;
                break;
            }
        }
        if (pOption == nullptr) {
            message = std::wstring(L"unknown option ") + pszArg;
            return false;
        }
        if (pszValue == nullptr) {
            if (i + 1 >= argc) {
                message = std::wstring(L"the option ") + pszArg + L" needs a value";
                return false;
            }
            // The next argument is taken as it stands, even if it begins with a dash, so a
            // password may start with one. Advancing i keeps it from being read again as an
            // argument of its own.
            pszValue = argv[++i];
        }
        // When an option is repeated, the last value wins.
        args.*(pOption->m_pValue) = pszValue;
    }
    return true;
}

int UsageError(Output &output, const std::wstring &message)
{
    output.Error(std::wstring(kProgram) + L": " + message);
    output.Error(kUsage);
    return exitUsage;
}

int PasswordError(Output &output)
{
    // The message leaves out the password itself, so that it does not end up in a log or on the
    // screen.
    output.Error(std::wstring(kProgram) + L": the password has characters the archive's code page cannot hold");
    return exitFailure;
}

} // namespace

// ---- Console ---------------------------------------------------------------------

namespace {

void WriteLine(DWORD nStandard, const std::wstring &line)
{
    HANDLE hOutput = ::GetStdHandle(nStandard);
    // A process without standard handles has nowhere to write, so the line is dropped.
    if (hOutput == nullptr || hOutput == INVALID_HANDLE_VALUE)
        return;
    std::wstring text = line + L"\n";
    DWORD dwMode;
    DWORD dwWritten;
    // GetConsoleMode succeeds only for a real console, which takes UTF-16 directly. Output
    // redirected to a file or pipe is written in the ANSI code page instead, where a character the
    // page lacks is replaced, so a printed path can differ from the real one.
    if (::GetConsoleMode(hOutput, &dwMode)) {
        ::WriteConsoleW(hOutput, text.c_str(), static_cast<DWORD>(text.size()), &dwWritten, nullptr);
        return;
    }
    int n = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                  nullptr);
    if (n <= 0)
        return;
    std::string bytes(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &bytes[0], n, nullptr, nullptr);
    // Output is best effort: a closed pipe leaves nothing to report to.
    ::WriteFile(hOutput, bytes.data(), static_cast<DWORD>(bytes.size()), &dwWritten, nullptr);
}

} // namespace

void ConsoleOutput::Print(const std::wstring &line)
{
    WriteLine(STD_OUTPUT_HANDLE, line);
}

void ConsoleOutput::Error(const std::wstring &line)
{
    WriteLine(STD_ERROR_HANDLE, line);
}

// ---- Operations --------------------------------------------------------------------

int ListFolder(const wchar_t *pszFolder, uint32_t nEncoding, QordaArchiveList &list, Output &output)
{
    Reporter reporter(output);
    std::wstring folder = pszFolder != nullptr ? pszFolder : L"";
    if (folder.empty() || !IsFolder(folder)) {
        DWORD dwAttributes = folder.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(folder.c_str());
        return reporter.Fail(folder, dwAttributes == INVALID_FILE_ATTRIBUTES ? L"no such folder: " + LastErrorText()
                                                                             : std::wstring(L"is not a folder"));
    }
    // The caller's list is emptied only once the folder has been accepted; after a refusal it
    // still holds what it held before.
    list.Clear();
    return FillFromFolder(list, folder, nEncoding, 0, reporter);
}

int CreateFromFolder(const wchar_t *pszArchive, const wchar_t *pszFolder, uint32_t nEncoding,
                     const wchar_t *pszPassword, Output &output)
{
    std::string password;
    // The password is settled before any folder is read or file written, so an unusable one costs
    // nothing.
    if (!ResolvePassword(pszPassword, password))
        return PasswordError(output);
    QordaArchiveList list;
    // The tree is listed completely before the writer creates its temporary file. If the archive
    // is to lie inside the same folder, this run's temporary file is therefore not picked up as an
    // entry.
    int nResult = ListFolder(pszFolder, nEncoding, list, output);
    if (nResult != exitSuccess)
        return nResult;
    Reporter reporter(output);
    ArchiveWriter writer(reporter, pszArchive, password);
    nResult = writer.Write(list, pszFolder);
    if (nResult == exitSuccess)
        reporter.Print(std::wstring(pszArchive) + L": " + std::to_wstring(writer.EntryCount()) + L" files stored");
    return nResult;
}

int CreateFromList(const wchar_t *pszArchive, const wchar_t *pszList, const wchar_t *pszRoot,
                   const wchar_t *pszPassword, Output &output)
{
    Reporter reporter(output);
    std::string password;
    if (!ResolvePassword(pszPassword, password))
        return PasswordError(output);
    NRawFile file;
    if (!OpenFileW(file, pszList, NSLFileObject::modeRead | NSLFileObject::shareRead))
        return reporter.Fail(pszList, L"cannot open: " + LastErrorText());
    QordaArchiveList list;
    NSLResult r = list.LoadDescription(&file);
    file.Close();
    if (r != NSL_RESULT_SUCCESS)
        return reporter.Fail(pszList, L"not a readable archive list (malformed XML or a read error)");
    // Without --root the contents are looked up beside the list file, not in the current folder.
    std::wstring root = pszRoot != nullptr ? std::wstring(pszRoot) : FolderOf(pszList);
    if (!IsFolder(root))
        return reporter.Fail(root, L"no such folder");
    ArchiveWriter writer(reporter, pszArchive, password);
    int nResult = writer.Write(list, root);
    if (nResult == exitSuccess)
        reporter.Print(std::wstring(pszArchive) + L": " + std::to_wstring(writer.EntryCount()) + L" files stored");
    return nResult;
}

int ListArchive(const wchar_t *pszArchive, Output &output)
{
    Reporter reporter(output);
    ArchiveReader reader(reporter, pszArchive);
    int nResult = reader.Open();
    // Names are checked before the first row is printed. No password is involved, since the rows
    // come from the directory entries and no content is opened.
    if (nResult == exitSuccess)
        nResult = reader.CheckNames();
    if (nResult == exitSuccess)
        nResult = reader.List(std::wstring(), 0);
    return nResult;
}

int ExtractArchive(const wchar_t *pszArchive, const wchar_t *pszFolder, const wchar_t *pszPassword,
                   Output &output)
{
    Reporter reporter(output);
    std::string password;
    if (!ResolvePassword(pszPassword, password))
        return PasswordError(output);
    ArchiveReader reader(reporter, pszArchive);
    int nResult = reader.Open();
    if (nResult == exitSuccess)
        nResult = reader.CheckNames();
    if (nResult != exitSuccess)
        return nResult;
    // The folder is made only after the archive has opened and its names have passed, so an
    // unreadable archive does not leave an empty folder behind.
    if (!MakeFolder(pszFolder))
        return reporter.Fail(pszFolder, L"cannot make the folder: " + LastErrorText());
    // If an entry fails, only its own file is removed; the files and folders extracted before it
    // stay.
    nResult = reader.Extract(pszFolder, std::wstring(), password, 0);
    if (nResult == exitSuccess)
        reporter.Print(std::wstring(pszFolder) + L": " + std::to_wstring(reader.FileCount()) + L" files extracted");
    return nResult;
}

int Run(int argc, const wchar_t *const *argv, Output &output)
{
    if (argc < 2)
        return UsageError(output, L"no command given");
    std::wstring command = argv[1];
    // Help is recognised only in the place of the command; after a command, "--help" is an unknown
    // option.
    if (command == L"--help" || command == L"-h" || command == L"help") {
        output.Print(kUsage);
        return exitSuccess;
    }
    Arguments args;
    std::wstring message;
    if (!ParseArguments(argc, argv, args, message))
        return UsageError(output, message);
    const std::vector<std::wstring> &p = args.m_positional;

    if (command == L"create") {
        if (args.m_pszList != nullptr) {
            // The list gives each file its own encoding, so --encoding is refused here instead of
            // being ignored.
            if (p.size() != 1 || args.m_pszEncoding != nullptr)
                return UsageError(output, L"create --list takes the archive and the list only");
            return CreateFromList(p[0].c_str(), args.m_pszList, args.m_pszRoot, args.m_pszPassword, output);
        }
        // --root has a meaning only together with --list; here the second positional argument is
        // the folder.
        if (p.size() != 2 || args.m_pszRoot != nullptr)
            return UsageError(output, L"create takes an archive and a folder");
        uint32_t nEncoding = kDefaultEncoding;
        // A known keyword replaces the default through the pointer; an unknown one ends in a usage
        // error before any file is touched.
        if (args.m_pszEncoding != nullptr && !QordaArchiveList::LookUpEncodingKeyword(args.m_pszEncoding, &nEncoding))
            return UsageError(output, std::wstring(L"unknown encoding ") + args.m_pszEncoding);
        return CreateFromFolder(p[0].c_str(), p[1].c_str(), nEncoding, args.m_pszPassword, output);
    }
    if (command == L"list") {
        // Even --password is refused, because listing has no use for one.
        if (p.size() != 1 || args.m_pszEncoding != nullptr || args.m_pszList != nullptr || args.m_pszRoot != nullptr ||
            args.m_pszPassword != nullptr)
            return UsageError(output, L"list takes an archive only");
        return ListArchive(p[0].c_str(), output);
    }
    if (command == L"extract") {
        if (p.size() != 2 || args.m_pszEncoding != nullptr || args.m_pszList != nullptr || args.m_pszRoot != nullptr)
            return UsageError(output, L"extract takes an archive and a folder");
        return ExtractArchive(p[0].c_str(), p[1].c_str(), args.m_pszPassword, output);
    }
    // Options are parsed before the command name is judged, so a wrong option is reported ahead of
    // an unknown command.
    return UsageError(output, L"unknown command " + command);
}

} // namespace Qarc
