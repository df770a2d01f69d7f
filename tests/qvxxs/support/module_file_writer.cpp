/*
 * Turns an executable module into file bytes, reads such bytes back and prints a module as text
 * for comparison. WriteModuleFile opens a chunk file on the given interface and sends each part of
 * the module through a Writer, whose helpers build on one another: names and lists are made of
 * words, and words of bytes. ModuleFileBytes and ReadModuleBytes wrap writing and reading around
 * an in-memory file. DumpModule works on the module alone and does not touch the file form.
 */
#include "support/module_file_writer.h"

#include "codec/ksys_chunk_file.h"
#include "tests/support/codec/memory_file_interface.h"

#include <cstdio>

using namespace NXSKovara2;

namespace qvxxs_test {

namespace {

// Keeps a sticky failure flag instead of returning a result from each call. A failed step does not
// stop the later ones, so the caller must look at m_bFailed once at the end.
class Writer
{
public:
    explicit Writer(KSystem::KChunkFile &file) : m_file(file) {}

    // An empty range is skipped, so an empty buffer's pointer is not passed on. A short write
    // counts as a failure.
    void Bytes(const void *p, uint32_t n)
    {
        if (n != 0 && m_file.Write(p, n) != n)
            m_bFailed = true;
    }
    // Stores the value low byte first whatever the host's byte order: 0x01020304 is written as 04
    // 03 02 01.
    void Word(uint32_t v)
    {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        Bytes(b, 4);
    }
    // The length counts characters, not bytes, and no terminator follows. A three-character name
    // takes 4 + 3 * 2 = 10 bytes.
    void Name(const KSystem::KString &name)
    {
        Word(name.GetLength());
        for (uint32_t i = 0; i < name.GetLength(); ++i) {
            const uint16_t u = static_cast<uint16_t>(name.GetBuffer()[i]);
            uint8_t b[2] = {uint8_t(u), uint8_t(u >> 8)};
            Bytes(b, 2);
        }
    }
    // The count goes first, so an empty array still takes one zero word.
    void Words(const OffsetArray &array)
    {
        Word(array.GetLength());
        for (uint32_t i = 0; i < array.GetLength(); ++i)
            Word(array[i]);
    }
    // Each entry is a name followed by its own counted offset list, so the entries vary in size
    // and can only be read in sequence.
    void Named(const NamedOffsetList &list)
    {
        Word(list.GetLength());
        for (uint32_t i = 0; i < list.GetLength(); ++i) {
            Name(list.GetAt(i)->name);
            Words(*list.GetValueAt(i));
        }
    }
    // Each Begin needs a matching End; chunks may nest, and End closes the innermost one.
    void Begin(const char *pszId)
    {
        if (m_file.Descend(pszId) != 0)
            m_bFailed = true;
    }
    void End()
    {
        if (m_file.Ascend() != 0)
            m_bFailed = true;
    }
    // Unlike the lists, an image has no count word in front: the chunk holds the raw bytes and
    // nothing else.
    void Image(const char *pszId, const Buffer &buffer)
    {
        Begin(pszId);
        Bytes(buffer.GetData(), buffer.GetLength());
        End();
    }

    KSystem::KChunkFile &m_file;
    bool m_bFailed = false;
};

// Two digits for each byte with no separator, so 0x0a 0xff becomes "0aff". The four-character
// buffer has room for the two digits and the terminator.
std::string Hex(const uint8_t *p, uint32_t n)
{
    std::string text;
    char digits[4];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof(digits), "%02x", p[i]);
        text += digits;
    }
    return text;
}

// Writes each 16-bit unit as four hex digits, so "A" becomes "0041". A colon or line break inside
// a name therefore cannot be confused with the separators of the dump.
std::string NameText(const KSystem::KString &name)
{
    std::string text;
    char digits[8];
    for (uint32_t i = 0; i < name.GetLength(); ++i) {
        std::snprintf(digits, sizeof(digits), "%04x", static_cast<unsigned>(static_cast<uint16_t>(name.GetBuffer()[i])));
        text += digits;
    }
    return text;
}

std::string WordsText(const OffsetArray &array)
{
    std::string text;
    for (uint32_t i = 0; i < array.GetLength(); ++i) {
        if (i != 0)
            text += ",";
        text += std::to_string(array[i]);
    }
    return text;
}

} // namespace

// Returns early when the file cannot be opened; after that every chunk is attempted, and write
// failures are reported only at the end.
int WriteModuleFile(const ExecutableModule &module, KSystem::KFileInterface *pFile)
{
    KSystem::KChunkFile file;
    KSystem::ChunkFileHeader header;
    KSystem::KChunkFile::MakeFileHeader(&header, 0x0100, "Kovara2 executable module");
    if (file.Open(pFile, false, KSystem::KFileDomainInterface::domainWrite, &header) != 0)
        return 1;
    Writer w(file);
    w.Begin("header");
    // The header stores itself into a buffer of its fixed size, so the chunk does not depend on
    // how the structure is laid out in memory.
    uint8_t bytes[ModuleHeader::Size];
    module.GetHeader().Store(bytes);
    w.Bytes(bytes, sizeof(bytes));
    w.End();
    w.Image("image", module.GetCodeImage());
    w.Image("imgglobl", module.GetGlobalImage());
    w.Image("imgconst", module.GetConstantImage());
    w.Image("imgshare", module.GetSharedImage());

    w.Begin("classinf");
    w.Word(module.GetClassNames().GetLength());
    for (uint32_t i = 0; i < module.GetClassNames().GetLength(); ++i)
        w.Name(*module.GetClassNames().GetAt(i));
    w.End();

    w.Begin("initnfnc");
    w.Words(module.GetInitializers());
    w.Words(module.GetFinalizers());
    w.End();

    w.Begin("funcinfo");
    const FunctionTable &functions = module.GetFunctions();
    w.Word(functions.GetLength());
    for (uint32_t i = 0; i < functions.GetLength(); ++i) {
        const FunctionInfo &info = *functions.GetValueAt(i);
        // The total size of the extras is written before them, so it is summed up first. Each
        // extra counts 8 bytes for its kind and length words plus its data: extras of 3 and 5
        // bytes give 11 + 13 = 24.
        uint32_t nExtra = 0;
        for (uint32_t e = 0; e < info.arrayExtras.GetLength(); ++e)
            nExtra += 8 + info.arrayExtras.GetAt(e)->arrayBytes.GetLength();
        w.Word(info.nAttributes);
        w.Word(info.nStart);
        w.Word(static_cast<uint32_t>(info.nSize));
        w.Word(nExtra);
        w.Name(functions.GetAt(i)->name);
        for (uint32_t e = 0; e < info.arrayExtras.GetLength(); ++e) {
            const FunctionExtra *pExtra = info.arrayExtras.GetAt(e);
            w.Word(pExtra->nKind);
            w.Word(pExtra->arrayBytes.GetLength());
            w.Bytes(pExtra->arrayBytes.GetBuffer(), pExtra->arrayBytes.GetLength());
        }
    }
    w.End();

    w.Begin("symblinf");
    const SymbolTable &symbols = module.GetSymbols();
    w.Word(symbols.GetLength());
    for (uint32_t i = 0; i < symbols.GetLength(); ++i) {
        const SymbolInfo &info = *symbols.GetValueAt(i);
        w.Word(info.nWord0);
        w.Word(info.nWord1);
        w.Word(info.address.nOffset);
        w.Word(info.address.nHandle);
        w.Name(symbols.GetAt(i)->name);
    }
    w.End();

    // Decides on both the flag and the two optional lists below. They must agree, because the flag
    // is what announces the lists within the chunk.
    const bool bExternal = (module.GetLinkFlags() & ExecutableModule::linkExternalFunctions) != 0 ||
                           module.GetRelocations(0).GetLength() != 0 || module.GetExternalFunctions().GetLength() != 0;
    w.Begin("linkex64");
    w.Word(module.GetLinkFlags() | (bExternal ? uint32_t(ExecutableModule::linkExternalFunctions) : 0u));
    // Lists 1 to 3 go out in any case; list 0 comes after them and only with the flag set.
    for (uint32_t i = 1; i <= 3; ++i)
        w.Words(module.GetRelocations(i));
    if (bExternal)
        w.Words(module.GetRelocations(0));
    for (uint32_t i = 0; i < 3; ++i)
        w.Named(module.GetExternalSymbols(i));
    if (bExternal)
        w.Named(module.GetExternalFunctions());
    w.End();

    w.Begin("refclass");
    w.Words(module.GetClassReferences());
    w.End();

    // The "nakedfnc" chunk lies inside "impnativ", which is why two End calls close this part.
    w.Begin("impnativ");
    w.Begin("nakedfnc");
    w.Word(module.GetNativeNames().GetLength());
    for (uint32_t i = 0; i < module.GetNativeNames().GetLength(); ++i)
        w.Name(*module.GetNativeNames().GetAt(i));
    w.Words(module.GetNativeReferences());
    w.End();
    w.End();
    // Closing can fail too, so its result is checked before the writer's flag.
    if (file.Close() != 0)
        return 1;
    return w.m_bFailed ? 1 : 0;
}

// An empty result stands for a failed write.
Bytes ModuleFileBytes(const ExecutableModule &module)
{
    codec_test::MemoryFileInterface file;
    if (WriteModuleFile(module, &file) != 0)
        return Bytes();
    return file.m_bytes;
}

int ReadModuleBytes(ExecutableModule &module, const Bytes &bytes)
{
    codec_test::MemoryFileInterface file(bytes);
    return module.ReadModule(&file);
}

// Items come out in the module's own order, without sorting, so two modules give the same text
// only when their tables are ordered alike as well.
std::string DumpModule(const ExecutableModule &module)
{
    std::string text;
    const ModuleHeader &h = module.GetHeader();
    // The entry fields are converted to unsigned, so a value of -1 is printed as 4294967295.
    const uint32_t words[9] = {h.nWord0,      h.nWord4,    h.nWord8,
                               h.nWord12,     h.nStackSize, h.nHeapSize,
                               uint32_t(h.nMainEntry), uint32_t(h.nStaticInitializer), h.nWord32};
    text += "header:";
    for (int i = 0; i < 9; ++i)
        text += (i != 0 ? "," : "") + std::to_string(words[i]);
    text += "\n";
    text += "image:" + Hex(module.GetCodeImage().GetData(), module.GetCodeImage().GetLength()) + "\n";
    text += "global:" + Hex(module.GetGlobalImage().GetData(), module.GetGlobalImage().GetLength()) + "\n";
    text += "constant:" + Hex(module.GetConstantImage().GetData(), module.GetConstantImage().GetLength()) + "\n";
    text += "shared:" + Hex(module.GetSharedImage().GetData(), module.GetSharedImage().GetLength()) + "\n";
    text += "initializers:" + WordsText(module.GetInitializers()) + "\n";
    text += "finalizers:" + WordsText(module.GetFinalizers()) + "\n";
    for (uint32_t i = 0; i < module.GetClassNames().GetLength(); ++i)
        text += "class:" + NameText(*module.GetClassNames().GetAt(i)) + "\n";
    for (uint32_t i = 0; i < module.GetNativeNames().GetLength(); ++i)
        text += "native:" + NameText(*module.GetNativeNames().GetAt(i)) + "\n";
    const FunctionTable &functions = module.GetFunctions();
    for (uint32_t i = 0; i < functions.GetLength(); ++i) {
        const FunctionInfo &info = *functions.GetValueAt(i);
        // Prints the nExtraLength kept in the module, whereas WriteModuleFile computes that total
        // from the extras themselves.
        text += "function:" + NameText(functions.GetAt(i)->name) + ":" + std::to_string(info.nAttributes) + ":" +
                std::to_string(info.nStart) + ":" + std::to_string(info.nSize) + ":" +
                std::to_string(info.nExtraLength) + ":";
        for (uint32_t e = 0; e < info.arrayExtras.GetLength(); ++e) {
            const FunctionExtra *pExtra = info.arrayExtras.GetAt(e);
            text += (e != 0 ? ";" : "") + std::to_string(pExtra->nKind) + "=" +
                    Hex(pExtra->arrayBytes.GetBuffer(), pExtra->arrayBytes.GetLength());
        }
        text += "\n";
    }
    const SymbolTable &symbols = module.GetSymbols();
    for (uint32_t i = 0; i < symbols.GetLength(); ++i) {
        const SymbolInfo &info = *symbols.GetValueAt(i);
        text += "symbol:" + NameText(symbols.GetAt(i)->name) + ":" + std::to_string(info.nWord0) + ":" +
                std::to_string(info.nWord1) + ":" + std::to_string(info.address.nOffset) + ":" +
                std::to_string(info.address.nHandle) + "\n";
    }
    for (uint32_t i = 0; i < 4; ++i)
        text += "relocation" + std::to_string(i) + ":" + WordsText(module.GetRelocations(i)) + "\n";
    text += "classrefs:" + WordsText(module.GetClassReferences()) + "\n";
    text += "nativerefs:" + WordsText(module.GetNativeReferences()) + "\n";
    // These are the flags as the module holds them, without the bit WriteModuleFile may add.
    text += "linkflags:" + std::to_string(module.GetLinkFlags()) + "\n";
    const NamedOffsetList &external = module.GetExternalFunctions();
    for (uint32_t i = 0; i < external.GetLength(); ++i)
        text += "extfunction:" + NameText(external.GetAt(i)->name) + ":" + WordsText(*external.GetValueAt(i)) + "\n";
    // The index runs from 0 but the printed number from 1, so list 0 appears as "extsymbol1".
    for (uint32_t l = 0; l < 3; ++l) {
        const NamedOffsetList &list = module.GetExternalSymbols(l);
        for (uint32_t i = 0; i < list.GetLength(); ++i)
            text += "extsymbol" + std::to_string(l + 1) + ":" + NameText(list.GetAt(i)->name) + ":" +
                    WordsText(*list.GetValueAt(i)) + "\n";
    }
    return text;
}

} // namespace qvxxs_test
