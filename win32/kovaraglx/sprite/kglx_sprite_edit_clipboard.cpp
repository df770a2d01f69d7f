// The edit sprite's clipboard operations over the Windows clipboard
// (plain text, Unicode preferred).
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit_lock.h"
#include "win32/kovaragl/window/kgl_clipboard.h"

namespace KovaraGL {

bool KGLSpriteEdit::CanPaste()
{
    {
        KGLX_EDIT_LOCK();
        if ((m_style.nFlags & styleReadOnly) != 0)
            return false;
    }
    return UI::Clipboard::HasPlaneText();
}

void KGLSpriteEdit::CopyToClipboard()
{
    KSystem::KString strText;
    {
        KGLX_EDIT_LOCK();
        // The clear text of a password field stays inside it.
        if ((m_style.nFlags & stylePassword) != 0)
            return;
        GetSelectedText(strText);
        if (strText.GetLength() == 0)
        {
            const uint32_t nLine = GetLineFromIndex(m_nSelStart);
            GetTextRange(strText, GetLineStart(nLine), GetLineStart(nLine + 1));
        }
    }
    UI::Clipboard::SetPlaneText(strText.GetTerminatedText());
}

void KGLSpriteEdit::PasteInto(UndoRecord *pRecord)
{
    KSystem::KString strText;
    if (!UI::Clipboard::GetPlaneText(strText))
        return;
    KGLX_EDIT_LOCK();
    FilterInput(strText);
    ReplaceSelectionInto(strText.GetTerminatedText(), pRecord);
}

} // namespace KovaraGL
