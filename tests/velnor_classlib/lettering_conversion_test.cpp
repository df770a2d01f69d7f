// The conversions between the script lettering records and the engine's
// font style, lettering context and text decoration: edges kept inclusive,
// missing members keeping the record's values, the 16-bit alignment words,
// and a decoration round trip.
#include "common/kovaraglx/sprite/kglx_text_style.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_font_style_class.h"
#include "velnor/classlib/vn_lettering_context_class.h"
#include "velnor/classlib/vn_lettering_decoration_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_generic_object.h"
#include "velnor/vn_virtual_machine.h"

#include <gtest/gtest.h>

namespace ClassLibTest {
namespace {

using namespace Velnor;
using KovaraGL::KGLRect;

// Runs the class natives' read and write functions on real script objects and compares the results
// with engine records. Each test makes a script object by class name, fills it from a record or
// member by member, then reads it into a record preset with recognisable values. Members are
// removed on purpose, so a preset value that survives shows the reader left that field alone. The
// fixture owns the machine, the context and the references its helpers collect, and frees them
// after the test.
class LetteringConversionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        vnInstallClassLibraryHook();
        m_pMachine = new VNVirtualMachine();
        m_pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        m_pContext = new VNContext(m_pMachine);
    }
    // The collected references go back first because releasing them needs the context; the context
    // then goes before its machine.
    void TearDown() override
    {
        for (VNObject *pObject : m_made)
            m_pContext->ReleaseObject(pObject);
        delete m_pContext;
        m_pMachine->ClearClasses();
        VNObject::Release(m_pMachine);
    }
    // The reference from the context is kept in m_made, and the caller gets the dereferenced
    // object to use without releasing it. A failed creation comes back as null, which the tests
    // assert against.
    VNObject *New(const wchar_t *pwszClass)
    {
        VNObject *pObject = m_pContext->NewInstanceByName(pwszClass);
        m_made.push_back(pObject);
        return pObject != nullptr ? pObject->Dereference() : nullptr;
    }
    int64_t Integer(VNObject *pObject, const wchar_t *pwszName)
    {
        // The odd default makes a missing member fail the comparison instead of passing as 0.
        return pObject->GetIntegerMember(m_pContext, pwszName, -12345);
    }
    // Like New, keeps the fetched reference for TearDown and returns a borrowed object, or null
    // when there is no member.
    VNObject *Member(VNObject *pObject, const wchar_t *pwszName)
    {
        VNObject *pMember = pObject->GetMember(m_pContext, pwszName);
        m_made.push_back(pMember);
        return pMember != nullptr ? pMember->Dereference() : nullptr;
    }

    VNVirtualMachine *m_pMachine = nullptr;
    VNContext *m_pContext = nullptr;
    std::vector<VNObject *> m_made;
};

TEST_F(LetteringConversionTest, ContextRectanglesStayInclusive)
{
    // The engine's default rectangle is empty: width and height 0.
    VNObject *pScript = New(L"LetteringContext");
    ASSERT_NE(nullptr, pScript);
    KovaraGL::KGLLetteringContext engine;
    engine.pitchLine = -3;
    // The top bit is set, so the script must see 4294967280 and not -16, while pitchLine above has
    // to stay negative.
    engine.minHyphening = 0xFFFFFFF0u;
    VNLetteringContextClass::WriteLetteringContext(m_pContext, pScript, engine);
    VNObject *pRect = Member(pScript, L"rectWritable");
    ASSERT_NE(nullptr, pRect);
    EXPECT_EQ(0, Integer(pRect, L"w"));
    EXPECT_EQ(0, Integer(pRect, L"h"));
    EXPECT_EQ(-3, Integer(pScript, L"pitchLine"));
    EXPECT_EQ(0xFFFFFFF0, Integer(pScript, L"minHyphening"));

    // The script Rect itself, written in place.
    const int64_t anRect[] = {10, 20, 100, 50};
    const wchar_t *const apNames[] = {L"x", L"y", L"w", L"h"};
    for (int i = 0; i < 4; i++)
        pRect->SetIntegerMember(m_pContext, apNames[i], anRect[i]);
    KovaraGL::KGLLetteringContext fromRect;
    KSystem::KString strText;
    VNLetteringContextClass::ReadLetteringContext(m_pContext, pScript, fromRect, strText);
    // The edges follow from position and size: 10 + 100 - 1 = 109 and 20 + 50 - 1 = 69.
    EXPECT_FALSE(fromRect.rectWritable != KGLRect(10, 20, 109, 69));

    struct Case
    {
        bool bWithW;
        KGLRect before;
        KGLRect expected;
    };
    // The second row still takes left, top and bottom from the object: 10, 20 and 20 + 50 - 1 =
    // 69. Only right keeps its preset 300.
    const Case aCases[] = {
        {true, KGLRect(0, 0, -1, -1), KGLRect(10, 20, 109, 69)},
        // Without w the right edge stays where the record had it.
        {false, KGLRect(0, 0, 300, -1), KGLRect(10, 20, 300, 69)},
    };
    for (const Case &c : aCases)
    {
        // A plain object, not a script Rect, so that w can be left out altogether.
        VNGenericObject *pPlain = new VNGenericObject(m_pContext->GetClassAt(VNContext::classObject));
        pPlain->DefineIntegerConstant(m_pContext, L"x", 10, 0);
        pPlain->DefineIntegerConstant(m_pContext, L"y", 20, 0);
        if (c.bWithW)
            pPlain->DefineIntegerConstant(m_pContext, L"w", 100, 0);
        pPlain->DefineIntegerConstant(m_pContext, L"h", 50, 0);
        // Any object with the members counts as the rectangle.
        m_pContext->ReleaseObject(pScript->RemoveMember(m_pContext, L"rectWritable"));
        m_pContext->ReleaseObject(pScript->DefineMember(m_pContext, L"rectWritable", pPlain));
        KovaraGL::KGLLetteringContext read;
        // Preset before reading, since the right edge must survive when w is missing.
        read.rectWritable = c.before;
        KSystem::KString strProhibition;
        VNLetteringContextClass::ReadLetteringContext(m_pContext, pScript, read, strProhibition);
        EXPECT_FALSE(read.rectWritable != c.expected)
            << c.bWithW << ": " << read.rectWritable.left << "," << read.rectWritable.top << ","
            << read.rectWritable.right << "," << read.rectWritable.bottom;
    }
}

TEST_F(LetteringConversionTest, ContextWordsKeepTheirWidths)
{
    VNObject *pScript = New(L"LetteringContext");
    ASSERT_NE(nullptr, pScript);
    // These values do not fit a signed 16-bit word: 0x12345 keeps its low half 0x2345, 0x10001
    // becomes 1, and 0x8000 must stay 32768 without turning negative.
    pScript->SetIntegerMember(m_pContext, L"typeAlignment", 0x12345);
    pScript->SetIntegerMember(m_pContext, L"flagVertical", 0x10001);
    pScript->SetIntegerMember(m_pContext, L"scalePitch", 0x8000);
    pScript->SetStringMember(m_pContext, L"strProhibition", L"。、");
    m_pContext->ReleaseObject(pScript->RemoveMember(m_pContext, L"pitchTab"));
    KovaraGL::KGLLetteringContext read;
    read.pitchTab = 77;
    read.spaceWideToNarrow = 5;
    KSystem::KString strProhibition;
    VNLetteringContextClass::ReadLetteringContext(m_pContext, pScript, read, strProhibition);
    EXPECT_EQ(0x2345, read.typeAlignment);
    EXPECT_EQ(1, read.flagVertical);
    EXPECT_EQ(0x8000, read.scalePitch);
    EXPECT_EQ(77, read.pitchTab) << "a missing member keeps the record's value";
    EXPECT_EQ(5, read.spaceWideToNarrow) << "words scripts do not see stay";
    EXPECT_EQ(std::wstring(L"。、"), std::wstring(read.strProhibition));
    // Compares pointers, not text: the record points into strProhibition, so that string must live
    // as long as the record is used.
    EXPECT_EQ(strProhibition.GetTerminatedText(), read.strProhibition);
}

TEST_F(LetteringConversionTest, FontStyleKeepsWhatIsMissing)
{
    VNObject *pScript = New(L"FontStyle");
    ASSERT_NE(nullptr, pScript);
    KovaraGL::KGLFontStyle written{KovaraGL::KGLFontStyle::styleBold, 24, L"FixedDefault"};
    VNFontStyleClass::WriteFontStyle(m_pContext, pScript, written);
    EXPECT_EQ(2, Integer(pScript, L"nStyles"));
    EXPECT_EQ(24, Integer(pScript, L"nSize"));

    // Bit 32 lies above the 32-bit style word, so 0x100000001 must read back as 1.
    pScript->SetIntegerMember(m_pContext, L"nStyles", 0x100000001LL);
    pScript->SetStringMember(m_pContext, L"strFace", L"ＭＳ ゴシック");
    m_pContext->ReleaseObject(pScript->RemoveMember(m_pContext, L"nSize"));
    KovaraGL::KGLFontStyle read{0, 18, L"Default"};
    KSystem::KString strFace;
    VNFontStyleClass::ReadFontStyle(m_pContext, pScript, read, strFace);
    EXPECT_EQ(1u, read.styles) << "the low 32 bits";
    EXPECT_EQ(18, read.size) << "a deleted nSize keeps the record's size";
    EXPECT_EQ(std::wstring(L"ＭＳ ゴシック"), std::wstring(read.face));

    // A face that is missing keeps the record's face.
    m_pContext->ReleaseObject(pScript->RemoveMember(m_pContext, L"strFace"));
    // strFace still holds the face of the previous read, so this also shows that old text does not
    // slip into the record.
    KovaraGL::KGLFontStyle kept{0, 0, L"Default"};
    VNFontStyleClass::ReadFontStyle(m_pContext, pScript, kept, strFace);
    EXPECT_EQ(std::wstring(L"Default"), std::wstring(kept.face));
}

TEST_F(LetteringConversionTest, DecorationRoundTrip)
{
    VNObject *pScript = New(L"LetteringDecoration");
    ASSERT_NE(nullptr, pScript);
    // The values differ from field to field, so two swapped members would show up in the
    // comparison below.
    KovaraGL::KGLTextDecoration written;
    written.nFlags = 7;
    written.rgbaBody = 0xFF102030u;
    written.widthBorder = 2;
    written.rgbaBorder = 0x80FFFFFFu;
    written.rgbaShadow = 0xC0000000u;
    written.ptShadow = KovaraGL::KGLPoint(-3, -4);
    written.widthBorder2 = 5;
    written.rgbaBorder2 = 0xFFFF0000u;
    VNLetteringDecorationClass::WriteLetteringDecoration(m_pContext, pScript, written);
    // With its top bit set the colour would be negative if it passed through a signed 32-bit
    // integer.
    EXPECT_EQ(0xFF102030, Integer(pScript, L"rgbaBody")) << "colours arrive unsigned";
    EXPECT_EQ(-3, Integer(Member(pScript, L"ptShadow"), L"x"));

    KovaraGL::KGLTextDecoration read;
    VNLetteringDecorationClass::ReadLetteringDecoration(m_pContext, pScript, read);
    EXPECT_EQ(written.nFlags, read.nFlags);
    EXPECT_EQ(written.rgbaBody, read.rgbaBody);
    EXPECT_EQ(written.widthBorder, read.widthBorder);
    EXPECT_EQ(written.rgbaBorder, read.rgbaBorder);
    EXPECT_EQ(written.rgbaShadow, read.rgbaShadow);
    EXPECT_EQ(-3, read.ptShadow.x);
    EXPECT_EQ(-4, read.ptShadow.y);
    EXPECT_EQ(written.widthBorder2, read.widthBorder2);
    EXPECT_EQ(written.rgbaBorder2, read.rgbaBorder2);

    // Without ptShadow the record's offset stays.
    m_pContext->ReleaseObject(pScript->RemoveMember(m_pContext, L"ptShadow"));
    KovaraGL::KGLTextDecoration kept;
    // Differs from the -3, -4 written earlier, so a surviving 9 can come only from the record.
    kept.ptShadow = KovaraGL::KGLPoint(9, 9);
    VNLetteringDecorationClass::ReadLetteringDecoration(m_pContext, pScript, kept);
    EXPECT_EQ(9, kept.ptShadow.x);
    // The other members are still read: the flags come from the script object even though the
    // offset is missing.
    EXPECT_EQ(7u, kept.nFlags);
}

} // namespace
} // namespace ClassLibTest
