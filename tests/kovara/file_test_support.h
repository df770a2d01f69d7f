// Stand-ins for the file tests: byte streams over vectors, an opener that
// records what reaches it, a fake default environment, and scoped setters of
// the routing globals.
#pragma once

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_url_opener.h"

#include <cstdint>
#include <string>
#include <vector>

namespace FileTestSupport {

// A null buffer becomes an empty string, because std::wstring must not be built from a null
// pointer. The length is passed along, so a zero character inside the text does not cut it short.
inline std::wstring Text(const KSystem::KString &s)
{
    return s.GetBuffer() != nullptr ? std::wstring(s.GetBuffer(), s.GetLength()) : std::wstring();
}

// Null turns into visible text, so a recorded call tells a null path from an empty one:
// "RemoveFile((null))" against "RemoveFile()".
inline std::wstring Text(const wchar_t *p) { return p != nullptr ? std::wstring(p) : std::wstring(L"(null)"); }

// Collects written bytes; accepts at most m_nLimit of them in all.
class KByteSink : public KSystem::KOutputStream
{
public:
    explicit KByteSink(size_t nLimit = SIZE_MAX) : m_nLimit(nLimit) {}
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // Counted before the room is checked, so a write that stores nothing still counts as a
        // call.
        ++m_nCalls;
        // Write never stores past the limit, so this unsigned difference cannot wrap as long as a
        // test does not lower m_nLimit below the size already held. With a limit of 10 and 8 bytes
        // held, a write of 5 stores and returns 2, and the next one returns 0.
        const size_t nRoom = m_nLimit - m_bytes.size();
        // The cast loses nothing: nRoom is taken only when it is no larger than nBytes, which has
        // 32 bits.
        const uint32_t n = nBytes < nRoom ? nBytes : (uint32_t)nRoom;
        const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
        m_bytes.insert(m_bytes.end(), p, p + n);
        return n;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_nLimit;
    int m_nCalls = 0;
};

// Delivers the given bytes, then nothing.
class KByteSource : public KSystem::KInputStream
{
public:
    explicit KByteSource(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // The position moves only by what was delivered, so it never passes the size. Five bytes
        // read in threes come as 3, then 2, then 0.
        const size_t nRest = m_bytes.size() - m_nPosition;
        const uint32_t n = nBytes < nRest ? nBytes : (uint32_t)nRest;
        for (uint32_t i = 0; i < n; ++i)
            static_cast<uint8_t *>(pBuffer)[i] = m_bytes[m_nPosition + i];
        m_nPosition += n;
        return n;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_nPosition = 0;
};

// An opener that records every call as "Operation(path[,path])" and answers
// with configurable results.  OpenFile gives a memory file over m_block when
// m_fOpen is set.
class KRecordingOpener : public KSystem::KFileOpener
{
public:
    // The counter is borrowed and has to outlive the opener, since the destructor writes to it.
    // Null turns the counting off.
    explicit KRecordingOpener(int *pDestroyed = nullptr) : m_pDestroyed(pDestroyed) {}
    ~KRecordingOpener() override
    {
        if (m_pDestroyed != nullptr)
            ++*m_pDestroyed;
    }
    // Builds entries such as "RenameFile(a,b)". A null q drops the comma and the second path, so a
    // rename to null reads like a call with one path.
    void Note(const wchar_t *pwszWhat, const wchar_t *p, const wchar_t *q = nullptr)
    {
        std::wstring s = std::wstring(pwszWhat) + L"(" + Text(p);
        if (q != nullptr)
            s += L"," + Text(q);
        m_calls.push_back(s + L")");
    }
    KSystem::KFileInterface *OpenFile(const wchar_t *p, int nFlags) override
    {
        // Noted before m_fOpen is looked at, so a refused open is recorded too. The flags are not
        // part of the text and are kept in m_nLastFlags.
        Note(L"OpenFile", p);
        m_nLastFlags = nFlags;
        if (!m_fOpen)
            return nullptr;
        // Each call makes a new file and keeps no pointer to it, so the caller has to delete it.
        KSystem::KMemoryReferenceFile *pFile = new KSystem::KMemoryReferenceFile;
        pFile->AttachMemory(m_block, sizeof(m_block));
        return pFile;
    }
    bool IsExistingFile(const wchar_t *p) override
    {
        Note(L"IsExistingFile", p);
        return m_fExists;
    }
    int QueryFileState(const wchar_t *p, KSystem::FILE_STATE *) override
    {
        Note(L"QueryFileState", p);
        // 0 stands for an existing file and 1 for a missing one. The state structure is left
        // untouched, so a test cannot rely on its contents.
        return m_fExists ? 0 : 1;
    }
    void ListFiles(KSystem::KObjectArray<KSystem::KString> &names, const wchar_t *p) override
    {
        Note(L"ListFiles", p);
        // Cleared first, so the result replaces whatever the caller's array held. The same m_names
        // are listed for every path.
        names.RemoveAll();
        for (const std::wstring &name : m_names)
            names.Add(new KSystem::KString(name.c_str()));
    }
    void ListDirectories(KSystem::KObjectArray<KSystem::KString> &names, const wchar_t *p) override
    {
        Note(L"ListDirectories", p);
        names.RemoveAll();
    }
    int RemoveFile(const wchar_t *p) override
    {
        Note(L"RemoveFile", p);
        return m_nResult;
    }
    int CreateDirectory(const wchar_t *p, int nOption) override
    {
        Note(L"CreateDirectory", p);
        m_nLastOption = nOption;
        return m_nResult;
    }
    int RemoveDirectory(const wchar_t *p) override
    {
        Note(L"RemoveDirectory", p);
        return m_nResult;
    }
    int RenameFile(const wchar_t *p, const wchar_t *q) override
    {
        Note(L"RenameFile", p, q);
        return m_nResult;
    }
    int GetFullPath(KSystem::KString &out, const wchar_t *p) override
    {
        Note(L"GetFullPath", p);
        // The prefix shows that the answer came from this opener: "x" gives "full:x". The output
        // is set even when m_nResult reports a failure.
        out = (std::wstring(L"full:") + Text(p)).c_str();
        return m_nResult;
    }

    std::vector<std::wstring> m_calls;
    std::vector<std::wstring> m_names;
    bool m_fOpen = false;
    bool m_fExists = false;
    int m_nResult = 0;
    // Stays -1 until the first OpenFile, so a test can tell that no flags have arrived;
    // m_nLastOption does the same for CreateDirectory.
    int m_nLastFlags = -1;
    int m_nLastOption = -1;
    uint8_t m_block[16] = {};
    int *m_pDestroyed;
};

// A default environment whose file routing is driven by the test: OpenFile
// succeeds only when m_fOpen, writing outside it only with m_fAcceptAll.
class KFakeEnvironment : public KSystem::KEnvironmentInterface
{
public:
    bool GetEnvironmentString(KSystem::KString &, const wchar_t *) override { return false; }
    void GetApplicationName(KSystem::KString &) override {}
    void SetApplicationName(const wchar_t *) override {}
    bool IsEnabledKovara2JITCompiler() override { return false; }
    void EnableKovara2JITCompiler(bool) override {}
    bool IsEnabledKovara2JITBoundary() override { return false; }
    void EnableKovara2JITBoundary(bool) override {}
    uint64_t GetJITProcessorFeatures() override { return 0; }
    int GetMaxHeapBlock() override { return 0; }
    void SetMaxHeapBlock(int) override {}
    int GetHeapSize() override { return 0; }
    void SetHeapSize(int) override {}
    int GetInitStackSize() override { return 0; }
    void SetInitStackSize(int) override {}
    KSystem::KFileInterface *OpenFile(const wchar_t *p, int nFlags) override
    {
        // Recorded here whatever the outcome. The inner opener is reached only when its m_fOpen is
        // set, and then the call stands in both lists, so an entry here without one there means a
        // refused open.
        m_calls.push_back(L"OpenFile(" + Text(p) + L")");
        return m_opener.m_fOpen ? m_opener.OpenFile(p, nFlags) : nullptr;
    }
    bool IsExistingFile(const wchar_t *) override { return false; }
    int QueryFileState(const wchar_t *, KSystem::FILE_STATE *) override { return 1; }
    unsigned int GetArchiveCount() override { return (unsigned int)m_archives.size(); }
    int FindArchive(const wchar_t *) override { return -1; }
    KSystem::KFileOpener *GetArchiveAt(unsigned int index) override
    {
        // An index past the end gives null instead of reading outside the vector.
        return index < m_archives.size() ? m_archives[index] : nullptr;
    }
    bool GetArchiveIdAt(KSystem::KString &, unsigned int) override { return false; }
    void AddArchive(KSystem::KFileOpener *, const wchar_t *) override {}
    int RemoveArchive(const wchar_t *) override { return -1; }
    void EnableArchive(const wchar_t *, bool) override {}
    // The switch is shared: a test can set m_fAcceptAll directly, or the code under test can
    // change it through AcceptAllFileForWriting.
    bool CanOpenAllFileForWriting() override { return m_fAcceptAll; }
    void AcceptAllFileForWriting(bool fAccept) override { m_fAcceptAll = fAccept; }
    KSystem::KFileOpener *GetSaveDirOpener() override { return m_pSave; }
    void SetSaveDirOpener(KSystem::KFileOpener *pOpener) override { m_pSave = pOpener; }
    KSystem::KString &GetBaseDirectory() override { return m_strBase; }
    void SetBaseDirectory(const wchar_t *) override {}
    KSystem::KString &MakeBasePath(KSystem::KString &result, const wchar_t *) override { return result; }

    KRecordingOpener m_opener;
    std::vector<std::wstring> m_calls;
    std::vector<KSystem::KFileOpener *> m_archives; // not owned
    KSystem::KFileOpener *m_pSave = nullptr;        // not owned
    bool m_fAcceptAll = false;
    KSystem::KString m_strBase;
};

// Points the routing globals somewhere for one test and puts them back.
class ScopedRouting
{
public:
    // The initializers save the old globals before the body replaces them. Both pointers are
    // borrowed and have to stay valid for the whole scope.
    ScopedRouting(KSystem::KEnvironmentInterface *pEnvironment, KSystem::KVirtualURLOpener *pDispatcher)
        : m_pEnvironment(KSystem::KEnvironmentInterface::m_pDefault), m_pDispatcher(KSystem::g_pURLOpener)
    {
        KSystem::KEnvironmentInterface::m_pDefault = pEnvironment;
        KSystem::g_pURLOpener = pDispatcher;
    }
    ~ScopedRouting()
    {
        // Nested scopes unwind from the inside out, so each one puts back what it found. This also
        // runs when a fatal assertion leaves the test early.
        KSystem::KEnvironmentInterface::m_pDefault = m_pEnvironment;
        KSystem::g_pURLOpener = m_pDispatcher;
    }

private:
    // These hold the previous globals, not the constructor arguments of similar name.
    KSystem::KEnvironmentInterface *m_pEnvironment;
    KSystem::KVirtualURLOpener *m_pDispatcher;
};

} // namespace FileTestSupport
