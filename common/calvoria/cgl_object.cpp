/*
 * Saves an object as one length-prefixed XML element and restores it from the same framing. Saving
 * lets the derived class fill an element tagged with its class name, formats it as UTF-8 and
 * writes count and text in one call. Loading checks the count, parses the text and hands the first
 * element to RestoreState. The root's qualified tag is replaced by a plain one in between, because
 * the parser is given the text only after that.
 */
#include "common/calvoria/cgl_object.h"

#include "common/calvoria/cgl_code.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_text_encoding.h"
#include "common/kovara/ksys_xml_document.h"

#include <string>
#include <vector>

namespace CalvoriaGL {

NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLObject, KovaraGL::KGLObject)

CGLObject::~CGLObject() {}

namespace {

bool IsNameEnd(wchar_t c)
{
    return c == L'>' || c == L'/' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// The root of a saved object is named by its class, and a class name holds
// "::", which no XML name may: the root's open tag and its closing tag at
// the end of the text get a plain name before the text is parsed.
void RenameQualifiedRoot(std::wstring &strText)
{
    const size_t nOpen = strText.find_first_not_of(L" \t\r\n");
    if (nOpen == std::wstring::npos || strText[nOpen] != L'<')
        return;
    size_t nEnd = nOpen + 1;
    while (nEnd < strText.size() && !IsNameEnd(strText[nEnd]))
        ++nEnd;
    const std::wstring strName = strText.substr(nOpen + 1, nEnd - nOpen - 1);
    if (strName.find(L"::") == std::wstring::npos)
        return;
    // "<A::B n="1"></A::B>" becomes "<object n="1"></object>"; a root written as "<A::B/>" has no
    // closing tag to match, and only its name changes. The closing tag goes first, as nLast was
    // measured on the unchanged text and a new opening name would shift it.
    const std::wstring strClose = L"</" + strName + L">";
    const size_t nLast = strText.find_last_not_of(L" \t\r\n");
    if (nLast != std::wstring::npos && nLast + 1 >= strClose.size() &&
        strText.compare(nLast + 1 - strClose.size(), strClose.size(), strClose) == 0)
        strText.replace(nLast + 1 - strClose.size(), strClose.size(), L"</object>");
    strText.replace(nOpen + 1, strName.size(), L"object");
}

} // namespace

int CGLObject::SaveObject(KSystem::KFileInterface *pFile)
{
    KSystem::KXMLDocument element;
    element.SetTag(KSystem::KString(GetClassName()).GetTerminatedText());
    const int nResult = SaveState(&element, GetKernel());
    KSystem::KSmartBuffer buffer;
    element.FormatElement(buffer, 0, KSystem::charsetUTF8);
    const uint32_t nBytes = (uint32_t)buffer.GetLength();
    std::vector<uint8_t> bytes(4 + (size_t)nBytes);
    // Low byte first whatever the machine's byte order: 300 bytes of text give 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[(size_t)i] = (uint8_t)(nBytes >> (8 * i));
    if (nBytes > 0)
        buffer.ReadAt(0, bytes.data() + 4, nBytes);
    if (pFile == nullptr || pFile->Write(bytes.data(), (uint32_t)bytes.size()) != bytes.size())
        return KSystem::statusFailed;
    return nResult;
}

int CGLObject::LoadObject(KSystem::KFileInterface *pFile)
{
    if (pFile == nullptr)
        return KSystem::statusFailed;
    uint8_t count[4];
    if (pFile->Read(count, 4) != 4)
        return KSystem::statusFailed;
    const uint32_t nBytes =
        (uint32_t)count[0] | ((uint32_t)count[1] << 8) | ((uint32_t)count[2] << 16) | ((uint32_t)count[3] << 24);
    // The count comes from the file: checked before it sizes anything.
    if (nBytes > maxSavedBytes)
        return KSystem::statusFailed;
    if (pFile->IsSeekable())
    {
        // The position is compared first because the subtraction is unsigned and would wrap to a
        // huge value if the position lay past the end.
        const uint64_t nLength = pFile->GetLength();
        const uint64_t nPosition = pFile->GetPosition();
        if (nPosition > nLength || nBytes > nLength - nPosition)
            return KSystem::statusFailed;
    }
    std::vector<char> text((size_t)nBytes);
    if (nBytes > 0 && pFile->Read(text.data(), nBytes) != nBytes)
        return KSystem::statusFailed;
    KSystem::KString strText;
    if (nBytes > 0)
        strText.SetUTF8(text.data(), (int)nBytes);
    std::wstring strDocument = CGLTextOf(strText);
    RenameQualifiedRoot(strDocument);
    KSystem::KXMLDocument document;
    if (document.ParseText(strDocument.c_str(), &document) != 0)
        return KSystem::statusFailed;
    KSystem::KXMLDocument *pElement = nullptr;
    // Nodes of other kinds before the root are passed over. The element belongs to the local
    // document, so RestoreState must not keep the pointer after it returns.
    for (uint32_t i = 0; i < document.GetChildCount() && pElement == nullptr; ++i)
    {
        if (document.GetChildAt(i)->GetNodeType() == KSystem::KXMLDocument::nodeElement)
            pElement = document.GetChildAt(i);
    }
    if (pElement == nullptr)
        return KSystem::statusFailed;
    return RestoreState(pElement, GetKernel());
}

int CGLObject::OnLoaded()
{
    return OnRestored(GetKernel());
}

} // namespace CalvoriaGL
