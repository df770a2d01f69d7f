/*
 * Runs a sprite's buffer image through four 256-byte lookup tables, one per channel. The tables
 * start as the identity and are then replaced by the caller, the generator, a chunk file or a
 * saved body, or altered in place by Scale and Add; ApplyFilter uses whatever tables and flags are
 * current when it runs. Blending by strength happens in a local copy, so a fade leaves the stored
 * tables as they were. Storage order is blue, green, red, alpha while parameters come red first,
 * so the methods that take separate channels reorder them.
 */
#include "common/kovaraglx/sprite/kglx_sprite_filter_tone.h"

#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_image_filter.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteFilterTone, KovaraGL::KGLSpriteFilter)

namespace {

// Open flags of the tone-table file (read, others may read).
const int kToneFileOpenFlags = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;

// The chunk of each table, in table order.
const char *const kTableChunks[KGLSpriteFilterTone::tableCount] = {"blue    ", "green   ", "red     ", "alpha   "};
const char kInfoChunk[] = "info    ";

void MakeIdentity(uint8_t *pTable)
{
    for (uint32_t i = 0; i < KGLSpriteFilterTone::tableBytes; ++i)
        pTable[i] = (uint8_t)i;
}

// The current chunk's body length (0 when there is none).
int64_t CurrentChunkLength(const KSystem::KChunkFile &file)
{
    const KSystem::KChunkFile::CHUNK_RECORD *pRecord = file.GetCurrentRecord();
    return pRecord != nullptr ? pRecord->m_nLength : 0;
}

} // namespace

NSLObject *KGLSpriteFilterTone::CreateObject()
{
    return new KGLSpriteFilterTone;
}

KGLSpriteFilterTone::KGLSpriteFilterTone() : m_bStrengthFromValue(true), m_nToneFlags(0)
{
    ResetToneTables();
}

KGLSpriteFilterTone::KGLSpriteFilterTone(const KGLSpriteFilterTone &filter)
    : KGLSpriteFilter(filter), m_bStrengthFromValue(filter.m_bStrengthFromValue), m_nToneFlags(filter.m_nToneFlags)
{
    std::memcpy(m_tables, filter.m_tables, sizeof(m_tables));
}

KGLSpriteFilterTone::~KGLSpriteFilterTone() {}

KGLObject *KGLSpriteFilterTone::Duplicate()
{
    return new KGLSpriteFilterTone(*this);
}

// The constructor relies on this to fill the otherwise uninitialised tables. The strength flag is
// left alone.
void KGLSpriteFilterTone::ResetToneTables()
{
    for (uint32_t t = 0; t < tableCount; ++t)
        MakeIdentity(m_tables[t]);
    m_nToneFlags = 0;
}

uint32_t KGLSpriteFilterTone::GetToneTables(uint8_t *pRed, uint8_t *pGreen, uint8_t *pBlue, uint8_t *pAlpha) const
{
    // Reordered from the parameter order to the table order; a swap here would exchange red and
    // blue without any error.
    uint8_t *destinations[tableCount] = {pBlue, pGreen, pRed, pAlpha};
    for (uint32_t t = 0; t < tableCount; ++t)
        if (destinations[t] != nullptr)
            std::memcpy(destinations[t], m_tables[t], tableBytes);
    return m_nToneFlags;
}

void KGLSpriteFilterTone::SetToneTables(const uint8_t *pRed, const uint8_t *pGreen, const uint8_t *pBlue,
                                        const uint8_t *pAlpha, uint32_t nToneFlags)
{
    const uint8_t *sources[tableCount] = {pBlue, pGreen, pRed, pAlpha};
    for (uint32_t t = 0; t < tableCount; ++t)
        if (sources[t] != nullptr)
            std::memcpy(m_tables[t], sources[t], tableBytes);
    m_nToneFlags = nToneFlags;
}

void KGLSpriteFilterTone::MakeToneTables(int32_t nRed, int32_t nGreen, int32_t nBlue, int32_t nAlpha, int32_t nType,
                                         uint32_t nToneFlags)
{
    const int32_t values[tableCount] = {nBlue, nGreen, nRed, nAlpha};
    for (uint32_t t = 0; t < tableCount; ++t)
        kglMakeToneTable(m_tables[t], (int)values[t], (int)nType);
    m_nToneFlags = nToneFlags;
    // Has to follow the generator, which would otherwise overwrite the zero.
    if ((nToneFlags & toneZeroFirstEntry) != 0)
        for (uint32_t t = 0; t < tableCount; ++t)
            m_tables[t][0] = 0;
}

void KGLSpriteFilterTone::Scale(double factor)
{
    // A factor of 0.5 gives 128, which turns an entry of 255 into 127; 1.0 gives 256 and changes
    // nothing. The range is tested before lrintf, so a huge factor is not converted to an integer
    // out of range.
    const float k = (float)(factor * 256.0);
    // Not a number counts as 0.
    const int32_t n = !(k > 0.0f) ? 0 : (k >= 256.0f ? 256 : (int32_t)std::lrintf(k));
    for (uint32_t t = 0; t < tableCount; ++t)
        for (uint32_t i = 0; i < tableBytes; ++i)
            m_tables[t][i] = (uint8_t)(((uint32_t)m_tables[t][i] * (uint32_t)n) >> 8);
}

KGLSpriteFilterTone *KGLSpriteFilterTone::Scaled(double factor) const
{
    // The copy belongs to the caller, and this filter stays as it is.
    KGLSpriteFilterTone *pCopy = new KGLSpriteFilterTone(*this);
    if (pCopy != nullptr)
        pCopy->Scale(factor);
    return pCopy;
}

void KGLSpriteFilterTone::Add(const KGLSpriteFilterTone &filter)
{
    for (uint32_t t = 0; t < tableCount; ++t)
        for (uint32_t i = 0; i < tableBytes; ++i)
        {
            // 200 + 100 is held at 255 where a plain byte sum would wrap to 44. Because Scale cuts
            // fractions off, two identity tables scaled by 0.5 add up to 254 at entry 255. The
            // other filter's flags are not taken over.
            const uint32_t sum = (uint32_t)m_tables[t][i] + filter.m_tables[t][i];
            m_tables[t][i] = (uint8_t)(sum > 255 ? 255 : sum);
        }
}

KGLSpriteFilterTone *KGLSpriteFilterTone::Summed(const KGLSpriteFilterTone &filter) const
{
    KGLSpriteFilterTone *pCopy = new KGLSpriteFilterTone(*this);
    if (pCopy != nullptr)
        pCopy->Add(filter);
    return pCopy;
}

int KGLSpriteFilterTone::LoadToneFile(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return 1;
    // The file stays owned here and is released on return; ReadToneFile only borrows it.
    std::unique_ptr<KSystem::KFileInterface> pFile(KSystem::OpenFile(pwszPath, kToneFileOpenFlags));
    if (pFile == nullptr)
        return 1;
    return ReadToneFile(pFile.get());
}

int KGLSpriteFilterTone::ReadToneFile(KSystem::KFileInterface *pFile)
{
    KSystem::KChunkFile file;
    if (pFile == nullptr || file.Open(pFile, false, 0, nullptr) != 0)
        return 1;
    // Comes after the successful Open, so that a file of another kind leaves the present tables in
    // place.
    ResetToneTables();
    // Each table or the flags are taken only from a chunk that holds all of
    // them and was read in full; a damaged file leaves the identity (or no
    // flags) where it falls short and still reads.
    while (file.Descend(nullptr) == 0)
    {
        const int64_t nLength = CurrentChunkLength(file);
        bool bTable = false;
        for (uint32_t t = 0; t < tableCount && !bTable; ++t)
        {
            if (!file.IsCurrentChunk(kTableChunks[t]))
                continue;
            bTable = true;
            // Read into a local table first, so a short read cannot leave half a table in the
            // member. A longer chunk gives its first 256 bytes, and of two complete chunks with
            // one name the later wins.
            uint8_t table[tableBytes];
            if (nLength >= (int64_t)tableBytes && file.Read(table, tableBytes) == tableBytes)
                std::memcpy(m_tables[t], table, tableBytes);
        }
        if (!bTable && file.IsCurrentChunk(kInfoChunk))
        {
            uint32_t nFlags = 0;
            if (nLength >= 4 && SavedBody::ReadWord(&file, nFlags) == 0)
                m_nToneFlags = nFlags;
        }
        // Pairs with the Descend of the loop for recognised and other chunks alike, so that the
        // next Descend looks at the following sibling.
        file.Ascend();
    }
    file.Close();
    return 0;
}

void KGLSpriteFilterTone::ApplyFilter(KGLPaintContextInterface *, KGLImageObject *pImage)
{
    if (pImage == nullptr)
        return;
    uint8_t blended[tableCount][tableBytes];
    const uint8_t(*pTables)[tableBytes] = m_tables;
    if (m_bStrengthFromValue && m_nValue1 < (int32_t)tableBytes)
    {
        // Values below 0 count as 0. With s = 128, an entry 100 that maps to 200 becomes (128 ×
        // 200 + 100 × 128) >> 8 = 150. The weights add up to 256, so the result stays within a
        // byte.
        const uint32_t s = m_nValue1 < 0 ? 0 : (uint32_t)m_nValue1;
        for (uint32_t t = 0; t < tableCount; ++t)
            for (uint32_t i = 0; i < tableBytes; ++i)
                blended[t][i] = (uint8_t)((s * m_tables[t][i] + i * (256 - s)) >> 8);
        pTables = blended;
    }
    ScopedImageLock lock(pImage, lockReadWrite);
    if (!lock.IsLocked())
        return;
    KGLImageBuffer *pBuffer = lock.Buffer();
    const uint8_t *pRed = pTables[tableRed];
    const uint8_t *pGreen = pTables[tableGreen];
    const uint8_t *pBlue = pTables[tableBlue];
    const uint8_t *pAlpha = pTables[tableAlpha];
    // The library's refusals (pixel layouts it does not take) leave the
    // image as the library leaves it; the filter has nothing to report to.
    if ((m_nToneFlags & toneGrayFirst) != 0)
    {
        kglMakeGrayImageFromRGB(pBuffer);
        kglApplyToneImageFilter(pBuffer, nullptr, pRed, pGreen, pBlue, pAlpha);
    }
    else if ((m_nToneFlags & toneInYUV) != 0)
    {
        // A second description of the same pixels that differs only in the low 16 bits of the
        // format, so the conversion works in place. The second conversion is needed because
        // pBuffer still declares the original format.
        KGLImageBuffer yuv = *pBuffer;
        yuv.format = (pBuffer->format & 0xFFFF0000u) | formatYUV;
        kglConvertImageBuffer(&yuv, pBuffer, 0, 0, nullptr);
        kglApplyToneImageFilter(pBuffer, nullptr, pRed, pGreen, pBlue, pAlpha);
        kglConvertImageBuffer(pBuffer, &yuv, 0, 0, nullptr);
    }
    else
        kglApplyToneImageFilter(pBuffer, nullptr, pRed, pGreen, pBlue, pAlpha);
    // Runs last, so the colours are weighted by the alpha that the alpha table produced.
    if ((m_nToneFlags & toneMultiplyAlpha) != 0)
        kglMultiplyImageRGBAlpha(pBuffer);
}

int KGLSpriteFilterTone::SaveObject(KSystem::KFileInterface *pStream)
{
    // Stops at the first failure; what was written before it stays in the stream.
    if (KGLSpriteFilter::SaveObject(pStream) != 0 || SavedBody::WriteWord(pStream, m_bStrengthFromValue ? 1 : 0) != 0 ||
        SavedBody::WriteWord(pStream, m_nToneFlags) != 0)
        return 1;
    return pStream->Write(m_tables, sizeof(m_tables)) == sizeof(m_tables) ? 0 : 1;
}

int KGLSpriteFilterTone::LoadObject(KSystem::KFileInterface *pStream)
{
    // Everything is read into a temporary filter and copied over only once the last table has
    // arrived, which keeps this object whole on a short read.
    KGLSpriteFilterTone loaded;
    uint32_t nStrength = 0;
    if (loaded.KGLSpriteFilter::LoadObject(pStream) != 0 || SavedBody::ReadWord(pStream, nStrength) != 0 ||
        SavedBody::ReadWord(pStream, loaded.m_nToneFlags) != 0 ||
        pStream->Read(loaded.m_tables, sizeof(loaded.m_tables)) != sizeof(loaded.m_tables))
        return 1;
    CopyFilterValues(loaded);
    m_bStrengthFromValue = (nStrength & 1) != 0;
    m_nToneFlags = loaded.m_nToneFlags;
    std::memcpy(m_tables, loaded.m_tables, sizeof(m_tables));
    return 0;
}

} // namespace KovaraGL
