// The message markup: any text given to a message sprite's AddMessage is
// laid out without a crash, a hang or unbounded memory, makes a bounded
// number of items, each with an image to draw, and its markup can be
// written and drawn.  Inputs starting with FF FE are UTF-16 text, others
// one character per byte.  The glyphs come from a font of fixed metrics
// held in the font stock under a face of this reader's own.
//
// Message sprite records (KGLObject::ReadObject): any bytes yield a sprite
// or nothing; a sprite read is written and read again (which lets the XML
// reader merge texts side by side in the markup), and what that one writes
// reads back to a sprite that writes the same bytes.
#include "fuzz_harness.h"
#include "object_bodies.h"

#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"

#include <cstring>
#include <memory>
#include <string>

using namespace KovaraGL;

namespace {

const wchar_t kFace[] = L"MessageMarkupFuzzFace";

Fuzz::Bytes Utf8(const char *p)
{
    return Fuzz::Bytes(p, p + std::strlen(p));
}

Fuzz::Bytes Utf16(const wchar_t *p)
{
    Fuzz::Bytes bytes = {0xFF, 0xFE};
    for (; *p != 0; ++p) {
        bytes.push_back((uint8_t)*p);
        bytes.push_back((uint8_t)((uint16_t)*p >> 8));
    }
    return bytes;
}

std::wstring TextOf(const Fuzz::Bytes &input)
{
    std::wstring text;
    if (input.size() >= 2 && input[0] == 0xFF && input[1] == 0xFE) {
        for (size_t i = 2; i + 1 < input.size(); i += 2)
            text.push_back((wchar_t)(input[i] | (input[i + 1] << 8)));
    } else
        for (uint8_t b : input)
            text.push_back((wchar_t)b);
    // The text ends at its first zero.
    return text.substr(0, text.find(L'\0'));
}

class MessageMarkupReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "message markup"; }
    uint32_t SeedNumber() const override { return 0x3E55; }
    void SetUp() override { KGLFont::AddStockFont(kFace, new kglx_test::FakeFont); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "fonts and alignment",
            Utf8("Hello <font size=\"+4\" line_height=\"150%\" body_argb=\"FFFF8040\" border_width=\"2\" "
                 "bold=\"true\" align=\"center\">big<br/>text</font>&#10;<right>end</right>"
                 "<center><font size=\"50%\">small</font></center>")));
        seeds.push_back(
            Fuzz::MakeSeed("links, pace and phrases",
                           Utf8("<speed ms_per_char=\"0\" fade=\"40\">fast</speed><wait time=\"500\"/>"
                                "<a href=\"https://x.test/\">a link over the line end</a>"
                                "<phrase>kept together <font face=\"Other\">here</font></phrase><xfont id=\"I\"/>"
                                "<style id=\"s\">styled</style>")));
        seeds.push_back(Fuzz::MakeSeed(
            "ruby", Utf16(L"\x3053\x308C\x306F<ruby reading=\"\x304B\x3093\x3058\">\x6F22\x5B57</ruby>"
                          L"<phrase><ruby reading=\"abcdef\">x</ruby><phrase>\x3042\x3044\x3046</phrase></phrase>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const std::wstring text = TextOf(input);
        KGLSpriteMessage::MessageStyle style;
        style.text.textStyle.font.face = kFace;
        style.text.textStyle.context.rectWritable = KGLRect(0, 0, 319, 119);
        style.text.textStyle.boxAlign = KGLTextStyle::alignBoxVCenter;
        style.text.rubyFont.face = kFace;
        style.view.msecPerChar = 20;
        style.view.msecFade = 60;
        style.view.vZoom = K2DFloatVector(0.5f, 2.0f);
        style.view.zRotation = 30;
        KGLSpriteMessage message;
        message.SetMessageStyle(style);
        message.EnableGlyphAtlas(128, 128);
        message.AddMessage(text.c_str());
        message.AddMessageText(text.c_str());

        // Every item comes from a character of the text (twice over) or a
        // ruby reading in it.
        const uint32_t nItems = message.GetMessageCharacterCount();
        check.Expect(nItems <= 4 * text.size() + 4, "more items than the text can make");
        for (uint32_t i = 0; i < nItems; ++i) {
            const KGLSpriteMessage::Item *pItem = message.GetItem(i);
            check.Expect(pItem != nullptr && pItem->GetShownImage(nullptr, nullptr) != nullptr,
                         "an item without an image to draw");
        }
        check.Expect(message.CountLineBreaks(0) <= nItems, "more line breaks than items");
        if (check.Intact())
            check.Expect(nItems != 0, "a seed made no items");

        message.UpdateFrame(100);
        KGLDrawImageParamList list;
        message.CollectChildDrawImageParams(&list, nullptr, 0);
        check.Expect(list.GetCount() <= nItems, "more draws than items");
        KGLSpriteRect rect;
        message.GetSpriteRect(&rect);
        message.GetText();
        message.FlushMessage();
        check.Expect(!message.IsMessagePending(), "a flushed message still pending");
    }
};

Fuzz::Registration<MessageMarkupReader> s_messageMarkup;

using Fuzz::InputStream;

Fuzz::Bytes Record(KGLObject *pObject)
{
    KSystem::KSmartBuffer buffer;
    KGLObject::WriteObject(pObject, &buffer);
    Fuzz::Bytes bytes((size_t)buffer.GetLength());
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

std::unique_ptr<KGLSpriteMessage> ReadMessage(const Fuzz::Bytes &bytes)
{
    InputStream stream(bytes);
    KGLObject *pObject = KGLObject::ReadObject(&stream);
    KGLSpriteMessage *pMessage = KSystem::TypedCast<KGLSpriteMessage>(pObject);
    if (pMessage == nullptr)
        delete pObject;
    return std::unique_ptr<KGLSpriteMessage>(pMessage);
}

class MessageSpriteReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "message sprite records"; }
    uint32_t SeedNumber() const override { return 0x3E56; }
    void SetUp() override { KGLFont::AddStockFont(kFace, new kglx_test::FakeFont); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KGLSpriteMessage::MessageStyle style;
        style.text.textStyle.font.face = kFace;
        style.text.textStyle.context.rectWritable = KGLRect(0, 0, 199, 59);
        style.text.textStyle.decoration.nFlags = KGLTextDecoration::flagBorder;
        style.text.textStyle.decoration.widthBorder = 1;
        style.text.rubyFont.face = kFace;
        style.view.msecPerChar = 30;
        style.view.msecFade = 90;
        KGLSpriteMessage message;
        message.SetMessageStyle(style);
        message.AddMessage(L"Ab<ruby reading=\"xy\">cd</ruby><a href=\"https://x.test/\">e</a>"
                           L"<font size=\"+2\">f</font>&#10;g");
        message.UpdateFrame(50);
        seeds.push_back(Fuzz::MakeSeed("message", Record(&message)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        std::unique_ptr<KGLSpriteMessage> pMessage = ReadMessage(input);
        if (check.Intact())
            check.Expect(pMessage != nullptr && pMessage->GetMessageCharacterCount() != 0,
                         "the seed did not read back whole");
        if (pMessage == nullptr)
            return;
        // The markup goes through the XML reader once more on the way: two
        // texts side by side come back as one.  From then on it is stable.
        std::unique_ptr<KGLSpriteMessage> pOnce = ReadMessage(Record(pMessage.get()));
        check.Expect(pOnce != nullptr, "the written message does not read back");
        if (pOnce == nullptr)
            return;
        const Fuzz::Bytes written = Record(pOnce.get());
        std::unique_ptr<KGLSpriteMessage> pBack = ReadMessage(written);
        check.Expect(pBack != nullptr, "the written message does not read back");
        if (pBack != nullptr)
            check.Expect(Record(pBack.get()) == written, "the message changed in the round");
    }
};

Fuzz::Registration<MessageSpriteReader> s_messageSprites;

} // namespace
