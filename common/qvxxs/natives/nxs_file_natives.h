// The file family: file objects that wrap a file interface and pass every
// kind test and cast they do not answer on to it (so the instance natives
// work on any file the VM holds), memory-reference file objects over a
// range of VM memory, and the natives that open, transfer, seek, time,
// list, create, rename and remove through the VM.
//
// Saved state (little-endian): a file object writes u32 path length, the
// path's units and, when the path is not empty, u32 open flags and u64
// position; a memory-reference file object writes u32 0, the range's VM
// address (offset word first) and its u64 length.  A restore reopens a
// file by its path with the saved access but never creates or truncates
// it; a file that is gone leaves the object closed.
#pragma once

#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_string.h"
#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

namespace NXSKovara2 {

class StandardVM;

class NSL_EXPORT FileObject : public Object
{
    NSL_DECLARE_INTERFACE_CLASS(FileObject)

public:
    enum : uint32_t
    {
        // The longest path a saved state may carry.
        MaxSavedPathUnits = 32767,
    };

    FileObject() : m_pFile(nullptr), m_nOpenFlags(0), m_bOwnsFile(false) {}
    // Holds the file (owned when bOwns), with no path.
    FileObject(KSystem::KFileInterface *pFile, uint32_t nOpenFlags, bool bOwns)
        : m_pFile(pFile), m_nOpenFlags(nOpenFlags), m_bOwnsFile(bOwns)
    {}
    ~FileObject() override;
    FileObject(const FileObject &) = delete;
    FileObject &operator=(const FileObject &) = delete;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;

    // Deletes an owned file; path empty, no file (the flags stay).
    void Close();
    // Opens through the VM (StandardVM::OpenFile): 0, or 1 with the object
    // unchanged.
    int OpenByPath(StandardVM *pVM, const wchar_t *pwszPath, uint32_t nOpenFlags);

    KSystem::KFileInterface *GetFile() const { return m_pFile; }
    const KSystem::KString &GetPath() const { return m_strPath; }
    uint32_t GetOpenFlags() const { return m_nOpenFlags; }

protected:
    KSystem::KString m_strPath;
    KSystem::KFileInterface *m_pFile;
    uint32_t m_nOpenFlags;
    bool m_bOwnsFile;
};

class NSL_EXPORT MemoryReferenceFileObject : public FileObject
{
    NSL_DECLARE_INTERFACE_CLASS(MemoryReferenceFileObject)

public:
    // A memory-reference file whose window is a range of VM memory,
    // translated anew for every transfer: a range that moved or was freed
    // transfers nothing, and one attached before its memory exists works
    // once it does.
    class NSL_EXPORT FileTrap : public KSystem::KMemoryReferenceFile
    {
        NSL_DECLARE_RUNTIME_CLASS(FileTrap)

    public:
        explicit FileTrap(StandardVM *pVM) : m_pVM(pVM), m_address{0, 0} {}
        ~FileTrap() override;

        uint32_t Read(void *pBuffer, uint32_t nBytes) override;
        uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
        // The same VM range, translated anew, at position 0.
        KSystem::KFileInterface *Duplicate() override;
        // The range; the position stays.
        void AttachRange(Address address, uint32_t nLength);
        Address GetAddress() const { return m_address; }

    private:
        void Retranslate();

        StandardVM *m_pVM;
        Address m_address;
    };

    explicit MemoryReferenceFileObject(StandardVM *pVM);
    ~MemoryReferenceFileObject() override;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;

    FileTrap *GetTrap() const;
};

} // namespace NXSKovara2

#define NXS_FILE_NATIVE(name)                                                                                          \
    NSL_API const wchar_t *nxs_nakedcall_KSystem_File_##name(NXSKovara2Processor::Context *pContext, void *pArguments);
NXS_FILE_NATIVE(CreateDirectory)
NXS_FILE_NATIVE(Duplicate)
NXS_FILE_NATIVE(GetDefaultDirectory)
NXS_FILE_NATIVE(GetFileTime)
NXS_FILE_NATIVE(GetLength)
NXS_FILE_NATIVE(GetPosition)
NXS_FILE_NATIVE(IsExistingFile)
NXS_FILE_NATIVE(IsSeekable)
NXS_FILE_NATIVE(ListDirectories)
NXS_FILE_NATIVE(ListFiles)
NXS_FILE_NATIVE(NewOpen)
NXS_FILE_NATIVE(QueryFileState)
NXS_FILE_NATIVE(Read)
NXS_FILE_NATIVE(RemoveDirectory)
NXS_FILE_NATIVE(RemoveFile)
NXS_FILE_NATIVE(RenameFile)
NXS_FILE_NATIVE(Seek)
NXS_FILE_NATIVE(SetEndOfFile)
NXS_FILE_NATIVE(SetFileTime)
NXS_FILE_NATIVE(Write)
#undef NXS_FILE_NATIVE
NSL_API const wchar_t *nxs_nakedcall_KSystem_MemoryReferenceFile_AttachMemory(NXSKovara2Processor::Context *pContext,
                                                                              void *pArguments);
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_File(NXSKovara2Processor::Context *pContext, int nClassIndex);
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_MemoryReferenceFile(NXSKovara2Processor::Context *pContext,
                                                                       int nClassIndex);
