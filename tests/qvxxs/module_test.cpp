// The executable module: its file form and reader, the peer's fixtures, the
// reader's refusals of damaged files, and the two link steps.
#include <gtest/gtest.h>

#include "module_peer_fixtures.h"
#include "support/guard_page_allocator.h"
#include "support/module_file_writer.h"

#include "base/nsl_little_endian.h"

#include <algorithm>
#include <cstring>
#include <functional>

using namespace NXSKovara2;
using qvxxs_test::Bytes;

namespace {

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void Put32(Bytes &bytes, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

OffsetList *Offsets(std::initializer_list<uint32_t> values)
{
    OffsetList *pList = new OffsetList;
    for (uint32_t v : values)
        pList->Add(v);
    return pList;
}

void AddFunction(ExecutableModule &module, const wchar_t *pwszName, uint32_t nStart, int32_t nSize)
{
    FunctionInfo *pInfo = new FunctionInfo;
    pInfo->nAttributes = FunctionInfo::attributeCompile;
    pInfo->nStart = nStart;
    pInfo->nSize = nSize;
    module.GetFunctions().Set(pwszName, KSystem::KString::TextLength(pwszName), pInfo);
}

void AddSymbol(ExecutableModule &module, const wchar_t *pwszName, uint32_t nOffset, uint32_t nHandle)
{
    SymbolInfo *pInfo = new SymbolInfo{7, 8, {nOffset, nHandle}};
    module.GetSymbols().Set(pwszName, KSystem::KString::TextLength(pwszName), pInfo);
}

// A module with something in every list, its code 64 bytes.
void BuildSample(ExecutableModule &module)
{
    ASSERT_EQ(0, module.GetCodeImage().Allocate(64, 0));
    for (uint32_t i = 0; i < 64; ++i)
        module.GetCodeImage().GetData()[i] = static_cast<uint8_t>(0x80 + i);
    ASSERT_EQ(0, module.GetGlobalImage().Allocate(5, 0));
    std::memcpy(module.GetGlobalImage().GetData(), "glob!", 5);
    ASSERT_EQ(0, module.GetConstantImage().Allocate(2, 0));
    module.GetHeader().nMainEntry = 8;
    module.GetHeader().nStaticInitializer = 0;
    module.GetInitializers().Add(16);
    module.GetFinalizers().Add(24);
    module.GetClassNames().Append(L"KSystem::Buffer", 15);
    module.GetNativeNames().Append(L"KSystem::Thread::Wait", 21);
    AddFunction(module, L"main", 8, 40);
    AddFunction(module, L"init", 0, 8);
    AddSymbol(module, L"gCount", 4, 0x04000000u);
    module.GetRelocations(0).Add(0);
    module.GetRelocations(2).Add(48);
    module.GetClassReferences().Add(20);
    module.GetNativeReferences().Add(60);
    module.GetExternalFunctions().Set(L"Other", 5, Offsets({32}));
    module.GetExternalSymbols(1).Set(L"gOther", 6, Offsets({40}));
    module.SetLinkFlags(ExecutableModule::linkExternalFunctions);
}

// The top-level chunks of a module file (after the 64-byte header).
std::vector<Bytes> SplitChunks(const Bytes &file)
{
    std::vector<Bytes> chunks;
    size_t at = 64;
    while (at + 16 <= file.size()) {
        const size_t n = static_cast<size_t>(nsl::GetU32(file.data() + at + 8)) + 16;
        chunks.emplace_back(file.begin() + at, file.begin() + at + n);
        at += n;
    }
    return chunks;
}

Bytes Join(const Bytes &file, const std::vector<Bytes> &chunks)
{
    Bytes out(file.begin(), file.begin() + 64);
    for (const Bytes &chunk : chunks)
        out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

Bytes Chunk(const char *pszId, const Bytes &body)
{
    Bytes out(8, ' ');
    std::memcpy(out.data(), pszId, std::min<size_t>(8, std::strlen(pszId)));
    Put32(out, static_cast<uint32_t>(body.size()));
    Put32(out, 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes EmptyFile()
{
    ExecutableModule module;
    const Bytes full = qvxxs_test::ModuleFileBytes(module);
    return Bytes(full.begin(), full.begin() + 64);
}

Bytes PeerBytes(int nIndex)
{
    const qvxxs_peer::Fixture &f = qvxxs_peer::kFixtures[nIndex];
    return Bytes(f.pBytes, f.pBytes + f.nSize);
}

} // namespace

TEST(ExecutableModule, ReaderTable)
{
    qvxxs_test::GuardPageScope guard;
    const std::string empty = qvxxs_test::DumpModule(ExecutableModule());
    {
        // No chunks: success and an empty module.
        ExecutableModule module;
        EXPECT_EQ(0, qvxxs_test::ReadModuleBytes(module, EmptyFile()));
        EXPECT_EQ(empty, qvxxs_test::DumpModule(module));
        // A wrong signature or a short container header.
        Bytes wrong = EmptyFile();
        wrong[0] = 'X';
        EXPECT_EQ(1, qvxxs_test::ReadModuleBytes(module, wrong));
        const Bytes header = EmptyFile();
        EXPECT_EQ(1, qvxxs_test::ReadModuleBytes(module, Bytes(header.begin(), header.begin() + 63)));
        EXPECT_EQ(1, module.ReadModule(nullptr));
    }
    {
        // A 24-byte header leaves the last three words at -1.
        Bytes body;
        for (uint32_t w : {9u, 8u, 7u, 6u, 5u, 4u})
            Put32(body, w);
        const Bytes file = EmptyFile() + Chunk("header", body);
        ExecutableModule module;
        ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(module, file));
        EXPECT_EQ(5u, module.GetHeader().nStackSize);
        EXPECT_EQ(4u, module.GetHeader().nHeapSize);
        EXPECT_EQ(-1, module.GetHeader().nMainEntry);
        EXPECT_EQ(-1, module.GetHeader().nStaticInitializer);
        EXPECT_EQ(0xFFFFFFFFu, module.GetHeader().nWord32);
    }
    {
        // The same chunks in three orders, and an unknown chunk among them,
        // give the same module.
        ExecutableModule sample;
        BuildSample(sample);
        const Bytes file = qvxxs_test::ModuleFileBytes(sample);
        std::vector<Bytes> chunks = SplitChunks(file);
        ASSERT_EQ(12u, chunks.size());
        const std::string expected = qvxxs_test::DumpModule(sample);
        std::vector<Bytes> reversed(chunks.rbegin(), chunks.rend());
        std::vector<Bytes> rotated = chunks;
        std::rotate(rotated.begin(), rotated.begin() + 5, rotated.end());
        std::vector<Bytes> withUnknown = chunks;
        withUnknown.insert(withUnknown.begin() + 3, Chunk("zzzzzzzz", Bytes(33, 0xEE)));
        for (const auto *pOrder : {&chunks, &reversed, &rotated, &withUnknown}) {
            ExecutableModule module;
            ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(module, Join(file, *pOrder)));
            EXPECT_EQ(expected, qvxxs_test::DumpModule(module));
        }
    }
    {
        // A repeated chunk: an image is replaced, a list appended.
        Bytes names;
        Put32(names, 1);
        Put32(names, 1);
        names.insert(names.end(), {'A', 0});
        Bytes init;
        Put32(init, 1);
        Put32(init, 2);
        Put32(init, 0);
        const Bytes file = EmptyFile() + Chunk("image", Bytes(10, 1)) + Chunk("classinf", names) +
                           Chunk("initnfnc", init) + Chunk("image", Bytes(4, 2)) + Chunk("classinf", names) +
                           Chunk("initnfnc", init);
        ExecutableModule module;
        ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(module, file));
        EXPECT_EQ(4u, module.GetCodeImage().GetLength());
        EXPECT_EQ(2, module.GetCodeImage().GetData()[3]);
        EXPECT_EQ(2u, module.GetClassNames().GetLength());
        EXPECT_EQ(0, module.GetClassNames().Find(L"A", 1));
        ASSERT_EQ(2u, module.GetInitializers().GetLength());
        EXPECT_EQ(2u, module.GetInitializers()[1]);
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

TEST(ExecutableModule, PeerFixturesLoadToTheirDescriptions)
{
    qvxxs_test::GuardPageScope guard;
    for (const qvxxs_peer::Fixture &fixture : qvxxs_peer::kFixtures) {
        SCOPED_TRACE(fixture.pszName);
        ExecutableModule module;
        ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(module, Bytes(fixture.pBytes, fixture.pBytes + fixture.nSize)));
        EXPECT_EQ(fixture.pszDump, qvxxs_test::DumpModule(module));
        // The test writer's form of it loads back to the same module.
        ExecutableModule again;
        ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(again, qvxxs_test::ModuleFileBytes(module)));
        EXPECT_EQ(fixture.pszDump, qvxxs_test::DumpModule(again));
    }
    {
        // The first fixture: two "nakedfnc" sub-chunks append in order, a
        // duplicate class name stays, the shorter of a prefix pair sorts first.
        ExecutableModule module;
        ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(module, PeerBytes(0)));
        ASSERT_EQ(3u, module.GetNativeNames().GetLength());
        EXPECT_TRUE(*module.GetNativeNames().GetAt(2) == L"x");
        ASSERT_EQ(3u, module.GetNativeReferences().GetLength());
        EXPECT_EQ(44u, module.GetNativeReferences()[2]);
        EXPECT_EQ(3u, module.GetClassNames().GetLength());
        EXPECT_EQ(0, module.GetClassNames().Find(L"KSystem::Buffer", 15));
        EXPECT_TRUE(module.GetFunctions().GetAt(0)->name == L"ma");
        EXPECT_TRUE(module.GetFunctions().GetAt(1)->name == L"main");
        ASSERT_EQ(2u, module.GetFunctions().GetValueAt(1)->arrayExtras.GetLength());
    }
    {
        // Without flag 8: three arrays and three lists; list 0 and the
        // external functions empty; no header chunk keeps the defaults.
        ExecutableModule module;
        ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(module, PeerBytes(1)));
        EXPECT_EQ(0u, module.GetRelocations(0).GetLength());
        EXPECT_EQ(0u, module.GetExternalFunctions().GetLength());
        EXPECT_EQ(1u, module.GetExternalSymbols(0).GetLength());
        EXPECT_EQ(1u, module.GetExternalSymbols(1).GetLength());
        EXPECT_EQ(257u, module.GetHeader().nWord8);
        EXPECT_EQ(4096u, module.GetHeader().nStackSize);
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

TEST(ExecutableModule, FindFunctionAt)
{
    ExecutableModule module;
    ASSERT_EQ(0, module.GetCodeImage().Allocate(100, 0));
    AddFunction(module, L"b", 10, 20);
    AddFunction(module, L"a", 0, -1);
    AddFunction(module, L"c", 15, 10);
    AddFunction(module, L"d", 40, -2);
    const FunctionInfo *pInfo = nullptr;
    const struct
    {
        uint32_t nOffset;
        const wchar_t *pwszName;
    } cases[] = {{0, nullptr}, {9, nullptr}, {10, L"b"}, {17, L"b"}, {29, L"b"}, {30, nullptr}, {40, nullptr}};
    for (const auto &c : cases) {
        const KSystem::KString *pName = module.FindFunctionAt(c.nOffset, &pInfo);
        if (c.pwszName == nullptr) {
            EXPECT_EQ(nullptr, pName) << c.nOffset;
        } else {
            ASSERT_NE(nullptr, pName) << c.nOffset;
            EXPECT_TRUE(*pName == c.pwszName) << c.nOffset;
            EXPECT_EQ(10u, pInfo->nStart);
        }
    }
}

TEST(ExecutableModule, DamagedFilesAreRefused)
{
    qvxxs_test::GuardPageScope guard(ExecutableModule::MaxImageLength);
    {
    ExecutableModule sample;
    BuildSample(sample);
    const Bytes file = qvxxs_test::ModuleFileBytes(sample);
    ASSERT_FALSE(file.empty());
    {
        ExecutableModule module;
        ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(module, file));
    }
    // Every prefix: refused or a module whose offsets all lie in its code.
    for (size_t n = 0; n <= file.size(); ++n) {
        ExecutableModule module;
        const int nResult = qvxxs_test::ReadModuleBytes(module, Bytes(file.begin(), file.begin() + n));
        EXPECT_TRUE(nResult == 1 || module.CheckCodeOffsets() == 0) << n;
    }

    // Edits of single fields of the sample, found by their chunk.
    const std::vector<Bytes> chunks = SplitChunks(file);
    auto edit = [&](const char *pszId, size_t nAt, uint32_t nValue) {
        std::vector<Bytes> copy = chunks;
        for (Bytes &chunk : copy) {
            if (std::memcmp(chunk.data(), pszId, std::strlen(pszId)) == 0) {
                nsl::PutU32(chunk.data() + 16 + nAt, nValue);
                return Join(file, copy);
            }
        }
        ADD_FAILURE() << pszId;
        return file;
    };
    // Offsets inside the chunk bodies of the sample (see the writer's order).
    const size_t classCount = 0, initCount = 0, funcCount = 0, funcStart = 4 + 4, funcSize = 4 + 8;
    // linkex64: flags, list1 {0}, list2 {1, 48}, list3 {0}, list0 {1, 0}, ...
    const size_t relocation2 = 4 + 4 + 4, relocation0 = 4 + 4 + 8 + 4 + 4;
    struct Case
    {
        const char *pszWhat;
        Bytes bytes;
        int nResult;
    };
    const uint32_t nCode = 64;
    std::vector<Case> cases = {
        {"class count 0x7FFFFFFF", edit("classinf", classCount, 0x7FFFFFFF), 1},
        {"class count 0xFFFFFFFF", edit("classinf", classCount, 0xFFFFFFFF), 1},
        {"initializer count 0x7FFFFFFF", edit("initnfnc", initCount, 0x7FFFFFFF), 1},
        {"function count 0xFFFFFFFF", edit("funcinfo", funcCount, 0xFFFFFFFF), 1},
        {"name length 0x7FFFFFFF", edit("classinf", 4, 0x7FFFFFFF), 1},
        {"native count 0xFFFFFFFF", edit("impnativ", 16, 0xFFFFFFFF), 1},
        {"relocation at the image end", edit("linkex64", relocation2, nCode - 8), 0},
        {"relocation past the image end", edit("linkex64", relocation2, nCode - 7), 1},
        {"relocation 0 far away", edit("linkex64", relocation0, 0x7FFFFFF0), 1},
        {"class reference at the end", edit("refclass", 4, nCode - 4), 0},
        {"class reference past the end", edit("refclass", 4, nCode - 3), 1},
        {"native reference past the end", edit("impnativ", 16 + 4 + 4 + 42 + 4, nCode), 1},
        {"function size -2", edit("funcinfo", funcSize, 0xFFFFFFFE), 0},
        {"function past the image", edit("funcinfo", funcSize, nCode + 1), 1},
        {"function start + size wrapping", edit("funcinfo", funcStart, 0xFFFFFFF0), 1},
        {"main entry -2", edit("header", 24, 0xFFFFFFFE), 1},
        {"main entry at the end", edit("header", 24, nCode), 1},
        {"static initializer -1", edit("header", 28, 0xFFFFFFFF), 0},
        {"finalizer past the end", edit("initnfnc", 4 + 4 + 4, nCode), 1},
    };
    {
        // A chunk claiming more than the file holds.
        std::vector<Bytes> copy = chunks;
        nsl::PutU32(copy.back().data() + 8, 0x1000);
        cases.push_back({"chunk length past the file", Join(file, copy), 1});
        nsl::PutU32(copy.back().data() + 12, 1);
        cases.push_back({"chunk length above 4 GiB", Join(file, copy), 1});
        // An image above the cap, with the bytes there.
        cases.push_back(
            {"image above 64 MiB", EmptyFile() + Chunk("image", Bytes(ExecutableModule::MaxImageLength + 16, 0)), 1});
        cases.push_back({"trailing bytes", file + Bytes(5, 0), 1});
    }
    for (const Case &c : cases) {
        ExecutableModule module;
        EXPECT_EQ(c.nResult, qvxxs_test::ReadModuleBytes(module, c.bytes)) << c.pszWhat;
    }
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

TEST(ExecutableModule, LinkTable)
{
    ExecutableModule module;
    ASSERT_EQ(0, module.GetCodeImage().Allocate(48, 0));
    uint8_t *pCode = module.GetCodeImage().GetData();
    std::memset(pCode, 0, 48);
    // Addresses with their table numbers set and junk in the index bits.
    nsl::PutU32(pCode + 4, 0x05ABCDEFu);
    nsl::PutU32(pCode + 12, 0x01000000u);
    nsl::PutU32(pCode + 20, 0xFFFFFFFFu);
    module.GetRelocations(1).Add(0);
    module.GetRelocations(2).Add(8);
    module.GetRelocations(3).Add(16);
    module.GetRelocations(3).Add(44); // outside: skipped
    // Class positions 0, 1 (= the count: unchanged), 7 (beyond).
    module.GetClassNames().Append(L"Window", 6);
    nsl::PutU32(pCode + 24, 0);
    nsl::PutU32(pCode + 28, 1);
    nsl::PutU32(pCode + 32, 7);
    module.GetClassReferences().Add(24);
    module.GetClassReferences().Add(28);
    module.GetClassReferences().Add(32);
    module.GetNativeNames().Append(L"B", 1);
    module.GetNativeNames().Append(L"A", 1);
    nsl::PutU32(pCode + 36, 1);
    nsl::PutU32(pCode + 40, 0);
    module.GetNativeReferences().Add(36);
    module.GetNativeReferences().Add(40);
    AddSymbol(module, L"s1", 0, 0x04FFFFFFu);
    AddSymbol(module, L"s2", 8, 0x06000000u);

    NameList classes, natives;
    classes.Add(L"Thread", 6);
    classes.Add(L"Buffer", 6);
    natives.Add(L"A", 1);
    EXPECT_EQ(2, module.Link(0x123, &classes, &natives));
    EXPECT_EQ(0x123, module.GetModuleIndex());
    EXPECT_EQ(0x05000123u, nsl::GetU32(pCode + 4));
    EXPECT_EQ(0x01000123u, nsl::GetU32(pCode + 12));
    EXPECT_EQ(0xFF000123u, nsl::GetU32(pCode + 20));
    EXPECT_EQ(2u, nsl::GetU32(pCode + 24)); // "Window" appended to the registry
    EXPECT_EQ(1u, nsl::GetU32(pCode + 28));
    EXPECT_EQ(7u, nsl::GetU32(pCode + 32));
    EXPECT_EQ(3u, classes.GetLength());
    EXPECT_EQ(0u, nsl::GetU32(pCode + 36)); // "A" is the registry's 0
    EXPECT_EQ(1u, nsl::GetU32(pCode + 40)); // "B" appended as 1
    EXPECT_EQ(0x04000123u, module.GetSymbols().Find(L"s1")->address.nHandle);
    EXPECT_EQ(0x06000123u, module.GetSymbols().Find(L"s2")->address.nHandle);

    // A second module reuses the registry's indexes.
    ExecutableModule second;
    ASSERT_EQ(0, second.GetCodeImage().Allocate(8, 0));
    nsl::PutU32(second.GetCodeImage().GetData(), 0);
    nsl::PutU32(second.GetCodeImage().GetData() + 4, 0);
    second.GetClassNames().Append(L"Window", 6);
    second.GetNativeNames().Append(L"B", 1);
    second.GetClassReferences().Add(0);
    second.GetNativeReferences().Add(4);
    EXPECT_EQ(0, second.Link(1, &classes, &natives));
    EXPECT_EQ(2u, nsl::GetU32(second.GetCodeImage().GetData()));
    EXPECT_EQ(1u, nsl::GetU32(second.GetCodeImage().GetData() + 4));
    EXPECT_EQ(3u, classes.GetLength());
    EXPECT_EQ(2u, natives.GetLength());
}

TEST(ExecutableModule, LinkExternals)
{
    ExecutableModule first, second, third;
    for (ExecutableModule *pModule : {&first, &second, &third}) {
        ASSERT_EQ(0, pModule->GetCodeImage().Allocate(32, 0));
        std::memset(pModule->GetCodeImage().GetData(), 0xCC, 32);
    }
    AddFunction(first, L"Shared", 4, 4);
    AddFunction(second, L"Shared", 12, 4);
    AddFunction(second, L"Own", 20, 4);
    AddSymbol(first, L"gValue", 0x30, 0x04000000u);
    AddSymbol(second, L"gValue", 0x40, 0x04000001u);
    // The second module asks for both functions, a symbol and two unknowns.
    second.GetExternalFunctions().Set(L"Shared", 6, Offsets({0}));
    second.GetExternalFunctions().Set(L"Own", 3, Offsets({8}));
    second.GetExternalFunctions().Set(L"Missing", 7, Offsets({16}));
    second.GetExternalSymbols(2).Set(L"gValue", 6, Offsets({24}));
    second.GetExternalSymbols(0).Set(L"gNone", 5, Offsets({24}));
    // The first module asks for what only the third defines.
    first.GetExternalFunctions().Set(L"Late", 4, Offsets({0}));
    AddFunction(third, L"Late", 0, 4);

    KSystem::KPointerArray<ExecutableModule> modules;
    modules.Add(&first);
    EXPECT_EQ(1, first.Link(0, nullptr, nullptr));
    EXPECT_EQ(1, first.LinkExternals(modules));
    modules.Add(nullptr); // an empty place
    modules.Add(&second);
    second.Link(2, nullptr, nullptr);
    EXPECT_EQ(2, second.LinkExternals(modules));
    const uint8_t *pCode = second.GetCodeImage().GetData();
    EXPECT_EQ(4u, nsl::GetU32(pCode));            // the lower index wins
    EXPECT_EQ(0x01000000u, nsl::GetU32(pCode + 4));
    EXPECT_EQ(20u, nsl::GetU32(pCode + 8));       // resolved against itself
    EXPECT_EQ(0x01000002u, nsl::GetU32(pCode + 12));
    EXPECT_EQ(0xCCCCCCCCu, nsl::GetU32(pCode + 16)); // unresolved: unchanged
    EXPECT_EQ(0x30u, nsl::GetU32(pCode + 24));
    EXPECT_EQ(0x04000000u, nsl::GetU32(pCode + 28));
    modules.Add(&third);
    third.Link(3, nullptr, nullptr);
    EXPECT_EQ(0, third.LinkExternals(modules));
    // The earlier module is not re-resolved by a later attach.
    EXPECT_EQ(0xCCCCCCCCu, nsl::GetU32(first.GetCodeImage().GetData()));
}

TEST(ExecutableModule, ReleaseKeepsHeaderIndexAndProvider)
{
    ExecutableModule module;
    BuildSample(module);
    module.SetModuleIndex(4);
    module.Release();
    EXPECT_EQ(4, module.GetModuleIndex());
    EXPECT_EQ(8, module.GetHeader().nMainEntry);
    const std::string dump = qvxxs_test::DumpModule(module);
    ExecutableModule empty;
    empty.GetHeader() = module.GetHeader();
    EXPECT_EQ(qvxxs_test::DumpModule(empty), dump);
}
