// Archive trees written with the newer generation's archive file, for its
// tests and the mutation harness: the same trees, names and contents as
// the legacy archive's support (qorda_archive_support.h), with names turned
// into UTF-16 through the system's code page.
#pragma once

#include "codec/kgl_archive_file.h"

#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/codec/qorda_archive_support.h"

#include <algorithm>
#include <string>

namespace CodecTest {

// The open flags of an archive being created.
const uint32_t kCreateArchive = KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite;

// Names between the code page and UTF-16.
inline std::wstring Wide(const std::string &ansi)
{
    const int n = ::MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, &out[0], n);
    out.resize(out.size() - 1);
    return out;
}

inline std::string Ansi(const std::wstring &wide)
{
    const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 1), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

// A fixed part with a fixed time stamp.
inline Qorda::KGLArchiveFile::ENTRY_INFO Info(uint32_t nAttribute, uint32_t nEncoding)
{
    Qorda::KGLArchiveFile::ENTRY_INFO info{};
    info.dwAttribute = nAttribute;
    info.dwEncoding = nEncoding;
    info.time = {30, 15, 9, 3, 17, 4, 2024};
    return info;
}

inline void FillDirectory(Qorda::KGLArchiveFile::Directory &directory, const ArchiveTree &tree, uint32_t nAttribute)
{
    for (const ArchiveFile &f : tree.files)
        ASSERT_LE(0, directory.AddEntry(Wide(f.name).c_str(), Info(nAttribute, f.encoding), nullptr));
    for (const ArchiveTree &d : tree.dirs)
        ASSERT_LE(0, directory.AddEntry(Wide(d.name).c_str(), Info(nAttribute | 0x10, 0), nullptr));
}

// Writes the files of the current directory, then each sub-directory;
// false at the first refused step.
inline bool WriteEntries(Qorda::KGLArchiveFile &archive, const ArchiveTree &tree, uint32_t nAttribute)
{
    for (const ArchiveFile &f : tree.files) {
        const Bytes data = ArchiveContent(f.name, f.size);
        const std::wstring password = Wide(f.password != nullptr ? f.password : "");
        if (archive.OpenEntry(Wide(f.name).c_str(), password.c_str(), 1) != 0)
            return false;
        for (size_t done = 0; done < data.size();) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size() - done, 7777));
            if (archive.Write(data.data() + done, n) != n)
                return false;
            done += n;
        }
        if (archive.CloseEntry() != 0)
            return false;
    }
    for (const ArchiveTree &d : tree.dirs) {
        Qorda::KGLArchiveFile::Directory list;
        FillDirectory(list, d, nAttribute);
        if (archive.DescendDirectory(Wide(d.name).c_str(), &list) != 0 || !WriteEntries(archive, d, nAttribute) ||
            archive.AscendDirectory() != 0)
            return false;
    }
    return true;
}

// The bytes of a new archive holding the tree as its root (empty on failure).
inline Bytes BuildNewArchive(const ArchiveTree &tree, uint32_t nAttribute = Qorda::KGLArchiveFile::attributeUtf8Name)
{
    codec_test::MemoryFileInterface file;
    Qorda::KGLArchiveFile archive;
    Qorda::KGLArchiveFile::Directory root;
    FillDirectory(root, tree, nAttribute);
    if (archive.Open(&file, false, kCreateArchive, &root) != 0 || !WriteEntries(archive, tree, nAttribute) ||
        archive.Close() != 0)
        return Bytes();
    return file.m_bytes;
}

} // namespace CodecTest
