// Reader of rename lists: mutated lists loaded as pending replacements,
// written out again and reloaded, which must give the same replacements.
#include "fuzz_harness.h"

#include "apps/kgl_launcher_application.h"
#include "apps/kgl_version_downloader.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_smart_buffer.h"

#include <string>

namespace {

// Tests rename lists from two sides. The parsed list first goes through the launcher's filter, and
// each replacement kept must pass the launcher's own rule for C:\App. The same list, unfiltered,
// is then loaded into a downloader, appended to a new document, serialised, parsed and loaded into
// a second downloader, whose pending replacements must match the first's in number, order and
// text. Input that does not parse ends the read quietly, and so does a refused list, provided it
// left nothing pending.
class RenameListReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "rename_lists"; }
    uint32_t SeedNumber() const override { return 0x3E4A; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The note element puts a child that is no rename between the two renames, and the second
        // rename uses bare names without a folder.
        const std::string text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<list><rename old=\"C:\\App\\a.dat.tmp\" "
            "new=\"C:\\App\\a.dat\"/><note/><rename old=\"b.000\" new=\"b\"/></list>";
        seeds.push_back(Fuzz::MakeSeed("two", Fuzz::Bytes(text.begin(), text.end())));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KXMLDocument document;
        KSystem::KMemoryReferenceFile file;
        file.AttachMemory(const_cast<uint8_t *>(input.data()), static_cast<uint32_t>(input.size()));
        if (document.ReadDocument(file, &document) != 0)
            return;
        // The launcher's confinement: what it keeps obeys its rule.
        KSystem::KXMLDocument filtered;
        KovaraGL::KGLLauncherApplication::FilterRenameList(filtered, document.GetChild(L"list"), L"C:\\App");
        for (uint32_t i = 0; i < filtered.GetChildCount(); ++i) {
            KSystem::KXMLDocument *pRename = filtered.GetChildAt(i);
            const KSystem::KString strOld = pRename->GetAttrString(L"old", L"");
            const KSystem::KString strNew = pRename->GetAttrString(L"new", L"");
            // A null buffer is passed on as an empty text, so the rule gets a readable pointer for
            // both names.
            check.Expect(KovaraGL::KGLLauncherApplication::IsAllowedReplacement(
                             strOld.GetBuffer() != nullptr ? strOld.GetBuffer() : L"",
                             strNew.GetBuffer() != nullptr ? strNew.GetBuffer() : L"", L"C:\\App"),
                         "the launcher kept a replacement outside its rule");
        }
        KovaraGL::KGLVersionDownloader downloader;
        if (downloader.LoadRenameList(document.GetChild(L"list")) != 0) {
            // Refusal is all or nothing: entries accepted before the bad one may not stay pending.
            check.Expect(!downloader.HasPendingReplacements(), "a refused list left replacements");
            return;
        }
        KSystem::KXMLDocument written;
        downloader.AppendRenameList(written.GetOrAddElement(L"list"));
        KSystem::KSmartBuffer buffer;
        check.Expect(written.WriteDocument(buffer) == 0, "the list could not be written");
        // Writing leaves the position behind the last byte, so the parse below needs the buffer
        // back at its start.
        buffer.Seek(0, 0);
        KSystem::KXMLDocument reread;
        check.Expect(reread.ReadDocument(buffer, &reread) == 0, "the written list does not read");
        KovaraGL::KGLVersionDownloader again;
        check.Expect(again.LoadRenameList(reread.GetChild(L"list")) == 0, "the written list is refused");
        check.Expect(again.GetPendingReplacements().size() == downloader.GetPendingReplacements().size(),
                     "the reloaded list differs");
        // A failed Expect does not leave this method, so the loop stops at the shorter list: with
        // sizes 2 and 1 only index 0 is compared.
        for (size_t i = 0; i < again.GetPendingReplacements().size() && i < downloader.GetPendingReplacements().size();
             ++i) {
            check.Expect(again.GetPendingReplacements()[i].m_strDestination ==
                                 downloader.GetPendingReplacements()[i].m_strDestination &&
                             again.GetPendingReplacements()[i].m_strTemporary ==
                                 downloader.GetPendingReplacements()[i].m_strTemporary,
                         "a reloaded replacement differs");
        }
    }
};

Fuzz::Registration<RenameListReader> s_renameLists;

} // namespace
