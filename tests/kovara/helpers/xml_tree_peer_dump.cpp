// Helper of xml_peer_test.sh: reads XML files into the system library's XML
// tree and writes the canonical dump that tests/base/xml_peer_dump.py writes
// from Python's xml.etree (see there for the format and what both sides
// normalise).  Each tree is also written and read back, and must come back
// equal.
//
//   xml_tree_peer_dump IN OUT [IN OUT]...
//
// Exit code 0 when every file was read without error, round-tripped and
// dumped, else 1 (the reason on the standard error).
#include "base/nsl_win32.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"

#include <cstdio>
#include <string>

using KSystem::KString;
using KSystem::KXMLDocument;

namespace {

std::wstring Wide(const KString &str)
{
    return str.GetBuffer() != nullptr ? std::wstring(str.GetBuffer(), str.GetLength()) : std::wstring();
}

std::string Utf8(const std::wstring &text)
{
    if (text.empty())
        return std::string();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr, nullptr);
    std::string out((size_t)n, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring Escape(const std::wstring &text)
{
    std::wstring out;
    for (wchar_t c : text)
    {
        if (c == L'\\')
            out += L"\\\\";
        else if (c == L'"')
            out += L"\\\"";
        else if (c < 0x20)
        {
            wchar_t code[8];
            std::swprintf(code, 8, L"\\x%02X", (unsigned)c);
            out += code;
        }
        else
            out += c;
    }
    return out;
}

void TextLine(std::wstring &out, const std::wstring &text, int nDepth)
{
    std::wstring stripped;
    for (wchar_t c : text)
    {
        if (c != L' ' && c != L'\t' && c != L'\r' && c != L'\n')
            stripped += c;
    }
    if (!stripped.empty())
        out += L"T " + std::to_wstring(nDepth) + L" " + Escape(stripped) + L"\n";
}

void DumpElement(std::wstring &out, KXMLDocument &node, int nDepth)
{
    out += L"E " + std::to_wstring(nDepth) + L" " + Wide(node.GetTag());
    // The table is sorted by UTF-16 units, as the dump wants.
    for (uint32_t i = 0; i < node.GetAttributeCount(); ++i)
    {
        const KXMLDocument::AttributeEntry *pEntry = node.GetAttributeAt(i);
        std::wstring value = Wide(pEntry->m_value->m_strText);
        for (wchar_t &c : value)
        {
            if (c == L'\t' || c == L'\r' || c == L'\n')
                c = L' ';
        }
        out += L" " + Wide(pEntry->m_key) + L"=\"" + Escape(value) + L"\"";
    }
    out += L"\n";
    std::wstring text;
    for (uint32_t i = 0; i < node.GetChildCount(); ++i)
    {
        KXMLDocument *pChild = node.GetChildAt(i);
        if (pChild == nullptr)
            continue;
        const int nType = pChild->GetNodeType();
        if (nType == KXMLDocument::nodeText || nType == KXMLDocument::nodeCDATA)
        {
            text += Wide(pChild->GetTextValue());
        }
        else if (nType == KXMLDocument::nodeElement)
        {
            TextLine(out, text, nDepth + 1);
            text.clear();
            DumpElement(out, *pChild, nDepth + 1);
        }
    }
    TextLine(out, text, nDepth + 1);
}

bool SameTree(KXMLDocument &a, KXMLDocument &b)
{
    if (a.GetNodeType() != b.GetNodeType() || a.GetTag() != b.GetTag() || a.GetTextValue() != b.GetTextValue() ||
        a.GetAttributeCount() != b.GetAttributeCount() || a.GetChildCount() != b.GetChildCount())
        return false;
    for (uint32_t i = 0; i < a.GetAttributeCount(); ++i)
    {
        if (a.GetAttributeAt(i)->m_key != b.GetAttributeAt(i)->m_key ||
            a.GetAttributeAt(i)->m_value->m_strText != b.GetAttributeAt(i)->m_value->m_strText)
            return false;
    }
    for (uint32_t i = 0; i < a.GetChildCount(); ++i)
    {
        if (!SameTree(*a.GetChildAt(i), *b.GetChildAt(i)))
            return false;
    }
    return true;
}

bool DumpFile(const char *pszIn, const char *pszOut)
{
    const KString strIn(pszIn);
    KXMLDocument document;
    KSystem::KParserErrorLogger logger;
    if (document.LoadFile(strIn.GetBuffer(), &logger) != 0)
    {
        std::fprintf(stderr, "%s: not read (%u errors)\n", pszIn, logger.GetErrorCount());
        return false;
    }
    KSystem::KSmartBuffer buffer;
    KXMLDocument back;
    if (document.WriteDocument(buffer) != 0 || (buffer.Seek(0, 0), back.ReadDocument(buffer, &logger)) != 0 ||
        !SameTree(document, back))
    {
        std::fprintf(stderr, "%s: the written tree does not read back the same\n", pszIn);
        return false;
    }
    KXMLDocument *pRoot = document.GetChild(KXMLDocument::nodeElement, nullptr);
    for (uint32_t i = 0; pRoot == nullptr && i < document.GetChildCount(); ++i)
    {
        if (document.GetChildAt(i)->GetNodeType() == KXMLDocument::nodeElement)
            pRoot = document.GetChildAt(i);
    }
    if (pRoot == nullptr)
    {
        std::fprintf(stderr, "%s: no element\n", pszIn);
        return false;
    }
    std::wstring dump;
    DumpElement(dump, *pRoot, 0);
    const std::string bytes = Utf8(dump);
    std::FILE *pFile = std::fopen(pszOut, "wb");
    if (pFile == nullptr)
        return false;
    const bool fWritten = std::fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size();
    return std::fclose(pFile) == 0 && fWritten;
}

} // namespace

int main(int argc, char **argv)
{
    int nResult = 0;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (!DumpFile(argv[i], argv[i + 1]))
            nResult = 1;
    }
    return nResult;
}
