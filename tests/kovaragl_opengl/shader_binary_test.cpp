// The program-binary cache: a file written by an independent peer loads
// and saves back byte for byte, damaged files are refused as the format
// says (lengths beyond the file are never believed), a short write fails
// the save and keeps the library modified, and the library's binaries are
// replaced, removed and found by name and kind.
#include "win32/kovaragl/opengl/k3d_shader_binary.h"

#include "base/nsl_debug_output.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "tests/kovaragl_opengl/shader_peer_fixtures.h"
#include "tests/support/codec/code_stream_helpers.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

using CodecTest::MemoryInput;
using CodecTest::MemoryOutput;
using KovaraGL::K3DShaderBinary;
using KovaraGL::K3DShaderBinaryLibrary;

namespace {

typedef std::vector<uint8_t> Bytes;

using nolvix_test::TraceCapture;

// A seekable file over the bytes, position 0.
struct ByteFile
{
    // The empty case is left out because data() of an empty vector may be null, which memcpy must
    // not be given even for zero bytes.
    explicit ByteFile(const Bytes &bytes)
    {
        file.Resize((uint32_t)bytes.size());
        if (!bytes.empty())
            std::memcpy(file.GetBuffer(), bytes.data(), bytes.size());
    }
    KSystem::KByteBuffer file;
};

// Little builders of cache files.
void Word(Bytes &out, uint32_t value)
{
    // Lowest byte first: 0x100 becomes 00 01 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back((uint8_t)(value >> (8 * i)));
}

// Two bytes per character, low byte first, with no terminator; the reader knows the length only
// from the count written before the text.
void Units(Bytes &out, const std::wstring &text)
{
    for (wchar_t c : text)
    {
        out.push_back((uint8_t)c);
        out.push_back((uint8_t)(c >> 8));
    }
}

// Four header words give the name's length in units, the format's size in bytes, the binary's size
// and the property block's length in units. The name, the 16 format bytes with the kind as their
// first word, and the binary follow. Record(out, L"first", 1, 4) makes 16 + 10 + 16 + 4 = 46
// bytes.
void Record(Bytes &out, const std::wstring &name, uint32_t kind, uint32_t binarySize)
{
    Word(out, (uint32_t)name.size());
    Word(out, 16);
    Word(out, binarySize);
    Word(out, 0);
    Units(out, name);
    Word(out, kind);
    Word(out, 0);
    Word(out, 0x100);
    Word(out, 0);
    out.insert(out.end(), binarySize, 0x5A);
}

// The number of driver records is stored here, but the number of binaries is not: their list runs
// until a record cannot be read.
Bytes Head(uint32_t version, uint32_t nDrivers)
{
    Bytes out;
    Word(out, version);
    Word(out, nDrivers);
    return out;
}

Bytes Fixture()
{
    return Bytes(ShaderPeer::kCacheFile, ShaderPeer::kCacheFile + sizeof ShaderPeer::kCacheFile);
}

// Passes the length explicitly, so a zero character inside the string would show up in a
// comparison, and turns a null buffer into an empty string.
std::wstring Text(const KSystem::KString &str)
{
    return std::wstring(str.GetBuffer() != nullptr ? str.GetBuffer() : L"", str.GetLength());
}

// The kind is not stored separately but is the first word of the format. The fill byte marks the
// binary, so a test can tell which of two with the same name and kind is in the library.
K3DShaderBinary *MakeBinary(const wchar_t *pwszName, uint32_t nKind, uint8_t fill)
{
    auto *pBinary = new K3DShaderBinary;
    const uint32_t format[4] = {nKind, 0, 0x200, 0};
    const uint8_t data[3] = {fill, fill, fill};
    pBinary->SetProgramBinary(format, 16, data, 3);
    pBinary->SetName(pwszName);
    return pBinary;
}

TEST(ShaderBinaryCache, PeerFileLoadsAndSavesBackUnchanged)
{
    ByteFile input(Fixture());
    K3DShaderBinaryLibrary library;
    // Throughout the cache, 0 is success and 1 is failure.
    ASSERT_EQ(0, library.LoadFrom(input.file, ShaderPeer::kCacheVersion));
    EXPECT_FALSE(library.IsModified());

    ASSERT_EQ(2u, library.GetDriverRecordCount());
    K3DShaderBinaryLibrary::DriverRecord *pDriver = library.FindDriverRecord();
    ASSERT_NE(nullptr, pDriver);
    EXPECT_EQ(L"llvmpipe (LLVM 15.0.6, 256 bits)", Text(pDriver->m_strRenderer));
    EXPECT_EQ(L"オルタ", Text(library.GetDriverRecordAt(1)->m_strVendor));
    EXPECT_EQ(0u, library.GetDriverRecordAt(1)->m_strRenderer.GetLength());

    ASSERT_EQ(3u, library.GetBinaryCount());
    K3DShaderBinary *pPhong = library.FindBinary(L"DEFAULT_PHONG", 1);
    ASSERT_NE(nullptr, pPhong);
    uint32_t nSize = 0;
    const uint8_t *pData = pPhong->GetBinaryData(&nSize);
    ASSERT_EQ(40u, nSize);
    // The last of the 40 bytes shows that the data was read to its end and from the right place.
    EXPECT_EQ(39, pData[39]);
    // The two pairs of the block and nothing else.
    EXPECT_EQ(2u, pPhong->GetPropertyCount());
    EXPECT_EQ(16, pPhong->GetIntegerProperty(L"max_bone", -1));
    EXPECT_EQ(L"4", Text(pPhong->GetProperty(L"max_light", L"none")));
    EXPECT_EQ(L"none", Text(pPhong->GetProperty(L"", L"none")));
    // binarySize 0 is taken; the third binary has kind 2.
    K3DShaderBinary *pWater = library.FindBinary(L"custom.water", 1);
    // A binary without data must still be found, so its size alone tells that it is empty.
    ASSERT_NE(nullptr, pWater);
    pWater->GetBinaryData(&nSize);
    EXPECT_EQ(0u, nSize);
    EXPECT_EQ(nullptr, library.FindBinary(L"other.kind", 1));
    EXPECT_NE(nullptr, library.FindBinary(L"other.kind", 2));

    MemoryOutput output;
    ASSERT_EQ(0, library.SaveTo(output, ShaderPeer::kCacheVersion));
    // Comparing whole files also pins the order of drivers, binaries and properties, not only
    // their values.
    EXPECT_EQ(Fixture(), output.m_data);
}

TEST(ShaderBinaryCache, LoadRules)
{
    const Bytes fixture = Fixture();
    Bytes oneBinary = Head(3, 0);
    Record(oneBinary, L"first", 1, 4);

    struct Case
    {
        const char *what;
        Bytes file;
        int nResult;
        uint32_t nBinaries;
        uint32_t nDrivers;
    };
    std::vector<Case> cases;
    // The loop below loads with version 3, which is not the fixture's version. Nothing of the file
    // is taken then, and the result is 1.
    cases.push_back({"other version", fixture, 1, 0, 0});
    Bytes shortHeader = Head(3, 0);
    // Six bytes end in the middle of the second header word.
    shortHeader.resize(6);
    cases.push_back({"short header", shortHeader, 1, 0, 0});
    cases.push_back({"no records", Head(3, 0), 0, 0, 0});
    cases.push_back({"one binary", oneBinary, 0, 1, 0});
    // Each bad header word ends the list at that record.
    for (int nWord = 0; nWord < 6; ++nWord)
    {
        // The name length and the format size may not be 0, and none of the four words may reach
        // 0x1000000. A zero size for the binary or the properties is allowed, so it is not among
        // the cases. The good record "third" after the bad one must not be picked up, hence a
        // count of 1.
        Bytes file = oneBinary;
        Bytes bad;
        Record(bad, L"second", 1, 4);
        const uint32_t values[6] = {0, 0, 0x1000000, 0x1000000, 0x1000000, 0x1000000};
        const int at[6] = {0, 1, 0, 1, 2, 3};
        for (int i = 0; i < 4; ++i)
            bad[4 * at[nWord] + i] = (uint8_t)(values[nWord] >> (8 * i));
        file.insert(file.end(), bad.begin(), bad.end());
        Record(file, L"third", 1, 4);
        cases.push_back({"bad header word", file, 0, 1, 0});
    }
    // A record cut short keeps the one before it.
    {
        Bytes file = oneBinary;
        Record(file, L"second", 1, 8);
        // Leaves 5 of the 8 bytes of binary data.
        file.resize(file.size() - 3);
        cases.push_back({"cut record", file, 0, 1, 0});
    }
    // A damaged driver record fails the load, the records before it kept.
    {
        // The first driver record is complete: a leading word, the string "v", an empty string and
        // a third length of 0xFFFFFFFF, which is accepted. The second announces two units but only
        // one follows. Unlike a bad binary record, this turns the result into 1.
        Bytes file = Head(3, 2);
        Word(file, 1);
        Word(file, 1);
        Units(file, L"v");
        Word(file, 0);
        Word(file, 0xFFFFFFFF);
        Word(file, 1);
        Word(file, 2);
        Units(file, L"x");
        cases.push_back({"cut driver record", file, 1, 0, 1});
    }

    for (const Case &c : cases)
    {
        // Each case runs through both LoadFrom overloads, the seekable buffer and the plain
        // stream, which must agree.
        for (int nForm = 0; nForm < 2; ++nForm)
        {
            K3DShaderBinaryLibrary library;
            // A binary already in the library shows that a load starts by emptying it, even when
            // the load then fails, and that the modified mark set by AddBinary is cleared as well.
            library.AddBinary(MakeBinary(L"old", 1, 1));
            TraceCapture trace;
            int nResult;
            if (nForm == 0)
            {
                ByteFile input(c.file);
                nResult = library.LoadFrom(input.file, 3);
            }
            else
            {
                MemoryInput input(c.file);
                nResult = library.LoadFrom(input, 3);
            }
            EXPECT_EQ(c.nResult, nResult) << c.what << " form " << nForm;
            EXPECT_EQ(c.nBinaries, library.GetBinaryCount()) << c.what << " form " << nForm;
            EXPECT_EQ(c.nDrivers, library.GetDriverRecordCount()) << c.what << " form " << nForm;
            EXPECT_FALSE(library.IsModified()) << c.what;
            if (c.nResult == 0)
            {
                // This trace line is part of a successful load too, even of a file without
                // records: the binary list has no count, so the loader stops at the first record
                // it fails to read.
                EXPECT_NE(std::string::npos, trace.Text().find("failed to load shader binary.\n")) << c.what;
            }
        }
    }
}

TEST(ShaderBinaryCache, LengthsBeyondTheFileAreRefusedBeforeReading)
{
    // A driver string of 0x7FFFFFFF units: refused right after its length.
    Bytes file = Head(0, 1);
    Word(file, 1);
    Word(file, 0x7FFFFFFF);
    Units(file, L"vendor");
    {
        ByteFile input(file);
        K3DShaderBinaryLibrary library;
        EXPECT_EQ(1, library.LoadFrom(input.file, 0));
        // 8 bytes of file header, the record's leading word and the length word; none of the text
        // has been consumed.
        EXPECT_EQ(16u, input.file.GetPosition());
        MemoryInput stream(file);
        EXPECT_EQ(1, library.LoadFrom(stream, 0));
        EXPECT_EQ(0u, library.GetDriverRecordCount());
    }
    // Fields of almost 16 MiB each behind a record of 20 bytes: the record
    // is refused after its header, the one before it kept.
    const uint32_t nFields[4][4] = {
        {0xFFFFFF, 16, 0, 0}, {4, 0xFFFFFF, 0, 0}, {4, 16, 0xFFFFFF, 0}, {4, 16, 0, 0xFFFFFF}};
    // Each row puts 0xFFFFFF in one header word, just under the 0x1000000 limit. The header check
    // alone would let it pass, so it has to be the remaining file length that refuses it.
    for (const auto &fields : nFields)
    {
        Bytes cache = Head(0, 0);
        Record(cache, L"kept", 1, 2);
        const size_t nHeader = cache.size();
        for (uint32_t word : fields)
            Word(cache, word);
        cache.insert(cache.end(), 20, 0x41);
        ByteFile input(cache);
        K3DShaderBinaryLibrary library;
        EXPECT_EQ(0, library.LoadFrom(input.file, 0));
        EXPECT_EQ(1u, library.GetBinaryCount());
        // The position stops right after the four header words, so no field was read before the
        // lengths were compared with the file.
        EXPECT_EQ(nHeader + 16, input.file.GetPosition());
        // A stream that cannot tell its length gives the same outcome.
        MemoryInput stream(cache);
        EXPECT_EQ(0, library.LoadFrom(stream, 0));
        EXPECT_EQ(1u, library.GetBinaryCount());
    }
}

TEST(ShaderBinaryCache, AShortWriteFailsTheSaveAndKeepsItModified)
{
    K3DShaderBinaryLibrary library;
    library.SetDriverRecord(L"vendor", L"renderer", L"1.0");
    ASSERT_EQ(0, library.AddBinary(MakeBinary(L"one", 1, 1)));
    K3DShaderBinary *pTwo = MakeBinary(L"two", 1, 2);
    pTwo->SetIntegerProperty(L"max_light", 4);
    ASSERT_EQ(0, library.AddBinary(pTwo));
    MemoryOutput full;
    ASSERT_EQ(0, library.SaveTo(full, 9));
    EXPECT_FALSE(library.IsModified());

    // Replaces "one" with data of the same size and marks the library modified again, so the file
    // keeps its length.
    library.AddBinary(MakeBinary(L"one", 1, 3));
    MemoryOutput again;
    ASSERT_EQ(0, library.SaveTo(again, 9));
    // Tries a write limit at each byte short of the full file, so the failure is met in the
    // header, the driver record and every field of the binaries.
    for (size_t nLimit = 0; nLimit < again.m_data.size(); ++nLimit)
    {
        // The same binary again, which leaves the size as it was: nLimit stays below what the save
        // needs.
        library.AddBinary(MakeBinary(L"one", 1, 3));
        MemoryOutput output;
        output.m_nLimit = nLimit;
        ASSERT_EQ(1, library.SaveTo(output, 9)) << nLimit;
        ASSERT_TRUE(library.IsModified()) << nLimit;
    }

    // What was written reads back.
    ByteFile input(again.m_data);
    // Reads the complete save made before the loop, with the version it was saved under.
    K3DShaderBinaryLibrary loaded;
    ASSERT_EQ(0, loaded.LoadFrom(input.file, 9));
    ASSERT_EQ(2u, loaded.GetBinaryCount());
    EXPECT_EQ(4, loaded.FindBinary(L"two", 1)->GetIntegerProperty(L"max_light", 0));
}

TEST(ShaderBinaryCache, LibraryReplacesRemovesAndFindsByNameAndKind)
{
    K3DShaderBinaryLibrary library;
    EXPECT_EQ(1, library.AddBinary(nullptr));
    // It has a name but no program binary, and so no kind to be filed under. As it is refused, the
    // library does not hold on to this local object.
    K3DShaderBinary unformatted;
    unformatted.SetName(L"bare");
    EXPECT_EQ(1, library.AddBinary(&unformatted));
    EXPECT_FALSE(library.IsModified());

    ASSERT_EQ(0, library.AddBinary(MakeBinary(L"a", 1, 1)));
    ASSERT_EQ(0, library.AddBinary(MakeBinary(L"a", 2, 2)));
    ASSERT_EQ(0, library.AddBinary(MakeBinary(L"b", 1, 3)));
    EXPECT_EQ(3u, library.GetBinaryCount());
    // Same name and kind as the first binary: it takes that one's place and the count stays 3,
    // while the binary of the same name and kind 2 is untouched.
    ASSERT_EQ(0, library.AddBinary(MakeBinary(L"a", 1, 4)));
    EXPECT_EQ(3u, library.GetBinaryCount());
    EXPECT_TRUE(library.IsModified());
    uint32_t nSize = 0;
    EXPECT_EQ(4, library.FindBinary(L"a", 1)->GetBinaryData(&nSize)[0]);
    // Names are compared with case, and a null name finds nothing.
    EXPECT_EQ(nullptr, library.FindBinary(L"A", 1));
    EXPECT_EQ(nullptr, library.FindBinary(nullptr, 1));

    MemoryOutput output;
    library.SaveTo(output, 0);
    ASSERT_FALSE(library.IsModified());
    // Without an argument only the binaries of kind 1 go. Removing them does not mark the library
    // modified, so it alone gives no reason to save.
    library.RemoveBinaries();
    EXPECT_EQ(1u, library.GetBinaryCount());
    EXPECT_NE(nullptr, library.FindBinary(L"a", 2));
    EXPECT_FALSE(library.IsModified());

    // A format record too short to hold a kind is never found by kind.
    Bytes file = Head(0, 0);
    // The header announces a name of one unit and a format of only 2 bytes. These are 01 00, the
    // start of a kind of 1, but the kind needs four bytes. The record still loads and counts; it
    // just matches neither 1 nor 0.
    Word(file, 1);
    Word(file, 2);
    Word(file, 0);
    Word(file, 0);
    Units(file, L"k");
    file.push_back(1);
    file.push_back(0);
    ByteFile input(file);
    ASSERT_EQ(0, library.LoadFrom(input.file, 0));
    ASSERT_EQ(1u, library.GetBinaryCount());
    EXPECT_EQ(nullptr, library.FindBinary(L"k", 1));
    EXPECT_EQ(nullptr, library.FindBinary(L"k", 0));
}

TEST(ShaderBinaryCache, PropertiesAndDriverRecords)
{
    K3DShaderBinary binary;
    EXPECT_EQ(0, binary.SetProperty(L"shadowmapping", L"1"));
    EXPECT_EQ(0, binary.SetIntegerProperty(L"max_bone", -12));
    // Setting a key again replaces its value, so the count stays 2.
    EXPECT_EQ(0, binary.SetProperty(L"shadowmapping", L"0"));
    EXPECT_EQ(2u, binary.GetPropertyCount());
    EXPECT_EQ(-12, binary.GetIntegerProperty(L"max_bone", 0));
    // A key that is not there gives back the caller's default.
    EXPECT_EQ(7, binary.GetIntegerProperty(L"morphing", 7));
    const uint32_t format[4] = {1, 0, 0x99, 0};
    binary.SetProgramBinary(format, 16, "xyz", 3);
    binary.SetName(L"n");
    MemoryOutput output;
    ASSERT_EQ(0, binary.WriteTo(output));
    // The rebuilt block: the pairs in key order.
    Bytes expected;
    Word(expected, 1);
    Word(expected, 16);
    Word(expected, 3);
    // The length 29 is given because the text contains zero characters, at which the plain
    // constructor would stop: 9 + 4 + 14 + 2 units, each key and value with its terminator. The
    // literal is split before the last 0 because \00 would be read as one octal escape.
    const std::wstring block = std::wstring(L"max_bone\0-12\0shadowmapping\0"
                                            L"0\0",
                                            29);
    // The length counts units, terminators included, not bytes.
    Word(expected, (uint32_t)block.size());
    Units(expected, L"n");
    for (uint32_t word : format)
        Word(expected, word);
    expected.insert(expected.end(), {'x', 'y', 'z'});
    // The property block closes the record, behind the binary data. max_bone comes first although
    // it was set second.
    Units(expected, block);
    EXPECT_EQ(expected, output.m_data);

    K3DShaderBinaryLibrary library;
    EXPECT_EQ(nullptr, library.FindDriverRecord());
    library.SetDriverRecord(L"v", L"r", L"1");
    // Replaces the record set before it and does not add a second one.
    library.SetDriverRecord(L"v2", L"r2", L"2");
    ASSERT_EQ(1u, library.GetDriverRecordCount());
    EXPECT_EQ(L"r2", Text(library.FindDriverRecord()->m_strRenderer));
    // A driver record alone does not mark the library modified, in contrast to AddBinary.
    EXPECT_FALSE(library.IsModified());
}

} // namespace
