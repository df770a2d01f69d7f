// The console sprite tests' fixture: font tables of the test's own with the
// box font under a face of its own, set on every console with
// SetConsoleFont (line height 16, white text), and a probe subclass that
// shows the console's invalidations and lets a test set its protected
// state.
#pragma once

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite_console.h"
#include "tests/kovaraglx/sprite/edit_box_font.h"
#include "tests/support/kovaragl/font_test_support.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace console_test {

using KovaraGL::KGLSpriteConsole;

constexpr wchar_t kFace[] = L"ConsoleTestBox";

inline std::wstring Str(const KSystem::KString &s)
{
    return std::wstring(s.GetBuffer() != nullptr ? s.GetBuffer() : L"", s.GetLength());
}

class ConsoleProbe : public KGLSpriteConsole
{
public:
    std::vector<KovaraGL::KGLSpriteRect> m_invalidated;
    bool m_bRecord = true;

    void InvalidateRect(const KovaraGL::KGLSpriteRect *pRect) override
    {
        if (m_bRecord)
            m_invalidated.push_back(pRect != nullptr ? *pRect : KovaraGL::KGLSpriteRect{0, 0, -1, -1});
        KGLSpriteConsole::InvalidateRect(pRect);
    }
    // Whether the rectangle was invalidated since the list was last cleared.
    bool WasInvalidated(int32_t l, int32_t t, int32_t r, int32_t b) const
    {
        for (const KovaraGL::KGLSpriteRect &rc : m_invalidated)
            if (rc.left == l && rc.top == t && rc.right == r && rc.bottom == b)
                return true;
        return false;
    }

    void SetLineLimit(uint32_t n) { m_nLineLimit = n; }
    void SetBlinkPeriod(uint32_t n) { m_msecBlinkPeriod = n; }
    void SetScroll(int32_t n) { m_nScroll = n; }
    void SetCaret(uint32_t nLine, uint32_t nCursor)
    {
        m_nCurrentLine = nLine;
        m_nCursor = nCursor;
    }
    void SetCaretColor(uint32_t argb) { m_rgbaCaret = argb; }
    void SetViewHeight(int32_t n) { m_nViewHeight = n; }
    std::wstring LineText(uint32_t i) const
    {
        const Line *p = GetLineAt(i);
        return p != nullptr ? Str(p->m_strText) : L"<none>";
    }
    uint32_t QueuedBytes() { return (uint32_t)m_queue.GetLength(); }
    bool IsEventSet() { return m_pGate != nullptr && m_pGate->IsSignaled(); }
};

// Sets the platform kind for a scope.
class PlatformKind
{
public:
    explicit PlatformKind(uint32_t nKind) : m_nSaved(KSystem::g_infoPlatform.m_dwPlatform)
    {
        KSystem::g_infoPlatform.m_dwPlatform = nKind;
    }
    ~PlatformKind() { KSystem::g_infoPlatform.m_dwPlatform = m_nSaved; }
    PlatformKind(const PlatformKind &) = delete;
    PlatformKind &operator=(const PlatformKind &) = delete;

private:
    uint32_t m_nSaved;
};

class ConsoleFixture : public font_test::FontTablesTest
{
protected:
    void SetUp() override
    {
        font_test::FontTablesTest::SetUp();
        KovaraGL::KGLFont::AddStockFont(kFace, new edit_test::BoxFont);
    }
    void TearDown() override
    {
        m_consoles.clear();
        m_views.clear();
        font_test::FontTablesTest::TearDown();
    }

    // A console with the box font and, when w and h are not 0, a view image
    // of that size.
    ConsoleProbe *MakeConsole(int32_t w, int32_t h, uint32_t nTextColor = 0xFFFFFFFF)
    {
        m_consoles.push_back(std::make_unique<ConsoleProbe>());
        ConsoleProbe *pConsole = m_consoles.back().get();
        SetBoxFont(*pConsole, nTextColor);
        if (w > 0 && h > 0)
        {
            m_views.push_back(std::make_unique<KovaraGL::KGLImage>());
            KovaraGL::KGLImage *pView = m_views.back().get();
            EXPECT_EQ(pView->CreateImage(w, h, KovaraGL::formatARGB, 32, KovaraGL::bufferOnMemory, 1, 0), 0);
            pConsole->AttachImage(pView, nullptr);
            pConsole->SetViewHeight(h);
        }
        pConsole->m_invalidated.clear();
        return pConsole;
    }
    static void SetBoxFont(KGLSpriteConsole &console, uint32_t nTextColor = 0xFFFFFFFF)
    {
        KovaraGL::KGLFontStyle style = {0, 16, kFace};
        EXPECT_EQ(console.SetConsoleFont(style, 16, nTextColor), 0);
    }

    std::vector<std::unique_ptr<ConsoleProbe>> m_consoles;
    std::vector<std::unique_ptr<KovaraGL::KGLImage>> m_views;
};

} // namespace console_test
