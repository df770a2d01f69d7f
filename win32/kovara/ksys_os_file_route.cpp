// The operating-system step of the file routing.
#include "common/kovara/ksys_os_file_route.h"

#include "common/kovara/ksys_string.h"

namespace KSystem {
namespace OSFileRoute {

KFileInterface *NewOpen(const wchar_t *, int) { return nullptr; }

int QueryFileState(const wchar_t *, FILE_STATE *) { return 1; }

void ListFiles(KObjectArray<KString> &, const wchar_t *) {}

void ListDirectories(KObjectArray<KString> &, const wchar_t *) {}

int RemoveFile(const wchar_t *) { return 1; }

int CreateDirectory(const wchar_t *) { return 1; }

int RemoveDirectory(const wchar_t *) { return 1; }

int RenameFile(const wchar_t *, const wchar_t *) { return 1; }

} // namespace OSFileRoute
} // namespace KSystem
