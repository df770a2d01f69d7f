/*
 * Recolours what is already in the drawing target instead of drawing a picture of its own. The
 * setters fill m_tables and m_rcFilter between two Invalidate calls, and DrawTo later clips the
 * rectangle to the target and runs the pixels through the tables. Until SetRect is called the
 * rectangle is empty, and until tables are set each value maps to itself.
 */
#include "legacy/sprite/nfilter_sprite.h"

#include "kernels/ngl_tone_table.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NFilterSprite, NSprite)

namespace {

void Identity(uint8_t *table)
{
    for (int32_t j = 0; j < 256; ++j)
        table[j] = static_cast<uint8_t>(j);
}

} // namespace

NFilterSprite::NFilterSprite() : m_rcFilter(NSpriteEmptyRect())
{
    for (uint8_t *table : m_tables)
        Identity(table);
}

NFilterSprite::~NFilterSprite() {}

NGL_RECT *NFilterSprite::GetRect(NGL_RECT &rect)
{
    rect = m_rcFilter;
    return &rect;
}

void NFilterSprite::DrawTo(NGL_DRAW_CONTEXT *pContext)
{
    NGL_IMAGE_DRAW_CONTEXT *raster = pContext->GetImageDrawContext(pContext);
    NGL_IMAGE_DRAW_TARGET target{};
    raster->GetTarget(raster, &target); // RasterGetTarget
    // Without a target image there are no pixels to read back and change.
    if (target.target == nullptr)
        return;
    NGL_RECT area = m_rcFilter;
    if (!NSpriteIntersectRect(area, NGL_RECT{target.clipLeft, target.clipTop, target.clipRight, target.clipBottom}))
        return;
    NGL_IMAGE_INFO view;
    // The edges are inclusive, hence the + 1: left 10 and right 19 give a width of 10.
    const int32_t rectangle[4] = {area.left, area.top, area.right - area.left + 1, area.bottom - area.top + 1};
    if (nglClipImageView(&view, target.target, rectangle) != 0)
        return;
    // The view is both source and destination, so the pixels change in place. 8-bit pixels use the
    // blue table alone, 24-bit ones have no alpha to map, and other depths stay as they are.
    switch (view.bitsPerPixel)
    {
    case 8:
        nglApplyToneTables(&view, &view, m_tables[0], nullptr, nullptr, nullptr);
        break;
    case 24:
        nglApplyToneTables(&view, &view, m_tables[0], m_tables[1], m_tables[2], nullptr);
        break;
    case 32:
        nglApplyToneTables(&view, &view, m_tables[0], m_tables[1], m_tables[2], m_tables[3]);
        break;
    default:
        break;
    }
}

void NFilterSprite::SetRect(const NGL_RECT &rect)
{
    // The first call covers the old rectangle, the second the new one.
    Invalidate(nullptr);
    m_rcFilter = rect;
    Invalidate(nullptr);
}

void NFilterSprite::ResetTables(int32_t)
{
    ResetTables(0, 0, 0, 0);
}

void NFilterSprite::ResetTables(int32_t, int32_t, int32_t, int32_t)
{
    Invalidate(nullptr);
    for (uint8_t *table : m_tables)
        Identity(table);
    Invalidate(nullptr);
}

void NFilterSprite::SetTables(int32_t nRed, int32_t nGreen, int32_t nBlue, int32_t nAlpha)
{
    SetTablesEx(nRed, 1, nGreen, 1, nBlue, 1, nAlpha, 1);
}

void NFilterSprite::SetTablesMode2(int32_t nRed, int32_t nGreen, int32_t nBlue, int32_t nAlpha)
{
    SetTablesEx(nRed, 2, nGreen, 2, nBlue, 2, nAlpha, 2);
}

void NFilterSprite::SetTablesEx(int32_t nRed, int32_t nRedMode, int32_t nGreen, int32_t nGreenMode, int32_t nBlue,
                                int32_t nBlueMode, int32_t nAlpha, int32_t nAlphaMode)
{
    Invalidate(nullptr);
    nglMakeToneTable(m_tables[2], nRed, nRedMode);
    nglMakeToneTable(m_tables[1], nGreen, nGreenMode);
    nglMakeToneTable(m_tables[0], nBlue, nBlueMode);
    nglMakeToneTable(m_tables[3], nAlpha, nAlphaMode);
    Invalidate(nullptr);
}

void NFilterSprite::SetTablesDirect(const uint8_t *pRed, const uint8_t *pGreen, const uint8_t *pBlue,
                                    const uint8_t *pAlpha)
{
    Invalidate(nullptr);
    // Reorders the arguments to the byte order of m_tables. A null pointer keeps that channel's
    // current table; any other must point to 256 readable bytes.
    const uint8_t *sources[4] = {pBlue, pGreen, pRed, pAlpha};
    for (int i = 0; i < 4; ++i)
        if (sources[i] != nullptr)
            std::memcpy(m_tables[i], sources[i], 256);
    Invalidate(nullptr);
}
