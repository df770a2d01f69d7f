// The last step of every file routing: the class-wide operations of the
// operating-system file (KSystem::KFile) on a whole path, gathered here so
// that the portable routing of the openers reaches them through one door.
#pragma once

#include "common/kovara/ksys_file_interface.h"

namespace KSystem {
namespace OSFileRoute {

KFileInterface *NewOpen(const wchar_t *pwszPath, int nOpenFlags);
int QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState);
void ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory);
void ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory);
int RemoveFile(const wchar_t *pwszPath);
int CreateDirectory(const wchar_t *pwszPath);
int RemoveDirectory(const wchar_t *pwszPath);
int RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew);

} // namespace OSFileRoute
} // namespace KSystem
