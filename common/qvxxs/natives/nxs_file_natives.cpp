/*
 * Lets VM scripts open, read, write, list and remove files, and saves and restores the file
 * objects behind them. A native reads its arguments from the call frame, copies any path out of VM
 * memory, works through the environment, an opener or the file, and puts its answer into the
 * context. It returns nullptr, or a failure text when an argument does not read. Method natives
 * reach the real file through the object's cast, which FileObject passes on to the file it holds.
 * MemoryReferenceFileObject holds a FileTrap, a file over VM memory whose host address is looked
 * up again before each transfer.
 */
#include "common/qvxxs/natives/nxs_file_natives.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <cstring>

using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::NativeObjectRef;
using NXSKovara2::StandardVM;
using NXSKovara2Processor::Context;

// The second field links to the base class's record, giving the chain MemoryReferenceFileObject,
// FileObject, Object. The name is also what GetClassName returns.
const NSLRuntimeClass NXSKovara2::FileObject::m_RuntimeClass = {"NXSKovara2::FileObject",
                                                                &NXSKovara2::Object::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::FileObject, NXSKovara2::Object)
const NSLRuntimeClass NXSKovara2::MemoryReferenceFileObject::m_RuntimeClass = {
    "NXSKovara2::MemoryReferenceFileObject", &NXSKovara2::FileObject::m_RuntimeClass, nullptr};
// The base named here has to agree with the base pointer in the record above; a change of parent
// class must be made in both.
NSL_IMPLEMENT_CHAIN_(NXSKovara2::MemoryReferenceFileObject, NXSKovara2::FileObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::MemoryReferenceFileObject::FileTrap, KSystem::KMemoryReferenceFile)

namespace NXSKovara2 {

namespace {

// A null stream counts as a failed read, so the restore methods test one result for both cases.
// pBytes must have room for nBytes.
bool ReadWords(KSystem::KInputStream *pStream, uint8_t *pBytes, uint32_t nBytes)
{
    return pStream != nullptr && Buffer::ReadExactly(pStream, pBytes, nBytes);
}

// The counterpart of ReadWords: a null stream fails in the same way as a write that could not be
// completed.
bool WriteWords(KSystem::KOutputStream *pStream, const uint8_t *pBytes, uint32_t nBytes)
{
    return pStream != nullptr && Buffer::WriteExactly(pStream, pBytes, nBytes);
}

// Stores the low half first, so the eight bytes are little-endian as a whole: 0x0000000100000002
// becomes 02 00 00 00 01 00 00 00.
void PutU64(uint8_t *p, uint64_t nValue)
{
    nsl::PutU32(p, static_cast<uint32_t>(nValue));
    nsl::PutU32(p + 4, static_cast<uint32_t>(nValue >> 32));
}

// Reverses PutU64. The high half is widened to 64 bits before the shift, because shifting a 32-bit
// value by 32 is undefined.
uint64_t GetU64(const uint8_t *p)
{
    return static_cast<uint64_t>(nsl::GetU32(p)) | static_cast<uint64_t>(nsl::GetU32(p + 4)) << 32;
}

} // namespace

// ---- File objects -------------------------------------------------------------

FileObject::~FileObject()
{
    // Releases the file when this object owns it; a borrowed file is left to its owner.
    Close();
}

const NSLRuntimeClass *FileObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *FileObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

// Answers for two objects at once: first this object's own class chain, then the file it holds.
// Code that asks for a file interface can therefore be given a FileObject.
bool FileObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    if (NSLClassKindOf(pClass))
        return true;
    // The comparison with this stops an object that is its own file from calling itself without
    // end.
    return m_pFile != nullptr && static_cast<const void *>(m_pFile) != this && m_pFile->IsKindOf(pClass);
}

// Must agree with IsKindOf: the object's own classes come first, then the held file. The pointer
// returned may thus belong to the held file, and it is good no longer than that file, which Close
// can delete.
void *FileObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    return m_pFile != nullptr && static_cast<void *>(m_pFile) != this ? m_pFile->DynamicCast(pClass) : nullptr;
}

// The class name as scripts know it, which differs from the C++ name that GetClassName gives.
const wchar_t *FileObject::GetVMClassName()
{
    return L"KSystem::File";
}

// Brings the object back to holding no file. It can be called again at once, since the pointer and
// the ownership flag are both cleared after the delete.
void FileObject::Close()
{
    if (m_bOwnsFile)
        delete m_pFile;
    m_pFile = nullptr;
    m_bOwnsFile = false;
    // An empty path is what SaveState takes as "nothing to reopen", so it has to go together with
    // the file. m_nOpenFlags may keep its old value, as it is not saved without a path.
    m_strPath.SetString(L"", 0);
}

// Opens through the VM and takes ownership of the file. pwszPath must not point into m_strPath,
// because Close empties that string before the path is copied.
int FileObject::OpenByPath(StandardVM *pVM, const wchar_t *pwszPath, uint32_t nOpenFlags)
{
    if (pVM == nullptr || pwszPath == nullptr)
        return KSystem::statusFailed;
    // The new file is opened before the old one is closed, so a failed open leaves the object with
    // its earlier file, path and flags.
    KSystem::KFileInterface *pFile = pVM->OpenFile(pwszPath, static_cast<int>(nOpenFlags));
    if (pFile == nullptr)
        return KSystem::statusFailed;
    Close();
    m_strPath.SetString(pwszPath, -1);
    m_nOpenFlags = nOpenFlags;
    m_pFile = pFile;
    m_bOwnsFile = true;
    return KSystem::statusSuccess;
}

// Writes the path length in units, the path as 16-bit units, then the open flags and the 64-bit
// position. A path of 5 units takes 4 + 10 + 12 = 26 bytes. RestoreState reads the same layout, so
// the two must change together.
int FileObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    const uint32_t nLength = m_strPath.GetLength();
    uint8_t words[12];
    nsl::PutU32(words, nLength);
    if (!WriteWords(pStream, words, 4))
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < nLength; ++i)
    {
        uint8_t unit[2];
        // Units are cut to 16 bits whatever the width of wchar_t, so the record has the same size
        // on each platform.
        nsl::PutU16(unit, static_cast<uint16_t>(m_strPath.GetBuffer()[i]));
        if (!WriteWords(pStream, unit, 2))
            return KSystem::statusFailed;
    }
    // Without a path the record ends after its 4-byte length. RestoreState stops at the same
    // point, and writing more here would shift what follows in the stream.
    if (nLength == 0)
        return KSystem::statusSuccess;
    nsl::PutU32(words, m_nOpenFlags);
    // The position sits right behind the 4-byte flags, at offset 4 of the 12 bytes; without a file
    // it is saved as 0.
    PutU64(words + 4, m_pFile != nullptr ? m_pFile->GetPosition() : 0);
    return WriteWords(pStream, words, 12) ? KSystem::statusSuccess : KSystem::statusFailed;
}

// Reads the whole record into locals before touching the object, so a short or refused record
// leaves the current file open and unchanged.
int FileObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *)
{
    // The path record, its length checked before anything is allocated.
    uint8_t words[12];
    if (!ReadWords(pStream, words, 4))
        return KSystem::statusFailed;
    const uint32_t nLength = nsl::GetU32(words);
    // Bounds the length taken from the stream, which is used below to size the buffer and the
    // string.
    if (nLength > MaxSavedPathUnits)
        return KSystem::statusFailed;
    KSystem::KString strPath;
    if (nLength != 0)
    {
        KSystem::KArray<uint8_t> arrayUnits;
        // A unit takes two bytes, hence the doubled length. The 12 bytes read last overwrite the
        // length in words with flags and position; nLength already holds the copy that is still
        // needed.
        if (arrayUnits.Resize(2 * nLength) != 0 || !ReadWords(pStream, arrayUnits.GetBuffer(), 2 * nLength) ||
            !ReadWords(pStream, words, 12))
            return KSystem::statusFailed;
        // The string is sized first and then filled in place, so the buffer pointer must be
        // fetched after SetLength.
        strPath.SetLength(static_cast<int>(nLength));
        wchar_t *pText = strPath.GetBuffer();
        if (pText == nullptr)
            return KSystem::statusFailed;
        for (uint32_t i = 0; i < nLength; ++i)
            pText[i] = static_cast<wchar_t>(nsl::GetU16(arrayUnits.GetBuffer() + 2 * i));
    }
    // From here on the old file is gone, also when the record holds no path.
    Close();
    if (nLength == 0)
        return KSystem::statusSuccess;
    // The file is opened again as it is: a restore never creates or
    // truncates what the script wrote.
    const uint32_t nFlags = nsl::GetU32(words) & ~static_cast<uint32_t>(KSystem::KFileOpener::openCreate |
                                                                        KSystem::KFileOpener::openMakeDirectories);
    const uint64_t nPosition = GetU64(words + 4);
    // Seek can use m_pFile without a null test because OpenByPath returns 0 just when it has set
    // it. If the file does not open, the object stays closed with an empty path and the restore
    // still reports success.
    if (OpenByPath(AsStandardVM(pVM), strPath.GetTerminatedText(), nFlags) == 0)
        m_pFile->Seek(static_cast<int64_t>(nPosition), 0);
    // OpenByPath stored the reduced flags; the full ones are put back so that the next SaveState
    // writes the same flags as were read.
    m_nOpenFlags = nsl::GetU32(words);
    return KSystem::statusSuccess;
}

// ---- Memory-reference files -----------------------------------------------------

MemoryReferenceFileObject::FileTrap::~FileTrap() {}

// Turns the VM address into a host pointer for the whole attached length. Without a VM or with a
// null address the pointer becomes null, which Read and Write take as nothing attached.
void MemoryReferenceFileObject::FileTrap::Retranslate()
{
    m_pMemory = m_pVM != nullptr && !IsNullAddress(m_address)
                    ? static_cast<uint8_t *>(m_pVM->TranslateAddress(m_address.nOffset, m_address.nHandle, m_nLength))
                    : nullptr;
}

// Looks the memory up anew, so the base class copies from where the range is now and not from a
// pointer kept since an earlier call. A range that does not translate reads as 0 bytes.
uint32_t MemoryReferenceFileObject::FileTrap::Read(void *pBuffer, uint32_t nBytes)
{
    Retranslate();
    return m_pMemory != nullptr ? KMemoryReferenceFile::Read(pBuffer, nBytes) : 0;
}

// Works like Read in the other direction: a range that no longer translates takes 0 bytes, and the
// base class is not called with a null memory pointer.
uint32_t MemoryReferenceFileObject::FileTrap::Write(const void *pBuffer, uint32_t nBytes)
{
    Retranslate();
    return m_pMemory != nullptr ? KMemoryReferenceFile::Write(pBuffer, nBytes) : 0;
}

// The copy is a second trap over the same VM address and length. The memory itself is shared, so
// what is written through one trap can be read through the other.
KSystem::KFileInterface *MemoryReferenceFileObject::FileTrap::Duplicate()
{
    FileTrap *pTrap = new FileTrap(m_pVM);
    if (pTrap != nullptr)
        pTrap->AttachRange(m_address, m_nLength);
    return pTrap;
}

// Records the range and translates it once, so m_pMemory matches the new range before the first
// transfer. The address is not refused here when it does not translate; transfers then give 0
// bytes.
void MemoryReferenceFileObject::FileTrap::AttachRange(Address address, uint32_t nLength)
{
    m_address = address;
    m_nLength = nLength;
    Retranslate();
}

// The trap exists from the start with no range given to it here; AttachMemory or RestoreState
// supplies one later.
MemoryReferenceFileObject::MemoryReferenceFileObject(StandardVM *pVM) : FileObject(new FileTrap(pVM), 0, true) {}

MemoryReferenceFileObject::~MemoryReferenceFileObject() {}

const NSLRuntimeClass *MemoryReferenceFileObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *MemoryReferenceFileObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

// The own class chain is tested first; FileObject's version then also asks the held trap.
bool MemoryReferenceFileObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || FileObject::IsKindOf(pClass);
}

// A request for FileTrap is not met by this object's own classes and goes on through FileObject to
// the held file, which is how AttachMemory gets at the trap.
void *MemoryReferenceFileObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    return FileObject::DynamicCast(pClass);
}

const wchar_t *MemoryReferenceFileObject::GetVMClassName()
{
    return L"KSystem::MemoryReferenceFile";
}

// Casts at run time because the base class keeps its file as a plain file interface. The result is
// null when no file is held or when it is not a FileTrap, and callers test for that.
MemoryReferenceFileObject::FileTrap *MemoryReferenceFileObject::GetTrap() const
{
    return m_pFile != nullptr ? static_cast<FileTrap *>(m_pFile->DynamicCast(&FileTrap::m_RuntimeClass)) : nullptr;
}

// Writes a fixed 20 bytes: a zero path length, the address's offset and handle, and a 64-bit
// length at offset 12. What is saved is the VM address, since a host pointer would mean nothing
// after a restore.
int MemoryReferenceFileObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *,
                                         NXSKovara2Processor::Context *)
{
    FileTrap *pTrap = GetTrap();
    const Address address = pTrap != nullptr ? pTrap->GetAddress() : Address{0, 0};
    uint8_t words[20];
    // Stands where FileObject writes its path length; RestoreState insists on finding 0 here.
    nsl::PutU32(words, 0);
    nsl::PutU32(words + 4, address.nOffset);
    nsl::PutU32(words + 8, address.nHandle);
    PutU64(words + 12, pTrap != nullptr ? pTrap->GetLength() : 0);
    WriteWords(pStream, words, sizeof(words));
    return KSystem::statusSuccess;
}

// Reads the 20 bytes and checks them before attaching, so a refused record leaves the present
// range in place.
int MemoryReferenceFileObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *,
                                            NXSKovara2Processor::Context *)
{
    uint8_t words[20];
    if (!ReadWords(pStream, words, sizeof(words)))
        return KSystem::statusFailed;
    const uint64_t nLength = GetU64(words + 12);
    // The path of a memory-reference file is always empty; a range longer
    // than 32 bits names no VM memory.
    if (nsl::GetU32(words) != 0 || nLength > 0xFFFFFFFFull)
        return KSystem::statusFailed;
    // The cast to 32 bits loses nothing after the check above. The address is translated against
    // the trap's VM inside AttachRange.
    if (FileTrap *pTrap = GetTrap())
        pTrap->AttachRange(Address{nsl::GetU32(words + 4), nsl::GetU32(words + 8)}, static_cast<uint32_t>(nLength));
    return KSystem::statusSuccess;
}

} // namespace NXSKovara2

// ---- Natives --------------------------------------------------------------------

namespace {

using NXSKovara2::BufferPointerText;
using NXSKovara2::PointerText;
using NXSKovara2::ThisPointerText;

// A missing context gives a null VM, which OpenByPath, EnvironmentOf and FileTrap each test for.
StandardVM *VMOf(Context *pContext)
{
    return pContext != nullptr ? pContext->m_pVM : nullptr;
}

// Null means there is no environment to restrict paths, and FindWritePlace then answers
// placeAnywhere.
KSystem::KEnvironmentInterface *EnvironmentOf(Context *pContext)
{
    StandardVM *pVM = VMOf(pContext);
    return pVM != nullptr ? pVM->GetEnvironment() : nullptr;
}

// Where a write to the path goes, as opening for writing decides: the path
// itself when there is no environment or it accepts writes to all files;
// else the path mapped into the save directory, refused without one or when
// the path may not be asked of it (a second drive, ".." above its start).
enum WritePlace
{
    // The output path is the caller's path unchanged.
    placeAnywhere,
    // The output path is the mapped one, meant for the environment's save-directory opener.
    placeSaveDirectory,
    // The output path must not be used; callers answer status 1 and leave the disk alone.
    placeRefused,
};

WritePlace FindWritePlace(KSystem::KEnvironmentInterface *pEnvironment, const wchar_t *pwszPath,
                          KSystem::KString &strPath)
{
    // Copied before any decision, so the output already holds the right path when writing is
    // allowed anywhere.
    strPath.SetString(pwszPath, -1);
    if (pEnvironment == nullptr || pEnvironment->CanOpenAllFileForWriting())
        return placeAnywhere;
    // The opener is tested before the mapping, so placeSaveDirectory also promises callers that
    // GetSaveDirOpener is not null.
    if (pEnvironment->GetSaveDirOpener() == nullptr ||
        !KSystem::KEnvironmentInterface::MapSaveDirPath(strPath, pwszPath, false))
        return placeRefused;
    return placeSaveDirectory;
}

// Both slashes count on each platform, along with the opener's own separator, so a path cannot
// hide a component behind the other kind of slash.
bool IsSeparator(wchar_t c, wchar_t chOwn)
{
    return c == L'\\' || c == L'/' || c == chOwn;
}

// A path that would leave the save directory when joined onto it: a drive
// or scheme, a UNC start, or a ".." component.
bool LeavesSaveDirectory(const wchar_t *pwszPath, wchar_t chSeparator)
{
    // Two separators in front make a UNC start, in whatever mix of slashes. A single one passes
    // here, and RemoveFile strips it.
    if (IsSeparator(pwszPath[0], chSeparator) && IsSeparator(pwszPath[1], chSeparator))
        return true;
    const wchar_t *pStart = pwszPath;
    // Walks the path once, with pStart at the beginning of the current component. For a\..\b the
    // first separator moves pStart to the dots; at the second the component is 2 units long and
    // both are dots, so the path is refused. A name such as a..b is 4 units long and passes.
    for (const wchar_t *p = pwszPath;; ++p)
    {
        // A colon is refused at any place, which covers both C:\x and a scheme such as file:.
        if (*p == L':')
            return true;
        // The terminator ends a component just as a separator does, so a path that finishes in
        // ".." is caught before the loop returns false.
        if (*p == 0 || IsSeparator(*p, chSeparator))
        {
            if (p - pStart == 2 && pStart[0] == L'.' && pStart[1] == L'.')
                return true;
            if (*p == 0)
                return false;
            pStart = p + 1;
        }
    }
}

// The path argument: nullptr with the text when it does not read.
const wchar_t *PathArgument(Context *pContext, Address address, KSystem::KString &strPath, const wchar_t *pwszText)
{
    // The sense is that of a native's own return value: nullptr means the path was read, so a
    // caller can hand a non-null result straight back.
    return NXSKovara2::ReadString(pContext, address, 2, strPath) == NXSKovara2::stringRead ? nullptr : pwszText;
}

// A method native's this, cast to the file interface.
NativeObjectRef<KSystem::KFileInterface> ThisFile(Context *pContext, const NativeCallArgs &args)
{
    // Asks for the interface and not for FileObject, so the natives work on the held file. The
    // reference is empty when this does not resolve, and callers test it before use.
    return NXSKovara2::LookupThis<KSystem::KFileInterface>(pContext, args);
}

const wchar_t *ListNative(Context *pContext, void *pArguments, bool bDirectories, const wchar_t *pwszRecordText,
                          const wchar_t *pwszPathText)
{
    const NativeCallArgs args(pArguments);
    const Address record = args.Address(0);
    // The record is checked before the directory is read, so a bad address fails early. The
    // pointer is not kept; the names are stored later by VM address.
    if (NXSKovara2::TranslateArgument(pContext, record, 16) == nullptr)
        return pwszRecordText;
    KSystem::KString strDirectory;
    if (const wchar_t *pwszFailure = PathArgument(pContext, args.Address(1), strDirectory, pwszPathText))
        return pwszFailure;
    StandardVM *pVM = VMOf(pContext);
    KSystem::KString strFull;
    // The VM expands the path first, because the listing below goes to the system directly and not
    // through one of the VM's openers.
    pVM->ExpandPath(strFull, strDirectory.GetTerminatedText());
    KSystem::KObjectArray<KSystem::KString> arrayNames;
    if (bDirectories)
        KSystem::KFile::System::ListDirectories(arrayNames, strFull.GetTerminatedText());
    else
        KSystem::KFile::System::ListFiles(arrayNames, strFull.GetTerminatedText());
    pVM->StoreVMStringArray(pContext, record, arrayNames);
    return nullptr;
}

// CreateDirectory (with its flags for the save-directory opener) or
// RemoveDirectory, where a write to the path may go.
const wchar_t *DirectoryNative(Context *pContext, void *pArguments, bool bCreate, const wchar_t *pwszText)
{
    // Argument 0 is the path. Argument 1, the creation flags, is read for a creation through the
    // save-directory opener and in no other case.
    const NativeCallArgs args(pArguments);
    KSystem::KString strPath;
    if (const wchar_t *pwszFailure = PathArgument(pContext, args.Address(0), strPath, pwszText))
        return pwszFailure;
    KSystem::KEnvironmentInterface *pEnvironment = EnvironmentOf(pContext);
    KSystem::KFileOpener *pSaveDir = pEnvironment != nullptr ? pEnvironment->GetSaveDirOpener() : nullptr;
    KSystem::KString strPlace;
    // Stays 1 when the place is refused, so the script sees a failed status while the native
    // itself succeeds.
    int nStatus = 1;
    if (FindWritePlace(pEnvironment, strPath.GetTerminatedText(), strPlace) != placeRefused)
    {
        const wchar_t *pwszPlace = strPlace.GetTerminatedText();
        if (pSaveDir != nullptr)
            nStatus =
                bCreate ? pSaveDir->CreateDirectory(pwszPlace, args.Int32(1)) : pSaveDir->RemoveDirectory(pwszPlace);
        else
            nStatus = bCreate ? KSystem::KFile::System::CreateDirectory(pwszPlace)
                              : KSystem::KFile::System::RemoveDirectory(pwszPlace);
    }
    // A refusal by the opener or the system is a result for the script; the failure text is kept
    // for a path that does not read.
    NXSKovara2::SetInt32(pContext, nStatus);
    return nullptr;
}

// Read or Write of the size at the buffer address: a size of 0 never looks
// at the address.
const wchar_t *TransferNative(Context *pContext, void *pArguments, bool bRead, const wchar_t *pwszThisText,
                              const wchar_t *pwszBufferText)
{
    // Arguments are this at 0, the buffer address at 1 and the size in bytes at 2.
    const NativeCallArgs args(pArguments);
    NativeObjectRef<KSystem::KFileInterface> self = ThisFile(pContext, args);
    if (!self)
        return pwszThisText;
    const uint32_t nBytes = args.UInt32(2);
    uint32_t nDone = 0;
    if (nBytes != 0)
    {
        // The full size is translated in one go, so a buffer that does not translate for all
        // nBytes fails before the file is touched.
        void *pBuffer = NXSKovara2::TranslateArgument(pContext, args.Address(1), nBytes);
        if (pBuffer == nullptr)
            return pwszBufferText;
        // The casts pick the stream base whose Read or Write is meant. A count below nBytes is no
        // error here and goes to the script as it is.
        nDone = bRead ? static_cast<KSystem::KInputStream *>(self.Get())->Read(pBuffer, nBytes)
                      : static_cast<KSystem::KOutputStream *>(self.Get())->Write(pBuffer, nBytes);
    }
    NXSKovara2::SetUInt32(pContext, nDone);
    return nullptr;
}

// A method native of one call on the file whose answer is the result.
template <class Query>
const wchar_t *QueryNative(Context *pContext, void *pArguments, const wchar_t *pwszThisText, Query query)
{
    // The reference lives until the function returns, so the object is held while the query runs.
    // The query sets the result itself, because result types differ between the natives.
    NativeObjectRef<KSystem::KFileInterface> self = ThisFile(pContext, NativeCallArgs(pArguments));
    if (!self)
        return pwszThisText;
    query(self.Get());
    return nullptr;
}

// Writes eight 16-bit fields, 16 bytes in all, in the order ReadDateTime expects. The year 2024 is
// 0x07E8 and is stored as E8 07.
void WriteDateTime(uint8_t *p, const KSystem::KDateTime &time)
{
    const uint16_t fields[8] = {static_cast<uint16_t>(time.m_nYear),
                                time.m_nMonth,
                                time.m_nDay,
                                time.m_nDayOfWeek,
                                time.m_nHour,
                                time.m_nMinute,
                                time.m_nSecond,
                                time.m_nMillisecond};
    for (int i = 0; i < 8; ++i)
        nsl::PutU16(p + 2 * i, fields[i]);
}

// The year goes through int16_t so that a negative one survives: -1 is stored as 0xFFFF and read
// back as -1. The other fields are unsigned.
KSystem::KDateTime ReadDateTime(const uint8_t *p)
{
    KSystem::KDateTime time;
    time.m_nYear = static_cast<int16_t>(nsl::GetU16(p));
    time.m_nMonth = nsl::GetU16(p + 2);
    time.m_nDay = nsl::GetU16(p + 4);
    time.m_nDayOfWeek = nsl::GetU16(p + 6);
    time.m_nHour = nsl::GetU16(p + 8);
    time.m_nMinute = nsl::GetU16(p + 10);
    time.m_nSecond = nsl::GetU16(p + 12);
    time.m_nMillisecond = nsl::GetU16(p + 14);
    return time;
}

// Null for a file that is not a KFile. The file-time natives need this, as they call methods of
// KFile and answer status 1 without it.
KSystem::KFile *AsSystemFile(KSystem::KFileInterface *pFile)
{
    return static_cast<KSystem::KFile *>(pFile->DynamicCast(&KSystem::KFile::m_RuntimeClass));
}

} // namespace

NXSKovara2::Object *nxs_new_object_KSystem_File(Context *, int)
{
    return new NXSKovara2::FileObject;
}

NXSKovara2::Object *nxs_new_object_KSystem_MemoryReferenceFile(Context *pContext, int)
{
    // The trap needs the VM to translate addresses; without one it can still be created, but its
    // transfers give 0 bytes.
    return new NXSKovara2::MemoryReferenceFileObject(VMOf(pContext));
}

const wchar_t *nxs_nakedcall_KSystem_File_NewOpen(Context *pContext, void *pArguments)
{
    // Being static, the text outlives the call, so the pointer returned on failure stays valid for
    // the caller. The other natives here do the same.
    static constexpr auto s_text = PointerText(L"pszFilePath", L"File::NewOpen");
    const NativeCallArgs args(pArguments);
    KSystem::KString strPath;
    if (const wchar_t *pwszFailure = PathArgument(pContext, args.Address(0), strPath, s_text.Text()))
        return pwszFailure;
    NXSKovara2::FileObject *pObject = new NXSKovara2::FileObject;
    // Two failures are kept apart: a path that does not read returns the text, while a file that
    // does not open gives the result 0 with no failure.
    if (pObject->OpenByPath(VMOf(pContext), strPath.GetTerminatedText(), args.UInt32(1)) != 0)
    {
        // The object has not been registered with the VM yet, so it is still this function's to
        // delete.
        delete pObject;
        NXSKovara2::SetResult(pContext, 0);
        return nullptr;
    }
    NXSKovara2::RegisterNewObject(pContext, pObject, 0);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_File_IsExistingFile(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = PointerText(L"pszFilePath", L"File::IsExistingFile");
    const NativeCallArgs args(pArguments);
    KSystem::KString strPath;
    if (const wchar_t *pwszFailure = PathArgument(pContext, args.Address(0), strPath, s_text.Text()))
        return pwszFailure;
    // The VM is asked rather than the file system, so the path is looked up by the VM's own rules.
    NXSKovara2::SetBool(pContext, VMOf(pContext)->IsExistingFile(strPath.GetTerminatedText()));
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_File_QueryFileState(Context *pContext, void *pArguments)
{
    static constexpr auto s_textPath = PointerText(L"pszFilePath", L"File::QueryFileState");
    static constexpr auto s_textState = PointerText(L"state", L"File::QueryFileState");
    const NativeCallArgs args(pArguments);
    KSystem::KString strPath;
    if (const wchar_t *pwszFailure = PathArgument(pContext, args.Address(0), strPath, s_textPath.Text()))
        return pwszFailure;
    // A first check of the target, so that a bad address fails before the query runs; its pointer
    // is dropped at once.
    if (NXSKovara2::TranslateArgument(pContext, args.Address(1), sizeof(KSystem::FILE_STATE)) == nullptr)
        return s_textState.Text();
    KSystem::FILE_STATE state = {};
    const int nStatus = VMOf(pContext)->QueryFileState(strPath.GetTerminatedText(), &state);
    // Translated again: the query may run VM-side openers meanwhile.
    uint8_t *pState =
        static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), sizeof(KSystem::FILE_STATE)));
    if (pState == nullptr)
        return s_textState.Text();
    // On failure the script's record is left as it was and the status alone is reported.
    if (nStatus == 0)
    {
        nsl::PutU32(pState, state.nFlags);
        nsl::PutU32(pState + 4, state.nAttributes);
        // Fields are laid down by offset: flags at 0, attributes at 4, the size at 8, then three
        // 16-byte times at 16, 32 and 48, ending at byte 64.
        NXSKovara2::PutU64(pState + 8, state.nFileSize);
        WriteDateTime(pState + 16, state.dtLastAccess);
        WriteDateTime(pState + 32, state.dtLastWrite);
        WriteDateTime(pState + 48, state.dtCreation);
    }
    NXSKovara2::SetInt32(pContext, nStatus);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_File_RemoveFile(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = PointerText(L"pszFilePath", L"File::RemoveFile");
    const NativeCallArgs args(pArguments);
    KSystem::KString strPath;
    if (const wchar_t *pwszFailure = PathArgument(pContext, args.Address(0), strPath, s_text.Text()))
        return pwszFailure;
    KSystem::KEnvironmentInterface *pEnvironment = EnvironmentOf(pContext);
    KSystem::KFileOpener *pSaveDir = pEnvironment != nullptr ? pEnvironment->GetSaveDirOpener() : nullptr;
    KSystem::KOffsetFileOpener *pOffset = pSaveDir != nullptr
                                              ? static_cast<KSystem::KOffsetFileOpener *>(
                                                    pSaveDir->DynamicCast(&KSystem::KOffsetFileOpener::m_RuntimeClass))
                                              : nullptr;
    int nStatus;
    if (pOffset != nullptr)
    {
        // Confined to the save directory.
        const wchar_t chSeparator = pOffset->GetSeparator();
        const wchar_t *pwszRest = strPath.GetTerminatedText();
        // Tested on the path as given, before the leading separator is dropped, because the UNC
        // test needs to see the first two units.
        if (LeavesSaveDirectory(pwszRest, chSeparator))
            nStatus = 1;
        else
        {
            // Makes the rest relative to the base path: \log\a.txt becomes log\a.txt. Paths with
            // two separators in front were refused above, so at most one is skipped.
            while (IsSeparator(*pwszRest, chSeparator))
                ++pwszRest;
            KSystem::KString strBase;
            pOffset->GetBasePath(strBase);
            KSystem::KString strFull = strBase.OffsetFilePath(pwszRest, chSeparator);
            nStatus = KSystem::KFile::System::RemoveFile(strFull.GetTerminatedText());
        }
    }
    else
        nStatus = KSystem::KFile::System::RemoveFile(strPath.GetTerminatedText());
    NXSKovara2::SetInt32(pContext, nStatus);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_File_ListFiles(Context *pContext, void *pArguments)
{
    static constexpr auto s_textRecord = PointerText(L"listFiles", L"File::ListFiles");
    static constexpr auto s_textPath = PointerText(L"pszDirPath", L"File::ListFiles");
    // The flag false selects files; the record and path texts differ so that the failure names the
    // argument at fault.
    return ListNative(pContext, pArguments, false, s_textRecord.Text(), s_textPath.Text());
}

const wchar_t *nxs_nakedcall_KSystem_File_ListDirectories(Context *pContext, void *pArguments)
{
    static constexpr auto s_textRecord = PointerText(L"listDirs", L"File::ListDirectories");
    static constexpr auto s_textPath = PointerText(L"pszDirPath", L"File::ListDirectories");
    return ListNative(pContext, pArguments, true, s_textRecord.Text(), s_textPath.Text());
}

const wchar_t *nxs_nakedcall_KSystem_File_CreateDirectory(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = PointerText(L"pszPath", L"File::CreateDirectoryA");
    // The flag true selects creation. The failure text names the function as CreateDirectoryA,
    // which is not the row name.
    return DirectoryNative(pContext, pArguments, true, s_text.Text());
}

const wchar_t *nxs_nakedcall_KSystem_File_RemoveDirectory(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = PointerText(L"pszPath", L"File::RemoveDirectoryA");
    return DirectoryNative(pContext, pArguments, false, s_text.Text());
}

const wchar_t *nxs_nakedcall_KSystem_File_RenameFile(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = PointerText(L"pszPath", L"File::RenameFile");
    const NativeCallArgs args(pArguments);
    KSystem::KString strOld, strNew;
    if (const wchar_t *pwszFailure = PathArgument(pContext, args.Address(0), strOld, s_text.Text()))
        return pwszFailure;
    // Both paths share one failure text, so the text does not tell which of the two failed to
    // read.
    if (const wchar_t *pwszFailure = PathArgument(pContext, args.Address(1), strNew, s_text.Text()))
        return pwszFailure;
    KSystem::KEnvironmentInterface *pEnvironment = EnvironmentOf(pContext);
    KSystem::KString strOldPlace, strNewPlace;
    // The two paths are placed separately, as one may map into the save directory while the other
    // is refused.
    const WritePlace placeOld = FindWritePlace(pEnvironment, strOld.GetTerminatedText(), strOldPlace);
    const WritePlace placeNew = FindWritePlace(pEnvironment, strNew.GetTerminatedText(), strNewPlace);
    int nStatus = 1;
    // Both ends must have the same kind of place; a mixed or refused pair keeps status 1. The
    // environment needs no null test here, since placeSaveDirectory is not returned without one.
    if (placeOld == placeSaveDirectory && placeNew == placeSaveDirectory)
        nStatus = pEnvironment->GetSaveDirOpener()->RenameFile(strOldPlace.GetTerminatedText(),
                                                               strNewPlace.GetTerminatedText());
    else if (placeOld == placeAnywhere && placeNew == placeAnywhere)
    {
        // The opener is chosen by the old path and then does the whole rename, so the new path is
        // handed to that same opener. If none is found, the status stays 1.
        KSystem::KFileOpener *pOpener = KSystem::FindFileOpener(strOld.GetTerminatedText(), true);
        if (pOpener != nullptr)
            nStatus = pOpener->RenameFile(strOld.GetTerminatedText(), strNew.GetTerminatedText());
    }
    NXSKovara2::SetInt32(pContext, nStatus);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_File_GetDefaultDirectory(Context *pContext, void *pArguments)
{
    static constexpr auto s_textRecord = PointerText(L"strDirPath", L"File::GetDefaultDirectory");
    static constexpr auto s_textId = PointerText(L"pwszPlacementId", L"File::GetDefaultDirectory");
    const NativeCallArgs args(pArguments);
    const Address record = args.Address(0);
    // Checks the 16-byte string record before any work; the string itself is stored later by VM
    // address.
    if (NXSKovara2::TranslateArgument(pContext, record, 16) == nullptr)
        return s_textRecord.Text();
    KSystem::KString strId, strKey;
    if (const wchar_t *pwszFailure = PathArgument(pContext, args.Address(1), strId, s_textId.Text()))
        return pwszFailure;
    // The key name is optional: one that does not read is absent.
    const bool bKey = NXSKovara2::ReadString(pContext, args.Address(2), 2, strKey) == NXSKovara2::stringRead;
    KSystem::KString strDirectory;
    const int nStatus = KSystem::KFile::GetDefaultDirectory(strDirectory, strId.GetTerminatedText(),
                                                            bKey ? strKey.GetTerminatedText() : nullptr);
    // The record is written on success alone, so a script that gets a non-zero status still has
    // its old string.
    if (nStatus == 0)
        VMOf(pContext)->StoreVMString(pContext, record, strDirectory.GetBuffer(), strDirectory.GetLength());
    NXSKovara2::SetInt32(pContext, nStatus);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_File_Duplicate(Context *pContext, void *pArguments)
{
    const NativeCallArgs args(pArguments);
    NativeObjectRef<KSystem::KFileInterface> self = ThisFile(pContext, args);
    // An unreadable this and a file that cannot be duplicated both end as result 0; unlike the
    // other method natives, this one has no failure text.
    KSystem::KFileInterface *pCopy = self ? self->Duplicate() : nullptr;
    if (pCopy == nullptr)
    {
        NXSKovara2::SetResult(pContext, 0);
        return nullptr;
    }
    // The copy is a bare file interface and has to be wrapped in a FileObject before the VM can
    // hold it as an object.
    NXSKovara2::RegisterNewObject(pContext, new NXSKovara2::FileObject(pCopy, 0, true), 0);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_File_Read(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"File::Read");
    static constexpr auto s_textBuffer = BufferPointerText(L"File::Read");
    return TransferNative(pContext, pArguments, true, s_textThis.Text(), s_textBuffer.Text());
}

const wchar_t *nxs_nakedcall_KSystem_File_Write(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"File::Write");
    static constexpr auto s_textBuffer = BufferPointerText(L"File::Write");
    return TransferNative(pContext, pArguments, false, s_textThis.Text(), s_textBuffer.Text());
}

const wchar_t *nxs_nakedcall_KSystem_File_IsSeekable(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = ThisPointerText(L"File::IsSeekable");
    return QueryNative(pContext, pArguments, s_text.Text(), [pContext](KSystem::KFileInterface *pFile) {
        NXSKovara2::SetBool(pContext, pFile->IsSeekable());
    });
}

const wchar_t *nxs_nakedcall_KSystem_File_GetLength(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = ThisPointerText(L"File::GetLength");
    return QueryNative(pContext, pArguments, s_text.Text(), [pContext](KSystem::KFileInterface *pFile) {
        NXSKovara2::SetResult(pContext, pFile->GetLength());
    });
}

const wchar_t *nxs_nakedcall_KSystem_File_Seek(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = ThisPointerText(L"File::Seek");
    const NativeCallArgs args(pArguments);
    // args is captured by reference, which works because QueryNative runs the lambda before it
    // returns.
    return QueryNative(pContext, pArguments, s_text.Text(), [pContext, &args](KSystem::KFileInterface *pFile) {
        NXSKovara2::SetResult(pContext, pFile->Seek(args.Int64(1), static_cast<int>(args.UInt32(2))));
    });
}

const wchar_t *nxs_nakedcall_KSystem_File_GetPosition(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = ThisPointerText(L"File::GetPosition");
    return QueryNative(pContext, pArguments, s_text.Text(), [pContext](KSystem::KFileInterface *pFile) {
        NXSKovara2::SetResult(pContext, pFile->GetPosition());
    });
}

const wchar_t *nxs_nakedcall_KSystem_File_SetEndOfFile(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = ThisPointerText(L"File::SetEndOfFile");
    return QueryNative(pContext, pArguments, s_text.Text(), [pContext](KSystem::KFileInterface *pFile) {
        NXSKovara2::SetInt32(pContext, pFile->SetEndOfFile());
    });
}

const wchar_t *nxs_nakedcall_KSystem_File_GetFileTime(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"File::GetFileTime");
    static constexpr auto s_textTime = PointerText(L"time", L"File::GetFileTime");
    const NativeCallArgs args(pArguments);
    NativeObjectRef<KSystem::KFileInterface> self = ThisFile(pContext, args);
    if (!self)
        return s_textThis.Text();
    // Checks the 16 bytes before the file is asked. The address is translated again below for the
    // write, so no host pointer is kept across the file call.
    if (NXSKovara2::TranslateArgument(pContext, args.Address(1), 16) == nullptr)
        return s_textTime.Text();
    KSystem::KFile *pFile = AsSystemFile(self.Get());
    KSystem::KDateTime time = {};
    // Status 1 stands for a file that is not a KFile; the script's time record is then left alone.
    const int nStatus = pFile != nullptr ? pFile->GetFileTime(time) : 1;
    if (nStatus == 0)
    {
        uint8_t *pTime = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 16));
        if (pTime == nullptr)
            return s_textTime.Text();
        WriteDateTime(pTime, time);
    }
    NXSKovara2::SetInt32(pContext, nStatus);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_File_SetFileTime(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"File::SetFileTime");
    static constexpr auto s_textTime = PointerText(L"time", L"File::SetFileTime");
    const NativeCallArgs args(pArguments);
    NativeObjectRef<KSystem::KFileInterface> self = ThisFile(pContext, args);
    if (!self)
        return s_textThis.Text();
    const uint8_t *pTime = static_cast<const uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 16));
    if (pTime == nullptr)
        return s_textTime.Text();
    KSystem::KFile *pFile = AsSystemFile(self.Get());
    // The time is converted into a local value before SetFileTime starts, so one translation is
    // enough here, unlike in GetFileTime.
    NXSKovara2::SetInt32(pContext, pFile != nullptr ? pFile->SetFileTime(ReadDateTime(pTime)) : 1);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_MemoryReferenceFile_AttachMemory(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = ThisPointerText(L"MemoryReferenceFile::AttachMemory");
    const NativeCallArgs args(pArguments);
    // Looks for the trap itself, so a file object that holds another kind of file fails with the
    // text for this.
    NativeObjectRef<NXSKovara2::MemoryReferenceFileObject::FileTrap> self =
        NXSKovara2::LookupThis<NXSKovara2::MemoryReferenceFileObject::FileTrap>(pContext, args);
    if (!self)
        return s_text.Text();
    // Argument 1 is the address and argument 2 the length in bytes. The range is not checked here:
    // a null address attaches without failure, and later transfers give 0 bytes.
    self->AttachRange(args.Address(1), args.UInt32(2));
    return nullptr;
}
