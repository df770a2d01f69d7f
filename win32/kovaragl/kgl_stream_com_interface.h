// KovaraGL::KStreamCOMInterface: an engine file presented as a COM IStream,
// so that system components that write or read streams (GDI+) can work on
// any engine file, buffer or archive entry.
//
// The adapter is a COM object, not an engine object: it lives by its
// reference count (1 at creation) and deletes itself when the last reference
// goes, deleting the file with it only when it owns the file.  The count is
// changed with interlocked operations because the system may hold the stream
// from its own threads.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_win32.h"

#include <objidl.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace KSystem {
class KFileInterface;
} // namespace KSystem

namespace KovaraGL {

class NSL_EXPORT KStreamCOMInterface : public IStream
{
public:
    // The file is borrowed unless ownsFile is set.
    KStreamCOMInterface(KSystem::KFileInterface *pFile, bool ownsFile);

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // ISequentialStream: S_OK when at least one byte moved, else S_FALSE.
    HRESULT STDMETHODCALLTYPE Read(void *pv, ULONG cb, ULONG *pcbRead) override;
    HRESULT STDMETHODCALLTYPE Write(const void *pv, ULONG cb, ULONG *pcbWritten) override;
    // IStream: seeking and sizing need a seekable file (E_FAIL otherwise);
    // Stat fills only the size; the rest is not implemented.
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER *plibNewPosition) override;
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override;
    HRESULT STDMETHODCALLTYPE CopyTo(IStream *pstm, ULARGE_INTEGER cb, ULARGE_INTEGER *pcbRead,
                                     ULARGE_INTEGER *pcbWritten) override;
    HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) override;
    HRESULT STDMETHODCALLTYPE Revert() override;
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT STDMETHODCALLTYPE Stat(STATSTG *pstatstg, DWORD grfStatFlag) override;
    HRESULT STDMETHODCALLTYPE Clone(IStream **ppstm) override;

    KSystem::KFileInterface *GetFile() const { return m_pFile; }
    // Forgets the file (deleting it when owned): a reference the system
    // keeps past its use then reads and writes nothing and holds no engine
    // memory.
    void DetachFile();

    // The adapter lives on the process heap: its life is the system's, and
    // a reference a system component never gives back must not count as an
    // engine block.  Null when the heap is out of memory (both forms).
    static void *operator new(size_t nSize) noexcept;
    static void *operator new(size_t nSize, const std::nothrow_t &) noexcept;
    static void operator delete(void *p) noexcept;

protected:
    // Only Release deletes the adapter.
    virtual ~KStreamCOMInterface();

private:
    volatile int32_t m_countRef;
    KSystem::KFileInterface *m_pFile;
    bool m_flagOwnsFile;
};

} // namespace KovaraGL
