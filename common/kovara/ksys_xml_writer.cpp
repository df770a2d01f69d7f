// Writing a KXMLDocument as XML text: UTF-8, CR LF line ends, tab
// indentation.  Every space, tab and line break that belongs to a text is
// written as a character reference, so that the layout the writer adds can
// be dropped by the reader and a written document reads back unchanged.

#include "common/kovara/ksys_xml_document.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_text_encoding.h"

namespace KSystem {

namespace {

const wchar_t kDeclaration[] = L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// Starting a new attribute line once the start tag would pass this width.
const uint32_t kLineWidth = 79;

// One complete line in one write.  0, or 1 when the stream took fewer bytes
// than the line has.
int WriteLine(KOutputStream &stream, const KString &strLine, int nCharset)
{
    if (strLine.GetLength() == 0)
        return 0;
    // The same bytes WriteText would hand on, counted before they go.
    KArray<uint8_t> arrayBytes;
    const uint32_t nBytes = EncodeText(arrayBytes, nCharset, strLine.GetBuffer(), (int)strLine.GetLength());
    if (nCharset == charsetUTF16)
    {
        // WriteText drops the byte-order mark except at the start of a file.
        const uint32_t nWritten = stream.WriteText(strLine, nCharset);
        return nWritten == nBytes || (nBytes >= 2 && nWritten == nBytes - 2) ? 0 : 1;
    }
    if (nBytes == 0)
        return 1;
    return stream.Write(arrayBytes.GetBuffer(), nBytes) == nBytes ? 0 : 1;
}

void AppendIndent(KString &strLine, int nLevel)
{
    if (nLevel > 0)
        KXMLDocument::ReserveFor(strLine, (uint32_t)nLevel);
    for (int i = 0; i < nLevel; ++i)
        strLine.AppendChar(L'\t');
}

// Whether EncodeEntities writes the unit as it is, whatever surrounds it.
inline bool StandsForItself(unsigned int c)
{
    if (c > 0xA0)
        return c != 0xFEFF;
    return c > 0x20 && c != L'<' && c != L'>' && c != L'"' && c != L'&' && c != 0xA0;
}

// The text with every occurrence of the pattern replaced.
KString ReplaceAll(const KString &strText, const wchar_t *pwszFrom, const wchar_t *pwszTo)
{
    const int nFrom = KString::TextLength(pwszFrom);
    KString strOut;
    int i = 0;
    for (int nFound; (nFound = strText.Find(pwszFrom, i)) >= 0; i = nFound + nFrom)
    {
        strOut.AppendText(strText.GetBuffer() + i, nFound - i);
        strOut.AppendText(pwszTo);
    }
    if (i < (int)strText.GetLength())
        strOut.AppendText(strText.GetBuffer() + i, (int)strText.GetLength() - i);
    return strOut;
}

} // namespace

void KXMLDocument::EncodeEntities(KString &strOut, const KString &strText, int nLevel)
{
    strOut.FreeString();
    const wchar_t *p = strText.GetBuffer();
    const int n = (int)strText.GetLength();
    ReserveFor(strOut, (uint32_t)n + 8);
    for (int i = 0; i < n; ++i)
    {
        // A run of units that stand for themselves goes in one piece.
        int nRun = i;
        while (nRun < n && StandsForItself((uint16_t)p[nRun]))
            ++nRun;
        if (nRun > i)
        {
            ReserveFor(strOut, (uint32_t)(nRun - i));
            strOut.AppendText(p + i, nRun - i);
            i = nRun - 1;
            continue;
        }
        ReserveFor(strOut, 16 + (uint32_t)nLevel + 2);
        const unsigned int c = (uint16_t)p[i];
        if (c == 0xFEFF)
        {
            // The reader skips this unit at the start of a line.
            strOut.AppendText(L"&#65279;");
        }
        else if (c > 0xA0)
        {
            strOut.AppendChar(p[i]);
        }
        else if (c > 0x20)
        {
            switch (c)
            {
            case L'<': strOut.AppendText(L"&lt;"); break;
            case L'>': strOut.AppendText(L"&gt;"); break;
            case L'"': strOut.AppendText(L"&quot;"); break;
            case L'&': strOut.AppendText(L"&amp;"); break;
            case 0xA0: strOut.AppendText(L"&nbsp;"); break;
            default: strOut.AppendChar(p[i]); break;
            }
        }
        else
        {
            const unsigned int cBefore = strOut.GetLength() != 0 ? (uint16_t)strOut.CharLastCodeAt(0) : 0;
            if (c == 0x20 && cBefore > 0x20 && i + 1 < n && (uint16_t)p[i + 1] > 0x20)
            {
                strOut.AppendChar(L' ');
            }
            else
            {
                wchar_t szCode[8] = {L'&', L'#'};
                int nAt = 2;
                if (c >= 10)
                    szCode[nAt++] = (wchar_t)(L'0' + c / 10);
                szCode[nAt++] = (wchar_t)(L'0' + c % 10);
                szCode[nAt++] = L';';
                strOut.AppendText(szCode, nAt);
            }
            if (c == 0x0A && i + 1 < n && nLevel >= 0)
            {
                strOut.AppendText(L"\r\n");
                AppendIndent(strOut, nLevel);
            }
        }
    }
}

int KXMLDocument::FormatElement(KOutputStream &stream, int nLevel, int nCharset)
{
    KString strIndent;
    AppendIndent(strIndent, nLevel);
    KString strLine;
    switch (m_nNodeType)
    {
    case nodeElement:
    {
        // Room for a usual line at once; longer ones grow by half again.
        ReserveFor(strLine, strIndent.GetLength() + m_strTag.GetLength() + 64);
        strLine = strIndent;
        strLine.AppendChar(L'<');
        strLine += m_strTag;
        for (uint32_t i = 0; i < m_attributes.GetLength(); ++i)
        {
            const AttributeEntry *pEntry = m_attributes.GetAt(i);
            KString strValue;
            if (pEntry->m_value != nullptr)
                EncodeEntities(strValue, pEntry->m_value->m_strText, -1);
            if (strLine.GetLength() + strValue.GetLength() + pEntry->m_key.GetLength() + 5 > kLineWidth &&
                nLevel >= 0 && i > 0)
            {
                strLine.AppendText(L"\r\n");
                if (WriteLine(stream, strLine, nCharset) != 0)
                    return 1;
                strLine = strIndent;
                strLine.AppendText(L"  ");
            }
            ReserveFor(strLine, pEntry->m_key.GetLength() + strValue.GetLength() + 4);
            strLine.AppendChar(L' ');
            strLine += pEntry->m_key;
            strLine.AppendText(L"=\"");
            strLine += strValue;
            strLine.AppendChar(L'"');
        }
        if (m_children.GetLength() == 0)
        {
            strLine.AppendText(L"/>\r\n");
            return WriteLine(stream, strLine, nCharset);
        }
        const KXMLDocument *pOnly = m_children.GetLength() == 1 ? m_children.GetAt(0) : nullptr;
        if (pOnly != nullptr && pOnly->m_nNodeType == nodeText && pOnly->m_strText.FindChar(L'\n') < 0)
        {
            KString strValue;
            EncodeEntities(strValue, pOnly->m_strText, -1);
            ReserveFor(strLine, strValue.GetLength() + m_strTag.GetLength() + 6);
            strLine.AppendChar(L'>');
            strLine += strValue;
            strLine.AppendText(L"</");
            strLine += m_strTag;
            strLine.AppendText(L">\r\n");
            return WriteLine(stream, strLine, nCharset);
        }
        strLine.AppendText(L">\r\n");
        if (WriteLine(stream, strLine, nCharset) != 0)
            return 1;
        const int nResult = WriteChildren(stream, nLevel + 1, nCharset);
        if (nResult != 0)
            return nResult;
        strLine = strIndent;
        strLine.AppendText(L"</");
        strLine += m_strTag;
        strLine.AppendText(L">\r\n");
        return WriteLine(stream, strLine, nCharset);
    }
    case nodeText:
    {
        KString strValue;
        EncodeEntities(strValue, m_strText, nLevel);
        if (nLevel > 0)
            strLine = strIndent;
        strLine += strValue;
        strLine.AppendText(L"\r\n");
        return WriteLine(stream, strLine, nCharset);
    }
    case nodeCDATA:
        // A "]]>" inside the data closes the section and opens a new one
        // right after its "]]", so the data reads back unchanged.
        strLine = L"<![CDATA[";
        strLine += ReplaceAll(m_strText, L"]]>", L"]]]]><![CDATA[>");
        strLine.AppendText(L"]]>\r\n");
        return WriteLine(stream, strLine, nCharset);
    case nodeComment:
        strLine = L"<!--";
        strLine += ReplaceAll(m_strText, L"-->", L"--&gt;");
        strLine.AppendText(L"-->\r\n");
        return WriteLine(stream, strLine, nCharset);
    default:
        return WriteChildren(stream, nLevel, nCharset);
    }
}

int KXMLDocument::WriteChildren(KOutputStream &stream, int nLevel, int nCharset)
{
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
    {
        KXMLDocument *pChild = m_children.GetAt(i);
        if (pChild == nullptr)
            continue;
        const int nResult = pChild->FormatElement(stream, nLevel, nCharset);
        if (nResult != 0)
            return nResult;
    }
    return 0;
}

int KXMLDocument::WriteDocument(KOutputStream &stream)
{
    if (WriteLine(stream, KString(kDeclaration), charsetUTF8) != 0)
        return 1;
    return FormatElement(stream, 0, charsetUTF8);
}

int KXMLDocument::SaveFile(const wchar_t *pwszPath)
{
    KFileInterface *pFile =
        OpenFile(pwszPath, KFileOpener::openCreate | KFileOpener::openWrite | KFileOpener::openMakeDirectories);
    if (pFile == nullptr)
        return 1;
    const int nResult = WriteDocument(*pFile);
    delete pFile;
    return nResult;
}

int KXMLDocument::ToString(KString &strOut)
{
    KSmartBuffer buffer;
    const int nResult = FormatElement(buffer, 0, charsetUTF8);
    if (nResult != 0)
        return nResult;
    buffer.Seek(0, 0);
    KStringParser parser;
    parser.ReadTextFile(buffer, KStringParser::encodingUTF8);
    strOut = static_cast<const KString &>(parser);
    return 0;
}

} // namespace KSystem
