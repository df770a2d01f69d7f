/*
 * Keeps compiled shader programs in memory and in a cache stream, so that a later run can load
 * them instead of compiling. A K3DShaderBinary holds a name, a format record, the program data and
 * text properties; the library holds a list of them together with driver records. LoadFrom reads
 * the version, the counted driver records and then binaries until one fails to read, and SaveTo
 * writes the same order. CacheReader checks lengths against what the stream can still deliver. The
 * library's methods take its critical section, some of them nested, so it has to be re-entrant.
 */
#include "win32/kovaragl/opengl/k3d_shader_binary.h"

#include "base/nsl_processor.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_trace.h"

namespace KovaraGL {

using KSystem::KArray;
using KSystem::KCriticalSectionLock;
using KSystem::KInputStream;
using KSystem::KOutputStream;
using KSystem::KString;

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DShaderBinary, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DShaderBinaryLibrary, NSLObject)

namespace {

// A borrowed pointer: nothing here creates or deletes the default library, and its destructor does
// not reset this. Whoever sets it must clear it before the library goes away.
K3DShaderBinaryLibrary *g_pDefaultLibrary = nullptr;

// Bytes asked of the stream at once, so that an array grows only with the
// data that actually arrives.
const uint32_t kReadStep = 0x10000;

// Reads a cache through a stream, counting the bytes it may still hold: a
// seekable file tells its length, so lengths beyond it are refused before
// anything is allocated for them; any other stream is read in steps.
class CacheReader
{
public:
    // UINT64_MAX stands for an unknown length. With a seekable file of 100 bytes at position 40,
    // 60 bytes are left; a position at or past the end gives 0 rather than wrapping round.
    explicit CacheReader(KInputStream &stream) : m_stream(stream), m_nLeft(UINT64_MAX)
    {
        KSystem::KFileInterface *pFile = KSystem::TypedCast<KSystem::KFileInterface>(&stream);
        if (pFile != nullptr && pFile->IsSeekable())
        {
            const uint64_t nLength = pFile->GetLength();
            const uint64_t nPosition = pFile->GetPosition();
            m_nLeft = nLength > nPosition ? nLength - nPosition : 0;
        }
    }

    bool Read(void *pBuffer, uint32_t nBytes)
    {
        if (nBytes > m_nLeft)
            return false;
        if (nBytes == 0)
            return true;
        if (m_stream.Read(pBuffer, nBytes) != nBytes)
            return false;
        // An unknown length is not counted down, so it keeps its special value and Holds goes on
        // accepting everything.
        if (m_nLeft != UINT64_MAX)
            m_nLeft -= nBytes;
        return true;
    }

    bool Word(uint32_t &nValue)
    {
        uint8_t bytes[4];
        if (!Read(bytes, 4))
            return false;
        // Words are stored low byte first and put together byte by byte, so the bytes 01 02 00 00
        // give 1 + 2 * 256 = 513.
        nValue =
            (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
        return true;
    }

    // Whether nBytes may still come.
    bool Holds(uint64_t nBytes) const { return nBytes <= m_nLeft; }

    // The array becomes n elements read from the stream.
    template <class T> bool Array(KArray<T> &array, uint32_t n)
    {
        // The product is taken in 64 bits; in 32 bits a huge count could wrap to a small size and
        // pass the check.
        if (!Holds((uint64_t)n * sizeof(T)))
            return false;
        array.Resize(0);
        uint32_t nDone = 0;
        while (nDone < n)
        {
            // A step is at most 65536 bytes, whatever the element size. With 2-byte units, 100000
            // of them arrive as three steps of 32768 and one of 1696. When a step fails, the array
            // keeps what was read so far, so callers must discard it.
            uint32_t nStep = n - nDone;
            if (nStep > kReadStep / sizeof(T))
                nStep = kReadStep / sizeof(T);
            if (array.Resize(nDone + nStep) != 0 || !Read(array.GetBuffer() + nDone, nStep * (uint32_t)sizeof(T)))
                return false;
            nDone += nStep;
        }
        return true;
    }

    // A string of the driver records: a length in units (0xFFFFFFFF: empty)
    // and the units.
    bool String(KString &str)
    {
        uint32_t nLength = 0;
        if (!Word(nLength))
            return false;
        if (nLength == 0xFFFFFFFFu || nLength == 0)
        {
            str.FreeString();
            return true;
        }
        KArray<wchar_t> units;
        if (!Array(units, nLength))
            return false;
        str.SetString(units.GetBuffer(), (int)nLength);
        // The length is compared because SetString reports nothing here: a text it could not take
        // whole makes the read fail.
        return str.GetLength() == nLength;
    }

private:
    KInputStream &m_stream;
    uint64_t m_nLeft;
};

bool WriteBytes(KOutputStream &stream, const void *pBytes, uint32_t nBytes)
{
    return nBytes == 0 || stream.Write(pBytes, nBytes) == nBytes;
}

bool WriteWord(KOutputStream &stream, uint32_t nValue)
{
    const uint8_t bytes[4] = {(uint8_t)nValue, (uint8_t)(nValue >> 8), (uint8_t)(nValue >> 16),
                              (uint8_t)(nValue >> 24)};
    return WriteBytes(stream, bytes, 4);
}

} // namespace

//
// K3DShaderBinary
//

K3DShaderBinary::K3DShaderBinary() : m_bPropertiesModified(false) {}

K3DShaderBinary::~K3DShaderBinary() {}

int K3DShaderBinary::SetProgramBinary(const void *pFormatRecord, uint32_t formatSize, const void *pData, uint32_t size)
{
    // The record is always 16 bytes; a caller's shorter record is not read
    // beyond its end.
    const uint32_t nCopy = pFormatRecord == nullptr ? 0 : formatSize < FormatRecordSize ? formatSize : FormatRecordSize;
    // Shrinking to nothing first drops the old record, so no byte of it can survive behind a
    // shorter new one. A caller's 4-byte record fills the first 4 of the 16 bytes, and a 20-byte
    // one is cut to 16.
    if (m_formatRecord.Resize(0) != 0 || m_formatRecord.Resize(FormatRecordSize) != 0)
        return 1;
    if (nCopy != 0)
        nslMoveMemory(m_formatRecord.GetBuffer(), pFormatRecord, nCopy);
    // Null data empties the binary, whatever size says.
    if (m_binary.Resize(pData != nullptr ? size : 0) != 0)
        return 1;
    if (pData != nullptr && size != 0)
        nslMoveMemory(m_binary.GetBuffer(), pData, size);
    return 0;
}

const uint8_t *K3DShaderBinary::GetFormatRecord(uint32_t *pnSize) const
{
    if (pnSize != nullptr)
        *pnSize = m_formatRecord.GetLength();
    return m_formatRecord.GetBuffer();
}

const uint8_t *K3DShaderBinary::GetBinaryData(uint32_t *pnSize) const
{
    if (pnSize != nullptr)
        *pnSize = m_binary.GetLength();
    return m_binary.GetBuffer();
}

// The kind is the first word of the format record, low byte first. Going through uint32_t keeps it
// from turning negative, so -1 can only mean a record shorter than 4 bytes.
int64_t K3DShaderBinary::GetKind() const
{
    if (m_formatRecord.GetLength() < 4)
        return -1;
    const uint8_t *p = m_formatRecord.GetBuffer();
    return (int64_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24));
}

// The answer is a copy, so it stays valid when the property is later replaced.
KString K3DShaderBinary::GetProperty(const wchar_t *pwszKey, const wchar_t *pwszDefault) const
{
    const KString *pValue = m_properties.GetAs(pwszKey);
    return pValue != nullptr ? KString(*pValue) : KString(pwszDefault);
}

int64_t K3DShaderBinary::GetIntegerProperty(const wchar_t *pwszKey, int64_t nDefault) const
{
    const KString *pValue = m_properties.GetAs(pwszKey);
    return pValue != nullptr ? pValue->AsInteger(10) : nDefault;
}

int K3DShaderBinary::SetProperty(const wchar_t *pwszKey, const wchar_t *pwszValue)
{
    KString *pValue = new KString(pwszValue);
    if (pValue == nullptr)
        return 1;
    // Once SetAs succeeds the map holds the value; only on failure is it still ours to delete.
    if (m_properties.SetAs(pwszKey, pValue) < 0)
    {
        delete pValue;
        return 1;
    }
    // The property block is not touched here. IsStorable rebuilds it when the binary is about to
    // be added or written, so several changes cost one rebuild.
    m_bPropertiesModified = true;
    return 0;
}

int K3DShaderBinary::SetIntegerProperty(const wchar_t *pwszKey, int64_t nValue)
{
    KString strValue;
    strValue.SetInteger(nValue);
    return SetProperty(pwszKey, strValue.GetTerminatedText());
}

// Brings the property block up to date before judging it, which is why this is not const. The
// limits mirror those of ReadFrom: name and format record must not be empty, while program data
// and properties may be.
bool K3DShaderBinary::IsStorable()
{
    if (m_bPropertiesModified && RebuildPropertyBlock() != 0)
        return false;
    return m_strName.GetLength() != 0 && m_strName.GetLength() < RecordFieldLimit && m_formatRecord.GetLength() != 0 &&
           m_formatRecord.GetLength() < RecordFieldLimit && m_binary.GetLength() < RecordFieldLimit &&
           m_propertyBlock.GetLength() < RecordFieldLimit;
}

// Flattens the map into key, zero, value, zero for each entry: the key "ab" with the value "7"
// becomes the 5 units a b 0 7 0. A null value is written as an empty text. If it fails halfway the
// modified flag stays set, so the next IsStorable starts the block again from nothing.
int K3DShaderBinary::RebuildPropertyBlock()
{
    m_propertyBlock.Resize(0);
    for (uint32_t i = 0; i < m_properties.GetLength(); ++i)
    {
        const auto *pEntry = m_properties.GetAt(i);
        const KString *pValue = pEntry->m_value;
        const KString &key = pEntry->m_key;
        for (uint32_t k = 0; k < key.GetLength(); ++k)
            if (m_propertyBlock.Add(key.GetBuffer()[k]) < 0)
                return 1;
        if (m_propertyBlock.AddZero() < 0)
            return 1;
        for (uint32_t k = 0; pValue != nullptr && k < pValue->GetLength(); ++k)
            if (m_propertyBlock.Add(pValue->GetBuffer()[k]) < 0)
                return 1;
        if (m_propertyBlock.AddZero() < 0)
            return 1;
    }
    m_bPropertiesModified = false;
    return 0;
}

// Reads one record: four length words, then name, format record, program data and property block.
// Returns 1 on failure, possibly with some fields already replaced, so the object is then fit only
// for deletion, as LoadFrom does. The reader is made afresh for each record and measures what is
// left from the stream's current position.
int K3DShaderBinary::ReadFrom(KInputStream &stream)
{
    CacheReader reader(stream);
    uint32_t header[4];
    for (uint32_t &word : header)
        if (!reader.Word(word))
            return 1;
    const uint32_t nNameLength = header[0], nFormatSize = header[1], nBinarySize = header[2],
                   nPropertyLength = header[3];
    if (nNameLength == 0 || nFormatSize == 0)
        return 1;
    for (uint32_t word : header)
        if (word >= RecordFieldLimit)
            return 1;
    // A damaged header may name far more than the file holds: refused
    // before anything is allocated for it.
    if (!reader.Holds(2 * (uint64_t)nNameLength + nFormatSize + nBinarySize + 2 * (uint64_t)nPropertyLength))
        return 1;

    KArray<wchar_t> name;
    if (!reader.Array(name, nNameLength) || !reader.Array(m_formatRecord, nFormatSize) ||
        !reader.Array(m_binary, nBinarySize) || !reader.Array(m_propertyBlock, nPropertyLength))
        return 1;
    m_strName.SetString(name.GetBuffer(), (int)nNameLength);
    if (m_strName.GetLength() != nNameLength)
        return 1;

    // Two zero units behind the block end every text inside it.
    if (m_propertyBlock.Resize(nPropertyLength + 2) != 0)
        return 1;
    m_bPropertiesModified = false;
    m_properties.RemoveAll();
    const wchar_t *pBlock = m_propertyBlock.GetBuffer();
    uint32_t nPosition = 0;
    // Each round takes one key and one value and steps over both zeros. For a 0 b 0 the key is
    // unit 0, the value unit 2, and the position ends at 4, the block's length.
    while (nPosition < nPropertyLength)
    {
        const uint32_t nKey = nPosition;
        while (pBlock[nPosition] != 0)
            ++nPosition;
        const uint32_t nKeyEnd = nPosition++;
        const uint32_t nValue = nPosition;
        while (pBlock[nPosition] != 0)
            ++nPosition;
        const uint32_t nValueEnd = nPosition++;
        const KString strKey(pBlock + nKey, (int)(nKeyEnd - nKey));
        KString *pValue = new KString(pBlock + nValue, (int)(nValueEnd - nValue));
        if (pValue == nullptr)
            return 1;
        if (m_properties.SetAs(strKey.GetLength() != 0 ? strKey.GetBuffer() : L"", pValue) < 0)
        {
            delete pValue;
            return 1;
        }
    }
    // Takes the two extra zeros off again, so that an unmodified binary is written back with the
    // block it was read with.
    m_propertyBlock.Resize(nPropertyLength);
    return 0;
}

int K3DShaderBinary::WriteTo(KOutputStream &stream)
{
    // A record the reader would refuse would end every later binary's
    // life with it.
    if (!IsStorable())
        return 1;
    // Taken after IsStorable, which may have changed the length of the property block.
    const uint32_t header[4] = {m_strName.GetLength(), m_formatRecord.GetLength(), m_binary.GetLength(),
                                m_propertyBlock.GetLength()};
    for (uint32_t word : header)
        if (!WriteWord(stream, word))
            return 1;
    // The order must match ReadFrom. The header counts units for name and properties, hence the
    // doubling: a name of 5 units takes 10 bytes.
    if (!WriteBytes(stream, m_strName.GetBuffer(), header[0] * 2) ||
        !WriteBytes(stream, m_formatRecord.GetBuffer(), header[1]) ||
        !WriteBytes(stream, m_binary.GetBuffer(), header[2]) ||
        !WriteBytes(stream, m_propertyBlock.GetBuffer(), header[3] * 2))
        return 1;
    return 0;
}

//
// K3DShaderBinaryLibrary
//

K3DShaderBinaryLibrary::K3DShaderBinaryLibrary() : m_bModified(false) {}

K3DShaderBinaryLibrary::~K3DShaderBinaryLibrary() {}

K3DShaderBinaryLibrary *K3DShaderBinaryLibrary::GetDefault()
{
    return g_pDefaultLibrary;
}

void K3DShaderBinaryLibrary::SetDefault(K3DShaderBinaryLibrary *pLibrary)
{
    g_pDefaultLibrary = pLibrary;
}

// Only the first record with the OpenGL id is looked for; records with other ids are kept and
// saved along with it. The pointer is used after the lock is released, so the caller must not let
// the list be reloaded meanwhile.
K3DShaderBinaryLibrary::DriverRecord *K3DShaderBinaryLibrary::FindDriverRecord()
{
    KCriticalSectionLock lock(&m_csLibrary);
    for (uint32_t i = 0; i < m_driverRecords.GetLength(); ++i)
    {
        DriverRecord *pRecord = m_driverRecords.GetAt(i);
        if (pRecord != nullptr && pRecord->m_nId == driverOpenGL)
            return pRecord;
    }
    return nullptr;
}

int K3DShaderBinaryLibrary::SetDriverRecord(const wchar_t *pwszVendor, const wchar_t *pwszRenderer,
                                            const wchar_t *pwszVersion)
{
    KCriticalSectionLock lock(&m_csLibrary);
    // The lock is held from the search to the Add, so two threads cannot both miss the record and
    // add it twice.
    DriverRecord *pRecord = FindDriverRecord();
    if (pRecord == nullptr)
    {
        pRecord = new DriverRecord;
        if (pRecord == nullptr)
            return 1;
        pRecord->m_nId = driverOpenGL;
        if (m_driverRecords.Add(pRecord) < 0)
        {
            delete pRecord;
            return 1;
        }
    }
    pRecord->m_strVendor = pwszVendor;
    pRecord->m_strRenderer = pwszRenderer;
    pRecord->m_strVersion = pwszVersion;
    return 0;
}

uint32_t K3DShaderBinaryLibrary::GetDriverRecordCount()
{
    KCriticalSectionLock lock(&m_csLibrary);
    return m_driverRecords.GetLength();
}

K3DShaderBinaryLibrary::DriverRecord *K3DShaderBinaryLibrary::GetDriverRecordAt(uint32_t index)
{
    KCriticalSectionLock lock(&m_csLibrary);
    return m_driverRecords.GetAt(index);
}

// The index holds only while the caller keeps the lock, as FindBinary and AddBinary do; a removal
// in between would shift it. A null name counts as an empty one.
int K3DShaderBinaryLibrary::FindBinaryIndex(const wchar_t *pwszName, int64_t nKind)
{
    KCriticalSectionLock lock(&m_csLibrary);
    const uint32_t nLength = pwszName != nullptr ? (uint32_t)KString::TextLength(pwszName) : 0;
    for (uint32_t i = 0; i < m_binaries.GetLength(); ++i)
    {
        const K3DShaderBinary *pBinary = m_binaries.GetAt(i);
        // A binary without a usable format record has kind -1 and must not match, even when -1 is
        // asked for.
        if (pBinary == nullptr || pBinary->GetKind() < 0 || pBinary->GetKind() != nKind)
            continue;
        const KString &name = pBinary->GetName();
        // Lengths are compared first, so the memory comparison never runs past the shorter name.
        if (name.GetLength() == nLength &&
            (nLength == 0 || __builtin_memcmp(name.GetBuffer(), pwszName, nLength * sizeof(wchar_t)) == 0))
            return (int)i;
    }
    return -1;
}

K3DShaderBinary *K3DShaderBinaryLibrary::FindBinary(const wchar_t *pwszName, int64_t nKind)
{
    KCriticalSectionLock lock(&m_csLibrary);
    const int index = FindBinaryIndex(pwszName, nKind);
    return index >= 0 ? m_binaries.GetAt((uint32_t)index) : nullptr;
}

K3DShaderBinary *K3DShaderBinaryLibrary::GetBinaryAt(uint32_t index)
{
    KCriticalSectionLock lock(&m_csLibrary);
    return m_binaries.GetAt(index);
}

uint32_t K3DShaderBinaryLibrary::GetBinaryCount()
{
    KCriticalSectionLock lock(&m_csLibrary);
    return m_binaries.GetLength();
}

// Puts the binary in the list in place of an earlier one with the same name and kind. On 0 the
// library holds the pointer; on 1 it remains the caller's, as MakeCustomShader relies on when it
// deletes a refused binary.
int K3DShaderBinaryLibrary::AddBinary(K3DShaderBinary *pBinary)
{
    if (pBinary == nullptr || pBinary->GetFormatRecord(nullptr) == nullptr || !pBinary->IsStorable())
        return 1;
    KCriticalSectionLock lock(&m_csLibrary);
    const int index = FindBinaryIndex(pBinary->GetName().GetBuffer(), pBinary->GetKind());
    if (index >= 0)
    {
        // Adding an object that is already in the list leaves it in its place and only marks the
        // library for saving, since it may have been changed meanwhile.
        if (m_binaries.GetAt((uint32_t)index) == pBinary)
        {
            m_bModified = true;
            return 0;
        }
        m_binaries.RemoveAt((uint32_t)index, 1);
    }
    if (m_binaries.Add(pBinary) < 0)
        return 1;
    m_bModified = true;
    return 0;
}

void K3DShaderBinaryLibrary::RemoveBinaries()
{
    KCriticalSectionLock lock(&m_csLibrary);
    // Runs from the end, so a removal shifts only entries already looked at. The test comes before
    // the decrement takes effect, so an empty list is not entered and index 0 is still visited.
    for (uint32_t i = m_binaries.GetLength(); i-- > 0;)
    {
        const K3DShaderBinary *pBinary = m_binaries.GetAt(i);
        if (pBinary != nullptr && pBinary->GetKind() == K3DShaderBinary::kindOpenGL)
            m_binaries.RemoveAt(i, 1);
    }
}

bool K3DShaderBinaryLibrary::IsEmpty()
{
    KCriticalSectionLock lock(&m_csLibrary);
    return m_binaries.GetLength() == 0;
}

bool K3DShaderBinaryLibrary::IsModified()
{
    KCriticalSectionLock lock(&m_csLibrary);
    return m_bModified;
}

void K3DShaderBinaryLibrary::MarkModified()
{
    KCriticalSectionLock lock(&m_csLibrary);
    m_bModified = true;
}

// Replaces the whole content; the old one is gone even when the version differs and 1 is returned.
// Once the driver records are read the answer is 0, and the binaries read before the first bad one
// are kept.
int K3DShaderBinaryLibrary::LoadFrom(KInputStream &stream, uint32_t nVersion)
{
    KCriticalSectionLock lock(&m_csLibrary);
    m_driverRecords.RemoveAll();
    m_binaries.RemoveAll();
    m_bModified = false;

    CacheReader reader(stream);
    uint32_t nFileVersion = 0, nRecords = 0;
    if (!reader.Word(nFileVersion) || nFileVersion != nVersion || !reader.Word(nRecords))
        return 1;
    // The count is not checked beforehand; a false one ends at the first record the stream cannot
    // fill.
    for (uint32_t i = 0; i < nRecords; ++i)
    {
        DriverRecord *pRecord = new DriverRecord;
        if (pRecord == nullptr)
            return 1;
        if (!reader.Word(pRecord->m_nId) || !reader.String(pRecord->m_strVendor) ||
            !reader.String(pRecord->m_strRenderer) || !reader.String(pRecord->m_strVersion) ||
            m_driverRecords.Add(pRecord) < 0)
        {
            delete pRecord;
            return 1;
        }
    }
    // The binaries run to the end of the file, which ends the list as a
    // damaged record does.
    for (;;)
    {
        K3DShaderBinary *pBinary = new K3DShaderBinary;
        if (pBinary == nullptr || pBinary->ReadFrom(stream) != 0 || m_binaries.Add(pBinary) < 0)
        {
            // This trace also appears after a sound file, because reaching its end is seen as a
            // header that cannot be read.
            KSystem::Trace("failed to load shader binary.\n");
            delete pBinary;
            return 0;
        }
    }
}

// Writes what LoadFrom reads, under the version it will be asked to match. The modified flag is
// cleared only after everything is written, so a failed save leaves the library due for another.
int K3DShaderBinaryLibrary::SaveTo(KOutputStream &stream, uint32_t nVersion)
{
    KCriticalSectionLock lock(&m_csLibrary);
    if (!WriteWord(stream, nVersion) || !WriteWord(stream, m_driverRecords.GetLength()))
        return 1;
    for (uint32_t i = 0; i < m_driverRecords.GetLength(); ++i)
    {
        const DriverRecord *pRecord = m_driverRecords.GetAt(i);
        // A null driver record fails the save because the count is already written and the reader
        // would expect it. The binaries have no count, so a null one below can simply be skipped.
        if (pRecord == nullptr || !WriteWord(stream, pRecord->m_nId) || stream.WriteString(pRecord->m_strVendor) != 0 ||
            stream.WriteString(pRecord->m_strRenderer) != 0 || stream.WriteString(pRecord->m_strVersion) != 0)
            return 1;
    }
    for (uint32_t i = 0; i < m_binaries.GetLength(); ++i)
    {
        K3DShaderBinary *pBinary = m_binaries.GetAt(i);
        if (pBinary != nullptr && pBinary->WriteTo(stream) != 0)
            return 1;
    }
    m_bModified = false;
    return 0;
}

} // namespace KovaraGL
