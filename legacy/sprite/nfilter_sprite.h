// NFilterSprite: rewrites the pixels already drawn under a rectangle
// through four per-channel lookup tables (blue, green, red, alpha, in pixel
// byte order).  Arguments come in red, green, blue, alpha order.
#pragma once

#include "legacy/sprite/nsprite.h"

#include <cstdint>

class NSL_EXPORT NFilterSprite : public NSprite
{
    NSL_DECLARE_RUNTIME_CLASS(NFilterSprite)

public:
    // The empty rectangle and identity tables.
    NFilterSprite();
    virtual ~NFilterSprite();

    NGL_RECT *GetRect(NGL_RECT &rect) override;
    void DrawTo(NGL_DRAW_CONTEXT *pContext) override;

    void SetRect(const NGL_RECT &rect);
    void ResetTables(int32_t nIgnored = 0);
    void ResetTables(int32_t nRed, int32_t nGreen, int32_t nBlue, int32_t nAlpha);
    // Tone tables of mode 1 (contrast) or mode 2 (offset) for each channel.
    void SetTables(int32_t nRed, int32_t nGreen, int32_t nBlue, int32_t nAlpha);
    void SetTablesMode2(int32_t nRed, int32_t nGreen, int32_t nBlue, int32_t nAlpha);
    void SetTablesEx(int32_t nRed, int32_t nRedMode, int32_t nGreen, int32_t nGreenMode, int32_t nBlue,
                     int32_t nBlueMode, int32_t nAlpha, int32_t nAlphaMode);
    void SetTablesDirect(const uint8_t *pRed, const uint8_t *pGreen, const uint8_t *pBlue, const uint8_t *pAlpha);

    const uint8_t *GetTable(int32_t nByte) const { return m_tables[nByte & 3]; }

protected:
    NGL_RECT m_rcFilter;
    uint8_t m_tables[4][256]; // blue, green, red, alpha
};
