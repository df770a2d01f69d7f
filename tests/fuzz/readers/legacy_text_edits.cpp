// Texts and "option" styles through the legacy text edit sprite
// (legacy_text_edit): input byte 0 chooses a single- ('S') or multi-line
// edit, then an "option" element (XML, up to a zero byte) that LoadStyle
// reads, then UTF-16 text set with SetText and typed again over part of
// itself.  Whatever the input, the lines stay whole: their starts add up,
// each line's characters match its text, line feeds end lines, and a
// positive limit holds.
#include "fuzz_harness.h"

#include "base/ndescription.h"
#include "base/nsl_text_encoding.h"
#include "base/nstream_buffer.h"
#include "legacy/ui/ntext_edit_sprite.h"
#include "tests/legacy/ui/text_edit_test_support.h"
#include "tests/legacy/ui/ui_box_font.h"

#include <cstring>
#include <string>

namespace {

// Packs the parts as Read takes them apart: the type byte, the option text, a zero, then each
// character with its low byte first, so U+3042 becomes 42 30. The text needs no end mark; it runs
// to the end of the input.
Fuzz::Bytes Input(char type, const std::string &option, const std::wstring &text)
{
    Fuzz::Bytes bytes;
    bytes.push_back(static_cast<uint8_t>(type));
    for (char c : option)
        bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
    for (wchar_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

// Adds up the line lengths and compares each line's start with the sum so far: lines of 3, 5 and 2
// characters must start at 0, 3 and 8, and the whole text must be 10 long.
bool LinesWhole(NTextEditSprite &edit)
{
    int32_t nStart = 0;
    for (int32_t i = 0; i < edit.LineCount(); ++i) {
        NTextEditSprite::NLineInf *pLine = edit.GetLine(i);
        const int32_t n = static_cast<int32_t>(pLine->m_wstrText.GetLength());
        if (pLine->m_nStart != nStart || static_cast<int32_t>(pLine->m_chars.GetSize()) != n)
            return false;
        // The loop stops before the last character, the one place where a line feed may stand:
        // "ab\n" passes and "a\nb" fails.
        for (int32_t k = 0; k + 1 < n; ++k)
            if (pLine->m_wstrText.GetAt(static_cast<uint32_t>(k)) == L'\n')
                return false;
        nStart += n;
    }
    return nStart == edit.TextLength();
}

class LegacyTextEditReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "legacy_text_edit"; }
    uint32_t SeedNumber() const override { return 0x258E; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "multi-line options",
            Input('M', "<option accept=\"return tab\" limit=\"40\" tab=\"32\" wordwrap=\"-1\" auto_indent=\"1\"/>",
                  L"ab cd\n\tあいうえお。かき\nxyz 漢字")));
        seeds.push_back(Fuzz::MakeSeed(
            "single-line denials",
            Input('S', "<option deny=\"alphabet mbchar\" limit=\"-12\" left_space=\"4\"/>", L"12 ab あい 34")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (input.empty())
            return;
        // The static initialiser runs once, on the first input that is not empty, so the font is
        // registered a single time and before any edit is created.
        static const bool s_bFont = [] {
            KovaraGL::KGLFont::AddStockFont(uitest::kFace, new uitest::BoxFont);
            return true;
        }();
        (void)s_bFont;
        // The search starts behind the type byte. If there is no zero, nZero ends at the input's
        // size, the option takes all the rest and the text stays empty.
        size_t nZero = 1;
        while (nZero < input.size() && input[nZero] != 0)
            ++nZero;
        std::string option;
        for (size_t i = 1; i < nZero; ++i)
            option += static_cast<char>(input[i]);
        std::wstring text;
        // Characters are read in pairs of bytes, and an odd last byte is dropped. A zero character
        // ends the text, because SetText gets it as a zero-ended string.
        for (size_t i = nZero + 1; i + 1 < input.size(); i += 2) {
            const wchar_t c = static_cast<wchar_t>(input[i] | (input[i + 1] << 8));
            if (c == 0)
                break;
            text += c;
        }
        NTextEditSprite edit;
        // Any first byte other than 'S' gives a multi-line edit. Nothing else in the record
        // depends on the input, so a refusal is always an error.
        if (edit.Create(edittest::EditRecord(input[0] == 'S' ? 0 : 1, 120, 48)) != 0) {
            check.Expect(false, "Create: the record refused");
            return;
        }
        NStreamBuffer stream;
        // The option is put between the tags as it is, so mutated bytes may break the XML.
        // LoadStyle is then skipped and the edit goes on with the style it was created with.
        const std::string xml = "<edit>" + option + "</edit>";
        if (uint8_t *p = stream.PutBuffer(static_cast<uint32_t>(xml.size() + 1))) {
            std::memcpy(p, xml.data(), xml.size());
            stream.CommitBuffer(static_cast<uint32_t>(xml.size()));
            NDescription root;
            if (root.ReadDescription(stream, NDescription::readXml, NSL_ENCODING_UTF8) == 0)
                edit.LoadStyle(root.SearchContent(0, L"edit", nullptr));
        }
        edit.SetText(text.c_str());
        check.Expect(LinesWhole(edit), "SetText: lines out of step with the text");
        // Replaces the part from a third to a half of the text with the whole text. The multi-line
        // seed has 22 characters, so 7 to 11 are replaced and 22 - 4 + 22 = 40 would result if
        // none were dropped, exactly its limit.
        edit.SetSelection(edit.TextLength() / 3, edit.TextLength() / 2);
        edit.ReplaceSelection(text.c_str());
        check.Expect(LinesWhole(edit), "ReplaceSelection: lines out of step with the text");
        // Only a positive limit is held against the text length; zero and negative values, such as
        // the -12 of the second seed, are left out.
        if (edit.GetLimit() > 0)
            check.Expect(edit.TextLength() <= edit.GetLimit(), "ReplaceSelection: the limit passed");
        edit.Undo();
        check.Expect(LinesWhole(edit), "Undo: lines out of step with the text");
        // Mutated input may well end with no text, but both seeds must keep some of theirs through
        // the denials, the replacement and the undo.
        if (check.Intact())
            check.Expect(edit.TextLength() > 0, "the seed's text went missing");
    }
};

Fuzz::Registration<LegacyTextEditReader> s_legacyTextEdit;

} // namespace
