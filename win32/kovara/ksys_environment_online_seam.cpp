// What the document loader asks of online files while they are not fetched
// here: no downloaded list is read, dynamic archive records are found but
// not made, and no local copy counts as complete.
#include "win32/kovara/ksys_environment.h"

namespace KSystem {

int KEnvironment::LoadDownloadedList() { return 1; }

KEnvironment::OnlineFile *KEnvironment::FindDynamicArchive(const wchar_t *pwszId)
{
    const wchar_t *pwszWanted = pwszId != nullptr ? pwszId : L"";
    for (uint32_t i = 0; i < m_arrayDynamicArchives.GetLength(); ++i)
    {
        OnlineFile *pRecord = m_arrayDynamicArchives.GetAt(i);
        if (pRecord != nullptr && pRecord->m_strId.Compare(pwszWanted) == 0)
            return pRecord;
    }
    return nullptr;
}

bool KEnvironment::CheckLocalFile(OnlineFile *, bool, KProgressiveUserInterface *) { return true; }

KEnvironment::OnlineFile *KEnvironment::NewDownloadRecord(const wchar_t *, const wchar_t *, const wchar_t *,
                                                          const wchar_t *, const wchar_t *, bool, bool)
{
    return nullptr;
}

KEnvironment::OnlineFile *KEnvironment::NewCopyRecord(const wchar_t *, const wchar_t *, const wchar_t *,
                                                      const wchar_t *, const wchar_t *, uint32_t, uint64_t, bool)
{
    return nullptr;
}

} // namespace KSystem
