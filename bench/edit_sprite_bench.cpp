// The edit sprite's row layout costs only its visible lines: UpdateRows
// after a one-character change in the top visible line of a 1,000-character
// text against the same for a 1,000,000-character text (lines of 50
// characters, a view of 640 x 480 at 16 pixels in "Default").  The change
// itself is made outside the timing; the top line's row is then marked as
// the change marks it and UpdateRows is timed.  The best of several rounds
// counts; the ratio of the long text's time to the short one's is printed
// (near 1 when the length of the text does not matter).
#include "bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"

#include <cstdio>
#include <string>

namespace {

constexpr int kRounds = 30;
constexpr int kLineLength = 50;

std::wstring TextOf(size_t nCharacters)
{
    std::wstring text;
    text.reserve(nCharacters);
    while (text.size() < nCharacters)
    {
        const size_t n = text.size() % (kLineLength + 1);
        text.push_back(n == (size_t)kLineLength ? L'\n' : (wchar_t)(L'a' + n % 26));
    }
    return text;
}

// The best time of UpdateRows after a change in the top line, or -1.
double TimeUpdateRows(size_t nCharacters)
{
    KovaraGL::KGLImage view;
    if (view.CreateImage(640, 480, KovaraGL::formatARGB, 32, KovaraGL::bufferOnMemory, 1, 0) != 0)
        return -1;
    KovaraGL::KGLSpriteEdit edit;
    edit.AttachImage(&view, nullptr);
    KovaraGL::KGLSpriteEdit::EditStyle style;
    style.nFlags = 0x31;
    edit.SetEditStyle(style);
    edit.SetText(TextOf(nCharacters).c_str());
    if (edit.GetRowCount() == 0)
        return -1;
    double best = -1;
    for (int round = 0; round < kRounds; ++round)
    {
        edit.SetSelection(5, 6);
        edit.ReplaceSelection(round % 2 == 0 ? L"x" : L"y");
        edit.InvalidateLine(0);
        const double start = Now();
        edit.UpdateRows();
        const double t = Now() - start;
        if (best < 0 || t < best)
            best = t;
    }
    edit.AttachImage(nullptr, nullptr);
    return best;
}

} // namespace

int main()
{
    KovaraGL::Initialize();
    const double tShort = TimeUpdateRows(1000);
    const double tLong = TimeUpdateRows(1000000);
    if (tShort <= 0 || tLong <= 0)
    {
        std::printf("edit-update-rows: failed\n");
        return 1;
    }
    std::printf("edit-update-rows/1e3: %.6f s\n", tShort);
    std::printf("edit-update-rows/1e6: %.6f s\n", tLong);
    std::printf("edit-update-rows/1e6-vs-1e3: %.3f\n", tLong / tShort);
    return 0;
}
