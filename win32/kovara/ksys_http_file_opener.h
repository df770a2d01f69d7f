// KSystem::KHttpFileOpener: the opener behind the URL schemes "http://" and
// "https://".  Opening a path performs a GET (always fetched anew, never
// from a cache) on the default Internet session and hands back the response
// as a readable HTTP file; a path without a scheme is taken as "http://".
// Only a successful response (a final status of 200-299) opens: an error
// page is not content.
//
// Nothing exists for this opener (IsExistingFile is false, QueryFileState
// fails, listings stay untouched), so routing reaches it only by opening.
// Its class-name text is "KHttpFileOpener", without a namespace.
#pragma once

#include "common/kovara/ksys_file_interface.h"

namespace KSystem {

class NSL_EXPORT KHttpFileOpener : public KFileOpener
{
    NSL_DECLARE_RUNTIME_CLASS(KHttpFileOpener)

public:
    KHttpFileOpener() {}
    virtual ~KHttpFileOpener();

    // A KHttpFile positioned at the start of the response body, or null.
    // The flags are not used: opening for writing still performs a GET.
    KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) override;
    bool IsExistingFile(const wchar_t *pwszPath) override;
    int QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState) override;
    void ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) override;
    void ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) override;
};

} // namespace KSystem
