/*
 * Passes requests, queries, reads and writes on to the inner interface m_pInner and hands its
 * result back unchanged. Type questions are tried on the handle's own classes first and then on
 * the inner object, which lets one handle pass for two kinds of object. The handle owns the inner
 * file from construction to destruction, so a pointer obtained through GetInner lasts no longer
 * than the handle.
 */
#include "win32/kovara/ksys_http_file.h"

#include "win32/kovara/ksys_internet_file.h"

// The record and chain of the handle's own classes; the virtual queries
// below add the forwarding to the inner interface.
const NSLRuntimeClass KSystem::KHttpFile::m_RuntimeClass = {"KSystem::KHttpFile",
                                                            &KSystem::KHttpFileInterface::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KSystem::KHttpFile, KSystem::KHttpFileInterface)

namespace KSystem {

KHttpFile::KHttpFile() : m_pInner(new KInternetFile) {}

KHttpFile::KHttpFile(KHttpFileInterface *pInner) : m_pInner(pInner) {}

KHttpFile::~KHttpFile()
{
    // A handle that is its own inner interface must not be deleted a second time from inside its
    // own destructor.
    if (m_pInner != this)
        delete m_pInner;
}

const NSLRuntimeClass *KHttpFile::GetRuntimeClass() const { return &m_RuntimeClass; }
const char *KHttpFile::GetClassName() const { return m_RuntimeClass.m_pszClassName; }

// The handle's own classes answer first; any other question goes to the
// inner interface (unless that is the handle itself).
bool KHttpFile::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || ForwardIsKindOf(static_cast<const KObject *>(this), static_cast<const KObject *>(m_pInner), pClass);
}

void *KHttpFile::DynamicCast(const NSLRuntimeClass *pClass)
{
    // The result can point into the inner object instead of this one, so it has to be used as the
    // class asked for, and it dies with the handle.
    void *pResult = NSLClassCast(this, pClass);
    return pResult != nullptr ? pResult : ForwardCast(static_cast<KObject *>(this), static_cast<KObject *>(m_pInner), pClass);
}

int KHttpFile::SetRequest(const wchar_t *pwszURL, const wchar_t *pwszVerb)
{
    return m_pInner != nullptr ? m_pInner->SetRequest(pwszURL, pwszVerb) : 1;
}

int KHttpFile::SetSendData(const void *pBytes, int nCount)
{
    return m_pInner != nullptr ? m_pInner->SetSendData(pBytes, nCount) : 1;
}

int KHttpFile::AddHeader(const wchar_t *pwszLine) { return m_pInner != nullptr ? m_pInner->AddHeader(pwszLine) : 1; }
int KHttpFile::Connect(int nReload) { return m_pInner != nullptr ? m_pInner->Connect(nReload) : 1; }
int KHttpFile::SendRequest() { return m_pInner != nullptr ? m_pInner->SendRequest() : 1; }

int KHttpFile::QueryStatusCode(int32_t &nStatus)
{
    return m_pInner != nullptr ? m_pInner->QueryStatusCode(nStatus) : 1;
}

int KHttpFile::QueryContentLength(uint64_t &nLength)
{
    return m_pInner != nullptr ? m_pInner->QueryContentLength(nLength) : 1;
}

int KHttpFile::QueryContentType(KString &strType)
{
    return m_pInner != nullptr ? m_pInner->QueryContentType(strType) : 1;
}

int KHttpFile::QueryContentTransferEncoding(KString &strEncoding)
{
    return m_pInner != nullptr ? m_pInner->QueryContentTransferEncoding(strEncoding) : 1;
}

int KHttpFile::QueryContentDate(KDateTime &date) { return m_pInner != nullptr ? m_pInner->QueryContentDate(date) : 1; }

int KHttpFile::QueryContentLastModified(KDateTime &date)
{
    return m_pInner != nullptr ? m_pInner->QueryContentLastModified(date) : 1;
}

int KHttpFile::QueryURL(KString &strURL) { return m_pInner != nullptr ? m_pInner->QueryURL(strURL) : 1; }

uint32_t KHttpFile::Read(void *pBuffer, uint32_t nBytes)
{
    // The bytes come from the inner file's input stream; without an inner file the 0 reads as the
    // end of the data.
    return m_pInner != nullptr ? m_pInner->GetInputStream()->Read(pBuffer, nBytes) : 0;
}

uint32_t KHttpFile::Write(const void *pBuffer, uint32_t nBytes)
{
    return m_pInner != nullptr ? m_pInner->GetOutputStream()->Write(pBuffer, nBytes) : 0;
}

KFileInterface *KHttpFile::GetFileInterface() { return this; }

// The new handle gets the default inner file even when this one was built around another kind;
// URL, headers and read position are not carried over.
KFileInterface *KHttpFile::Duplicate() { return new KHttpFile; }

} // namespace KSystem
