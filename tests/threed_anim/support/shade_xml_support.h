// Helpers for tests of the outside package's XML export: a document file in
// memory whose opener serves the files beside it (and records every path
// it is asked for), a collector of the reader's messages, the hex form of
// an image path, and small documents.
#pragma once

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/std_model_support.h"

#include <map>
#include <string>
#include <vector>

namespace shade_xml_test {

using Bytes = std::vector<uint8_t>;

// The document; OpenFile answers the neighbours by exact path.
class DocumentFile : public codec_test::MemoryFileInterface
{
public:
    explicit DocumentFile(const std::string &text) : MemoryFileInterface(Bytes(text.begin(), text.end())) {}
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int) override
    {
        m_asked.push_back(pwszPath);
        auto it = m_neighbours.find(pwszPath);
        return it == m_neighbours.end() ? nullptr : new codec_test::MemoryFileInterface(it->second);
    }
    std::map<std::wstring, Bytes> m_neighbours;
    std::vector<std::wstring> m_asked;
};

class Messages : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *, const wchar_t *pwszMessage) override { m_list.push_back(pwszMessage); }
    std::vector<std::wstring> m_list;
};

// The path's UTF-8 bytes in hexadecimal, as the export writes them.
inline std::string Hex(const std::string &utf8)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : utf8)
        out += digits[c >> 4], out += digits[c & 15];
    return out;
}

// A PNG of the size in one colour.
inline Bytes Png(int32_t width, int32_t height)
{
    model_file_test::InitialiseCodecs();
    KovaraGL::KGLImage image;
    image.CreateImage(width, height, KovaraGL::formatRGB, 32, 0, 1, 0);
    codec_test::MemoryFileInterface file;
    KovaraGL::KGLImageEncoderManager::EncodeImage(&file, &image, L"image/png", nullptr);
    return file.m_bytes;
}

inline std::string MasterImage(const std::string &path, const std::string &name = "", const std::string &id = "")
{
    return "<master_image>" + (name.empty() ? "" : "<string>" + name + "</string>") + "<pixels" +
           (id.empty() ? "" : " object_id=\"" + id + "\"") + "><file_alias win_path=\"" + Hex(path) +
           "\"/></pixels></master_image>";
}

// A mesh of positions and faces ("N values" texts) with optional extras.
inline std::string Mesh(const std::string &positions, const std::string &faces, const std::string &extra = "",
                        const std::string &layers = "")
{
    return "<polygon_mesh>" + extra + "<vertices><positions>" + positions + "</positions></vertices><faces>" +
           "<face_vertices>" + faces + "</face_vertices>" + layers + "</faces></polygon_mesh>";
}

// A master surface named m and a document whose root holds it and the body.
inline std::string Document(const std::string &body, const std::string &images = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<shade>" + images +
           "<master_surface><string>m</string><surface/></master_surface><int>0</int>" + body + "</shade>";
}

} // namespace shade_xml_test
