// Helper of xml_peer_test.sh: reads XML files with the description tree and
// writes the canonical dump that xml_peer_dump.py writes from xml.etree.
//
//   xml_peer_dump IN OUT [IN OUT]...
//
// Each IN is read with NDescription::ReadDescription (mode 0, the XML
// dialect with its declaration honoured; UTF-8 unless the declaration
// names another encoding) and its dump written to OUT in UTF-8.  A file
// that does not read without error gets no OUT; its messages go to the
// standard error.  Exit code 0 when every file was read and dumped, else 1.
// The dump and what it normalises are described in xml_peer_dump.py.
#include "base/ndescription.h"
#include "base/nsl_text_encoding.h"
#include "base/nsl_win32.h"
#include "base/nstream_buffer.h"
#include "base/qvx_library.h"
#include "base/system/nsl_file_object.h"

#include <cstdio>
#include <string>

namespace {

// UTF-16 as UTF-8, surrogate pairs joined into one character.
std::string Utf8(const wchar_t *p, int n)
{
    if (p == nullptr || n <= 0)
        return std::string();
    const int nBytes = ::WideCharToMultiByte(CP_UTF8, 0, p, n, nullptr, 0, nullptr, nullptr);
    std::string out(nBytes > 0 ? nBytes : 0, '\0');
    if (nBytes > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, p, n, &out[0], nBytes, nullptr, nullptr);
    return out;
}

std::string Utf8(const NWideString &s)
{
    return Utf8(static_cast<const wchar_t *>(s), s.GetLength());
}

// Collects the reader's messages, which arrive as Shift-JIS text.
class PeerDescription : public NDescription
{
public:
    explicit PeerDescription(std::string *pMessages) : m_pMessages(pMessages) {}
    NDescription *CreateDescription() override { return new PeerDescription(m_pMessages); }
    NSLResult OnParseError(const char *pszMessage) override { return Add("error: ", pszMessage); }
    NSLResult OnParseWarning(const char *pszMessage) override { return Add("warning: ", pszMessage); }

private:
    NSLResult Add(const char *pszKind, const char *pszMessage)
    {
        NWideString text;
        nslDecodeText(text, NString(pszMessage), NSL_ENCODING_SHIFT_JIS);
        *m_pMessages += pszKind;
        *m_pMessages += Utf8(text);
        if (m_pMessages->empty() || m_pMessages->back() != '\n')
            *m_pMessages += '\n';
        return 0;
    }
    std::string *m_pMessages;
};

std::string Escape(const std::wstring &text)
{
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'\\') {
            out += L"\\\\";
        } else if (c == L'"') {
            out += L"\\\"";
        } else if (c < 0x20) {
            wchar_t code[8];
            swprintf(code, 8, L"\\x%02X", static_cast<unsigned>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return Utf8(out.data(), static_cast<int>(out.size()));
}

std::wstring Units(const NWideString &s)
{
    const wchar_t *p = s;
    return p != nullptr ? std::wstring(p, s.GetLength()) : std::wstring();
}

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

void TextLine(std::string &out, const std::wstring &text, int nDepth)
{
    if (text.empty())
        return;
    out += "T " + std::to_string(nDepth) + " " + Escape(text) + "\n";
}

// The element's line, then its texts and child elements in document order.
// Comments are passed over, so the text around one stays a single text.
void DumpElement(std::string &out, const NDescription &node, int nDepth)
{
    out += "E " + std::to_string(nDepth) + " " + Utf8(node.GetTag());
    // The tree keeps attributes sorted by UTF-16 code units already.
    for (int32_t i = 0; i < node.GetAttributeCount(); ++i) {
        std::wstring value = Units(node.GetAttributeValueAt(i));
        for (wchar_t &c : value)
            if (c == L'\t' || c == L'\r' || c == L'\n')
                c = L' ';
        out += " " + Utf8(node.GetAttributeNameAt(i)) + "=\"" + Escape(value) + "\"";
    }
    out += "\n";
    std::wstring text;
    for (int32_t i = 0; i < node.GetContentCount(); ++i) {
        const NDescription *pChild = node.GetContentAt(i);
        if (pChild->GetTag() == L"!--")
            continue;
        if (pChild->IsTextNode()) {
            for (wchar_t c : Units(pChild->GetText()))
                if (!IsBlank(c))
                    text += c;
            continue;
        }
        TextLine(out, text, nDepth + 1);
        text.clear();
        DumpElement(out, *pChild, nDepth + 1);
    }
    TextLine(out, text, nDepth + 1);
}

// 0 when the file was read without error and its dump written.
int DumpFile(const char *pszInput, const char *pszOutput)
{
    NRawFile file;
    if (file.Open(pszInput, 0x12) != NSL_RESULT_SUCCESS) {
        std::fprintf(stderr, "%s: cannot open\n", pszInput);
        return 1;
    }
    NStreamBuffer stream;
    NSLResult result = stream.ReadFromFile(&file);
    file.Close();
    if (result != NSL_RESULT_SUCCESS) {
        std::fprintf(stderr, "%s: cannot read\n", pszInput);
        return 1;
    }
    std::string messages;
    PeerDescription root(&messages);
    result = root.ReadDescription(stream, 0, NSL_ENCODING_UTF8);
    if (!messages.empty())
        std::fprintf(stderr, "%s:\n%s", pszInput, messages.c_str());
    if (result != NSL_RESULT_SUCCESS) {
        std::fprintf(stderr, "%s: read failed with result %u\n", pszInput, static_cast<unsigned>(result));
        return 1;
    }
    // Text outside the elements is not dumped (see xml_peer_dump.py).
    std::string out;
    for (int32_t i = 0; i < root.GetContentCount(); ++i) {
        const NDescription *pChild = root.GetContentAt(i);
        if (!pChild->GetTag().IsEmpty() && pChild->GetTag() != L"!--")
            DumpElement(out, *pChild, 0);
    }
    std::FILE *pOut = std::fopen(pszOutput, "wb");
    if (pOut == nullptr) {
        std::fprintf(stderr, "%s: cannot create\n", pszOutput);
        return 1;
    }
    const bool bWritten = std::fwrite(out.data(), 1, out.size(), pOut) == out.size();
    if (std::fclose(pOut) != 0 || !bWritten) {
        std::fprintf(stderr, "%s: cannot write\n", pszOutput);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc % 2 != 1) {
        std::fprintf(stderr, "usage: xml_peer_dump IN OUT [IN OUT]...\n");
        return 2;
    }
    qvxInitializeLibrary();
    int nFailed = 0;
    for (int i = 1; i + 1 < argc; i += 2)
        nFailed += DumpFile(argv[i], argv[i + 1]);
    qvxCloseLibrary();
    return nFailed == 0 ? 0 : 1;
}
