// Archive trees for the legacy archive's tests: a tree of files with their
// encodings, sizes and passwords, written into an archive and compared with
// what an archive yields, plus a walk that extracts whatever an archive
// holds (for damaged archives).  File content is a function of the file's
// name and size, so a reader regenerates it without the writer's help.
#pragma once

#include "base/nsl_win32.h"
#include "codec/qorda_archive.h"

#include "tests/support/codec/code_stream_helpers.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace CodecTest {

typedef std::vector<uint8_t> Bytes;

struct ArchiveFile
{
    std::string name;
    uint32_t encoding;
    uint32_t size;
    const char *password;
};

struct ArchiveTree
{
    std::string name;
    std::vector<ArchiveFile> files;
    std::vector<ArchiveTree> dirs;
};

// Text and noise seeded by the name, so that the coders both compress and
// meet incompressible stretches.
inline Bytes ArchiveContent(const std::string &name, uint32_t size)
{
    uint32_t seed = 2166136261u;
    for (unsigned char c : name)
        seed = (seed ^ c) * 16777619u;
    Bytes data = TextBytes(size);
    const Bytes noise = RandomBytes(size / 3, seed);
    for (size_t i = 0; i < noise.size(); ++i)
        data[size - noise.size() + i] ^= noise[i];
    if (!data.empty())
        data[0] = static_cast<uint8_t>(seed);
    return data;
}

// The whole content of a file object, read from position 0 of a copy.
inline Bytes FileBytes(NSLFileObject &file)
{
    Bytes bytes;
    NSLFileObject *pCopy = file.Duplicate();
    if (pCopy == nullptr)
        return bytes;
    bytes.resize(pCopy->GetLength());
    pCopy->Seek(0, NSLFileObject::FromBegin);
    bytes.resize(pCopy->Read(bytes.data(), static_cast<uint32_t>(bytes.size())));
    delete pCopy;
    return bytes;
}

// A file on disk written from bytes or read whole (empty when missing).
inline bool WriteDiskFile(const std::wstring &path, const Bytes &bytes)
{
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    const BOOL bOk = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    ::CloseHandle(h);
    return bOk && n == bytes.size();
}

inline Bytes ReadDiskFile(const std::wstring &path)
{
    Bytes bytes;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    bytes.resize(::GetFileSize(h, nullptr));
    DWORD n = 0;
    ::ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    bytes.resize(n);
    ::CloseHandle(h);
    return bytes;
}

inline void FillList(QordaArchive::NDirectory &list, const ArchiveTree &tree)
{
    for (const ArchiveFile &f : tree.files)
        list.AddEntry(f.name.c_str(), 0, f.encoding);
    for (const ArchiveTree &d : tree.dirs)
        list.AddEntry(d.name.c_str(), QordaArchive::attributeDirectory, 0);
}

// Writes the files of the current level, then each sub-directory; false at
// the first refused step.
inline bool WriteTree(QordaArchive &archive, const ArchiveTree &tree)
{
    for (const ArchiveFile &f : tree.files) {
        const Bytes data = ArchiveContent(f.name, f.size);
        if (archive.OpenFile(f.name.c_str(), f.password, 1) != 0)
            return false;
        // Odd pieces, so that no coder sees only whole blocks.
        for (size_t done = 0; done < data.size();) {
            const uint32_t n = static_cast<uint32_t>(data.size() - done < 7777 ? data.size() - done : 7777);
            if (archive.Write(data.data() + done, n) != n)
                return false;
            done += n;
        }
        if (archive.CloseFile() != 0)
            return false;
    }
    for (const ArchiveTree &d : tree.dirs) {
        QordaArchive::NDirectory list;
        FillList(list, d);
        if (archive.DescendDirectory(d.name.c_str(), &list) != 0 || !WriteTree(archive, d) ||
            archive.AscendDirectory() != 0)
            return false;
    }
    return true;
}

// The bytes of a new archive holding the tree as its root.
inline Bytes BuildArchive(const ArchiveTree &tree)
{
    NMemoryFile file;
    if (file.Create(0x1000) != 0)
        return Bytes();
    QordaArchive archive;
    QordaArchive::NDirectory list;
    FillList(list, tree);
    if (archive.Open(&file, &list) != 0 || !WriteTree(archive, tree) || archive.Close() != 0)
        return Bytes();
    return FileBytes(file);
}

// Reads the open entry to its end in the patch program's 64 KB pieces; false
// when a read comes back short of what is left.
inline bool ReadEntry(QordaArchive &archive, uint64_t size, Bytes &out)
{
    out.clear();
    Bytes piece(0x10000);
    while (out.size() < size) {
        const uint64_t left = size - out.size();
        const uint32_t n = static_cast<uint32_t>(left < piece.size() ? left : piece.size());
        const uint32_t got = archive.Read(piece.data(), n);
        out.insert(out.end(), piece.begin(), piece.begin() + got);
        if (got != n)
            return false;
    }
    return true;
}

// Opens, reads and closes one file entry of the current level; false on
// any failure, the content in out.
inline bool ExtractEntry(QordaArchive &archive, const char *name, const char *password, bool streaming,
                         Bytes &out)
{
    if (archive.OpenFile(name, password, streaming ? 1 : 0) != 0)
        return false;
    const uint64_t size = archive.GetLargeLength();
    const bool read = ReadEntry(archive, size, out);
    return archive.CloseFile() == 0 && read;
}

// Compares the current level and everything below it with the tree (names
// listed, content byte for byte); the failures are reported by gtest.
inline void ExpectTree(QordaArchive &archive, const ArchiveTree &tree, bool streaming)
{
    QordaArchive::NDirectory entries;
    ASSERT_EQ(0, archive.GetFileEntries(&entries));
    EXPECT_EQ(tree.files.size() + tree.dirs.size(), entries.GetEntryCount());
    for (const ArchiveFile &f : tree.files) {
        SCOPED_TRACE(f.name);
        const QordaArchive::FILE_INFO *info = entries.FindEntry(f.name.c_str());
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(f.size, info->m_nSize);
        EXPECT_EQ(f.encoding, info->m_dwEncoding);
        Bytes content;
        EXPECT_TRUE(ExtractEntry(archive, f.name.c_str(), f.password, streaming, content));
        EXPECT_TRUE(content == ArchiveContent(f.name, f.size));
    }
    for (const ArchiveTree &d : tree.dirs) {
        SCOPED_TRACE(d.name);
        ASSERT_EQ(0, archive.DescendDirectory(d.name.c_str(), nullptr));
        EXPECT_STREQ(d.name.c_str(), archive.GetCurrentDirectory()->GetName());
        ExpectTree(archive, d, streaming);
        EXPECT_EQ(0, archive.AscendDirectory());
    }
}

// Extracts everything below the current level with the given password;
// false when anything fails.  Depth is capped for damaged archives.
inline bool ExtractAll(QordaArchive &archive, const char *password, bool streaming, int depth = 0)
{
    QordaArchive::NDirectory entries;
    if (depth > 8 || archive.GetFileEntries(&entries) != 0)
        return false;
    bool ok = true;
    for (uint32_t i = 0; i < entries.GetEntryCount(); ++i) {
        const QordaArchive::FILE_INFO *info = entries.GetEntryInfo(i);
        if (info->IsDirectory()) {
            if (archive.DescendDirectory(info->GetName(), nullptr) != 0) {
                ok = false;
                continue;
            }
            ok = ExtractAll(archive, password, streaming, depth + 1) && ok;
            archive.AscendDirectory();
        } else {
            Bytes content;
            ok = ExtractEntry(archive, info->GetName(), password, streaming, content) && ok;
        }
    }
    return ok;
}

} // namespace CodecTest
