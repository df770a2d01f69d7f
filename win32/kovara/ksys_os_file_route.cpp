// The operating-system step of the file routing: the class-wide operations
// of KSystem::KFile.
#include "common/kovara/ksys_os_file_route.h"

#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_string.h"

namespace KSystem {
namespace OSFileRoute {

// Opening goes through KFile itself, while the other operations here use its nested System class.
KFileInterface *NewOpen(const wchar_t *pwszPath, int nOpenFlags)
{
    return KFile::NewOpen(pwszPath, nOpenFlags);
}

// The answer is passed on unchanged, as in the other operations that return an int.
int QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState)
{
    return KFile::System::QueryFileState(pwszPath, pState);
}

// Names come back only through the array; with no return value, a caller gets no separate sign of
// failure.
void ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    KFile::System::ListFiles(arrayNames, pwszDirectory);
}

void ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    KFile::System::ListDirectories(arrayNames, pwszDirectory);
}

int RemoveFile(const wchar_t *pwszPath)
{
    return KFile::System::RemoveFile(pwszPath);
}

int CreateDirectory(const wchar_t *pwszPath)
{
    return KFile::System::CreateDirectory(pwszPath);
}

int RemoveDirectory(const wchar_t *pwszPath)
{
    return KFile::System::RemoveDirectory(pwszPath);
}

// Both paths have the same type, so swapped arguments would compile: the existing name comes
// first.
int RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew)
{
    return KFile::System::RenameFile(pwszExisting, pwszNew);
}

} // namespace OSFileRoute
} // namespace KSystem
