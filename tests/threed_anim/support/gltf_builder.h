// Small binary glTF files for the importer's tests and the mutation
// reader's seeds: a binary chunk built from typed arrays, one buffer view
// and accessor per array (or hand-written ones), and the document's other
// members given as JSON text.  PNG images are written with stored deflate
// blocks, so any colour type can be made.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace gltf_test {

// Builds binary glTF files in memory, with a separate PNG writer whose result can be embedded as
// an image view. Each adding method appends to the binary data or to the lists of JSON texts and
// returns the new entry's index, which the caller uses in later calls and in the JSON given to
// Build. Build joins the lists with that JSON and wraps it with the data, leaving the builder
// unchanged, so more can be added and built afterwards. The input is not checked, so documents
// that break the format can be made too.
typedef std::vector<uint8_t> Bytes;

class GlbBuilder
{
public:
    // Appends the bytes 4-aligned as a new view; its index.
    int AddView(const void *pData, size_t nBytes, int nStride = 0)
    {
        // Padding goes before the new data and is not counted in a view's length: after 6 bytes
        // the next view starts at offset 8.
        while (m_bin.size() % 4 != 0)
            m_bin.push_back(0);
        const size_t offset = m_bin.size();
        const uint8_t *p = static_cast<const uint8_t *>(pData);
        m_bin.insert(m_bin.end(), p, p + nBytes);
        std::string view =
            "{\"buffer\":0,\"byteOffset\":" + std::to_string(offset) + ",\"byteLength\":" + std::to_string(nBytes);
        // Without a stride glTF takes the elements as tightly packed.
        if (nStride != 0)
            view += ",\"byteStride\":" + std::to_string(nStride);
        m_views.push_back(view + "}");
        return static_cast<int>(m_views.size() - 1);
    }
    // A view given as JSON (for views that do not fit their buffer).
    int AddRawView(const std::string &json)
    {
        // Adds no binary data, but takes the next index in the same numbering as AddView.
        m_views.push_back(json);
        return static_cast<int>(m_views.size() - 1);
    }
    // count is in elements, not single values, and byteOffset is relative to the view. pszExtra is
    // pasted in after the type, so it must be empty or start with a comma.
    int AddAccessor(int view, int componentType, size_t count, const char *pszType, size_t byteOffset = 0,
                    const char *pszExtra = "")
    {
        m_accessors.push_back("{\"bufferView\":" + std::to_string(view) + ",\"byteOffset\":" +
                              std::to_string(byteOffset) + ",\"componentType\":" + std::to_string(componentType) +
                              ",\"count\":" + std::to_string(count) + ",\"type\":\"" + pszType + "\"" + pszExtra + "}");
        return static_cast<int>(m_accessors.size() - 1);
    }
    int AddRawAccessor(const std::string &json)
    {
        m_accessors.push_back(json);
        return static_cast<int>(m_accessors.size() - 1);
    }
    // FLOAT data of the type (components per element from the type).
    int Floats(const std::vector<float> &values, const char *pszType)
    {
        const int view = AddView(values.data(), values.size() * 4);
        // Six values as VEC3 give a count of 2. Values left over from the division stay in the
        // view but are not counted.
        return AddAccessor(view, 5126, values.size() / Components(pszType), pszType);
    }
    int UShorts(const std::vector<uint16_t> &values, const char *pszType = "SCALAR", const char *pszExtra = "")
    {
        const int view = AddView(values.data(), values.size() * 2);
        return AddAccessor(view, 5123, values.size() / Components(pszType), pszType, 0, pszExtra);
    }
    int UBytes(const std::vector<uint8_t> &values, const char *pszType)
    {
        const int view = AddView(values.data(), values.size());
        return AddAccessor(view, 5121, values.size() / Components(pszType), pszType);
    }
    // Core glTF 2.0 has no 64-bit component type, so such an accessor lies outside the standard's
    // own list.
    int Doubles(const std::vector<double> &values, const char *pszType)
    {
        const int view = AddView(values.data(), values.size() * 8);
        return AddAccessor(view, 5130, values.size() / Components(pszType), pszType);
    }
    // An image view holding the encoded bytes.
    int ImageView(const Bytes &encoded) { return AddView(encoded.data(), encoded.size()); }

    // The file: the asset, buffer, views and accessors, then the members
    // (a JSON fragment such as "\"nodes\":[...]", without braces).
    Bytes Build(const std::string &members) const
    {
        std::string json = "{\"asset\":{\"version\":\"2.0\"}";
        Bytes bin = m_bin;
        // Pads a copy for the chunk, while the buffer's byteLength below states the unpadded size:
        // 6 bytes of data give a byteLength of 6 in a chunk of 8.
        while (bin.size() % 4 != 0)
            bin.push_back(0);
        if (!bin.empty())
            json += ",\"buffers\":[{\"byteLength\":" + std::to_string(m_bin.size()) + "}]";
        json += List("bufferViews", m_views) + List("accessors", m_accessors);
        // The comma is added here, so members must not begin with one, nor repeat a key already
        // written above.
        if (!members.empty())
            json += "," + members;
        json += "}";
        return Glb(json, bin);
    }

    // Pads the JSON with spaces, which a parser skips, but not the binary data: a direct caller
    // must pass a multiple of 4 bytes. Empty data leaves out the whole second chunk.
    static Bytes Glb(std::string json, const Bytes &bin)
    {
        while (json.size() % 4 != 0)
            json += ' ';
        Bytes out;
        // 12 bytes of file header and 8 of header per chunk: 40 bytes of JSON and 8 of data give
        // 12 + 8 + 40 + 8 + 8 = 76.
        const uint32_t total = 12 + 8 + static_cast<uint32_t>(json.size()) + (bin.empty() ? 0 : 8 + bin.size());
        Put(out, 0x46546C67u);
        Put(out, 2);
        Put(out, total);
        Put(out, static_cast<uint32_t>(json.size()));
        Put(out, 0x4E4F534Au);
        out.insert(out.end(), json.begin(), json.end());
        if (!bin.empty())
        {
            Put(out, static_cast<uint32_t>(bin.size()));
            Put(out, 0x004E4942u);
            out.insert(out.end(), bin.begin(), bin.end());
        }
        return out;
    }

    static size_t Components(const char *pszType)
    {
        const std::string t = pszType;
        if (t == "SCALAR")
            return 1;
        if (t == "VEC2")
            return 2;
        if (t == "VEC3")
            return 3;
        if (t == "VEC4" || t == "MAT2")
            return 4;
        if (t == "MAT3")
            return 9;
        // Covers MAT4, and also any type name not listed above.
        return 16;
    }

    // Includes the padding between views, but not what Build adds at the end.
    size_t BinarySize() const { return m_bin.size(); }

private:
    // GLB integers are little-endian, so the low byte goes first on any host.
    static void Put(Bytes &out, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // The result brings its own leading comma, and an empty list yields nothing, since glTF does
    // not allow these arrays to be empty.
    static std::string List(const char *pszName, const std::vector<std::string> &items)
    {
        if (items.empty())
            return std::string();
        std::string s = std::string(",\"") + pszName + "\":[";
        for (size_t i = 0; i < items.size(); ++i)
            s += (i != 0 ? "," : "") + items[i];
        return s + "]";
    }

    // Only ever appended to, so the offsets already written into m_views stay valid.
    Bytes m_bin;
    std::vector<std::string> m_views;
    std::vector<std::string> m_accessors;
};

// A PNG of 8-bit samples: colour type 0 (grey), 2 (RGB), 4 (grey and
// alpha) or 6 (RGBA), rows from the top.
inline Bytes Png(uint32_t width, uint32_t height, int colorType, const Bytes &samples)
{
    // Any colour type other than 0, 2 and 4 counts as four channels. samples must hold at least
    // width * height * channels bytes.
    const uint32_t channels = colorType == 0 ? 1 : colorType == 2 ? 3 : colorType == 4 ? 2 : 4;
    Bytes raw;
    for (uint32_t y = 0; y < height; ++y)
    {
        // Each row starts with its filter type, 0 for unfiltered: a 2 by 2 RGB image becomes two
        // rows of 7 bytes.
        raw.push_back(0);
        raw.insert(raw.end(), samples.begin() + y * width * channels, samples.begin() + (y + 1) * width * channels);
    }
    auto crc32 = [](const uint8_t *p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i)
        {
            c ^= p[i];
            // The mask is all ones when the low bit is set and zero otherwise, so the polynomial
            // is applied without a branch.
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    Bytes z = {0x78, 0x01};
    // A stored block has a 16-bit length, hence the limit: 70000 bytes become a block of 65535 and
    // a final one of 4465. The test for 0 lets empty input still produce the final block that
    // deflate needs.
    for (size_t at = 0; at < raw.size() || at == 0;)
    {
        const size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
        const bool last = at + n >= raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        // The length is followed by its complement, which a decoder compares; both are low byte
        // first.
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
        at += n;
        if (last)
            break;
    }
    // The zlib checksum covers the raw rows, not the block headers. A single zero byte gives a = 1
    // and b = 1, so 0x00010001. It is stored high byte first, unlike the block lengths.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw)
        a = (a + v) % 65521, b = (b + a) % 65521;
    const uint32_t adler = (b << 16) | a;
    for (int i = 3; i >= 0; --i)
        z.push_back(static_cast<uint8_t>(adler >> (8 * i)));
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto chunk = [&](const char *type, const Bytes &data) {
        // The length counts the data alone, while the checksum below covers the type and the data.
        for (int i = 3; i >= 0; --i)
            out.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        const uint32_t c = crc32(body.data(), body.size());
        for (int i = 3; i >= 0; --i)
            out.push_back(static_cast<uint8_t>(c >> (8 * i)));
    };
    Bytes ihdr;
    for (uint32_t v : {width, height})
        for (int i = 3; i >= 0; --i)
            ihdr.push_back(static_cast<uint8_t>(v >> (8 * i)));
    // Bit depth 8 and the colour type, then zeros for the compression and filter methods and for
    // no interlacing, making the 13 bytes of the header chunk.
    ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(colorType), 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", z);
    chunk("IEND", Bytes());
    return out;
}

} // namespace gltf_test
