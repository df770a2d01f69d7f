// The codec registries with recording codecs, and the bitmap and TGA codecs
// against hand-built files and stb_image.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/kovaragl/kgl_tga_image_decoder.h"
#include "common/kovaragl/kgl_windows_bitmap_codec.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_url_opener.h"
#include "bmp_tga_fixture_data.h"
#include "image_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_isolation.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_PSD
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

using namespace KovaraGL;
using kgl_test::ForwardFile;
using kgl_test::Info;
using kgl_test::Contents;
using kgl_test::Fill;
using Bytes = std::vector<uint8_t>;

namespace {

// Low byte first, as both file formats store numbers. Bits above the sixteenth are dropped, which
// Put32 relies on for its first half.
void Put16(Bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(Bytes &b, uint32_t v)
{
    Put16(b, v);
    Put16(b, v >> 16);
}



// The bitmap headers for the given fields; the palette and rows follow.
Bytes BitmapHeader(int32_t width, int32_t height, uint32_t bits, uint32_t used = 0, uint32_t offset = 0,
                   uint32_t infoSize = 40, uint32_t compression = 0)
{
    Bytes b = {'B', 'M'};
    // Palette entries exist for 8-bit files alone, and a used count of 0 stands for the full 256.
    const uint32_t entries = bits == 8 ? (used != 0 ? used : 256) : 0;
    // The file size is left 0, and so is the image size further down; files built this way are
    // still expected to decode.
    Put32(b, 0);
    Put32(b, 0);
    // Without an explicit offset the pixels follow the 54 header bytes and 4 bytes for each
    // palette entry: 54 for a 24-bit file, 1078 for a full palette.
    Put32(b, offset != 0 ? offset : 54 + 4 * entries);
    Put32(b, infoSize);
    Put32(b, static_cast<uint32_t>(width));
    Put32(b, static_cast<uint32_t>(height));
    Put16(b, 1);
    Put16(b, bits);
    Put32(b, compression);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, used);
    Put32(b, 0);
    return b;
}

// A 24-bit bitmap of width x height whose pixel (x, y) is blue x, green y,
// red 0x80, rows bottom-up.
Bytes Bitmap24(int32_t width, int32_t height)
{
    Bytes b = BitmapHeader(width, height, 24);
    // Rows are padded to four bytes: width 2 gives 6 bytes and a stride of 8, width 3 gives 9 and
    // a stride of 12.
    const int stride = (width * 3 + 3) & ~3;
    for (int r = 0; r < height; ++r)
    {
        // Row 0 of the file is the bottom line of the picture, so for height 4 the first row
        // written is y 3.
        const int y = height - 1 - r;
        Bytes row(stride, 0);
        for (int x = 0; x < width; ++x)
        {
            row[3 * x] = static_cast<uint8_t>(x);
            row[3 * x + 1] = static_cast<uint8_t>(y);
            row[3 * x + 2] = 0x80;
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

uint32_t Pixel(KGLImageObject &image, int x, int y) { return kgl_test::LockedPixel(image, x, y); }

int Decode(KGLImageDecoderInterface &decoder, const Bytes &bytes, KGLImageObject &image)
{
    // The bytes are placed in a fresh memory file for each call, so no stream position carries
    // over from one decode to the next.
    KSystem::KSmartBuffer file;
    Fill(file, bytes);
    return decoder.DecodeImage(&image, &file, 0);
}

// A decoder that logs its name and the stream position it starts at, reads
// a few bytes and answers a fixed result.
class RecordingDecoder : public KGLImageDecoderInterface
{
public:
    RecordingDecoder(std::string name, int result, std::vector<std::string> *pLog)
        : m_name(std::move(name)), m_result(result), m_pLog(pLog)
    {
    }
    bool IsSupportedExtension(const wchar_t *p) override { return kglIsCodecName(p, L"rec"); }
    bool IsSupportedMIMEType(const wchar_t *p) override { return kglIsCodecName(p, L"image/x-rec"); }
    int DecodeImage(KGLImageObject *, KSystem::KFileInterface *pFile, uint32_t) override
    {
        uint8_t b[3] = {};
        // The position is logged before the read and the first byte after it, so "first@0:66"
        // means a start at 0 and a first byte of 'B'. The read leaves the stream moved on by up to
        // three bytes, which the registry has to undo before the next decoder.
        m_pLog->push_back(m_name + "@" + std::to_string(pFile->GetPosition()));
        pFile->Read(b, 3);
        m_pLog->back() += ":" + std::to_string(b[0]);
        return m_result;
    }

    std::string m_name;
    int m_result;
    std::vector<std::string> *m_pLog;
};

class RecordingEncoder : public KGLImageEncoderInterface
{
public:
    RecordingEncoder(int result, std::vector<std::string> *pLog) : m_result(result), m_pLog(pLog) {}
    bool GetMIMETypeOfExtension(const wchar_t *p, KSystem::KString &strMIMEType) override
    {
        // It answers to "bmp" as well as to its own "rec", so the place in the registry decides
        // who gets a bitmap.
        if (!kglIsCodecName(p, L"bmp") && !kglIsCodecName(p, L"rec"))
            return false;
        strMIMEType = L"image/x-rec";
        return true;
    }
    bool IsSupportedMIMEType(const wchar_t *p) override
    {
        return kglIsCodecName(p, L"image/x-rec") || kglIsCodecName(p, L"image/bmp");
    }
    int EncodeImage(KSystem::KFileInterface *pFile, KGLImageObject *, const wchar_t *, const KGLImageEncodeParam *) override
    {
        m_pLog->push_back("encode");
        // These seven bytes are written even when the result is a failure, so a test can see
        // whether partial output reaches the target file.
        pFile->Write("partial", 7);
        return m_result;
    }

    int m_result;
    std::vector<std::string> *m_pLog;
};

// Each test starts from the built-in registries and leaves them so.
class ImageCodecRegistry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Released first, in case an earlier test left codecs behind, and then filled with the
        // built-in ones.
        KGLImageDecoderManager::Release();
        KGLImageEncoderManager::Release();
        KGLImageDecoderManager::Initialize();
        KGLImageEncoderManager::Initialize();
        // The walks are checked over the engine's own codecs; the system's
        // GDI+ codecs and their places are checked with them.
        RemoveSystemCodecs(KGLImageDecoderManager::m_arrayImageDecoder, "KovaraGL::KGLGdiplusImageDecoder");
        RemoveSystemCodecs(KGLImageEncoderManager::m_arrayImageEncoder, "KovaraGL::KGLGdiplusImageEncoder");
    }
    template <class T> static void RemoveSystemCodecs(KSystem::KObjectArray<T> *pArray, const char *pszClass)
    {
        // Going from the end down means a removal shifts just those entries that were already
        // looked at. A null array counts as length 0, and the test before the decrement keeps the
        // unsigned index from running below 0.
        for (uint32_t i = pArray != nullptr ? pArray->GetLength() : 0; i-- > 0;)
            if (std::strcmp((*pArray)[i]->GetClassName(), pszClass) == 0)
                pArray->RemoveAt(i, 1);
    }
    void TearDown() override
    {
        KGLImageDecoderManager::Release();
        KGLImageEncoderManager::Release();
    }
    std::vector<std::string> m_log;
};

} // namespace

TEST_F(ImageCodecRegistry, LookupsAreCaseBlindAndNullMatchesNothing)
{
    KGLImageDecoderInterface *bmp = KGLImageDecoderManager::GetDecoderForExtension(L"bmp");
    ASSERT_NE(bmp, nullptr);
    EXPECT_STREQ(bmp->GetClassName(), "KovaraGL::KGLWindowsBitmapDecoder");
    EXPECT_EQ(KGLImageDecoderManager::GetDecoderForExtension(L"BMP"), bmp);
    EXPECT_EQ(KGLImageDecoderManager::GetDecoderForMIMEType(L"IMAGE/BMP"), bmp);
    EXPECT_STREQ(KGLImageDecoderManager::GetDecoderForExtension(L"Tga")->GetClassName(), "KovaraGL::KGLTGAImageDecoder");
    EXPECT_EQ(KGLImageDecoderManager::GetDecoderForExtension(nullptr), nullptr);
    // The whole name has to match; a known extension at the start of a longer one is not enough.
    EXPECT_EQ(KGLImageDecoderManager::GetDecoderForExtension(L"bmpx"), nullptr);
    KSystem::KString mime;
    KGLImageEncoderInterface *enc = KGLImageEncoderManager::GetEncoderForExtension(L"BmP", mime);
    ASSERT_NE(enc, nullptr);
    EXPECT_TRUE(mime == L"image/bmp");
    EXPECT_EQ(KGLImageEncoderManager::GetEncoderForMIMEType(L"Image/Bmp"), enc);
    EXPECT_EQ(KGLImageEncoderManager::m_arrayImageEncoder->GetLength() >= 1u, true);
    // After the release the registry answers null for a known extension and 1 for a decode,
    // instead of failing on the missing list.
    KGLImageDecoderManager::Release();
    EXPECT_EQ(KGLImageDecoderManager::GetDecoderForExtension(L"bmp"), nullptr);
    KSystem::KSmartBuffer file;
    KGLSmartImage image;
    EXPECT_EQ(KGLImageDecoderManager::DecodeImage(&image, &file, 0), 1);
}

TEST_F(ImageCodecRegistry, UnknownFileGivesOneWithThePositionRestored)
{
    KSystem::KSmartBuffer file;
    // Read from position 2, the bytes resemble a TGA header of type 2 with 16-bit pixels. TGA has
    // no signature at its start, but the header announces 122 bytes of identification that do not
    // follow.
    Fill(file, Bytes{'x', 'y', 'z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    file.Seek(2, KSystem::KFileInterface::seekBegin);
    KGLSmartImage image;
    EXPECT_EQ(KGLImageDecoderManager::DecodeImage(&image, &file, 0), 1);
    // The position goes back to where the caller had it, 2, and not to the start of the file.
    EXPECT_EQ(file.GetPosition(), 2u);
    KGLImageInfo info;
    EXPECT_NE(image.GetImageInfo(&info), 0);
}

TEST_F(ImageCodecRegistry, AddedDecoderComesFirstAddedEncoderLast)
{
    // Each added decoder goes to the front, so the one added last is asked first.
    KGLImageDecoderManager::AddDecoder(new RecordingDecoder("second", 1, &m_log));
    KGLImageDecoderManager::AddDecoder(new RecordingDecoder("first", 1, &m_log));
    KSystem::KSmartBuffer file;
    Fill(file, Bitmap24(2, 2));
    KGLSmartImage image;
    EXPECT_EQ(KGLImageDecoderManager::DecodeImage(&image, &file, 0), 0);
    // Both refuse, and both start at 0 and see 'B', so the stream was rewound between them. The
    // built-in bitmap decoder then takes the file.
    EXPECT_EQ(m_log, (std::vector<std::string>{"first@0:66", "second@0:66"}));
    EXPECT_EQ(Pixel(image, 1, 0), 0x800001u);

    // Encoders go to the end instead: "bmp" still finds the built-in encoder although the new one
    // claims it too, while "rec" is left for the new one.
    KGLImageEncoderManager::AddEncoder(new RecordingEncoder(0, &m_log));
    KSystem::KString mime;
    EXPECT_STREQ(KGLImageEncoderManager::GetEncoderForExtension(L"bmp", mime)->GetClassName(),
                 "KovaraGL::KGLWindowsBitmapEncoder");
    EXPECT_STRNE(KGLImageEncoderManager::GetEncoderForExtension(L"rec", mime)->GetClassName(),
                 "KovaraGL::KGLWindowsBitmapEncoder");
    EXPECT_TRUE(mime == L"image/x-rec");
    // No encoder takes the default type here, nor an unknown one.
    KSystem::KSmartBuffer out;
    EXPECT_EQ(KGLImageEncoderManager::EncodeImage(&out, &image, L"image/none", nullptr), 1);
    EXPECT_EQ(out.GetLength(), 0u);
}

TEST_F(ImageCodecRegistry, UnseekableStreamDecodesFromACopyEachTryFromItsStart)
{
    KGLImageDecoderManager::AddDecoder(new RecordingDecoder("b", 1, &m_log));
    KGLImageDecoderManager::AddDecoder(new RecordingDecoder("a", 1, &m_log));
    Bytes bytes = Bitmap24(3, 2);
    // The stream cannot be rewound, so the second decoder can start at byte 0 only if the registry
    // works on a copy.
    ForwardFile file(bytes);
    KGLSmartImage image;
    EXPECT_EQ(KGLImageDecoderManager::DecodeImage(&image, &file, 0), 0);
    EXPECT_EQ(m_log, (std::vector<std::string>{"a@0:66", "b@0:66"}));
    KGLImageInfo info;
    ASSERT_EQ(image.GetImageInfo(&info), 0);
    EXPECT_EQ(info.width, 3);
    // Pixel (2,1) is red 0x80, green y, blue x, hence 0x800102.
    EXPECT_EQ(Pixel(image, 2, 1), 0x800102u);
}

TEST_F(ImageCodecRegistry, UnseekableFileGetsNothingWhenTheEncoderFails)
{
    KGLImageEncoderManager::AddEncoder(new RecordingEncoder(1, &m_log));
    KGLSmartImage image;
    ForwardFile failing(Bytes{});
    // The encoder writes its seven bytes and then fails. They must have gone to a buffer, because
    // a forward file could not take them back.
    EXPECT_EQ(KGLImageEncoderManager::EncodeImage(&failing, &image, L"image/x-rec", nullptr), 1);
    EXPECT_EQ(failing.m_buffer.GetLength(), 0u);
    // The bitmap encoder ahead of it takes the bitmap type, buffered.
    KGLImageInfo info = Info(formatRGB, 24, 2, 2);
    ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
    ForwardFile good(Bytes{});
    EXPECT_EQ(KGLImageEncoderManager::EncodeImage(&good, &image, L"image/bmp", nullptr), 0);
    // The 54 header bytes are followed by two rows of 6 bytes padded to 8, 70 in all.
    EXPECT_EQ(good.m_buffer.GetLength(), 54u + 2 * 8);
    // The recording encoder also claims image/bmp, but the log holds just its failed call, so the
    // second encode never reached it.
    EXPECT_EQ(m_log, (std::vector<std::string>{"encode"}));
}

// Stream copies and saving -----------------------------------------------------

namespace {

const uint32_t kTestCopyCap = 1u << 20;

// Paths "limited://NAME" are the files NAME of this program's temporary
// folder, opened so that at most s_room bytes can be written to each;
// "endless://NAME" opens an endless stream.
class TestSchemeOpener : public KSystem::KFileOpener
{
public:
    // The streams are opened inside the engine, where a test cannot reach them, so the limit and
    // the delivered count are static. TestSchemes resets the limit before each test.
    static inline uint32_t s_room = ~0u;
    static inline uint64_t s_endlessDelivered = 0;

    explicit TestSchemeOpener(bool endless) : m_endless(endless) {}
    static std::wstring RealPath(const wchar_t *pwszRest) { return nolvix_test::PrivateTempFolder() + pwszRest; }

    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) override
    {
        if (m_endless)
            return new Endless();
        KSystem::KFileInterface *pReal = KSystem::OpenFile(RealPath(Rest(pwszPath)).c_str(), nOpenFlags);
        // A file that fails to open is passed on as null. Otherwise the wrapper takes over the
        // real file and deletes it in its destructor.
        return pReal != nullptr ? new Limited(pReal) : nullptr;
    }
    bool IsExistingFile(const wchar_t *pwszPath) override
    {
        return ::GetFileAttributesW(RealPath(Rest(pwszPath)).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    int QueryFileState(const wchar_t *, KSystem::FILE_STATE *) override { return 1; }
    void ListFiles(KSystem::KObjectArray<KSystem::KString> &, const wchar_t *) override {}
    void ListDirectories(KSystem::KObjectArray<KSystem::KString> &, const wchar_t *) override {}
    int RemoveFile(const wchar_t *pwszPath) override
    {
        return ::DeleteFileW(RealPath(Rest(pwszPath)).c_str()) ? 0 : 1;
    }
    int GetFullPath(KSystem::KString &strFullPath, const wchar_t *pwszPath) override
    {
        strFullPath = RealPath(Rest(pwszPath)).c_str();
        return 0;
    }

private:
    bool m_endless;
    // The dispatcher hands over the path after the scheme.
    static const wchar_t *Rest(const wchar_t *pwszPath)
    {
        // A path is accepted with the scheme or without it: the part after "://" is used when
        // there is one, the whole text when there is none.
        const wchar_t *p = std::wcsstr(pwszPath, L"://");
        return p != nullptr ? p + 3 : pwszPath;
    }
    class Endless : public kgl_test::EndlessFile
    {
    public:
        // The stream does end, at 64 times the cap, 64 MiB, so a copy that ignored the cap would
        // fail the test rather than hang it.
        Endless() : EndlessFile(64ull * kTestCopyCap) {}
        // The count is passed out as the stream is destroyed, since the engine deletes it before
        // the test could ask.
        ~Endless() override { s_endlessDelivered = m_delivered; }
    };
    // A real file that takes s_room bytes in all, then refuses writes.
    class Limited : public KSystem::KFileInterface
    {
    public:
        explicit Limited(KSystem::KFileInterface *pReal) : m_pReal(pReal) {}
        ~Limited() override { delete m_pReal; }
        uint32_t Read(void *p, uint32_t n) override { return m_pReal->Read(p, n); }
        uint32_t Write(const void *p, uint32_t n) override
        {
            // What is left is worked out without going below zero, even if s_room has been lowered
            // under the bytes already written. With room 500 and 480 written, a write of 100
            // stores 20 and returns 20; the short count is how the caller learns of the full file.
            const uint32_t room = s_room - (m_written < s_room ? m_written : s_room);
            const uint32_t done = m_pReal->Write(p, n < room ? n : room);
            m_written += done;
            return done;
        }
        KSystem::KFileInterface *Duplicate() override { return nullptr; }
        bool IsSeekable() override { return m_pReal->IsSeekable(); }
        uint64_t GetLength() override { return m_pReal->GetLength(); }
        uint64_t Seek(int64_t n, int origin) override { return m_pReal->Seek(n, origin); }
        uint64_t GetPosition() override { return m_pReal->GetPosition(); }
        int SetEndOfFile() override { return m_pReal->SetEndOfFile(); }

    private:
        KSystem::KFileInterface *m_pReal;
        uint32_t m_written = 0;
    };
};

// The test schemes in place of the engine-wide dispatcher for one test.
class TestSchemes : public ImageCodecRegistry
{
protected:
    void SetUp() override
    {
        // The registries are set up first and the engine-wide pointers replaced after that;
        // TearDown undoes this in the opposite order.
        ImageCodecRegistry::SetUp();
        m_dispatcher.AddScheme(L"limited://", new TestSchemeOpener(false), 0);
        m_dispatcher.AddScheme(L"endless://", new TestSchemeOpener(true), 0);
        // Both globals are saved before they are changed.
        m_pSaved = KSystem::g_pURLOpener;
        m_pSavedEnvironment = KSystem::KEnvironmentInterface::m_pDefault;
        KSystem::g_pURLOpener = &m_dispatcher;
        KSystem::KEnvironmentInterface::m_pDefault = nullptr;
        TestSchemeOpener::s_room = ~0u;
    }
    void TearDown() override
    {
        // Put back while m_dispatcher still exists. It is a member of the fixture, and the global
        // pointer would dangle once the fixture is gone.
        KSystem::g_pURLOpener = m_pSaved;
        KSystem::KEnvironmentInterface::m_pDefault = m_pSavedEnvironment;
        ImageCodecRegistry::TearDown();
    }
    KSystem::KVirtualURLOpener m_dispatcher;
    KSystem::KVirtualURLOpener *m_pSaved = nullptr;
    KSystem::KEnvironmentInterface *m_pSavedEnvironment = nullptr;
};

// An unreadable or missing file gives no bytes, so a comparison with the earlier content fails
// instead of passing by accident.
Bytes FileBytes(const std::wstring &path)
{
    std::string text;
    if (!nolvix_test::ReadFileText(path, text))
        return Bytes();
    return Bytes(text.begin(), text.end());
}

} // namespace

TEST_F(TestSchemes, EndlessStreamsAreRefusedAtTheCopyCap)
{
    kgl_test::ScopedStreamCopyCap cap(kTestCopyCap);
    // A copy may read one piece beyond the cap before it notices, so 64 KiB of slack is allowed on
    // top of the 1 MiB.
    const uint64_t most = kTestCopyCap + 64 * 1024;
    {
        kgl_test::EndlessFile endless(64ull * kTestCopyCap);
        KGLSmartImage image;
        EXPECT_EQ(KGLImageDecoderManager::DecodeImage(&image, &endless, 0), 1);
        EXPECT_LE(endless.m_delivered, most) << "registry";
    }
    {
        kgl_test::EndlessFile endless(64ull * kTestCopyCap);
        KGLSmartImage image;
        EXPECT_EQ(image.ReadImage(&endless, nullptr), 1);
        EXPECT_LE(endless.m_delivered, most) << "ReadImage";
    }
    // The count is static, so it is cleared before the load.
    TestSchemeOpener::s_endlessDelivered = 0;
    KGLSmartImage image;
    EXPECT_EQ(image.LoadImage(L"endless://forever.bmp", nullptr), 1);
    // More than 0 shows that the path really reached the test opener and that the stream was
    // deleted after the refusal. Without this check the upper bound would also hold for a load
    // that never opened anything.
    EXPECT_GT(TestSchemeOpener::s_endlessDelivered, 0u);
    EXPECT_LE(TestSchemeOpener::s_endlessDelivered, most) << "LoadImage";
    // Under the cap the copy is read whole.
    KSystem::KSmartBuffer copy;
    // A stream exactly as long as the cap is accepted, so the limit itself still counts as
    // allowed.
    kgl_test::EndlessFile finite(kTestCopyCap);
    EXPECT_TRUE(kglCodecCopyStream(&finite, copy));
    EXPECT_EQ(copy.GetLength(), kTestCopyCap);
}

TEST_F(TestSchemes, AFailedSaveLeavesTheOldFileWhole)
{
    const std::wstring real = TestSchemeOpener::RealPath(L"kept.bmp");
    KGLSmartImage old;
    KGLImageInfo info = Info(formatRGB, 24, 4, 4);
    ASSERT_EQ(old.CreateBuffer(&info, 0, 1, 0), 0);
    ASSERT_EQ(old.SaveImage(real.c_str(), nullptr, nullptr), 0);
    const Bytes before = FileBytes(real);
    ASSERT_EQ(before.size(), 54u + 4 * 12);

    KGLSmartImage larger;
    info = Info(formatRGB, 32, 16, 16);
    ASSERT_EQ(larger.CreateBuffer(&info, 0, 1, 0), 0);
    // The new file needs 54 + 16 * 64 = 1078 bytes. Room for 0 stops it at once, 30 inside the
    // header and 500 among the pixels; at each point the old 102 bytes must survive.
    for (const uint32_t room : {0u, 30u, 500u})
    {
        SCOPED_TRACE(room);
        TestSchemeOpener::s_room = room;
        EXPECT_EQ(larger.SaveImage(L"limited://kept.bmp", nullptr, nullptr), 1);
        EXPECT_EQ(FileBytes(real), before);
        // The new content is written under the name with ".saving" added. A failed save has to
        // remove that file too.
        EXPECT_EQ(::GetFileAttributesW((real + L".saving").c_str()), INVALID_FILE_ATTRIBUTES);
    }
    // With room the new file takes the old one's place.
    TestSchemeOpener::s_room = ~0u;
    EXPECT_EQ(larger.SaveImage(L"limited://kept.bmp", nullptr, nullptr), 0);
    EXPECT_EQ(FileBytes(real).size(), 54u + 16 * 64);
    EXPECT_EQ(::GetFileAttributesW((real + L".saving").c_str()), INVALID_FILE_ATTRIBUTES);
    KGLSmartImage loaded;
    ASSERT_EQ(loaded.LoadImage(real.c_str(), nullptr), 0);
    EXPECT_EQ(loaded.GetWidth(), 16);
    ::DeleteFileW(real.c_str());
}

// Bitmaps ----------------------------------------------------------------------

TEST(WindowsBitmapCodec, RoundTripsEveryDepthAndStbAgrees)
{
    KGLWindowsBitmapEncoder encoder;
    KGLWindowsBitmapDecoder decoder;
    // The odd widths force row padding: three 24-bit pixels take 9 bytes of 12, three 16-bit
    // pixels 6 of 8, and five grey pixels 5 of 8.
    const struct
    {
        uint32_t format, depth;
        int width, height;
    } cases[] = {{formatRGB, 24, 3, 2}, {formatARGB, 32, 5, 3}, {formatRGB, 16, 3, 3}, {formatGray, 8, 5, 2},
                 {formatRGB | formatFlagPalette, 8, 4, 4}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.depth);
        KGLSmartImage image;
        KGLImageInfo info = Info(c.format, c.depth, c.width, c.height);
        ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
        KGLImageInfo locked;
        uint8_t *p = image.LockBuffer(&locked, lockWrite, nullptr);
        ASSERT_NE(p, nullptr);
        // The inner loop runs over bytes and not over pixels. Neighbouring bytes differ by 11 and
        // rows by 37, so a swapped channel, a shifted column or a flipped row changes the values.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width * locked.pitchPixel; ++x)
                p[y * locked.pitchLine + x] = static_cast<uint8_t>(37 * y + 11 * x + 5);
        image.UnlockBuffer(lockWrite);
        uint32_t palette[256];
        // The product is masked to 24 bits before alpha is added, since it outgrows them: entry 1
        // is 0xFF030507, while 255 times 0x030507 is 0x30201F9.
        for (uint32_t i = 0; i < 256; ++i)
            palette[i] = 0xFF000000u | (i * 0x00030507u & 0xFFFFFF);
        if (c.format & formatFlagPalette)
            image.SetPaletteTable(palette, 256);

        KSystem::KSmartBuffer file;
        ASSERT_EQ(encoder.EncodeImage(&file, &image, nullptr, nullptr), 0);
        Bytes bytes = Contents(file);
        const int stride = (c.width * ((c.depth + 7) / 8) + 3) & ~3;
        // A 16-bit file has 12 more bytes for its three colour masks and an 8-bit file 1024 for
        // its palette, which the grey format gets too. The 3x2 case of 24 bits is 54 + 2 * 12 = 78
        // bytes.
        EXPECT_EQ(bytes.size(), 54u + (c.depth == 16 ? 12 : 0) + (c.depth == 8 ? 1024 : 0) + stride * c.height);

        KGLSmartImage back;
        // Encoding leaves the position behind the written data, and the decoder reads from
        // wherever the stream stands.
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        ASSERT_EQ(decoder.DecodeImage(&back, &file, 0), 0);
        KGLImageInfo got;
        ASSERT_EQ(back.GetImageInfo(&got), 0);
        EXPECT_EQ(got.width, c.width);
        EXPECT_EQ(got.height, c.height);
        EXPECT_EQ(got.depth, c.depth);
        // The file does not bring the ARGB type back: a 32-bit picture returns as plain RGB. The
        // mask takes the palette flag out of the comparison.
        EXPECT_EQ(got.format & formatTypeMask, c.format == formatGray ? formatGray : formatRGB);

        int w = 0, h = 0, n = 0;
        stbi_uc *pStb = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
        ASSERT_NE(pStb, nullptr) << stbi_failure_reason();
        ASSERT_EQ(w, c.width);
        ASSERT_EQ(h, c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
            {
                const uint32_t ours = Pixel(image, x, y);
                EXPECT_EQ(Pixel(back, x, y), ours) << x << "," << y;
                uint32_t rgb;
                // Each depth is turned into 0xRRGGBB for the comparison with stb_image: 565 pixels
                // are unpacked, grey is spread over three channels, indices go through the
                // palette, and the rest just loses its alpha.
                if (c.depth == 16)
                    rgb = kglUnpackColor565(static_cast<uint16_t>(ours)) & 0xFFFFFF;
                else if (c.format == formatGray)
                    rgb = (ours & 0xFF) * 0x010101u;
                else if (c.depth == 8)
                    rgb = palette[ours & 0xFF] & 0xFFFFFF;
                else
                    rgb = ours & 0xFFFFFF;
                const stbi_uc *s = pStb + 4 * (y * w + x);
                // stb_image gives red first, so the bytes are put together in the opposite order
                // to the engine's.
                const uint32_t theirs = s[2] | (s[1] << 8) | (s[0] << 16);
                // Five and six bits can be widened to eight in more than one way, so just the bits
                // that come from the file are compared: the top five of red and blue and the top
                // six of green.
                if (c.depth == 16)
                    EXPECT_EQ(theirs & 0xF8FCF8, rgb & 0xF8FCF8) << x << "," << y;
                else
                    EXPECT_EQ(theirs, rgb) << x << "," << y;
            }
        stbi_image_free(pStb);
    }
}

TEST(WindowsBitmapCodec, RowsArePaddedAndGreyRampIsRecognised)
{
    Bytes b = Bitmap24(3, 1);
    KGLSmartImage image;
    KGLWindowsBitmapDecoder decoder;
    ASSERT_EQ(Decode(decoder, b, image), 0);
    KSystem::KSmartBuffer file;
    KGLWindowsBitmapEncoder encoder;
    ASSERT_EQ(encoder.EncodeImage(&file, &image, L"image/bmp", nullptr), 0);
    const Bytes out = Contents(file);
    ASSERT_EQ(out.size(), 66u);
    // Bytes 2 and 34 are the low bytes of the file size and the image size. 54 + 12 = 66 and 12
    // both fit in one byte, so the higher ones need no look.
    EXPECT_EQ(out[2], 66) << "the file size";
    EXPECT_EQ(out[34], 12) << "the image size";
    EXPECT_EQ(Bytes(out.begin() + 54, out.end()), Bytes(b.begin() + 54, b.end()))
        << "a width-3 row is 9 pixel bytes and 3 zero bytes";

    Bytes gray = BitmapHeader(2, 1, 8);
    for (uint32_t i = 0; i < 256; ++i)
        Put32(gray, i * 0x010101u);
    // The single row: indices 1 and 255, then two bytes of padding.
    Put32(gray, 0x0000FF01);
    KGLSmartImage g;
    ASSERT_EQ(Decode(decoder, gray, g), 0);
    KGLImageInfo info;
    g.GetImageInfo(&info);
    // The file does carry a palette, but its entry i is i in all three colours, so the image is
    // taken as plain grey with no palette flag.
    EXPECT_EQ(info.format, formatGray);
    // This is the blue byte of entry 7. One entry off the ramp is enough to keep the palette, and
    // the entry then reads 0x070709.
    gray[54 + 4 * 7] = 9;
    KGLSmartImage c;
    ASSERT_EQ(Decode(decoder, gray, c), 0);
    c.GetImageInfo(&info);
    EXPECT_EQ(info.format, formatRGB | formatFlagPalette);
    uint32_t pal[256];
    EXPECT_EQ(c.GetPaletteTable(pal, 256), 256u);
    EXPECT_EQ(pal[7], 0x070709u);
}

TEST(WindowsBitmapCodec, SixteenBitFilesAreWidenedAndNegativeHeightIsTopDown)
{
    KGLWindowsBitmapDecoder decoder;
    // 5-5-5 pixel: red 31, green 16, blue 1.
    Bytes b = BitmapHeader(1, -2, 16);
    // In a 16-bit file without masks green has 5 bits and the image gives it 6. The top bit is
    // repeated below: 16 becomes 32 + 1 = 33, while red 31 and blue 1 stay as they are.
    Put16(b, (31 << 10) | (16 << 5) | 1);
    // A one-pixel row has 2 bytes and needs 2 more to reach the four-byte boundary.
    Put16(b, 0);
    Put16(b, 0x1F);
    Put16(b, 0);
    KGLSmartImage image;
    ASSERT_EQ(Decode(decoder, b, image), 0);
    EXPECT_EQ(Pixel(image, 0, 0), (31u << 11) | (33u << 5) | 1u);
    // The second row of the file appears at y 1, so the negative height has switched off the usual
    // flip.
    EXPECT_EQ(Pixel(image, 0, 1), 0x1Fu);
}

TEST(WindowsBitmapCodec, PaletteCountsAndTruncatedRows)
{
    KGLWindowsBitmapDecoder decoder;
    Bytes b16 = BitmapHeader(4, 1, 8, 16);
    for (uint32_t i = 0; i < 16; ++i)
        Put32(b16, 0x112233 + i);
    // Stored low byte first, the row reads 2, 1, 0, 15, which makes the last pixel the last of the
    // 16 entries.
    Put32(b16, 0x0F000102);
    KGLSmartImage image;
    ASSERT_EQ(Decode(decoder, b16, image), 0);
    uint32_t pal[256];
    // The table of the image has 256 entries even though the file brought 16.
    ASSERT_EQ(image.GetPaletteTable(pal, 256), 256u);
    EXPECT_EQ(pal[0], 0x112233u);
    EXPECT_EQ(pal[15], 0x112233u + 15);
    EXPECT_EQ(Pixel(image, 3, 0) & 0xFF, 0x0Fu);

    // Three of four rows present: the bottom three rows are decoded.
    Bytes cut = Bitmap24(2, 4);
    // Eight bytes are one whole row of width 2. The file is stored bottom-up, so the lost row is
    // the top one: y 0 stays zero while y 1 to 3 are decoded.
    cut.resize(cut.size() - 8);
    KGLSmartImage partial;
    ASSERT_EQ(Decode(decoder, cut, partial), 0);
    EXPECT_EQ(Pixel(partial, 1, 3), 0x800301u);
    EXPECT_EQ(Pixel(partial, 1, 1), 0x800101u);
    EXPECT_EQ(Pixel(partial, 1, 0), 0u);
}

TEST(WindowsBitmapCodec, RefusedFilesLeaveTheImageUntouched)
{
    KGLWindowsBitmapDecoder decoder;
    Bytes good = Bitmap24(2, 2);
    Bytes reserved = good;
    // Byte 6 is the first of the reserved bytes between the file size and the pixel offset.
    reserved[6] = 1;
    Bytes lowOffset = good;
    // The low byte of the pixel offset: 53 would place the pixels inside the 54 header bytes.
    lowOffset[10] = 53;
    // The offset and length fit the longer header, 14 + 108 = 122 bytes before the pixels. Most of
    // the files built here are filled up in this way, so that the refusal comes from the one
    // feature under test and not from missing data.
    Bytes v4 = BitmapHeader(2, 2, 24, 0, 54 + 68, 108);
    v4.resize(v4.size() + 68 + 16, 0);
    Bytes rle = BitmapHeader(2, 2, 8, 0, 0, 40, 1);
    rle.resize(rle.size() + 1024 + 8, 0);
    Bytes fields32 = BitmapHeader(2, 2, 32, 0, 66, 40, 3);
    fields32.resize(fields32.size() + 12 + 16, 0);
    Bytes bits4 = BitmapHeader(2, 2, 4);
    bits4.resize(bits4.size() + 64 + 8, 0);
    Bytes used300 = BitmapHeader(2, 2, 8, 300);
    used300.resize(used300.size() + 1200 + 8, 0);
    // One row of 49155 bytes and its padding byte are really there, so it is the side of 16385
    // that is refused.
    Bytes huge = BitmapHeader(16385, 1, 24);
    huge.resize(huge.size() + 16385 * 3 + 1, 0);
    // The header asks for 1 GiB of pixels with 4096 bytes behind it. Both sides are within 16384,
    // so the size has to be held against the file before the memory is taken.
    Bytes absurd = BitmapHeader(16384, 16384, 32);
    absurd.resize(absurd.size() + 4096, 0);
    // The lowest height is a case of its own because INT32_MIN has no positive counterpart in 32
    // bits, so the usual negation for top-down files cannot work. The short palette file announces
    // 256 entries and ends right after its header.
    const struct
    {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"empty", Bytes{}},
        {"signature", Bytes{'B', 'N'}},
        {"short header", Bytes(good.begin(), good.begin() + 40)},
        {"reserved", reserved},
        {"pixel offset", lowOffset},
        {"108-byte header", v4},
        {"run length", rle},
        {"bit fields at 32 bits", fields32},
        {"4 bits", bits4},
        {"300 colours", used300},
        {"width 0", BitmapHeader(0, 2, 24)},
        {"negative width", BitmapHeader(-2, 2, 24)},
        {"height 0", BitmapHeader(2, 0, 24)},
        {"lowest height", BitmapHeader(2, INT32_MIN, 24)},
        {"side past the cap", huge},
        {"area far beyond the file", absurd},
        {"short palette", BitmapHeader(2, 2, 8)},
    };
    for (const auto &c : cases)
    {
        KGLSmartImage image;
        // The image starts with a small buffer of its own. The same pointer afterwards shows that
        // the decoder refused the file before it replaced anything.
        KGLImageInfo info = Info(formatARGB, 32, 1, 1);
        ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
        KGLImageBuffer *before = image.GetImageBuffer();
        EXPECT_EQ(Decode(decoder, c.bytes, image), 1) << c.name;
        EXPECT_EQ(image.GetImageBuffer(), before) << c.name;
    }
}

// TGA ----------------------------------------------------------------------------

namespace {

Bytes TgaHeader(uint8_t type, uint16_t width, uint16_t height, uint8_t bits, uint8_t idLength = 0,
                uint16_t mapLength = 0, uint8_t mapBits = 0, uint8_t descriptor = 0)
{
    // The second byte tells whether there is a colour map and follows from mapLength, so the two
    // cannot disagree.
    Bytes b = {idLength, static_cast<uint8_t>(mapLength != 0), type};
    Put16(b, 0);
    Put16(b, mapLength);
    b.push_back(mapBits);
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, width);
    Put16(b, height);
    b.push_back(bits);
    b.push_back(descriptor);
    // The identification is filler placed between the 18 header bytes and the data; a decoder has
    // to skip it by its length.
    b.resize(b.size() + idLength, 'i');
    return b;
}

} // namespace

TEST(TGAImageDecoder, TrueColourFilesAreFlippedIntoPlace)
{
    KGLTGAImageDecoder decoder;
    // The expected pixels are the same in all four rounds: neither the 10 bytes of identification
    // nor the descriptor changes where a row ends up.
    for (uint8_t id : {0, 10})
        for (uint8_t descriptor : {0, 0x20})
        {
            Bytes b = TgaHeader(2, 3, 2, 32, id, 0, 0, descriptor);
            // Each pixel carries its place in the file, so pixel 0 is looked for at (0,1) and
            // pixel 5, the last of the second row, at (2,0).
            for (uint32_t i = 0; i < 6; ++i)
                Put32(b, 0x80000000u | i);
            KGLSmartImage image;
            ASSERT_EQ(Decode(decoder, b, image), 0);
            KGLImageInfo info;
            image.GetImageInfo(&info);
            EXPECT_EQ(info.format, formatARGB);
            EXPECT_EQ(info.width, 3);
            EXPECT_EQ(info.height, 2);
            EXPECT_EQ(Pixel(image, 0, 1), 0x80000000u) << "the first file row is the last image row";
            EXPECT_EQ(Pixel(image, 2, 0), 0x80000005u);
        }
    Bytes b24 = TgaHeader(2, 1, 1, 24);
    b24.insert(b24.end(), {1, 2, 3});
    KGLSmartImage image;
    ASSERT_EQ(Decode(decoder, b24, image), 0);
    KGLImageInfo info;
    image.GetImageInfo(&info);
    EXPECT_EQ(info.format, formatRGB);
    // The bytes 1, 2, 3 are blue, green and red, which reads as 0x030201; stb_image returns the
    // same colour with red first.
    EXPECT_EQ(Pixel(image, 0, 0), 0x030201u);
    int w, h, n;
    stbi_uc *p = stbi_load_from_memory(b24.data(), static_cast<int>(b24.size()), &w, &h, &n, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0] | (p[1] << 8) | (p[2] << 16), 0x010203) << "stb gives red, green, blue";
    stbi_image_free(p);
}

TEST(TGAImageDecoder, ColourMapsAndSixteenBitPixelsAreWidened)
{
    KGLTGAImageDecoder decoder;
    // Entry i is stored as blue i, green 2, red 3, so entry 250 comes out as 0x0302FA. The two
    // pixels are indices, and the second one picks that entry.
    Bytes b = TgaHeader(1, 2, 1, 8, 0, 256, 24);
    for (uint32_t i = 0; i < 256; ++i)
        b.insert(b.end(), {static_cast<uint8_t>(i), 2, 3});
    b.insert(b.end(), {5, 250});
    KGLSmartImage image;
    ASSERT_EQ(Decode(decoder, b, image), 0);
    KGLImageInfo info;
    image.GetImageInfo(&info);
    EXPECT_EQ(info.format, formatRGB | formatFlagPalette);
    uint32_t pal[256];
    EXPECT_EQ(image.GetPaletteTable(pal, 256), 256u);
    EXPECT_EQ(pal[250], 0x0302FAu);
    EXPECT_EQ(Pixel(image, 1, 0) & 0xFF, 250u);

    Bytes m16 = TgaHeader(1, 1, 1, 8, 0, 2, 16);
    Put16(m16, 0);
    // Map entries of 16 bits are 5-5-5 and are widened to 8 bits a channel: red 31 becomes 0xFF
    // and green 1 becomes 8, giving 0xFF0800.
    Put16(m16, (31 << 10) | (1 << 5));
    m16.push_back(1);
    KGLSmartImage mapped16;
    ASSERT_EQ(Decode(decoder, m16, mapped16), 0);
    ASSERT_EQ(mapped16.GetPaletteTable(pal, 256), 256u);
    EXPECT_EQ(pal[0], 0u);
    EXPECT_EQ(pal[1], 0xFF0800u);

    Bytes p16 = TgaHeader(2, 1, 1, 16);
    // Pixels, unlike map entries, stay at 16 bits and are turned into 5-6-5, with green 16
    // becoming 33 as in the bitmap decoder.
    Put16(p16, (31 << 10) | (16 << 5) | 1);
    KGLSmartImage pixels16;
    ASSERT_EQ(Decode(decoder, p16, pixels16), 0);
    EXPECT_EQ(Pixel(pixels16, 0, 0), (31u << 11) | (33u << 5) | 1u);
}

TEST(TGAImageDecoder, RunLengthPacketsStopAtThePixelCount)
{
    KGLTGAImageDecoder decoder;
    Bytes b = TgaHeader(10, 3, 1, 24);
    // The high bit of a packet byte marks a run and the low seven bits hold the count less one, so
    // 0x81 repeats one pixel twice and 0x7F announces 128 raw pixels. The picture has room for 3,
    // and the decoder must stop there rather than write past the row.
    b.insert(b.end(), {0x81, 1, 2, 3, 0x7F, 9, 9, 9, 8, 8, 8}); // run of 2, then 128 raw of which 1 is used
    KGLSmartImage image;
    ASSERT_EQ(Decode(decoder, b, image), 0);
    EXPECT_EQ(Pixel(image, 0, 0), 0x030201u);
    EXPECT_EQ(Pixel(image, 1, 0), 0x030201u);
    EXPECT_EQ(Pixel(image, 2, 0), 0x090909u);
    Bytes cut = TgaHeader(10, 4, 1, 24);
    // A run of one pixel, then a raw packet of three with one byte of data. The file is still
    // accepted: the first pixel is kept and the pixel that could not be read whole stays 0.
    cut.insert(cut.end(), {0x80, 7, 7, 7, 0x02, 6});
    KGLSmartImage partial;
    ASSERT_EQ(Decode(decoder, cut, partial), 0);
    EXPECT_EQ(Pixel(partial, 0, 0), 0x070707u);
    EXPECT_EQ(Pixel(partial, 1, 0), 0u);
}

TEST(TGAImageDecoder, RefusedFilesLeaveTheImageUntouched)
{
    KGLTGAImageDecoder decoder;
    // Four map entries of 3 bytes need 12, and 5 are present.
    Bytes shortMap = TgaHeader(1, 1, 1, 8, 0, 4, 24);
    shortMap.resize(shortMap.size() + 5);
    // One byte short of the 12 that the four pixels need. Raw pixels have to be complete, while a
    // run-length file may end early as in the test above.
    Bytes shortRaw = TgaHeader(2, 2, 2, 24);
    shortRaw.resize(shortRaw.size() + 11);
    // 1 GiB of pixels is announced, but the one packet that follows covers 128 of them.
    Bytes absurdRuns = TgaHeader(10, 16384, 16384, 32);
    absurdRuns.insert(absurdRuns.end(), {0xFF, 1, 2, 3, 4});
    const struct
    {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"short header", Bytes(10, 0)},
        {"grey type", TgaHeader(3, 1, 1, 8)},
        {"15 bits", TgaHeader(2, 1, 1, 15)},
        {"width 0", TgaHeader(2, 0, 1, 24)},
        {"side past the cap", TgaHeader(2, 20000, 1, 24)},
        {"short colour map", shortMap},
        {"16-bit indices", TgaHeader(1, 1, 1, 16, 0, 2, 24)},
        {"short raw pixels", shortRaw},
        {"absurd run-length size", absurdRuns},
        {"missing identification", TgaHeader(2, 1, 1, 24, 0, 0, 0) /* patched below */},
    };
    for (const auto &c : cases)
    {
        Bytes bytes = c.bytes;
        // The header now promises 200 bytes of identification although the file ends right after
        // it.
        if (std::string(c.name) == "missing identification")
            bytes[0] = 200;
        KGLSmartImage image;
        KGLImageInfo info = Info(formatARGB, 32, 1, 1);
        ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
        KGLImageBuffer *before = image.GetImageBuffer();
        EXPECT_EQ(Decode(decoder, bytes, image), 1) << c.name;
        EXPECT_EQ(image.GetImageBuffer(), before) << c.name;
    }
}

// Peer fixtures ------------------------------------------------------------------

namespace {

// The image's pixels as RGBA bytes from the top row: palette entries and
// grey levels looked up, alpha 255 where the pixels have none.
Bytes EngineRgba(KGLImageObject &image)
{
    KGLImageInfo info;
    Bytes rgba;
    uint8_t *p = image.LockBuffer(&info, lockRead, nullptr);
    // A failed lock gives no bytes, which cannot equal the expected pixels of a fixture and so
    // shows up as a mismatch.
    if (p == nullptr)
        return rgba;
    uint32_t palette[256] = {};
    // The count is 0 for an image without a palette. It tells an 8-bit index from an 8-bit grey
    // level below.
    const uint32_t entries = image.GetPaletteTable(palette, 256);
    for (int32_t y = 0; y < info.height; ++y)
        for (int32_t x = 0; x < info.width; ++x)
        {
            const uint8_t *q = p + y * info.pitchLine + x * info.pitchPixel;
            // Starting with all three colours at the first byte is already the answer for grey
            // pixels; the branches below replace it for palette and true colour images.
            uint8_t b = q[0], g = q[0], r = q[0], a = 255;
            if (info.depth == 8 && entries != 0)
            {
                const uint32_t v = palette[q[0]];
                b = static_cast<uint8_t>(v), g = static_cast<uint8_t>(v >> 8), r = static_cast<uint8_t>(v >> 16);
            }
            else if (info.depth >= 24)
            {
                // Pixels are stored blue first, and the output wants red first. Alpha is read at
                // 32 bits alone, as a 24-bit pixel has no fourth byte of its own.
                b = q[0], g = q[1], r = q[2];
                if (info.depth == 32)
                    a = q[3];
            }
            rgba.insert(rgba.end(), {r, g, b, a});
        }
    image.UnlockBuffer(lockRead);
    return rgba;
}

} // namespace

TEST(PeerFixtures, BitmapsAndTgaFilesOfThePeerDecodeAsThePeerDecodesThem)
{
    for (const bmp_tga_fixture::Fixture &f : bmp_tga_fixture::kFixtures)
    {
        SCOPED_TRACE(f.name);
        KSystem::KSmartBuffer file;
        Fill(file, Bytes(f.file, f.file + f.size));
        KGLSmartImage image;
        KGLWindowsBitmapDecoder bitmap;
        KGLTGAImageDecoder tga;
        // The first letter of the fixture name picks the decoder. The cast gives both branches of
        // the conditional a common type, as the two decoder classes are otherwise unrelated.
        KGLImageDecoderInterface &decoder = f.name[0] == 'B' ? static_cast<KGLImageDecoderInterface &>(bitmap) : tga;
        ASSERT_EQ(decoder.DecodeImage(&image, &file, 0), 0);
        EXPECT_EQ(image.GetWidth(), f.w);
        EXPECT_EQ(image.GetHeight(), f.h);
        Bytes got = EngineRgba(image);
        Bytes expected(f.rgba, f.rgba + 4 * f.w * f.h);
        // For a fixture marked as having no alpha, whatever the decoder left in the fourth byte is
        // overwritten with 255, so just the colours are compared.
        if (!f.alpha)
            for (size_t i = 3; i < got.size(); i += 4)
                got[i] = 255;
        EXPECT_EQ(got, expected);
    }
}
