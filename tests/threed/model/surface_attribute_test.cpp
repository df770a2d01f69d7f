// Surface attributes: both constructors' words, the XML value forms (flag
// sets, unsigned integers, colours, defaults), the writer's attribute order
// and random records round-tripped through XML.
#include "threed/model/k3d_surface_attribute.h"

#include "common/kovara/ksys_xml_document.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

using KovaraGL::K3DSurfaceAttribute;
using KSystem::KXMLDocument;

namespace {

// A whole record seen as 32-bit words, so that one comparison covers each field and a mismatch in
// any of them fails the test. The index is the field's position in the record: word 7 is the
// diffusion, words 0 and 1 hold the 64-bit shading flags.
typedef std::array<uint32_t, KovaraGL::SurfaceAttributeWords> Words;

// Copies the raw bytes out, so the record has to be plain data at least as large as the array.
Words WordsOf(const K3DSurfaceAttribute &attribute)
{
    Words words;
    std::memcpy(words.data(), &attribute, sizeof(words));
    return words;
}

uint32_t Bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// The words of a default record.
Words DefaultWords()
{
    // The braces zero all the words; the lines below set just the defaults that are not zero.
    Words words{};
    words[2] = 0xFFFFFF;
    words[12] = 256;
    words[18] = words[19] = Bits(0.5f);
    words[20] = 0xFFFFFF;
    words[22] = Bits(1.0f);
    words[25] = 0xFFFFFF;
    words[28] = Bits(0.1f);
    words[29] = 0xFFFFFF;
    return words;
}

// Keeps an absent attribute apart from an empty one: the first gives "<missing>", the second an
// empty string, even when its text has no buffer. The flag test relies on this, as empty extended
// flags are still written.
std::wstring Attribute(KXMLDocument &element, const wchar_t *pwszName)
{
    KSystem::KString *pText = element.GetAttribute(pwszName);
    if (pText == nullptr)
        return L"<missing>";
    return pText->GetBuffer() != nullptr ? std::wstring(pText->GetBuffer()) : std::wstring();
}

} // namespace

TEST(SurfaceAttribute, ConstructorsGiveTheTableDefaults)
{
    EXPECT_EQ(WordsOf(K3DSurfaceAttribute()), DefaultWords());

    // The second: its four fields, diffusion 256, every other word default.
    Words expected = DefaultWords();
    // The 64-bit flags 0x123456789 fill two words, the low half 0x23456789 first, as on a
    // little-endian machine.
    expected[0] = 0x23456789;
    expected[1] = 0x1;
    expected[2] = 0x112233;
    expected[3] = 0x445566;
    expected[7] = 256;
    expected[14] = Bits(1.5f);
    EXPECT_EQ(WordsOf(K3DSurfaceAttribute(0x123456789ull, 0x112233, 0x445566, 1.5f)), expected);

    // Reads the defaults by field name, which the word comparison above cannot do. None of the
    // values expected below is passed in.
    K3DSurfaceAttribute defaults(0, 0xFFFFFF, 0, 0.0f);
    EXPECT_EQ(defaults.nDeepnessPower, 256);
    EXPECT_EQ(defaults.fpToonShadeThreshold, 0.5f);
    EXPECT_EQ(defaults.fpToonShadeBrightness, 0.5f);
    EXPECT_EQ(defaults.fpBorderThicknessA, 1.0f);
    EXPECT_EQ(defaults.fpRimLightDeepness, 0.1f);
    EXPECT_EQ(defaults.rgbSpecularColor, 0xFFFFFFu);
    EXPECT_EQ(defaults.colorBackLight.rgbMul, 0xFFFFFFu);
    EXPECT_EQ(defaults.rgbRimLightColor, 0xFFFFFFu);
}

TEST(SurfaceAttribute, FlagSetsReadAndWrite)
{
    struct Case
    {
        const wchar_t *m_pwszText;
        uint64_t m_nRead;
    };
    // Commas, bars and spaces all separate names, an unknown name is skipped without losing its
    // neighbours, and case matters. The specular_mapping row reaches bits above 32, so it fails if
    // the flags are narrowed to 32 bits.
    const Case reads[] = {
        {L"phong_shading,texture_mapping|single_side", 0x11004},
        {L"phong_shading, no_such_flag |texture_mapping|single_side", 0x11004},
        {L"hint_of_half_alpha", 0x300000},
        {L"hint_of_full_alpha hint_of_alpha", 0x300000},
        {L"specular_mapping app_extension4", (0x80ull | 0x80000ull) << 32},
        {L"no_shading", 0},
        {L"", 0},
        {L"Phong_Shading", 0},
    };
    for (const Case &c : reads)
    {
        KXMLDocument element;
        element.SetTag(L"attribute");
        element.SetAttribute(L"flags", c.m_pwszText);
        K3DSurfaceAttribute attribute;
        EXPECT_EQ(attribute.ReadXML(&element), 0);
        EXPECT_EQ(attribute.flagsShading, c.m_nRead) << c.m_pwszText;
    }

    // The values read back stand apart from those written, because bits without a name are lost in
    // the text.
    struct Write
    {
        uint64_t m_nFlags;
        uint32_t m_nExFlags;
        const wchar_t *m_pwszFlags;
        const wchar_t *m_pwszExFlags;
        uint64_t m_nReadBack;
        uint32_t m_nExReadBack;
    };
    // Zero shading flags are written as a name, zero extended flags as empty text. 0x300000 comes
    // out as two names although hint_of_half_alpha alone reads to the same value. In 0x1083 the
    // bits 0x1 and 0x80 are dropped, which leaves 0x1002.
    const Write writes[] = {
        {0, 0, L"no_shading", L"", 0, 0},
        {0x300000, 0, L"hint_of_full_alpha hint_of_alpha", L"", 0x300000, 0},
        {0x11004, 0x21, L"phong_shading texture_mapping single_side", L"variety_shade rim_light", 0x11004, 0x21},
        // 0x1 and 0x80 (and 0x40 of the extended flags) have no name.
        {0x1083, 0x42, L"gouraud_shading texture_mapping", L"back_diffusion", 0x1002, 0x2},
        {0x4ull << 32, 0, L"surface_offset", L"", 0x4ull << 32, 0},
    };
    for (const Write &w : writes)
    {
        K3DSurfaceAttribute attribute;
        attribute.flagsShading = w.m_nFlags;
        attribute.nExFlags = w.m_nExFlags;
        KXMLDocument element;
        element.SetTag(L"attribute");
        EXPECT_EQ(attribute.WriteXML(&element), 0);
        EXPECT_EQ(Attribute(element, L"flags"), w.m_pwszFlags);
        EXPECT_EQ(Attribute(element, L"ex_flags"), w.m_pwszExFlags);
        K3DSurfaceAttribute back;
        back.ReadXML(&element);
        EXPECT_EQ(back.flagsShading, w.m_nReadBack);
        EXPECT_EQ(back.nExFlags, w.m_nExReadBack);
    }
}

TEST(SurfaceAttribute, NumbersAndColoursTakeTheirForms)
{
    K3DSurfaceAttribute attribute;
    // Reflection and emission are written as unsigned numbers, so -1 becomes 2^32 - 1 =
    // 4294967295, while ambient keeps its sign.
    attribute.nReflection = -1;
    attribute.nEmission = -2;
    attribute.nAmbient = -5;
    attribute.colorBase.rgbMul = 0xFFFFFF;
    attribute.colorBase.rgbAdd = 0;
    // Colours are written as upper-case hex without leading zeros, and a non-zero top byte is
    // kept: 0 gives "0", this one all eight digits.
    attribute.rgbBorderColor = 0xFF00AB12;
    attribute.fpRefraction = 1.25f;
    KXMLDocument element;
    element.SetTag(L"attribute");
    attribute.WriteXML(&element);
    EXPECT_EQ(Attribute(element, L"reflection"), L"4294967295");
    EXPECT_EQ(Attribute(element, L"emission"), L"4294967294");
    EXPECT_EQ(Attribute(element, L"ambient"), L"-5");
    EXPECT_EQ(Attribute(element, L"color_mul"), L"FFFFFF");
    EXPECT_EQ(Attribute(element, L"color_add"), L"0");
    EXPECT_EQ(Attribute(element, L"border_color"), L"FF00AB12");
    EXPECT_EQ(Attribute(element, L"refraction"), L"1.25");

    K3DSurfaceAttribute back;
    back.ReadXML(&element);
    EXPECT_EQ((uint32_t)back.nReflection, 0xFFFFFFFFu);
    EXPECT_EQ(back.nEmission, -2);
    EXPECT_EQ(back.nAmbient, -5);
    EXPECT_EQ(back.rgbBorderColor, 0xFF00AB12u);
    // A signed text reads to the same 32 bits.
    element.SetAttribute(L"reflection", L"-1");
    back.ReadXML(&element);
    EXPECT_EQ((uint32_t)back.nReflection, 0xFFFFFFFFu);
}

TEST(SurfaceAttribute, MissingOrUnreadableAttributesGiveTheDefaults)
{
    KXMLDocument element;
    element.SetTag(L"attribute");
    element.SetAttribute(L"diffusion", L"7");
    element.SetAttribute(L"deepness_pow", L"not a number");
    element.SetAttribute(L"rim_light_deepness", L"x");
    // Starts from values that differ from the defaults, so a reader that merely left missing
    // attributes alone would fail.
    K3DSurfaceAttribute attribute(0x4, 1, 2, 3.0f);
    EXPECT_EQ(attribute.ReadXML(&element), 0);
    Words expected = DefaultWords();
    // Only the readable diffusion survives. The two unreadable texts give 256 and 0.1, not the
    // zero a failed number parse might leave, and the read still returns 0.
    expected[7] = 7;
    EXPECT_EQ(WordsOf(attribute), expected);
}

TEST(SurfaceAttribute, WriterSetsEveryAttributeInItsOrder)
{
    const wchar_t *const order[] = {
        L"flags",
        L"ex_flags",
        L"color_mul",
        L"color_add",
        L"shade_mul",
        L"shade_add",
        L"ambient",
        L"diffusion",
        L"specular",
        L"specular_size",
        L"transparency",
        L"deepness",
        L"deepness_pow",
        L"reflection",
        L"refraction",
        L"emission",
        L"shade_threshold",
        L"toon_shade_threshold",
        L"toon_shade_brightness",
        L"back_diffusion",
        L"specular_color",
        L"border_color",
        L"border_thickness_a",
        L"border_thickness_b",
        L"back_light",
        L"back_light_mul",
        L"back_light_add",
        L"rim_light",
        L"rim_light_deepness",
        L"rim_color",
    };
    uint32_t n = 0;
    for (; K3DSurfaceAttribute::GetAttributeName(n) != nullptr; ++n)
    {
        // Stops before order[n] is read past its end if the name table is longer than the list;
        // the check after the loop catches a shorter one.
        ASSERT_LT(n, std::size(order));
        EXPECT_STREQ(K3DSurfaceAttribute::GetAttributeName(n), order[n]);
    }
    EXPECT_EQ(n, std::size(order));

    KXMLDocument element;
    element.SetTag(L"attribute");
    K3DSurfaceAttribute().WriteXML(&element);
    // Even a default record writes all its attributes. The count together with the search for each
    // name leaves no room for extra ones.
    EXPECT_EQ(element.GetAttributeCount(), std::size(order));
    for (const wchar_t *pwszName : order)
        EXPECT_NE(Attribute(element, pwszName), L"<missing>") << pwszName;
}

TEST(SurfaceAttribute, RandomRecordsRoundTripThroughXML)
{
    // The fixed seed gives the same records on each run, so a reported record number can be
    // reproduced.
    std::mt19937 random(0x5A77);
    std::vector<uint64_t> shadingBits, exBits;
    // Only bits from the name tables are used, since the writer drops the others. Each table ends
    // at a row with a null name.
    for (const auto *pRow = K3DSurfaceAttribute::s_tableShadingFlags; pRow->m_pwszName != nullptr; ++pRow)
        shadingBits.push_back((uint64_t)pRow->m_nValue);
    for (const auto *pRow = K3DSurfaceAttribute::s_tableExFlags; pRow->m_pwszName != nullptr; ++pRow)
        exBits.push_back((uint64_t)pRow->m_nValue);
    // Reals the real text carries exactly: multiples of 1/256.
    auto real = [&]() { return (float)((int32_t)(random() % 0x200000) - 0x100000) / 256.0f; };
    for (int n = 0; n < 1000; ++n)
    {
        K3DSurfaceAttribute attribute;
        attribute.flagsShading = 0;
        for (uint64_t bits : shadingBits)
            if (random() % 4 == 0)
                attribute.flagsShading |= bits;
        // Rows can share bits, so they are combined with OR, not added.
        attribute.nExFlags = 0;
        for (uint64_t bits : exBits)
            if (random() % 2 == 0)
                attribute.nExFlags |= (uint32_t)bits;
        Words words = WordsOf(attribute);
        // Every other word: colours and integers take any 32 bits.
        const int realWords[] = {14, 17, 18, 19, 22, 23, 24, 27, 28};
        // Words 0, 1 and 16 keep the flags chosen above; random bits there could have no name and
        // would not come back.
        for (uint32_t i = 2; i < KovaraGL::SurfaceAttributeWords; ++i)
            if (i != 16)
                words[i] = (uint32_t)random();
        // Replaces the random bits, which could form a NaN, with a real between -4096 and just
        // under 4096. A draw of 0x100080, for example, gives 128 / 256 = 0.5.
        for (int i : realWords)
            words[i] = Bits(real());
        // Starts at word 2 to leave the shading flags as they are.
        std::memcpy((uint32_t *)&attribute + 2, words.data() + 2, (KovaraGL::SurfaceAttributeWords - 2) * 4);
        const Words before = WordsOf(attribute);

        KXMLDocument document;
        KXMLDocument *pElement = document.GetOrAddElement(L"attribute");
        attribute.WriteXML(pElement);
        // Goes through serialised text and a second document, so the parser is exercised as well
        // as the attribute values.
        KSystem::KString text;
        ASSERT_EQ(document.ToString(text), 0);
        KXMLDocument parsed;
        ASSERT_EQ(parsed.ParseText(text.GetBuffer(), nullptr), 0);
        // Non-default starting values make a field that the reader skips show up as a difference.
        K3DSurfaceAttribute back(1, 2, 3, 4.0f);
        back.ReadXML(parsed.GetChild(L"attribute"));
        ASSERT_EQ(WordsOf(back), before) << "record " << n;
    }
}
