// Data resources of a loaded program module read as files ("assets://").
//
// A resource file is a memory-reference file on the resource data that the
// module keeps mapped: nothing is copied, the bytes come out as they are
// stored, and writing moves nothing.  A name is looked up under the
// standard raw-data type (10) first, then under the type named
// "RT_RCDATA" (as resource compilers that write named types store it).
#pragma once

#include "common/kovara/ksys_memory_reference_file.h"

struct HINSTANCE__;

namespace KSystem {

class NSL_EXPORT KWin32PEBinResourceFile : public KMemoryReferenceFile
{
    NSL_DECLARE_RUNTIME_CLASS(KWin32PEBinResourceFile)

public:
    KWin32PEBinResourceFile();
    // Only forgets the resource: the memory belongs to the module.
    virtual ~KWin32PEBinResourceFile();

    // Opens the resource of that name (any resource held is let go first).
    // 0, or 1 when it is missing or cannot be loaded (no memory attached).
    int Open(HINSTANCE__ *hModule, const wchar_t *pwszName);
    // No memory, no handles.  0.
    int Close();

    // Nothing is written: 0.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // A new resource file on the same data and length, at position 0,
    // holding no resource handles.
    KFileInterface *Duplicate() override;

private:
    void *m_hResource;
    void *m_hLoaded;
    void *m_pData;
};

// The opener of one module's resources.  Flags are ignored (every file is
// read-only); no state is reported and nothing is listed; removing,
// renaming, directories and full paths keep the opener's failure.
class NSL_EXPORT KWin32PEBinResourceOpener : public KFileOpener
{
    NSL_DECLARE_RUNTIME_CLASS(KWin32PEBinResourceOpener)

public:
    explicit KWin32PEBinResourceOpener(HINSTANCE__ *hModule) : m_hModule(hModule) {}
    virtual ~KWin32PEBinResourceOpener();

    KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) override;
    bool IsExistingFile(const wchar_t *pwszPath) override;
    // Always 1, the record untouched.
    int QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState) override;
    // The array is left as it is.
    void ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) override;
    void ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory) override;

    HINSTANCE__ *GetModule() const { return m_hModule; }

private:
    HINSTANCE__ *m_hModule;
};

} // namespace KSystem
