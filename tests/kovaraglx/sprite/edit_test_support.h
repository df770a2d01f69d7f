// The edit sprite tests' fixture: font tables of the test's own with the
// box font as "Default", an edit with a view image of a given size, and a
// probe subclass that shows the edit's invalidations and bookmark array.
#pragma once

#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "tests/kovaraglx/sprite/edit_box_font.h"
#include "tests/support/kovaragl/font_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace edit_test {

using KovaraGL::KGLSpriteEdit;

inline std::wstring Str(const KSystem::KString &s)
{
    return std::wstring(s.GetBuffer() != nullptr ? s.GetBuffer() : L"", s.GetLength());
}

class EditProbe : public KGLSpriteEdit
{
public:
    std::vector<KovaraGL::KGLSpriteRect> m_invalidated;
    int m_nScrolled = 0;

    void InvalidateRect(const KovaraGL::KGLSpriteRect *pRect) override
    {
        m_invalidated.push_back(pRect != nullptr ? *pRect : KovaraGL::KGLSpriteRect{0, 0, -1, -1});
        KGLSpriteEdit::InvalidateRect(pRect);
    }
    uint32_t BookmarkCapacity() const { return m_bookmarks.GetCapacity(); }
};

// Counts the notifications.
class CountingListener : public KovaraGL::KGLSpriteEditListener
{
public:
    int m_nText = 0;
    int m_nSelection = 0;
    int m_nScrolled = 0;
    int m_nFilter = 0;
    std::wstring m_replacement;
    bool m_bReplace = false;

    void OnTextChanged(KGLSpriteEdit *) override { ++m_nText; }
    void OnSelectionChanged(KGLSpriteEdit *) override { ++m_nSelection; }
    void OnScrolled(KGLSpriteEdit *) override { ++m_nScrolled; }
    void OnFilterInput(KGLSpriteEdit *, KSystem::KString &strText) override
    {
        ++m_nFilter;
        if (m_bReplace)
            strText = m_replacement.c_str();
    }
};

class EditFixture : public font_test::FontTablesTest
{
protected:
    void SetUp() override
    {
        font_test::FontTablesTest::SetUp();
        KovaraGL::KGLFont::AddStockFont(L"Default", new BoxFont);
        BoxFont::Drawn().clear();
    }
    void TearDown() override
    {
        m_edits.clear();
        m_views.clear();
        font_test::FontTablesTest::TearDown();
    }

    // An edit showing a view of w x h (none when either is 0) with the
    // flags; a caret 2 wide, black caret and colours that are whole
    // channels so that pictures are exact.
    EditProbe *MakeEdit(int32_t w, int32_t h, uint32_t nFlags, const wchar_t *pwszText = L"")
    {
        m_edits.push_back(std::make_unique<EditProbe>());
        EditProbe *pEdit = m_edits.back().get();
        if (w > 0 && h > 0)
        {
            m_views.push_back(std::make_unique<KovaraGL::KGLImage>());
            KovaraGL::KGLImage *pView = m_views.back().get();
            EXPECT_EQ(pView->CreateImage(w, h, KovaraGL::formatARGB, 32, KovaraGL::bufferOnMemory, 1, 0), 0);
            pEdit->AttachImage(pView, nullptr);
        }
        KGLSpriteEdit::EditStyle style;
        style.nFlags = nFlags;
        pEdit->SetEditStyle(style);
        pEdit->SetText(pwszText);
        return pEdit;
    }

    std::vector<std::unique_ptr<EditProbe>> m_edits;
    std::vector<std::unique_ptr<KovaraGL::KGLImage>> m_views;
};

} // namespace edit_test
