/*
 * Gives scripts a console object that writes formatted text, reads lines and switches the text
 * encoding on the machine's input and output streams. DefineMembers registers the native
 * functions; each one that runs goes from its context to the machine and fetches the stream it
 * needs afresh, so a replaced stream is picked up at the next call. The encoding is kept in the
 * stream objects, not in the class, so a change reaches whoever else uses those streams.
 */
#include "velnor/vn_console_class.h"

#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_text_encoding.h"
#include "velnor/vn_context.h"
#include "velnor/vn_object_classes.h"
#include "velnor/vn_virtual_machine.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNConsoleClass, Velnor::VNClass)

namespace Velnor {

namespace {

// The machine's streams as buffered files (the standard streams and what
// owners put in their place); null for a stream of another kind.
KSystem::KBufferedFile *Buffered(KSystem::KFileInterface *pFile)
{
    return KSystem::TypedCast<KSystem::KBufferedFile>(pFile);
}

KSystem::KBufferedFile *InputOf(VNContext *pContext)
{
    VNVirtualMachine *pMachine = pContext->GetVirtualMachine();
    // Null stands for both a missing machine and a stream that is not buffered, so callers need a
    // single test.
    return pMachine != nullptr ? Buffered(pMachine->GetInputStream()) : nullptr;
}

KSystem::KBufferedFile *OutputOf(VNContext *pContext)
{
    VNVirtualMachine *pMachine = pContext->GetVirtualMachine();
    return pMachine != nullptr ? Buffered(pMachine->GetOutputStream()) : nullptr;
}

VNObject *FlushNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    if (KSystem::KBufferedFile *pOutput = OutputOf(pContext))
        pOutput->Flush();
    return nullptr;
}

VNObject *PrintfNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    if (nArguments == 0)
        return nullptr;
    KSystem::KString strFormat;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strFormat, 0, nullptr);
    KSystem::KString strText;
    // Argument 0 is the format itself, so a call with three arguments passes on two values,
    // starting at the second.
    VNContext::FormatString(strText, strFormat.GetTerminatedText(), ppArguments + 1, nArguments - 1);
    if (KSystem::KBufferedFile *pOutput = OutputOf(pContext))
    {
        // An empty result skips the write, but the flush below still pushes out earlier buffered
        // text.
        if (strText.GetLength() != 0)
            pOutput->WriteText(strText.GetTerminatedText(), (int)strText.GetLength());
        pOutput->Flush();
    }
    // The console itself is the result, with a reference added for the caller, so calls can be
    // chained.
    return pThis != nullptr ? pThis->AddRef() : nullptr;
}

VNObject *ReadLineNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    KSystem::KString strLine;
    if (KSystem::KBufferedFile *pInput = InputOf(pContext))
        pInput->ReadLine(strLine);
    // Without a buffered input stream strLine stays empty, and the script gets an empty string
    // rather than null.
    return pContext->NewString(strLine.GetTerminatedText());
}

VNObject *GetCharEncodingNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    KSystem::KBufferedFile *pInput = InputOf(pContext);
    // Only the input stream is asked; the output may differ until setCharEncoding gives both the
    // same code.
    return pContext->NewString(pInput != nullptr ? VNConsoleClass::EncodingName(pInput->m_nEncoding) : L"");
}

VNObject *SetCharEncodingNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    if (nArguments == 0)
        return pContext->NewBoolean(false);
    KSystem::KString strName;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strName, 0, nullptr);
    int nCode = KSystem::CharsetFromName(strName.GetTerminatedText());
    // Refusing here, before either stream is touched, leaves both encodings as they were.
    if (nCode < KSystem::charsetShiftJIS || nCode > KSystem::charsetUTF16)
        return pContext->NewBoolean(false);
    // One after the other, as the streams are shared without a lock.
    if (KSystem::KBufferedFile *pInput = InputOf(pContext))
        pInput->m_nEncoding = nCode;
    if (KSystem::KBufferedFile *pOutput = OutputOf(pContext))
        pOutput->m_nEncoding = nCode;
    // True means the name was accepted, even if neither stream was there to change.
    return pContext->NewBoolean(true);
}

} // namespace

VNConsoleClass::VNConsoleClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Console", 0) {}

VNConsoleClass::~VNConsoleClass() {}

// Never returns null: codes such as -1 or 5 give an empty text, which callers can pass straight to
// NewString.
const wchar_t *VNConsoleClass::EncodingName(int nCode)
{
    // The name table has five rows; a code outside it names nothing.
    const wchar_t *pwszName = nCode >= 0 && nCode <= 4 ? KSystem::CharsetName(nCode) : nullptr;
    return pwszName != nullptr ? pwszName : L"";
}

void VNConsoleClass::DefineMembers(VNContext *pContext)
{
    AddDirectMethod(this, pContext, L"flush", L"", &FlushNative);
    AddNativeMethod(pContext, nullptr, L"printf", L"Console", L"String fmt, ...", &PrintfNative);
    AddNativeMethod(pContext, nullptr, L"readLine", L"String", L"", &ReadLineNative);
    AddNativeMethod(pContext, nullptr, L"getCharEncoding", L"String", L"", &GetCharEncodingNative);
    AddNativeMethod(pContext, nullptr, L"setCharEncoding", L"boolean", L"String sCharset", &SetCharEncodingNative);
}

} // namespace Velnor
