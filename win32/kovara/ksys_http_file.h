// KSystem::KHttpFile: the HTTP file the rest of the system creates.  It
// owns one inner HTTP file interface (by default a new WinINet file) and
// forwards every request, query, read and write to it; kind tests and casts
// that its own classes do not answer go to the inner interface, so a handle
// over WinINet also tests and casts as the WinINet file.
//
// Without an inner interface every request and query answers 1 and reads
// and writes move 0 bytes.
#pragma once

#include "common/kovara/ksys_http_file_interface.h"

namespace KSystem {

class NSL_EXPORT KHttpFile : public KHttpFileInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KHttpFile)

public:
    // A new WinINet file as the inner interface (null when it cannot be had).
    KHttpFile();
    // Takes the inner interface over: the handle deletes it.
    explicit KHttpFile(KHttpFileInterface *pInner);
    virtual ~KHttpFile();

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;

    KSYS_DECLARE_HTTP_FILE_OVERRIDES()
    int QueryURL(KString &strURL) override;

    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // The handle itself.
    KFileInterface *GetFileInterface() override;
    // A new handle with a fresh, unconnected default request.
    KFileInterface *Duplicate() override;

    KHttpFileInterface *GetInner() const { return m_pInner; }

protected:
    KHttpFileInterface *m_pInner;
};

} // namespace KSystem
