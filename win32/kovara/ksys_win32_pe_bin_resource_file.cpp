// Resource files and their opener.
#include "win32/kovara/ksys_win32_pe_bin_resource_file.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_array.h"

// Looks up a named resource in a loaded module and exposes its mapped bytes as a file. The opener
// makes a new file object per request and lets that object's Open do the lookup. Open converts the
// wide name to ANSI, finds, loads and locks the resource, then attaches the memory; reading is
// left to the base class. Files and their duplicates point into the module's image, so the module
// must stay loaded while they are in use.
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KWin32PEBinResourceFile, KSystem::KMemoryReferenceFile)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KWin32PEBinResourceOpener, KSystem::KFileOpener)

namespace KSystem {

namespace {

// The raw-data type as a resource compiler that writes named types stores it.
const char kNamedRawDataType[] = "RT_RCDATA";

// The name in the system's ANSI code page, terminated; false when it cannot
// be converted.
bool ToAnsiName(const wchar_t *pwszName, KArray<char> &arrayName)
{
    // The length -1 makes the count include the terminator, so "logo" needs 5 bytes and the result
    // can go straight to FindResourceA.
    const int n = ::WideCharToMultiByte(CP_ACP, 0, pwszName, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0 || arrayName.Resize((uint32_t)n) != 0)
        return false;
    return ::WideCharToMultiByte(CP_ACP, 0, pwszName, -1, arrayName.GetBuffer(), n, nullptr, nullptr) > 0;
}

} // namespace

KWin32PEBinResourceFile::KWin32PEBinResourceFile() : m_hResource(nullptr), m_hLoaded(nullptr), m_pData(nullptr) {}

KWin32PEBinResourceFile::~KWin32PEBinResourceFile() {}

int KWin32PEBinResourceFile::Close()
{
    // Nothing is freed here, because Win32 resource handles and locked pointers need no release.
    AttachMemory(nullptr, 0);
    Seek(0, seekBegin);
    m_hResource = nullptr;
    m_hLoaded = nullptr;
    m_pData = nullptr;
    return 0;
}

int KWin32PEBinResourceFile::Open(HINSTANCE__ *hModule, const wchar_t *pwszName)
{
    // Whatever was attached goes first, so that a failure leaves no memory.
    Close();
    KArray<char> arrayName;
    if (pwszName == nullptr || !ToAnsiName(pwszName, arrayName))
        return 1;
    const char *pszName = arrayName.GetBuffer();
    // A name such as "#101" is taken by Win32 as the integer id 101, not as text.
    HRSRC hResource = ::FindResourceA(hModule, pszName, MAKEINTRESOURCEA(10));
    if (hResource == nullptr)
        hResource = ::FindResourceA(hModule, pszName, kNamedRawDataType);
    if (hResource == nullptr)
        return 1;
    HGLOBAL hLoaded = ::LoadResource(hModule, hResource);
    if (hLoaded == nullptr)
        return 1;
    const DWORD nSize = ::SizeofResource(hModule, hResource);
    void *pData = ::LockResource(hLoaded);
    if (pData == nullptr)
        return 1;
    // Members are set only once every step has succeeded, so a failed Open leaves the state Close
    // made.
    m_hResource = hResource;
    m_hLoaded = hLoaded;
    m_pData = pData;
    AttachMemory(pData, nSize);
    Seek(0, seekBegin);
    return 0;
}

uint32_t KWin32PEBinResourceFile::Write(const void *, uint32_t) { return 0; }

KFileInterface *KWin32PEBinResourceFile::Duplicate()
{
    KWin32PEBinResourceFile *pFile = new KWin32PEBinResourceFile;
    if (pFile == nullptr)
        return nullptr;
    // The copy shares the bytes but has its own position, and closing either file leaves the other
    // readable.
    pFile->AttachMemory(m_pMemory, m_nLength);
    return pFile;
}

KWin32PEBinResourceOpener::~KWin32PEBinResourceOpener() {}

KFileInterface *KWin32PEBinResourceOpener::OpenFile(const wchar_t *pwszPath, int)
{
    KWin32PEBinResourceFile *pFile = new KWin32PEBinResourceFile;
    if (pFile == nullptr)
        return nullptr;
    if (pFile->Open(m_hModule, pwszPath) != 0)
    {
        delete pFile;
        return nullptr;
    }
    return pFile;
}

bool KWin32PEBinResourceOpener::IsExistingFile(const wchar_t *pwszPath)
{
    // Existence is tested by a full open, so true means the resource could also be loaded and
    // locked.
    KWin32PEBinResourceFile file;
    return file.Open(m_hModule, pwszPath) == 0;
}

int KWin32PEBinResourceOpener::QueryFileState(const wchar_t *, FILE_STATE *) { return 1; }

void KWin32PEBinResourceOpener::ListFiles(KObjectArray<KString> &, const wchar_t *) {}

void KWin32PEBinResourceOpener::ListDirectories(KObjectArray<KString> &, const wchar_t *) {}

} // namespace KSystem
