// Whole-file saving on the system: the temporary file beside the target and
// its replacement of the target in one move.
#include "common/kovaragl/kgl_file_replace.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_url_opener.h"

#include <memory>

namespace KovaraGL {

namespace {

// Create, write, make the missing folders.
const int kOpenForSaving = KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                           KSystem::KFileOpener::openMakeDirectories;

// The system path where the routed path ends, or false for a destination
// that is no plain file (one of the registered URL schemes).
bool SystemPathOf(KSystem::KString &strFull, const wchar_t *pwszPath)
{
    if (KSystem::GetFullPath(strFull, pwszPath) != 0 || strFull.GetLength() == 0)
        return false;
    const KSystem::KVirtualURLOpener *pSchemes =
        KSystem::g_pURLOpener != nullptr ? KSystem::g_pURLOpener : &KSystem::g_defURLOpener;
    return pSchemes->FindScheme(strFull.GetTerminatedText()) < 0;
}

// Every byte of the buffer into a new file at the path; false when it
// cannot be opened or takes fewer.
bool WriteWhole(const wchar_t *pwszPath, KSystem::KSmartBuffer &bytes, bool &opened)
{
    std::unique_ptr<KSystem::KFileInterface> file(KSystem::OpenFile(pwszPath, kOpenForSaving));
    opened = file != nullptr;
    if (!opened)
        return false;
    const uint32_t length = static_cast<uint32_t>(bytes.GetLength());
    return bytes.WriteToStream(*file->GetOutputStream(), -1) == length;
}

} // namespace

int kglWriteFileReplacing(const wchar_t *pwszPath, KSystem::KSmartBuffer &bytes)
{
    if (pwszPath == nullptr || pwszPath[0] == 0)
        return 1;
    bool opened = false;
    KSystem::KString strTarget;
    if (!SystemPathOf(strTarget, pwszPath))
        return WriteWhole(pwszPath, bytes, opened) ? 0 : 1;
    KSystem::KString strTemporary(pwszPath);
    strTemporary.AppendText(L".saving");
    const wchar_t *pwszTemporary = strTemporary.GetTerminatedText();
    if (!WriteWhole(pwszTemporary, bytes, opened))
    {
        if (opened)
        {
            KSystem::RemoveFile(pwszTemporary);
            return 1;
        }
        // No file can be made beside the old one: written in place, as the
        // only way left.
        return WriteWhole(pwszPath, bytes, opened) ? 0 : 1;
    }
    KSystem::KString strWritten;
    if (!SystemPathOf(strWritten, pwszTemporary) ||
        !::MoveFileExW(strWritten.GetTerminatedText(), strTarget.GetTerminatedText(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    {
        KSystem::RemoveFile(pwszTemporary);
        return 1;
    }
    return 0;
}

} // namespace KovaraGL
