// The edit column with the box font: the gutter's width from the digits and
// the least number width, the edit placed and sized beside it, the numbers
// following the text and the scroll, the former listener kept informed,
// both bases' kind tests, the saved form with its damaged face count,
// duplication, and the gutter's picture against a reference made from the
// same digit images, tone tables and blend.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_filter.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit_column.h"
#include "tests/kovaraglx/sprite/edit_test_support.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using edit_test::CountingListener;
using edit_test::Str;

namespace {

// Notes the numbers asked for and answers a colour for some of them.
class ColorChooser : public KGLSpriteEditColumn::Listener
{
public:
    // Holds the character index where each numbered line starts, in drawing order. These are not
    // line numbers, so Numbers() turns them back with GetLineFromIndex.
    std::vector<uint32_t> starts;
    // The pixel row handed over with each number: 0, 16, 32, 48 for the first four lines of an
    // unscrolled edit.
    std::vector<int32_t> ys;
    // At 0xFFFFFFFF the digits are expected untoned, so the default chooser records the calls
    // without changing the picture.
    uint32_t nEvenColor = 0xFFFFFFFF;

    // The parity is that of the zero-based line, so nEvenColor falls on the printed numbers 1, 3,
    // 5 and so on. The picture test repeats this choice when it builds its reference.
    uint32_t *GetLineNumberColor(uint32_t *pColor, KGLSpriteEditColumn *, KGLSpriteEdit *pEdit, uint32_t nLineStart,
                                 KGLImage *, int32_t y) override
    {
        starts.push_back(nLineStart);
        ys.push_back(y);
        *pColor = pEdit->GetLineFromIndex(nLineStart) % 2 == 0 ? nEvenColor : 0xFFFFFFFF;
        return pColor;
    }
};

// An edit that notes the listener it holds when it goes.
class NotingEdit : public KGLSpriteEdit
{
public:
    // Runs before the base class destructor, so the listener is read while the edit still holds
    // it.
    ~NotingEdit() override { s_pLast = GetEditListener(); }
    static KGLSpriteEditListener *s_pLast;
};
// Static because the edit is already gone when the test looks at the value.
KGLSpriteEditListener *NotingEdit::s_pLast = nullptr;

// Each line is one letter plus a line feed, so line k starts at index 2k: Lines(3) is "a\nb\nc".
// With bFinalBreak the last letter gets a break too, which leaves an empty line at the end.
std::wstring Lines(int n, bool bFinalBreak = false)
{
    std::wstring text;
    for (int i = 0; i < n; ++i)
        text += std::wstring(1, (wchar_t)(L'a' + i % 26)) + (i + 1 < n || bFinalBreak ? L"\n" : L"");
    return text;
}

class SpriteEditColumn : public edit_test::EditFixture
{
protected:
    // A column with the box font's style: margins 2 and 3.
    std::unique_ptr<KGLSpriteEditColumn> MakeColumn(uint32_t nMinWidth = 0)
    {
        std::unique_ptr<KGLSpriteEditColumn> pColumn(new KGLSpriteEditColumn);
        KGLSpriteEditColumn::ColumnStyle style;
        style.font.styles = 0;
        style.font.size = 16;
        style.font.face = L"Default";
        style.widthMinNumber = nMinWidth;
        style.marginLeft = 2;
        style.marginRight = 3;
        pColumn->SetColumnStyle(style);
        return pColumn;
    }
    // Returns a bare pointer that AttachEdit takes over: the column deletes the edit on DetachEdit
    // or with its other children.
    static KGLSpriteEdit *NewEdit(const std::wstring &text, uint32_t nFlags = 0x31)
    {
        KGLSpriteEdit *pEdit = new KGLSpriteEdit;
        KGLSpriteEdit::EditStyle style;
        style.nFlags = nFlags;
        pEdit->SetEditStyle(style);
        pEdit->SetText(text.c_str());
        return pEdit;
    }
    static void EditSize(KGLSpriteEdit &edit, int32_t *pW, int32_t *pH) { edit.GetImageSize(pW, pH); }
    // Forces a redraw and returns the one-based numbers it asked colours for. The chooser must
    // already be the column's listener, otherwise the result is empty.
    static std::vector<uint32_t> Numbers(KGLSpriteEditColumn &column, ColorChooser &chooser)
    {
        chooser.starts.clear();
        chooser.ys.clear();
        column.DrawLineNumbers();
        std::vector<uint32_t> numbers;
        for (uint32_t start : chooser.starts)
            numbers.push_back(column.GetEdit()->GetLineFromIndex(start) + 1);
        return numbers;
    }
    static std::vector<uint32_t> Pixels(KGLImage &image, int32_t *pW = nullptr, int32_t *pH = nullptr)
    {
        // The lock lasts for the whole copy. A failed lock is reported and gives an empty vector,
        // since a function that returns a value cannot use the ASSERT macros.
        ScopedImageLock lock(&image, lockRead);
        EXPECT_TRUE(lock.IsLocked());
        std::vector<uint32_t> pixels;
        if (!lock.IsLocked())
            return pixels;
        const KGLImageInfo &info = lock.Info();
        // Rows are stepped by pitchLine, which need not be width * 4, so the result is packed and
        // two images with different pitches can be compared directly.
        for (int32_t y = 0; y < info.height; ++y)
            for (int32_t x = 0; x < info.width; ++x)
                pixels.push_back(*(const uint32_t *)(lock.Pixels() + (intptr_t)y * info.pitchLine + x * 4));
        if (pW != nullptr)
            *pW = info.width;
        if (pH != nullptr)
            *pH = info.height;
        return pixels;
    }
};

TEST_F(SpriteEditColumn, GutterFollowsTheDigitsOfTheLineCount)
{
    auto pColumn = MakeColumn();
    EXPECT_EQ(pColumn->GetDigitAdvance(), edit_test::kAdvance);
    KGLSpriteEdit *pEdit = NewEdit(Lines(9));
    EXPECT_EQ(pColumn->AttachEdit(pEdit), 0);
    EXPECT_EQ(pColumn->GetChildCount(), 1u);
    EXPECT_EQ(pEdit->GetParent(), pColumn.get());
    // The column has two bases, so the cast picks the address of its listener part, which is what
    // the edit stores.
    EXPECT_EQ(pEdit->GetEditListener(), static_cast<KGLSpriteEditListener *>(pColumn.get()));
    pColumn->SetColumnSize(200, 160);
    // One digit: 8 + margins 2 and 3.
    EXPECT_EQ(pColumn->GetNumberWidth(), 8u);
    // Left margin 2, number area 8 and right margin 3 put the edit at x = 13.
    EXPECT_EQ(pEdit->GetParameter().vDst.x, 13.0);
    int32_t w = 0;
    int32_t h = 0;
    EditSize(*pEdit, &w, &h);
    // The edit gets what the gutter leaves: 200 - 13 = 187.
    EXPECT_EQ(w, 187);
    EXPECT_EQ(h, 160);
    // The writable rectangle is inclusive, so its right edge is 187 - 1 = 186 and its bottom 160 -
    // 1 = 159.
    EXPECT_EQ(pEdit->GetEditStyle().text.context.rectWritable.right, 186);
    EXPECT_EQ(pEdit->GetEditStyle().text.context.rectWritable.bottom, 159);
    int32_t gw = 0;
    int32_t gh = 0;
    Pixels(pColumn->GetGutterImage(), &gw, &gh);
    EXPECT_EQ(gw, 13);
    EXPECT_EQ(gh, 160);

    // A tenth line: one more digit, the edit narrower by its advance.
    pEdit->SetSelection(-1, -1);
    // The caret stands at the text end, so Enter appends a tenth line. The column learns of it as
    // the edit's listener; nothing here calls the column.
    pEdit->OnKeyDown(13, 0);
    EXPECT_EQ(pColumn->GetCountedLines(), 10u);
    EXPECT_EQ(pColumn->GetNumberWidth(), 16u);
    // Two digits need 16, so the edit moves to 2 + 16 + 3 = 21 and keeps 200 - 21 = 179 pixels.
    EXPECT_EQ(pEdit->GetParameter().vDst.x, 21.0);
    EditSize(*pEdit, &w, &h);
    EXPECT_EQ(w, 187 - edit_test::kAdvance);
    Pixels(pColumn->GetGutterImage(), &gw, &gh);
    EXPECT_EQ(gw, 21);

    // A least number width above the digits' is kept.
    auto pWide = MakeColumn(30);
    pWide->AttachEdit(NewEdit(Lines(12)));
    pWide->SetColumnSize(200, 160);
    // Twelve lines need just 16 pixels, so the minimum of 30 wins and the edit starts at 2 + 30 +
    // 3 = 35.
    EXPECT_EQ(pWide->GetNumberWidth(), 30u);
    EXPECT_EQ(pWide->GetEdit()->GetParameter().vDst.x, 35.0);
    // An edit deleted elsewhere is gone from the column too.
    delete pWide->GetEdit();
    EXPECT_EQ(pWide->GetEdit(), nullptr);
    EXPECT_EQ(pWide->GetChildCount(), 0u);
    // Sizing and drawing must both cope with a column that has no edit; a crash here would be the
    // failure.
    pWide->SetColumnSize(100, 80);
    pWide->DrawLineNumbers();
    // Without a size nothing is laid out.
    auto pUnsized = MakeColumn();
    pUnsized->AttachEdit(NewEdit(Lines(3)));
    // The number width is worked out during layout, which waits for SetColumnSize, so it is still
    // 0 after attaching.
    EXPECT_EQ(pUnsized->GetNumberWidth(), 0u);
    // A null edit is refused with 1, yet the edit attached before is let go all the same.
    EXPECT_EQ(pUnsized->AttachEdit(nullptr), 1);
    EXPECT_EQ(pUnsized->GetChildCount(), 0u);
}

TEST_F(SpriteEditColumn, NumbersFollowTheTextAndTheScroll)
{
    // Declared ahead of the column so that it outlives it, as the column is given its address.
    ColorChooser chooser;
    auto pColumn = MakeColumn();
    pColumn->SetColumnListener(&chooser);
    KGLSpriteEdit *pEdit = NewEdit(Lines(20));
    pColumn->AttachEdit(pEdit);
    pColumn->SetColumnSize(120, 64);
    // A height of 64 shows four lines of 16, so four of the twenty numbers are drawn.
    EXPECT_EQ(Numbers(*pColumn, chooser), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(chooser.ys, (std::vector<int32_t>{0, 16, 32, 48}));
    pEdit->Scroll(3);
    EXPECT_TRUE(pColumn->IsDirty());
    EXPECT_EQ(Numbers(*pColumn, chooser), (std::vector<uint32_t>{4, 5, 6, 7}));
    EXPECT_FALSE(pColumn->IsDirty());
    // Drawing the children draws a dirty gutter again.
    pEdit->Scroll(-1);
    chooser.starts.clear();
    pColumn->DrawChildren(0);
    EXPECT_FALSE(pColumn->IsDirty());
    EXPECT_EQ(chooser.starts.size(), 4u);
    EXPECT_EQ(chooser.starts[0], pEdit->GetLineStart(2));

    // No number on the empty line after a final break, none for no text.
    pEdit->SetText(Lines(2, true).c_str());
    EXPECT_EQ(Numbers(*pColumn, chooser), (std::vector<uint32_t>{1, 2}));
    pEdit->SetText(L"");
    EXPECT_EQ(Numbers(*pColumn, chooser), (std::vector<uint32_t>{}));
    // A view scrolled into a wrapped line's later rows numbers from the
    // next line.
    pEdit->SetText((std::wstring(60, L'w') + L"\nx\ny").c_str());
    KGLSpriteEdit::EditStyle style = pEdit->GetEditStyle();
    style.nFlags |= KGLSpriteEdit::styleLineWrap;
    pEdit->SetEditStyle(style);
    pEdit->SetScrollPosition(0, 0, 40, 0);
    // Offset 40 lies inside the 60 letters of the first line, so that line begins above the view.
    // Without this precondition the next check would prove nothing.
    ASSERT_EQ(pEdit->GetTopOffset(), 40);
    EXPECT_EQ(Numbers(*pColumn, chooser), (std::vector<uint32_t>{2, 3}));
    pColumn->SetColumnListener(nullptr);
}

TEST_F(SpriteEditColumn, FormerListenerHearsEverythingAndComesBack)
{
    CountingListener former;
    auto pColumn = MakeColumn();
    NotingEdit *pEdit = new NotingEdit;
    KGLSpriteEdit::EditStyle style;
    style.nFlags = 0x31;
    pEdit->SetEditStyle(style);
    pEdit->SetText(Lines(20).c_str());
    pEdit->SetEditListener(&former);
    pColumn->AttachEdit(pEdit);
    pColumn->SetColumnSize(120, 64);
    // AttachEdit puts the column in the edit's single listener slot and keeps the one it found
    // there to pass the calls on to.
    EXPECT_EQ(pColumn->GetChainedListener(), &former);
    // Attaching and sizing may already have raised calls, so the counts are compared with these
    // starting values and not with zero.
    const int nText = former.m_nText;
    const int nSelection = former.m_nSelection;
    const int nScrolled = former.m_nScrolled;
    const int nFilter = former.m_nFilter;
    pEdit->OnChar('q');
    pEdit->Scroll(2);
    EXPECT_GE(former.m_nText, nText + 1);
    EXPECT_GE(former.m_nSelection, nSelection + 1);
    EXPECT_GE(former.m_nScrolled, nScrolled + 1);
    // One typed character passes the filter exactly once, while text, selection and scroll may be
    // reported more than once for one action, hence the looser checks above.
    EXPECT_EQ(former.m_nFilter, nFilter + 1);
    // Attaching again does not chain the column to itself.
    pColumn->SetChainedListener(pColumn.get());
    // Passing itself is stored as null; a column chained to itself would hand each call back to
    // itself without end.
    EXPECT_EQ(pColumn->GetChainedListener(), nullptr);
    // Puts the former listener back so that DetachEdit has something to return to the edit.
    pColumn->SetChainedListener(&former);
    NotingEdit::s_pLast = nullptr;
    EXPECT_EQ(pColumn->DetachEdit(), 0);
    EXPECT_EQ(NotingEdit::s_pLast, &former) << "the owned edit is deleted holding its listener again";
    EXPECT_EQ(pColumn->GetEdit(), nullptr);
    EXPECT_EQ(pColumn->GetChildCount(), 0u);
    EXPECT_EQ(pColumn->GetChainedListener(), nullptr);
}

TEST_F(SpriteEditColumn, KindTestsAndCastsThroughBothBases)
{
    auto pColumn = MakeColumn();
    // The two base pointers refer to different parts of one object, and the class questions must
    // give the same answers through either.
    KGLSpriteEditListener *pListener = pColumn.get();
    KGLSprite *pSprite = pColumn.get();
    const NSLRuntimeClass *const kClasses[] = {&KGLSpriteEditColumn::m_RuntimeClass, &KGLSprite::m_RuntimeClass,
                                               &KGLSpriteEditListener::m_RuntimeClass, &KGLObject::m_RuntimeClass};
    for (const NSLRuntimeClass *pClass : kClasses)
    {
        EXPECT_TRUE(pListener->IsKindOf(pClass)) << pClass->m_pszClassName;
        EXPECT_TRUE(pSprite->IsKindOf(pClass)) << pClass->m_pszClassName;
    }
    EXPECT_FALSE(pListener->IsKindOf(&KGLSpriteEdit::m_RuntimeClass));
    EXPECT_STREQ(pListener->GetClassName(), "KovaraGL::KGLSpriteEditColumn");
    EXPECT_EQ(pListener->GetRuntimeClass(), &KGLSpriteEditColumn::m_RuntimeClass);
    // DynamicCast returns a plain void pointer, so it must already be the address of the part
    // asked for. Comparing as void keeps the compiler from adjusting either side.
    EXPECT_EQ(pListener->DynamicCast(&KGLSprite::m_RuntimeClass), static_cast<void *>(pSprite));
    EXPECT_EQ(pSprite->DynamicCast(&KGLSpriteEditListener::m_RuntimeClass), static_cast<void *>(pListener));
    EXPECT_EQ(pListener->DynamicCast(&KGLSpriteEditColumn::m_RuntimeClass), static_cast<void *>(pColumn.get()));
    // The class-name factory makes one, and a deletion through the listener
    // base is whole.
    NSLObject *pMade = KGLObject::NewObject(L"KovaraGL::KGLSpriteEditColumn");
    ASSERT_NE(pMade, nullptr);
    // A cast from void adjusts nothing, so the target type has to be the very class passed to
    // DynamicCast.
    auto *pListenerMade = (KGLSpriteEditListener *)pMade->DynamicCast(&KGLSpriteEditListener::m_RuntimeClass);
    ASSERT_NE(pListenerMade, nullptr);
    EXPECT_STREQ(pListenerMade->GetClassName(), "KovaraGL::KGLSpriteEditColumn");
    // Deleting through the second base needs its destructor to be virtual, or the sprite part
    // would not be destroyed.
    delete pListenerMade;
}

TEST_F(SpriteEditColumn, SavedAndLoadedFindsItsEditByChildIndex)
{
    ColorChooser chooser;
    auto pColumn = MakeColumn(20);
    // A second, plain child makes the saved index matter: a loader that took the wrong child would
    // find no edit.
    KGLSprite *pOther = new KGLSprite;
    pColumn->AttachChild(pOther);
    pColumn->AttachEdit(NewEdit(Lines(5)));
    pColumn->SetColumnSize(120, 64);
    // Taken before saving, because the plain child is removed from the original afterwards and the
    // indices may shift.
    const int nEditIndex = pColumn->IndexOfChild(pColumn->GetEdit());
    ASSERT_GE(nEditIndex, 0);
    KSystem::KSmartBuffer buffer;
    ASSERT_EQ(KGLObject::WriteObject(pColumn.get(), &buffer), 0);
    pColumn->DetachChild(pOther);
    delete pOther;
    // Reading has to start where the writing began, so the buffer is rewound first.
    buffer.Seek(0, 0);
    std::unique_ptr<KGLObject> pRead(KGLObject::ReadObject(&buffer));
    auto *pLoaded = dynamic_cast<KGLSpriteEditColumn *>(pRead.get());
    ASSERT_NE(pLoaded, nullptr);
    ASSERT_EQ(pLoaded->GetChildCount(), 2u);
    KGLSpriteEdit *pEdit = pLoaded->GetEdit();
    ASSERT_NE(pEdit, nullptr);
    EXPECT_EQ(pLoaded->IndexOfChild(pEdit), nEditIndex);
    EXPECT_EQ(pLoaded->GetChildAt(1 - nEditIndex)->GetRuntimeClass(), &KGLSprite::m_RuntimeClass);
    EXPECT_EQ(Str(pEdit->GetText()), Lines(5));
    // The loaded edit must report to the loaded column, not to the one that was saved.
    EXPECT_EQ(pEdit->GetEditListener(), static_cast<KGLSpriteEditListener *>(pLoaded));
    EXPECT_EQ(pLoaded->GetColumnStyle().widthMinNumber, 20u);
    EXPECT_EQ(pLoaded->GetColumnStyle().marginLeft, 2);
    EXPECT_EQ(std::wstring(pLoaded->GetColumnStyle().font.face), L"Default");
    // The loaded column starts at 0 by 0 and not at the original's 120 by 64, so nothing is laid
    // out until it is sized.
    EXPECT_EQ(pLoaded->GetColumnWidth(), 0);
    EXPECT_EQ(pLoaded->GetColumnHeight(), 0);
    // It draws again once the owner sizes it.
    pLoaded->SetColumnListener(&chooser);
    pLoaded->SetColumnSize(120, 64);
    // The saved minimum of 20 beats the 8 that one digit needs: 2 + 20 + 3 = 25.
    EXPECT_EQ(pEdit->GetParameter().vDst.x, 25.0);
    EXPECT_EQ(Numbers(*pLoaded, chooser), (std::vector<uint32_t>{1, 2, 3, 4}));
    pLoaded->SetColumnListener(nullptr);
    // The loaded edit goes with the column's children.
    KSystem::KSmartReference<KGLSpriteEdit> refEdit(pEdit);
    pRead.reset();
    EXPECT_EQ(refEdit.Get(), nullptr);
}

TEST_F(SpriteEditColumn, DamagedFaceCountIsRefused)
{
    auto pColumn = MakeColumn();
    pColumn->AttachEdit(NewEdit(L"x"));
    const std::vector<uint8_t> bytes = kglx_test::SavedBytes(*pColumn);
    // The tail: face count, "Default", width, height, child index, owns.
    const size_t nCount = bytes.size() - 16 - 2 * 7 - 4;
    // Guards the offset sum: 16 bytes for four words, 14 for seven two-byte characters and 4 for
    // the count. If the saved form grew, the loop below would damage some other field.
    ASSERT_EQ(bytes[nCount], 7);
    // A count of 8 takes two bytes from the next field and leaves the tail short. The large ones
    // test the size sum: 0xFFFFFFFF characters of two bytes no longer fit in 32 bits.
    for (uint32_t nBad : {8u, 0x10000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
    {
        // Starts from the intact bytes on each pass, then writes the bad count lowest byte first,
        // so 0x10000 becomes 00 00 01 00.
        std::vector<uint8_t> bad = bytes;
        for (int i = 0; i < 4; ++i)
            bad[nCount + i] = (uint8_t)(nBad >> (8 * i));
        kglx_test::FixedStream stream(bad);
        KGLSpriteEditColumn loaded;
        EXPECT_EQ(loaded.LoadObject(&stream), 1) << nBad;
    }
    // The unchanged bytes must load through the same stream class, which shows that the count
    // alone caused the refusals.
    kglx_test::FixedStream good(bytes);
    KGLSpriteEditColumn loaded;
    EXPECT_EQ(loaded.LoadObject(&good), 0);
    EXPECT_NE(loaded.GetEdit(), nullptr);
    // Absurd sizes in the style are bounded.
    std::vector<uint8_t> huge = bytes;
    // The fixed part of the style takes the 24 bytes before the face count; font size, least
    // number width and left margin are at 4, 12 and 16 in it.
    const size_t nStyle = nCount - 24;
    // Each field becomes FF FF FF 7F, that is 0x7FFFFFFF, the largest signed 32-bit value.
    for (size_t at : {nStyle + 4, nStyle + 12, nStyle + 16})
        for (int i = 0; i < 4; ++i)
            huge[at + i] = i < 3 ? 0xFF : 0x7F;
    kglx_test::FixedStream hugeStream(huge);
    KGLSpriteEditColumn bounded;
    EXPECT_EQ(bounded.LoadObject(&hugeStream), 0);
    // Oversized values are cut to their limits and the load still succeeds, unlike a wrong face
    // count.
    EXPECT_EQ(bounded.GetColumnStyle().font.size, 1024);
    EXPECT_EQ(bounded.GetColumnStyle().widthMinNumber, 4096u);
    EXPECT_EQ(bounded.GetColumnStyle().marginLeft, 4096);
    // A child index that names no edit leaves the column without one.
    std::vector<uint8_t> other = bytes;
    // The last eight bytes are the child index and the ownership word. Index 5 names nothing, as
    // one child was saved.
    other[bytes.size() - 8] = 5;
    kglx_test::FixedStream stream(other);
    KGLSpriteEditColumn lost;
    EXPECT_EQ(lost.LoadObject(&stream), 0);
    EXPECT_EQ(lost.GetEdit(), nullptr);
}

TEST_F(SpriteEditColumn, DuplicateAttachesADuplicateEdit)
{
    CountingListener former;
    auto pColumn = MakeColumn(12);
    KGLSpriteEdit *pEdit = NewEdit(Lines(3));
    pEdit->SetEditListener(&former);
    pColumn->AttachEdit(pEdit);
    pColumn->SetColumnSize(120, 64);
    std::unique_ptr<KGLObject> pCopyObject(pColumn->Duplicate());
    auto *pCopy = dynamic_cast<KGLSpriteEditColumn *>(pCopyObject.get());
    ASSERT_NE(pCopy, nullptr);
    ASSERT_NE(pCopy->GetEdit(), nullptr);
    EXPECT_NE(pCopy->GetEdit(), pEdit);
    EXPECT_EQ(pCopy->GetEdit()->GetParent(), pCopy);
    EXPECT_EQ(Str(pCopy->GetEdit()->GetText()), Lines(3));
    EXPECT_EQ(pCopy->GetEdit()->GetEditListener(), static_cast<KGLSpriteEditListener *>(pCopy));
    // The former listener belongs to the original's edit and is not carried over to the copy.
    EXPECT_EQ(pCopy->GetChainedListener(), nullptr);
    EXPECT_EQ(pCopy->GetColumnStyle().widthMinNumber, 12u);
    // Compares the pointers and not the text: the copy needs its own face string, or it would
    // dangle once the original goes.
    EXPECT_NE(pCopy->GetColumnStyle().font.face, pColumn->GetColumnStyle().font.face);
    EXPECT_EQ(pCopy->GetColumnWidth(), 0);
    // One child and not two: the edit must not be copied once as a child and again as the edit.
    EXPECT_EQ(pCopy->GetChildCount(), 1u);
    pColumn->DetachEdit();
}

TEST_F(SpriteEditColumn, GutterPictureMatchesTheReference)
{
    // One pass without toning, one with an opaque colour and one with alpha 0x80, so the alpha
    // table is tested too.
    for (uint32_t nEven : {0xFFFFFFFFu, 0xFF4080C0u, 0x80402010u})
    {
        SCOPED_TRACE(nEven);
        ColorChooser chooser;
        chooser.nEvenColor = nEven;
        auto pColumn = MakeColumn();
        pColumn->AttachEdit(NewEdit(Lines(12)));
        // The first pass runs with no listener at all, which must look the same as a listener
        // answering 0xFFFFFFFF.
        if (nEven != 0xFFFFFFFFu)
            pColumn->SetColumnListener(&chooser);
        pColumn->SetColumnSize(160, 200);
        pColumn->DrawLineNumbers();
        int32_t w = 0;
        int32_t h = 0;
        const std::vector<uint32_t> pixels = Pixels(pColumn->GetGutterImage(), &w, &h);
        // Twelve lines need two digits, so 2 + 16 + 3 = 21. The checks below index by this width,
        // so a mismatch ends the test here.
        ASSERT_EQ(w, 21);
        ASSERT_EQ(h, 200);

        // The reference: a clear gutter, each digit's image (toned on a
        // copy for a chosen colour) blended right-aligned in the number
        // area of 16 at the left margin 2, its row the line's.
        KGLImage reference;
        ASSERT_EQ(reference.CreateImage(w, h, formatARGB, 32, bufferOnMemory, 1, 0), 0);
        {
            // The block ends this write lock before Pixels() locks the reference for reading.
            ScopedImageLock target(&reference, lockReadWrite);
            const uint32_t nClear = 0;
            kglFillImageBuffer(target.Buffer(), &nClear, nullptr);
            for (uint32_t nLine = 0; nLine < 12; ++nLine)
            {
                const uint32_t nNumber = nLine + 1;
                const uint32_t nColor = nLine % 2 == 0 ? nEven : 0xFFFFFFFF;
                std::vector<uint32_t> digits;
                // Digits come off lowest first and are put in front, so 12 gives 2 and then 1, 2.
                // Numbers start at 1, so the list is not empty.
                for (uint32_t v = nNumber; v != 0; v /= 10)
                    digits.insert(digits.begin(), v % 10);
                // Right alignment in the 16 pixels after the margin: one digit starts at 2 + 16 -
                // 8 = 10, two start at 2.
                int32_t x = 2 + 16 - (int32_t)digits.size() * 8;
                for (uint32_t d : digits)
                {
                    const KGLSpriteEditColumn::Digit &digit = pColumn->GetDigit(d);
                    // Toning changes pixels in place, so it works on a copy; the column's digit
                    // image serves the other lines as well.
                    KGLImage toned;
                    ASSERT_EQ(toned.CreateImage(6, 12, formatARGB, 32, bufferOnMemory, 1, 0), 0);
                    {
                        ScopedImageLock source(const_cast<KGLImage *>(&digit.image), lockRead);
                        ScopedImageLock copy(&toned, lockReadWrite);
                        kglCopyImageBuffer(copy.Buffer(), source.Buffer(), 0, 0, nullptr);
                        if (nColor != 0xFFFFFFFF)
                        {
                            // One table per channel, from the channel value minus 256: 0xFF4080C0
                            // gives -192, -128 and -64 for red, green and blue and -1 for alpha.
                            // The cast to int comes before the subtraction, which would otherwise
                            // wrap.
                            uint8_t r[256], g[256], b[256], a[256];
                            kglMakeBrightnessToneTable(r, (int)((nColor >> 16) & 0xFF) - 256);
                            kglMakeBrightnessToneTable(g, (int)((nColor >> 8) & 0xFF) - 256);
                            kglMakeBrightnessToneTable(b, (int)(nColor & 0xFF) - 256);
                            kglMakeBrightnessToneTable(a, (int)(nColor >> 24) - 256);
                            kglApplyToneImageFilter(copy.Buffer(), nullptr, r, g, b, a);
                        }
                        // The digit image covers just the box inside its 8 by 16 cell, so the box
                        // offsets are added to the cell's position.
                        kglBlendImageBuffer(target.Buffer(), copy.Buffer(), x + edit_test::kBoxLeft,
                                            (int32_t)nLine * 16 + edit_test::kBoxTop, nullptr);
                    }
                    x += 8;
                }
            }
        }
        EXPECT_EQ(pixels, Pixels(reference));
        // Painting puts the gutter at the column's origin, the edit right of
        // it (outside this target); the digits as rendered are opaque, so
        // the paint's blend keeps them exactly.
        if (nEven == 0xFFFFFFFFu)
        {
            KGLImage painted;
            // The target is exactly as large as the gutter, so the edit, which starts at x = 21,
            // falls outside it.
            ASSERT_EQ(painted.CreateImage(w, h, formatARGB, 32, bufferOnMemory, 1, 0), 0);
            KGLPaintBuffer paint;
            ASSERT_EQ(paint.AttachTargetImage(&painted, nullptr, nullptr), 0);
            paint.FillClearTarget(0, 0);
            pColumn->PaintChildren(&paint, nullptr, 0);
            paint.Flush();
            paint.DetachTargetImage();
            EXPECT_EQ(Pixels(painted), pixels);
        }
        // The digits are white boxes where no colour was chosen.
        EXPECT_EQ(pixels[(size_t)(2 + 16 * 1) * w + 11], 0xFFFFFFFFu);
        // Number 2 sits on an odd zero-based line and stays untoned in each pass. Its cell starts
        // at x = 10 and its box one pixel further in, so column 10 is clear and column 11 white.
        EXPECT_EQ(pixels[(size_t)(2 + 16 * 1) * w + 10], 0u);
        pColumn->SetColumnListener(nullptr);
    }
}

} // namespace
