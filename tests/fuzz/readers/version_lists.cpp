// Reader of version lists: mutated lists selected for several versions and
// described, their conditions evaluated and their files' sources resolved;
// nothing is downloaded.  A source the list may fetch stays on its server.
#include "fuzz_harness.h"

#include "apps/kgl_version_condition.h"
#include "apps/kgl_version_downloader.h"
#include "common/kovara/ksys_memory_reference_file.h"

#include <cwctype>
#include <string>

namespace {

// Feeds list bytes to a downloader's own version list and, for five fixed versions, selects
// packages, describes each one and resolves the url of each of its child elements against one list
// address. Two properties are checked: the count returned by the selection equals the length of
// the array it filled, and a non-empty resolved source lies on the list's own server. The list has
// to be read before the selection, since the downloader that holds it also does the selecting, and
// bytes that fail to read end the run early.
const wchar_t kListLocation[] = L"http://127.0.0.1:8080/up/list.xml";

Fuzz::Bytes Bytes(const std::string &text)
{
    return Fuzz::Bytes(text.begin(), text.end());
}

// "http://127.0.0.1" and port 8080 (written in any way) before the path,
// read as the fetcher reads it: the authority runs to the first '/'.
bool OnListServer(const wchar_t *pwszSource)
{
    std::wstring text(pwszSource);
    for (wchar_t &c : text)
        c = static_cast<wchar_t>(towlower(c));
    const std::wstring head = L"http://127.0.0.1:";
    // A text shorter than the head is compared as far as it goes and comes out unequal, so no
    // length test is needed first.
    if (text.compare(0, head.size(), head) != 0)
        return false;
    // Everything up to the slash counts as the port, so "8080@host/x" yields "8080@host", which
    // the digit test below rejects.
    size_t nEnd = head.size();
    while (nEnd < text.size() && text[nEnd] != L'/')
        ++nEnd;
    const std::wstring port = text.substr(head.size(), nEnd - head.size());
    // At most six digits keep std::stoi in range, as 999999 fits an int; "008080" still passes and
    // equals 8080.
    if (port.empty() || port.size() > 6 || port.find_first_not_of(L"0123456789") != std::wstring::npos)
        return false;
    return std::stoi(port) == 8080;
}

class VersionListReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "version_lists"; }
    uint32_t SeedNumber() const override { return 0x7E25; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "packages",
            Bytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<versions><package condition=\"version &lt; 120\" "
                  "version=\"120\" display_name=\"A\" description=\"d\"><file path=\"a.dat\" url=\"a.bin\" "
                  "size=\"9\" crc32=\"CBF43926\"/><file path=\"sub\\b.dat\" url=\"http://127.0.0.1:8080/b\"/>"
                  "</package><package condition=\"version &gt;= 100 &amp;&amp; !(version == 105) || "
                  "(version != 3)\" version=\"7\"><file path=\"..\\c\" url=\"file:///c:/x\"/></package>"
                  "</versions>")));
        seeds.push_back(Fuzz::MakeSeed("script", Bytes("<versions><package condition=\"system.exec(1)\"/>"
                                                       "<other/><package condition=\"((1))\"/></versions>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::KGLVersionDownloader downloader;
        KSystem::KMemoryReferenceFile file;
        file.AttachMemory(const_cast<uint8_t *>(input.data()), static_cast<uint32_t>(input.size()));
        if (downloader.GetVersionList().ReadDocument(file, &downloader.GetVersionList()) != 0)
            return;
        // Read with the precedence of C, the first seed's second condition fails only at 3: 105
        // fails the left side but passes "version != 3", while 3 fails both.
        for (int64_t nVersion : {int64_t(0), int64_t(3), int64_t(105), int64_t(119), int64_t(-1)}) {
            KSystem::KArray<KSystem::KXMLDocument *> packages;
            const int nCount = downloader.SelectPackages(packages, nVersion);
            check.Expect(nCount == static_cast<int>(packages.GetLength()), "the count differs from the array");
            for (uint32_t i = 0; i < packages.GetLength(); ++i) {
                KovaraGL::KGLVersionDownloader::PackageInfo info;
                KovaraGL::KGLVersionDownloader::GetPackageInfo(packages[i], info);
                for (uint32_t j = 0; j < packages[i]->GetChildCount(); ++j) {
                    KSystem::KXMLDocument *pFile = packages[i]->GetChildAt(j);
                    const KSystem::KString strURL = pFile->GetAttrString(L"url", L"");
                    const KSystem::KString strSource =
                        KovaraGL::KGLVersionDownloader::ResolveSourceURL(kListLocation, strURL.GetBuffer());
                    // An empty result names no source, so there is no server to compare.
                    if (strSource.GetLength() != 0)
                        check.Expect(OnListServer(strSource.GetBuffer()), "a source off the list's server");
                }
            }
        }
    }
};

Fuzz::Registration<VersionListReader> s_versionLists;

} // namespace
