// The patch program's read side: an archive carried as the named
// "RT_RCDATA" resource "IDR_ARCHIVE" of this executable, opened through the
// PE image reader and extracted in both modes.
//
// The resource is data/qorda_archive_resource.bin, written by this file's
// disabled WriteResourceFixture test from ResourceTree(); the content of
// every entry is regenerated from its name and size, so a change to
// ArchiveContent or to the tree needs the fixture written again (run the
// disabled test and copy the file it leaves in the working folder).
#include "base/exe_image_file_object.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"

#include "tests/support/codec/qorda_archive_support.h"

#include <gtest/gtest.h>

using namespace CodecTest;

namespace {

ArchiveTree ResourceTree()
{
    ArchiveTree root;
    // データ, with a sub-directory _ソフト whose names begin with "_".
    ArchiveTree data{"\x83\x66\x81\x5B\x83\x5E", {}, {}};
    ArchiveTree soft{"_\x83\x5C\x83\x74\x83\x67", {}, {}};
    const struct
    {
        uint32_t code;
        const char *keyword;
    } encodings[] = {
        {QordaArchive::encodingRaw, "raw"},          {QordaArchive::encodingQordaCode, "qorda_code"},
        {QordaArchive::encodingBshfCrypt, "bshf_crypt"}, {QordaArchive::encodingQordaCrypt, "qorda_crypt"},
        {QordaArchive::encodingCrypt32, "crypt32"},  {QordaArchive::encodingQordaCrypt32, "qorda_crypt32"},
    };
    uint32_t size = 0;
    for (const auto &e : encodings) {
        root.files.push_back({std::string(e.keyword) + ".bin", e.code, 500 + size, nullptr});
        data.files.push_back({std::string(e.keyword) + "\x95\x5C\x8E\xA6.txt", e.code, size, nullptr});
        soft.files.push_back({std::string("_") + e.keyword, e.code, 2 * size + 1, nullptr});
        size = size * 2 + 300;
    }
    root.files.push_back({"empty", QordaArchive::encodingQordaCode, 0, nullptr});
    data.dirs.push_back(soft);
    root.dirs.push_back(data);
    return root;
}

std::string ThisExecutable()
{
    char path[MAX_PATH * 2] = {};
    GetModuleFileNameA(nullptr, path, sizeof(path));
    return path;
}

} // namespace

TEST(QordaArchiveResourceTest, EmbeddedArchiveExtractsThroughTheImageReader)
{
    NRawFile file;
    ASSERT_EQ(0, file.Open(ThisExecutable().c_str(), 0x12));
    EXEImageFileObject image;
    ASSERT_EQ(nullptr, image.OpenPEImageFile(&file));
    ASSERT_EQ(nullptr, image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
    QordaArchive archive;
    ASSERT_EQ(0, archive.Open(&image, nullptr)) << archive.GetErrorText();
    const ArchiveTree tree = ResourceTree();
    for (bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "streaming" : "loading");
        ExpectTree(archive, tree, streaming);
        EXPECT_STREQ("", archive.GetCurrentDirectory()->GetName());
    }
    EXPECT_EQ(0, archive.Close());
}

TEST(QordaArchiveResourceTest, DISABLED_WriteResourceFixture)
{
    const Bytes bytes = BuildArchive(ResourceTree());
    ASSERT_FALSE(bytes.empty());
    NRawFile out;
    ASSERT_EQ(0, out.Open("qorda_archive_resource.bin", NSLFileObject::modeCreate | NSLFileObject::modeWrite));
    EXPECT_EQ(bytes.size(), out.Write(bytes.data(), static_cast<uint32_t>(bytes.size())));
}
