// KovaraGL::KGLSpriteFilterTone: a buffer filter that remaps every channel
// of the sprite's buffer through a 256-entry table per channel (blue,
// green, red, alpha), optionally after making the image grey or in YUV
// space, and optionally premultiplies the result by alpha.  With the
// strength flag set, value 1 blends the tables with the identity (0 none,
// 256 and above full), so an animated filter parameter fades the tone in
// and out.
//
// The tables come from the caller, from the image library's tone
// generators or from a tone-table file: a chunk file whose top-level chunks
// "blue    ", "green   ", "red     " and "alpha   " hold a 256-byte table
// each and "info    " the tone flags (u32).  Chunks may come in any order;
// others are passed over; a table whose chunk is missing, or shorter than
// the table, stays the identity, and the flags stay 0 without an "info"
// chunk of at least 4 bytes.
//
// Saved body (little-endian): the base filter's 32 bytes, u32 strength flag
// (bit 0), u32 tone flags, then the four tables blue, green, red, alpha.
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite_filter.h"

#include <cstdint>

namespace KSystem {
class KFileInterface;
} // namespace KSystem

namespace KovaraGL {

class NSL_EXPORT KGLSpriteFilterTone : public KGLSpriteFilter
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteFilterTone)

public:
    // Tone flags.
    enum : uint32_t
    {
        // MakeToneTables only: entry 0 of every table becomes 0.
        toneZeroFirstEntry = 0x1,
        // The colour channels are multiplied by alpha after the tables.
        toneMultiplyAlpha = 0x2,
        // The tables act on the pixels converted to YUV.
        toneInYUV = 0x4,
        // The image is made grey first; takes precedence over toneInYUV.
        toneGrayFirst = 0x8,
    };

    // Table order, in the members and in the saved body.
    enum : uint32_t
    {
        tableBlue = 0,
        tableGreen = 1,
        tableRed = 2,
        tableAlpha = 3,
        tableCount = 4,
        tableBytes = 256,
        bodyBytes = baseBodyBytes + 8 + tableCount * tableBytes,
    };

    // The strength flag set, identity tables, flags 0.
    KGLSpriteFilterTone();
    KGLSpriteFilterTone(const KGLSpriteFilterTone &filter);
    virtual ~KGLSpriteFilterTone();

    KGLObject *Duplicate() override;
    // 0, or 1 when any field went out short.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // 0, or 1 for a short read of any field (nothing changed then).
    int LoadObject(KSystem::KFileInterface *pStream) override;
    void ApplyFilter(KGLPaintContextInterface *pContext, KGLImageObject *pImage) override;

    // Opens the path for reading as KSystem::OpenFile routes it and reads
    // it: 1 when nothing opens, else ReadToneFile's result.
    virtual int LoadToneFile(const wchar_t *pwszPath);
    // 1 (nothing changed) when the file is not a chunk file; otherwise the
    // tables and flags are reset and filled from the chunks found, and 0.
    virtual int ReadToneFile(KSystem::KFileInterface *pFile);
    // Copies each non-null table and sets the flags.
    virtual void SetToneTables(const uint8_t *pRed, const uint8_t *pGreen, const uint8_t *pBlue, const uint8_t *pAlpha,
                               uint32_t nToneFlags);
    // Each table from its value by the generator of the type (toneBrightness
    // for any type outside 1 to 4), then the flags; toneZeroFirstEntry
    // zeroes entry 0 of all four.
    virtual void MakeToneTables(int32_t nRed, int32_t nGreen, int32_t nBlue, int32_t nAlpha, int32_t nType,
                                uint32_t nToneFlags);

    // Identity tables, flags 0.
    void ResetToneTables();
    // Copies each table to its non-null destination; the tone flags.
    uint32_t GetToneTables(uint8_t *pRed, uint8_t *pGreen, uint8_t *pBlue, uint8_t *pAlpha) const;
    uint32_t GetToneFlags() const { return m_nToneFlags; }
    void SetStrengthFromValue(bool bStrength) { m_bStrengthFromValue = bStrength; }
    bool IsStrengthFromValue() const { return m_bStrengthFromValue; }

    // Every table byte times k >> 8, k = f × 256 rounded to the nearest
    // integer in single precision and held to 0..256.
    void Scale(double factor);
    KGLSpriteFilterTone *Scaled(double factor) const;
    // Every table byte the saturating sum with the other filter's.
    void Add(const KGLSpriteFilterTone &filter);
    KGLSpriteFilterTone *Summed(const KGLSpriteFilterTone &filter) const;

    static NSLObject *CreateObject();

private:
    bool m_bStrengthFromValue;
    uint32_t m_nToneFlags;
    uint8_t m_tables[tableCount][tableBytes];
};

} // namespace KovaraGL
