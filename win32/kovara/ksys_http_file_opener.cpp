/*
 * Completes a path to a URL, sends the request through a new KHttpFile and checks the status
 * before handing the file out. The caller owns the returned file, while a failed attempt is freed
 * here. The other queries give fixed answers without touching the network.
 */
#include "win32/kovara/ksys_http_file_opener.h"

#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_http_file.h"

namespace KSystem {

// Declared inside the namespace, so that the class-name text carries none.
NSL_IMPLEMENT_RUNTIME_CLASS(KHttpFileOpener, KFileOpener)

KHttpFileOpener::~KHttpFileOpener() {}

KFileInterface *KHttpFileOpener::OpenFile(const wchar_t *pwszPath, int)
{
    KString strURL(pwszPath != nullptr ? pwszPath : L"");
    if (strURL.GetLength() == 0 || strURL.Find(L"://") < 0)
    {
        KString strSchemed(L"http://");
        strSchemed.AppendText(strURL.GetBuffer(), (int)strURL.GetLength());
        strURL = strSchemed;
    }
    KHttpFile *pFile = new KHttpFile;
    if (pFile == nullptr)
        return nullptr;
    int32_t nStatus = 0;
    // The tests run left to right, so the status is asked for once the request has succeeded; 204
    // passes, 304 and 404 do not.
    if (pFile->Request(strURL.GetTerminatedText(), nullptr, nullptr, -1, nullptr, 1) != 0 ||
        pFile->QueryStatusCode(nStatus) != 0 || nStatus < 200 || nStatus > 299)
    {
        delete pFile;
        return nullptr;
    }
    return pFile;
}

bool KHttpFileOpener::IsExistingFile(const wchar_t *) { return false; }

int KHttpFileOpener::QueryFileState(const wchar_t *, FILE_STATE *) { return 1; }

void KHttpFileOpener::ListFiles(KObjectArray<KString> &, const wchar_t *) {}

void KHttpFileOpener::ListDirectories(KObjectArray<KString> &, const wchar_t *) {}

} // namespace KSystem
