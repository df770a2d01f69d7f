// The program-binary cache: linked shader programs kept as driver binaries
// between runs.
//
// K3DShaderBinary is one cached program: the shader id it was made for, a
// format record (for OpenGL 16 bytes: uint32 kind 1, 0, the driver's binary
// format, 0), the driver's binary and text properties sorted by key.  The
// kind of a binary is the first 32-bit word of its format record; a binary
// whose format record is shorter than a word has no kind and is never found
// by kind.
//
// K3DShaderBinaryLibrary is the whole cache: the driver records (id 1: the
// OpenGL vendor, renderer and version the binaries were made with) and the
// binaries in insertion order.  One instance is process-wide (GetDefault /
// SetDefault); every operation takes the library's own recursive lock.
//
// The file (all integers 32-bit little-endian, strings UTF-16LE without
// terminator): the version word, the driver record count n, n driver records
// {id, vendor, renderer, version; each string a length in units and the
// units, 0xFFFFFFFF reading as empty}, then binary records back to back up
// to the end of the file: {nameLength 1..0xFFFFFF, formatSize 1..0xFFFFFF,
// binarySize 0..0xFFFFFF, propertyLength 0..0xFFFFFF, the name, the format
// record, the binary, the property block of key, 0, value, 0 units in key
// order}.
//
// The file lives in a user-writable folder, so it is read as outside input:
// no length is believed beyond the bytes the stream still holds (nothing is
// allocated for it), and a damaged binary record ends the list with the
// earlier binaries kept.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KSystem {
class KInputStream;
class KOutputStream;
} // namespace KSystem

namespace KovaraGL {

class NSL_EXPORT K3DShaderBinary : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DShaderBinary)

public:
    enum : uint32_t
    {
        // Bytes of the OpenGL format record.
        FormatRecordSize = 16,
        // Kind of an OpenGL GLSL program.
        kindOpenGL = 1,
        // Every header word of a binary record lies below this.
        RecordFieldLimit = 0x1000000,
    };

    K3DShaderBinary();
    virtual ~K3DShaderBinary();

    const KSystem::KString &GetName() const { return m_strName; }
    void SetName(const wchar_t *pwszName) { m_strName = pwszName; }

    // Copies 16 bytes of format record (fewer when formatSize says the
    // record is shorter; the rest zero) and size bytes of binary.  0, or 1
    // when memory ran out.
    int SetProgramBinary(const void *pFormatRecord, uint32_t formatSize, const void *pData, uint32_t size);
    const uint8_t *GetFormatRecord(uint32_t *pnSize) const;
    const uint8_t *GetBinaryData(uint32_t *pnSize) const;
    // The kind, or -1 for a binary without one.
    int64_t GetKind() const;

    // The value of the key, or the default when it is absent.
    KSystem::KString GetProperty(const wchar_t *pwszKey, const wchar_t *pwszDefault) const;
    int64_t GetIntegerProperty(const wchar_t *pwszKey, int64_t nDefault) const;
    // Sets the value (a new key goes to its sorted place); 0, or 1 when
    // memory ran out.
    int SetProperty(const wchar_t *pwszKey, const wchar_t *pwszValue);
    int SetIntegerProperty(const wchar_t *pwszKey, int64_t nValue);
    uint32_t GetPropertyCount() const { return m_properties.GetLength(); }

    // One binary record: 0 done, 1 failure (a short or damaged record; a
    // short write).
    int ReadFrom(KSystem::KInputStream &stream);
    int WriteTo(KSystem::KOutputStream &stream);

    // Whether the record fits the file's limits (name and format record not
    // empty, every field below RecordFieldLimit).
    bool IsStorable();

protected:
    int RebuildPropertyBlock();

    KSystem::KString m_strName;
    KSystem::KArray<uint8_t> m_formatRecord;
    KSystem::KArray<uint8_t> m_binary;
    mutable KSystem::KStrSortObjectArray<KSystem::KString> m_properties;
    bool m_bPropertiesModified;
    KSystem::KArray<wchar_t> m_propertyBlock;
};

class NSL_EXPORT K3DShaderBinaryLibrary : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DShaderBinaryLibrary)

public:
    // One driver the binaries were made with.
    class NSL_EXPORT DriverRecord : public NSLObject
    {
    public:
        DriverRecord() : m_nId(0) {}

        uint32_t m_nId;
        KSystem::KString m_strVendor;
        KSystem::KString m_strRenderer;
        KSystem::KString m_strVersion;
    };

    enum : uint32_t
    {
        // The driver record of the OpenGL driver.
        driverOpenGL = 1,
    };

    K3DShaderBinaryLibrary();
    virtual ~K3DShaderBinaryLibrary();

    // The process-wide library (null when no cache is configured); a plain
    // global pointer, read and set without a lock.
    static K3DShaderBinaryLibrary *GetDefault();
    static void SetDefault(K3DShaderBinaryLibrary *pLibrary);

    // The first driver record with id 1, or null.
    DriverRecord *FindDriverRecord();
    // Sets the strings of record 1, appending it when missing; does not
    // touch the modified flag.  0, or 1 when memory ran out.
    int SetDriverRecord(const wchar_t *pwszVendor, const wchar_t *pwszRenderer, const wchar_t *pwszVersion);
    uint32_t GetDriverRecordCount();
    DriverRecord *GetDriverRecordAt(uint32_t index);

    // The index of the first binary whose name (all units; null is the
    // empty name) and kind match, or -1.
    int FindBinaryIndex(const wchar_t *pwszName, int64_t nKind);
    K3DShaderBinary *FindBinary(const wchar_t *pwszName, int64_t nKind);
    K3DShaderBinary *GetBinaryAt(uint32_t index);
    uint32_t GetBinaryCount();
    // Takes the binary (replacing the one of the same name and kind) and
    // sets modified; 0.  1 and nothing taken for null, for a binary without
    // format record, or one the file cannot hold (see IsStorable).
    int AddBinary(K3DShaderBinary *pBinary);
    // Deletes every binary of kind 1; does not touch the modified flag.
    void RemoveBinaries();
    bool IsEmpty();
    bool IsModified();
    // Sets modified again (a caller whose write of the file failed after
    // SaveTo succeeded into memory).
    void MarkModified();

    // The whole file.  LoadFrom replaces the content and clears modified;
    // 1 for a version other than the one given, a short header or a damaged
    // driver record (records completed so far kept); a damaged or missing
    // binary record ends the list with 0 and the trace "failed to load
    // shader binary.\n".  SaveTo checks every write: 1 on a short write
    // with modified left set, else 0 with modified cleared.
    int LoadFrom(KSystem::KInputStream &stream, uint32_t nVersion);
    int SaveTo(KSystem::KOutputStream &stream, uint32_t nVersion);

protected:
    KSystem::KCriticalSection m_csLibrary;
    KSystem::KObjectArray<DriverRecord> m_driverRecords;
    KSystem::KObjectArray<K3DShaderBinary> m_binaries;
    bool m_bModified;
};

} // namespace KovaraGL
