// The text edit sprite for the host peer (legacy_text_edit_peer.py): the
// lines of random texts laid out with random wrap modes, tab widths, left
// spaces, IME font heights and area widths; random editing sequences with
// the text, the selection and the undo count after every step; and the
// character class of every 16-bit code.  Texts are written as hexadecimal
// UTF-16 codes separated by commas.
#pragma once

#include "legacy/ui/ntext_edit_sprite.h"
#include "tests/legacy/ui/text_edit_test_support.h"
#include "tests/legacy/ui/ui_box_font.h"

#include <cstdio>
#include <random>
#include <string>

namespace editpeer {

// RandomEditText appends one of these at a time. Its draw takes the array size less one, so the
// terminating zero is never picked.
const wchar_t kNoBreakSample[] = L"。、」）ぁっャ,.!?";

// parts counts pieces, not characters: one piece may be a nine-letter word with its space or a
// single tab, and 0 gives an empty text. Pieces take a varying number of draws from the caller's
// engine, so one draw more or less here changes the settings and texts of the cases that follow in
// a dump.
inline std::wstring RandomEditText(std::mt19937 &random, int parts)
{
    std::wstring text;
    for (int i = 0; i < parts; ++i)
    {
        // Two of the eight values lead to letters, so Latin words come up twice as often as any
        // other kind of piece.
        switch (random() % 8)
        {
        case 0:
        case 1:
            for (int k = 0, n = 1 + static_cast<int>(random() % 9); k < n; ++k)
                text += static_cast<wchar_t>((random() % 2 ? L'a' : L'A') + random() % 26);
            text += L' ';
            break;
        case 2:
            // The step of two keeps to even codes, from 0x3042 up to 0x3042 + 78 = 0x3090.
            for (int k = 0, n = 1 + static_cast<int>(random() % 5); k < n; ++k)
                text += static_cast<wchar_t>(0x3042 + 2 * (random() % 40));
            break;
        case 3:
            // 7 is the length of the literal without its terminating zero; the two have to change
            // together.
            for (int k = 0, n = 1 + static_cast<int>(random() % 3); k < n; ++k)
                text += static_cast<wchar_t>(L"漢字日本語東京"[random() % 7]);
            break;
        case 4:
            text += kNoBreakSample[random() % (sizeof(kNoBreakSample) / sizeof(wchar_t) - 1)];
            break;
        case 5:
            text += L'\n';
            break;
        case 6:
            text += L'\t';
            break;
        default:
            text += random() % 4 == 0 ? L"\x3000" : L" ";
            break;
        }
    }
    return text;
}

// No comma goes before the first code, so the text AB gives 41,42 and a length of 0 writes
// nothing.
inline void WriteCodes(FILE *out, const wchar_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        std::fprintf(out, "%s%X", i == 0 ? "" : ",", static_cast<unsigned>(p[i]));
}

inline void WriteText(FILE *out, const NWideString &text)
{
    // A null pointer from the conversion writes nothing, just as an empty string does, so the two
    // look alike in the dump.
    const wchar_t *p = text;
    if (p != nullptr)
        WriteCodes(out, p, text.GetLength());
}

// One drawn case. MakeEdit applies the fields and WriteSettings prints them in the order declared
// here, which a reader of the dump has to follow.
struct EditSettings
{
    int32_t type;
    int32_t width;
    int32_t ime;
    int32_t caretWidth;
    int32_t wrap;
    int32_t tab;
    int32_t left;
    uint32_t flags;
    int32_t limit;
};

inline EditSettings RandomSettings(std::mt19937 &random, bool editing)
{
    EditSettings s{};
    // The && skips the draw when editing is false, so type stays 1 there; when editing, one case
    // in ten gets type 0.
    s.type = editing && random() % 10 == 0 ? 0 : 1;
    s.width = 40 + static_cast<int32_t>(random() % 200);
    s.ime = 8 + static_cast<int32_t>(random() % 16);
    s.caretWidth = random() % 3 == 0 ? static_cast<int32_t>(random() % 4) : 0;
    // One draw decides the wrap: a quarter of the cases get 0, a quarter a value from 20 to 169,
    // and half get -1.
    const uint32_t w = random() % 4;
    s.wrap = w == 0 ? 0 : w == 1 ? 20 + static_cast<int32_t>(random() % 150) : -1;
    s.tab = random() % 2 == 0 ? 0 : 32;
    s.left = random() % 3 == 0 ? static_cast<int32_t>(random() % 12) : 0;
    s.flags = NTextEditSprite::flagAcceptReturn | NTextEditSprite::flagAcceptTab;
    if (editing)
    {
        if (random() % 5 == 0)
            s.flags &= ~NTextEditSprite::flagAcceptReturn;
        if (random() % 3 == 0)
            s.flags |= NTextEditSprite::flagAutoIndent;
        // A sixth of the editing cases get a limit of 20 to 59, a sixth a negative one from -30 to
        // -89, and the rest 0.
        const uint32_t l = random() % 6;
        s.limit = l == 0   ? 20 + static_cast<int32_t>(random() % 40)
                  : l == 1 ? -(30 + static_cast<int32_t>(random() % 60))
                           : 0;
    }
    return s;
}

// The setters run only once Create has returned 0, and both dumps set the text after this call, so
// the text meets the drawn settings. On false a dump gives up and returns 1.
inline bool MakeEdit(NTextEditSprite &edit, const EditSettings &s)
{
    NGL_TEXT_EDIT_STYLE record = edittest::EditRecord(s.type, s.width, 64, s.ime);
    record.m_nCaretWidth = s.caretWidth;
    if (edit.Create(record) != 0)
        return false;
    edit.SetEditFlags(s.flags);
    edit.SetLimit(s.limit);
    edit.SetLeftSpace(s.left);
    edit.SetTabWidth(s.tab);
    edit.SetWordWrap(s.wrap);
    return true;
}

inline void WriteSettings(FILE *out, const EditSettings &s)
{
    std::fprintf(out, "%d %d %d %d %d %d %d %u %d", s.type, s.width, s.ime, s.caretWidth, s.wrap, s.tab, s.left,
                 s.flags, s.limit);
}

inline void WriteLines(FILE *out, NTextEditSprite &edit)
{
    // Each line comes out as start:width:codes, joined by semicolons; the bar ends the list before
    // the text width.
    for (int32_t i = 0; i < edit.LineCount(); ++i)
    {
        NTextEditSprite::NLineInf *pLine = edit.GetLine(i);
        std::fprintf(out, "%s%d:%d:", i == 0 ? "" : ";", pLine->m_nStart, pLine->m_nWidth);
        WriteText(out, pLine->m_wstrText);
    }
    std::fprintf(out, "|%d", edit.GetTextWidth());
}

// settings|text|lines|max width, one case a line.
inline int DumpEditLayouts(int cases, const char *path)
{
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return 1;
    // The fixed seed repeats the same cases on each run, and a larger count only adds cases after
    // the same first ones.
    std::mt19937 random(258);
    for (int c = 0; c < cases; ++c)
    {
        const EditSettings s = RandomSettings(random, false);
        const std::wstring text = RandomEditText(random, 1 + static_cast<int>(random() % 20));
        NTextEditSprite edit;
        if (!MakeEdit(edit, s))
            return 1;
        edit.SetText(text.c_str());
        WriteSettings(out, s);
        std::fprintf(out, "|");
        WriteCodes(out, text.c_str(), text.size());
        std::fprintf(out, "|");
        WriteLines(out, edit);
        std::fprintf(out, "\n");
    }
    std::fclose(out);
    return 0;
}

// One step of an editing sequence, applied and written as its tokens.
inline void EditStep(std::mt19937 &random, NTextEditSprite &edit, FILE *out)
{
    // The draw below is taken modulo 11, the number of keys here; a key added to the table needs
    // that number raised too.
    static const uint32_t kKeys[] = {VK_BACK, VK_DELETE, VK_LEFT,  VK_RIGHT, VK_UP, VK_DOWN,
                                     VK_HOME, VK_END,    VK_PRIOR, VK_NEXT,  VK_TAB};
    // Out of 20 values, 6 type a character, 2 send an IME character, 6 press a key, 2 set a
    // selection, and paste, cut, undo and redo get one each.
    const uint32_t kind = random() % 20;
    if (kind < 6)
    {
        // One character in eight is a carriage return, the others are printable ASCII from 32 to
        // 126.
        const uint32_t c = random() % 8 == 0 ? 13 : 32 + random() % 95;
        std::fprintf(out, "c %u", c);
        edittest::Char(edit, c);
    }
    else if (kind < 8)
    {
        // A hiragana as the IME's double-byte character.
        const uint32_t code = 0x829F + random() % 80;
        std::fprintf(out, "i %u", code);
        edit.OnKeyMessage(nullptr, WM_IME_CHAR, code, 0);
    }
    else if (kind < 14)
    {
        const uint32_t key = kKeys[random() % 11];
        const bool shift = random() % 3 == 0;
        const bool ctrl = random() % 4 == 0;
        std::fprintf(out, "k %u %d %d", key, shift ? 1 : 0, ctrl ? 1 : 0);
        edittest::Key(edit, key, shift, ctrl);
    }
    else if (kind == 14)
    {
        const std::wstring text = RandomEditText(random, 1 + static_cast<int>(random() % 3));
        std::fprintf(out, "p ");
        WriteCodes(out, text.c_str(), text.size());
        // The paste's insertion, without the shared clipboard.
        edit.ReplaceSelection(text.c_str());
    }
    else if (kind == 15)
    {
        std::fprintf(out, "x");
        // Cut's deletion as one step; the shared clipboard is left alone.
        edit.Clear();
    }
    else if (kind == 16)
    {
        std::fprintf(out, "u");
        edit.Undo();
    }
    else if (kind == 17)
    {
        std::fprintf(out, "r");
        edit.Redo();
    }
    else
    {
        // The added 1 lets an offset stand at the end of the text, and keeps the modulus at 1 when
        // the text is empty.
        const int32_t n = edit.TextLength() + 1;
        const int32_t a = static_cast<int32_t>(random() % static_cast<uint32_t>(n));
        const int32_t b = static_cast<int32_t>(random() % static_cast<uint32_t>(n));
        std::fprintf(out, "s %d %d", a, b);
        // a may lie after b, so selections made backwards are covered too.
        edit.SetSelection(a, b);
    }
}

inline void WriteState(FILE *out, NTextEditSprite &edit)
{
    int32_t a = 0;
    int32_t c = 0;
    edit.GetSelection(a, c);
    // The leading bar joins the state to what the caller has already written and the newline below
    // closes the record, so the operation has to be written first.
    std::fprintf(out, "|");
    WriteText(out, edit.GetTextRange(0, edit.TextLength()));
    std::fprintf(out, "|%d %d %d|", a, c, edit.GetUndoCount());
    for (int32_t i = 0; i < edit.LineCount(); ++i)
        std::fprintf(out, "%s%d", i == 0 ? "" : ",", edit.LineLength(i));
    std::fprintf(out, "\n");
}

// "S settings|text" starts a sequence; each step "op|text|anchor caret
// undo|line lengths"; "U|..." is the state after undoing everything.
inline int DumpEditSequences(int cases, const char *path)
{
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return 1;
    std::mt19937 random(2580);
    for (int c = 0; c < cases; ++c)
    {
        const EditSettings s = RandomSettings(random, true);
        const std::wstring text = RandomEditText(random, static_cast<int>(random() % 8));
        NTextEditSprite edit;
        if (!MakeEdit(edit, s))
            return 1;
        // A sequence has at most 5 + 29 = 34 steps, far below this limit.
        edit.SetUndoLimit(300);
        edit.SetText(text.c_str());
        std::fprintf(out, "S ");
        WriteSettings(out, s);
        std::fprintf(out, "|");
        WriteCodes(out, text.c_str(), text.size());
        // The S line thus carries the text twice: as generated, and as the sprite holds it after
        // SetText.
        WriteState(out, edit);
        for (int step = 0, n = 5 + static_cast<int>(random() % 30); step < n; ++step)
        {
            EditStep(random, edit, out);
            WriteState(out, edit);
        }
        while (edit.CanUndo())
            edit.Undo();
        std::fprintf(out, "U");
        WriteState(out, edit);
    }
    std::fclose(out);
    return 0;
}

inline int DumpCharClasses(const char *path)
{
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return 1;
    NTextEditSprite edit;
    // Rows hold 64 codes without separators, so with one-digit classes code c stands in row c /
    // 64, column c % 64: 0x3042 (12354) is in row 193, column 2.
    for (uint32_t c = 0; c < 65536; ++c)
        std::fprintf(out, "%d%s", edit.CharClass(c), (c + 1) % 64 == 0 ? "\n" : "");
    std::fclose(out);
    return 0;
}

} // namespace editpeer
