// The object save stream: 100,000 small records written into a smart
// buffer and read back, in MB/s against memcpy of the same bytes in the same
// run; and creation by class name (NewObject) against a std::map of the same
// UTF-16 names calling the same creation functions.  Each side runs a few
// rounds and the best time counts; the ratios are engine time / reference
// time.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_object.h"
#include "common/kovaragl/kgl_registration.h"

#include "bench/bench_timing.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace Bench {

// Two 32-bit words of body.
class Small : public KovaraGL::KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(Small)

public:
    static NSLObject *CreateObject() { return new Small; }
    int SaveObject(KSystem::KFileInterface *pStream) override
    {
        return pStream->Write(m_nWords, sizeof(m_nWords)) == sizeof(m_nWords) ? 0 : 1;
    }
    int LoadObject(KSystem::KFileInterface *pStream) override
    {
        return pStream->Read(m_nWords, sizeof(m_nWords)) == sizeof(m_nWords) ? 0 : 1;
    }
    uint32_t m_nWords[2] = {1, 2};
};
NSL_IMPLEMENT_DYNCREATE_CLASS(Bench::Small, KovaraGL::KGLObject)

const bool g_bRegistered = [] {
    KovaraGL::RegisterClassOf<Small>();
    return true;
}();

} // namespace Bench

namespace {

constexpr int kRecords = 100000;
constexpr int kRounds = 5;
constexpr int kNames = 171;
constexpr int kLookUps = 200000;

} // namespace

int main()
{
    // Records.
    KSystem::KSmartBuffer buffer;
    Bench::Small object;
    const double writeSeconds = BestOf(kRounds, [&] {
        buffer.Seek(0, 0);
        for (int i = 0; i < kRecords; ++i)
            KovaraGL::KGLObject::WriteObject(&object, &buffer);
    });
    const uint32_t nBytes = (uint32_t)buffer.GetLength();
    int nRead = 0;
    const double readSeconds = BestOf(kRounds, [&] {
        buffer.Seek(0, 0);
        nRead = 0;
        for (int i = 0; i < kRecords; ++i)
        {
            KovaraGL::KGLObject *pObject = KovaraGL::KGLObject::ReadObject(&buffer);
            nRead += pObject != nullptr;
            delete pObject;
        }
    });
    std::vector<uint8_t> source(nBytes, 0x5A), target(nBytes);
    const double copySeconds = BestOf(kRounds, [&] { std::memcpy(target.data(), source.data(), nBytes); });
    const double mb = nBytes / 1e6;
    std::printf("records: %d of %u bytes in all, %d read back\n", kRecords, nBytes, nRead);
    std::printf("write %.1f MB/s, read %.1f MB/s, memcpy %.1f MB/s\n", mb / writeSeconds, mb / readSeconds,
                mb / copySeconds);
    std::printf("ratio write/memcpy %.1f, read/memcpy %.1f\n", writeSeconds / copySeconds, readSeconds / copySeconds);

    // Creation by name.
    std::vector<std::wstring> names;
    std::map<std::u16string, KovaraGL::NewObjectFunc> reference;
    for (int i = 0; i < kNames; ++i)
    {
        char szName[64];
        std::snprintf(szName, sizeof(szName), "Bench::Registered%03d", i);
        KovaraGL::KGLObject::AddNewObjectFunc(szName, &Bench::Small::CreateObject);
        std::wstring name(szName, szName + std::strlen(szName));
        reference[std::u16string(name.begin(), name.end())] = &Bench::Small::CreateObject;
        names.push_back(name);
    }
    std::vector<std::u16string> keys;
    for (const std::wstring &name : names)
        keys.emplace_back(name.begin(), name.end());
    const double engineSeconds = BestOf(kRounds, [&] {
        for (int i = 0; i < kLookUps; ++i)
            delete KovaraGL::KGLObject::NewObject(names[i % kNames].c_str());
    });
    const double mapSeconds = BestOf(kRounds, [&] {
        for (int i = 0; i < kLookUps; ++i)
        {
            auto found = reference.find(keys[i % kNames]);
            if (found != reference.end())
                delete found->second();
        }
    });
    std::printf("NewObject %.0f ns, std::map %.0f ns per creation; ratio %.2f\n", engineSeconds / kLookUps * 1e9,
                mapSeconds / kLookUps * 1e9, engineSeconds / mapSeconds);
    return nRead == kRecords ? 0 : 1;
}
