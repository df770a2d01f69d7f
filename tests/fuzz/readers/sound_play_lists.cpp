// Reader of sound play lists: mutated ".xml"/".wpl" lists read into a play
// list and stepped through every play order on a channel (no entry names a
// real file, so each entry's player fails to open and the next frame moves
// on).  Whatever the bytes, the list stays within its caps and the steps
// stay on its entries or end it.
#include "fuzz_harness.h"

#include "common/calvoria/cgl_sound_processor.h"
#include "common/kovara/ksys_memory_reference_file.h"

#include <memory>
#include <string>

namespace {

class SoundPlayListReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "sound_play_lists"; }
    uint32_t SeedNumber() const override { return 0x5A1D; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<smil><head/><body><seq "
                                 "play_order=\"reverse\"><media src=\"bgm\\a.qma\"/><media/><note/>"
                                 "<media src=\"b.wav\"/><media src=\"\xE6\x9B\xB2.qma\"/></seq></body></smil>";
        seeds.push_back(Fuzz::MakeSeed("list", Fuzz::Bytes(text.begin(), text.end())));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KXMLDocument document;
        KSystem::KMemoryReferenceFile file;
        file.AttachMemory(const_cast<uint8_t *>(input.data()), static_cast<uint32_t>(input.size()));
        if (document.ReadDocument(file, &document) != 0)
            return;
        typedef CalvoriaGL::CGLSoundProcessor Sound;
        std::unique_ptr<Sound::PlayList> pList(new Sound::PlayList);
        const bool bRead = pList->Read(&document, nullptr);
        check.Expect(bRead || !check.Intact(), "the seed's list is refused");
        if (!bRead)
            return;
        check.Expect(pList->GetCount() <= Sound::maxPlayListEntries, "a list above the cap");
        check.Expect(!check.Intact() || (pList->GetCount() == 3 && pList->m_nPlayOrder == 1),
                     "the seed's entries were not read");
        for (const auto &pName : pList->m_arrayFiles)
            check.Expect(pName != nullptr && pName->GetLength() <= Sound::maxNameLength, "an entry above the cap");
        const uint32_t nCount = pList->GetCount();
        for (int32_t nOrder = 0; nOrder <= 3; ++nOrder) {
            for (int32_t nLoop = 0; nLoop <= 1; ++nLoop) {
                Sound::SoundChannel channel;
                channel.m_pPlayList = new Sound::PlayList;
                for (const auto &pName : pList->m_arrayFiles)
                    channel.m_pPlayList->m_arrayFiles.emplace_back(new KSystem::KString(*pName));
                channel.m_pPlayList->m_nPlayOrder = nOrder;
                channel.m_nLoop = nLoop;
                channel.Play();
                for (int nStep = 0; nStep < 8 && channel.IsChannelPlaying(); ++nStep) {
                    check.Expect(nCount == 0 || nOrder == 3 || channel.m_iCurrent < nCount, "a step left the list");
                    channel.PlayNextEntry();
                }
                check.Expect(nCount != 0 || !channel.IsChannelPlaying(), "an empty list plays");
            }
        }
    }
};

Fuzz::Registration<SoundPlayListReader> s_soundPlayLists;

} // namespace
