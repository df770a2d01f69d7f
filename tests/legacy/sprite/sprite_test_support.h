// Shared pieces of the sprite tree tests: a sprite covering a fixed
// rectangle that fills it and counts its draws, a server that logs the
// regions its children invalidate, picture helpers and a scope that sets
// the logical processor count.
#pragma once

#include "legacy/sprite/nsprite_server.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace spritetest {

class BoxSprite : public NSprite
{
public:
    explicit BoxSprite(NGL_RECT rect, uint32_t color = 0xFF204060, bool opaque = false)
        : m_rect(rect), m_color(color), m_bOpaque(opaque)
    {}
    NGL_RECT *GetRect(NGL_RECT &rect) override
    {
        rect = m_rect;
        return &rect;
    }
    bool GetOpaqueRect(NGL_RECT &rect) override
    {
        rect = m_rect;
        return m_bOpaque;
    }
    void DrawTo(NGL_DRAW_CONTEXT *context) override
    {
        ++m_nDraws;
        NGL_IMAGE_DRAW_CONTEXT *raster = context->GetImageDrawContext(context);
        if (raster->PrepareFillRect(raster, &m_rect, m_color, 0, 0) == 0)
            raster->DrawPrimitive(raster);
    }

    NGL_RECT m_rect;
    uint32_t m_color;
    bool m_bOpaque;
    int m_nDraws = 0;
};

// Logs the region of every InvalidateChild (the child's rectangle, since a
// server always takes the child's whole area) and every Invalidate.
class RecordingServer : public NSpriteServer
{
public:
    bool InvalidateChild(NSprite *child, const NGL_RECT *rect) override
    {
        NGL_RECT region;
        child->GetRect(region);
        m_childRects.push_back(region);
        return NSpriteServer::InvalidateChild(child, rect);
    }
    bool Invalidate(NGL_RECT *rect) override
    {
        ++m_nInvalidates;
        return NSpriteServer::Invalidate(rect);
    }
    std::vector<NGL_RECT> m_childRects;
    int m_nInvalidates = 0;
};

inline bool SameRect(const NGL_RECT &a, const NGL_RECT &b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The picture's pixels row by row (top row first).
inline std::vector<uint8_t> Pixels(const NGLImage &image)
{
    const NGL_IMAGE_INFO *info = image.GetImageInfo();
    std::vector<uint8_t> bytes;
    if (info == nullptr)
        return bytes;
    const int32_t rowBytes = info->width * static_cast<int32_t>(info->bitsPerPixel / 8);
    for (int32_t y = 0; y < info->height; ++y)
    {
        const uint8_t *row = info->pixels + static_cast<intptr_t>(y) * info->bytesPerLine;
        bytes.insert(bytes.end(), row, row + rowBytes);
    }
    return bytes;
}

class CpuCount
{
public:
    explicit CpuCount(uint32_t n) : m_saved(KSystem::g_cpuLogicalCount) { KSystem::g_cpuLogicalCount = n; }
    ~CpuCount() { KSystem::g_cpuLogicalCount = m_saved; }
    CpuCount(const CpuCount &) = delete;
    CpuCount &operator=(const CpuCount &) = delete;

private:
    uint32_t m_saved;
};

} // namespace spritetest
