// Bridges between the two generations of file objects.
//
// KNSLFileInterface presents a previous-generation file object
// (NSLFileObject) as a KSystem::KFileInterface, so that the newer stream
// classes can read and write a legacy file; NSLSFileInterface presents a
// KSystem::KFileInterface as an NSLFileObject.  Both forward every operation
// one to one and buffer nothing; 64-bit lengths and positions pass through
// whole.  A bridge is as open as the file it wraps and takes no lock of its
// own: each call runs under whatever locking the wrapped file does.
//
// A bridge deletes the wrapped file with itself when it owns it; a bridge
// that does not own its file must be destroyed before that file.
#pragma once

#include "base/system/nsl_file_object.h"
#include "common/kovara/ksys_file_interface.h"

// A legacy file object over a file interface.  The legacy part has open
// flags 0 and no preload buffer (OpenRelativeFile keeps the base's answer,
// null).
class NSL_EXPORT NSLSFileInterface : public NSLFileObject
{
    NSL_DECLARE_RUNTIME_CLASS(NSLSFileInterface)

public:
    // Takes the file over: it is deleted with the bridge.
    explicit NSLSFileInterface(KSystem::KFileInterface *pFile);
    virtual ~NSLSFileInterface();

    KSystem::KFileInterface *GetWrappedFile() const { return m_pFile; }
    bool IsOwned() const { return m_bOwned; }

    // A new owning bridge over the wrapped file's duplicate, or null.
    NSLFileObject *Duplicate() override;
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // The low 32 bits of the 64-bit length and positions; the distance of
    // Seek is sign-extended.
    uint32_t GetLength() override;
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override;
    uint32_t GetPosition() override;
    NSLResult SetEndOfFile() override;
    uint64_t GetLargeLength() override;
    uint64_t SeekLarge(int64_t nDistance, int32_t nOrigin) override;
    uint64_t GetLargePosition() override;

protected:
    KSystem::KFileInterface *m_pFile;
    bool m_bOwned;
};

// A file interface over a legacy file object.  Opening, listing, removing
// and renaming paths keep the file interface's defaults, except that no
// path is reported as existing here.
class NSL_EXPORT KNSLFileInterface : public KSystem::KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KNSLFileInterface)

public:
    // bOwned: whether the legacy file is deleted with the bridge (the
    // legacy archive's bridge over its own record file does not own it).
    KNSLFileInterface(NSLFileObject *pFile, bool bOwned);
    virtual ~KNSLFileInterface();

    NSLFileObject *GetWrappedFile() const { return m_pFile; }
    bool IsOwned() const { return m_bOwned; }

    // False for every path.
    bool IsExistingFile(const wchar_t *pwszPath) override;
    // A new owning bridge over the legacy file's duplicate, or null.
    KSystem::KFileInterface *Duplicate() override;
    // Asks the legacy file for its length first, as seeking needs it.
    bool IsSeekable() override;
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int nOrigin) override;
    uint64_t GetPosition() override;
    int SetEndOfFile() override;
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;

    // A new owning bridge over the legacy file's preload buffer for the two
    // arguments (the file opened relative to the legacy one), or null.
    virtual KNSLFileInterface *GetPreloadInterface(const wchar_t *pwszFileName, uint32_t nOpenFlags);

protected:
    NSLFileObject *m_pFile;
    bool m_bOwned;
};
