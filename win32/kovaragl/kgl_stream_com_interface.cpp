#include "win32/kovaragl/kgl_stream_com_interface.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_interlocked.h"

namespace KovaraGL {

KStreamCOMInterface::KStreamCOMInterface(KSystem::KFileInterface *pFile, bool ownsFile)
    : m_countRef(1), m_pFile(pFile), m_flagOwnsFile(ownsFile)
{
}

KStreamCOMInterface::~KStreamCOMInterface()
{
    DetachFile();
}

void KStreamCOMInterface::DetachFile()
{
    if (m_flagOwnsFile)
        delete m_pFile;
    m_pFile = nullptr;
    m_flagOwnsFile = false;
}

void *KStreamCOMInterface::operator new(size_t nSize) noexcept
{
    return ::HeapAlloc(::GetProcessHeap(), 0, nSize);
}

void *KStreamCOMInterface::operator new(size_t nSize, const std::nothrow_t &) noexcept
{
    return ::HeapAlloc(::GetProcessHeap(), 0, nSize);
}

void KStreamCOMInterface::operator delete(void *p) noexcept
{
    if (p != nullptr)
        ::HeapFree(::GetProcessHeap(), 0, p);
}

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::QueryInterface(REFIID riid, void **ppvObject)
{
    if (ppvObject == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream) || IsEqualIID(riid, IID_IStream))
    {
        *ppvObject = static_cast<IStream *>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE KStreamCOMInterface::AddRef()
{
    return static_cast<ULONG>(KSystem::InterlockedAdd(&m_countRef, 1));
}

ULONG STDMETHODCALLTYPE KStreamCOMInterface::Release()
{
    const int32_t count = KSystem::InterlockedSubtract(&m_countRef, 1);
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::Read(void *pv, ULONG cb, ULONG *pcbRead)
{
    uint32_t got = 0;
    if (m_pFile != nullptr && pv != nullptr && cb != 0)
        got = m_pFile->GetInputStream()->Read(pv, cb);
    if (got > cb)
        got = 0;
    if (pcbRead != nullptr)
        *pcbRead = got;
    return got != 0 ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::Write(const void *pv, ULONG cb, ULONG *pcbWritten)
{
    uint32_t put = 0;
    if (m_pFile != nullptr && pv != nullptr && cb != 0)
        put = m_pFile->GetOutputStream()->Write(pv, cb);
    if (put > cb)
        put = 0;
    if (pcbWritten != nullptr)
        *pcbWritten = put;
    return put != 0 ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                                    ULARGE_INTEGER *plibNewPosition)
{
    if (m_pFile == nullptr || !m_pFile->IsSeekable())
        return E_FAIL;
    int origin = KSystem::KFileInterface::seekBegin;
    if (dwOrigin == STREAM_SEEK_CUR)
        origin = KSystem::KFileInterface::seekCurrent;
    else if (dwOrigin == STREAM_SEEK_END)
        origin = KSystem::KFileInterface::seekEnd;
    const uint64_t position = m_pFile->Seek(dlibMove.QuadPart, origin);
    if (plibNewPosition != nullptr)
        plibNewPosition->QuadPart = position;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::SetSize(ULARGE_INTEGER libNewSize)
{
    if (m_pFile == nullptr || !m_pFile->IsSeekable())
        return E_FAIL;
    const uint64_t position = m_pFile->GetPosition();
    m_pFile->Seek(static_cast<int64_t>(libNewSize.QuadPart), KSystem::KFileInterface::seekBegin);
    const int result = m_pFile->SetEndOfFile();
    m_pFile->Seek(static_cast<int64_t>(position), KSystem::KFileInterface::seekBegin);
    return result == 0 ? S_OK : E_FAIL;
}

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *, ULARGE_INTEGER *)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::Commit(DWORD) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::Revert() { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::Stat(STATSTG *pstatstg, DWORD)
{
    if (pstatstg == nullptr || m_pFile == nullptr)
        return E_FAIL;
    pstatstg->cbSize.QuadPart = m_pFile->GetLength();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE KStreamCOMInterface::Clone(IStream **ppstm)
{
    if (ppstm != nullptr)
        *ppstm = nullptr;
    return E_NOTIMPL;
}

} // namespace KovaraGL
